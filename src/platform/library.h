#pragma once

// The program's interface module: the web-view shell and everything behind it, built as a library
// of its own beside the executable. The executable starts the MQTT link first and loads the module
// after, so the link does not wait for the dynamic loader to map and relocate the web engine's
// libraries (a few hundred milliseconds before the first line of the program could run).

#include "common/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace belvarro::platform {

// The module's file name in the executable's folder ("belvarro-ui.so" on Linux).
const char* interface_module_name();

// The function of the module that the executable calls.
inline constexpr const char* k_interface_entry = "belvarro_run_interface";

// Checks the file at `path` without loading it, as far as that is cheap (its headers and
// dynamic symbol table, which the loader reads anyway): a library for this machine, complete, that
// defines `symbol`. What the loader would otherwise find out only while loading it, or never: a
// truncated file is mapped past its end, and the process dies of SIGBUS while it is relocated.
// The error names the file and what is wrong with it.
Status check_library(const std::filesystem::path& path, const char* symbol);

// Checks the program file at `path` as far as the system would refuse to start it: a complete
// executable for this machine (Linux: an ELF executable whose segments are all in the file, whose
// loader is on this machine, and for which the loader finds every library it needs, and in them
// every version it asks for). Nothing of it is run. The error names the file and what is wrong
// with it (the library missing, and which library needs it).
Status check_program(const std::filesystem::path& path);

// Linux: the libraries the loader loads for the program at `path`, found as check_program finds
// them: each as the name it is first needed as, and the file found for it, in the loader's order.
// `cache` is the loader's cache that is read (check_program reads the system's). A program beyond
// what the check reads (thousands of libraries, names longer than a path) is refused as one that
// "cannot be checked".
struct NeededLibrary {
    std::string name;
    std::filesystem::path file;
};
inline constexpr const char* k_loader_cache = "/etc/ld.so.cache";
Result<std::vector<NeededLibrary>> program_libraries(const std::filesystem::path& path,
                                                     const std::filesystem::path& cache = k_loader_cache);

// Linux: the system's folders that the loader searches after its cache, in its order.
const std::vector<std::string>& loader_system_folders();

// Loads the library at `path` for the rest of the process's life (it is never unloaded) and
// answers the address of its function `symbol`. The error names the library and the loader's
// reason (a missing file, a missing symbol).
Result<void*> load_library_function(const std::filesystem::path& path, const char* symbol);

}  // namespace belvarro::platform
