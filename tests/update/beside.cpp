// A library that a test package holds beside its program, found through the program's run path
// ($ORIGIN). Built twice: as the program is linked with it (version BELVARRO_BESIDE_2, needing
// libupdate_gone.so beside it in turn), and as an older build of the same name that defines only
// BELVARRO_BESIDE_1.

#ifndef BELVARRO_BESIDE_OLD
extern "C" void belvarro_gone();
#endif

extern "C" __attribute__((visibility("default"))) void belvarro_beside() {
#ifndef BELVARRO_BESIDE_OLD
    belvarro_gone();
#endif
}
