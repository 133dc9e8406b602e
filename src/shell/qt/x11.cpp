#include "shell/qt/x11.h"

#include "shell/work_area.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QRect>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QWidget>
#endif

#include <optional>
#include <string>

#if QT_CONFIG(xcb)
#include <xcb/sync.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#endif

namespace belvarro::shell::qt::x11 {

#if QT_CONFIG(xcb)

namespace {

constexpr xcb_atom_t k_no_atom = XCB_ATOM_NONE;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : k_no_atom;
}

// Qt's own connection to the X server; none when Qt does not use X11.
xcb_connection_t* connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The 32-bit values of a list property of type `type`, from its reply; none when it is not set.
std::optional<std::vector<uint32_t>> values_of(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / static_cast<int>(sizeof(uint32_t));
    return std::vector<uint32_t>(values, values + count);
}

// The screen Qt uses: the number after the dot of the display name, 0 without one.
int screen_number() {
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype dot = display.lastIndexOf('.');
    return dot > display.lastIndexOf(':') ? display.mid(dot + 1).toInt() : 0;
}

// That screen of the connection (the first, should the server have no such screen).
const xcb_screen_t* qt_screen(xcb_connection_t* c) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    const xcb_screen_t* first = it.data;
    for (int n = screen_number(); n > 0 && it.rem > 0; --n) xcb_screen_next(&it);
    return it.rem > 0 ? it.data : first;
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    return xcb_get_property(c, 0, window, property, type, 0, 1024);
}

// The atoms of the list property `property` of `window`; none when it is not set.
std::vector<xcb_atom_t> atom_list(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    return values_of(c, ask_property(c, window, property, XCB_ATOM_ATOM), XCB_ATOM_ATOM).value_or(std::vector<xcb_atom_t>{});
}

xcb_sync_int64_t sync_value(int64_t v) {
    return {static_cast<int32_t>(v >> 32), static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xffffffffu)};
}

// The frame counters of the program's windows. Each counter rests at an even value; a frame takes
// it to the next odd value while it is drawn and to the even one after (or to the value a
// compositing manager asked for, when that is higher).
class FrameSync final : public QObject, public QAbstractNativeEventFilter {
public:
    FrameSync(xcb_connection_t* c, QObject* parent)
        : QObject(parent),
          m_c(c),
          m_counter_property(atom(c, "_NET_WM_SYNC_REQUEST_COUNTER")),
          m_protocols(atom(c, "WM_PROTOCOLS")),
          m_sync_request(atom(c, "_NET_WM_SYNC_REQUEST")),
          m_frame_drawn(atom(c, "_NET_WM_FRAME_DRAWN")),
          m_frame_timings(atom(c, "_NET_WM_FRAME_TIMINGS")) {
        qGuiApp->installNativeEventFilter(this);
    }

    ~FrameSync() override {
        for (const auto& [window, counter] : m_windows) xcb_sync_destroy_counter(m_c, counter.counter);
        xcb_flush(m_c);
    }

    xcb_connection_t* connection() const { return m_c; }

