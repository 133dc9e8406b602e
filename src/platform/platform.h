#pragma once

// The operating-system layer: one interface, implemented once per OS (linux/, windows/), so that
// program code calls it without #ifdef. Error texts are the system error text of
// `system_error_text` unless a function says otherwise.

#include "common/result.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace belvarro::platform {

// The system's message for an error code followed by " (os error N)", e.g.
// "No such file or directory (os error 2)". On Windows the code is a Win32 error code.
std::string system_error_text(int code);

// The last error of the calling thread (errno / GetLastError) as a code for `system_error_text`.
int last_error_code();

// The current user's roaming application-data folder (Linux: $XDG_CONFIG_HOME, else ~/.config).
// An error when the system knows no such folder.
Result<std::filesystem::path> roaming_app_data_dir();

// The current user's local application-data folder (Linux: $XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> local_app_data_dir();

// The machine's host name as the system reports it (may contain blanks and upper case).
Result<std::string> host_name();

// The full path of the running executable. An installed copy names it through the installation's
// `current` link (update_install.h), so that the path still starts the selected version after an update.
Result<std::string> executable_path();

// The file the running process was started from, as it is (not through `current`): the folder of
// the files of this very version.
Result<std::filesystem::path> running_executable_path();

// Creates `dir` and any missing parents; an existing folder is no error.
Status create_directories(const std::filesystem::path& dir);

// Whether a file is there. `Unknown` when the status query fails for another reason than the file
// not existing (a loop of symbolic links, an unreadable folder): the file may well exist, so a
// caller must not take it for missing and write over it.
enum class FileStatus { Exists, Missing, Unknown };
FileStatus file_status(const std::filesystem::path& path);

// std::fopen for a path of any characters (Windows: the wide-character call; a narrow path there
// would be limited to the ANSI code page). Null on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Reads the whole file as bytes. Fails on a folder.
Result<std::string> read_file(const std::filesystem::path& path);

enum class FileAccess {
    Shared,   // permissions of the file it replaces, or the usual ones for a new file
    Private,  // readable and writable by the owner only (files that hold credentials)
};

// Replaces the whole file with `content`: writes a temporary file in the same folder, flushes it
// to disk and renames it over `path`, so an interrupted or failed write leaves the old content.
// Writes of one path are serialised within the process.
Status write_file_atomic(const std::filesystem::path& path, const std::string& content,
                         FileAccess access = FileAccess::Shared);

// The per-user entry that starts the program at sign-in (Windows: the value "BelvarroDesk" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run; Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/belvarro-desk.desktop). Errors carry the system error text alone;
// the caller adds its prefix. Closing happens in the destructor.
inline constexpr std::string_view k_working_dir_option = "--working-dir";

// Makes the folder that the command line names after k_working_dir_option the working folder
// (Windows, where the sign-in entry passes it). Linux entries set the folder themselves: nothing to
// do there. Errors carry the system error text; the folder stays as it was.
Status enter_start_folder();

class AutostartEntry {
public:
    // Opens the place where the entry lives (the Run key; the autostart folder's parent).
    static Result<AutostartEntry> open();

    AutostartEntry(AutostartEntry&& other) noexcept;
    AutostartEntry& operator=(AutostartEntry&& other) noexcept;
    AutostartEntry(const AutostartEntry&) = delete;
    AutostartEntry& operator=(const AutostartEntry&) = delete;
    ~AutostartEntry();

    // Writes the entry so that it starts the executable at `exe_path`, enclosed in double quotes
    // (and escaped where the entry's format needs it), in the folder `working_dir`: the program
    // reads config.toml and notifications.toml from its working folder. Linux: the entry's Path=.
    // Windows: a Run value has no working folder, so the command line names it after
    // k_working_dir_option, and enter_start_folder() goes there at start.
    Status set(const std::string& exe_path, const std::filesystem::path& working_dir);
    // Deletes the entry; an entry that does not exist counts as deleted.
    Status remove();

private:
    struct State;  // each OS's own: the open Run key, the entry's file
    explicit AutostartEntry(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace belvarro::platform
