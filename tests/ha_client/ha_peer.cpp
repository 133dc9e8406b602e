/*
 * Runs an MQTT client whose callbacks work on libmosquitto's network thread while the test thread
 * calls the other methods. The callbacks store the connection state, messages and SUBACK ids under
 * m_mutex and notify m_cv; the waiting methods check that stored state, so something that arrived
 * before the wait began still counts. Construction returns only after the broker accepted the
 * connection. Messages pile up until clear(), so a test that expects a new one must clear first or
 * ask for a higher count.
 */
#include "ha_client/broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <stdexcept>

// The Home Assistant side of the broker tests; the same on every system (the broker itself is
// started per system: broker.cpp, tests/windows/broker_windows.cpp).

namespace belvarro::testing {

// ---- HaClient -------------------------------------------------------------------------------

HaClient::HaClient(uint16_t port, std::string client_id, Protocol protocol) {
    mosquitto_lib_init();
    // Passing `this` makes it the `obj` of each callback, so the object must stay at its address.
    // `true` asks for a clean session: no subscriptions or queued messages carry over from an
    // earlier client with this id.
    m_mosq = mosquitto_new(client_id.c_str(), true, this);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Has to come before the connect, since the CONNECT packet carries the protocol version.
    if (protocol == Protocol::V5) mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The callbacks are set before the network thread starts, so the CONNACK cannot slip past
    // on_connect.
    mosquitto_message_callback_set(m_mosq, &HaClient::on_message);
    mosquitto_subscribe_callback_set(m_mosq, &HaClient::on_subscribe);
    mosquitto_connect_callback_set(m_mosq, &HaClient::on_connect);
    if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("test client cannot connect");
    }
    mosquitto_loop_start(m_mosq);
    std::unique_lock guard(m_mutex);
    // A refused connection leaves m_connected false, so it too ends in this timeout.
    if (!m_cv.wait_for(guard, std::chrono::seconds(10), [this] { return m_connected; })) {
        throw std::runtime_error("test client got no CONNACK");
    }
}

HaClient::~HaClient() {
    // Disconnecting first lets the network thread end by itself; the unforced stop after it waits
    // for that.
    mosquitto_disconnect(m_mosq);
    // Not forced: a cancelled loop thread can die holding one of libmosquitto's locks.
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

void HaClient::on_connect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<HaClient*>(obj);
    std::lock_guard guard(self->m_mutex);
    self->m_connected = rc == 0;
    self->m_cv.notify_all();
}

void HaClient::on_message(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* self = static_cast<HaClient*>(obj);
    // Copied because the library frees the message after the callback returns. The explicit length
    // keeps zero bytes in the payload.
    Message msg{m->topic, std::string(static_cast<const char*>(m->payload),
                                      static_cast<std::size_t>(m->payloadlen)),
                m->qos, m->retain};
    std::lock_guard guard(self->m_mutex);
    self->m_messages.push_back(std::move(msg));
    self->m_cv.notify_all();
}

void HaClient::on_subscribe(mosquitto*, void* obj, int mid, int, const int*) {
    auto* self = static_cast<HaClient*>(obj);
    std::lock_guard guard(self->m_mutex);
    // Ids are kept, so a SUBACK that arrives before subscribe() starts waiting is still found.
    self->m_subacks.push_back(mid);
    self->m_cv.notify_all();
}

void HaClient::subscribe(const std::string& filter, int qos) {
    int mid = 0;
    if (mosquitto_subscribe(m_mosq, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("test client cannot subscribe");
    }
    std::unique_lock guard(m_mutex);
    m_cv.wait_for(guard, std::chrono::seconds(10), [&] {
        for (int m : m_subacks) if (m == mid) return true;
        return false;
    });
}

void HaClient::subscribe_as_published(const std::string& filter, int qos) {
    int mid = 0;
    if (mosquitto_subscribe_v5(m_mosq, &mid, filter.c_str(), qos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("test client cannot subscribe (MQTT 5)");
    }
    std::unique_lock guard(m_mutex);
    m_cv.wait_for(guard, std::chrono::seconds(10), [&] {
        for (int m : m_subacks) if (m == mid) return true;
        return false;
    });
}

void HaClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    // Does not wait for delivery; a test sees the effect through one of the waiting methods.
    mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      qos, retain);
}

std::vector<Message> HaClient::messages() const {
    std::lock_guard guard(m_mutex);
    return m_messages;
}

void HaClient::clear() {
    std::lock_guard guard(m_mutex);
    m_messages.clear();
}

std::optional<Message> HaClient::wait_for(const std::function<bool(const Message&)>& match,
                                          std::chrono::milliseconds limit) {
    std::unique_lock guard(m_mutex);
    std::optional<Message> found;
    // `match` runs with m_mutex held, so it must not call this client's methods. The search starts
    // at the oldest message and returns the first that fits.
    m_cv.wait_for(guard, limit, [&] {
        for (const auto& m : m_messages) {
            if (match(m)) {
                found = m;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Message> HaClient::wait_for_topic(const std::string& topic,
                                                std::chrono::milliseconds limit) {
    return wait_for([&](const Message& m) { return m.topic == topic; }, limit);
}

bool HaClient::wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(m_mutex);
    return m_cv.wait_for(guard, limit, [&] { return m_messages.size() >= count; });
}

std::vector<Message> HaClient::wait_on_topic(const std::string& topic, std::size_t count,
                                             std::chrono::milliseconds limit) {
    {
        // This scope releases the lock before on_topic takes it again; std::mutex is not
        // recursive, so holding it would deadlock.
        std::unique_lock guard(m_mutex);
        m_cv.wait_for(guard, limit, [&] {
            std::size_t n = 0;
            for (const auto& m : m_messages) n += m.topic == topic;
            return n >= count;
        });
    }
    return on_topic(topic);
}

std::vector<Message> HaClient::on_topic(const std::string& topic) const {
    std::lock_guard guard(m_mutex);
    std::vector<Message> out;
    for (const auto& m : m_messages) if (m.topic == topic) out.push_back(m);
    return out;
}

}  // namespace belvarro::testing
