// An interface module for the update tests' packages: a shared library that defines the entry the
// program looks for. Built twice: as it is, and linked to a library that is not installed, so
// that it passes the start's checks but the loader refuses it.

extern "C" __attribute__((visibility("default"))) void belvarro_run_interface(int, char**, void*) {}

#ifdef BELVARRO_NEEDS_GONE
extern "C" void belvarro_gone();
extern "C" __attribute__((visibility("default"))) void belvarro_uses_gone() { belvarro_gone(); }
#endif
