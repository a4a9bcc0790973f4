# Shared build helpers.

# tovi_add_test_area(NAME <area> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [UI])
# UI areas get a QApplication (offscreen) and link tovi_ui.
# One gtest executable per area, its cases registered individually with CTest.
include(GoogleTest)
find_package(GTest REQUIRED)

function(tovi_add_test_area)
  cmake_parse_arguments(T "UI" "NAME;TIMEOUT;FIXTURES" "SOURCES;LIBS;LABELS" ${ARGN})
  set(target test_${T_NAME})
  if(T_UI)
    add_executable(${target} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/ui_test_main.cpp)
    target_link_libraries(${target} PRIVATE tovi_ui)
    tovi_precompile(${target} test_ui)
  else()
    add_executable(${target} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    tovi_precompile(${target} test)
  endif()
  target_link_libraries(${target} PRIVATE tovi_testsupport GTest::gtest GTest::gmock ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Test discovery keeps only the first item of a list property, so the area
  # and its extra labels travel as one label: `ctest -L netns` still matches.
  string(JOIN "+" label ${T_NAME} ${T_LABELS})
  set(fixtures)
  if(T_FIXTURES)
    set(fixtures FIXTURES_REQUIRED ${T_FIXTURES})
  endif()
  # NO_PRETTY_VALUES: a CTest name is GoogleTest's own (the case names of a
  # parameterised test come from its name generator, tests/support/CaseName.h),
  # never a dump of the parameter's bytes, which can hold a pointer and so
  # change from one listing to the next.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES
      LABELS "${label}"
      ${fixtures}
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  # Paths as compile definitions: a list in ENVIRONMENT does not survive test discovery.
  target_compile_definitions(${target} PRIVATE
    TOVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# tovi_precompile(<target> <core|ui|test|test_ui>)
# Reuses the precompiled cmake/pch/<kind>.h, built once per kind by a small
# owner target (tovi_pch_<kind>) that has only the flags every target of
# that kind shares: GCC refuses a header precompiled with a macro the user
# lacks ("not used because `X' not defined", a -Winvalid-pch warning) and
# then parses it in full, and clang stops with an error. A user may define
# more macros than the owner as long as the precompiled headers do not test
# them. Libraries and executables get separate owners (-fPIC against -fPIE).
# Turn it off for a build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON.
set(TOVI_PCH_CORE_LIBS Qt6::Core Qt6::Network Qt6::WebSockets Qt6::DBus Qt6::Concurrent
  QCoro6::Core QCoro6::Network QCoro6::WebSockets QCoro6::DBus)
set(TOVI_PCH_UI_LIBS ${TOVI_PCH_CORE_LIBS} Qt6::Gui Qt6::Widgets Qt6::Svg Qt6::Charts)
# The owners are made once, in the top directory (so that no directory's own
# settings reach them), by tovi_add_pch_owners().
function(tovi_add_pch_owner kind)
  set(owner tovi_pch_${kind})
  if(kind MATCHES "^test")
    add_executable(${owner} ${PROJECT_SOURCE_DIR}/cmake/pch/owner_main.cpp)
    target_link_libraries(${owner} PRIVATE GTest::gtest)
  else()
    add_library(${owner} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/owner.cpp)
  endif()
  if(kind MATCHES "ui$")
    target_link_libraries(${owner} PRIVATE ${TOVI_PCH_UI_LIBS})
  else()
    target_link_libraries(${owner} PRIVATE ${TOVI_PCH_CORE_LIBS})
  endif()
  set_target_properties(${owner} PROPERTIES AUTOMOC OFF)
  # Everything links tovi_core, whose libsecret (glib) flags bring -pthread,
  # which defines _REENTRANT, which the C library's headers test.
  target_compile_options(${owner} PRIVATE -pthread)
  target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${kind}.h)
endfunction()

macro(tovi_add_pch_owners)
  tovi_add_pch_owner(core)
  tovi_add_pch_owner(ui)
  if(TOVI_BUILD_TESTS)
    tovi_add_pch_owner(test)
    tovi_add_pch_owner(test_ui)
  endif()
endmacro()

function(tovi_precompile target kind)
  target_precompile_headers(${target} REUSE_FROM tovi_pch_${kind})
endfunction()
