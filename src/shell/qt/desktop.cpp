/*
 * Finds the pixel geometry of the screens and converts places between Qt's and the window system's
 * coordinates. The conversions pick a screen by the point they are given, then scale by factor()
 * around that screen's native top-left corner. monitor_of combines the geometry, the work area and
 * the origin into the description that monitor_json writes out for pages.
 */
#include "shell/qt/desktop.h"

#include "shell/qt/x11.h"

#include <QGuiApplication>
#include <QScreen>
#include <qpa/qplatformscreen.h>

#include <algorithm>

namespace belvarro::shell::qt::desktop {

namespace {

// Qt's scale factor of a screen: its device pixel ratio less the window system's own.
double factor(const QScreen& screen) {
    // A ratio of 3 on a screen whose own ratio is 2 gives 1.5. Without a platform screen the own
    // ratio counts as 1.
    const QPlatformScreen* native = screen.handle();
    const double system = native ? native->devicePixelRatio() : 1.0;
    return system > 0 ? screen.devicePixelRatio() / system : screen.devicePixelRatio();
}

// A point in a gap between screens falls to the primary one; the result is null only when there is
// none.
const QScreen* screen_at_logical(QPoint logical) {
    for (const QScreen* s : QGuiApplication::screens())
        if (s->geometry().contains(logical)) return s;
    return QGuiApplication::primaryScreen();
}

}  // namespace

QRect native_geometry(const QScreen& screen) {
    if (const QPlatformScreen* native = screen.handle()) return native->geometry();
    return screen.geometry();
}

QRect native_work_area(const QScreen& screen) {
    const QPlatformScreen* native = screen.handle();
    if (!native) return screen.availableGeometry();
    const QRect whole = native->geometry();
    const QRect available = native->availableGeometry();
    // Equal rectangles can mean no panels or panels that Qt does not know of, hence the second
    // source.
    if (available != whole) return available;
    return x11::work_area(whole).value_or(available);
}

QPoint origin() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? native_geometry(*primary).topLeft() : QPoint();
}

const QScreen* screen_at_native(QPoint native) {
    for (const QScreen* s : QGuiApplication::screens())
        if (native_geometry(*s).contains(native)) return s;
    return QGuiApplication::primaryScreen();
}

QRect to_logical(const QRect& native) {
    const QScreen* s = screen_at_native(native.center());
    if (!s) return native;
    const double f = factor(*s);
    const QPoint o = native_geometry(*s).topLeft();
    // On a screen at (1920, 0) with factor 1.5, the corner (2220, 300) becomes (2120, 200) and the
    // size 600 x 450 becomes 400 x 300.
    return QRect((QPointF(native.topLeft() - o) / f).toPoint() + o, (QSizeF(native.size()) / f).toSize());
}

QPoint to_native(QPoint logical) {
    const QScreen* s = screen_at_logical(logical);
    if (!s) return logical;
    // The corner is the same in both systems, so it serves for both the subtraction and the
    // addition. Rounding means a round trip can be a pixel off.
    const QPoint o = native_geometry(*s).topLeft();
    return (QPointF(logical - o) * factor(*s)).toPoint() + o;
}

Monitor monitor_of(const QScreen& screen) {
    const QRect g = native_geometry(screen);
    const QRect a = native_work_area(screen);
    const QPoint o = origin();
    Monitor m;
    m.name = screen.name().toStdString();
    // This is the full device pixel ratio, not factor().
    m.scale_factor = screen.devicePixelRatio();
    // A monitor left of the primary gets a negative x: at native 0 with the origin at 1920 it is
    // -1920.
    m.position = {g.x() - o.x(), g.y() - o.y()};
    // Negative extents become 0, as the unsigned cast would turn them into huge sizes.
    m.size = {static_cast<uint32_t>(std::max(g.width(), 0)), static_cast<uint32_t>(std::max(g.height(), 0))};
    m.work_area_position = {a.x() - o.x(), a.y() - o.y()};
    m.work_area_size = {static_cast<uint32_t>(std::max(a.width(), 0)), static_cast<uint32_t>(std::max(a.height(), 0))};
    return m;
}

nlohmann::json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", {{"x", m.position.x}, {"y", m.position.y}}},
            {"size", {{"width", m.size.width}, {"height", m.size.height}}},
            {"scaleFactor", m.scale_factor},
            {"workArea",
             {{"position", {{"x", m.work_area_position.x}, {"y", m.work_area_position.y}}},
              {"size", {{"width", m.work_area_size.width}, {"height", m.work_area_size.height}}}}}};
}

}  // namespace belvarro::shell::qt::desktop
