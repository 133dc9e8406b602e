/*
 * Keeps a window's position and size in a JSON file and converts between that file's text and a
 * WindowState. Loading and storing both get the location from window_state_path(), so either call
 * can create the folder before it touches the file. The Describe specialization lists the fields
 * for the record helpers that parse, print and debug-print the state. A failed step ends the call,
 * and its error goes back to the caller in a Result or Status.
 */
#include "window_state/window_state.h"

#include "common/log.h"
#include "common/record.h"
#include "common/text.h"
#include "platform/platform.h"

namespace belvarro::record {

using window_state::WindowState;

template <>
struct Describe<WindowState> {
    static constexpr std::string_view name = "WindowState";
    // The names must match the keys in stored files, since parsing and printing share this one
    // table.
    static constexpr auto fields = std::tuple{
        field("x", &WindowState::x, Presence::Required),
        field("y", &WindowState::y, Presence::Required),
        field("width", &WindowState::width, Presence::Required),
        field("height", &WindowState::height, Presence::Required),
    };
};

}  // namespace belvarro::record

namespace belvarro::window_state {

namespace fs = std::filesystem;

Result<fs::path> window_state_path() {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return Error("Could not determine config directory");
    fs::path folder = *roaming / "belvarro-desk";
    if (auto made = platform::create_directories(folder); !made) return made.error();
    return folder / "window_state.json";
}

Result<WindowState> load_window_state() {
    auto path = window_state_path();
    if (!path) return path.error();
    // Defaults only for a file that is not there; a file whose status cannot be had is read and
    // reports its error.
    if (platform::file_status(*path) == platform::FileStatus::Missing) {
        log::info(log::k_window_state, "No window state file found, using defaults");
        return WindowState{};
    }
    auto content = platform::read_file(*path);
    if (!content) return content.error();
    // Runs before the parser, so bytes that are not UTF-8 give this fixed text and not a JSON
    // reader's message.
    if (!text::is_valid_utf8(*content)) return Error("the file is not valid UTF-8");
    auto state = window_state_from_json(*content);
    if (!state) return state.error();
    log::info(log::k_window_state, "Loaded window state: {}", window_state_debug(*state));
    return std::move(state).value();
}

Status store_window_state(const WindowState& state) {
    auto path = window_state_path();
    if (!path) return path.error();
    if (auto written = platform::write_file_atomic(*path, window_state_to_json(state));
        !written) {
        return written.error();
    }
    // Reached only after the write succeeded, so the log line is proof of a stored state.
    log::info(log::k_window_state, "Saved window state: {}", window_state_debug(state));
    return {};
}

Result<WindowState> window_state_from_json(std::string_view text) {
    auto doc = record::parse_json_document(text);
    if (!doc) return doc.error();
    return record::from_json_document<WindowState>(*doc);
}

std::string window_state_to_json(const WindowState& state) {
    return record::to_json(state).dump(2);
}

std::string window_state_debug(const WindowState& state) {
    return record::debug_text(state);
}

}  // namespace belvarro::window_state
