// A library the unloadable stand-in module links to and no installation holds.

extern "C" __attribute__((visibility("default"))) void belvarro_gone() {}
