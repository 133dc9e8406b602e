#pragma once

// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence: a pre-release
// comes before its release, build metadata is ignored when comparing.

#include "common/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::shell::updater {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
    std::string build;                    // after '+', not part of precedence
    std::string text;                     // as written

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Exactly the form a version folder of an installation takes ("1.2.3", "1.2.3-rc.1+b.7"): no
// leading "v", nothing that is not a semantic version.
Result<Version> parse_version(std::string_view text);

}  // namespace belvarro::shell::updater
