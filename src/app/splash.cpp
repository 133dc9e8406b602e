#include "app/splash.h"

#include "common/log.h"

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

shell::WindowOptions splash_window_options(const std::string& url, const shell::Monitor& monitor) {
    shell::WindowOptions o;
    o.label = k_splash_label;
    o.url = url;
    o.title = "Loading...";
    o.width = static_cast<double>(monitor.size.width) / monitor.scale_factor;
    o.height = static_cast<double>(monitor.size.height) / monitor.scale_factor;
    o.x = 0.0;
    o.y = 0.0;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.resizable = false;
    o.shadow = false;
    o.visible = true;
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

    auto window = app.build_window(splash_window_options(encode_file_url(url_text), **monitor));
    if (!window) return Error("Failed to create splash window: " + window.error().message());

    // Without it the splash takes mouse input; that is no reason to stop.
    (void)(*window)->set_ignore_cursor_events(true);
    return window;
}

}  // namespace belvarro::app
