// The TOML parser compiled into the fuzz targets themselves, so that libFuzzer sees its coverage
// (the system's shared library is not instrumented). The program links the shared library.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
