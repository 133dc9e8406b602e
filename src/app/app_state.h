#pragma once

// AppState: the one piece of shared mutable state of the native side. Set-up builds it once and
// registers it (register_app_state); command bodies get it from the dispatcher, and tasks look it
// up with app_state() — nullptr before set-up has registered it, in which case a task ends without
// doing anything.
//
// Every member is a shared handle to its own FIFO async mutex. Lock one member at a time; the one
// exception is send_trigger, which holds command_tx and then takes logs. Code needing both must
// take them in that order: command_tx first, never logs then command_tx.
//
// Header-only on purpose: toast and link code use it without linking the app library.

#include "ha_client/messages.h"
#include "notifications_config/notifications_config.h"
#include "runtime/async_mutex.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct AppState {
    runtime::Shared<ha_client::CommandSender> command_tx;
    ha_client::SharedLogs logs;                            // oldest first, unbounded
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

namespace detail {
struct StateSlot {
    std::mutex mutex;
    std::shared_ptr<const AppState> state;
};
inline StateSlot& state_slot() {
    static StateSlot slot;
    return slot;
}
}  // namespace detail

// Registers the process's AppState (set-up does this once). Copies share the same mutexes.
inline void register_app_state(AppState state) {
    auto& slot = detail::state_slot();
    std::lock_guard guard(slot.mutex);
    slot.state = std::make_shared<const AppState>(std::move(state));
}

// The registered AppState, or nullptr when none is registered yet.
inline std::shared_ptr<const AppState> app_state() {
    auto& slot = detail::state_slot();
    std::lock_guard guard(slot.mutex);
    return slot.state;
}

// Test seam: forget the registered state.
inline void clear_app_state() {
    auto& slot = detail::state_slot();
    std::lock_guard guard(slot.mutex);
    slot.state.reset();
}

}  // namespace belvarro::app
