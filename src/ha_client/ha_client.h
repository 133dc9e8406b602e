#pragma once

// The Home Assistant MQTT link: connects to the broker, announces the PC through discovery, acts
// on Home Assistant's commands, runs the front end's commands (triggers, notifications, profile
// buttons, confirmed system actions) and reports its progress.
//
// Set-up spawns `mqtt_client_task` and `status_forwarder` once, with the two channels of
// ha_client/messages.h. The shell's app handle lives for the whole run, so the tasks keep a
// reference to it.

#include "config/config.h"
#include "ha_client/messages.h"
#include "ha_client/mqtt_client.h"
#include "shell/shell.h"

#include <chrono>
#include <string>
#include <string_view>

namespace belvarro::ha_client {

// The connection status while the broker connection is down after having been up.
inline constexpr std::string_view k_reconnecting_message = "Connecting...";
inline constexpr std::string_view k_connected_message = "Connected to Home Assistant";
// The connection status once the link has ended after having been connected.
inline constexpr std::string_view k_ended_message = "Not connected";

// Runs the link until its command task ends. Gives up only when the host name cannot be read or
// the first announcement fails; a broker that cannot be reached is retried in the background
// after the first five attempts have been reported. The command task runs from the start, so the
// page's commands are taken (or refused) at once whatever the broker does: confirmed actions run
// at once, triggers wait for the broker (the latest ten, for a minute at most), profile
// changes are applied at the next announcement. When the link ends the command channel closes.
runtime::Task<Status> run_mqtt_client(shell::AppHandle& app, config::Config config,
                                      CommandReceiver command_rx, StatusSender status_tx);

// Task body: runs the link; a failure is logged ("MQTT client error: ") and sent to the pages as
// "mqtt-error".
runtime::Task<void> mqtt_client_task(shell::AppHandle& app, config::Config config,
                                     CommandReceiver command_rx, StatusSender status_tx);

// Task body: turns the link's reports into log lines, "log-message" events and connection
// status changes; ends once the status channel has closed and is drained.
runtime::Task<void> status_forwarder(shell::AppHandle& app, StatusReceiver status_rx,
                                     SharedLogs logs, SharedConnectionStatus connection_status);

// Whether config.toml, read now, allows the system action ("shutdown", "restart", "lock",
// "sleep"). The error says why not; an unreadable config.toml refuses.
Status check_action_allowed(std::string_view action);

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
