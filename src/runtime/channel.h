#pragma once

// Bounded multi-producer, single-consumer channels carrying owned values.
//
//   auto [tx, rx] = runtime::make_channel<Command>(100);
//   auto sent = co_await tx.send(Command{...});   // waits while the channel is full
//   if (!sent) { /* receiver gone: sent.value() is the value handed back */ }
//   while (auto value = co_await rx.recv()) { ... }  // nullopt: every sender gone, queue drained
//
// - send() waits (without blocking a thread) while `capacity` values are queued; waiting senders
//   are served in the order they arrived, and values come out in the order their sends completed.
// - send() fails, handing the value back, once the receiver has been dropped or closed.
// - recv() waits while the channel is empty; it yields nullopt once every Sender is gone (or the
//   channel was closed by the receiver) and the queued values have been taken.
// - Senders are copyable (each copy counts as a sender); the Receiver is move-only.

#include "runtime/detail/waiter.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace belvarro::runtime {

// The outcome of a send: success, or failure with the value handed back.
template <typename T>
class [[nodiscard]] SendResult {
public:
    static SendResult sent() { return SendResult(); }
    static SendResult closed(T value) { return SendResult(std::move(value)); }

    bool ok() const { return !m_back.has_value(); }
    explicit operator bool() const { return ok(); }
    // The value handed back by a failed send.
    T& value() { return *m_back; }

private:
    SendResult() = default;
    explicit SendResult(T value) : m_back(std::move(value)) {}
    std::optional<T> m_back;
};

enum class TrySendStatus { Sent, Full, Closed };

template <typename T>
struct [[nodiscard]] TrySendResult {
    TrySendStatus status;
    std::optional<T> value;  // handed back unless Sent
    bool ok() const { return status == TrySendStatus::Sent; }
};

template <typename T>
class Receiver;

namespace detail {

template <typename T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

    // --- sending side ------------------------------------------------------------------------

    void add_sender() {
        std::lock_guard guard(m_mutex);
        ++m_senders;
    }

    void drop_sender() {
        std::vector<RecvWaiter> woken;
        {
            std::lock_guard guard(m_mutex);
            if (--m_senders > 0) return;
            // The queue is empty whenever a receiver waits, so they all learn the end now.
            woken.swap(m_recv_waiters);
        }
        for (auto& w : woken) w.waiter->resume();
    }

    TrySendResult<T> try_send(T value) {
        WaiterPtr to_resume;
        {
            std::lock_guard guard(m_mutex);
            if (m_closed) return {TrySendStatus::Closed, std::move(value)};
            if (!deliver_locked(value, to_resume)) return {TrySendStatus::Full, std::move(value)};
        }
        if (to_resume) to_resume->resume();
        return {TrySendStatus::Sent, std::nullopt};
    }

    Task<SendResult<T>> send(T value) {
        auto attempt = try_send(std::move(value));
        if (attempt.status == TrySendStatus::Sent) co_return SendResult<T>::sent();
        if (attempt.status == TrySendStatus::Closed) co_return SendResult<T>::closed(std::move(*attempt.value));

        // Full: park the value in this frame; the receiver moves it in when there is room.
        T parked = std::move(*attempt.value);
        bool ok = false;
        co_await suspend([&](WaiterPtr waiter) {
            WaiterPtr to_resume;
            {
                std::lock_guard guard(m_mutex);
                if (m_closed) {
                    // fall through: resume this sender with ok == false
                } else if (deliver_locked(parked, to_resume)) {
                    ok = true;
                } else {
                    m_send_waiters.push_back(SendWaiter{std::move(waiter), &parked, &ok});
                    return;
                }
            }
            if (to_resume) to_resume->resume();
            waiter->resume();
        });
        if (ok) co_return SendResult<T>::sent();
        co_return SendResult<T>::closed(std::move(parked));
    }

    bool is_closed() const {
        std::lock_guard guard(m_mutex);
        return m_closed;
    }

    // --- receiving side ----------------------------------------------------------------------

    std::optional<T> try_recv() {
        WaiterPtr to_resume;
        std::optional<T> out;
        {
            std::lock_guard guard(m_mutex);
            out = take_locked(to_resume);
        }
        if (to_resume) to_resume->resume();
        return out;
    }

    Task<std::optional<T>> recv() {
        // (No declaration in the if-condition: g++ 12 destroys such a variable twice in a coroutine.)
        std::optional<T> slot = try_recv();
        if (slot) co_return slot;
        co_await suspend([&](WaiterPtr waiter) {
            WaiterPtr sender_to_resume;
            {
                std::lock_guard guard(m_mutex);
                slot = take_locked(sender_to_resume);
                if (!slot && !finished_locked()) {
                    m_recv_waiters.push_back(RecvWaiter{std::move(waiter), &slot});
                    return;
                }
            }
            if (sender_to_resume) sender_to_resume->resume();
            waiter->resume();
        });
        co_return std::move(slot);
    }

