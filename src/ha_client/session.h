#pragma once

// The link's hold on its MQTT client: the client handle, the event loop, and what the polls have
// seen of the connection (up or down, how many times the broker has accepted it, and its answers
// to the packets someone waits for) and the commands they took. Every poll of the link goes
// through here, so a reconnection, an acknowledgement or a press noticed inside any poll is never
// lost: whoever polls, the main loop or an announcement waiting for its acknowledgements, the
// press is held in order until `serve` hands it to the handler.

#include "ha_client/mqtt_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace belvarro::ha_client {

// Whether a SUBACK's granted list refuses a filter.
bool is_refusal(const std::vector<int>& granted);

class Session {
public:
    Session(mqtt::Client client, mqtt::EventLoop loop)
        : m_client(std::move(client)), m_loop(std::move(loop)) {}

    mqtt::Client& client() { return m_client; }

    // Commands held for the handler at most; one more is dropped with a log line.
    static constexpr std::size_t k_held_commands = 100;

    // One poll (cancellable). An incoming command it takes is held for `serve`, which is how it
    // gets handled (callers do not act on the Publish they get back), so one whose poll loses a
    // race and is discarded is held all the same.
    runtime::Task<mqtt::PollResult> poll();

    // One poll limited to `limit`; nullopt when the time ran out.
    runtime::Task<std::optional<mqtt::PollResult>> poll_for(std::chrono::milliseconds limit);

    // What handles an incoming command (not retained: those are logged as ignored and never held).
    using Handler = std::function<runtime::Task<void>(mqtt::Publish)>;
    void set_handler(Handler handler) { m_handler = std::move(handler); }
    // Hands the held commands to the handler in the order they arrived, each to its end. Does
    // nothing without a handler, or inside the handler (it does not poll, so nothing is missed).
    runtime::Task<void> serve();

    // Queues `request`; while the queue is full it polls, so requests go out and the wait ends.
    // Fails with the client's refusal, or when the stop check says the link is ending.
    runtime::Task<Status> queue(mqtt::Request request);
    // With `only_on`, the request goes out on that connection or not at all (Request::connection).
    runtime::Task<Status> publish(std::string topic, mqtt::QoS qos, bool retain, std::string payload,
                                  std::optional<uint64_t> only_on = std::nullopt);
    runtime::Task<Status> subscribe(std::string filter, mqtt::QoS qos,
                                    std::optional<uint64_t> only_on = std::nullopt);
    static mqtt::Request publish_request(std::string topic, mqtt::QoS qos, bool retain, std::string payload,
                                         std::optional<uint64_t> only_on = std::nullopt);
    static mqtt::Request subscribe_request(std::string filter, mqtt::QoS qos,
                                           std::optional<uint64_t> only_on = std::nullopt);

    // What the broker answered to a request queued with queue_awaited.
    struct Answer {
        // A subscription's granted QoS per filter; mqtt::k_subscription_refused for one refused.
        std::vector<int> granted;
    };
    // Queues `request` as queue does, so that the acknowledgement of its own packet answers it, and
    // no other: one of a request queued earlier by someone else (the command task's, sent first on
    // a new connection) counts for nothing here. Returns the ticket to ask `answer` with.
    runtime::Task<Result<uint64_t>> queue_awaited(mqtt::Request request);
    // The broker's answer to `ticket` on the connection in hand, once the polls have seen it.
    std::optional<Answer> answer(uint64_t ticket) const;
    // Drops every ticket: what is still unanswered then counts for nothing.
    void forget_awaited();
    // The filters of subscriptions not queued with queue_awaited that the broker refused, since the
    // last call.
    std::vector<std::string> take_refused_subscriptions() { return std::exchange(m_refused, {}); }

    // Consulted while a request waits for room: true ends the wait with an error.
    void set_stop_check(std::function<bool()> stop) { m_stop = std::move(stop); }
    bool stopping() const { return m_stop && m_stop(); }

    bool up() const { return m_up; }
    // The number of connection acknowledgements seen so far, and the latest one.
    uint64_t connections() const { return m_connections; }
    const mqtt::ConnAck& last_connack() const { return m_last_connack; }
    // How the last connection ended (the client's description).
    const std::string& last_error() const { return m_last_error; }

private:
    void note(const mqtt::PollResult& result);
    // Records the answer to an awaited packet; false when the packet was not one of those.
    bool answered(std::pair<mqtt::Outgoing::Kind, int> packet, Answer answer);

    mqtt::Client m_client;
    mqtt::EventLoop m_loop;
    bool m_up = false;
    uint64_t m_connections = 0;
    mqtt::ConnAck m_last_connack;
    // Tickets of queue_awaited: unanswered ones hold nullopt. The packets that went out for them,
    // by kind and packet id, and the filters of other subscriptions in flight, all on the
    // connection in hand (packet ids start afresh with each connection).
    uint64_t m_next_ticket = 0;
    std::map<uint64_t, std::optional<Answer>> m_awaited;
    std::map<std::pair<mqtt::Outgoing::Kind, int>, uint64_t> m_awaited_packets;
    std::map<int, std::string> m_other_subscriptions;
    std::vector<std::string> m_refused;
    std::string m_last_error;
    std::function<bool()> m_stop;
    std::deque<mqtt::Publish> m_held;
    Handler m_handler;
    bool m_serving = false;
};

}  // namespace belvarro::ha_client
