#pragma once

// Whether the shell can have a display at all: checked by the shell before it builds the
// application. The program's executable has asked the display itself before it started the link
// (platform/display.h), which also chose the backend through QT_QPA_PLATFORM.

#include <cstdlib>
#include <optional>
#include <string>

namespace belvarro::shell {

// The reason no display can be had, or none when one may be.
inline std::optional<std::string> display_missing() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((!platform || !*platform) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return "no display: DISPLAY is not set (start the program on a desktop, or under xvfb-run)";
    return std::nullopt;
}

}  // namespace belvarro::shell
