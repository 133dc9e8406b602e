#pragma once

// The Home Assistant MQTT link: connects to the broker, announces the PC through discovery, turns
// Home Assistant's commands into requests to the program, runs the front end's commands
// (triggers, notifications, profile buttons, confirmed system actions) and reports its progress.
//
// The link is a layer below the program: it opens no window, plays no sound and starts no action
// itself, and needs no user interface to run. Start-up spawns `mqtt_client_task` once, before
// the UI is built, with the three channels of ha_client/messages.h; the program consumes the
// status reports and the requests.

#include "config/config.h"
#include "ha_client/messages.h"
#include "ha_client/mqtt_client.h"
#include "runtime/runtime.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace belvarro::ha_client {

// Runs the link until its command task ends. Gives up only when the host name cannot be read or
// the first announcement fails; a broker that cannot be reached is retried in the background
// after the first five attempts have been reported. The command task runs from the start, so the
// page's commands are taken (or refused) at once whatever the broker does: confirmed actions run
// at once, triggers wait for the broker (the latest ten, for a minute at most), profile
// changes are applied at the next announcement. When the link ends the command channel closes
// and the last report is StatusMessage::ended().
//
// `network_started`, when given, is called once the link's network thread is running (or the link
// has ended before it got that far): a process may load large libraries from then on without
// holding up the link, as creating a thread waits for the dynamic loader.
runtime::Task<Status> run_mqtt_client(config::Config config, CommandReceiver command_rx, StatusSender& status_tx,
                                      RequestSender requests, std::function<void()> network_started = {});

// Task body: runs the link; a failure is logged ("MQTT client error: ") and reported as
// StatusMessage::failure (the pages' "mqtt-error").
runtime::Task<void> mqtt_client_task(config::Config config, CommandReceiver command_rx, StatusSender status_tx,
                                     RequestSender requests, std::function<void()> network_started = {});

// What the link makes of one message the broker delivered on a command topic: its progress
// reports and at most one request to the program (the link runs it for every message it polls).
runtime::Task<void> handle_command_message(const mqtt::Publish& message, StatusSender& status_tx,
                                           RequestSender& requests);

// The trigger message {"device":...,"timestamp":...,"trigger":...}, compact.
std::string trigger_payload(std::string_view device_id, std::string_view trigger,
                            std::chrono::system_clock::time_point at);

// RFC 3339 in UTC with "+00:00" and a fraction of 3, 6 or 9 digits only when not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// The command word of a topic: what follows its last "/".
std::string_view command_word(std::string_view topic);

// `text` without leading and trailing Unicode White_Space.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace belvarro::ha_client
