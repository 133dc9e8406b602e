#include "app/splash.h"

#include "common/log.h"

#include <algorithm>
#include <cstdio>

namespace belvarro::app {

std::string splash_url_text(const std::string& path) {
    std::string text = path;
    if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // "file:///" already carries the root slash of a POSIX path.
    if (!text.empty() && text.front() == '/') text.erase(0, 1);
    return "file:///" + text;
}

std::string encode_file_url(const std::string& url_text) {
    std::string out;
    out.reserve(url_text.size());
    for (unsigned char c : url_text) {
        bool keep = c > 0x20 && c < 0x7f && c != '%' && c != '#' && c != '?' && c != '"' && c != '<' &&
                    c != '>' && c != '`' && c != '{' && c != '}' && c != '^' && c != '|' && c != '\\';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

shell::WindowOptions splash_window_options(const std::string& url, const shell::Monitor& monitor,
                                           bool composited) {
    shell::WindowOptions o;
    o.label = k_splash_label;
    o.url = url;
    o.title = "Loading...";
    const double width = static_cast<double>(monitor.size.width) / monitor.scale_factor;
    const double height = static_cast<double>(monitor.size.height) / monitor.scale_factor;
    if (composited) {
        o.width = width;
        o.height = height;
        o.x = 0.0;
        o.y = 0.0;
    } else {
        // Where nothing composites, a transparent window shows black where it is transparent: a
        // splash over the whole monitor would black out the desktop. The card alone then, opaque
        // (the page draws it edge to edge in a window this small).
        o.width = std::min(k_splash_card_width, width);
        o.height = std::min(k_splash_card_height, height);
        o.x = (width - o.width) / 2;
        o.y = (height - o.height) / 2;
    }
    o.decorations = false;
    o.transparent = composited;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.resizable = false;
    o.shadow = false;
    o.visible = true;
    // From the first frame on: made click-through once shown, the window is unmapped and mapped
    // again, which window managers take as a new window (kwin never shows it again).
    o.ignore_cursor_events = true;
    return o;
}

Result<shell::WindowPtr> build_splash_window(shell::AppHandle& app) {
    auto path = app.resolve_resource(k_splash_resource);
    if (!path) return Error("Failed to resolve splash path: " + path.error().message());

    const std::string url_text = splash_url_text(*path);
    log::info(log::k_app, "Loading splash from: {}", url_text);

    auto monitor = app.primary_monitor();
    if (!monitor) return Error("Failed to get primary monitor: " + monitor.error().message());
    if (!monitor->has_value()) return Error("No primary monitor found");

    const bool composited = app.composited();
    if (composited) log::info(log::k_app, "Splash covers the primary monitor, see-through");
    else log::info(log::k_app, "No compositor runs: the splash is an opaque card in the middle of the primary monitor");

    auto window = app.build_window(splash_window_options(encode_file_url(url_text), **monitor, composited));
    if (!window) return Error("Failed to create splash window: " + window.error().message());
    return window;
}

}  // namespace belvarro::app
