#pragma once

// Small text helpers shared by the record reader/writer and the modules' log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace belvarro::text {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// How many bytes at the start of `s` are well-formed UTF-8: where the first fault begins.
std::size_t valid_utf8_prefix(std::string_view s);

// `s` in double quotes with backslash, double quote and control characters escaped by a
// backslash, as debug texts show texts: "a \"b\"\n".
std::string debug_quote(std::string_view s);

// Shortest decimal text that reads back as the same value, in plain positional form, never with an
// exponent: 0.76, 1, 0.00001, 100000000000000000000, NaN, inf, -inf.
std::string shortest(float v);
std::string shortest(double v);

// As `shortest`, always with a digit after the point when finite: 1.0, 0.76, 0.00001.
std::string shortest_with_point(float v);
std::string shortest_with_point(double v);

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
int hex_digit_value(char c);

// Appends `s` as a TOML basic string (quoted, TOML escapes). False when `s` is not UTF-8.
bool toml_quote(std::string_view s, std::string& out);

// Appends a TOML key: bare when it is non-empty ASCII letters, digits, '-' and '_', quoted
// otherwise.
bool toml_key(std::string_view key, std::string& out);

}  // namespace belvarro::text
