#pragma once

// What the native side and the MQTT link exchange: commands for the link (MqttCommand), the
// link's progress reports (StatusMessage), what the link asks of the program (LinkRequest: a
// toast with its sound, a countdown, a confirmed action), their three bounded channels, and the
// connection status shown on the Home page (ConnectionStatus, with its JSON form).
//
// The link sits below the program: it never opens a window, plays a sound or runs an action
// itself, it sends a LinkRequest and the program does it.
//
// Channel rules (runtime/channel.h): a send waits while 100 values are queued and fails, handing
// the value back, once the receiving end is gone; receive yields nullopt once every sender is gone
// and the queue is drained. Senders name a failed send "channel closed" (k_channel_closed).

#include "platform/process_runner.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace belvarro::ha_client {

// The structs carry constructors, so that brace-initialising one inside a co_await expression
// (`co_await tx.send(SendTrigger{name})`) is not aggregate initialisation, which g++ 12
// miscompiles there (see runtime/runtime.h).

// ---- MqttCommand --------------------------------------------------------------------------------

struct SendTrigger {
    SendTrigger() = default;
    explicit SendTrigger(std::string trigger_) : trigger(std::move(trigger_)) {}
    std::string trigger;
    bool operator==(const SendTrigger&) const = default;
};

struct ShowNotification {
    ShowNotification() = default;
    ShowNotification(std::string title_, std::string message_, std::optional<std::string> sound_path_,
                     std::optional<std::string> image_path_, float volume_, bool muted_)
        : title(std::move(title_)),
          message(std::move(message_)),
          sound_path(std::move(sound_path_)),
          image_path(std::move(image_path_)),
          volume(volume_),
          muted(muted_) {}
    std::string title;
    std::string message;
    std::optional<std::string> sound_path;
    std::optional<std::string> image_path;
    float volume = 1.0f;
    bool muted = false;
    bool operator==(const ShowNotification&) const = default;
};

struct RegisterProfile {
    RegisterProfile() = default;
    explicit RegisterProfile(std::string name_) : name(std::move(name_)) {}
    std::string name;
    bool operator==(const RegisterProfile&) const = default;
};

struct UnregisterProfile {
    UnregisterProfile() = default;
    explicit UnregisterProfile(std::string name_) : name(std::move(name_)) {}
    std::string name;
    bool operator==(const UnregisterProfile&) const = default;
};

// A confirmed system action must run now or not at all: the confirming command waits a short
// while for the link to take the action and withdraws it when it has not, so it can never run
// later. The link reports the outcome through the same ticket.
class ActionTicket {
public:
    explicit ActionTicket(const asio::any_io_executor& executor) : m_bell(executor, 1) {}

    // The link's side: false when the confirmation was withdrawn (then the action must not run).
    bool take() {
        std::lock_guard guard(m_mutex);
        if (m_state != State::Waiting) return false;
        m_state = State::Taken;
        return true;
    }
    // The link's side: the action has been started (an empty text) or has failed (the reason).
    void finish(std::string error) {
        {
            std::lock_guard guard(m_mutex);
            m_error = std::move(error);
            m_state = State::Finished;
        }
        m_bell.try_send(asio::error_code{}, 0);
    }
    // The confirming side: true when the link had not taken it yet (it never will now).
    bool withdraw() {
        std::lock_guard guard(m_mutex);
        if (m_state != State::Waiting) return false;
        m_state = State::Withdrawn;
        return true;
    }
    // The outcome once finished: nullopt while not finished, else the error text (empty: started).
    std::optional<std::string> outcome() {
        std::lock_guard guard(m_mutex);
        if (m_state != State::Finished) return std::nullopt;
        return m_error;
    }
    // Rung once, by finish().
    asio::experimental::concurrent_channel<void(asio::error_code, int)>& bell() { return m_bell; }

private:
    enum class State { Waiting, Taken, Withdrawn, Finished };
    std::mutex m_mutex;
    State m_state = State::Waiting;
    std::string m_error;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> m_bell;
};

