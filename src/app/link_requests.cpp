#include "app/link_tasks.h"

#include "actions/actions.h"
#include "common/log.h"
#include "notifications/sound.h"
#include "toast/toast.h"

#include <chrono>

namespace belvarro::app {

namespace {

// The lines of these roads began at the link; they keep its log target.
constexpr auto k_link_target = log::k_ha_client;

}  // namespace

runtime::Task<void> link_request_task(shell::AppHandle& app, toast::ToastState toasts,
                                      ha_client::RequestReceiver requests) {
    using ha_client::NotificationRequest;
    for (;;) {
        auto request = co_await requests.recv();
        if (!request) break;
        if (auto* n = std::get_if<NotificationRequest>(&*request)) {
            // The sound starts with its toast: a toast that waits for a place plays when it is
            // shown (or when it turns out it never will be), and one dropped from the full queue
            // plays none. A refused build is said first, then the sound follows all the same.
            auto sound = [title = n->title, message = n->message, path = n->sound_path, volume = n->volume,
                          muted = n->muted, origin = n->origin] {
                auto played = notifications::play_notification_sound(title, message, path, volume, muted);
                if (!played && origin == NotificationRequest::Origin::Page) {
                    log::error(k_link_target, "Failed to play notification sound: {}", played.error().message());
                }
            };
            auto shown = co_await toast::create_toast_window(app, n->title, n->message, n->image_path, toasts, sound);
            if (!shown) {
                log::error(k_link_target, "Failed to show toast: {}", shown.error().message());
                sound();
            }
        } else if (auto* c = std::get_if<ha_client::CountdownRequest>(&*request)) {
            nlohmann::json payload{{"action", c->action}, {"duration", c->duration}};
            // Kept for the main page while it has not subscribed yet (it loads after the link
            // starts), but no longer than the countdown lasts: a late one would ask to confirm
            // an action long after Home Assistant asked for it.
            const auto expires = c->requested_at + std::chrono::seconds(c->duration);
            auto emitted = app.emit_kept("show-countdown", payload, expires, [action = c->action, s = c->duration] {
                log::warn(k_link_target, "Dropped show-countdown event for {}: no page listened within its {} s",
                          action, s);
            });
            if (!emitted) {
                log::error(k_link_target, "Failed to emit show-countdown event: {}", emitted.error().message());
            }
        } else {
            auto& a = std::get<ha_client::ActionRequest>(*request);
            auto done = actions::execute_action(a.action);
            (void)a.done.try_send(done ? std::string() : done.error().message());
        }
    }
}

}  // namespace belvarro::app
