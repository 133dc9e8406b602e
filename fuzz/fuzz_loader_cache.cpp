// The loader's cache as the load check reads it (the ld.so.cache formats of glibc): the input is
// the cache file, given to platform::program_libraries in place of the system's, for a program of
// this machine (this target itself, which needs a dozen libraries). Whatever the cache holds, the
// check answers: a refusal names the program, an acceptance names only regular files, each
// library once.

#include "fuzz_load_check.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

using namespace belvarro;
namespace fs = std::filesystem;

namespace {

struct Place {
    fs::path folder = fs::temp_directory_path() / ("belvarro-fuzz-cache-" + std::to_string(::getpid()));
    fs::path cache = folder / "ld.so.cache";
    fs::path program = fs::read_symlink("/proc/self/exe");
    Place() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Without a cache the system's folders hold them all.
        FUZZ_CHECK(platform::program_libraries(program, folder / "none"));
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Place p;
    std::ofstream(p.cache, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    check_load_answer(p.program, platform::program_libraries(p.program, p.cache));
    return 0;
}
