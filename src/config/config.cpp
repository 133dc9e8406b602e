/*
 * Maps the configuration records to named fields and moves them between memory, config.toml and
 * JSON. The Describe specializations are the one table of keys that the TOML and JSON conversions
 * share, with Config's entry nesting the four sections. Loading checks that the file exists, then
 * its encoding, then parses it; saving serializes first and touches the file only when that
 * worked. No state is kept between calls, so each load reads the file again.
 */
#include "config/config.h"

#include "common/log.h"
#include "common/record.h"
#include "common/text.h"
#include "platform/platform.h"

namespace belvarro::record {

using config::ActionsConfig;
using config::Config;
using config::HomeAssistantConfig;
using config::MqttConfig;
using config::TriggersConfig;

// Describe specializations have to stand before the first conversion below that uses them, because
// a template cannot be specialized after it has been instantiated.
template <>
struct Describe<HomeAssistantConfig> {
    static constexpr std::string_view name = "HomeAssistantConfig";
    static constexpr auto fields = std::tuple{
        field("url", &HomeAssistantConfig::url, Presence::Optional),
        field("access_token", &HomeAssistantConfig::access_token, Presence::Optional),
    };
};

template <>
struct Describe<MqttConfig> {
    // This name is what the reader's messages show, as in "expected struct MqttConfig with 4
    // elements".
    static constexpr std::string_view name = "MqttConfig";
    // The order of these entries is part of the JSON format: the array ["broker.lan", 1883, null,
    // null] is read as broker, port, username and password. Moving an entry would change what such
    // an array means.
    static constexpr auto fields = std::tuple{
        field("broker", &MqttConfig::broker, Presence::Defaulted),
        field("port", &MqttConfig::port, Presence::Defaulted),
        field("username", &MqttConfig::username, Presence::Optional),
        field("password", &MqttConfig::password, Presence::Optional),
    };
};

template <>
struct Describe<TriggersConfig> {
    static constexpr std::string_view name = "TriggersConfig";
    static constexpr auto fields = std::tuple{
        field("monitor_idle", &TriggersConfig::monitor_idle, Presence::Defaulted),
        field("idle_timeout", &TriggersConfig::idle_timeout, Presence::Defaulted),
        field("monitor_screen_lock", &TriggersConfig::monitor_screen_lock, Presence::Defaulted),
    };
};

// A new option needs an entry here as well as a struct member. Without the entry it would still
// count in operator== but would be neither read nor written.
template <>
struct Describe<ActionsConfig> {
    static constexpr std::string_view name = "ActionsConfig";
    static constexpr auto fields = std::tuple{
        field("allow_shutdown", &ActionsConfig::allow_shutdown, Presence::Defaulted),
        field("allow_restart", &ActionsConfig::allow_restart, Presence::Defaulted),
        field("allow_lock", &ActionsConfig::allow_lock, Presence::Defaulted),
        field("allow_sleep", &ActionsConfig::allow_sleep, Presence::Defaulted),
        field("confirm_shutdown", &ActionsConfig::confirm_shutdown, Presence::Defaulted),
        field("confirm_restart", &ActionsConfig::confirm_restart, Presence::Defaulted),
    };
};

template <>
struct Describe<Config> {
    static constexpr std::string_view name = "Config";
    static constexpr auto fields = std::tuple{
        field("homeassistant", &Config::homeassistant, Presence::Defaulted),
        field("mqtt", &Config::mqtt, Presence::Defaulted),
        field("triggers", &Config::triggers, Presence::Defaulted),
        field("actions", &Config::actions, Presence::Defaulted),
    };
};

}  // namespace belvarro::record

namespace belvarro::config {

namespace {

// A relative path, so loading and saving reach the same file only while the working directory
// stays the same.
constexpr const char* k_file = "config.toml";

}  // namespace

Result<Config> load_config() {
    // Only a file that is not there gives the defaults; one whose status cannot be had is read
    // (and fails) so that a later save does not replace a file that exists.
    if (platform::file_status(k_file) == platform::FileStatus::Missing) {
        log::warn(log::k_config, "config.toml not found, using default configuration");
        log::info(log::k_config,
                  "Create a config.toml file (see config.example.toml) to customize settings");
        // The defaults are the member initializers in config.h, such as port 1883 and an idle
        // timeout of 300. Nothing is written to disk here.
        return Config{};
    }
    auto content = platform::read_file(k_file);
    if (!content) return Error("Failed to read config.toml", content.error());
    // Checked before parsing, so wrongly encoded bytes are reported as a read failure and not as a
    // TOML syntax error.
    if (!text::is_valid_utf8(*content)) {
        return Error("Failed to read config.toml", Error("the file is not valid UTF-8"));
    }
    auto parsed = config_from_toml(*content);
    if (!parsed) return Error("Failed to parse config.toml", parsed.error());
    log::info(log::k_config, "Loaded configuration from config.toml");
    return std::move(parsed).value();
}

Result<Config> config_from_toml(std::string_view text) {
    return record::from_toml_text<Config>(text);
}

Result<std::string> config_to_toml(const Config& config) {
    return record::to_toml_text(config);
}

Status save_config(const Config& config) {
    auto text = config_to_toml(config);
    // Returning here leaves the existing file as it was, since writing has not begun.
    if (!text) return Error("Failed to serialize config", text.error());
    // The file holds the broker password and the access token.
    auto written = platform::write_file_atomic(k_file, *text, platform::FileAccess::Private);
    if (!written) return Error("Failed to write config.toml", written.error());
    log::info(log::k_config, "Saved configuration to config.toml");
    return {};
}

// The text includes the broker password and access token where set, so it must stay out of the log
// like the values secrets() lists.
Result<std::string> config_to_json(Config config) {
    return record::to_json_text(config);
}

nlohmann::ordered_json config_to_json_value(const Config& config) {
    return record::to_json(config);
}

Result<Config> config_from_json(const nlohmann::json& value) {
    return record::from_json<Config>(value);
}

// ordered_json keeps insertion order where json sorts its keys; both overloads fill the same
// record.
Result<Config> config_from_json(const nlohmann::ordered_json& value) {
    return record::from_json<Config>(value);
}

// Returns copies, so the list does not follow later changes to the config. Unset texts are left
// out, while one that is set but empty still gives an empty entry.
std::vector<std::string> secrets(const Config& config) {
    std::vector<std::string> out;
    if (config.mqtt.password) out.push_back(*config.mqtt.password);
    if (config.homeassistant.access_token) out.push_back(*config.homeassistant.access_token);
    return out;
}

}  // namespace belvarro::config
