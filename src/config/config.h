#pragma once

// config.toml in the working directory: the MQTT broker and login, plus the Home Assistant,
// trigger and action options that the Settings page edits. Log target `app_lib::config`.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::config {

// Where a Home Assistant server is usually reached on a home network.
inline constexpr std::string_view k_default_broker = "homeassistant.local";
inline constexpr std::uint16_t k_default_port = 1883;

struct HomeAssistantConfig {
    std::optional<std::string> url;
    std::optional<std::string> access_token;

    bool operator==(const HomeAssistantConfig&) const = default;
};

struct MqttConfig {
    std::string broker{k_default_broker};
    std::uint16_t port = k_default_port;
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const MqttConfig&) const = default;
};

struct TriggersConfig {
    bool monitor_idle = true;
    std::uint32_t idle_timeout = 300;
    bool monitor_screen_lock = true;

    bool operator==(const TriggersConfig&) const = default;
};

struct ActionsConfig {
    bool allow_shutdown = true;
    bool allow_restart = true;
    bool allow_lock = true;
    bool allow_sleep = true;
    bool confirm_shutdown = true;
    bool confirm_restart = true;

    bool operator==(const ActionsConfig&) const = default;
};

struct Config {
    HomeAssistantConfig homeassistant;
    MqttConfig mqtt;
    TriggersConfig triggers;
    ActionsConfig actions;

    bool operator==(const Config&) const = default;
};

// Reads config.toml from the working directory. A missing file gives the defaults (and a warn and
// an info line); errors: "Failed to read config.toml", "Failed to parse config.toml" (the reader's
// message travels as the cause). Never writes the file.
Result<Config> load_config();

// Replaces config.toml in the working directory. Errors: "Failed to serialize config",
// "Failed to write config.toml" (cause attached).
Status save_config(const Config& config);

// The file's text read as a `Config` (what `load_config` does after reading the file), and a
// record as that text (what `save_config` writes). The errors are the TOML reader's and writer's
// messages.
Result<Config> config_from_toml(std::string_view text);
Result<std::string> config_to_toml(const Config& config);

// The texts that must never reach the log: the broker password and the Home Assistant access
// token, where set.
std::vector<std::string> secrets(const Config& config);

// The compact JSON text of get_config's reply: sections and keys in declaration order, absent
// optional texts as null.
Result<std::string> config_to_json(Config config);
// The same as a value that keeps the key order.
nlohmann::ordered_json config_to_json_value(const Config& config);

// Reads the JSON form (update_config's `config` argument): every section and key may be missing,
// null means absent for the four optional texts, arrays stand for records in declaration order.
// The error text is the reader's message, e.g. "invalid length 2, expected struct MqttConfig with
// 4 elements".
Result<Config> config_from_json(const nlohmann::json& value);
Result<Config> config_from_json(const nlohmann::ordered_json& value);

}  // namespace belvarro::config
