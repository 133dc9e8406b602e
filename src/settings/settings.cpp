/*
 * Loads and saves the program's options as TOML and converts them to and from JSON and debug text.
 * The conversions all go through the one field table in the Describe specialisation. Loading and
 * saving get their path by way of program_folder(), which creates the folder first, and loading
 * calls saving when there is no file yet. set_autostart() stands apart: it changes the system's
 * start entry and leaves AppSettings::auto_start as it is.
 */
#include "settings/settings.h"

#include "common/log.h"
#include "common/record.h"
#include "common/text.h"
#include "platform/platform.h"

namespace belvarro::record {

using settings::AppSettings;

// The specialisation has to come before the first use of the record functions with AppSettings
// further down, since C++ forbids specialising a template after it has been instantiated for that
// type.
template <>
struct Describe<AppSettings> {
    static constexpr std::string_view name = "AppSettings";
    // Each row ties a camelCase and a snake_case name to a member, so an option added to
    // AppSettings needs a row here too.
    static constexpr auto fields = std::tuple{
        field("autoStart", "auto_start", &AppSettings::auto_start, Presence::Required),
        field("startMinimized", "start_minimized", &AppSettings::start_minimized,
              Presence::Required),
        field("minimizeToTray", "minimize_to_tray", &AppSettings::minimize_to_tray,
              Presence::Required),
        field("masterVolume", "master_volume", &AppSettings::master_volume, Presence::Required),
        field("countdownDuration", "countdown_duration", &AppSettings::countdown_duration,
              Presence::Required),
    };
};

}  // namespace belvarro::record

namespace belvarro::settings {

namespace fs = std::filesystem;

Result<fs::path> program_folder() {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return Error("Could not find config directory");
    fs::path folder = *roaming / "belvarro-desk";
    if (auto made = platform::create_directories(folder); !made) {
        return Error("Failed to create config directory: " + made.error().message());
    }
    return folder;
}

Result<fs::path> settings_path() {
    auto folder = program_folder();
    if (!folder) return folder.error();
    return *folder / "settings.toml";
}

Result<AppSettings> load_settings() {
    auto path = settings_path();
    if (!path) return path.error();
    // Defaults are written only where there is no file at all: a file whose status cannot be had
    // goes on to the read, which reports why, and is left as it is.
    if (platform::file_status(*path) == platform::FileStatus::Missing) {
        log::info(log::k_settings, "Settings file not found, creating default settings");
        AppSettings defaults;
        // A failed save is returned as an error instead of the defaults, so success on this path
        // means the file was written.
        if (auto saved = save_settings(defaults); !saved) return saved.error();
        return defaults;
    }
    auto content = platform::read_file(*path);
    if (!content) return Error("Failed to read settings file: " + content.error().message());
    // Checked before parsing, so bad bytes are reported as a read error and not as a parse error.
    if (!text::is_valid_utf8(*content)) {
        return Error("Failed to read settings file: the file is not valid UTF-8");
    }
    auto parsed = app_settings_from_toml(*content);
    if (!parsed) return Error("Failed to parse settings file: " + parsed.error().message());
    log::info(log::k_settings, "Loaded settings: {}", app_settings_debug(*parsed));
    return std::move(parsed).value();
}

Status save_settings(const AppSettings& settings) {
    auto path = settings_path();
    if (!path) return path.error();
    // The whole text is built before the file is touched, so a serialising error leaves the old
    // settings in place.
    auto text = app_settings_to_toml(settings);
    if (!text) return Error("Failed to serialize settings: " + text.error().message());
    if (auto written = platform::write_file_atomic(*path, *text); !written) {
        return Error("Failed to write settings file: " + written.error().message());
    }
    log::info(log::k_settings, "Saved settings: {}", app_settings_debug(settings));
    return {};
}

Result<AppSettings> app_settings_from_toml(std::string_view text) {
    return record::from_toml_text<AppSettings>(text);
}

Result<std::string> app_settings_to_toml(const AppSettings& settings) {
    return record::to_toml_text(settings);
}

std::string app_settings_to_json(const AppSettings& settings) {
    // dump() without an indent gives one line with no added spaces.
    return app_settings_to_json_value(settings).dump();
}

// ordered_json keeps keys in insertion order, where plain json would sort them by name.
nlohmann::ordered_json app_settings_to_json_value(const AppSettings& settings) {
    return record::to_json(settings);
}

Result<AppSettings> app_settings_from_json(const nlohmann::json& value) {
    return record::from_json<AppSettings>(value);
}

// json and ordered_json are separate types, so each has its own overload; both read through the
// same field table.
Result<AppSettings> app_settings_from_json(const nlohmann::ordered_json& value) {
    return record::from_json<AppSettings>(value);
}

std::string app_settings_debug(const AppSettings& settings) {
    return record::debug_text(settings);
}

Status set_autostart(bool enable, const std::string& exe_path,
                     const std::filesystem::path& working_dir) {
    // Opened before the branch because enabling and disabling both work on this entry; exe_path
    // and working_dir matter only when enabling.
    auto entry = platform::AutostartEntry::open();
    if (!entry) return Error("Failed to open registry key: " + entry.error().message());
    if (enable) {
        if (auto set = entry->set(exe_path, working_dir); !set) {
            return Error("Failed to set autostart registry value: " + set.error().message());
        }
        log::info(log::k_settings, "Enabled autostart for: {}", exe_path);
        return {};
    }
    if (auto removed = entry->remove(); !removed) {
        return Error("Failed to delete autostart registry value: " + removed.error().message());
    }
    log::info(log::k_settings, "Disabled autostart");
    return {};
}

}  // namespace belvarro::settings
