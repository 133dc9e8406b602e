// The accent colour from HKCU\Software\Microsoft\Windows\DWM "AccentColor".

#include "platform/accent.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstdint>

namespace belvarro::platform {

// Answers the stored number as it is, with no reordering of its colour channels.
Result<uint32_t> read_accent_color() {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\DWM", 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        return Error("Failed to open registry key: " + system_error_text(static_cast<int>(rc)));
    }
    DWORD type = 0;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    rc = RegQueryValueExW(key, L"AccentColor", nullptr, &type, data, &size);
    // Closed before the result is judged, so no return below can leak the key.
    RegCloseKey(key);

    // The type is judged before the length; a value longer than the buffer reports ERROR_MORE_DATA.
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        // Wrong types and wrong lengths are turned into system codes, so they leave through the
        // same error return as a failed query.
        if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) rc = ERROR_BAD_FILE_TYPE;
        else if (rc == ERROR_MORE_DATA || size != 4) rc = ERROR_INVALID_DATA;
    }
    if (rc != ERROR_SUCCESS) {
        return Error("Failed to read AccentColor: " + system_error_text(static_cast<int>(rc)));
    }
    uint32_t value = 0;
    // Both branches give the number the registry type describes: bytes 11 22 33 44 become
    // 0x11223344 when big-endian and 0x44332211 otherwise.
    if (type == REG_DWORD_BIG_ENDIAN) {
        value = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    } else {
        value = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
    }
    return value;
}

}  // namespace belvarro::platform