// The four confirmed actions. `ticket` is absent when nobody waits for the outcome.
struct ExecuteShutdown {
    static constexpr platform::SystemAction k_action = platform::SystemAction::Shutdown;
    std::shared_ptr<ActionTicket> ticket;
    bool operator==(const ExecuteShutdown&) const = default;
};
struct ExecuteRestart {
    static constexpr platform::SystemAction k_action = platform::SystemAction::Restart;
    std::shared_ptr<ActionTicket> ticket;
    bool operator==(const ExecuteRestart&) const = default;
};
struct ExecuteLock {
    static constexpr platform::SystemAction k_action = platform::SystemAction::Lock;
    std::shared_ptr<ActionTicket> ticket;
    bool operator==(const ExecuteLock&) const = default;
};
struct ExecuteSleep {
    static constexpr platform::SystemAction k_action = platform::SystemAction::Sleep;
    std::shared_ptr<ActionTicket> ticket;
    bool operator==(const ExecuteSleep&) const = default;
};

// One request to the link; alternatives in declaration order.
using MqttCommand = std::variant<SendTrigger, ShowNotification, RegisterProfile, UnregisterProfile,
                                 ExecuteShutdown, ExecuteRestart, ExecuteLock, ExecuteSleep>;

namespace detail {
template <typename Command>
concept ConfirmedAction = requires { Command::k_action; };
}  // namespace detail

// The confirmed action and its ticket, or nullopt for a command that is none.
struct ConfirmedAction {
    platform::SystemAction action;
    std::shared_ptr<ActionTicket> ticket;
};
inline std::optional<ConfirmedAction> confirmed_action(const MqttCommand& command) {
    return std::visit(
        []<typename Command>(const Command& c) -> std::optional<ConfirmedAction> {
            if constexpr (detail::ConfirmedAction<Command>) {
                return ConfirmedAction{Command::k_action, c.ticket};
            } else {
                return std::nullopt;
            }
        },
        command);
}

// The command that hands the link the confirmed `action`.
inline MqttCommand execute_command(platform::SystemAction action, std::shared_ptr<ActionTicket> ticket) {
    switch (action) {
        case platform::SystemAction::Shutdown: return ExecuteShutdown{std::move(ticket)};
        case platform::SystemAction::Restart: return ExecuteRestart{std::move(ticket)};
        case platform::SystemAction::Lock: return ExecuteLock{std::move(ticket)};
        case platform::SystemAction::Sleep: break;
    }
    return ExecuteSleep{std::move(ticket)};
}

// The variant's name, for log lines and test messages ("SendTrigger", "ExecuteLock", ...).
inline const char* command_name(const MqttCommand& command) {
    static constexpr const char* k_names[] = {"SendTrigger",       "ShowNotification", "RegisterProfile",
                                              "UnregisterProfile", "ExecuteShutdown",  "ExecuteRestart",
                                              "ExecuteLock",       "ExecuteSleep"};
    return k_names[command.index()];
}

// ---- StatusMessage ------------------------------------------------------------------------------

struct StatusMessage {
    // Info, Success and Error are progress lines (the Logs page); Connected also marks the link
    // up. Disconnected (the connection was lost), Ended (the link has stopped) and Failure (the
    // link gave up or failed: "mqtt-error" with `text`) change the status without a line. One
    // channel carries them all, so the pages see the changes in the order the link made them.
    enum class Kind { Info, Success, Error, Connected, Disconnected, Ended, Failure };

    StatusMessage() = default;
    StatusMessage(Kind kind_, std::string text_) : kind(kind_), text(std::move(text_)) {}

    Kind kind = Kind::Info;
    std::string text;  // empty for Connected

    static StatusMessage info(std::string text) { return {Kind::Info, std::move(text)}; }
    static StatusMessage success(std::string text) { return {Kind::Success, std::move(text)}; }
    static StatusMessage error(std::string text) { return {Kind::Error, std::move(text)}; }
    static StatusMessage connected() { return {Kind::Connected, {}}; }
    static StatusMessage disconnected() { return {Kind::Disconnected, {}}; }
    static StatusMessage ended() { return {Kind::Ended, {}}; }
    static StatusMessage failure(std::string text) { return {Kind::Failure, std::move(text)}; }

    bool operator==(const StatusMessage&) const = default;
};

// ---- LinkRequest --------------------------------------------------------------------------------

