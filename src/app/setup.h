#pragma once

// Start-up in two steps. Before the UI: the configuration, AppState, the link's three channels,
// the link's task and the status forwarder (start_before_ui), so the link reaches the broker while
// the web views are still being built. The set-up hook then: the splash window, the tray menu and
// handlers, the main window's saved place, a broken configuration's failure, and the tasks that
// need the shell (the link's requests, the page events).

#include "app/app_state.h"
#include "app/link_tasks.h"
#include "common/result.h"
#include "config/config.h"
#include "ha_client/messages.h"
#include "shell/shell.h"
#include "window_state/window_state.h"

#include <optional>
#include <vector>

namespace belvarro::app {

inline constexpr const char* k_tray_id = "main-tray";
inline constexpr uint32_t k_min_width = 800;
inline constexpr uint32_t k_min_height = 600;

// What start-up made before the UI, for set-up and the shell's hooks.
struct Startup {
    AppState state;
    Status config;  // reading config.toml: a failure ends set-up
    std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>();
    ha_client::RequestReceiver request_rx;
};

// Reads config.toml (its secrets are masked in every later record), builds AppState and the
// channels, starts the status forwarder and, when config.toml could be read, the link with
// `start_link`. Needs no shell.
Startup start_before_ui(const LinkStarter& start_link = start_link_task);

// The set-up hook. A config.toml that could not be read fails it after the splash, the tray and
// the window place, as "Failed to load config: " and the reason.
Status setup(shell::AppHandle& app, Startup& startup);

// The restored size: never below 800 x 600.
window_state::WindowState restored_state(const window_state::WindowState& saved);

// Whether a window at `state` would be seen on one of `monitors`: at least a strip of it
// (k_visible_strip pixels each way, or the whole window if smaller) must lie on one screen.
inline constexpr int64_t k_visible_strip = 50;
bool position_visible(const window_state::WindowState& state, const std::vector<shell::Monitor>& monitors);

}  // namespace belvarro::app
