#pragma once

// The program's interface module: the web-view shell and everything behind it, built as a library
// of its own beside the executable. The executable starts the MQTT link first and loads the module
// after, so the link does not wait for the dynamic loader to map and relocate the web engine's
// libraries (a few hundred milliseconds before the first line of the program could run).

#include "common/result.h"

#include <filesystem>

namespace belvarro::platform {

// The module's file name in the executable's folder ("belvarro-ui.so" on Linux).
const char* interface_module_name();

// Loads the library at `path` for the rest of the process's life (it is never unloaded) and
// answers the address of its function `symbol`. The error names the library and the loader's
// reason (a missing file, a missing symbol).
Result<void*> load_library_function(const std::filesystem::path& path, const char* symbol);

}  // namespace belvarro::platform
