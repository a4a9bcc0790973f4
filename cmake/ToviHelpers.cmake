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
  else()
    add_executable(${target} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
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
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      LABELS "${label}"
      ${fixtures}
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  # Paths as compile definitions: a list in ENVIRONMENT does not survive test discovery.
  target_compile_definitions(${target} PRIVATE
    TOVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
