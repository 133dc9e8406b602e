// get_app_settings, update_app_settings, get_config and update_config. The files are read and
// written on every call; nothing is cached.

#include "app/commands.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/platform.h"

#include <filesystem>
#include <system_error>

namespace belvarro::app {

runtime::Task<Reply> get_app_settings() {
    auto loaded = settings::load_settings();
    if (!loaded) co_return loaded.error();
    co_return settings::app_settings_to_json_value(*loaded);
}

runtime::Task<Reply> update_app_settings(settings::AppSettings new_settings) {
    auto exe = platform::executable_path();
    if (!exe) co_return Error("Failed to get exe path: " + exe.error().message());
    if (!text::is_valid_utf8(*exe)) co_return Error("Failed to convert exe path to string");

    // The files are read from the working folder: a start at sign-in must begin in this one.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    if (ec) co_return Error("Failed to get the working folder: " + ec.message());
    if (auto switched = settings::set_autostart(new_settings.auto_start, *exe, folder); !switched) {
        co_return switched.error();
    }
    if (auto saved = settings::save_settings(new_settings); !saved) co_return saved.error();

    log::info(log::k_app, "Settings updated successfully");
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<Reply> get_config() {
    auto loaded = config::load_config();
    if (!loaded) co_return Error("Failed to load config: " + loaded.error().message());
    co_return config::config_to_json_value(*loaded);
}

runtime::Task<Reply> update_config(shell::AppHandle& app, config::Config new_config) {
    if (auto saved = config::save_config(new_config); !saved) {
        co_return Error("Failed to save config: " + saved.error().message());
    }
    // From here on the records mask the new login rather than the one it replaces.
    log::set_secrets(config::secrets(new_config));
    if (auto emitted = app.emit("config-changed", nullptr); !emitted) {
        co_return Error("Failed to emit config change: " + emitted.error().message());
    }
    log::info(log::k_app, "Config updated successfully");
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace belvarro::app
