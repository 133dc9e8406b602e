#include "app/link_tasks.h"

#include "actions/actions.h"
#include "common/log.h"
#include "notifications/sound.h"
#include "toast/toast.h"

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
            auto shown = co_await toast::create_toast_window(app, n->title, n->message, n->image_path, toasts);
            if (!shown) log::error(k_link_target, "Failed to show toast: {}", shown.error().message());
            auto played = notifications::play_notification_sound(n->title, n->message, n->sound_path, n->volume,
                                                                 n->muted);
            if (!played && n->origin == NotificationRequest::Origin::Page) {
                log::error(k_link_target, "Failed to play notification sound: {}", played.error().message());
            }
        } else if (auto* c = std::get_if<ha_client::CountdownRequest>(&*request)) {
            nlohmann::json payload{{"action", c->action}, {"duration", c->duration}};
            auto emitted = app.emit("show-countdown", payload);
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
