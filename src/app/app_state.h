#pragma once

// AppState: the one piece of shared mutable state of the native side. Start-up builds it once,
// before the UI, and hands it to what needs it: the dispatcher (command bodies get it from there),
// the window-event handler, the status forwarder and the task that serves the link's requests.
//
// Every member is a shared handle to its own FIFO async mutex. Lock one member at a time; the one
// exception is send_trigger, which holds command_tx and then takes logs. Code needing both must
// take them in that order: command_tx first, never logs then command_tx.
//
#include "ha_client/messages.h"
#include "notifications_config/notifications_config.h"
#include "runtime/async_mutex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace belvarro::app {

// The latest edit of a profile waiting for its delayed save.
struct PendingProfile {
    notifications_config::NotificationProfile profile;
    std::chrono::steady_clock::time_point edited_at;
};

using PendingProfiles = std::unordered_map<std::string, PendingProfile>;

// The in-memory log lines are the newest reports of the link and the trigger and cancel commands,
// for the Logs page. Bounded, so that a program left running for months does not grow with every
// press (each get_logs copies them all).
inline constexpr std::size_t k_max_log_lines = 1000;

// Appends `line`, dropping the oldest lines beyond k_max_log_lines.
inline void append_log_line(std::vector<std::string>& logs, std::string line) {
    if (logs.size() >= k_max_log_lines) {
        logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - k_max_log_lines + 1));
    }
    logs.push_back(std::move(line));
}

struct AppState {
    runtime::Shared<ha_client::CommandSender> command_tx;
    ha_client::SharedLogs logs;                            // oldest first, the newest k_max_log_lines
    ha_client::SharedConnectionStatus connection_status;  // false, "Connecting..." at start
    runtime::Shared<PendingProfiles> pending_profiles;
    runtime::Shared<uint32_t> toast_counter;               // number of the next "toast_" label
    runtime::Shared<std::vector<std::string>> active_toasts;  // stacking order, index 0 lowest

    // A fresh state around the command channel's sending end; every other member at its start.
    static AppState create(ha_client::CommandSender command_tx) {
        return AppState{
            runtime::make_shared_mutex<ha_client::CommandSender>(std::move(command_tx)),
            runtime::make_shared_mutex<std::vector<std::string>>(),
            runtime::make_shared_mutex<ha_client::ConnectionStatus>(),
            runtime::make_shared_mutex<PendingProfiles>(),
            runtime::make_shared_mutex<uint32_t>(0),
            runtime::make_shared_mutex<std::vector<std::string>>(),
        };
    }
};

}  // namespace belvarro::app
