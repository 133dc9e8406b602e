#pragma once

// window_state.json in the program folder: the main window's last place, in physical pixels.
// Log target `app_lib::window_state`. Error texts are the cause's own text (system error, JSON
// reader's message), except "Could not determine config directory".

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace belvarro::window_state {

struct WindowState {
    std::int32_t x = 100;
    std::int32_t y = 100;
    std::uint32_t width = 900;
    std::uint32_t height = 700;

    bool operator==(const WindowState&) const = default;
};

// program folder / "window_state.json"; the folder is created on every call.
Result<std::filesystem::path> window_state_path();

// The stored state; the defaults (100, 100, 900, 700) when there is no file. Never writes.
Result<WindowState> load_window_state();

// Replaces window_state.json with the pretty-printed state.
Status store_window_state(const WindowState& state);

// The file's text read as a `WindowState` (the JSON reader's message names line and column), and
// a state as that text (pretty-printed, no final line break).
Result<WindowState> window_state_from_json(std::string_view text);
std::string window_state_to_json(const WindowState& state);

// "WindowState { x: 100, y: 100, width: 900, height: 700 }"
std::string window_state_debug(const WindowState& state);

}  // namespace belvarro::window_state
