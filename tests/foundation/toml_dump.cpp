// Writes the program's TOML files for a set of records with awkward texts, each beside the JSON
// form that it must read back as, for an independent TOML reader to check (tomllib_check.py).
//
//   foundation_toml_dump <folder>

#include "config/config.h"
#include "notifications_config/notifications_config.h"
#include "settings/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>

namespace fs = std::filesystem;
using namespace belvarro;

namespace {

// Each text strains a different part of TOML string writing: both quote kinds, text that looks
// like an escape, line breaks, control characters, characters outside ASCII, and TOML syntax
// inside a value. All are valid UTF-8, which dump() needs, as it throws on other bytes.
const std::vector<std::string> k_texts = {
    "",
    "plain",
    "double \" quote",
    "single ' quote",
    "triple \"\"\" and '''",
    "back\\slash \\\\ \\n \\u0041",
    "line\nbreak\r\nand tab\t",
    "controls \x01\x08\x0c\x1b\x1f\x7f",
    "unicode \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe2\x80\xa8",
    "toml-ish = \"x\" # not a comment [table]",
    " leading and trailing ",
};

bool write_expected(const fs::path& dir, const nlohmann::ordered_json& j) {
    std::ofstream out(dir / "expected.json");
    out << j.dump();
    return static_cast<bool>(out);
}

// Makes a separate folder for one case and points both the working folder and XDG_CONFIG_HOME at
// it, because the savers take no path. It must run before the save, or the output lands in the
// folder of the previous case.
fs::path enter(const fs::path& base, const std::string& name) {
    fs::path dir = base / name;
    fs::create_directories(dir);
    fs::current_path(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    return dir;
}

// Returns false so that callers can report and give up in one statement.
bool fail(const std::string& what, const Error& e) {
    std::cerr << what << ": " << e.message() << (e.cause() ? ": " + e.cause()->message() : "")
              << "\n";
    return false;
}

bool dump_configs(const fs::path& base) {
    std::vector<config::Config> cases;
    cases.push_back({});
    // The offsets rotate the list, so over the whole loop each text appears once as url, access
    // token, broker and username. Only odd cases set a password; the others keep the default.
    for (std::size_t i = 0; i < k_texts.size(); ++i) {
        config::Config c;
        c.homeassistant.url = k_texts[i];
        c.homeassistant.access_token = k_texts[(i + 1) % k_texts.size()];
        c.mqtt.broker = k_texts[(i + 2) % k_texts.size()];
        // Spreads the ports over the 16-bit range: the last of the eleven texts gives 10 * 6553 =
        // 65530. A twelfth would give 72083, which the cast would wrap to 6547.
        c.mqtt.port = static_cast<std::uint16_t>(i * 6553);
        c.mqtt.username = k_texts[(i + 3) % k_texts.size()];
        if (i % 2) c.mqtt.password = k_texts[(i + 4) % k_texts.size()];
        // Counts down from the largest unsigned 32-bit value, so numbers beyond the signed range
        // are written too.
        c.triggers = {i % 2 == 0, static_cast<std::uint32_t>(4294967295u - i), i % 3 == 0};
        c.actions = {i % 2 == 0, i % 3 == 0, i % 5 == 0, false, true, i % 7 == 0};
        cases.push_back(c);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::path dir = enter(base, "config-" + std::to_string(i));
        if (auto st = config::save_config(cases[i]); !st) return fail("save_config", st.error());
        if (!write_expected(dir, config::config_to_json_value(cases[i]))) return false;
    }
    return true;
}

bool dump_settings(const fs::path& base) {
    // The defaults, the two ends of the signed 32-bit range, and a mix with a negative volume and
    // a zero countdown.
    std::vector<settings::AppSettings> cases = {
        {},
        {true, true, true, std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int32_t>::max()},
        {false, true, false, -5, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::path dir = enter(base, "settings-" + std::to_string(i));
        if (auto st = settings::save_settings(cases[i]); !st)
            return fail("save_settings", st.error());
        // Settings are saved in a program folder below XDG_CONFIG_HOME. Moving the file up puts it
        // beside its expected.json.
        fs::rename(dir / "belvarro-desk" / "settings.toml", dir / "settings.toml");
        if (!write_expected(dir, settings::app_settings_to_json_value(cases[i]))) return false;
    }
    return true;
}

// Writes an empty set of profiles and one large set in which profile names become keys, so the
// awkward texts are tried as keys as well as values.
bool dump_profiles(const fs::path& base) {
    using notifications_config::NotificationProfile;
    using notifications_config::NotificationsConfig;
    std::vector<NotificationsConfig> cases;
    cases.push_back({});
    NotificationsConfig all;
    // Includes values such as 0.76 and 0.33 that a float cannot hold exactly, which makes their
    // written form depend on how the number is rounded.
    const std::vector<float> volumes = {1.0f,  0.0f,   0.76f,  0.33f, 0.13f, 0.5f,
                                        2.68f, 100.0f, -0.25f, 0.01f, 0.755f};
    for (std::size_t i = 0; i < k_texts.size(); ++i) {
        NotificationProfile p;
        // Odd entries get dots in the name. Unquoted, these would split a TOML key into nested
        // tables.
        p.name = k_texts[i] + (i % 2 ? ".dotted.key" : "");
        p.title = k_texts[(i + 1) % k_texts.size()];
        p.message = k_texts[(i + 2) % k_texts.size()];
        // Together with the next line this covers all four combinations: entry 0 has no paths, 1
        // has both, 2 only an image and 3 only a sound.
        if (i % 2) p.sound_path = k_texts[(i + 3) % k_texts.size()];
        if (i % 3) p.image_path = k_texts[(i + 4) % k_texts.size()];
        p.enabled = i % 2 == 0;
        p.volume = volumes[i % volumes.size()];
        p.muted = i % 3 == 0;
        notifications_config::add_profile(all, p);
    }
    // Mixes names that can stand as bare TOML keys with two that need quotes, "with space" and
    // "[x]". Upper case, lower case and a digit also make the order of the keys visible.
    for (const char* key : {"Zed", "apple", "a-b_c", "1", "with space", "[x]"}) {
        NotificationProfile p{key, "t", "m", std::nullopt, std::nullopt, true, 1.0f, false};
        notifications_config::add_profile(all, p);
    }
    cases.push_back(all);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::path dir = enter(base, "notifications-" + std::to_string(i));
        if (auto st = notifications_config::save_notifications_config(cases[i]); !st) {
            return fail("save_notifications_config", st.error());
        }
        // The explicit object makes the empty case come out as {} and not null.
        nlohmann::ordered_json expected = {{"profiles", nlohmann::ordered_json::object()}};
        for (const auto& [k, p] : cases[i].profiles) {
            expected["profiles"][k] = notifications_config::profile_to_json(p);
        }
        if (!write_expected(dir, expected)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: foundation_toml_dump <folder>\n";
        return 2;
    }
    // Must be absolute before the first case, because enter() changes the working folder and a
    // relative base would then resolve inside the previous case's folder.
    fs::path base = fs::absolute(argv[1]);
    fs::create_directories(base);
    // Stops at the first group that fails; folders already written stay in place.
    bool ok = dump_configs(base) && dump_settings(base) && dump_profiles(base);
    return ok ? 0 : 1;
}
