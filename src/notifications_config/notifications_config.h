#pragma once

// notifications.toml in the working directory: the notification profiles, one table per profile
// under `profiles`. Log target `app_lib::notifications_config`.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace belvarro::notifications_config {

struct NotificationProfile {
    std::string name;
    std::string title;
    std::string message;
    std::optional<std::string> sound_path;
    std::optional<std::string> image_path;
    bool enabled = false;
    float volume = 1.0f;  // finite, kept to two decimals by round_volume on every read
    bool muted = false;

    bool operator==(const NotificationProfile&) const = default;
};

struct NotificationsConfig {
    // Keyed by profile name; std::string compares as bytes, so iteration is in UTF-8 byte order
    // ("Zed" before "apple").
    std::map<std::string, NotificationProfile> profiles;
    // Profiles of the file whose names fail check_profile_name: never used, and written back as
    // they were by save_notifications_config, so a hand-written file loses nothing.
    std::map<std::string, NotificationProfile> unusable;

    bool operator==(const NotificationsConfig&) const = default;
};

// v * 100, rounded half away from zero, / 100, all in single precision: 0.755 gives 0.76.
float round_volume(float v);

// The longest profile name, in characters.
inline constexpr std::size_t k_max_profile_name_length = 64;

// Whether `name` can be a profile's name: it becomes one level of MQTT topics, so it holds no
// "/", "+", "#" or control character and is at most k_max_profile_name_length characters long.
// The error is the reason, such as "it must not contain \"/\", \"+\" or \"#\"".
Status check_profile_name(std::string_view name);

// The form of a name that Home Assistant accepts in discovery topics and entity ids: letters,
// digits, "_" and "-" kept, every other character "_" ("box.lan" gives box_lan).
std::string home_assistant_id(std::string_view name);

// The name of another profile in `config` (not `name` itself) with the same home_assistant_id.
std::optional<std::string> profile_id_taken_by(const NotificationsConfig& config, std::string_view name);

// Reads notifications.toml from the working directory. A missing file gives the empty map. Errors:
// "Failed to read notifications.toml", "Failed to parse notifications.toml" (cause attached).
// Every profile's volume is rounded. A profile whose key fails check_profile_name goes to
// `unusable`, with a warning. Never writes the file. The file's whole text is logged by the first
// load of the process that reads it (at start-up) and not again: the profile commands and every
// press load the file.
Result<NotificationsConfig> load_notifications_config();

// Test seam: the next load logs the file's text again.
void forget_logged_content();

// The file's text read as a `NotificationsConfig`, volumes rounded, and a configuration as that
// text. The errors are the TOML reader's and writer's messages.
Result<NotificationsConfig> notifications_config_from_toml(std::string_view text);
Result<std::string> notifications_config_to_toml(const NotificationsConfig& config);

// Replaces notifications.toml in the working directory. Errors:
// "Failed to serialize notifications config", "Failed to write notifications.toml".
Status save_notifications_config(const NotificationsConfig& config);

// Replaces the profile stored under `name`; when no profile has that key, nothing changes.
void replace_profile(NotificationsConfig& config, const std::string& name,
                     NotificationProfile profile);

// Stores the profile under its own name, replacing one stored there.
void add_profile(NotificationsConfig& config, NotificationProfile profile);

// The JSON form: eight keys in declaration order, absent texts as null, the volume written with at
// most two decimals. The readers keep only finite volumes, and writing TOML refuses any other.
nlohmann::ordered_json profile_to_json(const NotificationProfile& profile);
// The profiles in key order, as get_notification_profiles answers.
nlohmann::ordered_json profiles_to_json(const NotificationsConfig& config);

// Reads the JSON form (the `profile` argument): name, title, message and enabled required,
// sound_path and image_path absent or null for none, volume rounded and finite (1e39 or a volume
// that rounds past the float range is refused). The error text is the reader's message.
Result<NotificationProfile> profile_from_json(const nlohmann::json& value);
Result<NotificationProfile> profile_from_json(const nlohmann::ordered_json& value);

// "NotificationProfile { name: \"a\", ..., volume: 0.5, muted: false }"
std::string notification_profile_debug(const NotificationProfile& profile);

// The debug form of an optional text: None, or Some("...") with escapes.
std::string optional_text_debug(const std::optional<std::string>& text);

}  // namespace belvarro::notifications_config
