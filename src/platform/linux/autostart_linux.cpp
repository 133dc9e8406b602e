// Start at sign-in through an XDG autostart entry: the entry exists exactly while it is on.

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace belvarro::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_entry_name = "belvarro-desk.desktop";

// A string value of the desktop entry format: backslash and the control characters escaped, so
// the value stays on its line.
std::string string_value(std::string_view text) {
    std::string value;
    for (char c : text) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    // A leading blank would be taken for the space after '='.
    if (!value.empty() && value.front() == ' ') value.replace(0, 1, "\\s");
    return value;
}

// The Exec value: the path as one double-quoted argument, with the escapes of the desktop entry
// format, so a path holding quotes, '$' or '%' still names exactly that file and nothing runs
// besides it.
std::string exec_value(const std::string& exe_path) {
    std::string quoted = "\"";
    for (char c : exe_path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : string_value(quoted)) {
        if (c == '%') value += '%';  // %% is a literal %, never a field code
        value += c;
    }
    return value;
}

}  // namespace

struct AutostartEntry::State {
    fs::path location;
};

AutostartEntry::AutostartEntry(std::unique_ptr<State> state) : m_state(std::move(state)) {}
AutostartEntry::AutostartEntry(AutostartEntry&& other) noexcept = default;
AutostartEntry& AutostartEntry::operator=(AutostartEntry&& other) noexcept = default;
AutostartEntry::~AutostartEntry() = default;

Result<AutostartEntry> AutostartEntry::open() {
    auto config = roaming_app_data_dir();
    if (!config) return config.error();
    fs::path dir = *config / "autostart";
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
        return Error(system_error_text(ENOTDIR));
    }
    return AutostartEntry(std::make_unique<State>(State{dir / k_entry_name}));
}

Status enter_start_folder() { return {}; }

Status AutostartEntry::set(const std::string& exe_path, const fs::path& working_dir) {
    const fs::path& location = m_state->location;
    if (auto made = platform::create_directories(location.parent_path()); !made) return made;
    std::string content = "[Desktop Entry]\nType=Application\nName=Belvarro\nExec=" +
                          exec_value(exe_path) + "\nPath=" + string_value(working_dir.string()) +
                          "\nTerminal=false\n";
    return write_file_atomic(location, content);
}

Status AutostartEntry::remove() {
    if (std::remove(m_state->location.c_str()) != 0) {
        int code = errno;
        if (code != ENOENT && code != ENOTDIR) return Error(system_error_text(code));
    }
    return {};
}

}  // namespace belvarro::platform
