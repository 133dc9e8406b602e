#pragma once

// The desktop's accent colour for the front end's palette.

#include "common/result.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace belvarro::platform {

// The accent colour as a 32-bit value laid out like the Windows DWM "AccentColor": red in bits
// 0-7, green in 8-15, blue in 16-23, the top byte ignored.
// Windows: HKCU\Software\Microsoft\Windows\DWM "AccentColor" (REG_DWORD or REG_DWORD_BIG_ENDIAN).
// Linux: the freedesktop settings portal's org.freedesktop.appearance "accent-color", when the
// desktop offers one.
// Errors are whole texts: "Failed to open registry key: " or "Failed to read AccentColor: "
// followed by the system error text; a desktop without an accent colour gives the latter with
// the text of error code 2 (a missing value).
Result<uint32_t> read_accent_color();

// "#rrggbb" in lower-case hexadecimal from a value laid out as above.
inline std::string accent_color_hex(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(value & 0xff),
                  static_cast<unsigned>((value >> 8) & 0xff), static_cast<unsigned>((value >> 16) & 0xff));
    return text;
}

}  // namespace belvarro::platform
