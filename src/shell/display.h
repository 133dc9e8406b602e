#pragma once

// Whether the shell can have a display: checked by the shell before it builds the application,
// and by the executable before it starts the link, so a start that cannot show a window announces
// nothing to Home Assistant.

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
