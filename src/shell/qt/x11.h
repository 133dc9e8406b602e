#pragma once

// Window-manager hints that Qt has no window flag for, set through the X11 connection Qt itself
// uses (the EWMH properties that window managers and panels read). Elsewhere they do nothing.

#include <cstdint>
#include <optional>
#include <string>

class QByteArray;
class QRect;
class QWidget;
class QWindow;

namespace belvarro::shell::qt::x11 {

// Adds _NET_WM_STATE_SKIP_TASKBAR to the state of `window`, which must not be mapped yet: the
// window manager reads the state when it maps the window, and Qt merges its own states into
// what is there. UI thread.
void keep_out_of_taskbar(QWindow& window);

// Takes WM_TAKE_FOCUS out of the protocols of `window`, which must not be mapped yet: with it, a
// window whose input hint is false still takes the focus when it is offered (ICCCM's globally
// active input), and xfwm4 offers it to every window it maps. UI thread.
void refuse_focus(QWindow& window);

// Makes `window`, not mapped yet, a notification (_NET_WM_WINDOW_TYPE_NOTIFICATION, then
// Qt::Tool's utility type for window managers that do not know it): shown above the others,
// never focused, and not hidden with its program's utility windows while another program is
// active, as kwin does. Qt sets the type again whenever the window's flags change. UI thread.
void mark_as_notification(QWindow& window);

// Draws the top-level `window` in step with a compositing manager that takes part (the extended form of
// _NET_WM_SYNC_REQUEST, as mutter and metacity have it): beside Qt's own counter the window gets a
// second one, odd while a frame is being drawn and even once it is complete, so that the
// compositing manager reads the window's contents only between frames. Without it mutter copies a
// window that has just been mapped and then drops the damage it has not read yet: a frame drawn
// in between, such as the web view's first one once the window shows, never reaches the screen.
// Call from the window's show event, before Qt maps it: the counter goes odd and the compositing
// manager shows the window once its first frame after the map is complete. Qt's requests for the
// window's sizes stay with Qt's counter for the window managers that read only that one. UI thread.
void draw_in_step_with_compositor(QWidget& window);

// Whether a compositing manager owns the _NET_WM_CM_S<screen> selection of Qt's screen: only then
// do the transparent parts of a window show what lies behind it. UI thread.
bool compositor_running();

// The part of `monitor` (root-window pixels) that the panels leave free, from what the desktop
// publishes: under a window manager (it lists its clients in _NET_CLIENT_LIST) the struts of those
// clients, each taken from the monitors whose edge it covers; without one, the work area
// (_NET_WORKAREA) within the monitor. None when Qt does not use X11 or neither is published.
// UI thread.
std::optional<QRect> work_area(const QRect& monitor);

// The name the running window manager gives itself (_NET_WM_NAME of its check window): "Xfwm4",
// "Mutter (Muffin)"..., empty when none runs or it gives none. UI thread.
std::string window_manager_name();

// Asks the X server (and through it the window manager) to give `window` the inner area `native`
// (window-system pixels), or with `place` false only its size, and answers the request's sequence
// number. None when Qt does not use X11. UI thread.
std::optional<uint32_t> configure(QWindow& window, const QRect& native, bool place);

// The inner area of `window` as the X server has it now (window-system pixels, from the root's
// corner); none when Qt does not use X11 or the window is gone. A round trip. UI thread.
std::optional<QRect> server_geometry(QWindow& window);

// For a native event (QWidget::nativeEvent's) that reports a new geometry of the window `id`
// (ConfigureNotify, the server's or the window manager's): the sequence number of the last
// request of ours the server had taken when it made the event. A request with a greater number
// was not answered by it.
std::optional<uint32_t> configure_notify_sequence(const QByteArray& type, const void* message, uintptr_t id);

}  // namespace belvarro::shell::qt::x11
