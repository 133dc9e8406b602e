#include "ha_client/session.h"

#include "common/log.h"
#include "ha_client/device.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace belvarro::ha_client {

using namespace asio::experimental::awaitable_operators;

namespace {
// While the queue is full and the connection keeps failing, this keeps reconnection attempts
// from spinning.
constexpr std::chrono::seconds k_full_queue_retry_pause{1};
constexpr std::chrono::milliseconds k_full_queue_poll{50};
}  // namespace

void Session::note(const mqtt::PollResult& result) {
    if (const auto* message = mqtt::event_as<mqtt::Publish>(result); message && message->retain) {
        // A stored command is not a press: a stale "shutdown" would otherwise come back at every
        // start. Logged wherever it is polled, the announcement's polls included.
        log::warn(log::k_ha_client, "Ignored retained command on {}: {}", message->topic,
                  to_valid_utf8(message->payload));
    }
    if (const auto* error = mqtt::error_of(result)) {
        m_up = false;
        m_last_error = error->description;
    } else if (const auto* ack = mqtt::event_as<mqtt::ConnAck>(result)) {
        m_up = true;
        ++m_connections;
        m_last_connack = *ack;
        m_pubacks = m_subacks = 0;
    } else if (mqtt::event_as<mqtt::PubAck>(result)) {
        ++m_pubacks;
    } else if (mqtt::event_as<mqtt::SubAck>(result)) {
        ++m_subacks;
    }
}

// Notes the outcome inside the poll itself, so a result that a race discards (a poll that
// completes just as its time runs out) still counts for the connection state.
runtime::Task<mqtt::PollResult> Session::poll() {
    auto result = co_await m_loop.poll();
    note(result);
    co_return result;
}

runtime::Task<std::optional<mqtt::PollResult>> Session::poll_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (poll() || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
}

runtime::Task<Status> Session::queue(mqtt::Request request) {
    for (;;) {
        auto attempt = m_client.try_request(request);
        if (!attempt) co_return attempt.error();
        if (*attempt == mqtt::TryQueue::Queued) co_return Status{};
        if (m_stop && m_stop()) co_return Error("The link is stopping");
        auto polled = co_await poll_for(k_full_queue_poll);
        if (polled && mqtt::is_error(*polled)) co_await runtime::sleep(k_full_queue_retry_pause);
    }
}

runtime::Task<Status> Session::publish(std::string topic, mqtt::QoS qos, bool retain,
                                       std::string payload, std::optional<uint64_t> only_on) {
    mqtt::Request r;
    r.kind = mqtt::Request::Kind::Publish;
    r.topic = std::move(topic);
    r.payload = std::move(payload);
    r.qos = qos;
    r.retain = retain;
    r.connection = only_on;
    co_return co_await queue(std::move(r));
}

runtime::Task<Status> Session::subscribe(std::string filter, mqtt::QoS qos,
                                         std::optional<uint64_t> only_on) {
    mqtt::Request r;
    r.kind = mqtt::Request::Kind::Subscribe;
    r.topic = std::move(filter);
    r.qos = qos;
    r.connection = only_on;
    co_return co_await queue(std::move(r));
}

}  // namespace belvarro::ha_client
