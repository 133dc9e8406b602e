#pragma once

// The set-up hook, the second step of start-up (start.h has the first): the splash window, the
// tray menu and handlers, the main window's saved place, a broken configuration's failure, and
// the tasks that need the shell (the link's requests, the page events).

#include "app/start.h"
#include "common/result.h"
#include "shell/shell.h"
#include "window_state/window_state.h"

#include <optional>
#include <vector>

namespace belvarro::app {

inline constexpr const char* k_tray_id = "main-tray";
inline constexpr uint32_t k_min_width = 800;
inline constexpr uint32_t k_min_height = 600;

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
