#include "platform/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace belvarro::platform {

namespace {

// The C library's UTF-8 character tables, whatever locale the process runs in; null when the
// system has no C.UTF-8 locale.
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

char32_t simple_lowercase(char32_t cp) {
    locale_t loc = utf8_locale();
    if (!loc) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
    locale_t loc = utf8_locale();
    if (!loc) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    auto w = static_cast<wint_t>(cp);
    return iswupper_l(w, loc) || iswlower_l(w, loc);
}

}  // namespace belvarro::platform
