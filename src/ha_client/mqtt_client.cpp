/*
 * Runs an MQTT 3.1.1 connection through libmosquitto on one dedicated thread and exposes it to
 * coroutines as a request queue going in and an event queue coming out. A Client validates a
 * request, puts it in a bounded channel and wakes the thread, which hands it to the library once
 * the broker has accepted the connection. Library callbacks and connection failures become
 * PollResult values that EventLoop::poll takes out one at a time. Connecting is driven by polling:
 * the first poll, and the first one after a ConnectionError, asks the thread for a new connection.
 * Both sides share a Link through shared_ptr, and the EventLoop owns the thread's lifetime by
 * stopping and joining it.
 */
#include "ha_client/mqtt_client.h"

#include "common/log.h"
#include "common/text.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "runtime/channel.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace belvarro::ha_client::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// Past this many undelivered events the network thread stops reading the socket, so a poller
// that falls behind slows the broker down instead of growing memory without bound.
constexpr std::size_t k_event_backlog = 1000;
// libmosquitto measures keep-alive in whole seconds: waking this much after a deadline makes sure
// it sees the interval as passed.
constexpr auto k_keep_alive_slack = std::chrono::milliseconds(1100);
// The longest single wait when no keep-alive applies (keep-alive 0); a stop or a request still
// wakes the thread at once.
constexpr auto k_idle_wait = std::chrono::hours(1);

// The library needs its global setup before other calls and that setup is not thread-safe, so
// call_once lets several clients be created from different threads.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string errno_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

// saved_errno is used for MOSQ_ERR_ERRNO and MOSQ_ERR_EAI and ignored for other codes, so callers
// pass errno as read straight after the failing call, before anything can overwrite it.
std::string describe(int rc, int saved_errno) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            return errno_text(saved_errno);
        case MOSQ_ERR_EAI:
            return fmt::format("Failed to look up the broker's address: {}",
                               platform::address_lookup_error_text(saved_errno));
        case MOSQ_ERR_CONN_LOST:
            return "Connection closed by the broker";
        case MOSQ_ERR_KEEPALIVE:
            return "The broker stopped answering keep-alive pings";
        default:
            return mosquitto_strerror(rc);
    }
}

const char* code_name(ConnectReturnCode code) {
    switch (code) {
        case ConnectReturnCode::Success: return "Success";
        case ConnectReturnCode::RefusedProtocolVersion: return "RefusedProtocolVersion";
        case ConnectReturnCode::BadClientId: return "BadClientId";
        case ConnectReturnCode::ServiceUnavailable: return "ServiceUnavailable";
        case ConnectReturnCode::BadUserNamePassword: return "BadUserNamePassword";
        case ConnectReturnCode::NotAuthorized: return "NotAuthorized";
    }
    return "Unknown";
}

// Bytes needed for MQTT's "remaining length" field, which holds seven bits per byte. Zero still
// takes one byte; 127 gives 1, 128 gives 2, and 16384 is divided twice (128, then 1) and gives 3.
std::size_t varint_size(std::size_t n) {
    std::size_t bytes = 1;
    while (n >= 128) {
        n /= 128;
        ++bytes;
    }
    return bytes;
}

// One byte of packet type and flags, the length field, then the body: a body of 200 bytes makes 1
// + 2 + 200 = 203.
std::size_t packet_size(std::size_t remaining) { return 1 + varint_size(remaining) + remaining; }

}  // namespace

// Computes the size on the wire without building the packet. Topics carry a two-byte length, and a
// packet id of two bytes is present except in QoS 0 publishes. A QoS 1 publish of 10 bytes to
// "a/b" has a body of 2 + 3 + 2 + 10 = 17, so 19 bytes in all.
std::size_t packet_size(const Request& r) {
    switch (r.kind) {
        case Request::Kind::Publish:
            return packet_size(2 + r.topic.size() + (r.qos == QoS::AtMostOnce ? 0 : 2) +
                               r.payload.size());
        case Request::Kind::Subscribe:
            // Packet id, filter length, filter, and one byte for the requested QoS; unsubscribing
            // has no such last byte.
            return packet_size(2 + 2 + r.topic.size() + 1);
        case Request::Kind::Unsubscribe:
            return packet_size(2 + 2 + r.topic.size());
    }
    return 0;
}

