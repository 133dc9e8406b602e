#pragma once

// The logging facade: every record has a target (`app_lib`, `app_lib::config`, ...) and a level.
// Records go to standard output and to the log file, as
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC. Nothing is filtered.
//
// Never pass a password, access token or key in a message. As a second line of defence the
// configured secrets are masked where they stand as values (quoted texts) in every record,
// whichever target or page wrote it.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Well-known targets.
inline constexpr std::string_view k_app = "app_lib";
inline constexpr std::string_view k_config = "app_lib::config";
inline constexpr std::string_view k_settings = "app_lib::settings";
inline constexpr std::string_view k_notifications_config = "app_lib::notifications_config";
inline constexpr std::string_view k_window_state = "app_lib::window_state";
inline constexpr std::string_view k_ha_client = "app_lib::ha_client";
inline constexpr std::string_view k_notifications = "app_lib::notifications";
inline constexpr std::string_view k_actions = "app_lib::actions";

// The log file: "<local application data>/gg.quorvel.belvarro/logs/Belvarro.log".
inline constexpr std::string_view k_log_folder_identifier = "gg.quorvel.belvarro";
inline constexpr std::string_view k_log_file_name = "Belvarro.log";
// The log file's size limit. A file found larger when logging starts is deleted and begun anew.
// While the program runs, the record that takes the file past the limit is its last: the file is
// moved aside as the previous file (`previous_log_path`, replacing an older one) and begun anew.
inline constexpr unsigned long long k_log_size_limit = 40000;

// Where the log file `path` is moved once it is full: the same name with ".1" added.
std::filesystem::path previous_log_path(const std::filesystem::path& path);

// Writes one record. Safe from any thread. Before `init_file_sink` only standard output is written.
void write(Level level, std::string_view target, std::string_view message);

// Opens the log file `<file_name>` in `folder` (created when missing). Called once at start-up:
// a file already larger than 40000 bytes is deleted and begun anew; one of 40000 bytes or less is
// appended to. While the program runs the file is kept to that size as `k_log_size_limit` says,
// and after a write fails (a full disk) it is opened again with the next record, so logging
// resumes once the file can be written.
bool init_file_sink(const std::string& folder, const std::string& file_name);

// `init_file_sink` for the program's own log file under `local_app_data` (the platform's local
// application-data folder).
bool init_default_file_sink(const std::string& local_app_data);

// Whether a log file is open: the logging plug-in opens none when the launcher already has.
bool file_sink_open();

// Stops writing the log file (tests; the program keeps it open until it ends).
void close_file_sink();

// Upper-case level name as it appears in a line: ERROR, WARN, INFO, DEBUG, TRACE.
std::string_view level_name(Level level);

// Test seam: every record also goes to this callback while it is set (nullptr clears it). The
// callback runs outside the facade's lock and may log; replacing or clearing it waits until no call
// of the previous callback is in flight, so its `user` data may be freed once this returns. Never
// call it from inside the callback.
using Observer = void (*)(Level, std::string_view target, std::string_view message, void* user);
void set_observer(Observer observer, void* user);

// What stands in a record where a secret was.
inline constexpr std::string_view k_secret_mask = "********";

// Replaces the set of secrets: from the next record on, a secret that stands as a whole quoted
// text — escaped as a JSON string or a debug text shows it: "password":"...", Some("...") — is
// written as `k_secret_mask` between its quotes, to standard output, the file and the observer
// alike. The same characters anywhere else are left as they are: a short or common secret ("a",
// "true", "1883") must not mangle other text. Empty texts are ignored; an empty set masks nothing.
// Safe from any thread.
void set_secrets(std::vector<std::string> secrets);

// `message` with the current secrets masked, as `write` would write it.
std::string mask_secrets(std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace belvarro::log
