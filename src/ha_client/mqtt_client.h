#pragma once

// An MQTT 3.1.1 client over plain TCP, shaped as a copyable client handle that queues requests
// and an event loop that its owner polls.
//
//   auto [client, loop] = mqtt::create_client(options, 10, executor);
//   co_await client.subscribe("pc/command/lock", mqtt::QoS::AtMostOnce);
//   auto outcome = co_await loop.poll();   // the first poll opens the connection
//
// - poll() yields the next event (the broker's CONNACK first, then incoming packets and notices
//   of requests that went out) or a connection error. The first poll, and the first poll after
//   an error, open a new connection; nothing reconnects behind the owner's back.
// - Requests wait in a bounded queue until the connection is up; publish/subscribe/unsubscribe
//   complete once the request is queued, waiting while the queue is full. They fail with
//   k_request_refused when the event loop is gone or the topic cannot be published to, and with
//   k_invalid_filter for a filter MQTT does not allow.
// - The network work runs on a thread of the event loop's own (libmosquitto), so a slow poller
//   never stalls keep-alive pings; incoming packets wait for the poller in order. The thread
//   sleeps until there is work or a keep-alive check is due.
// - An incoming message over the size limit is dropped with one error line; the connection
//   stays up (ending it would have the broker replay a retained one at every reconnection).
// - Destroying the event loop closes the connection without an MQTT DISCONNECT, so the broker
//   publishes the last will, if one is set.

#include "common/result.h"
#include "runtime/runtime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace belvarro::ha_client::mqtt {

// The name of the event loop's network thread, as the system lists it.
inline constexpr const char* k_network_thread_name = "mqtt-network";

// The client's text for every refused request.
inline constexpr std::string_view k_request_refused = "Failed to send mqtt requests to eventloop";
// The text for a subscription or unsubscription whose filter MQTT does not allow ("a+b").
inline constexpr std::string_view k_invalid_filter = "Not a valid MQTT topic filter";

enum class QoS : int { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

struct Credentials {
    std::string username;
    std::string password;
};

struct LastWill {
    std::string topic;
    std::string payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
};

struct Options {
    std::string client_id;
    std::string host;
    uint16_t port = 1883;
    std::chrono::seconds keep_alive{60};
    std::optional<Credentials> credentials;
    std::optional<LastWill> last_will;
    bool clean_session = true;
    std::size_t max_incoming_packet_size = 10240;
    std::size_t max_outgoing_packet_size = 10240;
    int max_inflight = 100;
    std::chrono::milliseconds connect_timeout{5000};

    Options(std::string id, std::string broker_host, uint16_t broker_port)
        : client_id(std::move(id)), host(std::move(broker_host)), port(broker_port) {}
    void set_keep_alive(std::chrono::seconds interval) { keep_alive = interval; }
    void set_credentials(std::string username, std::string password) {
        credentials = Credentials{std::move(username), std::move(password)};
    }
};

// ---- events ----------------------------------------------------------------------------------

enum class ConnectReturnCode : int {
    Success = 0,
    RefusedProtocolVersion = 1,
    BadClientId = 2,
    ServiceUnavailable = 3,
    BadUserNamePassword = 4,
    NotAuthorized = 5,
};

struct ConnAck {
    bool session_present = false;
    ConnectReturnCode code = ConnectReturnCode::Success;
};

// An incoming PUBLISH. The payload is raw bytes, not necessarily UTF-8.
struct Publish {
    std::string topic;
    std::string payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
    int packet_id = 0;
};

// The broker's acknowledgement of one of our QoS 1 publishes.
struct PubAck {
    int packet_id = 0;
};

// The broker's answer to one of our subscriptions: the QoS it granted to each of its filters, or
// k_subscription_refused for a filter it refused.
struct SubAck {
    int packet_id = 0;
    std::vector<int> granted;
};

inline constexpr int k_subscription_refused = 0x80;

struct UnsubAck {
    int packet_id = 0;
};

// A queued request that has gone out to the connection, with the packet id the broker's
// acknowledgement will carry and the request's tag (Request::tag).
struct Outgoing {
    enum class Kind { Publish, Subscribe, Unsubscribe } kind = Kind::Publish;
    int packet_id = 0;
    uint64_t tag = 0;
    std::string topic;  // the filter, for a subscription
};

using Event = std::variant<ConnAck, Publish, PubAck, SubAck, UnsubAck, Outgoing>;

struct ConnectionError {
    std::string description;
};

// What one poll yields. A struct, not a bare variant: asio's || operator flattens variants, and
// it must be default-constructible to compose with timers.
struct PollResult {
    std::variant<Event, ConnectionError> outcome;

