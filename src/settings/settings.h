#pragma once

// settings.toml in the program folder: the user's options for the program itself. Unlike the other
// files it is created with its defaults the first time it is looked for. Log target
// `app_lib::settings`. Errors are plain texts: a fixed prefix and the cause's text.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace belvarro::settings {

struct AppSettings {
    bool auto_start = false;               // "autoStart"
    bool start_minimized = false;          // "startMinimized"
    bool minimize_to_tray = false;         // "minimizeToTray"
    std::int32_t master_volume = 100;      // "masterVolume", percent
    std::int32_t countdown_duration = 10;  // "countdownDuration", seconds

    bool operator==(const AppSettings&) const = default;
};

// The program folder "belvarro-desk" under the roaming application-data folder, created (with its
// parents) on every call. Errors: "Could not find config directory",
// "Failed to create config directory: " + system error text.
Result<std::filesystem::path> program_folder();

// program_folder() / "settings.toml".
Result<std::filesystem::path> settings_path();

// Reads settings.toml; when it does not exist, saves and returns the defaults. Errors:
// "Failed to read settings file: ...", "Failed to parse settings file: ..." (the file is left as
// it is), or the saving error.
Result<AppSettings> load_settings();

// Replaces settings.toml. Errors: "Failed to serialize settings: ...",
// "Failed to write settings file: ...".
Status save_settings(const AppSettings& settings);

// The file's text read as `AppSettings`, and the settings as that text. The errors are the TOML
// reader's and writer's messages.
Result<AppSettings> app_settings_from_toml(std::string_view text);
Result<std::string> app_settings_to_toml(const AppSettings& settings);

// Compact JSON text with the five camelCase keys in declaration order.
std::string app_settings_to_json(const AppSettings& settings);
nlohmann::ordered_json app_settings_to_json_value(const AppSettings& settings);

// Reads the JSON form (update_app_settings' `settings` argument): all five keys required, or an
// array of the five values. The error text is the reader's message.
Result<AppSettings> app_settings_from_json(const nlohmann::json& value);
Result<AppSettings> app_settings_from_json(const nlohmann::ordered_json& value);

// "AppSettings { auto_start: false, ... }"
std::string app_settings_debug(const AppSettings& settings);

// Switches start at sign-in on (the entry starts `exe_path` in double quotes, in the folder
// `working_dir`, where the program finds config.toml and notifications.toml) or off. Errors:
// "Failed to open registry key: ", "Failed to set autostart registry value: ",
// "Failed to delete autostart registry value: ", each followed by the system error text.
Status set_autostart(bool enable, const std::string& exe_path,
                     const std::filesystem::path& working_dir);

}  // namespace belvarro::settings
