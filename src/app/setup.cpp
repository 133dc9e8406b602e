/*
 * Prepares the shell's windows and tray and then connects the link's side to the shell. setup runs
 * the steps in a fixed order: splash, settings, tray, main window, configuration check, and last
 * the page events and the request task. An error returned on the way skips all later steps, and
 * run then ends the process with it. The helpers above setup decide whether the saved window place
 * can still be used on the screens present now.
 */
#include "app/setup.h"

#include "app/fatal.h"
#include "app/splash.h"
#include "app/window_events.h"
#include "common/log.h"
#include "config/config.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

#include <algorithm>

namespace belvarro::app {

// Raises each side separately and copies the rest: a saved 640x900 becomes 800x900 at the same
// position.
window_state::WindowState restored_state(const window_state::WindowState& saved) {
    window_state::WindowState out = saved;
    out.width = std::max(saved.width, k_min_width);
    out.height = std::max(saved.height, k_min_height);
    return out;
}

// Works in 64 bits so that a negative origin plus an unsigned width cannot wrap. On a 1920x1080
// screen at (0, 0), an 800x600 window at (1870, 0) overlaps by 50 pixels and passes; at (1880, 0)
// it overlaps by 40 and fails.
bool position_visible(const window_state::WindowState& state, const std::vector<shell::Monitor>& monitors) {
    const int64_t left = state.x, top = state.y;
    const int64_t right = left + state.width, bottom = top + state.height;
    const int64_t need_w = std::min<int64_t>(k_visible_strip, state.width);
    const int64_t need_h = std::min<int64_t>(k_visible_strip, state.height);
    for (const auto& m : monitors) {
        const int64_t m_left = m.position.x, m_top = m.position.y;
        const int64_t m_right = m_left + m.size.width, m_bottom = m_top + m.size.height;
        const int64_t overlap_w = std::min(right, m_right) - std::max(left, m_left);
        const int64_t overlap_h = std::min(bottom, m_bottom) - std::max(top, m_top);
        // Each screen is tested alone, so 30 pixels on each of two screens do not add up. The
        // tests against zero matter for a window of zero size, whose needed strip is 0 and would
        // otherwise be met by merely touching a screen.
        if (overlap_w >= need_w && overlap_h >= need_h && overlap_w > 0 && overlap_h > 0) return true;
    }
    return false;
}

namespace {

// Every screen the shell knows; should it list none, the primary one and the window's own.
std::vector<shell::Monitor> known_monitors(shell::AppHandle& app, const shell::WindowPtr& window) {
    if (auto all = app.available_monitors(); all && !all->empty()) return *all;
    std::vector<shell::Monitor> monitors;
    // The fallback may list one screen twice, which does not change position_visible's answer, or
    // stay empty, which makes every place count as not visible.
    if (auto primary = app.primary_monitor(); primary && primary->has_value()) monitors.push_back(**primary);
    if (auto current = window->current_monitor(); current && current->has_value()) monitors.push_back(**current);
    return monitors;
}

void restore_main_window(shell::AppHandle& app, const window_state::WindowState& saved, bool start_minimized) {
    auto main = app.get_window(k_main_label);
    if (!main) return;
    // The size is raised first, so that the visibility test judges the rectangle that will really
    // be applied.
    const auto state = restored_state(saved);

    // A place no screen shows (say, a minimised window's parking spot stored on quit) would leave
    // the window unreachable: keep the default place then, but still apply the size.
    if (position_visible(state, known_monitors(app, main))) {
        (void)main->set_position(shell::PhysicalPosition{state.x, state.y});
        (void)main->set_size(shell::PhysicalSize{state.width, state.height});
        log::info(log::k_app, "Applied saved window position: {}x{} at ({}, {})", state.width, state.height,
                  state.x, state.y);
    } else {
        (void)main->set_size(shell::PhysicalSize{state.width, state.height});
        log::info(log::k_app, "Saved window position ({}, {}) is on no screen; applied saved window size: {}x{}",
                  state.x, state.y, state.width, state.height);
    }

    // Comes after the place and size, so that these are requested before the window is minimised.
    if (start_minimized) {
        (void)main->minimize();
        log::info(log::k_app, "Window started minimized as per settings");
    }
}

}  // namespace

Status setup(shell::AppHandle& app, Startup& startup) {
    log::info(log::k_app, "Application starting...");

    auto splash = build_splash_window(app);
    if (!splash) return splash.error();
    log::info(log::k_app, "Splash window created");

    auto loaded_settings = settings::load_settings();
    // Settings that cannot be loaded do not stop the start: the defaults take their place.
    const settings::AppSettings app_settings = loaded_settings ? *loaded_settings : settings::AppSettings{};
    log::info(log::k_app, "Loaded app settings: start_minimized={}, minimize_to_tray={}",
              app_settings.start_minimized, app_settings.minimize_to_tray);

    const std::vector<shell::MenuItem> menu{{"show", "Show Window"}, {"quit", "Quit"}};
    auto tray = app.tray_by_id(k_tray_id);
    // A missing tray ends the process here, while a menu that cannot be set is returned as an
    // ordinary set-up error.
    if (!tray) fatal("Failed to get tray");
    if (auto set = tray->set_menu(menu); !set) return set.error();
    tray->on_menu_event(on_tray_menu_event);
    tray->on_tray_icon_event(on_tray_icon_event);
    log::info(log::k_app, "System tray created with menu");

    // An unreadable window_state.json means no restore and no start minimised.
    if (auto saved = window_state::load_window_state()) {
        restore_main_window(app, *saved, app_settings.start_minimized);
    }

    if (!startup.config) return Error("Failed to load config: " + startup.config.error().message());

    // Keeps a pointer to `app`, which stays valid because run holds the Builder until the process
    // ends.
    startup.events->attach(app);
    toast::ToastState toasts{startup.state.toast_counter, startup.state.active_toasts};
    // Moves the request receiver out of `startup`, so the hook can serve a given Startup only
    // once.
    runtime::spawn(link_request_task(app, std::move(toasts), std::move(startup.request_rx)), "link_requests");

    log::info(log::k_app, "Application setup complete");
    return {};
}

}  // namespace belvarro::app
