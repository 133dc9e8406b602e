/*
 * Parses semantic versions and puts them in order of precedence. parse_version cuts the text from
 * its end: the build part goes first, then the pre-release, and what is left must be three
 * numbers. The comparison walks the numbers and then the pre-release identifiers, relying on the
 * parser having refused leading zeros. Build metadata takes no part in it, so 1.0.0+a and 1.0.0+b
 * rank as equal.
 */
#include "shell/updater/semver.h"

#include <algorithm>
#include <cctype>

namespace belvarro::shell::updater {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Empty parts are kept, even for an empty `s`, so that "1.0.0-" and "1..0" are refused by the
// checks on each part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// A numeric part: digits, no leading zero, within 64 bits.
bool read_number(std::string_view s, uint64_t& out) {
    // The largest number of 19 digits is below 2^64, so the sum below cannot overflow; 20 digits
    // are refused even where they would fit.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
    out = 0;
    for (char c : s) out = out * 10 + static_cast<uint64_t>(c - '0');
    return true;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    const Error bad("invalid version \"" + std::string(text) + "\"");
    std::string_view rest = text;

    Version v;
    v.text = std::string(text);
    // The plus must be looked for before the dash, as build metadata may hold dashes: 1.0.0+a-b
    // has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!identifier_chars(id)) return bad;
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates; in 1.0.0-rc-1 the single identifier is "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!identifier_chars(id)) return bad;
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad;
            v.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
        !read_number(core[2], v.patch))
        return bad;
    return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A release ranks above every pre-release of the same core.
    if (prerelease.empty() || other.prerelease.empty())
        return prerelease.empty() <=> other.prerelease.empty();
    const std::size_t n = std::min(prerelease.size(), other.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = prerelease[i];
        const std::string& b = other.prerelease[i];
        const bool an = all_digits(a), bn = all_digits(b);
        // Comparing length and then digits gives numeric order without converting, so identifiers
        // of any length work: "9" is shorter than "10" and ranks below it.
        if (an && bn) {
            if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros
            if (auto c = a.compare(b) <=> 0; c != 0) return c;
        } else if (an != bn) {
            // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before
            // 1.0.0-alpha.
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a.compare(b) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    return prerelease.size() <=> other.prerelease.size();
}

}  // namespace belvarro::shell::updater
