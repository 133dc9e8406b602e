/*
 * Loads, checks and saves the notification profiles kept in one TOML file, and converts them to
 * JSON and debug text. The Describe specialisations tie struct members to keys and the record
 * library does the conversions from them, with VolumeCodec handling the volume. Loading parses the
 * text, then moves profiles with unfit names from `profiles` to `unusable`; saving merges the two
 * again before serialising. The editing functions change only the configuration passed to them, so
 * an edit reaches the disk only through a later save. The one state kept between calls is the flag
 * that limits logging of the file's text.
 */
#include "notifications_config/notifications_config.h"

#include "common/log.h"
#include "common/record.h"
#include "common/text.h"
#include "platform/platform.h"

#include <atomic>
#include <cmath>

namespace belvarro::notifications_config {

// The product overflows to infinity once the magnitude of v passes about 3.4e36, even though v
// itself is finite, and infinity and NaN come out as they went in. Callers that need a finite
// volume must therefore test the result, not the argument.
float round_volume(float v) {
    float scaled = v * 100.0f;
    return std::round(scaled) / 100.0f;
}

namespace {

// What a stored volume becomes: its two-decimal text (halves away from zero) read as a double,
// so 0.76f is written 0.76 rather than 0.7599999904632568.
double written_volume(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    // A float has 24 significant bits, so v * 100 is exact in double precision.
    double hundredths = std::round(static_cast<double>(v) * 100.0);
    // For 0.76f the product is about 75.999999, which rounds to 76, and 76 / 100.0 is the double
    // nearest to 0.76.
    return hundredths / 100.0;
}

// The volume is rounded on every read and written with at most two decimals. Only finite volumes
// are kept: JSON cannot list any other (it would become null, which no reader takes back), and a
// number beyond the float range or rounding past it would become one. None is ever stored, so none
// is written.
struct VolumeCodec {
    static constexpr std::string_view expected_finite = "a finite number";

    template <typename J>
    static record::ReadStatus from_json(const J& j, float& out) {
        // The order matters: the float codec rejects what it cannot read, then the value is
        // rounded, and only then tested, because rounding can itself overflow. 1e37 fits in a
        // float, but times 100 it exceeds the float range and becomes infinity, so it is refused
        // here. On that error `out` already holds the infinite value.
        if (auto e = record::Codec<float>::from_json(j, out)) return e;
        out = round_volume(out);
        if (!std::isfinite(out)) {
            return record::ReadError{"invalid value: " + record::detail::json_found(j) +
                                         ", expected " + std::string(expected_finite),
                                     {}, 0, 0};
        }
        return std::nullopt;
    }
    static record::ReadStatus from_toml(const toml::node& n, float& out) {
        if (auto e = record::Codec<float>::from_toml(n, out)) return e;
        out = round_volume(out);
        if (!std::isfinite(out)) {
            return record::detail::at(n, "invalid value: " + record::detail::toml_found(n) +
                                             ", expected " + std::string(expected_finite));
        }
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const float& v) {
        return record::Codec<float>::double_to_json<J>(written_volume(v));
    }
    // A volume that could not be read back is not written: the save fails instead.
    static bool to_toml(std::string& out, const float& v) {
        // The test comes first, so double_to_toml never receives infinity or NaN, and `out` is
        // left untouched when such a volume is refused.
        return std::isfinite(v) && record::Codec<float>::double_to_toml(out, written_volume(v));
    }
    static void debug(std::string& out, const float& v) { out += text::shortest_with_point(v); }
};

constexpr const char* k_file = "notifications.toml";

// Whether the file's text was logged in this process.
std::atomic<bool> g_content_logged{false};

}  // namespace

}  // namespace belvarro::notifications_config