    void hold(QWidget& widget) {
        QWindow& window = *widget.windowHandle();
        const auto id = static_cast<xcb_window_t>(window.winId());
        auto it = m_windows.find(&window);
        // Qt made the native window again (its flags changed): the old counter went with the old one.
        if (it != m_windows.end() && it->second.window != id) it = forget(it);
        if (it == m_windows.end()) {
            const std::optional<Counter> added = add(window, id);
            if (!added) return;
            it = m_windows.emplace(&window, *added).first;
            // Qt asks a widget for its frames on the widget itself, and the window for those the
            // window system asks for.
            widget.installEventFilter(this);
        }
        if (it->second.value % 2 == 0) set(it->second, it->second.value + 1);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (!window) {
            if (auto* widget = qobject_cast<QWidget*>(watched)) window = widget->windowHandle();
            if (!window || event->type() == QEvent::PlatformSurface || event->type() == QEvent::Expose) return false;
        }
        if (event->type() == QEvent::PlatformSurface) {
            const auto kind = static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType();
            if (kind == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
                if (auto it = m_windows.find(window); it != m_windows.end()) forget(it);
            return false;
        }
        // Qt paints and presents a window within these: the window's own (the window system's
        // exposures) and its widget's update requests.
        if (event->type() != QEvent::UpdateRequest && event->type() != QEvent::Expose) return false;
        auto it = m_windows.find(window);
        if (it == m_windows.end() || it->second.drawing) return false;
        if (it->second.value % 2 == 0) set(it->second, it->second.value + 1);
        it->second.drawing = true;
        // Delivered here rather than by Qt, so that the end of the frame is known.
        watched->event(event);
        if (it = m_windows.find(window); it != m_windows.end()) {
            Counter& counter = it->second;
            counter.drawing = false;
            int64_t done = counter.value + 1;
            if (counter.requested > done) done = counter.requested + counter.requested % 2;
            counter.requested = 0;
            set(counter, done);
        }
        return true;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
        auto it = std::find_if(m_windows.begin(), m_windows.end(),
                               [m](const auto& entry) { return entry.second.window == m->window; });
        if (it == m_windows.end() || m->format != 32) return false;
        // The compositing manager's report of each frame it showed: nothing here reads it, and Qt
        // would log every one as a message it does not handle.
        if (m->type == m_frame_drawn || m->type == m_frame_timings) return true;
        // A request of the extended form (data[4] set) names the value to answer with once the
        // window has drawn itself at its new size; Qt answers on its own counter too.
        if (m->type == m_protocols && m->data.data32[0] == m_sync_request && m->data.data32[4] != 0) {
            const int64_t wanted = (static_cast<int64_t>(m->data.data32[3]) << 32) | m->data.data32[2];
            it->second.requested = std::max(it->second.requested, wanted);
            // A resize that does not change the size brings no frame: one is asked for, so that
            // the window manager is not left waiting.
            if (!it->second.drawing) it->first->requestUpdate();
        }
        return false;
    }

private:
    struct Counter {
        xcb_window_t window;
        xcb_sync_counter_t counter;
        int64_t value;
        int64_t requested;
        bool drawing;
    };

    std::optional<Counter> add(QWindow& window, xcb_window_t id) {
        if (m_counter_property == k_no_atom) return std::nullopt;
        // Qt sets its counter when the X server has the SYNC extension; without it there is nothing
        // to draw in step with.
        const auto qt_counters = values_of(m_c, ask_property(m_c, id, m_counter_property, XCB_ATOM_CARDINAL), XCB_ATOM_CARDINAL);
        if (!qt_counters || qt_counters->empty()) return std::nullopt;
        Counter counter{id, xcb_generate_id(m_c), 0, 0, false};
        xcb_sync_create_counter(m_c, counter.counter, sync_value(0));
        const uint32_t both[2] = {qt_counters->front(), counter.counter};
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, m_counter_property, XCB_ATOM_CARDINAL, 32, 2, both);
        xcb_flush(m_c);
        window.installEventFilter(this);
        QObject::connect(&window, &QObject::destroyed, this, [this, key = &window] {
            if (auto it = m_windows.find(key); it != m_windows.end()) forget(it);
        });
        return counter;
    }

    std::map<QWindow*, Counter>::iterator forget(std::map<QWindow*, Counter>::iterator it) {
        xcb_sync_destroy_counter(m_c, it->second.counter);
        xcb_flush(m_c);
        return m_windows.erase(it);
    }

    void set(Counter& counter, int64_t value) {
        counter.value = value;
        xcb_sync_set_counter(m_c, counter.counter, sync_value(value));
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c;
    xcb_atom_t m_counter_property, m_protocols, m_sync_request, m_frame_drawn, m_frame_timings;
    std::map<QWindow*, Counter> m_windows;
};

}  // namespace

void draw_in_step_with_compositor(QWidget& widget) {
    xcb_connection_t* c = connection();
    if (!c || !widget.windowHandle()) return;
    const xcb_query_extension_reply_t* sync = xcb_get_extension_data(c, &xcb_sync_id);
    if (!sync || !sync->present) return;
    // One per application (a test may make several, one after the other).
    static QPointer<FrameSync> frames;
    if (!frames || frames->connection() != c) frames = new FrameSync(c, qGuiApp);
    frames->hold(widget);
}