    PollResult() = default;
    PollResult(Event e) : outcome(std::move(e)) {}
    PollResult(ConnectionError e) : outcome(std::move(e)) {}
};

// "ConnAck { session_present: false, code: Success }"
std::string debug_text(const ConnAck& ack);

inline bool is_error(const PollResult& r) {
    return std::holds_alternative<ConnectionError>(r.outcome);
}
inline const Event* event_of(const PollResult& r) { return std::get_if<Event>(&r.outcome); }
inline const ConnectionError* error_of(const PollResult& r) {
    return std::get_if<ConnectionError>(&r.outcome);
}
// The event when it is of kind T.
template <typename T>
const T* event_as(const PollResult& r) {
    const Event* e = event_of(r);
    return e ? std::get_if<T>(e) : nullptr;
}

// ---- requests, client handle and event loop -------------------------------------------------

struct Request {
    enum class Kind { Publish, Subscribe, Unsubscribe } kind = Kind::Publish;
    std::string topic;  // the topic, or the filter for (un)subscribe
    std::string payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
    // Set: the request goes out only on that connection (numbered by acceptance, the first is 1,
    // as the polls count their ConnAcks) and is dropped with a log line once it has gone. What
    // was queued for one connection then never goes out first on the next.
    std::optional<uint64_t> connection;
    // Set by a sender that waits for the broker's answer: it comes back in the Outgoing event,
    // which names the packet id that answer will carry.
    uint64_t tag = 0;
};

// The size of the request's packet on the wire, fixed header included: what a broker's packet
// size limit counts.
std::size_t packet_size(const Request& request);

namespace detail {
struct Link;
}

enum class TryQueue { Queued, Full };

class Client {
public:
    Client() = default;

    runtime::Task<Status> publish(std::string topic, QoS qos, bool retain, std::string payload);
    runtime::Task<Status> subscribe(std::string filter, QoS qos);
    runtime::Task<Status> unsubscribe(std::string filter);

    // Queues without waiting: Full when the queue has no room. Errors as for the waiting forms.
    Result<TryQueue> try_request(Request request);

    // Checks a request as publish/subscribe would before queueing it.
    Status check(const Request& request) const;

private:
    friend std::pair<Client, class EventLoop> create_client(Options, std::size_t,
                                                            runtime::Executor);
    explicit Client(std::shared_ptr<detail::Link> link) : m_link(std::move(link)) {}
    runtime::Task<Status> queue(Request request);

    std::shared_ptr<detail::Link> m_link;
};

class EventLoop {
public:
    EventLoop() = default;
    EventLoop(EventLoop&&) noexcept;
    EventLoop& operator=(EventLoop&&) noexcept;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // The next event or connection error (see the header comment). One poller at a time.
    // Cancellable: a cancelled poll loses nothing.
    runtime::Task<PollResult> poll();

private:
    friend std::pair<Client, EventLoop> create_client(Options, std::size_t, runtime::Executor);
    explicit EventLoop(std::shared_ptr<detail::Link> link);

    std::shared_ptr<detail::Link> m_link;
    bool m_connection_open = false;  // a connection has been asked for and has not failed since
};

// Builds the client and its event loop; nothing touches the network before the first poll.
// `request_capacity` is the size of the request queue; `executor` runs the pollers' wake-ups.
std::pair<Client, EventLoop> create_client(Options options, std::size_t request_capacity,
                                           runtime::Executor executor);

}  // namespace belvarro::ha_client::mqtt
