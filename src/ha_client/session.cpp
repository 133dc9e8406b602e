/*
 * Keeps the state of one MQTT link up to date from what its polls return. Each result passes
 * through note, which tracks the connection, holds incoming commands and matches acknowledgements
 * to tickets. Requests go through queue, which polls and serves held commands itself while the
 * client has no room, so a waiting sender keeps the link moving. The coroutines share these
 * members without a lock, so they must not run in parallel.
 */
#include "ha_client/session.h"

#include "common/log.h"
#include "ha_client/device.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace belvarro::ha_client {

using namespace asio::experimental::awaitable_operators;

namespace {
// While the queue is full and the connection keeps failing, this keeps reconnection attempts
// from spinning.
constexpr std::chrono::seconds k_full_queue_retry_pause{1};
// Bounds each wait for room, so the stop check and the next attempt come round even when the
// broker is silent.
constexpr std::chrono::milliseconds k_full_queue_poll{50};
}  // namespace

// Granted levels are 0 to 2 and a refusal is 0x80 (128), so {0, 2} passes while {1, 128} counts as
// refused as a whole.
bool is_refusal(const std::vector<int>& granted) {
    // A SUBACK answers each filter; one it leaves unanswered has not been granted either.
    return granted.empty() || std::any_of(granted.begin(), granted.end(), [](int qos) {
               return qos >= mqtt::k_subscription_refused;
           });
}

void Session::note(const mqtt::PollResult& result) {
    if (const auto* message = mqtt::event_as<mqtt::Publish>(result)) {
        if (message->retain) {
            // A stored command is not a press: a stale "shutdown" would otherwise come back at
            // every start.
            log::warn(log::k_ha_client, "Ignored retained command on {}: {}", message->topic,
                      to_valid_utf8(message->payload));
        } else if (m_held.size() >= k_held_commands) {
            // The newcomer is dropped, so the commands already held keep their order.
            log::warn(log::k_ha_client, "Dropped command on {}: {} commands are already waiting to be handled",
                      message->topic, k_held_commands);
        } else {
            m_held.push_back(*message);
        }
    }
    if (const auto* error = mqtt::error_of(result)) {
        m_up = false;
        m_last_error = error->description;
    } else if (const auto* ack = mqtt::event_as<mqtt::ConnAck>(result)) {
        m_up = true;
        ++m_connections;
        m_last_connack = *ack;
        // Packet ids start again on a new connection, so an old entry could match a stranger's
        // acknowledgement. Tickets still queued are forgotten too; a subscription among them is
        // tracked as an ordinary one when it goes out.
        forget_awaited();
        m_other_subscriptions.clear();
    } else if (const auto* out = mqtt::event_as<mqtt::Outgoing>(result)) {
        if (out->tag != 0 && m_awaited.count(out->tag)) {
            m_awaited_packets[{out->kind, out->packet_id}] = out->tag;
        } else if (out->kind == mqtt::Outgoing::Kind::Subscribe) {
            m_other_subscriptions[out->packet_id] = out->topic;
        }
    } else if (const auto* puback = mqtt::event_as<mqtt::PubAck>(result)) {
        // The empty Answer only marks the ticket as answered; is_refusal would read its empty list
        // as a refusal.
        answered({mqtt::Outgoing::Kind::Publish, puback->packet_id}, Answer{});
    } else if (const auto* suback = mqtt::event_as<mqtt::SubAck>(result)) {
        if (!answered({mqtt::Outgoing::Kind::Subscribe, suback->packet_id},
                      Answer{suback->granted})) {
            auto other = m_other_subscriptions.find(suback->packet_id);
            if (other != m_other_subscriptions.end()) {
                if (is_refusal(suback->granted)) m_refused.push_back(other->second);
                m_other_subscriptions.erase(other);
            }
        }
    }
}

// Goes from packet to ticket to answer slot: if ticket 7 went out as Subscribe packet 3, the
// SUBACK for 3 fills slot 7. The packet entry is then erased, so a reused id cannot match it.
bool Session::answered(std::pair<mqtt::Outgoing::Kind, int> packet, Answer answer) {
    auto sent = m_awaited_packets.find(packet);
    if (sent == m_awaited_packets.end()) return false;
    auto ticket = m_awaited.find(sent->second);
    if (ticket != m_awaited.end()) ticket->second = std::move(answer);
    m_awaited_packets.erase(sent);
    return true;
}

