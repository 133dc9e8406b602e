# Instrumented builds, each in a build folder of its own (scripts/test.sh makes them with clang):
#   -DBELVARRO_SANITIZE=address   AddressSanitizer and UndefinedBehaviorSanitizer
#   -DBELVARRO_SANITIZE=thread    ThreadSanitizer
#   -DBELVARRO_FUZZ=ON            the libFuzzer targets in fuzz/ (clang only; implies address)

set(BELVARRO_SANITIZE "" CACHE STRING "Sanitizer for every target: address, thread or empty")
set_property(CACHE BELVARRO_SANITIZE PROPERTY STRINGS "" address thread)
option(BELVARRO_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(BELVARRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BELVARRO_FUZZ needs clang (libFuzzer): configure with CXX=clang++-14")
  endif()
  if(BELVARRO_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "BELVARRO_FUZZ runs under AddressSanitizer, not ThreadSanitizer")
  endif()
  set(BELVARRO_SANITIZE address)
  # Coverage, which libFuzzer steers by, for our libraries and the fuzz targets (belvarro_library,
  # fuzz/): the test code beside them needs none. The fuzz targets alone link libFuzzer's main.
  set(belvarro_fuzz_coverage -fsanitize=fuzzer-no-link)
endif()

if(BELVARRO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # clang 14 cannot emit the function-type check's prologue for a coroutine's split parts
  # ("Cannot represent a difference across sections").
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
elseif(BELVARRO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BELVARRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BELVARRO_SANITIZE must be address, thread or empty, not ${BELVARRO_SANITIZE}")
endif()

# An instrumented build compiles our libraries' files in units of eight too (belvarro_unity): most
# of its time goes to code generation, and the files of a library share most of their headers'
# template instances. The g++ builds compile our libraries file by file (each file must stand on
# its own; g++ also warns of anonymous-namespace types in the coroutine frames of included files);
# test code is in units in every build (belvarro_test_code).
if(NOT BELVARRO_SANITIZE STREQUAL "")
  set(belvarro_unity_libraries ON)
endif()

# Asio looks for coroutines the way clang's own library offers them; with libstdc++'s <coroutine>
# (what Debian's clang uses) it must be told.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
