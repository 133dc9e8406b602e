#pragma once

// Window-manager hints that Qt has no window flag for, set through the X11 connection Qt itself
// uses (the EWMH properties that window managers and panels read). Elsewhere they do nothing.

class QWindow;

namespace belvarro::shell::qt::x11 {

// Adds _NET_WM_STATE_SKIP_TASKBAR to the state of `window`, which must not be mapped yet: the
// window manager reads the state when it maps the window, and Qt merges its own states into
// what is there. UI thread.
void keep_out_of_taskbar(QWindow& window);

}  // namespace belvarro::shell::qt::x11
