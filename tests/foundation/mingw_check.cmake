# Syntax-checks every Windows implementation of the platform layer with the MinGW-w64 compiler.
# The files are globbed when the test runs, so files added later are checked too.
#   cmake -DCOMPILER=... -DSOURCE_DIR=<repo>/src -P mingw_check.cmake
file(GLOB sources ${SOURCE_DIR}/platform/windows/*.cpp)
if(NOT sources)
  message(FATAL_ERROR "no Windows sources under ${SOURCE_DIR}/platform/windows")
endif()
set(failed 0)
foreach(src ${sources})
  execute_process(
    COMMAND ${COMPILER} -fsyntax-only -std=c++20 -Wall -Wextra -Werror -I${SOURCE_DIR} ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message("${src}:\n${out}${err}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
list(LENGTH sources count)
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} of ${count} Windows sources do not compile")
endif()
message("${count} Windows sources compile")