// A toast with its sound. `origin` says which road asked for it: a profile's button, the test
// button, or a page's show_notification (only the last reports a sound that failed).
struct NotificationRequest {
    enum class Origin { Profile, Test, Page };
    NotificationRequest() = default;
    NotificationRequest(Origin origin_, std::string title_, std::string message_,
                        std::optional<std::string> image_path_, std::optional<std::string> sound_path_,
                        float volume_, bool muted_)
        : origin(origin_),
          title(std::move(title_)),
          message(std::move(message_)),
          image_path(std::move(image_path_)),
          sound_path(std::move(sound_path_)),
          volume(volume_),
          muted(muted_) {}
    Origin origin = Origin::Page;
    std::string title;
    std::string message;
    std::optional<std::string> image_path;
    std::optional<std::string> sound_path;
    float volume = 1.0f;
    bool muted = false;
    bool operator==(const NotificationRequest&) const = default;
};

// Home Assistant asked for an allowed system action: the pages show the countdown. One that
// has waited longer than it lasts (`requested_at` is when the link asked) is shown no more.
struct CountdownRequest {
    CountdownRequest() = default;
    CountdownRequest(std::string action_, int duration_) : action(std::move(action_)), duration(duration_) {}
    std::string action;
    int duration = 10;
    std::chrono::steady_clock::time_point requested_at = std::chrono::steady_clock::now();
    bool operator==(const CountdownRequest&) const = default;
};

// A confirmed action the link has taken and checked: the program starts it and answers the
// outcome (success: started) on `done`, which has room for that one value.
struct ActionRequest {
    ActionRequest() = default;
    ActionRequest(std::string action_, runtime::Sender<std::string> done_)
        : action(std::move(action_)), done(std::move(done_)) {}
    std::string action;
    runtime::Sender<std::string> done;  // the error text; empty when the action was started
};

using LinkRequest = std::variant<NotificationRequest, CountdownRequest, ActionRequest>;

// ---- ConnectionStatus ---------------------------------------------------------------------------

struct ConnectionStatus {
    ConnectionStatus() = default;
    ConnectionStatus(bool connected_, std::string message_) : connected(connected_), message(std::move(message_)) {}
    bool connected = false;
    std::string message = "Connecting...";
    bool operator==(const ConnectionStatus&) const = default;
};

// The connection status while the broker connection is down after having been up.
inline constexpr std::string_view k_reconnecting_message = "Connecting...";
inline constexpr std::string_view k_connected_message = "Connected to Home Assistant";
// The connection status once the link has ended after having been connected.
inline constexpr std::string_view k_ended_message = "Not connected";

// {"connected":<bool>,"message":<string>}, members in this order (the reply of
// get_connection_status and the payload of "connection-status-changed").
inline nlohmann::ordered_json connection_status_to_json(const ConnectionStatus& status) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["connected"] = status.connected;
    j["message"] = status.message;
    return j;
}

// ---- the channels ---------------------------------------------------------------------------

inline constexpr std::size_t k_channel_capacity = 100;
inline constexpr const char* k_channel_closed = "channel closed";
// The reason of a send refused because the link has not kept up: commands never wait for room.
inline constexpr const char* k_channel_full = "channel full";

using CommandSender = runtime::Sender<MqttCommand>;
using CommandReceiver = runtime::Receiver<MqttCommand>;
using StatusSender = runtime::Sender<StatusMessage>;
using StatusReceiver = runtime::Receiver<StatusMessage>;
using RequestSender = runtime::Sender<LinkRequest>;
using RequestReceiver = runtime::Receiver<LinkRequest>;

inline std::pair<CommandSender, CommandReceiver> make_command_channel() {
    return runtime::make_channel<MqttCommand>(k_channel_capacity);
}

inline std::pair<StatusSender, StatusReceiver> make_status_channel() {
    return runtime::make_channel<StatusMessage>(k_channel_capacity);
}

inline std::pair<RequestSender, RequestReceiver> make_request_channel() {
    return runtime::make_channel<LinkRequest>(k_channel_capacity);
}

// Hands `command` to the link without waiting for room. The reason on failure: k_channel_closed
// or k_channel_full.
inline std::optional<std::string> offer_command(CommandSender& tx, MqttCommand command) {
    auto attempt = tx.try_send(std::move(command));
    switch (attempt.status) {
        case runtime::TrySendStatus::Sent: return std::nullopt;
        case runtime::TrySendStatus::Full: return std::string(k_channel_full);
        case runtime::TrySendStatus::Closed: break;
    }
    return std::string(k_channel_closed);
}

// Shared handles to the state that the link's status forwarder writes (members of AppState).
using SharedLogs = runtime::Shared<std::vector<std::string>>;
using SharedConnectionStatus = runtime::Shared<ConnectionStatus>;

}  // namespace belvarro::ha_client
