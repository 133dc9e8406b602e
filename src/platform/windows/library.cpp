/*
 * Checks that a module or program file is present, and loads a module to find one function in it.
 * The checks load nothing, so a damaged file or an absent symbol shows up only at the load.
 */
#include "platform/library.h"
#include "platform/platform.h"

#include <windows.h>

namespace belvarro::platform {

const char* interface_module_name() { return "belvarro-ui.dll"; }

Status check_library(const std::filesystem::path& path, const char* symbol) {
    (void)symbol;  // found by GetProcAddress when it is loaded
    // Only a definite Missing is refused; an Unknown status passes.
    if (file_status(path) == FileStatus::Missing) return Error("could not load " + path.string() + ": the file is missing");
    return {};
}

Status check_program(const std::filesystem::path& path) {
    if (file_status(path) == FileStatus::Missing) return Error("could not start " + path.string() + ": the file is missing");
    return {};
}

Result<void*> load_library_function(const std::filesystem::path& path, const char* symbol) {
    // With this flag, the module's own dependencies are searched for in its folder instead of the
    // program's.
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        return Error("could not load " + path.string() + ": " +
                     system_error_text(static_cast<int>(GetLastError())));
    }
    FARPROC function = GetProcAddress(library, symbol);
    if (!function) {
        return Error(path.string() + " has no " + symbol + ": " + system_error_text(static_cast<int>(GetLastError())));
    }
    return reinterpret_cast<void*>(function);
}

}  // namespace belvarro::platform
