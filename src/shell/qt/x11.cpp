#include "shell/qt/x11.h"

#include <QGuiApplication>
#include <QWindow>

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

// The atoms of the list property `property` of `window`; none when it is not set.
std::vector<xcb_atom_t> atom_list(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    const auto cookie = xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return {};
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / static_cast<int>(sizeof(xcb_atom_t));
    return std::vector<xcb_atom_t>(atoms, atoms + count);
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
    // The screen Qt uses: the number after the dot of the display name, 0 without one.
    int screen = 0;
    const QByteArray display = qgetenv("DISPLAY");
    if (const qsizetype dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':')) screen = display.mid(dot + 1).toInt();
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
    const xcb_atom_t cm = atom(c, selection.c_str());
    if (cm == k_no_atom) return false;
    const auto cookie = xcb_get_selection_owner(c, cm);
    std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> reply(xcb_get_selection_owner_reply(c, cookie, nullptr));
    return reply && reply->owner != XCB_NONE;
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

#else

void keep_out_of_taskbar(QWindow&) {}
void refuse_focus(QWindow&) {}
void mark_as_notification(QWindow&) {}
bool compositor_running() { return true; }
std::string window_manager_name() { return {}; }

#endif

}  // namespace belvarro::shell::qt::x11
