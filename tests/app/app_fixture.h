#pragma once

// Shared pieces of the app tests: a scratch user (HOME, XDG_* and the working directory in a fresh
// temporary folder, log records captured), a worker pool, an AppState whose command
// channel the test holds the receiving end of, and a responder that records the one reply.

#include "app/app_state.h"
#include "app/commands.h"
#include "support/scratch.h"
#include "ha_client/messages.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "support/eventually.h"
#include "support/recording_app_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace belvarro::app_testing {

using namespace std::chrono_literals;

using testing::eventually;
using testing::RecordingAppHandle;
using testing::RecordingWindow;
using testing::window_event;

// The one reply of a call, recorded; wait() blocks until it has come.
class RecordingResponder final : public shell::Responder {
public:
    void resolve(nlohmann::ordered_json value) override { set(true, std::move(value)); }
    void reject(std::string error) override { set(false, nlohmann::ordered_json(std::move(error))); }

    struct Reply {
        bool ok = false;
        nlohmann::json value;
        nlohmann::ordered_json ordered;  // the same value, its members in the order they came
    };

    // The reply, or none after a generous bound (a missing reply is a failure, not a timing).
    std::optional<Reply> wait(std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, bound, [&] { return m_reply.has_value(); })) return std::nullopt;
        return m_reply;
    }
    int replies() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    void set(bool ok, nlohmann::ordered_json value) {
        std::lock_guard lock(m_mutex);
        ++m_count;
        if (!m_reply) m_reply = Reply{ok, nlohmann::json(value), std::move(value)};
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<Reply> m_reply;
    int m_count = 0;
};

class AppTest : public testing::ScratchHome {
protected:
    void SetUp() override {
        ScratchHome::SetUp();
        auto [tx, rx] = ha_client::make_command_channel();
        m_command_rx = std::move(rx);
        m_state = app::AppState::create(std::move(tx));
    }
    void TearDown() override {
        m_rt.stop();
        ScratchHome::TearDown();
    }

    // Runs a body to its reply on the pool.
    app::Reply run(runtime::Task<app::Reply> body) { return runtime::block_on(m_rt.executor(), std::move(body)); }

    // What the link would have received so far.
    std::vector<ha_client::MqttCommand> drain_commands() {
        std::vector<ha_client::MqttCommand> out;
        while (auto c = m_command_rx.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    std::vector<std::string> log_lines() { return log_lines_of(m_state); }
    static std::vector<std::string> log_lines_of(const app::AppState& state) {
        auto guard = state.logs->try_lock();
        return guard ? **guard : std::vector<std::string>{};
    }

    static std::string reply_text(const app::Reply& r) {
        return r ? r.value().dump() : "error: " + r.error().message();
    }

    runtime::Runtime m_rt{4};
    app::AppState m_state;
    ha_client::CommandReceiver m_command_rx;
};

}  // namespace belvarro::app_testing
