# What the Windows build (cmake/mingw-w64.toolchain.cmake) links with. Debian ships no MinGW
# builds of our libraries: the header-only ones are used as they are, from the system's include
# folder; GoogleTest is built from the sources Debian's googletest package installs; libmosquitto
# is built here from Debian's own source package of it (scripts/windows-sources.sh fetches it).
#
# The system include folder also holds the Linux C library's headers, which must not stand in for
# the Windows ones: each library's folder is linked into a folder of its own and only that is put
# on the include path.

enable_language(C)

set(belvarro_win_headers ${PROJECT_BINARY_DIR}/windows-headers)
# belvarro_header_only(TARGET NAMES... [DEFINES...]): an imported target whose include folder
# holds the named system headers or header folders (links to /usr/include/<name>).
function(belvarro_header_only target)
  cmake_parse_arguments(ARG "" "" "NAMES;DEFINES" ${ARGN})
  string(MAKE_C_IDENTIFIER ${target} dir)
  set(dir ${belvarro_win_headers}/${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(name ${ARG_NAMES})
    if(NOT EXISTS /usr/include/${name})
      message(FATAL_ERROR "the Windows build needs the header /usr/include/${name}")
    endif()
    if(NOT EXISTS ${dir}/${name})
      file(CREATE_LINK /usr/include/${name} ${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${dir}
                        INTERFACE_INCLUDE_DIRECTORIES ${dir}
                        INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

# Windows 10 is the oldest system the program supports (Asio asks for it to be named).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
# One file per executable: the C and C++ run-time libraries and winpthreads linked in, so that
# Wine needs no MinGW DLLs beside them.
add_link_options(-static)

belvarro_header_only(fmt::fmt NAMES fmt DEFINES FMT_HEADER_ONLY)
# Debian's spdlog is set to use the separate fmt (tweakme.h); both header-only here.
belvarro_header_only(spdlog::spdlog NAMES spdlog)
set_property(TARGET spdlog::spdlog APPEND PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt)
belvarro_header_only(nlohmann_json::nlohmann_json NAMES nlohmann)
belvarro_header_only(PkgConfig::tomlplusplus NAMES toml++ DEFINES TOML_HEADER_ONLY=1)
belvarro_header_only(belvarro_asio NAMES asio asio.hpp)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# GoogleTest from its sources, as Debian's googletest package installs them.
if(BELVARRO_BUILD_TESTS)
  set(BELVARRO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${BELVARRO_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are missing: apt-get install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BELVARRO_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # It names its targets GTest::gtest, GTest::gmock and GTest::gtest_main itself.
endif()

# libmosquitto, the client library alone, without TLS: from the source package of the Debian 12
# release this project builds on, pinned to its version and checksum.
set(belvarro_mosquitto_version 2.0.11)
set(belvarro_mosquitto_sha256 7b36a7198bce85cf31b132f5c6ee36dcf5dadf86fb768501eb1e11ce95d4f78a)
set(belvarro_mosquitto_tarball
    ${PROJECT_BINARY_DIR}/sources/mosquitto_${belvarro_mosquitto_version}.orig.tar.gz)
if(NOT EXISTS ${belvarro_mosquitto_tarball})
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-sources.sh mosquitto
            ${belvarro_mosquitto_version} ${PROJECT_BINARY_DIR}/sources
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not fetch Debian's mosquitto source package")
  endif()
endif()
file(SHA256 ${belvarro_mosquitto_tarball} sum)
if(NOT sum STREQUAL belvarro_mosquitto_sha256)
  message(FATAL_ERROR "${belvarro_mosquitto_tarball}: SHA-256 ${sum}, expected ${belvarro_mosquitto_sha256}")
endif()
set(belvarro_mosquitto_dir ${PROJECT_BINARY_DIR}/sources/mosquitto-${belvarro_mosquitto_version})
if(NOT EXISTS ${belvarro_mosquitto_dir}/lib/mosquitto.c)
  file(ARCHIVE_EXTRACT INPUT ${belvarro_mosquitto_tarball} DESTINATION ${PROJECT_BINARY_DIR}/sources)
endif()
file(GLOB belvarro_mosquitto_sources ${belvarro_mosquitto_dir}/lib/*.c)
add_library(belvarro_mosquitto STATIC ${belvarro_mosquitto_sources})
target_include_directories(belvarro_mosquitto SYSTEM
  PUBLIC ${belvarro_mosquitto_dir}/include
  PRIVATE ${belvarro_mosquitto_dir} ${belvarro_mosquitto_dir}/lib ${belvarro_mosquitto_dir}/deps)
# The library's threads (mosquitto_loop_start) are winpthreads' here.
target_compile_definitions(belvarro_mosquitto
  PUBLIC LIBMOSQUITTO_STATIC
  PRIVATE WITH_THREADING WITH_SOCKS VERSION="${belvarro_mosquitto_version}")
target_compile_options(belvarro_mosquitto PRIVATE -w)
target_link_libraries(belvarro_mosquitto PUBLIC ws2_32 Threads::Threads)
add_library(PkgConfig::libmosquitto ALIAS belvarro_mosquitto)
