/*
 * Carries what the MQTT link reports to the log lines, the connection status and the pages, and
 * spawns the link's task in builds that have one. status_forwarder is the consuming loop: it takes
 * one message at a time, updates the shared state under that state's own lock and emits through
 * PageEvents. State is written whether or not a shell is attached; before attach only the event is
 * lost.
 */
#include "app/link_tasks.h"

#include "common/log.h"

#include <fmt/format.h>

#if BELVARRO_HAVE_LINK
#include "ha_client/ha_client.h"
#endif

namespace belvarro::app {

namespace {

// The caller must hold the lock that guards `stored`. The payload is built from `stored` because
// `next` has been moved from by then.
void set_status(ha_client::ConnectionStatus& stored, ha_client::ConnectionStatus next, PageEvents& events) {
    stored = std::move(next);
    (void)events.emit("connection-status-changed", ha_client::connection_status_to_json(stored));
}

}  // namespace

void PageEvents::attach(shell::AppHandle& app) {
    std::lock_guard guard(m_mutex);
    m_app = &app;
}

Status PageEvents::emit(const std::string& event, const nlohmann::json& payload) {
    // Held through the shell's own emit as well, so events from different tasks go out one at a
    // time and attach cannot run in the middle of one.
    std::lock_guard guard(m_mutex);
    // A dropped event returns success, so the caller cannot tell it from a sent one.
    if (!m_app) return {};
    return m_app->emit(event, payload);
}

void start_link_task(LinkStart start) {
#if BELVARRO_HAVE_LINK
    runtime::spawn(ha_client::mqtt_client_task(std::move(start.config), std::move(start.command_rx),
                                               std::move(start.status_tx), std::move(start.request_tx),
                                               std::move(start.network_started)),
                   "mqtt_client_task");
#else
    // Without the link the command channel's receiver goes away with `start`, so commands that
    // need the link answer "channel closed" instead of waiting for ever.
    (void)start;
    log::warn(log::k_app, "This build has no MQTT link; link commands will fail");
#endif
}

runtime::Task<void> status_forwarder(std::shared_ptr<PageEvents> events, ha_client::StatusReceiver status_rx,
                                     ha_client::SharedLogs logs, ha_client::SharedConnectionStatus connection_status) {
    using Kind = ha_client::StatusMessage::Kind;
    for (;;) {
        auto message = co_await status_rx.recv();
        // An empty result is the only way out of the loop.
        if (!message) break;
        const Kind kind = message->kind;
        // Failure, Disconnected and Ended add no log line. The guard ends with this block, so the
        // log lock is released before the connection status lock is taken.
        if (kind == Kind::Info || kind == Kind::Success || kind == Kind::Error || kind == Kind::Connected) {
            auto guard = co_await logs->lock();
            append_log_line(*guard, kind == Kind::Connected ? std::string("Connected to Home Assistant!") : message->text);
        }
        switch (kind) {
            case Kind::Info:
                (void)events->emit("log-message", message->text);
                break;
            case Kind::Success:
                (void)events->emit("log-message", "✓ " + message->text);
                break;
            case Kind::Error:
                (void)events->emit("log-message", "❌ " + message->text);
                break;
            case Kind::Failure:
                (void)events->emit("mqtt-error", fmt::format("MQTT error: {}", message->text));
                break;
            // The status events go out under the lock, so that the pages see the changes in the
            // order the link made them.
            case Kind::Connected: {
                auto guard = co_await connection_status->lock();
                set_status(*guard, ha_client::ConnectionStatus(true, std::string(ha_client::k_connected_message)),
                           *events);
                break;
            }
            case Kind::Disconnected: {
                auto guard = co_await connection_status->lock();
                set_status(*guard,
                           ha_client::ConnectionStatus(false, std::string(ha_client::k_reconnecting_message)),
                           *events);
                break;
            }
            case Kind::Ended: {
                auto guard = co_await connection_status->lock();
                // After Disconnected and then Ended, `connected` is already false: the stored
                // status keeps the reconnecting message and no second event goes out.
                if (guard->connected) {
                    set_status(*guard, ha_client::ConnectionStatus(false, std::string(ha_client::k_ended_message)),
                               *events);
                }
                break;
            }
        }
    }
}

}  // namespace belvarro::app
