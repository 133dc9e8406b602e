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

// The simple case mapping of `cp` by the invariant locale (`flags`: LCMAP_LOWERCASE or
// LCMAP_UPPERCASE); `cp` itself when it has none.
char32_t simple_mapping(char32_t cp, DWORD flags) {
    wchar_t units[2];
    const int n = to_utf16(cp, units);
    wchar_t mapped[2];
    // A mapping that changes the length is not a simple one.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, flags, units, n, mapped, 2, nullptr, nullptr, 0) != n) {
        return cp;
    }
    if (n == 1) return mapped[0];
    return 0x10000 + ((static_cast<char32_t>(mapped[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(mapped[1]) - 0xDC00);
}

}  // namespace

char32_t simple_lowercase(char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
    return simple_mapping(cp, LCMAP_LOWERCASE);
}

bool is_cased(char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
        // GetStringTypeW types each UTF-16 unit, and a surrogate has no case: above the basic
        // plane a letter is cased when it has a case partner.
        return simple_mapping(cp, LCMAP_LOWERCASE) != cp || simple_mapping(cp, LCMAP_UPPERCASE) != cp;
    }
    const wchar_t unit = static_cast<wchar_t>(cp);
    WORD type = 0;
    if (!GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return false;
    return (type & (C1_UPPER | C1_LOWER)) != 0;
}

}  // namespace belvarro::platform
