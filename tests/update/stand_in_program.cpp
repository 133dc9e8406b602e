// A program for the update tests' packages, in place of the real one (which needs a display): an
// executable that prints "belvarro <its version folder's name>". Also built to need a library
// that no installation holds, and one that the package holds beside it.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef BELVARRO_NEEDS_GONE
extern "C" void belvarro_gone();
#endif
#ifdef BELVARRO_NEEDS_BESIDE
extern "C" void belvarro_beside();
#endif

int main() {
#ifdef BELVARRO_NEEDS_GONE
    belvarro_gone();
#endif
#ifdef BELVARRO_NEEDS_BESIDE
    belvarro_beside();
#endif
    char path[PATH_MAX];
    if (!::realpath("/proc/self/exe", path)) return 1;
    std::string folder(path);
    folder.erase(folder.rfind('/'));
    std::printf("belvarro %s\n", folder.substr(folder.rfind('/') + 1).c_str());
    return 0;
}
