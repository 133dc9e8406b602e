// send_trigger, confirm_action, cancel_action and show_notification: the commands that lead from
// the page towards the MQTT link. A command is done once its value is in the command channel.

#include "app/commands.h"
#include "common/log.h"
#include "common/text.h"
#include "ha_client/messages.h"

#include <optional>

namespace belvarro::app {

namespace {

const std::string k_closed = ha_client::k_channel_closed;

struct ActionEntry {
    const char* name;
    ha_client::MqttCommand command;
    bool config::ActionsConfig::*allowed;
    const char* switch_name;
};

std::optional<ActionEntry> find_action(const std::string& action) {
    if (action == "shutdown")
        return ActionEntry{"shutdown", ha_client::ExecuteShutdown{}, &config::ActionsConfig::allow_shutdown, "allow_shutdown"};
    if (action == "restart")
        return ActionEntry{"restart", ha_client::ExecuteRestart{}, &config::ActionsConfig::allow_restart, "allow_restart"};
    if (action == "lock")
        return ActionEntry{"lock", ha_client::ExecuteLock{}, &config::ActionsConfig::allow_lock, "allow_lock"};
    if (action == "sleep")
        return ActionEntry{"sleep", ha_client::ExecuteSleep{}, &config::ActionsConfig::allow_sleep, "allow_sleep"};
    return std::nullopt;
}

}  // namespace

runtime::Task<Reply> send_trigger(AppState state, std::string trigger) {
    log::info(log::k_app, "Sending trigger: {}", trigger);

    auto tx = co_await state.command_tx->lock();
    ha_client::MqttCommand command = ha_client::SendTrigger(trigger);
    auto sent = co_await tx->send(std::move(command));
    if (!sent) co_return Error("Failed to send trigger: " + k_closed);

    // Appended while command_tx is still held, so the lines keep the order of the channel.
    {
        auto logs = co_await state.logs->lock();
        logs->push_back("Trigger sent: " + trigger);
    }
    co_return nlohmann::ordered_json("Sent trigger: " + trigger);
}

runtime::Task<Reply> confirm_action(AppState state, std::string action) {
    log::info(log::k_app, "Confirming action: {}", action);

    auto entry = find_action(action);
    if (!entry) co_return Error("Unknown action: " + action);

    // The allow switches are access rights: read them now, and refuse when they cannot be read.
    auto loaded = config::load_config();
    if (!loaded) {
        log::warn(log::k_app, "Refused action {}: config.toml could not be read ({})", action,
                  loaded.error().message());
        co_return Error("Action refused: " + action + " (config.toml could not be read: " +
                        loaded.error().message() + ")");
    }
    if (!(loaded->actions.*(entry->allowed))) {
        log::warn(log::k_app, "Refused action {}: {} is off in config.toml", action, entry->switch_name);
        co_return Error("Action refused: " + action + " is not allowed (" + entry->switch_name + " is off)");
    }

    auto tx = co_await state.command_tx->lock();
    auto sent = co_await tx->send(std::move(entry->command));
    if (!sent) co_return Error("Failed to send command: " + k_closed);
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<Reply> cancel_action(AppState state, std::string action) {
    log::info(log::k_app, "Cancelling action: {}", action);
    {
        auto logs = co_await state.logs->lock();
        logs->push_back("Action cancelled: " + action);
    }
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<Reply> show_notification(AppState state, std::string title, std::string message,
                                       std::optional<std::string> sound_path,
                                       std::optional<std::string> image_path, float volume, bool muted) {
    log::info(log::k_app, "Showing notification: {} - {} (image: {}, volume: {}, muted: {})", title, message,
              notifications_config::optional_text_debug(image_path), text::shortest(volume), muted);

    auto tx = co_await state.command_tx->lock();
    ha_client::MqttCommand command = ha_client::ShowNotification(std::move(title), std::move(message),
                                                                 std::move(sound_path), std::move(image_path),
                                                                 volume, muted);
    auto sent = co_await tx->send(std::move(command));
    if (!sent) co_return Error("Failed to send notification command: " + k_closed);
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace belvarro::app