namespace belvarro::record {

using notifications_config::NotificationProfile;
using notifications_config::NotificationsConfig;

// An explicit specialisation has to be declared in the namespace of its template and before the
// first use that would instantiate it, hence the switch to `record` ahead of the functions below.
// The quoted names are the keys in both the TOML file and the JSON form, so changing one stops
// existing files from matching. A new member of the struct is neither read nor written until it is
// listed here.
template <>
struct Describe<NotificationProfile> {
    static constexpr std::string_view name = "NotificationProfile";
    static constexpr auto fields = std::tuple{
        field("name", &NotificationProfile::name, Presence::Required),
        field("title", &NotificationProfile::title, Presence::Required),
        field("message", &NotificationProfile::message, Presence::Required),
        field("sound_path", &NotificationProfile::sound_path, Presence::Optional),
        field("image_path", &NotificationProfile::image_path, Presence::Optional),
        field("enabled", &NotificationProfile::enabled, Presence::Required),
        field<notifications_config::VolumeCodec>("volume", &NotificationProfile::volume,
                                                 Presence::Defaulted),
        field("muted", &NotificationProfile::muted, Presence::Defaulted),
    };
};

// `unusable` is deliberately absent from the fields: serialising a configuration directly leaves
// those profiles out, and save_notifications_config has to merge them in first.
template <>
struct Describe<NotificationsConfig> {
    static constexpr std::string_view name = "NotificationsConfig";
    static constexpr auto fields = std::tuple{
        field("profiles", &NotificationsConfig::profiles, Presence::Required),
    };
};

}  // namespace belvarro::record

namespace belvarro::notifications_config {

Result<NotificationsConfig> load_notifications_config() {
    // Only a file that is not there is the empty set; one whose status cannot be had is read (and
    // fails), so that the next save does not replace profiles that exist.
    if (platform::file_status(k_file) == platform::FileStatus::Missing) {
        log::info(log::k_notifications_config,
                  "notifications.toml not found, using default configuration");
        return NotificationsConfig{};
    }
    auto content = platform::read_file(k_file);
    if (!content) return Error("Failed to read notifications.toml", content.error());
    // Checked before the text is logged or parsed, so check_profile_name later works on
    // well-formed UTF-8.
    if (!text::is_valid_utf8(*content)) {
        return Error("Failed to read notifications.toml", Error("the file is not valid UTF-8"));
    }
    // The exchange sets the flag and returns its old value in one atomic step, so of several loads
    // running at once only one logs the text. It happens before parsing, so a file that then fails
    // to parse has still been logged.
    if (!g_content_logged.exchange(true)) {
        log::info(log::k_notifications_config, "TOML content:\n{}", *content);
    }
    auto parsed = notifications_config_from_toml(*content);
    if (!parsed) return Error("Failed to parse notifications.toml", parsed.error());
    log::info(log::k_notifications_config,
              "Loaded notifications configuration from notifications.toml");
    NotificationsConfig config = std::move(parsed).value();
    // The iterator advances inside the body because an entry may leave the map during the walk.
    for (auto it = config.profiles.begin(); it != config.profiles.end();) {
        auto usable = check_profile_name(it->first);
        if (usable) {
            ++it;
            continue;
        }
        log::warn(log::k_notifications_config, "Skipped notification profile '{}': {}", it->first,
                  usable.error().message());
        // `it++` steps to the next entry before the current one is unlinked, and extract
        // invalidates only iterators to the removed element, so the walk continues correctly. The
        // node itself moves to the other map, without copying the profile.
        config.unusable.insert(config.profiles.extract(it++));
    }
    for (auto& [key, profile] : config.profiles) {
        profile.volume = round_volume(profile.volume);
        log::info(log::k_notifications_config, "Loaded profile '{}': sound_path = {}, volume = {}",
                  key, optional_text_debug(profile.sound_path), text::shortest(profile.volume));
    }
    return config;
}

// The next load that gets past reading and the UTF-8 check logs the text again; one that finds no
// file leaves the flag cleared.
void forget_logged_content() {
    g_content_logged = false;
}

// Works on text alone, without touching the disk or checking names, so profiles with unfit names
// are still in `profiles` in the result. Separating them is left to load_notifications_config.
Result<NotificationsConfig> notifications_config_from_toml(std::string_view text) {
    auto parsed = record::from_toml_text<NotificationsConfig>(text);
    if (!parsed) return parsed;
    for (auto& [key, profile] : parsed->profiles) profile.volume = round_volume(profile.volume);
    return parsed;
}

Result<std::string> notifications_config_to_toml(const NotificationsConfig& config) {
    return record::to_toml_text(config);
}

Status save_notifications_config(const NotificationsConfig& config) {
    NotificationsConfig whole;
    // The pointer avoids copying the configuration in the usual case, where nothing is set aside.
    // `whole` is declared outside the branch so that it outlives the pointer to it.
    const NotificationsConfig* written_config = &config;
    if (!config.unusable.empty()) {
        whole = config;
        // emplace does nothing when the key exists, so a profile in `profiles` wins over one of
        // the same name in `unusable`.
        for (const auto& [key, profile] : config.unusable) whole.profiles.emplace(key, profile);
        written_config = &whole;
    }
    // The whole text is produced before the file is touched, so a configuration that cannot be
    // serialised, such as one with an infinite volume, leaves the old file in place.
    auto text = notifications_config_to_toml(*written_config);
    if (!text) return Error("Failed to serialize notifications config", text.error());
    if (auto written = platform::write_file_atomic(k_file, *text); !written) {
        return Error("Failed to write notifications.toml", written.error());
    }
    log::info(log::k_notifications_config,
              "Saved notifications configuration to notifications.toml");
    return {};
}

Status check_profile_name(std::string_view name) {
    if (name.find_first_of("/+#") != std::string_view::npos) {
        return Error("it must not contain \"/\", \"+\" or \"#\"");
    }
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x20 || b == 0x7F) return Error("it must not contain control characters");
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return Error("it must not contain control characters");
        }
        // Continuation bytes have the form 10xxxxxx and are not counted, so the limit applies to
        // code points rather than bytes: "é" is C3 A9 and counts once. A name of 64 such
        // characters takes 128 bytes and passes; 65 characters fail.
        if ((b & 0xC0) != 0x80) ++characters;
    }
    if (characters > k_max_profile_name_length) {
        return Error("it is longer than " + std::to_string(k_max_profile_name_length) + " characters");
    }
    return {};
}

