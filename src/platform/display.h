#pragma once

// The display system the windows use. The executable chooses it before it starts the MQTT link and
// asks the display itself (a connection opened to it, about a millisecond), so a start that can
// show no window announces nothing to Home Assistant; the interface module's windows then use what
// was chosen.

#include "common/result.h"

#include <string>

namespace belvarro::platform {

struct DisplayChoice {
    std::string system;  // "X11", "Wayland", or the backend that QT_QPA_PLATFORM names
    std::string reason;  // why it was chosen, for the log
    std::string limits;  // what the windows cannot do on it; empty when nothing is lost
};

// Linux: X11 wherever the session offers it, XWayland included, since a Wayland client can neither
// place its own windows nor keep them above others; Wayland where it alone is offered; the
// backend QT_QPA_PLATFORM names when the user set it. The chosen one must answer. Sets
// QT_QPA_PLATFORM for the windows unless the user did (a restarted program, which inherits the
// variable, chooses afresh): call it before any thread is started.
// The error says why no window can be shown. Windows: the desktop, always there.
Result<DisplayChoice> choose_display();

}  // namespace belvarro::platform
