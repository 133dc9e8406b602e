#pragma once

// Unicode letter case by the system's character tables (the C library's UTF-8 locale on Linux,
// the invariant locale on Windows).

namespace belvarro::platform {

// The simple (one code point to one code point) lower case of `cp`; `cp` itself when it has none.
char32_t simple_lowercase(char32_t cp);

// Whether `cp` is an upper- or lower-case letter.
bool is_cased(char32_t cp);

}  // namespace belvarro::platform
