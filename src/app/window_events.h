#pragma once

// What the user does with windows and with the tray icon. All three run on the UI thread and
// never block; the only task they start is the toast bookkeeping after a toast window is gone.

#include "app/app_state.h"
#include "shell/shell.h"

#include <string>

namespace belvarro::app {

// The window-event listener: closing "main" closes the splash and every "toast_" window; a
// destroyed toast window is taken out of `state`'s toast stack.
void on_window_event(shell::AppHandle& app, const AppState& state, const std::string& label,
                     const shell::WindowEvent& event);

// A click of any mouse button on the tray icon brings the main window back.
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

// "show" brings the main window back; "quit" ends the program with exit code 0.
void on_tray_menu_event(shell::AppHandle& app, const std::string& menu_id);

}  // namespace belvarro::app
