/*
 * Opens the channels between the UI side and the link, starts the status forwarder, then reads the
 * configuration and hands the link its ends. The command sender stays in the state and the request
 * receiver in the returned value.
 */
#include "app/start.h"

#include "common/log.h"
#include "config/config.h"
#include "runtime/runtime.h"

namespace belvarro::app {

Startup start_before_ui(const LinkStarter& start_link) {
    auto [command_tx, command_rx] = ha_client::make_command_channel();
    auto [status_tx, status_rx] = ha_client::make_status_channel();
    auto [request_tx, request_rx] = ha_client::make_request_channel();

    Startup startup;
    startup.state = AppState::create(std::move(command_tx));
    startup.request_rx = std::move(request_rx);
    runtime::spawn(status_forwarder(startup.events, std::move(status_rx), startup.state.logs,
                                    startup.state.connection_status),
                   "status_forwarder");

    auto cfg = config::load_config();
    if (!cfg) {
        // The link's ends go away unused: the forwarder ends and link commands fail at once.
        startup.config = cfg.error();
        return startup;
    }
    // Must come before the link is started, so that records its task writes already have the
    // secrets masked.
    log::set_secrets(config::secrets(*cfg));

    LinkStart link;
    link.config = std::move(cfg).value();
    link.command_rx = std::move(command_rx);
    link.status_tx = std::move(status_tx);
    link.request_tx = std::move(request_tx);
    // An empty function is allowed: the link's ends are then dropped with `link`.
    if (start_link) start_link(std::move(link));
    return startup;
}

}  // namespace belvarro::app
