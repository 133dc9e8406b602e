#pragma once

// Test support: a loopback TCP relay between an MQTT client and a broker that reads the packets
// going both ways and can hold back what the broker sends (a slow broker, a bridge, a network
// that delays), in order, as TCP would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belvarro::testing {

class Relay {
public:
    struct Packet {
        int connection = 0;  // 1 for the first connection the relay accepted
        int type =
            0;  // the MQTT control packet type: 3 PUBLISH, 4 PUBACK, 8 SUBSCRIBE, 9 SUBACK...
        int packet_id = 0;                         // for the types that carry one
        std::string topic;                         // a PUBLISH's topic, a SUBSCRIBE's first filter
        std::chrono::steady_clock::time_point at;  // when it reached the relay
    };
    static constexpr int k_publish = 3, k_puback = 4, k_subscribe = 8, k_suback = 9;

    // Asked for the broker's oldest packet not yet passed on, again and again until it answers
    // true; what the broker sent after it waits behind it. `from_client` is what the client has
    // sent so far, `passed` what has been passed on to it. Called on the relay's thread.
    using Gate = std::function<bool(const Packet& next, const std::vector<Packet>& from_client,
                                    const std::vector<Packet>& passed)>;
    // Overtaking: every held packet is asked on its own and what the gate holds back does not
    // hold back the packets behind it, as a broker that answers one request late and serves the
    // rest meanwhile (its PUBACK for one message after a PUBLISH it forwards).
    enum class Order { InOrder, Overtaking };

    explicit Relay(uint16_t broker_port, Gate gate = {}, Order order = Order::InOrder);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t port() const { return m_port; }
    std::vector<Packet> from_client() const;
    std::vector<Packet> passed() const;
    // Waits (up to `limit`) until the client has sent a packet that matches.
    bool wait_for_client(const std::function<bool(const Packet&)>& match,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

private:
    struct Connection;
    void run();

    uint16_t m_broker_port;
    Gate m_gate;
    Order m_order;
    int m_listener = -1;
    uint16_t m_port = 0;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Packet> m_from_client;
    std::vector<Packet> m_passed;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace belvarro::testing
