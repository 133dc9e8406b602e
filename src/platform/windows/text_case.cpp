#include "platform/text_case.h"

#include <windows.h>

namespace belvarro::platform {

namespace {

// `cp` as UTF-16: one unit, or a surrogate pair above the basic plane. The count of units.
int to_utf16(char32_t cp, wchar_t (&units)[2]) {
    if (cp < 0x10000) {
        units[0] = static_cast<wchar_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    units[0] = static_cast<wchar_t>(0xD800 + (cp >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

}  // namespace

char32_t simple_lowercase(char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
    wchar_t units[2];
    const int n = to_utf16(cp, units);
    wchar_t lower[2];
    // A mapping that changes the length is not a simple one.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, n, lower, 2, nullptr, nullptr,
                      0) != n) {
        return cp;
    }
    if (n == 1) return lower[0];
    return 0x10000 + ((static_cast<char32_t>(lower[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(lower[1]) - 0xDC00);
}

bool is_cased(char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    wchar_t units[2];
    const int n = to_utf16(cp, units);
    WORD types[2] = {};
    if (!GetStringTypeW(CT_CTYPE1, units, n, types)) return false;
    return (types[0] & (C1_UPPER | C1_LOWER)) != 0;
}

}  // namespace belvarro::platform
