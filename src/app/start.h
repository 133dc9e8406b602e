#pragma once

// Start-up before the UI: the configuration, AppState, the link's three channels, the link's task
// and the status forwarder, so the link reaches the broker while the web engine is still being
// loaded and the web views built. The set-up hook (setup.h) is the second step.

#include "app/app_state.h"
#include "app/link_tasks.h"
#include "common/result.h"
#include "ha_client/messages.h"

#include <memory>

namespace belvarro::app {

// What start-up made before the UI, for set-up and the shell's hooks.
struct Startup {
    AppState state;
    Status config;  // reading config.toml: a failure ends set-up
    std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>();
    ha_client::RequestReceiver request_rx;
};

// Reads config.toml (its secrets are masked in every later record), builds AppState and the
// channels, starts the status forwarder and, when config.toml could be read, the link with
// `start_link`. Needs no shell.
Startup start_before_ui(const LinkStarter& start_link = start_link_task);

}  // namespace belvarro::app
