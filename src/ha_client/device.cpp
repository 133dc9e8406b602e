/*
 * Builds the texts that identify this PC: a host name repaired to UTF-8, the device id made from
 * it, and the MQTT client id that joins the device id to an id kept per installation. Text work
 * goes through code points: decode turns bytes into them, and append_utf8 writes them back. The
 * installation id is read from its file, or made and stored when the file is missing. Trouble with
 * that file is logged and does not stop the caller, who still gets a usable id.
 */
#include "ha_client/device.h"

#include "common/log.h"
#include "notifications_config/notifications_config.h"
#include "platform/platform.h"
#include "platform/text_case.h"

#include <cstdint>
#include <random>
#include <vector>

namespace belvarro::ha_client {

namespace {

// Takes three bytes in UTF-8, so repaired text can be longer than its input; the reserve calls
// below are only estimates.
constexpr char32_t k_replacement = 0xFFFD;

// Picks the shortest form for the code point and does no range check. For example U+0130 takes two
// bytes: 0xC0 | 4 gives C4 and 0x80 | 0x30 gives B0.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes UTF-8; an ill-formed sequence becomes one U+FFFD per maximal invalid subpart.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        // These bounds apply to the second byte only. Raising lo after E0 and F0 shuts out
        // overlong forms, lowering hi after ED shuts out surrogates, and lowering it after F4
        // keeps the result at or below U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // Starts at C2 because C0 and C1 could only begin overlong forms.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte or an impossible lead byte is consumed alone, so the loop
            // moves on.
            out.push_back(k_replacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < len; ++k, ++j) {
            if (j >= s.size()) {
                ok = false;
                break;
            }
            unsigned char c = byte(j);
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            // The byte that does not fit is not consumed, so it is decoded afresh as a possible
            // lead. E2 82 41 gives one U+FFFD for E2 82, then "A".
            if (c < min || c > max) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out.push_back(k_replacement);
            i = j;  // the valid prefix counts as one maximal subpart
            continue;
        }
        out.push_back(cp);
        i = j;
    }
    return out;
}

// Maps one code point to one, so unicode_lower must deal with İ and Σ before calling it.
char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return platform::simple_lowercase(cp);
}

}  // namespace

// Well-formed input comes back unchanged, since append_utf8 reverses decode.
std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char32_t cp : decode(bytes)) append_utf8(out, cp);
    return out;
}

std::string unicode_lower(std::string_view utf8) {
    const auto cps = decode(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == 0x130) {  // İ: the one unconditional multi-character lower-case mapping
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {  // Σ ends a word as ς
            // Only the direct neighbours are looked at: the Σ ending "ΟΔΟΣ" becomes ς, while a Σ
            // standing alone becomes σ because nothing cased precedes it.
            bool after_cased = i > 0 && platform::is_cased(cps[i - 1]);
            bool before_cased = i + 1 < cps.size() && platform::is_cased(cps[i + 1]);
            append_utf8(out, after_cased && !before_cased ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

std::string make_device_id(std::string_view host_name) {
    std::string id = "pc_" + unicode_lower(host_name);
    // Going byte by byte is sound because no byte of a multi-byte UTF-8 character equals a space.
    // Other characters stay, so the id may still hold non-ASCII letters.
    for (char& c : id) {
        if (c == ' ') c = '_';
    }
    return id;
}

namespace {

// Must stay within the 8 to 64 that is_installation_id accepts, or every stored id would be
// rejected at the next start.
constexpr std::size_t k_installation_id_length = 12;

std::string fresh_installation_id() {
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (std::size_t i = 0; i < k_installation_id_length; ++i) id += "0123456789abcdef"[digit(source)];
    return id;
}

// What a kept id may be: letters, digits, "_" and "-", 8 to 64 of them.
bool is_installation_id(std::string_view id) {
    // An id passes only if the Home Assistant mapping leaves it unchanged, so it can go into the
    // client id as it stands.
    return id.size() >= 8 && id.size() <= 64 && notifications_config::home_assistant_id(id) == id;
}

std::string installation_id(const std::filesystem::path& folder) {
    const auto path = folder / k_client_id_file;
    const auto target = log::k_ha_client;
    switch (platform::file_status(path)) {
        case platform::FileStatus::Exists: {
            auto content = platform::read_file(path);
            if (!content) {
                log::warn(target, "Could not read {}: {}; using a temporary MQTT client id", path.string(),
                          content.error().message());
                return fresh_installation_id();
            }
            // The file is written with a newline after the id, which would fail the check below if
            // it were not trimmed. Leading blanks are not trimmed and make the id invalid.
            std::string id = *content;
            while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
            if (!is_installation_id(id)) {
                log::warn(target, "{} does not hold an installation id (8 to 64 letters, digits, \"_\" or \"-\"); "
                                  "using a temporary MQTT client id",
                          path.string());
                return fresh_installation_id();
            }
            return id;
        }
        // The file may exist after all, so nothing is written that could replace a kept id.
        case platform::FileStatus::Unknown:
            log::warn(target, "Could not look for {}; using a temporary MQTT client id", path.string());
            return fresh_installation_id();
        case platform::FileStatus::Missing:
            break;
    }
    auto id = fresh_installation_id();
    auto made = platform::create_directories(folder);
    // A failure to make the folder is carried into the same result, so one warning covers both
    // steps. The new id is returned either way, but if it was not stored the next run makes
    // another.
    auto written = made ? platform::write_file_atomic(path, id + "\n") : made;
    if (!written) {
        log::warn(target, "Could not keep the MQTT client id in {}: {}", path.string(), written.error().message());
    }
    return id;
}

}  // namespace

// For example "pc_office_pc" with the stored id "3fa91c07be42" gives "pc_office_pc-3fa91c07be42".
std::string installation_client_id(std::string_view device_id, const std::filesystem::path& folder) {
    return notifications_config::home_assistant_id(device_id) + "-" + installation_id(folder);
}

std::string installation_client_id(std::string_view device_id) {
    auto local = platform::local_app_data_dir();
    if (!local) {
        log::warn(log::k_ha_client, "No local data folder ({}); using a temporary MQTT client id",
                  local.error().message());
        return notifications_config::home_assistant_id(device_id) + "-" + fresh_installation_id();
    }
    // The folder name is the log's identifier; changing it would make the stored id go unfound and
    // give this PC a new client id.
    return installation_client_id(device_id, *local / log::k_log_folder_identifier);
}

Result<std::string> read_host_name() {
    auto name = platform::host_name();
    if (!name) return Error("Failed to get hostname", name.error());
    // Repaired here so that the device id and the texts built from the name start from well-formed
    // UTF-8.
    return to_valid_utf8(*name);
}

}  // namespace belvarro::ha_client