void keep_out_of_taskbar(QWindow& window) {
    xcb_connection_t* c = connection();
    if (!c) return;
    // One connection per process, and the atoms live as long as the X server.
    static const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    static const xcb_atom_t skip_taskbar = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == k_no_atom || skip_taskbar == k_no_atom) return;

    const auto id = static_cast<xcb_window_t>(window.winId());
    const std::vector<xcb_atom_t> states = atom_list(c, id, state);
    if (std::find(states.begin(), states.end(), skip_taskbar) != states.end()) return;
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &skip_taskbar);
    xcb_flush(c);
}

void refuse_focus(QWindow& window) {
    xcb_connection_t* c = connection();
    if (!c) return;
    static const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    static const xcb_atom_t take_focus = atom(c, "WM_TAKE_FOCUS");
    if (protocols == k_no_atom || take_focus == k_no_atom) return;

    const auto id = static_cast<xcb_window_t>(window.winId());
    std::vector<xcb_atom_t> kept = atom_list(c, id, protocols);
    if (std::erase(kept, take_focus) == 0) return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, protocols, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(kept.size()), kept.data());
    xcb_flush(c);
}

void mark_as_notification(QWindow& window) {
    xcb_connection_t* c = connection();
    if (!c) return;
    static const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE");
    // The first type a window manager knows is the one it takes.
    static const xcb_atom_t types[] = {atom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                                       atom(c, "_NET_WM_WINDOW_TYPE_UTILITY")};
    if (type == k_no_atom || types[0] == k_no_atom || types[1] == k_no_atom) return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), type,
                        XCB_ATOM_ATOM, 32, 2, types);
    xcb_flush(c);
}

bool compositor_running() {
    xcb_connection_t* c = connection();
    if (!c) return false;
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen_number());
    const xcb_atom_t cm = atom(c, selection.c_str());
    if (cm == k_no_atom) return false;
    const auto cookie = xcb_get_selection_owner(c, cm);
    std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> reply(xcb_get_selection_owner_reply(c, cookie, nullptr));
    return reply && reply->owner != XCB_NONE;
}

std::optional<QRect> work_area(const QRect& monitor) {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    static const xcb_atom_t client_list = atom(c, "_NET_CLIENT_LIST");
    static const xcb_atom_t strut_partial = atom(c, "_NET_WM_STRUT_PARTIAL");
    static const xcb_atom_t strut = atom(c, "_NET_WM_STRUT");
    static const xcb_atom_t workarea = atom(c, "_NET_WORKAREA");
    if (client_list == k_no_atom || strut_partial == k_no_atom || strut == k_no_atom || workarea == k_no_atom)
        return std::nullopt;
    const xcb_screen_t* screen = qt_screen(c);
    const int64_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    const shell::ScreenRect area{monitor.x(), monitor.y(), monitor.width(), monitor.height()};
    const auto to_rect = [](const shell::ScreenRect& r) {
        return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height));
    };

    const auto clients = values_of(c, ask_property(c, screen->root, client_list, XCB_ATOM_WINDOW), XCB_ATOM_WINDOW);
    if (clients) {
        // Every request first, then the replies: one round trip for all the clients.
        std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
        asked.reserve(clients->size());
        for (const uint32_t id : *clients)
            asked.emplace_back(ask_property(c, id, strut_partial, XCB_ATOM_CARDINAL),
                               ask_property(c, id, strut, XCB_ATOM_CARDINAL));
        std::vector<shell::Strut> struts;
        for (const auto& [partial_cookie, whole_cookie] : asked) {
            const auto partial = values_of(c, partial_cookie, XCB_ATOM_CARDINAL);
            const auto whole = values_of(c, whole_cookie, XCB_ATOM_CARDINAL);
            const auto& v = partial ? *partial : std::vector<uint32_t>{};
            if (v.size() >= 12) {
                struts.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]});
            } else if (whole && whole->size() >= 4) {
                const auto& w = *whole;
                struts.push_back(shell::whole_edge_strut(w[0], w[1], w[2], w[3], width, height));
            }
        }
        return to_rect(shell::free_area(area, width, height, struts));
    }

    // No window manager: the work area someone set on the root window, of the first desktop.
    const auto work = values_of(c, ask_property(c, screen->root, workarea, XCB_ATOM_CARDINAL), XCB_ATOM_CARDINAL);
    if (!work || work->size() < 4) return std::nullopt;
    const QRect published(static_cast<int>((*work)[0]), static_cast<int>((*work)[1]), static_cast<int>((*work)[2]),
                          static_cast<int>((*work)[3]));
    return published.intersected(monitor);
}

