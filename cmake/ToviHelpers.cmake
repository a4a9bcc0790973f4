# Shared build helpers.

# tovi_add_test_area(NAME <area> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [UI])
# UI areas get a QApplication (offscreen) and link tovi_ui.
# One gtest executable per area, its cases registered individually with CTest.
include(GoogleTest)
find_package(GTest REQUIRED)

function(tovi_add_test_area)
  cmake_parse_arguments(T "UI" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      LABELS "${label}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  # Paths as compile definitions: a list in ENVIRONMENT does not survive test discovery.
  target_compile_definitions(${target} PRIVATE
    TOVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# tovi_precompile(<target> <core|ui|test|test_ui>)
# Precompiles cmake/pch/<kind>.h once per kind and lets every later target of
# that kind reuse it: the first target of a kind owns the header, the others
# take it with REUSE_FROM. A kind's targets must agree on the flags that shape
# the header (same compiler, position-independence: libraries with libraries,
# executables with executables); GCC warns "not using precompiled header"
# (-Winvalid-pch) when one does not. Turn it off for a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON.
function(tovi_precompile target kind)
  get_property(owner GLOBAL PROPERTY TOVI_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${kind}.h)
    set_property(GLOBAL PROPERTY TOVI_PCH_OWNER_${kind} ${target})
  endif()
endfunction()