std::string debug_text(const ConnAck& ack) {
    return fmt::format("ConnAck {{ session_present: {}, code: {} }}", ack.session_present,
                       code_name(ack.code));
}

namespace detail {

// Everything the client handles, the event loop and the network thread share.
struct Link {
    Link(Options opts, std::size_t capacity, runtime::Executor executor)
        : options(std::move(opts)), doorbell(executor, 1) {
        auto [tx, rx] = runtime::make_channel<Request>(capacity);
        requests_tx = std::move(tx);
        requests_rx = std::move(rx);
    }

    // Being const, this can be read by Client::check and by the network thread without the mutex.
    const Options options;
    runtime::Sender<Request> requests_tx;
    runtime::Receiver<Request> requests_rx;  // taken by the network thread only

    // Rung (at most one pending token) whenever an event has been queued.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> doorbell;

    // Guards connect_requested, stopping and events. The connection state further down is left out
    // because it stays on one thread.
    std::mutex mutex;
    std::condition_variable idle_cv;
    bool connect_requested = false;
    bool stopping = false;
    std::deque<PollResult> events;
    platform::SocketWaiter waiter;
    std::thread thread;

    // ---- shared helpers ---------------------------------------------------------------------

    void wake() { waiter.wake(); }

    // The event is queued before the bell rings, so whoever takes the token can find it. When a
    // token is already pending try_send does nothing, which loses no event: poll looks in the
    // queue before it waits.
    void push(PollResult result) {
        {
            std::lock_guard guard(mutex);
            events.push_back(std::move(result));
        }
        doorbell.try_send(asio::error_code{}, 0);
    }

    std::optional<PollResult> pop() {
        std::optional<PollResult> out;
        bool resume_reading = false;
        {
            std::lock_guard guard(mutex);
            if (events.empty()) return std::nullopt;
            out = std::move(events.front());
            events.pop_front();
            // True just when this pop takes the queue from 1000 to 999, the moment reading may
            // resume. The network thread may be asleep without watching for input and needs a wake
            // to look again. The queue can exceed 1000, since handed-over requests also add
            // events; going from 1003 to 1002 wakes nobody because it is still full.
            resume_reading = events.size() + 1 == k_event_backlog;
        }
        if (resume_reading) wake();
        return out;
    }

    bool backlog_full() {
        std::lock_guard guard(mutex);
        return events.size() >= k_event_backlog;
    }

    // The thread may be in either of two sleeps, so both are ended. The flag matters when the
    // poller reacts to a ConnectionError before the thread has got back to run(): the request is
    // then kept, not missed.
    void request_connect() {
        {
            std::lock_guard guard(mutex);
            connect_requested = true;
        }
        idle_cv.notify_one();
        wake();
    }

    // Must be called from outside the network thread, since it joins it, and it blocks until the
    // thread has finished its current step. A second call finds nothing to join.
    void stop() {
        {
            std::lock_guard guard(mutex);
            stopping = true;
        }
        idle_cv.notify_one();
        wake();
        if (thread.joinable()) thread.join();
        // Has to come after the join, because the network thread reads from this receiver without
        // a lock.
        requests_rx.reset();  // every later request fails
        doorbell.close();
    }

    bool is_stopping() {
        std::lock_guard guard(mutex);
        return stopping;
    }

    // ---- the network thread -----------------------------------------------------------------

