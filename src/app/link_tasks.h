#pragma once

// The program's side of the MQTT link: the link's task is started before the UI exists, so what
// it reports waits for nothing but this side. The status forwarder keeps AppState's log lines and
// connection status current from the first report on (a page that loads later reads them with
// get_logs and get_connection_status); its events reach the pages once set-up has attached the
// shell. The request task, started by set-up, shows the toasts, plays the sounds, emits the
// countdowns and starts the actions the link asks for.

#include "app/app_state.h"
#include "config/config.h"
#include "ha_client/messages.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "toast/toast.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace belvarro::app {

// Events to the pages from tasks that may run before the shell exists. Until attach() an event
// is dropped: no page is there to hear it, and the state it announces is in AppState already.
class PageEvents {
public:
    void attach(shell::AppHandle& app);
    Status emit(const std::string& event, const nlohmann::json& payload);

private:
    std::mutex m_mutex;
    shell::AppHandle* m_app = nullptr;
};

// What the link's task is started with.
struct LinkStart {
    config::Config config;
    ha_client::CommandReceiver command_rx;
    ha_client::StatusSender status_tx;
    ha_client::RequestSender request_tx;
    std::function<void()> network_started;  // see run_mqtt_client
};
using LinkStarter = std::function<void(LinkStart start)>;

// Spawns this build's link task (mqtt_client_task) on the run time.
void start_link_task(LinkStart start);

// Task body: turns the link's reports into log lines, "log-message" events and connection
// status changes; ends once the status channel has closed and is drained.
runtime::Task<void> status_forwarder(std::shared_ptr<PageEvents> events, ha_client::StatusReceiver status_rx,
                                     ha_client::SharedLogs logs, ha_client::SharedConnectionStatus connection_status);

// Task body: serves the link's requests, in order, until the link has gone. Toasts use
// AppState's toast members (`toasts`).
runtime::Task<void> link_request_task(shell::AppHandle& app, toast::ToastState toasts,
                                      ha_client::RequestReceiver requests);

}  // namespace belvarro::app
