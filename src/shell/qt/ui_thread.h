#pragma once

// Hands work to the UI thread. Requests are queued and not awaited; queries run directly on the
// UI thread and otherwise wait for it. Once the event loop has ended both answer an error, and
// a query still waiting is released with that error.

#include "common/result.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace belvarro::shell::qt {

inline Error loop_ended_error() { return Error("the shell's event loop has ended"); }

class UiThread {
public:
    // Made on the UI thread; calls are run in the context of an object of its own.
    UiThread() : m_context(std::make_unique<QObject>()), m_thread(QThread::currentThread()) {}

    // No more requests or queries are taken.
    void stop() {
        std::unique_lock lock(m_mutex);
        m_alive = false;
    }
    // Drops every call still queued, which releases the queries waiting on them. UI thread.
    void shutdown() {
        std::unique_lock lock(m_mutex);
        m_alive = false;
        m_context.reset();
    }

    bool on_ui_thread() const { return QThread::currentThread() == m_thread; }
    QObject* context() const { return m_context.get(); }

    Status post(std::function<void()> fn) const {
        std::shared_lock lock(m_mutex);
        if (!m_alive || !m_context) return loop_ended_error();
        if (!QMetaObject::invokeMethod(m_context.get(), std::move(fn), Qt::QueuedConnection))
            return loop_ended_error();
        return {};
    }

    template <typename T>
    Result<T> query(const std::function<Result<T>()>& fn) const {
        if (on_ui_thread()) {
            if (!m_alive) return loop_ended_error();
            return fn();
        }
        // The promise is owned by the queued call: a call dropped unrun breaks it.
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        {
            std::shared_lock lock(m_mutex);
            if (!m_alive || !m_context) return loop_ended_error();
            bool queued = QMetaObject::invokeMethod(
                m_context.get(), [promise, &fn]() mutable { promise->set_value(fn()); },
                Qt::QueuedConnection);
            promise.reset();
            if (!queued) return loop_ended_error();
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return loop_ended_error();
        }
    }

private:
    mutable std::shared_mutex m_mutex;
    std::unique_ptr<QObject> m_context;
    QThread* m_thread;
    std::atomic<bool> m_alive{true};
};

}  // namespace belvarro::shell::qt
