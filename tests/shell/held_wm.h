#pragma once

// A window manager that answers when it is told to: a client of the X server on $DISPLAY that
// takes the root window's substructure redirect, as every window manager does, so that the
// server hands it each configure request of the other clients instead of carrying it out. It
// maps windows at once and holds their configure requests in the order they came, until the
// test grants them (carries them out), refuses them (leaves the window as it is and says so,
// with the synthetic ConfigureNotify of ICCCM 4.1.5) or answers them with other figures. It does
// not reparent or decorate. Any thread.

#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace belvarro::shell_test {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

class HeldWm {
public:
    // A request as the window manager got it: the figures it did not ask for are the window's.
    struct Request {
        xcb_window_t window = 0;
        uint16_t mask = 0;  // XCB_CONFIG_WINDOW_{X,Y,WIDTH,HEIGHT} asked
        Geometry asked;
    };

    HeldWm();
    ~HeldWm();
    HeldWm(const HeldWm&) = delete;
    HeldWm& operator=(const HeldWm&) = delete;

    // Empty when it has the screen; else why not.
    const std::string& problem() const { return m_problem; }

    // Waits (at most `bound`) until a held request satisfies `which`, and answers it.
    std::optional<Request> wait_for(const std::function<bool(const Request&)>& which, std::chrono::milliseconds bound);
    // Carries out the held requests from the oldest on while `which` holds for them; how many.
    int grant_while(const std::function<bool(const Request&)>& which);
    int grant_all() { return grant_while([](const Request&) { return true; }); }
    // Leaves the window of each held request as it is, telling its client so.
    int refuse_all();
    // Answers each held request with `instead` (a size, or a place and a size, as it asked).
    int change_all(Geometry instead);
    // The window as the X server has it (root coordinates); none when it is gone.
    std::optional<Geometry> server_geometry(xcb_window_t window);

private:
    void run();
    std::optional<Request> take_front_if(const std::function<bool(const Request&)>& which);
    void configure(xcb_window_t window, uint16_t mask, const Geometry& g);

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    std::string m_problem;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Request> m_held;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The geometry reports (ConfigureNotify) that reach Qt's connection, in order, each seen just
// before Qt takes it into its record of the window: once one has been seen, whatever the UI thread
// runs next runs after Qt has taken it. Installed on the UI thread.
class ConfigureReports : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    std::size_t count();
    // Waits (at most `bound`) for a report on `window` after the first `after` ones that
    // satisfies `which`.
    std::optional<Geometry> wait_for(xcb_window_t window, std::size_t after,
                                     const std::function<bool(const Geometry&)>& which, std::chrono::milliseconds bound);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<xcb_window_t, Geometry>> m_seen;
};

}  // namespace belvarro::shell_test
