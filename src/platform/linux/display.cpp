#include "platform/display.h"

#include "platform/platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace belvarro::platform {

namespace {

constexpr const char* k_hint = " (start the program on a desktop, or under xvfb-run)";

constexpr const char* k_wayland_limits =
    "the toasts are not placed at the bottom right above the taskbar nor stacked there, the splash may "
    "not cover the primary monitor and the countdown may not stay above other windows (a Wayland "
    "client can neither place its own windows nor keep them on top)";

// Set beside QT_QPA_PLATFORM when the program made the choice itself. A restarted program inherits
// both; finding its own mark on the same value, it chooses afresh (the session may have changed)
// instead of taking the earlier choice for the user's.
constexpr const char* k_own_choice = "BELVARRO_CHOSEN_QPA_PLATFORM";

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool variable_set(const char* name) { return std::getenv(name) != nullptr; }

// Opens a connection to the X server that `display` names (with the user's Xauthority): the
// server's answer to the connection set-up is what says it is there. One that answers is kept
// open for the life of the process: an X server whose last client leaves resets (Xvfb, as
// xvfb-run starts it, does), and the windows' own connection would wait half a second for that.
Status x11_answers(const std::string& display) {
    if (display.empty()) return Error(variable_set("DISPLAY") ? "DISPLAY is empty" : "DISPLAY is not set");
    static xcb_connection_t* kept = nullptr;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const int code = xcb_connection_has_error(connection);
    if (code == 0) {
        if (kept) xcb_disconnect(kept);
        kept = connection;
        return {};
    }
    xcb_disconnect(connection);
    switch (code) {
        case XCB_CONN_ERROR: return Error("the X display \"" + display + "\" does not answer");
        case XCB_CONN_CLOSED_PARSE_ERR: return Error("\"" + display + "\" is not an X display name");
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return Error("the X display \"" + display + "\" has no such screen");
        default:
            return Error("the X display \"" + display + "\" refused the connection (xcb error " +
                         std::to_string(code) + ")");
    }
}

// Connects to the compositor's socket and hangs up; libwayland finds it the same way.
Status wayland_answers(const std::string& name) {
    if (name.empty()) return Error(variable_set("WAYLAND_DISPLAY") ? "WAYLAND_DISPLAY is empty" : "WAYLAND_DISPLAY is not set");
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty()) return Error("XDG_RUNTIME_DIR is not set, so the Wayland display \"" + name + "\" cannot be found");
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Error("the Wayland socket path " + path + " is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("no socket for the Wayland display: " + system_error_text(last_error_code()));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int code = last_error_code();
    ::close(fd);
    if (!connected) return Error("the Wayland display " + path + " does not answer: " + system_error_text(code));
    return {};
}

// The backend names of QT_QPA_PLATFORM, each tried in turn ("wayland;xcb"), options cut
// ("xcb:foo=bar").
std::vector<std::string> backends(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const auto end = list.find(';');
        std::string_view entry = list.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) names.emplace_back(entry);
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return names;
}

Result<DisplayChoice> user_choice(const std::string& platform) {
    const std::string why = "QT_QPA_PLATFORM=" + platform + " is set";
    std::string failures;
    for (const auto& name : backends(platform)) {
        Status answers;
        DisplayChoice choice;
        if (name == "xcb") {
            answers = x11_answers(variable("DISPLAY"));
            choice = {"X11", why, ""};
        } else if (name.rfind("wayland", 0) == 0) {
            answers = wayland_answers(variable("WAYLAND_DISPLAY"));
            choice = {"Wayland", why, k_wayland_limits};
        } else {
            // offscreen, vnc, eglfs, ...: nothing to ask beforehand.
            return DisplayChoice{name, why, ""};
        }
        if (answers) return choice;
        failures += (failures.empty() ? "" : "; ") + answers.error().message();
    }
    if (failures.empty()) return DisplayChoice{platform, why, ""};
    return Error("no display: " + failures + ", and " + why + k_hint);
}

}  // namespace

// Sets QT_QPA_PLATFORM to the program's own choice, marked as such.
void set_own_choice(const char* backend) {
    ::setenv("QT_QPA_PLATFORM", backend, 1);
    ::setenv(k_own_choice, backend, 1);
}

Result<DisplayChoice> choose_display() {
    std::string platform = variable("QT_QPA_PLATFORM");
    const std::string own = variable(k_own_choice);
    if (variable_set(k_own_choice)) ::unsetenv(k_own_choice);
    if (!own.empty() && platform == own) {
        ::unsetenv("QT_QPA_PLATFORM");
        platform.clear();
    }
    if (!platform.empty()) return user_choice(platform);

    const std::string x11 = variable("DISPLAY");
    const std::string wayland = variable("WAYLAND_DISPLAY");
    const Status x11_status = x11_answers(x11);
    if (x11_status) {
        set_own_choice("xcb");
        if (wayland.empty()) return DisplayChoice{"X11", "DISPLAY=" + x11 + " answers", ""};
        return DisplayChoice{"X11",
                             "the session offers X11 (DISPLAY=" + x11 + ") beside Wayland (WAYLAND_DISPLAY=" +
                                 wayland + "), and on X11 the windows can place themselves and stay on top",
                             ""};
    }
    if (wayland.empty()) return Error("no display: " + x11_status.error().message() + k_hint);
    const Status wayland_status = wayland_answers(wayland);
    if (!wayland_status) {
        return Error("no display: " + wayland_status.error().message() +
                     (x11.empty() ? "" : ", and " + x11_status.error().message()) + k_hint);
    }
    set_own_choice("wayland");
    if (!variable_set("DISPLAY"))
        return DisplayChoice{"Wayland", "the session offers Wayland alone (WAYLAND_DISPLAY=" + wayland + ")", k_wayland_limits};
    return DisplayChoice{"Wayland", "WAYLAND_DISPLAY=" + wayland + " answers and " + x11_status.error().message(),
                         k_wayland_limits};
}

}  // namespace belvarro::platform
