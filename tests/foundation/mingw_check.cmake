# Compiles (syntax only) one C++ file of program code with the MinGW-w64 compiler, so that a call
# that exists on Linux alone fails here the moment it is written.
#   cmake -DCOMPILER=... -DFLAGS=<response file> -DSOURCE=<file.cpp> [-DLAUNCHER=a|b|...] -P mingw_check.cmake
# LAUNCHER: the command the compiler runs under (the compiler cache), its words separated by "|".
string(REPLACE "|" ";" launcher "${LAUNCHER}")
execute_process(
  COMMAND ${launcher} ${COMPILER} @${FLAGS} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message("${out}${err}")
  message(FATAL_ERROR "${SOURCE} does not compile for Windows")
endif()