runtime::Task<Result<uint64_t>> Session::queue_awaited(mqtt::Request request) {
    // Counting starts at 1, because tag 0 means that nobody waits.
    const uint64_t ticket = ++m_next_ticket;
    request.tag = ticket;
    // Known before the request can go out: its Outgoing event is noted by a poll, possibly one of
    // the polls that queue makes while the queue is full.
    m_awaited.emplace(ticket, std::nullopt);
    auto queued = co_await queue(std::move(request));
    if (!queued) {
        m_awaited.erase(ticket);
        co_return queued.error();
    }
    co_return ticket;
}

// An unknown or forgotten ticket gives nullopt just like an unanswered one, so callers cannot tell
// them apart.
std::optional<Session::Answer> Session::answer(uint64_t ticket) const {
    auto it = m_awaited.find(ticket);
    return it == m_awaited.end() ? std::nullopt : it->second;
}

// The ticket counter is not reset, so a late Outgoing event with an old tag cannot match a newer
// ticket.
void Session::forget_awaited() {
    m_awaited.clear();
    m_awaited_packets.clear();
}

runtime::Task<void> Session::serve() {
    if (m_serving || !m_handler) co_return;
    m_serving = true;
    // Clears the flag even if the handler throws or the coroutine is destroyed; left set, it would
    // block every later serve.
    struct Done {
        bool& serving;
        ~Done() { serving = false; }
    } done{m_serving};
    while (!m_held.empty()) {
        // Taken off the queue before the handler runs, since polls may add commands while it is
        // suspended; the loop picks those up too.
        auto message = std::move(m_held.front());
        m_held.pop_front();
        co_await m_handler(std::move(message));
    }
}

// Notes the outcome inside the poll itself, so a result that a race discards (a poll that
// completes just as its time runs out) still counts: for the connection state, and a command it
// took stays held.
runtime::Task<mqtt::PollResult> Session::poll() {
    auto result = co_await m_loop.poll();
    note(result);
    co_return result;
}

runtime::Task<std::optional<mqtt::PollResult>> Session::poll_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other; index 0 is the poll.
    auto raced = co_await (poll() || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
}

runtime::Task<Status> Session::queue(mqtt::Request request) {
    for (;;) {
        // Passes a copy, since a Full answer means trying the same request again.
        auto attempt = m_client.try_request(request);
        if (!attempt) co_return attempt.error();
        if (*attempt == mqtt::TryQueue::Queued) co_return Status{};
        // Checked only after a Full answer, so a request that finds room is queued even while
        // stopping.
        if (m_stop && m_stop()) co_return Error("The link is stopping");
        auto polled = co_await poll_for(k_full_queue_poll);
        // The poll may have taken a command, and the caller is suspended here and cannot serve it.
        co_await serve();
        if (polled && mqtt::is_error(*polled)) co_await runtime::sleep(k_full_queue_retry_pause);
    }
}

mqtt::Request Session::publish_request(std::string topic, mqtt::QoS qos, bool retain,
                                       std::string payload, std::optional<uint64_t> only_on) {
    mqtt::Request r;
    r.kind = mqtt::Request::Kind::Publish;
    r.topic = std::move(topic);
    r.payload = std::move(payload);
    r.qos = qos;
    r.retain = retain;
    // Compared with the count in connections(): a request made for connection 2 is dropped once 3
    // is up.
    r.connection = only_on;
    return r;
}

mqtt::Request Session::subscribe_request(std::string filter, mqtt::QoS qos,
                                         std::optional<uint64_t> only_on) {
    mqtt::Request r;
    r.kind = mqtt::Request::Kind::Subscribe;
    r.topic = std::move(filter);
    r.qos = qos;
    r.connection = only_on;
    return r;
}

runtime::Task<Status> Session::publish(std::string topic, mqtt::QoS qos, bool retain,
                                       std::string payload, std::optional<uint64_t> only_on) {
    co_return co_await queue(
        publish_request(std::move(topic), qos, retain, std::move(payload), only_on));
}

// The tag stays 0, so a refusal by the broker shows up in take_refused_subscriptions, not in this
// Status.
runtime::Task<Status> Session::subscribe(std::string filter, mqtt::QoS qos,
                                         std::optional<uint64_t> only_on) {
    co_return co_await queue(subscribe_request(std::move(filter), qos, only_on));
}

}  // namespace belvarro::ha_client
