// show_window, minimize_window, show_splash_window and save_window_state.

#include "app/commands.h"
#include "app/splash.h"
#include "common/log.h"
#include "settings/settings.h"
#include "toast/toast.h"
#include "window_state/window_state.h"

namespace belvarro::app {

// Ends the start-up phase: the splash goes first, then the main window is shown and focused. Each
// step that fails ends the command with its own error text, so the later steps, the spare toast
// windows included, do not run. A window that does not exist is skipped and is no error, so the
// command can be called again after the splash is gone.
runtime::Task<Reply> show_window(shell::AppHandle& app, const AppState& state) {
    if (auto splash = app.get_window(k_splash_label)) {
        if (auto closed = splash->close(); !closed) {
            co_return Error("Failed to close splash: " + closed.error().message());
        }
        log::info(log::k_app, "Splash screen closed");
    }
    if (auto main = app.get_window(k_main_label)) {
        if (auto shown = main->show(); !shown) {
            co_return Error("Failed to show window: " + shown.error().message());
        }
        if (auto focused = main->set_focus(); !focused) {
            co_return Error("Failed to focus window: " + focused.error().message());
        }
        log::info(log::k_app, "Main window shown and focused after loading");
    }
    // Spare toast windows once start-up is over, so that building them does not slow it. On the
    // pool that runs the command, so that whoever stops that pool stops them too.
    runtime::spawn(co_await asio::this_coro::executor, toast::prepare_toast_windows(app, state.active_toasts),
                   "prepare_toast_windows");
    co_return nlohmann::ordered_json(nullptr);
}

// Hides the main window or minimises it, as the settings say. They are read on each call, so a
// changed choice counts from the next call on without any state kept here.
runtime::Task<Reply> minimize_window(shell::AppHandle& app) {
    // Unreadable settings mean the taskbar, silently.
    auto loaded = settings::load_settings();
    const bool to_tray = loaded ? loaded->minimize_to_tray : false;

    auto main = app.get_window(k_main_label);
    // Without a main window there is nothing to minimise, and the page gets the same null reply as
    // on success.
    if (!main) co_return nlohmann::ordered_json(nullptr);

    if (to_tray) {
        if (auto hidden = main->hide(); !hidden) {
            co_return Error("Failed to hide window: " + hidden.error().message());
        }
        log::info(log::k_app, "Window hidden to tray");
    } else {
        if (auto minimized = main->minimize(); !minimized) {
            co_return Error("Failed to minimize window: " + minimized.error().message());
        }
        log::info(log::k_app, "Window minimized");
    }
    co_return nlohmann::ordered_json(nullptr);
}

// Reuses the splash found under its label and builds one only when there is none, so repeated
// calls do not pile up windows.
runtime::Task<Reply> show_splash_window(shell::AppHandle& app) {
    log::info(log::k_app, "Showing splash window for debug");

    if (auto existing = app.get_window(k_splash_label)) {
        log::info(log::k_app, "Splash window already exists, bringing to front");
        if (auto focused = existing->set_focus(); !focused) {
            co_return Error("Failed to focus splash: " + focused.error().message());
        }
        if (auto shown = existing->show(); !shown) {
            co_return Error("Failed to show existing splash: " + shown.error().message());
        }
        co_return nlohmann::ordered_json(nullptr);
    }

    auto built = build_splash_window(app);
    // Passed on as it stands: the builder's error texts already say which step failed, so a prefix
    // here would only repeat it.
    if (!built) co_return built.error();
    if (auto shown = (*built)->show(); !shown) {
        co_return Error("Failed to show splash: " + shown.error().message());
    }
    log::info(log::k_app, "Splash window created and shown");
    co_return nlohmann::ordered_json(nullptr);
}

// Stores the geometry exactly as the caller gives it, with no range check here. The position is
// signed because a monitor to the left of or above the primary one has negative coordinates, for
// instance x = -1200, while the sizes cannot be negative.
runtime::Task<Reply> save_window_state(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    window_state::WindowState state;
    state.x = x;
    state.y = y;
    state.width = width;
    state.height = height;
    if (auto stored = window_state::store_window_state(state); !stored) {
        co_return Error("Failed to save window state: " + stored.error().message());
    }
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace belvarro::app