// Each multi-byte character yields a single "_", from its lead byte, so "é1" gives "_1". The
// mapping is not reversible: "a b" and "a_b" both give "a_b", which is the clash
// profile_id_taken_by looks for.
std::string home_assistant_id(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        out += kept ? c : '_';
    }
    return out;
}

std::optional<std::string> profile_id_taken_by(const NotificationsConfig& config, std::string_view name) {
    const auto id = home_assistant_id(name);
    for (const auto& [key, profile] : config.profiles) {
        // Skipping the key equal to `name` lets an existing profile be checked without clashing
        // with itself. With several clashes, the first in key order is returned.
        if (key != name && home_assistant_id(key) == id) return key;
    }
    return std::nullopt;
}

// The map key stays `name` whatever the new profile's own name is; a rename therefore needs the
// old entry removed and the new one added.
void replace_profile(NotificationsConfig& config, const std::string& name,
                     NotificationProfile profile) {
    auto it = config.profiles.find(name);
    if (it != config.profiles.end()) it->second = std::move(profile);
}

void add_profile(NotificationsConfig& config, NotificationProfile profile) {
    // Copied out first, because the profile that holds the name is moved from in the next
    // statement.
    std::string key = profile.name;
    config.profiles.insert_or_assign(std::move(key), std::move(profile));
}

nlohmann::ordered_json profile_to_json(const NotificationProfile& profile) {
    return record::to_json(profile);
}

// The map keys are not output, so a reader identifies a profile by its own name field. Profiles in
// `unusable` are left out.
nlohmann::ordered_json profiles_to_json(const NotificationsConfig& config) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& [key, profile] : config.profiles) list.push_back(profile_to_json(profile));
    return list;
}

// json and ordered_json are distinct types, so each has an overload; VolumeCodec's from_json is a
// template for the same reason.
Result<NotificationProfile> profile_from_json(const nlohmann::json& value) {
    return record::from_json<NotificationProfile>(value);
}

Result<NotificationProfile> profile_from_json(const nlohmann::ordered_json& value) {
    return record::from_json<NotificationProfile>(value);
}

std::string notification_profile_debug(const NotificationProfile& profile) {
    return record::debug_text(profile);
}

std::string optional_text_debug(const std::optional<std::string>& text) {
    std::string out;
    record::Codec<std::optional<std::string>>::debug(out, text);
    return out;
}

}  // namespace belvarro::notifications_config
