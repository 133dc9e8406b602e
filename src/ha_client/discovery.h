#pragma once

// Home Assistant MQTT discovery: the retained configurations that announce the PC's sensors and
// buttons, their topics, and the publishing run that sends them and then "online".
//
// Every configuration is a JSON object whose keys are in byte order at every level (nlohmann's
// json keeps objects sorted), written compactly; strings are escaped only as JSON requires.

#include "ha_client/messages.h"
#include "ha_client/session.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belvarro::ha_client {

inline constexpr std::string_view k_manufacturer = "Home Assistant Ostrime";
inline constexpr std::string_view k_model = "Desktop Computer";
inline constexpr std::string_view k_device_sw_version = "1.0.0";
inline constexpr std::string_view k_origin_name = "HA Ostrime";
inline constexpr std::string_view k_origin_sw = "1.0.0";
// The project's web address, shown by Home Assistant as the origin of the entities.
inline constexpr std::string_view k_origin_url = "https://quorvel.gg/belvarro";

struct CommandButton {
    std::string_view command;
    std::string_view name;
    std::string_view icon;
};

// In publishing (and subscribing) order.
inline constexpr std::array<CommandButton, 5> k_command_buttons{{
    {"shutdown", "Shutdown", "mdi:power"},
    {"restart", "Restart", "mdi:restart"},
    {"lock", "Lock", "mdi:lock"},
    {"sleep", "Sleep", "mdi:sleep"},
    {"test_notify", "Test Notification", "mdi:bell-ring"},
}};

struct EventSensor {
    std::string_view event;
    std::string_view label;
    std::string_view icon;
};

inline constexpr std::array<EventSensor, 4> k_event_sensors{{
    {"user_active", "User Active", "mdi:account-check"},
    {"user_idle", "User Idle", "mdi:account-clock"},
    {"screen_locked", "Screen Locked", "mdi:lock"},
    {"screen_unlocked", "Screen Unlocked", "mdi:lock-open"},
}};

// ---- topics ----------------------------------------------------------------------------------

std::string command_topic(std::string_view device_id, std::string_view command);
std::string profile_command_topic(std::string_view device_id, std::string_view profile);
std::string trigger_topic(std::string_view device_id, std::string_view trigger);
std::string availability_topic(std::string_view device_id);
std::string connectivity_config_topic(std::string_view device_id);
std::string button_config_topic(std::string_view device_id, std::string_view command);
std::string profile_config_topic(std::string_view device_id, std::string_view profile);
std::string event_config_topic(std::string_view device_id, std::string_view event);

// ---- configurations --------------------------------------------------------------------------

nlohmann::json device_block(std::string_view host_name, std::string_view device_id);
nlohmann::json origin_block();

nlohmann::json connectivity_config(std::string_view host_name, std::string_view device_id);
nlohmann::json button_config(std::string_view host_name, std::string_view device_id,
                             const CommandButton& button);
// `profile` is the profile's name (its key); `title` its toast title.
nlohmann::json profile_button_config(std::string_view host_name, std::string_view device_id,
                                     std::string_view profile, std::string_view title);
nlohmann::json event_config(std::string_view host_name, std::string_view device_id,
                            const EventSensor& sensor);

// The published text: no blank or line break between tokens, non-ASCII written as it is.
std::string compact(const nlohmann::json& config);

// ---- publishing ------------------------------------------------------------------------------

// How an announcement on one connection ended.
enum class Announcement {
    Done,  // the broker acknowledged every configuration; "online" is queued for this connection
    // It stopped first: the connection went, the broker did not acknowledge in time or refused a
    // subscription. What happened is in the log and on the status channel; nothing after it went
    // out, "online" neither, and what was queued for this connection is never sent on another.
    Cut,
};

// How long the broker may take to acknowledge one request of an announcement.
inline constexpr std::chrono::seconds k_acknowledgement_limit{10};

// Waits until the broker has answered the request of `ticket` (Session::queue_awaited) on the
// connection `connection`: its answer, or nullopt after reporting the cut, or the time that ran
// out, with `what` and its packet's `bytes` (nothing is reported when the link is stopping).
runtime::Task<std::optional<Session::Answer>> wait_acknowledged(Session& session, uint64_t connection,
                                                                uint64_t ticket, const std::string& what,
                                                                std::size_t bytes, StatusSender& status_tx);

// Publishes every configuration (QoS 1, retained), each once the broker has acknowledged the one
// before, and then "online" on the availability topic; see the status texts in discovery.cpp.
// Returns the first refused publish's error; nothing after it is published.
runtime::Task<Result<Announcement>> publish_discovery(Session& session, const std::string& host_name,
                                                      const std::string& device_id, StatusSender status_tx);

// Sends a report on the status channel; a closed channel drops it.
runtime::Task<void> report(StatusSender& status_tx, StatusMessage message);

}  // namespace belvarro::ha_client
