#include "shell/qt/x11.h"

#include "shell/work_area.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QRect>
#include <QWindow>

#include <optional>
#include <string>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

}  // namespace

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
