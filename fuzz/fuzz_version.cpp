// The version comparison that decides whether the feed offers an update. The input holds up to
// three versions, one per line: each that parses is checked against a second, plain reading of
// semantic-version precedence, and the three together for a consistent order.

#include "fuzz_common.h"

#include "shell/updater/semver.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace belvarro::shell::updater;

namespace {

bool numeric(const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Precedence as the standard words it: core numbers, then a release above its pre-releases, then
// identifier by identifier (numbers by value, below words, words by ASCII), then the longer list.
int reference_compare(const Version& a, const Version& b) {
    const uint64_t ca[] = {a.major, a.minor, a.patch}, cb[] = {b.major, b.minor, b.patch};
    for (int i = 0; i < 3; ++i) {
        if (ca[i] != cb[i]) return ca[i] < cb[i] ? -1 : 1;
    }
    if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        if (x == y) continue;
        const bool nx = numeric(x), ny = numeric(y);
        if (nx != ny) return nx ? -1 : 1;
        if (nx) {
            // No leading zeros: the longer number is the larger.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        }
        return x < y ? -1 : 1;
    }
    if (a.prerelease.size() != b.prerelease.size()) return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
    return 0;
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// The canonical text of a parsed version.
std::string canonical(const Version& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (std::size_t i = 0; i < v.prerelease.size(); ++i) out += (i ? "." : "-") + v.prerelease[i];
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<Version> versions;
    std::size_t start = 0;
    for (int line = 0; line < 3 && start <= input.size(); ++line) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view text = input.substr(start, end - start);
        start = end + 1;
        auto v = parse_version(text);
        if (!v) {
            FUZZ_CHECK(v.error().message() == "invalid version \"" + std::string(text) + "\"");
            continue;
        }
        FUZZ_CHECK(v->text == text);
        // What is written reads back equal, in every field but the text as given.
        auto again = parse_version(canonical(*v));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(again->major == v->major && again->minor == v->minor && again->patch == v->patch);
        FUZZ_CHECK(again->prerelease == v->prerelease && again->build == v->build);
        FUZZ_CHECK(*again == *v);
        versions.push_back(std::move(v).value());
    }
    for (const auto& a : versions) {
        FUZZ_CHECK((a <=> a) == 0);
        for (const auto& b : versions) {
            const int c = sign(a <=> b);
            FUZZ_CHECK(c == reference_compare(a, b));
            FUZZ_CHECK(c == -sign(b <=> a));
            FUZZ_CHECK((a == b) == (c == 0));
            for (const auto& d : versions) {
                if (c <= 0 && sign(b <=> d) <= 0) FUZZ_CHECK(sign(a <=> d) <= 0);
            }
        }
    }
    return 0;
}
