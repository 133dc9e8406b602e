/*
 * Acts as the window manager of an X display so that a test decides when and how each move or
 * resize is answered. A background thread maps windows at once but queues their configure
 * requests; the caller then grants, refuses or alters them from the front of the queue, in arrival
 * order. The queue is shared under a mutex, with a condition variable waking waiters. Separately,
 * a Qt native event filter records the configure notifications that reach the application, so a
 * test can wait for the outcome of an answer.
 */
#include "held_wm.h"

#include <QByteArray>

#include <poll.h>

#include <cstdlib>
#include <memory>

namespace belvarro::shell_test {

namespace {

// xcb allocates events, errors and replies with malloc, so they must be released with free, not
// delete.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};

constexpr uint16_t k_place = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
constexpr uint16_t k_size = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;

}  // namespace

HeldWm::HeldWm() {
    m_c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(m_c)) {
        m_problem = "could not connect to the X server on $DISPLAY";
        return;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    // Redirect makes the server hand map and configure requests for the root's children to this
    // client instead of carrying them out. Only one client at a time may select it on a window.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    const auto cookie = xcb_change_window_attributes_checked(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
    // Waits for the server's verdict, so a refusal is known before the constructor returns.
    if (std::unique_ptr<xcb_generic_error_t, FreeReply> error(xcb_request_check(m_c, cookie)); error) {
        m_problem = "another window manager has the screen";
        return;
    }
    // Started last, once the root and event mask are in place. After either early return no thread
    // exists, which is why the destructor tests joinable.
    m_thread = std::thread([this] { run(); });
}

HeldWm::~HeldWm() {
    m_stop = true;
    // The thread reads from the connection, so it must end before the disconnect.
    if (m_thread.joinable()) m_thread.join();
    if (m_c) xcb_disconnect(m_c);
}

void HeldWm::run() {
    while (!m_stop) {
        // Empties xcb's own queue before polling, since events already read from the socket would
        // not wake poll.
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            std::unique_ptr<xcb_generic_event_t, FreeReply> owned(event);
            // The top bit marks events sent by another client; clearing it leaves the plain event
            // code.
            switch (event->response_type & 0x7f) {
            case XCB_MAP_REQUEST:
                // A redirected map does not happen until the manager maps the window itself.
                xcb_map_window(m_c, reinterpret_cast<xcb_map_request_event_t*>(event)->window);
                xcb_flush(m_c);
                break;
            case XCB_CONFIGURE_REQUEST: {
                const auto* r = reinterpret_cast<xcb_configure_request_event_t*>(event);
                std::lock_guard lock(m_mutex);
                // Keeps only the position and size bits, so stacking and border changes are
                // dropped from the held request.
                m_held.push_back({r->window, static_cast<uint16_t>(r->value_mask & (k_place | k_size)),
                                  {r->x, r->y, r->width, r->height}});
                m_changed.notify_all();
                break;
            }
            default: break;
            }
        }
        if (xcb_connection_has_error(m_c)) return;
        pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
        // The 20 ms limit lets the loop notice m_stop even when no events arrive.
        poll(&p, 1, 20);
    }
}