std::string window_manager_name() {
    xcb_connection_t* c = connection();
    if (!c) return {};
    static const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    static const xcb_atom_t name = atom(c, "_NET_WM_NAME");
    static const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    if (check == k_no_atom || name == k_no_atom) return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The check window names the window manager that runs now (another may have replaced it).
    const auto on_root = xcb_get_property(c, 0, screen->root, check, XCB_ATOM_WINDOW, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> wm(xcb_get_property_reply(c, on_root, nullptr));
    if (!wm || wm->type != XCB_ATOM_WINDOW || xcb_get_property_value_length(wm.get()) < 4) return {};
    const xcb_window_t id = *static_cast<const xcb_window_t*>(xcb_get_property_value(wm.get()));
    const auto named = xcb_get_property(c, 0, id, name, utf8, 0, 64);
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> text(xcb_get_property_reply(c, named, nullptr));
    if (!text || text->type != utf8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(text.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(text.get())));
}

std::optional<uint32_t> configure(QWindow& window, const QRect& native, bool place) {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    const uint16_t size_mask = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
    const int32_t placed[] = {native.x(), native.y(), std::max(1, native.width()), std::max(1, native.height())};
    const uint16_t mask = place ? uint16_t(XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | size_mask) : size_mask;
    const auto cookie = xcb_configure_window(c, static_cast<xcb_window_t>(window.winId()), mask,
                                             place ? placed : placed + 2);
    xcb_flush(c);
    return cookie.sequence;
}

std::optional<QRect> server_geometry(QWindow& window) {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto size_cookie = xcb_get_geometry(c, id);
    const auto place_cookie = xcb_translate_coordinates(c, id, root, 0, 0);
    std::unique_ptr<xcb_get_geometry_reply_t, FreeReply> size(xcb_get_geometry_reply(c, size_cookie, nullptr));
    std::unique_ptr<xcb_translate_coordinates_reply_t, FreeReply> place(
        xcb_translate_coordinates_reply(c, place_cookie, nullptr));
    if (!size || !place) return std::nullopt;
    return QRect(place->dst_x, place->dst_y, size->width, size->height);
}

std::optional<uint32_t> configure_notify_sequence(const QByteArray& type, const void* message, uintptr_t id) {
    if (type != "xcb_generic_event_t" || !message) return std::nullopt;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The high bit marks an event the window manager sent (ICCCM's synthetic ConfigureNotify).
    if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) return std::nullopt;
    if (static_cast<const xcb_configure_notify_event_t*>(message)->window != id) return std::nullopt;
    // xcb widens the event's 16-bit sequence number to the connection's full count.
    return event->full_sequence;
}

#else

void draw_in_step_with_compositor(QWidget&) {}
void keep_out_of_taskbar(QWindow&) {}
void refuse_focus(QWindow&) {}
void mark_as_notification(QWindow&) {}
bool compositor_running() { return true; }
std::optional<QRect> work_area(const QRect&) { return std::nullopt; }
std::string window_manager_name() { return {}; }
std::optional<uint32_t> configure(QWindow&, const QRect&, bool) { return std::nullopt; }
std::optional<QRect> server_geometry(QWindow&) { return std::nullopt; }
std::optional<uint32_t> configure_notify_sequence(const QByteArray&, const void*, uintptr_t) { return std::nullopt; }

#endif

}  // namespace belvarro::shell::qt::x11