    // State of the connection in hand; touched by the network thread only.
    struct Connection {
        // Owned by hand: each way out of run_connection must destroy it exactly once.
        mosquitto* mosq = nullptr;
        bool acked = false;
        std::set<int> acked_publishes;  // packet ids of our QoS 1 and 2 publishes in flight
        // Set by a callback that wants the connection ended. Destroying the handle inside a
        // callback would free it while the library is still using it, so run_connection acts on
        // this after the call returns.
        std::optional<std::string> failure;
        // Reason passed to on_disconnect, kept because later library calls may report no more than
        // "no connection".
        int disconnect_rc = MOSQ_ERR_SUCCESS;
        // When something last went out or came in, as far as this thread knows (never later
        // than libmosquitto's own record), so the next keep-alive check is never missed.
        Clock::time_point last_out{};
        Clock::time_point last_in{};
        bool acknowledged_incoming = false;  // an incoming QoS 1/2 message was answered
    };
    Connection conn;
    // Goes up before the matching ConnAck is queued, so a poller that counts ConnAck events
    // arrives at the same number. It is not reset between connections.
    uint64_t accepted = 0;  // connections the broker has accepted, as the polls count them

    // One pass per requested connection; a failed one is not retried until a poll asks again.
    // Stopping is tested first and so wins over a pending connect. The flag is cleared before
    // connecting, so a request made meanwhile stays set for the next pass.
    void run() {
        for (;;) {
            {
                std::unique_lock guard(mutex);
                idle_cv.wait(guard, [this] { return connect_requested || stopping; });
                if (stopping) return;
                connect_requested = false;
            }
            run_connection();
        }
    }

    // Returns a handle the caller must destroy, or null with errno set. Everything is configured
    // before connecting because the credentials, will and protocol version travel in the CONNECT
    // packet. Passing this lets the static callbacks find their Link.
    mosquitto* new_session() {
        mosquitto* mosq = mosquitto_new(options.client_id.c_str(), options.clean_session, this);
        if (!mosq) return nullptr;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(options.max_inflight));
        if (options.credentials) {
            mosquitto_username_pw_set(mosq, options.credentials->username.c_str(),
                                      options.credentials->password.c_str());
        }
        // The broker stores the will at connect time and publishes it if the connection ends
        // without a DISCONNECT.
        if (options.last_will) {
            const auto& w = *options.last_will;
            mosquitto_will_set(mosq, w.topic.c_str(), static_cast<int>(w.payload.size()),
                               w.payload.data(), static_cast<int>(w.qos), w.retain);
        }
        mosquitto_connect_with_flags_callback_set(mosq, &Link::on_connect);
        mosquitto_message_callback_set(mosq, &Link::on_message);
        mosquitto_publish_callback_set(mosq, &Link::on_publish);
        mosquitto_subscribe_callback_set(mosq, &Link::on_subscribe);
        mosquitto_unsubscribe_callback_set(mosq, &Link::on_unsubscribe);
        mosquitto_disconnect_callback_set(mosq, &Link::on_disconnect);
        return mosq;
    }

    // The handle is destroyed and the state reset before the error is queued, so a poller that
    // reacts at once meets no leftovers of the old connection.
    void end_connection(std::string description) {
        if (conn.mosq) mosquitto_destroy(conn.mosq);  // closes the socket, no DISCONNECT
        // Callers may pass *conn.failure, which this assignment wipes out; taking description by
        // value keeps the text alive.
        conn = Connection{};
        push(ConnectionError{std::move(description)});
    }

    // Chooses the most telling cause: a failure recorded by a callback, then the reason from
    // on_disconnect, then rc. For example, MOSQ_ERR_NO_CONN with a disconnect_rc of
    // MOSQ_ERR_KEEPALIVE is reported as unanswered pings.
    void end_connection(int rc, int saved_errno) {
        if (conn.failure) return end_connection(*conn.failure);
        if (rc == MOSQ_ERR_NO_CONN && conn.disconnect_rc != MOSQ_ERR_SUCCESS) {
            rc = conn.disconnect_rc;
        }
        end_connection(describe(rc, saved_errno));
    }

