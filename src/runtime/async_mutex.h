#pragma once

// An asynchronous mutex guarding one value. Lockers that find it held wait without blocking a
// thread and are served strictly in the order in which they asked (FIFO). The guard gives access
// to the value and unlocks when it goes out of scope (or on unlock()).
//
//   auto logs = std::make_shared<runtime::AsyncMutex<std::vector<std::string>>>();
//   {
//       auto guard = co_await logs->lock();
//       guard->push_back("line");
//   }   // released here

#include "runtime/detail/waiter.h"
#include "runtime/runtime.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace belvarro::runtime {

namespace detail {

// The FIFO lock without a value. Unlocking with waiters hands the lock straight to the first one,
// so a newcomer can never overtake a waiter.
class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    Task<void> lock() {
        if (try_lock()) co_return;
        co_await suspend([this](WaiterPtr waiter) {
            std::unique_lock guard(m_mutex);
            if (!m_locked) {
                m_locked = true;
                guard.unlock();
                waiter->resume();
            } else {
                m_waiters.push_back(std::move(waiter));
            }
        });
    }

    bool try_lock() {
        std::lock_guard guard(m_mutex);
        if (m_locked) return false;
        m_locked = true;
        return true;
    }

    void unlock() {
        WaiterPtr next;
        {
            std::lock_guard guard(m_mutex);
            if (m_waiters.empty()) {
                m_locked = false;
                return;
            }
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
        }
        next->resume();  // ownership passes to `next`: m_locked stays true
    }

    // For tests and diagnostics only: the number of lockers waiting now.
    std::size_t waiting() const {
        std::lock_guard guard(m_mutex);
        return m_waiters.size();
    }

private:
    mutable std::mutex m_mutex;
    bool m_locked = false;
    std::deque<WaiterPtr> m_waiters;
};

}  // namespace detail

template <typename T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }
        bool owns_lock() const { return m_owner != nullptr; }

        // Releases early; the guard is empty afterwards.
        void unlock() {
            if (m_owner) std::exchange(m_owner, nullptr)->m_lock.unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
        AsyncMutex* m_owner;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : m_value(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits (FIFO) until the value is free. The mutex must outlive the guard.
    Task<Guard> lock() {
        co_await m_lock.lock();
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        if (!m_lock.try_lock()) return std::nullopt;
        return Guard(this);
    }

    std::size_t waiting() const { return m_lock.waiting(); }

private:
    detail::FifoLock m_lock;
    T m_value{};
};

// A shared, reference-counted handle to a mutex-guarded value: what shared state hands out.
template <typename T>
using Shared = std::shared_ptr<AsyncMutex<T>>;

template <typename T>
Shared<T> make_shared_mutex(T value = T{}) {
    return std::make_shared<AsyncMutex<T>>(std::move(value));
}

}  // namespace belvarro::runtime
