#include "app/setup.h"

#include "common/log.h"
#include "runtime/runtime.h"

#if BELVARRO_HAVE_LINK
#include "ha_client/ha_client.h"
#endif

namespace belvarro::app {

void start_link_tasks(shell::AppHandle& app, LinkStart start) {
#if BELVARRO_HAVE_LINK
    runtime::spawn(ha_client::mqtt_client_task(app, std::move(start.config), std::move(start.command_rx),
                                               std::move(start.status_tx)),
                   "mqtt_client_task");
    runtime::spawn(ha_client::status_forwarder(app, std::move(start.status_rx), std::move(start.logs),
                                               std::move(start.connection_status)),
                   "status_forwarder");
#else
    // Without the link the command channel's receiver goes away with `start`, so commands that
    // need the link answer "channel closed" instead of waiting for ever.
    (void)app;
    (void)start;
    log::warn(log::k_app, "This build has no MQTT link; link commands will fail");
#endif
}

}  // namespace belvarro::app
