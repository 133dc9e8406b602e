// A program without the C library or a start-up of its own, that needs libupdate_beside.so (and so
// libupdate_gone.so) beside it: all the program check reads, in a file small enough to damage
// byte by byte. Never run.

extern "C" void belvarro_beside();

extern "C" [[noreturn]] void _start() {
    belvarro_beside();
    __builtin_trap();
}