    // Carries one connection from creation to its end. Each round hands over requests, sleeps,
    // reads, writes and then does the keep-alive work. Every exit queues a ConnectionError except
    // the one for stopping.
    void run_connection() {
        conn = Connection{};
        conn.mosq = new_session();
        if (!conn.mosq) return end_connection(errno_text(errno));
        // Taken before the connect call, so time spent in that call counts against the limit, as
        // does the wait for the broker's acceptance.
        const auto deadline = Clock::now() + options.connect_timeout;
        const int keep_alive = static_cast<int>(options.keep_alive.count());

        int rc = mosquitto_connect_bind_async(conn.mosq, options.host.c_str(), options.port,
                                              keep_alive, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return end_connection(rc, errno);

        conn.last_out = conn.last_in = Clock::now();
        for (;;) {
            if (is_stopping()) {
                // A deliberate stop queues no event, unlike end_connection.
                mosquitto_destroy(conn.mosq);
                conn = Connection{};
                return;
            }
            // Until the broker accepts, requests stay in the channel; once that is full,
            // Client::queue waits and try_request reports Full.
            if (conn.acked && hand_over_requests()) conn.last_out = Clock::now();
            if (conn.failure) return end_connection(*conn.failure);

            // The library may have closed the socket during an earlier call. on_disconnect may
            // then have noted why, and end_connection looks there.
            const int fd = mosquitto_socket(conn.mosq);
            if (fd < 0) return end_connection(MOSQ_ERR_NO_CONN, 0);

            // Sleep until work arrives (socket, request, stop) or the next keep-alive check is
            // due; nothing else needs this thread.
            const auto now = Clock::now();
            Clock::time_point wake_at = now + k_idle_wait;
            if (!conn.acked) {
                wake_at = deadline;
            } else if (keep_alive > 0) {
                // A check is due when either direction has been quiet for the interval, hence the
                // older of the two times. With a 30 s keep-alive, last_out at 10 s and last_in at
                // 25 s, the thread wakes at 10 + 30 + 1.1 = 41.1 s.
                wake_at = std::min(conn.last_out, conn.last_in) + options.keep_alive + k_keep_alive_slack;
            }
            // Truncated to whole milliseconds, so a wait may end slightly short of wake_at. The
            // checks below therefore compare the clock again and do not assume the time has come.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now);
            // A full backlog turns off interest in input alone; output and keep-alive work go on.
            auto ready = waiter.wait(fd, !backlog_full(), mosquitto_want_write(conn.mosq), wait);
            if (!ready) return end_connection(ready.error().message());
            // Tested after every kind of wake and before reading, so an acceptance that arrives
            // past the deadline still counts as a timeout.
            if (!conn.acked && Clock::now() >= deadline) {
                return end_connection("Timed out waiting for the broker to accept the connection");
            }
            if (ready->readable) {
                // on_connect, on_message and the acknowledgement callbacks run inside this call. A
                // refusal is left in conn.failure, which is why that is tested alongside rc.
                rc = mosquitto_loop_read(conn.mosq, 1);
                if (rc != MOSQ_ERR_SUCCESS || conn.failure) return end_connection(rc, errno);
                conn.last_in = Clock::now();
                if (conn.acknowledged_incoming) {
                    conn.acknowledged_incoming = false;
                    conn.last_out = conn.last_in;
                }
            }
            // Asked again because the read may have changed what is waiting to go out. Output that
            // appeared during the read, with the socket not yet watched for writing, waits for the
            // next round.
            if (mosquitto_want_write(conn.mosq) && ready->writable) {
                rc = mosquitto_loop_write(conn.mosq, 1);
                if (rc != MOSQ_ERR_SUCCESS) return end_connection(rc, errno);
                conn.last_out = Clock::now();
            }
            // Decided before mosquitto_loop_misc. Reading the clock afterwards could credit a ping
            // the library had not yet thought due, leaving our times later than its own and the
            // next check missed.
            const bool keep_alive_due = conn.acked && keep_alive > 0 && Clock::now() >= wake_at;
            rc = mosquitto_loop_misc(conn.mosq);
            if (rc != MOSQ_ERR_SUCCESS) return end_connection(rc, errno);
            // At a due check libmosquitto has sent a ping and restarted both of its clocks.
            if (keep_alive_due) conn.last_out = conn.last_in = Clock::now();
        }
    }

    // Passes every queued request to the connection; whether any went out.
    bool hand_over_requests() {
        bool any = false;
        while (auto request = requests_rx.try_recv()) {
            // A request may name the connection it belongs to. One marked 2 is dropped when
            // accepted is 3; one without a number goes out on whichever connection is current.
            if (request->connection && *request->connection != accepted) {
                log::info(log::k_ha_client, "MQTT request for {} dropped: it was meant for a connection that has gone",
                          request->topic);
                continue;
            }
            int mid = 0;
            int rc = MOSQ_ERR_SUCCESS;
            Outgoing::Kind kind = Outgoing::Kind::Publish;
            switch (request->kind) {
                case Request::Kind::Publish:
                    rc = mosquitto_publish(conn.mosq, &mid, request->topic.c_str(),
                                           static_cast<int>(request->payload.size()),
                                           request->payload.data(), static_cast<int>(request->qos),
                                           request->retain);
                    // Recorded in time: the broker's answer is read later by this same thread, so
                    // on_publish cannot report this id first.
                    if (rc == MOSQ_ERR_SUCCESS && request->qos != QoS::AtMostOnce) {
                        conn.acked_publishes.insert(mid);
                    }
                    break;
                case Request::Kind::Subscribe:
                    kind = Outgoing::Kind::Subscribe;
                    rc = mosquitto_subscribe(conn.mosq, &mid, request->topic.c_str(),
                                             static_cast<int>(request->qos));
                    break;
                case Request::Kind::Unsubscribe:
                    kind = Outgoing::Kind::Unsubscribe;
                    rc = mosquitto_unsubscribe(conn.mosq, &mid, request->topic.c_str());
                    break;
            }
            if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8) {
                // A filter such as "a/b+c" would make the broker drop the whole connection.
                log::warn(log::k_ha_client, "MQTT request for {} dropped: not a valid topic",
                          request->topic);
                continue;
            }
            // The connection is not ended here, and the remaining requests are still tried. A
            // dropped request produces no Outgoing event.
            if (rc != MOSQ_ERR_SUCCESS) {
                log::warn(log::k_ha_client, "MQTT request for {} dropped: {}", request->topic,
                          mosquitto_strerror(rc));
                continue;
            }
            any = true;
            // Links the caller's tag to the packet id, so later acknowledgements, which carry just
            // the id, can be matched. It is queued ahead of them because they are read on this
            // thread afterwards.
            Outgoing out{kind, mid, request->tag, {}};
            if (kind == Outgoing::Kind::Subscribe) out.topic = std::move(request->topic);
            push(Event{std::move(out)});
        }
        return any;
    }