// Returns a copy and leaves the request queued. One already held is found at once; nullopt means
// the time ran out. The predicate runs with the mutex held, so it must not call back into methods
// that lock it.
std::optional<HeldWm::Request> HeldWm::wait_for(const std::function<bool(const Request&)>& which,
                                                 std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    std::optional<Request> found;
    m_changed.wait_for(lock, bound, [&] {
        for (const Request& r : m_held)
            if (which(r)) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<HeldWm::Request> HeldWm::take_front_if(const std::function<bool(const Request&)>& which) {
    std::lock_guard lock(m_mutex);
    if (m_held.empty() || !which(m_held.front())) return std::nullopt;
    Request r = m_held.front();
    m_held.pop_front();
    return r;
}

void HeldWm::configure(xcb_window_t window, uint16_t mask, const Geometry& g) {
    // The server expects values packed in ascending bit order, without gaps. A mask of X and width
    // sends two values, x then width.
    uint32_t values[4];
    int n = 0;
    if (mask & XCB_CONFIG_WINDOW_X) values[n++] = static_cast<uint32_t>(g.x);
    if (mask & XCB_CONFIG_WINDOW_Y) values[n++] = static_cast<uint32_t>(g.y);
    if (mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = static_cast<uint32_t>(g.width);
    if (mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = static_cast<uint32_t>(g.height);
    xcb_configure_window(m_c, window, mask, values);
}

// Stops at the first request that does not match, even if later ones would, so requests are not
// answered out of order. Returns how many were granted.
int HeldWm::grant_while(const std::function<bool(const Request&)>& which) {
    int n = 0;
    while (auto r = take_front_if(which)) {
        configure(r->window, r->mask, r->asked);
        ++n;
    }
    xcb_flush(m_c);
    return n;
}

int HeldWm::refuse_all() {
    int n = 0;
    while (auto r = take_front_if([](const Request&) { return true; })) {
        const auto g = server_geometry(r->window);
        // The window has gone, so its request is discarded and not counted.
        if (!g) continue;
        // Leaves the window as it is and tells its client the current geometry in root
        // coordinates, the customary way for a manager to turn a request down.
        xcb_configure_notify_event_t told{};
        told.response_type = XCB_CONFIGURE_NOTIFY;
        told.event = r->window;
        told.window = r->window;
        told.above_sibling = XCB_NONE;
        told.x = static_cast<int16_t>(g->x);
        told.y = static_cast<int16_t>(g->y);
        told.width = static_cast<uint16_t>(g->width);
        told.height = static_cast<uint16_t>(g->height);
        xcb_send_event(m_c, 0, r->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&told));
        ++n;
    }
    xcb_flush(m_c);
    return n;
}

int HeldWm::change_all(Geometry instead) {
    int n = 0;
    while (auto r = take_front_if([](const Request&) { return true; })) {
        // The original mask still applies: a request for size alone takes only the width and
        // height of the replacement.
        configure(r->window, r->mask, instead);
        ++n;
    }
    xcb_flush(m_c);
    return n;
}

std::optional<Geometry> HeldWm::server_geometry(xcb_window_t window) {
    const auto g_cookie = xcb_get_geometry(m_c, window);
    // Geometry positions are relative to the parent, so the window's origin is translated to the
    // root. Both requests go out before either reply is awaited, saving a round trip.
    const auto t_cookie = xcb_translate_coordinates(m_c, window, m_root, 0, 0);
    std::unique_ptr<xcb_get_geometry_reply_t, FreeReply> g(xcb_get_geometry_reply(m_c, g_cookie, nullptr));
    std::unique_ptr<xcb_translate_coordinates_reply_t, FreeReply> t(
        xcb_translate_coordinates_reply(m_c, t_cookie, nullptr));
    if (!g || !t) return std::nullopt;
    return Geometry{t->dst_x, t->dst_y, g->width, g->height};
}

bool ConfigureReports::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // Ignoring the top bit records both real notifications and those sent by a manager, such as
    // the ones from refuse_all.
    if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) return false;
    const auto* c = static_cast<const xcb_configure_notify_event_t*>(message);
    std::lock_guard lock(m_mutex);
    m_seen.emplace_back(c->window, Geometry{c->x, c->y, c->width, c->height});
    m_changed.notify_all();
    // Returning false lets Qt go on to handle the event itself.
    return false;
}

// Take this before an action and pass it to wait_for as after, so that earlier reports are not
// mistaken for its result.
std::size_t ConfigureReports::count() {
    std::lock_guard lock(m_mutex);
    return m_seen.size();
}

std::optional<Geometry> ConfigureReports::wait_for(xcb_window_t window, std::size_t after,
                                                   const std::function<bool(const Geometry&)>& which,
                                                   std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    std::optional<Geometry> found;
    m_changed.wait_for(lock, bound, [&] {
        // With after at 3, the reports at indices 0 to 2 are skipped; one that arrived before the
        // wait began still counts.
        for (std::size_t i = after; i < m_seen.size(); ++i)
            if (m_seen[i].first == window && which(m_seen[i].second)) {
                found = m_seen[i].second;
                return true;
            }
        return false;
    });
    return found;
}

}  // namespace belvarro::shell_test
