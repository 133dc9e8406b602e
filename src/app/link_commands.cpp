// send_trigger, confirm_action, cancel_action and show_notification: the commands that lead from
// the page towards the MQTT link. None waits for room in the command channel: a link that cannot
// take a request makes the command fail at once. confirm_action also waits (briefly) for the
// action's outcome, so a confirmation either runs now or fails.

#include "actions/actions.h"
#include "app/commands.h"
#include "common/log.h"
#include "common/text.h"
#include "ha_client/messages.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

namespace belvarro::app {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// How long a confirmation waits for the link to take the action before withdrawing it, and then
// for the started action's outcome.
constexpr auto k_action_take_limit = 3s;
constexpr auto k_action_outcome_limit = 10s;

// Waits up to `limit` for the ticket's bell. Run on a strand (it is a race).
runtime::Task<void> wait_for_bell(std::shared_ptr<ha_client::ActionTicket> ticket, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    (void)co_await (ticket->bell().async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
}

// Waits up to `limit` for the ticket's outcome; nullopt when it has not come.
runtime::Task<std::optional<std::string>> await_outcome(std::shared_ptr<ha_client::ActionTicket> ticket,
                                                        std::chrono::milliseconds limit) {
    auto outcome = ticket->outcome();
    if (outcome) co_return outcome;
    co_await runtime::on_strand(wait_for_bell(ticket, limit));
    co_return ticket->outcome();
}

}  // namespace

runtime::Task<Reply> send_trigger(AppState state, std::string trigger) {
    log::info(log::k_app, "Sending trigger: {}", trigger);

    auto tx = co_await state.command_tx->lock();
    auto refused = ha_client::offer_command(*tx, ha_client::SendTrigger(trigger));
    if (refused) co_return Error("Failed to send trigger: " + *refused);

    // Appended while command_tx is still held, so the lines keep the order of the channel.
    {
        auto logs = co_await state.logs->lock();
        append_log_line(*logs, "Trigger sent: " + trigger);
    }
    co_return nlohmann::ordered_json("Sent trigger: " + trigger);
}

runtime::Task<Reply> confirm_action(AppState state, std::string action) {
    log::info(log::k_app, "Confirming action: {}", action);

    const actions::SystemActionEntry* entry = actions::find_action(action);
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
        co_return Error("Action refused: " + action + " is not allowed (" + std::string(entry->switch_name) +
                        " is off)");
    }

    auto ticket = std::make_shared<ha_client::ActionTicket>(co_await asio::this_coro::executor);
    {
        auto tx = co_await state.command_tx->lock();
        auto refused = ha_client::offer_command(*tx, ha_client::execute_command(entry->action, ticket));
        if (refused) co_return Error("Failed to send command: " + *refused);
    }
    auto outcome = co_await await_outcome(ticket, k_action_take_limit);
    if (!outcome && ticket->withdraw()) {
        log::warn(log::k_app, "Withdrew the {} confirmation: the link did not take it in time", action);
        co_return Error("Failed to send command: the link did not take it in time");
    }
    if (!outcome) outcome = co_await await_outcome(ticket, k_action_outcome_limit);
    if (!outcome) co_return Error("Failed to execute " + action + ": the link gave no answer");
    if (!outcome->empty()) co_return Error("Failed to execute " + action + ": " + *outcome);
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<Reply> cancel_action(AppState state, std::string action) {
    log::info(log::k_app, "Cancelling action: {}", action);
    {
        auto logs = co_await state.logs->lock();
        append_log_line(*logs, "Action cancelled: " + action);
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
    auto refused = ha_client::offer_command(*tx, std::move(command));
    if (refused) co_return Error("Failed to send notification command: " + *refused);
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace belvarro::app
