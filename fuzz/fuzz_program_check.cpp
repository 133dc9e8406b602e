// The load check of an update's program (platform::program_libraries): the input is the program
// file, written as an executable into a folder of its own and read with this machine's libraries
// and loader cache. Whatever the bytes, the check answers in bounded time and memory: a refusal
// names the program as it should ("could not start <file>: ", or "the program <file> cannot be
// checked: "), an acceptance names only regular files, each library once; check_program, which the
// install step calls, agrees.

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
    fs::path folder = fs::temp_directory_path() / ("belvarro-fuzz-program-" + std::to_string(::getpid()));
    fs::path program = folder / "belvarro";
    Place() {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Place p;
    std::ofstream(p.program, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fs::permissions(p.program, fs::perms(0755));

    auto found = platform::program_libraries(p.program);
    const bool started = static_cast<bool>(platform::check_program(p.program));
    FUZZ_CHECK(started == static_cast<bool>(found));
    check_load_answer(p.program, found);
    return 0;
}
