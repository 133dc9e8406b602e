#pragma once

// Test support: a real mosquitto broker on a free loopback port, and a second MQTT client that
// plays Home Assistant's part (subscribes, records what arrives, presses buttons by publishing).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace belvarro::testing {

// A temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path m_path;
};

// A loopback port kept for its owner: bound, not listening, for as long as this lives. The system
// gives a bound port to no other socket (neither to a bind to port 0 nor to an outgoing
// connection), so no other test is handed it, and a broker stopped for a while finds it free
// again; the broker itself can listen on it, as both sockets allow the address to be reused.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    uint16_t port() const { return m_port; }

private:
    std::intptr_t m_socket;
    uint16_t m_port = 0;
};

// `path` as the broker, a Linux program, names it (the same path on Linux).
std::string broker_path(const std::filesystem::path& path);

// Writes a broker password file holding one user (Debian's mosquitto_passwd); false on failure.
bool write_password_file(const std::filesystem::path& file, const std::string& user,
                         const std::string& password);

// Debian's mosquitto, started on a port held for it (HeldPort) with a generated configuration and
// stopped by its process id. It counts as started once its own log says it runs, which it logs
// when its listener is open: something accepting on the port may be another process.
class Broker {
public:
    // `extra_config` lines are appended to the generated configuration. With `log_all` the
    // broker logs every packet (log_text), so a test can read what a client sent: the flags of
    // its publishes ("q0, r1"), its keep-alive ("k30"), the QoS of its subscriptions.
    explicit Broker(std::string extra_config = {}, bool log_all = false);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    uint16_t port() const { return m_port; }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    bool running() const { return m_pid > 0; }

    // Starts it (on the same port as before) and waits until it runs. At the first start a port
    // another process listens on (one that chose it by itself) is given up for another; later,
    // with clients that know the port, that is an error saying so.
    void start();
    // Stops it (SIGTERM, then waits for the process).
    void stop();

    // The broker's log so far (without `log_all` only its starts and errors).
    std::string log_text() const;
    // Waits (up to `limit`) until the log holds `count` occurrences of `text`.
    bool wait_for_log(const std::string& text, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

private:
    void write_config() const;
    // After a start that failed, `said` in its log: at the first start, another process listening
    // on the port (having chosen it without holding it) is left there and another port taken, as
    // no client knows this one yet; anything else is thrown.
    void move_or_throw(const std::string& said, int attempt) {
        if (!m_started && attempt < 5 && said.find("Address already in use") != std::string::npos) {
            m_held.emplace();
            m_port = m_held->port();
            return;
        }
        throw std::runtime_error("mosquitto ended at its start on port " + std::to_string(m_port) +
                                 "; its log: " + said);
    }

    TempDir m_dir;
    std::optional<HeldPort> m_held;
    uint16_t m_port;
    std::string m_extra;
    bool m_log_all = false;
    bool m_started = false;
    int m_pid = -1;
};

// aedes, the MQTT broker from npm (among the front end's packages, ui/package.json), on a port of
// its own; its SUBACK refuses (0x80) a subscription to a filter in `refused`, as an MQTT 3.1.1
// broker answers one its access rules forbid: the first `times` subscriptions to it, or all of
// them when `times` is 0. (Debian's mosquitto grants such a subscription and delivers nothing,
// which no client can tell.)
class AedesBroker {
public:
    explicit AedesBroker(const std::vector<std::string>& refused, int times = 0);
    ~AedesBroker();
    AedesBroker(const AedesBroker&) = delete;
    AedesBroker& operator=(const AedesBroker&) = delete;
    uint16_t port() const { return m_port; }

private:
    uint16_t m_port = 0;
    int m_pid = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

// The Home Assistant side: a libmosquitto client with its own network thread.
class HaClient {
public:
    enum class Protocol { V311, V5 };
    explicit HaClient(uint16_t port, std::string client_id = "home-assistant-test", Protocol protocol = Protocol::V311);
    ~HaClient();
    HaClient(const HaClient&) = delete;
    HaClient& operator=(const HaClient&) = delete;

    // Subscribes and waits for the broker's SUBACK (so retained messages are on their way).
    void subscribe(const std::string& filter, int qos = 1);
    // MQTT 5 only: subscribes with "retain as published", so live deliveries keep the retain flag
    // the publisher set (a plain subscription always sees it cleared on live delivery).
    void subscribe_as_published(const std::string& filter, int qos = 2);
    void publish(const std::string& topic, const std::string& payload, int qos = 0,
                 bool retain = false);

    std::vector<Message> messages() const;
    void clear();

    // Waits (up to `limit`) until a message matches; returns it.
    std::optional<Message> wait_for(const std::function<bool(const Message&)>& match,
                                    std::chrono::milliseconds limit = std::chrono::seconds(15));
    std::optional<Message> wait_for_topic(const std::string& topic,
                                          std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Waits (up to `limit`) until at least `count` messages have arrived.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // The messages on `topic`, in arrival order.
    std::vector<Message> on_topic(const std::string& topic) const;
    // Waits (up to `limit`) until `count` messages on `topic` have arrived; returns those there are.
    std::vector<Message> wait_on_topic(const std::string& topic, std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    static void on_message(mosquitto*, void* obj, const mosquitto_message* m);
    static void on_subscribe(mosquitto*, void* obj, int mid, int, const int*);
    static void on_connect(mosquitto*, void* obj, int rc);

    mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Message> m_messages;
    std::vector<int> m_subacks;
    bool m_connected = false;
};

}  // namespace belvarro::testing
