/*
 * Turns window and tray events into actions on the program's windows. Window events are told apart
 * by kind and then by label: a close request for the main window takes the splash and the toasts
 * along, and a destroyed toast starts the task that updates the toast stack. Tray clicks and the
 * "show" menu entry share one way of bringing the main window back.
 */
#include "app/window_events.h"

#include "app/splash.h"
#include "common/log.h"
#include "runtime/runtime.h"
#include "toast/toast.h"

namespace belvarro::app {

namespace {

// Searching backwards from position 0 can match only at the very start, so this is a prefix test:
// "toast_7" passes, "my_toast_7" does not.
bool is_toast_label(const std::string& label) { return label.rfind(toast::k_toast_label_prefix, 0) == 0; }

// Brings the window back from the tray or from the taskbar: showing alone leaves a minimised
// window minimised, and focusing does not restore it. Shell requests here may fail (a window
// going away); the log line is written all the same.
void restore(const shell::WindowPtr& window) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

// Results of the close calls are ignored, so one window that fails to close does not keep the
// others open.
void close_companions_of_main(shell::AppHandle& app) {
    log::info(log::k_app, "Main window closing, cleaning up all windows");
    if (auto splash = app.get_window(k_splash_label)) {
        (void)splash->close();
        log::info(log::k_app, "Splash window closed");
    }
    for (const auto& window : app.windows()) {
        // Taken before the close, as the log line below still needs it.
        const std::string label = window->label();
        if (!is_toast_label(label)) continue;
        (void)window->close();
        log::info(log::k_app, "Closed toast window: {}", label);
    }
}

}  // namespace

void on_window_event(shell::AppHandle& app, const AppState& state, const std::string& label,
                     const shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    switch (event.kind) {
        case Kind::CloseRequested:
            log::info(log::k_app, "CloseRequested event for window: {}", label);
            if (label == k_main_label) {
                close_companions_of_main(app);
            } else {
                log::info(log::k_app, "Ignoring close event for window: {}", label);
            }
            break;
        case Kind::Destroyed:
            log::info(log::k_app, "🔥 Window DESTROYED: {}", label);
            if (is_toast_label(label)) {
                log::info(log::k_app, "Toast window destroyed manually: {}", label);
                // Spawned rather than awaited, because this handler runs on the UI thread and must
                // return at once.
                runtime::spawn(toast::remove_closed_toast(app, label, state.active_toasts), "remove_closed_toast");
            }
            break;
        case Kind::Focused:
            log::info(log::k_app, "Window {} focus changed: {}", label, event.focused);
            break;
        default:
            break;
    }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
    if (event.kind != shell::TrayIconEvent::Kind::Click) return;
    auto main = app.get_window(k_main_label);
    // Nothing to restore, so no log line claims it.
    if (!main) return;
    restore(main);
    log::info(log::k_app, "Window restored from tray click");
}

// An id other than the two below is ignored without a record.
void on_tray_menu_event(shell::AppHandle& app, const std::string& menu_id) {
    if (menu_id == "show") {
        auto main = app.get_window(k_main_label);
        if (!main) return;
        restore(main);
        log::info(log::k_app, "Window restored from tray");
    } else if (menu_id == "quit") {
        log::info(log::k_app, "Quit requested from tray");
        app.exit(0);
    }
}

}  // namespace belvarro::app
