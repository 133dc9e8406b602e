#pragma once

// Desktop coordinates. The places the program and its pages deal in (window positions, monitor
// rectangles, the cursor) are physical pixels measured from the top-left corner of the primary
// monitor, as Windows measures them. X11 measures from the top-left corner of the whole screen,
// which is another place as soon as the primary monitor is not the left-most and top-most one;
// and Qt's device-independent pixels keep each screen's top-left corner where it lies natively and
// scale from there, so that at a fractional scale most physical places have no device-independent
// value of their own. The conversions between the three live here. UI thread.

#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <QPoint>
#include <QRect>

class QScreen;

namespace belvarro::shell::qt::desktop {

// The primary monitor's top-left corner in window-system pixels; (0, 0) without one.
QPoint origin();

// A screen's rectangle in window-system pixels.
QRect native_geometry(const QScreen& screen);

// The part of a screen that panels leave free, window-system pixels. Where Qt gives the whole
// screen (under X11 it does so for each of several RandR monitors), what the desktop publishes
// about its panels decides.
QRect native_work_area(const QScreen& screen);

// The screen holding a window-system point (the primary one when none does, or none at all).
const QScreen* screen_at_native(QPoint native);

// A window-system rectangle in device-independent pixels, mapped as Qt maps it on the screen that
// holds its centre.
QRect to_logical(const QRect& native);

// A device-independent point in window-system pixels, mapped on the screen that holds it.
QPoint to_native(QPoint logical);

// Desktop position of a window-system point, and back.
inline PhysicalPosition from_native(QPoint native) {
    const QPoint o = origin();
    return {native.x() - o.x(), native.y() - o.y()};
}
inline QPoint native_of(PhysicalPosition p) { return QPoint(p.x, p.y) + origin(); }

// The monitor as the program sees it: desktop coordinates, physical pixels.
Monitor monitor_of(const QScreen& screen);
nlohmann::json monitor_json(const Monitor& m);

}  // namespace belvarro::shell::qt::desktop