    // obj is the pointer given to mosquitto_new. Callbacks run within library calls made by the
    // network thread, so they may touch conn without a lock.
    static Link& self(void* obj) { return *static_cast<Link*>(obj); }

    // Acceptance yields a ConnAck event. A refusal yields none and reaches the poller as a
    // ConnectionError carrying the library's text.
    static void on_connect(mosquitto*, void* obj, int rc, int flags) {
        auto& link = self(obj);
        if (rc != 0) {
            // The library's text says it is a refusal ("Connection Refused: not authorised.").
            link.conn.failure = mosquitto_connack_string(rc);
            return;
        }
        link.conn.acked = true;
        ++link.accepted;
        // Bit 0 of the flags is MQTT's "session present".
        link.push(Event{ConnAck{(flags & 1) != 0, ConnectReturnCode::Success}});
        link.wake();  // hand over what waited for the connection
    }

    static void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
        auto& link = self(obj);
        const std::size_t topic_len = m->topic ? std::strlen(m->topic) : 0;
        const std::size_t payload_len = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
        // Rebuilds the full packet size so the limit covers framing too: a 5-byte topic with a
        // 100-byte payload at QoS 1 has a body of 109 and counts as 111.
        const std::size_t size = packet_size(2 + topic_len + (m->qos > 0 ? 2 : 0) + payload_len);
        // Set ahead of the size check because the library answers the broker even for a message
        // dropped below.
        if (m->qos > 0) link.conn.acknowledged_incoming = true;
        if (size > link.options.max_incoming_packet_size) {
            // Dropped, not fatal: ending the connection would make the broker replay a retained
            // one at every reconnection, for ever.
            log::error(log::k_ha_client,
                       "Dropped an incoming message of {} bytes on {}: larger than the limit of {} bytes",
                       size, m->topic ? std::string_view(m->topic, topic_len) : std::string_view(),
                       link.options.max_incoming_packet_size);
            return;
        }
        // The message belongs to the library and is gone after the callback, so topic and payload
        // are copied.
        Publish p;
        p.topic.assign(m->topic ? m->topic : "", topic_len);
        p.payload.assign(static_cast<const char*>(m->payload), payload_len);
        p.qos = static_cast<QoS>(m->qos);
        p.retain = m->retain;
        p.packet_id = m->mid;
        link.push(Event{std::move(p)});
    }

    static void on_publish(mosquitto*, void* obj, int mid) {
        auto& link = self(obj);
        // QoS 0 publishes report here once written; only broker acknowledgements are events.
        if (link.conn.acked_publishes.erase(mid) > 0) link.push(Event{PubAck{mid}});
    }

    static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
        SubAck ack{mid, {}};
        // Passed on unchanged. MQTT marks a refused filter with 128 here, so a SubAck alone does
        // not prove that the subscription exists.
        if (granted && count > 0) ack.granted.assign(granted, granted + count);
        self(obj).push(Event{std::move(ack)});
    }

    static void on_unsubscribe(mosquitto*, void* obj, int mid) {
        self(obj).push(Event{UnsubAck{mid}});
    }

    static void on_disconnect(mosquitto*, void* obj, int rc) { self(obj).conn.disconnect_rc = rc; }
};

}  // namespace detail

