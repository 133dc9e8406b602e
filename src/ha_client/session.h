#pragma once

// The link's hold on its MQTT client: the client handle, the event loop, and what the polls have
// seen of the connection (up or down, and how many times the broker has accepted it). Every poll
// of the link goes through here, so a reconnection noticed inside any poll is never lost.

#include "ha_client/mqtt_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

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
    runtime::Task<Status> publish(std::string topic, mqtt::QoS qos, bool retain, std::string payload);
    runtime::Task<Status> subscribe(std::string filter, mqtt::QoS qos);

    // Consulted while a request waits for room: true ends the wait with an error.
    void set_stop_check(std::function<bool()> stop) { m_stop = std::move(stop); }

    bool up() const { return m_up; }
    // The number of connection acknowledgements seen so far, and the latest one.
    uint64_t connections() const { return m_connections; }
    const mqtt::ConnAck& last_connack() const { return m_last_connack; }

private:
    void note(const mqtt::PollResult& result);

    mqtt::Client m_client;
    mqtt::EventLoop m_loop;
    bool m_up = false;
    uint64_t m_connections = 0;
    mqtt::ConnAck m_last_connack;
    std::function<bool()> m_stop;
};

}  // namespace belvarro::ha_client
