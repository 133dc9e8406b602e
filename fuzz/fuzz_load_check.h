#pragma once

// What both load-check targets require of an answer of platform::program_libraries for `program`:
// a refusal names the program, as the install step's error shows it; an acceptance names only
// regular files, each library once.

#include "fuzz_common.h"

#include "platform/library.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

inline void check_load_answer(const std::filesystem::path& program,
                              const belvarro::Result<std::vector<belvarro::platform::NeededLibrary>>& found) {
    if (!found) {
        const std::string& why = found.error().message();
        FUZZ_CHECK(why.rfind("could not start " + program.string() + ": ", 0) == 0 ||
                   why.rfind("the program " + program.string() + " cannot be checked: ", 0) == 0);
        return;
    }
    std::set<std::string> names;
    for (const auto& library : *found) {
        FUZZ_CHECK(!library.name.empty());
        FUZZ_CHECK(names.insert(library.name).second);
        struct stat st {};
        FUZZ_CHECK(::stat(library.file.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
}
