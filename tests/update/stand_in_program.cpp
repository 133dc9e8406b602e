// A program for the update tests' packages, in place of the real one (which needs a display): an
// executable that prints "belvarro <its version folder's name>".

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    char path[PATH_MAX];
    if (!::realpath("/proc/self/exe", path)) return 1;
    std::string folder(path);
    folder.erase(folder.rfind('/'));
    std::printf("belvarro %s\n", folder.substr(folder.rfind('/') + 1).c_str());
    return 0;
}
