#pragma once

// The set-up hook: the splash window, the tray menu and handlers, the main window's saved place,
// the configuration, the two link channels, AppState and the link's two tasks.

#include "common/result.h"
#include "config/config.h"
#include "ha_client/messages.h"
#include "shell/shell.h"
#include "window_state/window_state.h"

#include <functional>
#include <optional>
#include <vector>

namespace belvarro::app {

inline constexpr const char* k_tray_id = "main-tray";
inline constexpr uint32_t k_min_width = 800;
inline constexpr uint32_t k_min_height = 600;

// Starts the link's tasks (mqtt_client_task, then status_forwarder) with what set-up made for them.
struct LinkStart {
    config::Config config;
    ha_client::CommandReceiver command_rx;
    ha_client::StatusSender status_tx;
    ha_client::StatusReceiver status_rx;
    ha_client::SharedLogs logs;
    ha_client::SharedConnectionStatus connection_status;
};
using LinkStarter = std::function<void(shell::AppHandle& app, LinkStart start)>;

// The link tasks of this build (run.cpp); set-up calls it at its end.
void start_link_tasks(shell::AppHandle& app, LinkStart start);

// Runs set-up; `start_link` defaults to start_link_tasks.
Status setup(shell::AppHandle& app, const LinkStarter& start_link = start_link_tasks);

// The restored size: never below 800 x 600.
window_state::WindowState restored_state(const window_state::WindowState& saved);

// Whether a window at `state` would be seen on one of `monitors`: at least a strip of it
// (k_visible_strip pixels each way, or the whole window if smaller) must lie on one screen.
inline constexpr int64_t k_visible_strip = 50;
bool position_visible(const window_state::WindowState& state, const std::vector<shell::Monitor>& monitors);

}  // namespace belvarro::app
