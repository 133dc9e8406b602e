#pragma once

// The start-up splash window: a borderless, transparent, click-through window covering the
// primary monitor (where no compositor runs, an opaque card in its middle) and showing the
// resource page assets/splash.html. Built by set-up and, again,
// by show_splash_window.

#include "common/result.h"
#include "shell/shell.h"

#include <string>

namespace belvarro::app {

inline constexpr const char* k_splash_label = "splash";
inline constexpr const char* k_main_label = "main";
inline constexpr const char* k_splash_resource = "assets/splash.html";

// The URL text of a resolved resource path: the extended-length prefix \\?\ dropped, backslashes
// made forward slashes, then "file:///" in front (a leading slash of an absolute POSIX path is
// not doubled).
std::string splash_url_text(const std::string& path);

// The URL text with the bytes a URL cannot hold percent-encoded (blanks, '%', '#', '?', controls
// and non-ASCII bytes), as a URL parser writes it.
std::string encode_file_url(const std::string& url_text);

// The size of the splash where no compositor runs (logical pixels): the page's card, opaque.
inline constexpr double k_splash_card_width = 360;
inline constexpr double k_splash_card_height = 280;

// The window options of the splash for a primary monitor of `monitor.size` at its scale factor:
// click-through from its first frame; transparent over the whole monitor where the desktop
// composites (`composited`), otherwise the opaque card alone in the middle of the monitor.
shell::WindowOptions splash_window_options(const std::string& url, const shell::Monitor& monitor,
                                           bool composited = true);

// Resolves the page, logs "Loading splash from: <url>", finds the primary monitor, logs which of
// the two forms the splash takes (the desktop composites or not) and builds the window. Error texts:
// "Failed to resolve splash path: ", "Failed to get primary monitor: " (followed by the shell's
// text), "No primary monitor found", "Failed to create splash window: " (the shell's text).
Result<shell::WindowPtr> build_splash_window(shell::AppHandle& app);

}  // namespace belvarro::app
