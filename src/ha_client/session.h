#pragma once

// The link's hold on its MQTT client: the client handle, the event loop, and what the polls have
// seen of the connection (up or down, and how many times the broker has accepted it). Every poll
// of the link goes through here, so a reconnection noticed inside any poll is never lost.

#include "ha_client/mqtt_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace belvarro::ha_client {

class Session {
public:
    Session(mqtt::Client client, mqtt::EventLoop loop)
        : m_client(std::move(client)), m_loop(std::move(loop)) {}

    mqtt::Client& client() { return m_client; }

    // One poll (cancellable).
    runtime::Task<mqtt::PollResult> poll();

    // One poll limited to `limit`; nullopt when the time ran out.
    runtime::Task<std::optional<mqtt::PollResult>> poll_for(std::chrono::milliseconds limit);

    // Queues `request`; while the queue is full it polls, so requests go out and the wait ends.
    // Fails with the client's refusal, or when the stop check says the link is ending.
    runtime::Task<Status> queue(mqtt::Request request);
    // With `only_on`, the request goes out on that connection or not at all (Request::connection).
    runtime::Task<Status> publish(std::string topic, mqtt::QoS qos, bool retain, std::string payload,
                                  std::optional<uint64_t> only_on = std::nullopt);
    runtime::Task<Status> subscribe(std::string filter, mqtt::QoS qos,
                                    std::optional<uint64_t> only_on = std::nullopt);

    // Consulted while a request waits for room: true ends the wait with an error.
    void set_stop_check(std::function<bool()> stop) { m_stop = std::move(stop); }
    bool stopping() const { return m_stop && m_stop(); }

    bool up() const { return m_up; }
    // The number of connection acknowledgements seen so far, and the latest one.
    uint64_t connections() const { return m_connections; }
    const mqtt::ConnAck& last_connack() const { return m_last_connack; }
    // The broker's acknowledgements of our QoS 1 publishes and of our subscriptions on the
    // connection in hand, as far as the polls have seen them.
    uint64_t publishes_acknowledged() const { return m_pubacks; }
    uint64_t subscriptions_acknowledged() const { return m_subacks; }
    // How the last connection ended (the client's description).
    const std::string& last_error() const { return m_last_error; }

private:
    void note(const mqtt::PollResult& result);

    mqtt::Client m_client;
    mqtt::EventLoop m_loop;
    bool m_up = false;
    uint64_t m_connections = 0;
    mqtt::ConnAck m_last_connack;
    uint64_t m_pubacks = 0;
    uint64_t m_subacks = 0;
    std::string m_last_error;
    std::function<bool()> m_stop;
};

}  // namespace belvarro::ha_client
