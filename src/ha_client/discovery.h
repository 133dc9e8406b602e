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
#include <vector>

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

// How long an announcement waits without an acknowledgement while requests of it are unanswered.
inline constexpr std::chrono::seconds k_acknowledgement_limit{10};
// Requests of one announcement unanswered at once, at most: mosquitto's default for the messages
// in flight (max_inflight_messages, 20, which it gives MQTT 5 clients as its receive maximum),
// well within libmosquitto's (mqtt::Options::max_inflight) and room for ten configurations with
// the subscriptions of a few profiles in one go.
inline constexpr std::size_t k_in_flight = 20;

// The requests of one announcement on one connection. They leave together, as many at once as
// k_in_flight allows, and are awaited together, each answered only by the acknowledgement of its
// own packet (Session::queue_awaited); they go out on this connection or not at all. While it
// waits, it polls and hands the commands the polls take to the session's handler as they come.
class Pipeline {
public:
    Pipeline(Session& session, StatusSender& status_tx);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    Session& session() { return m_session; }
    uint64_t connection() const { return m_connection; }

    enum class Sent { Queued, Cut };
    // Queues `request`, first waiting while k_in_flight are unanswered; `what` names it in reports
    // ("the subscription to <topic>", a configuration's topic). Fails with the client's refusal;
    // Cut when that wait ended as `settle` reports it.
    runtime::Task<Result<Sent>> send(mqtt::Request request, std::string what);
    // Waits until the broker has answered every request sent: true. False once the connection
    // went or no acknowledgement came for k_acknowledgement_limit, after reporting the first
    // request still unanswered with its packet's size; false, unreported, when the link stops.
    runtime::Task<bool> settle() { return wait_until_unanswered(0); }

    // The broker's answer to the request sent `index`-th, once it has come on this connection.
    std::optional<Session::Answer> answer(std::size_t index) const;

private:
    struct Awaited {
        uint64_t ticket;
        std::string what;
        std::size_t bytes;
    };
    runtime::Task<bool> wait_until_unanswered(std::size_t at_most);
    std::size_t answered() const;

    Session& m_session;
    StatusSender& m_status_tx;
    uint64_t m_connection;
    std::vector<Awaited> m_sent;
    // The answers seen so far, and when the last one came (or the first request left after all
    // had been answered): the acknowledgement limit counts from there.
    std::size_t m_answered = 0;
    std::chrono::steady_clock::time_point m_progress_at;
};

// Queues every configuration (QoS 1, retained) into `pipeline`, after what it holds, in
// publishing order, without waiting for their acknowledgements; see the status texts in
// discovery.cpp. Done once all are on their way; Cut as Pipeline::send says. Returns the first
// refused publish's error (a profile's button is skipped instead); nothing after it is queued.
runtime::Task<Result<Announcement>> queue_discovery(Pipeline& pipeline, const std::string& host_name,
                                                    const std::string& device_id, StatusSender& status_tx);
// Once the pipeline has settled, every configuration acknowledged: reports so and queues "online"
// on the availability topic, for this connection only.
runtime::Task<Result<Announcement>> finish_discovery(Pipeline& pipeline, const std::string& host_name,
                                                     const std::string& device_id, StatusSender& status_tx);
// The configurations and "online" as one announcement with nothing else in it: queue_discovery,
// Pipeline::settle, finish_discovery.
runtime::Task<Result<Announcement>> publish_discovery(Session& session, const std::string& host_name,
                                                      const std::string& device_id, StatusSender status_tx);

// Sends a report on the status channel; a closed channel drops it.
runtime::Task<void> report(StatusSender& status_tx, StatusMessage message);

}  // namespace belvarro::ha_client
