#include "platform/library.h"

#include <dlfcn.h>

namespace belvarro::platform {

const char* interface_module_name() { return "belvarro-ui.so"; }

Result<void*> load_library_function(const std::filesystem::path& path, const char* symbol) {
    // Every symbol at once: a module that does not fit the executable fails here, with the
    // loader's reason, not later in the middle of a run.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return Error("could not load " + path.string() + ": " + (why ? why : "unknown reason"));
    }
    ::dlerror();
    void* function = ::dlsym(library, symbol);
    if (!function) {
        const char* why = ::dlerror();
        return Error(path.string() + " has no " + symbol + ": " + (why ? why : "unknown reason"));
    }
    return function;
}

}  // namespace belvarro::platform
