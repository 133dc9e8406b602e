// What AddressSanitizer is told in the test of the real Qt shell, whose process also runs Qt
// WebEngine (Chromium): Chromium frees some objects through a base type of another size, and it,
// D-Bus and fontconfig keep allocations until the process ends. Neither is this program's code;
// a leak is left unreported only when its allocation passes through one of those libraries.
// Unused in a build without the sanitizer.

extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n"
           "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}