    // Refuses further sends (waiting senders get their values back); queued values stay readable.
    void close() {
        std::vector<WaiterPtr> woken;
        {
            std::lock_guard guard(m_mutex);
            m_closed = true;
            for (auto& s : m_send_waiters) woken.push_back(std::move(s.waiter));
            m_send_waiters.clear();
            for (auto& r : m_recv_waiters) woken.push_back(std::move(r.waiter));
            m_recv_waiters.clear();
        }
        for (auto& w : woken) w->resume();
    }

    // The receiver is gone: refuse sends and drop what is queued.
    void drop_receiver() {
        close();
        std::deque<T> dropped;
        {
            std::lock_guard guard(m_mutex);
            dropped.swap(m_queue);
        }
    }

    std::size_t size() const {
        std::lock_guard guard(m_mutex);
        return m_queue.size();
    }

    std::size_t capacity() const { return m_capacity; }

    std::size_t waiting_senders() const {
        std::lock_guard guard(m_mutex);
        return m_send_waiters.size();
    }

private:
    struct SendWaiter {
        WaiterPtr waiter;
        T* value;
        bool* ok;
    };
    struct RecvWaiter {
        WaiterPtr waiter;
        std::optional<T>* slot;
    };

    bool finished_locked() const { return m_senders == 0 || m_closed; }

    // Hands `value` to a waiting receiver or queues it; false when there is no room. A receiver
    // to wake is returned through `to_resume` (resumed by the caller after unlocking).
    bool deliver_locked(T& value, WaiterPtr& to_resume) {
        if (!m_recv_waiters.empty()) {
            auto r = std::move(m_recv_waiters.front());
            m_recv_waiters.erase(m_recv_waiters.begin());
            *r.slot = std::move(value);
            to_resume = std::move(r.waiter);
            return true;
        }
        if (m_queue.size() < m_capacity && m_send_waiters.empty()) {
            m_queue.push_back(std::move(value));
            return true;
        }
        return false;
    }

    // Takes the oldest value; refills from the first waiting sender, returned for resuming.
    std::optional<T> take_locked(WaiterPtr& sender_to_resume) {
        if (m_queue.empty()) return std::nullopt;
        std::optional<T> out(std::move(m_queue.front()));
        m_queue.pop_front();
        if (!m_send_waiters.empty()) {
            auto s = std::move(m_send_waiters.front());
            m_send_waiters.pop_front();
            m_queue.push_back(std::move(*s.value));
            *s.ok = true;
            sender_to_resume = std::move(s.waiter);
        }
        return out;
    }

    mutable std::mutex m_mutex;
    const std::size_t m_capacity;
    std::size_t m_senders = 0;
    bool m_closed = false;
    std::deque<T> m_queue;
    std::deque<SendWaiter> m_send_waiters;
    std::vector<RecvWaiter> m_recv_waiters;
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;  // an empty sender: every send fails
    Sender(const Sender& other) : m_state(other.m_state) {
        if (m_state) m_state->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    Task<SendResult<T>> send(T value) {
        // The frame keeps the channel alive even if this Sender goes away while the send waits.
        auto state = m_state;
        if (!state) co_return SendResult<T>::closed(std::move(value));
        co_return co_await state->send(std::move(value));
    }

    TrySendResult<T> try_send(T value) {
        if (!m_state) return {TrySendStatus::Closed, std::move(value)};
        return m_state->try_send(std::move(value));
    }

    // True once the receiver has been dropped or has closed the channel.
    bool is_closed() const { return !m_state || m_state->is_closed(); }

    // Gives up this sender (as its destruction would).
    void reset() {
        if (auto state = std::move(m_state)) state->drop_sender();
    }

    explicit operator bool() const { return m_state != nullptr; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {
        m_state->add_sender();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The oldest value; nullopt once the channel has ended (see the header comment).
    Task<std::optional<T>> recv() {
        auto state = m_state;
        if (!state) co_return std::nullopt;
        co_return co_await state->recv();
    }

    std::optional<T> try_recv() { return m_state ? m_state->try_recv() : std::nullopt; }

    // Refuses further sends; values already queued can still be received.
    void close() {
        if (m_state) m_state->close();
    }

    std::size_t size() const { return m_state ? m_state->size() : 0; }
    // Diagnostics and tests: senders waiting for room now.
    std::size_t waiting_senders() const { return m_state ? m_state->waiting_senders() : 0; }

    // Drops the receiving end (as destruction would): senders fail from now on.
    void reset() {
        if (auto state = std::move(m_state)) state->drop_receiver();
    }

    explicit operator bool() const { return m_state != nullptr; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace belvarro::runtime