// ---- Client ---------------------------------------------------------------------------------

Status Client::check(const Request& r) const {
    if (!m_link) return Error(std::string(k_request_refused));
    // Topics reach the library as C strings, so an embedded NUL would silently shorten one: "a",
    // NUL, "b" would become "a".
    if (r.topic.empty() || !text::is_valid_utf8(r.topic) ||
        r.topic.find('\0') != std::string::npos) {
        return Error(std::string(k_request_refused));
    }
    // Wildcards are legal in filters but not in the topic of a publish.
    if (r.kind == Request::Kind::Publish && r.topic.find_first_of("+#") != std::string::npos) {
        return Error(std::string(k_request_refused));
    }
    // Checked here, not by the broker: a filter such as "a/b+c" would make it drop the whole
    // connection, and the caller would take a queued request for a subscription.
    if (r.kind != Request::Kind::Publish && mosquitto_sub_topic_check(r.topic.c_str()) != MOSQ_ERR_SUCCESS) {
        return Error(std::string(k_invalid_filter));
    }
    if (packet_size(r) > m_link->options.max_outgoing_packet_size) {
        return Error(std::string(k_request_refused));
    }
    return {};
}

// Waits while the channel is full. Success means the request was queued, not that it was sent or
// acknowledged.
runtime::Task<Status> Client::queue(Request request) {
    // No object is declared in a condition here: g++ 12 mishandles such lifetimes in coroutines.
    auto checked = check(request);
    if (!checked) co_return checked;
    // A copy of the pointer keeps the Link alive across the suspension, even if this Client is
    // destroyed meanwhile.
    auto link = m_link;
    auto sent = co_await link->requests_tx.send(std::move(request));
    if (!sent) co_return Error(std::string(k_request_refused));
    link->wake();
    co_return Status{};
}

