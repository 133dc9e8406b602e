// The notification profile commands. Edits from the page's sliders arrive in bursts, so
// update_notification_profile only parks the edit; save_profile_debounced writes the file once the
// latest edit of that profile is k_profile_save_delay old.

#include "app/commands.h"
#include "common/log.h"
#include "ha_client/messages.h"
#include "notifications_config/notifications_config.h"

#include <mutex>

namespace belvarro::app {

namespace nc = notifications_config;

namespace {

// Load-modify-save cycles of notifications.toml run one at a time, so that overlapping commands
// and delayed saves cannot drop each other's change. The cycles touch only files, never a lock
// of AppState, and do not suspend, so a plain mutex serves.
std::mutex& profiles_file_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

bool profile_names_image(const std::string& path) {
    // Under the file's lock: a save in progress is never read half-written.
    std::lock_guard lock(profiles_file_mutex());
    auto loaded = nc::load_notifications_config();
    if (!loaded) return false;
    for (const auto& [name, profile] : loaded->profiles)
        if (profile.image_path && *profile.image_path == path) return true;
    return false;
}

runtime::Task<Reply> get_notification_profiles() {
    auto loaded = nc::load_notifications_config();
    if (!loaded) co_return Error("Failed to load notification profiles: " + loaded.error().message());

    for (const auto& [name, profile] : loaded->profiles) {
        log::info(log::k_app, "Profile '{}': sound_path = {}", name, nc::optional_text_debug(profile.sound_path));
    }
    co_return nc::profiles_to_json(*loaded);
}

runtime::Task<Reply> create_notification_profile(AppState state, nc::NotificationProfile profile) {
    profile.volume = nc::round_volume(profile.volume);
    const std::string name = profile.name;
    // The name becomes an MQTT topic level and a Home Assistant id: refused before anything changes.
    auto usable = nc::check_profile_name(name);
    if (!usable) co_return Error("Invalid profile name: " + usable.error().message());
    {
        std::lock_guard file_guard(profiles_file_mutex());
        auto loaded = nc::load_notifications_config();
        if (!loaded) co_return Error("Failed to load notification profiles: " + loaded.error().message());
        auto taken_by = nc::profile_id_taken_by(*loaded, name);
        if (taken_by) {
            co_return Error("Invalid profile name: Home Assistant would not tell it from the profile '" +
                            *taken_by + "' (both give the id " + nc::home_assistant_id(name) + ")");
        }
        loaded->profiles.insert_or_assign(name, profile);
        if (auto saved = nc::save_notifications_config(*loaded); !saved) {
            co_return Error("Failed to save notification profiles: " + saved.error().message());
        }
    }

    auto tx = co_await state.command_tx->lock();
    auto refused = ha_client::offer_command(*tx, ha_client::RegisterProfile(name));
    if (refused) co_return Error("Failed to register profile with MQTT: " + *refused);
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<Reply> update_notification_profile(AppState state, nc::NotificationProfile profile) {
    profile.volume = nc::round_volume(profile.volume);
    const std::string name = profile.name;
    {
        auto pending = co_await state.pending_profiles->lock();
        PendingProfile edit;
        edit.profile = std::move(profile);
        edit.edited_at = std::chrono::steady_clock::now();
        pending->insert_or_assign(name, std::move(edit));
    }
    runtime::spawn(co_await asio::this_coro::executor, save_profile_debounced(name, state.pending_profiles),
                   "save_profile_debounced");
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<void> save_profile_debounced(std::string name, runtime::Shared<PendingProfiles> pending_profiles) {
    co_await runtime::sleep(k_profile_save_delay);

    nc::NotificationProfile profile;
    {
        auto pending = co_await pending_profiles->lock();
        auto it = pending->find(name);
        if (it == pending->end()) co_return;  // saved already by another task
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         it->second.edited_at);
        if (age < k_profile_save_delay) co_return;  // a newer edit's own task will save it
        log::info(log::k_app, "Saving profile after debounce: {}", nc::notification_profile_debug(it->second.profile));
        profile = it->second.profile;
        pending->erase(it);
    }

    std::lock_guard file_guard(profiles_file_mutex());
    auto loaded = nc::load_notifications_config();
    if (!loaded) {
        log::error(log::k_app, "Failed to load notification profiles: {}", loaded.error().message());
        co_return;
    }
    nc::replace_profile(*loaded, name, std::move(profile));
    if (auto saved = nc::save_notifications_config(*loaded); !saved) {
        log::error(log::k_app, "Failed to save notification profiles: {}", saved.error().message());
    }
}

runtime::Task<Reply> delete_notification_profile(AppState state, std::string name) {
    auto usable = nc::check_profile_name(name);
    if (!usable) co_return Error("Invalid profile name: " + usable.error().message());
    {
        std::lock_guard file_guard(profiles_file_mutex());
        auto loaded = nc::load_notifications_config();
        if (!loaded) co_return Error("Failed to load notification profiles: " + loaded.error().message());
        loaded->profiles.erase(name);
        if (auto saved = nc::save_notifications_config(*loaded); !saved) {
            co_return Error("Failed to save notification profiles: " + saved.error().message());
        }
    }

    auto tx = co_await state.command_tx->lock();
    auto refused = ha_client::offer_command(*tx, ha_client::UnregisterProfile(name));
    if (refused) co_return Error("Failed to unregister profile from MQTT: " + *refused);
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace belvarro::app
