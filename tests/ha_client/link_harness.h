#pragma once

// A running link against a real broker: a scratch working directory with config.toml and
// notifications.toml, an AppState with the three channels, mqtt_client_task and the program's
// side of it (status_forwarder, link_request_task) on their own run time, and test doubles only
// where the program would otherwise open windows (RecordingAppHandle, which also records the
// events to the pages) or run system actions (RecordingRunner).

#include "ha_client/broker.h"
#include "support/log_capture.h"
#include "support/recording_app_handle.h"

#include "app/app_state.h"
#include "app/link_tasks.h"
#include "config/config.h"
#include "ha_client/device.h"
#include "ha_client/ha_client.h"
#include "platform/process_runner.h"
#include "runtime/runtime.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace belvarro::testing {

// A notification profile made while the link runs (RegisterProfile), for notifications.toml.
inline const std::string k_laundry_profile = R"(
[profiles.laundry]
name = "laundry"
title = "Washing done"
message = "Empty the machine"
enabled = true
)";

// Stands in for the system programs: records what would have been started, starts nothing.
class RecordingRunner : public platform::ProcessRunner {
public:
    Status start(const platform::CommandLine& command) override {
        std::lock_guard g(m_mutex);
        m_started.push_back(command);
        return {};
    }
    std::vector<platform::CommandLine> started() const {
        std::lock_guard g(m_mutex);
        return m_started;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<platform::CommandLine> m_started;
};

class LinkHarness {
public:
    explicit LinkHarness(bool broker_running = true) : m_previous_cwd(std::filesystem::current_path()) {
        if (!broker_running) broker.stop();
        std::filesystem::current_path(dir.path());
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        write_config();
        auto host = ha_client::read_host_name();
        host_name = host ? *host : std::string();
        device_id = ha_client::make_device_id(host_name);
    }

    ~LinkHarness() {
        // Dropping the last command sender ends the command task, then the link, the forwarder
        // and the request task, while the run time still runs; only then is it stopped.
        state.reset();
        wait_until([&] { return !started || (link_ended.load() && forwarder_ended.load() && requests_ended.load()); },
                   std::chrono::seconds(15));
        rt.stop();
        std::filesystem::current_path(m_previous_cwd);
    }

    void write_config(const std::string& actions = {}) { write_config_for(broker.port(), actions); }
    // For a broker other than the harness's own (or a relay in front of it) on `port`.
    void write_config_for(uint16_t port, const std::string& actions = {}) {
        dir.write("config.toml", "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n" +
                                     (actions.empty() ? "" : "\n[actions]\n" + actions + "\n"));
    }

    void start() {
        auto [cmd_tx, cmd_rx] = ha_client::make_command_channel();
        auto [status_tx, status_rx] = ha_client::make_status_channel();
        auto [request_tx, request_rx] = ha_client::make_request_channel();
        state = std::make_shared<const app::AppState>(app::AppState::create(std::move(cmd_tx)));
        auto events = std::make_shared<app::PageEvents>();
        events->attach(app);
        auto config = config::load_config();
        if (!config) throw std::runtime_error("config.toml unreadable in the test");
        rt.spawn(
            [](LinkHarness* self, config::Config c, ha_client::CommandReceiver rx, ha_client::StatusSender tx,
               ha_client::RequestSender requests) -> runtime::Task<void> {
                co_await ha_client::mqtt_client_task(std::move(c), std::move(rx), std::move(tx), std::move(requests));
                self->link_ended = true;
            }(this, *config, std::move(cmd_rx), std::move(status_tx), std::move(request_tx)),
            "mqtt_client_task");
        rt.spawn(
            [](LinkHarness* self, std::shared_ptr<app::PageEvents> e, ha_client::StatusReceiver rx,
               ha_client::SharedLogs logs, ha_client::SharedConnectionStatus status) -> runtime::Task<void> {
                co_await app::status_forwarder(std::move(e), std::move(rx), std::move(logs), std::move(status));
                self->forwarder_ended = true;
            }(this, events, std::move(status_rx), state->logs, state->connection_status),
            "status_forwarder");
        rt.spawn(
            [](LinkHarness* self, toast::ToastState toasts, ha_client::RequestReceiver rx) -> runtime::Task<void> {
                co_await app::link_request_task(self->app, std::move(toasts), std::move(rx));
                self->requests_ended = true;
            }(this, toast::ToastState{state->toast_counter, state->active_toasts}, std::move(request_rx)),
            "link_requests");
        started = true;
    }

    // Sends a command the way the front-end commands do.
    bool send(ha_client::MqttCommand command) {
        return runtime::block_on(rt.executor(), [](std::shared_ptr<const app::AppState> s,
                                                   ha_client::MqttCommand c) -> runtime::Task<bool> {
            auto tx = co_await s->command_tx->lock();
            auto sent = co_await tx->send(std::move(c));
            co_return sent.ok();
        }(state, std::move(command)));
    }

    std::vector<std::string> logs() {
        return runtime::block_on(rt.executor(), [](std::shared_ptr<const app::AppState> s)
                                                    -> runtime::Task<std::vector<std::string>> {
            auto g = co_await s->logs->lock();
            co_return *g;
        }(state));
    }

    ha_client::ConnectionStatus connection_status() {
        return runtime::block_on(rt.executor(), [](std::shared_ptr<const app::AppState> s)
                                                    -> runtime::Task<ha_client::ConnectionStatus> {
            auto g = co_await s->connection_status->lock();
            co_return *g;
        }(state));
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(40)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    // Waits for the announcement to finish (its last report).
    bool wait_announced() { return app.wait_for_log_message("✓ Device should now appear in Home Assistant!"); }

    std::string topic(const std::string& rest) const { return device_id + "/" + rest; }

    // How many program-log records begin with `prefix`.
    std::size_t count_prefix(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : log_capture.records()) n += r.message.rfind(prefix, 0) == 0;
        return n;
    }

    // The folder of the program's local data (the installation's MQTT client id lives there).
    std::filesystem::path local_data() const { return dir.path() / "data" / "gg.quorvel.belvarro"; }
    // The program folder of settings.toml.
    std::filesystem::path program_folder() const { return dir.path() / "config" / "belvarro-desk"; }

    TempDir dir;
    Broker broker{{}, /*log_all=*/true};
    LogCapture log_capture;
    RecordingAppHandle app;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    platform::ScopedProcessRunner runner_guard{runner};
    std::string host_name;
    std::string device_id;
    std::shared_ptr<const app::AppState> state;
    std::atomic<bool> link_ended{false};
    std::atomic<bool> forwarder_ended{false};
    std::atomic<bool> requests_ended{false};
    bool started = false;
    runtime::Runtime rt{4};  // last: stopped first, while everything its tasks use still exists

private:
    std::filesystem::path m_previous_cwd;
};

}  // namespace belvarro::testing