// The variant that does not wait. A full channel is an ordinary result the caller can retry, while
// an invalid request or a stopped event loop is an error.
Result<TryQueue> Client::try_request(Request request) {
    if (auto checked = check(request); !checked) return checked.error();
    auto attempt = m_link->requests_tx.try_send(std::move(request));
    switch (attempt.status) {
        case runtime::TrySendStatus::Sent:
            m_link->wake();
            return TryQueue::Queued;
        case runtime::TrySendStatus::Full:
            return TryQueue::Full;
        case runtime::TrySendStatus::Closed:
            break;
    }
    return Error(std::string(k_request_refused));
}

// The strings are taken by value because the coroutine may be suspended in queue long after the
// caller's arguments are gone.
runtime::Task<Status> Client::publish(std::string topic, QoS qos, bool retain, std::string payload) {
    Request r;
    r.kind = Request::Kind::Publish;
    r.topic = std::move(topic);
    r.payload = std::move(payload);
    r.qos = qos;
    r.retain = retain;
    co_return co_await queue(std::move(r));
}

runtime::Task<Status> Client::subscribe(std::string filter, QoS qos) {
    Request r;
    r.kind = Request::Kind::Subscribe;
    r.topic = std::move(filter);
    r.qos = qos;
    co_return co_await queue(std::move(r));
}

runtime::Task<Status> Client::unsubscribe(std::string filter) {
    Request r;
    r.kind = Request::Kind::Unsubscribe;
    r.topic = std::move(filter);
    co_return co_await queue(std::move(r));
}

// ---- EventLoop ------------------------------------------------------------------------------

EventLoop::EventLoop(std::shared_ptr<detail::Link> link) : m_link(std::move(link)) {
    // The thread starts idle and connects at the first poll. It holds a raw pointer, which stays
    // valid because the Link does not move with the EventLoop and stop() joins the thread before
    // the pointer is released.
    m_link->thread = std::thread([l = m_link.get()] {
        platform::name_current_thread(k_network_thread_name);
        l->run();
    });
}

// Leaves other.m_link null, so destroying the moved-from object does not stop the thread.
EventLoop::EventLoop(EventLoop&& other) noexcept
    : m_link(std::move(other.m_link)), m_connection_open(other.m_connection_open) {}

EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
    if (this != &other) {
        // The old thread must be joined before its Link is released: destroying a joinable
        // std::thread terminates the program, and a Client still holding the Link would leave it
        // running.
        if (m_link) m_link->stop();
        m_link = std::move(other.m_link);
        m_connection_open = other.m_connection_open;
    }
    return *this;
}

// Clients may outlive the event loop; their later requests are refused because stop() drops the
// receiver.
EventLoop::~EventLoop() {
    if (m_link) m_link->stop();
}

// Returns one event per call, in the order queued. Since the poll after an error reconnects at
// once, any delay between attempts is up to the caller.
runtime::Task<PollResult> EventLoop::poll() {
    auto link = m_link;
    if (!link) co_return ConnectionError{"The event loop has been closed"};
    if (!m_connection_open) {
        m_connection_open = true;
        link->request_connect();
    }
    for (;;) {
        auto result = link->pop();
        if (result) {
            // Lets the next poll request a fresh connection.
            if (is_error(*result)) m_connection_open = false;
            co_return std::move(*result);
        }
        // A token may be left from an event already taken, so waking leads back to pop and not
        // straight to a result. When stop() closes the doorbell, a waiting receive fails, and
        // use_awaitable turns that into an exception.
        co_await link->doorbell.async_receive(asio::use_awaitable);
    }
}

// The library is set up first because both halves call into it. They share one Link, and
// request_capacity sets how many requests can wait before senders are held back.
std::pair<Client, EventLoop> create_client(Options options, std::size_t request_capacity,
                                           runtime::Executor executor) {
    init_library();
    auto link = std::make_shared<detail::Link>(std::move(options), request_capacity, executor);
    return {Client(link), EventLoop(link)};
}

}  // namespace belvarro::ha_client::mqtt
