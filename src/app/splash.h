#pragma once

// The start-up splash window: a borderless, transparent, click-through window covering the
// primary monitor and showing the resource page assets/splash.html. Built by set-up and, again,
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

// The window options of the splash for a primary monitor of `monitor.size` at its scale factor.
shell::WindowOptions splash_window_options(const std::string& url, const shell::Monitor& monitor);

// Resolves the page, logs "Loading splash from: <url>", finds the primary monitor and builds the
// window, then makes it click-through (silently skipped when the shell refuses). Error texts:
// "Failed to resolve splash path: ", "Failed to get primary monitor: " (followed by the shell's
// text), "No primary monitor found", "Failed to create splash window: " (the shell's text).
Result<shell::WindowPtr> build_splash_window(shell::AppHandle& app);

}  // namespace belvarro::app
