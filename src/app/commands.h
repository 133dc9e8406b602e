#pragma once

// The bodies of the front end's commands. Each runs as a task of its own on the run time and ends
// with one reply: a JSON value, or an error text. The dispatcher (dispatcher.h) reads the
// arguments and calls these; tests call them directly.

#include "app/app_state.h"
#include "common/result.h"
#include "config/config.h"
#include "notifications_config/notifications_config.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace belvarro::app {

// A command's reply: a JSON value (key order kept) or the error text.
using Reply = Result<nlohmann::ordered_json>;

// ---- main and splash window ---------------------------------------------------------------------
runtime::Task<Reply> show_window(shell::AppHandle& app, const AppState& state);
runtime::Task<Reply> minimize_window(shell::AppHandle& app);
runtime::Task<Reply> show_splash_window(shell::AppHandle& app);
runtime::Task<Reply> save_window_state(int32_t x, int32_t y, uint32_t width, uint32_t height);

// ---- settings and configuration -----------------------------------------------------------------
runtime::Task<Reply> get_app_settings();
runtime::Task<Reply> update_app_settings(settings::AppSettings settings);
runtime::Task<Reply> get_config();
runtime::Task<Reply> update_config(shell::AppHandle& app, config::Config config);

// ---- link-facing --------------------------------------------------------------------------------
runtime::Task<Reply> send_trigger(AppState state, std::string trigger);
runtime::Task<Reply> confirm_action(AppState state, std::string action);
runtime::Task<Reply> cancel_action(AppState state, std::string action);
runtime::Task<Reply> show_notification(AppState state, std::string title, std::string message,
                                       std::optional<std::string> sound_path,
                                       std::optional<std::string> image_path, float volume, bool muted);

// ---- status and log lines -----------------------------------------------------------------------
runtime::Task<Reply> get_logs(AppState state);
runtime::Task<Reply> get_connection_status(AppState state);

// ---- notification profiles ----------------------------------------------------------------------
runtime::Task<Reply> get_notification_profiles();
// Whether some profile in notifications.toml names exactly this image path: the local images
// that toast windows may load. Blocking file input; any thread.
bool profile_names_image(const std::string& path);
runtime::Task<Reply> create_notification_profile(AppState state, notifications_config::NotificationProfile profile);
runtime::Task<Reply> update_notification_profile(AppState state, notifications_config::NotificationProfile profile);
runtime::Task<Reply> delete_notification_profile(AppState state, std::string name);

// The delay between a profile's last edit and its save.
inline constexpr std::chrono::milliseconds k_profile_save_delay{500};

// Saves the pending edit of `name` once it is k_profile_save_delay old (see profile_commands.cpp).
runtime::Task<void> save_profile_debounced(std::string name, runtime::Shared<PendingProfiles> pending_profiles);

// ---- updates ----------------------------------------------------------------------------------------
runtime::Task<Reply> check_for_updates(shell::AppHandle& app);
// On success the program restarts and the task never completes.
runtime::Task<Reply> install_update(shell::AppHandle& app);

// ---- accent colour (answered on the UI thread) --------------------------------------------------
Reply get_system_accent_color();

}  // namespace belvarro::app
