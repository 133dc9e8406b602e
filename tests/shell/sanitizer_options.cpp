// What AddressSanitizer is told in the test of the real Qt shell, whose process also runs Qt
// WebEngine (Chromium): Chromium frees some objects through a base type of another size, and it,
// D-Bus and fontconfig keep allocations until the process ends. Neither is this program's code;
// a leak is left unreported only when its allocation passes through one of those libraries.
// The two hooks are unused in a build without the sanitizer.

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n"
           "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}

namespace belvarro::shell_test {

// LeakSanitizer counts memory as reachable when a pointer to it lies in the data of a library
// still loaded at the process's end. The GL driver (Mesa's swrast_dri.so under Xvfb, whatever
// driver another machine has) is loaded while QApplication starts and unloaded again when Qt
// closes its X connection; what it keeps for the whole process is then pointed to from nowhere
// and reported as a leak in "<unknown module>", which no suppression can name. Every library
// loaded by the time the shell runs its setup stays loaded instead, so such memory stays
// reachable, nothing needs suppressing for it, and memory of the program's own that nothing
// points to is still reported.
void keep_loaded_libraries() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    // Reopening a loaded library with RTLD_NODELETE keeps it until the process ends; the handle
    // is never closed.
    for (const auto& name : names) (void)dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace belvarro::shell_test
