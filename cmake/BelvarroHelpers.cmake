# Shared build helpers.

# Warnings as errors on our own code only.
function(belvarro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# belvarro_library(NAME SOURCES ... [DEPS ...]): a static library of our own code, named
# belvarro_<NAME>, with src/ on its include path so headers are included as "config/config.h".
function(belvarro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(belvarro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(belvarro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(belvarro_${name} PUBLIC ${ARG_DEPS})
  belvarro_warnings(belvarro_${name})
endfunction()

# belvarro_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable whose cases are
# registered one by one with CTest. Tests run with their own scratch HOME (see tests/support).
function(belvarro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY BELVARRO_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # What the program must report as its version: the project's, from the one place it is written.
  target_compile_definitions(${name} PRIVATE BELVARRO_PROJECT_VERSION="${PROJECT_VERSION}")
  belvarro_warnings(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()
