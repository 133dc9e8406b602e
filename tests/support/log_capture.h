#pragma once

// Collects the log facade's records while alive, and lets a test wait for a record that another
// thread writes.

#include "common/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace belvarro::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture() { log::set_observer(&LogCapture::observe, this); }
    ~LogCapture() { log::set_observer(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard g(m_mutex);
        return m_records;
    }

    // The messages of one target, in order.
    std::vector<std::string> messages(std::string_view target) const {
        std::lock_guard g(m_mutex);
        std::vector<std::string> out;
        for (const auto& r : m_records) {
            if (r.target == target) out.push_back(r.message);
        }
        return out;
    }

    bool contains(std::string_view message) const {
        std::lock_guard g(m_mutex);
        return std::any_of(m_records.begin(), m_records.end(),
                           [&](const LogRecord& r) { return r.message == message; });
    }

    // Waits until a record starting with `prefix` has been written. The bound only keeps a broken
    // build from hanging the run; it is not a timing expectation.
    bool wait_for_prefix(std::string_view prefix,
                         std::chrono::seconds bound = std::chrono::seconds(60)) const {
        std::unique_lock g(m_mutex);
        return m_changed.wait_for(g, bound, [&] {
            return std::any_of(m_records.begin(), m_records.end(), [&](const LogRecord& r) {
                return r.message.compare(0, prefix.size(), prefix) == 0;
            });
        });
    }

    void clear() {
        std::lock_guard g(m_mutex);
        m_records.clear();
    }

private:
    static void observe(log::Level level, std::string_view target, std::string_view message,
                        void* user) {
        auto* self = static_cast<LogCapture*>(user);
        {
            std::lock_guard g(self->m_mutex);
            self->m_records.push_back({level, std::string(target), std::string(message)});
        }
        self->m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<LogRecord> m_records;
};

}  // namespace belvarro::testing
