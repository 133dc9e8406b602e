/*
 * Checks UTF-8, quotes strings for debug output and TOML, and prints floating-point numbers in the
 * fewest digits that read back unchanged. Validation rests on one scanner, which the yes/no check
 * compares with the full length and the TOML quoting consults before it writes. Numbers go through
 * one template for float and double, with an optional pass that adds a decimal point. Nothing is
 * kept between calls; the TOML functions append to the caller's string.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace belvarro::text {

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// Gives 0 to 15 for either letter case and -1 otherwise, so test the sign before using the result
// as a digit.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns the byte length of the longest well-formed prefix. `p` moves only past whole sequences,
// so the cut never splits a character: "a" followed by a lone 0xC3 gives 1.
std::size_t valid_utf8_prefix(std::string_view s) {
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    const auto stop = [&] { return static_cast<std::size_t>(p - begin); };
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; stray
        // continuation bytes also end in the last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return stop();
        }
        // Must precede the loop, which reads up to p[len - 1].
        if (end - p < len) return stop();
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return stop();
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Rejects what the lead byte alone can't: overlong forms (E0 80 80), values past the
        // Unicode range (F4 90 80 80 gives 0x110000) and surrogates.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return stop();
        }
        p += len;
    }
    return s.size();
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up don't turn negative and pass the `c < 0x20` test; they
    // are copied through without a UTF-8 check.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// The fewest significant digits that read back as `v` (what the scientific form gives), laid out
// positionally: 1e-05 becomes 0.00001 and 1e+20 becomes 100000000000000000000.
template <typename F>
std::string shortest_impl(F v) {
    // NaN and infinity leave early because their text has no exponent to parse below.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars picks the shortest form for the type of `v`; widening a float
    // to double first would print extra digits.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", v);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    std::string out;
    if (mantissa.starts_with('-')) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' is accepted.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    // The decimal point stands after `point` digits.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // 1e-05 has digits "1" and point -4, hence "0.", four zeros and "1".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        // 1.5e+03 has digits "15" and point 4, so two zeros follow.
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        // 1.25e+01 has digits "125" and point 2, giving 12.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string with_point(std::string s) {
    if (s == "NaN" || s == "inf" || s == "-inf") return s;
    if (s.find('.') != std::string::npos) return s;
    return s + ".0";
}

}  // namespace

std::string shortest(float v) {
    return shortest_impl(v);
}
std::string shortest(double v) {
    return shortest_impl(v);
}
std::string shortest_with_point(float v) {
    return with_point(shortest_impl(v));
}
std::string shortest_with_point(double v) {
    return with_point(shortest_impl(v));
}

// On invalid UTF-8 it returns false with `out` untouched, since the check comes before the first
// append.
bool toml_quote(std::string_view s, std::string& out) {
    if (!is_valid_utf8(s)) return false;
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return true;
}

bool toml_key(std::string_view key, std::string& out) {
    // An empty key can't be bare, so it is written as a pair of quotes.
    bool bare = !key.empty();
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) {
            bare = false;
            break;
        }
    }
    if (bare) {
        out += key;
        return true;
    }
    // A key such as a.b needs quotes, or TOML would read the dot as a separator between nested
    // keys.
    return toml_quote(key, out);
}

}  // namespace belvarro::text
