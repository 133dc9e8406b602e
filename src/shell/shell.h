#pragma once

// The web-view application shell as the program sees it. This header is the whole contract
// between the program's own code (src/app, src/toast, src/ha_client) and the shell
// implementation (Qt 6 WebEngine, src/shell/qt). Program code never includes Qt headers.
//
// Threading: every method here may be called from any thread.
//  - Requests (show, hide, focus, close, minimise, set size/position, emit) are handed to the UI
//    thread and not awaited. They fail only when the shell cannot take them (its event loop has
//    ended, the window is gone); the UI thread carries them out in the order they were made.
//  - Queries (positions, sizes, monitors, building a window) answer synchronously; off the UI
//    thread they wait for the UI thread. The UI thread never waits on a worker, so this cannot
//    deadlock.

#include "common/result.h"
#include "shell/updater/updater.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belvarro::shell {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;  // physical pixels
    PhysicalSize size;          // physical pixels
    double scale_factor = 1.0;
    // The part not covered by panels/taskbars, physical pixels.
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
};

// How a window is built. Sizes and positions are logical pixels unless said otherwise.
struct WindowOptions {
    std::string label;
    std::string url;  // app-relative route ("/", "/toast?..."), or an absolute URL (file:///...)
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> x, y;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool visible = true;
    bool fullscreen = false;
    bool focused = true;
    // False: the window never takes the keyboard focus, shown or clicked (a toast).
    bool focusable = true;
    // Mouse input passes through to what lies below, from the window's first frame (the splash).
    bool ignore_cursor_events = false;
    bool shadow = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;

    // Requests (queued on the UI thread).
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;  // behaves as a user's close: the close-requested event is raised
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_size(PhysicalSize size) = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status set_always_on_top(bool on) = 0;
    // Lets every mouse event through to the windows below (the click-through splash).
    virtual Status set_ignore_cursor_events(bool ignore) = 0;

    // Queries.
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
};

using WindowPtr = std::shared_ptr<Window>;

struct MenuItem {
    std::string id;
    std::string text;
};

enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick } kind = Kind::Click;
    MouseButton button = MouseButton::Left;
};

class AppHandle;

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::string id() const = 0;
    virtual Status set_menu(const std::vector<MenuItem>& items) = 0;
    virtual Status set_show_menu_on_left_click(bool on) = 0;
    virtual void on_menu_event(std::function<void(AppHandle&, const std::string& menu_id)> hook) = 0;
    virtual void on_tray_icon_event(std::function<void(AppHandle&, const TrayIconEvent&)> hook) = 0;
};

// One event of one window, as the shell reports it on the UI thread.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized } kind;
    bool focused = false;        // Focused: true when the window gained the keyboard focus
    PhysicalPosition position;  // Moved
    PhysicalSize size;          // Resized
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual WindowPtr get_window(const std::string& label) const = 0;
    virtual std::vector<WindowPtr> windows() const = 0;
    // Builds a window (on the UI thread). Refuses a label that is in use.
    virtual Result<WindowPtr> build_window(const WindowOptions& options) = 0;

    // Spare windows, built ahead of need so that opening one costs no new web view. A spare is
    // built hidden and loads `options.url` at once; it is not listed by windows() or get_window(),
    // raises no window events and keeps nothing running. Its page learns that it is a spare from
    // the bridge (`prepared`). `kind` groups the spares that are built alike.
    virtual Status prepare_window(const std::string& kind, const WindowOptions& options) {
        (void)kind;
        (void)options;
        return Error("this shell keeps no spare windows");
    }
    // Hands the oldest spare of `kind` (one whose page has loaded first) the label, the title and
    // the address of `options` and lists it; every other option stays as the spare was built. The address must
    // be on the spare's own origin: the page is told its new label and address (the bridge's
    // "belvarro-adopted" event on window), it is not reloaded. A spare still loading is told once
    // its page is up. An error when no spare of that kind exists or the label is in use.
    virtual Result<WindowPtr> take_prepared_window(const std::string& kind, const WindowOptions& options) {
        (void)kind;
        (void)options;
        return Error("this shell keeps no spare windows");
    }
    // The spares of `kind`, loaded or still loading.
    virtual std::size_t prepared_window_count(const std::string& kind) const {
        (void)kind;
        return 0;
    }

    virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const = 0;

    // Whether the desktop shows what lies behind the transparent parts of a window. Without a
    // compositor (an X11 desktop whose window manager composites nothing) they come out black.
    virtual bool composited() const { return true; }

    virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
    // Every screen the window system knows, the primary one first; empty when there is none.
    virtual Result<std::vector<Monitor>> available_monitors() const = 0;

    // Events to the pages: to every window, or to one window by label.
    virtual Status emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual Status emit_to(const std::string& label, const std::string& event,
                           const nlohmann::json& payload) = 0;
    // An event that must not be lost while no page listens to it yet (the main page subscribes a
    // while after its window is built, and again after a reload): delivered to every window, as
    // emit() does, when a page listens to `event`; otherwise kept and delivered, in the order
    // they were emitted, to the first page that listens to it. One still kept at `expires` is
    // dropped instead, and `dropped` runs, on the UI thread.
    virtual Status emit_kept(const std::string& event, const nlohmann::json& payload,
                             std::chrono::steady_clock::time_point expires, std::function<void()> dropped) = 0;

    // A path inside the resource folder beside the executable (assets/splash.html).
    virtual Result<std::string> resolve_resource(const std::string& relative) const = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;

    // The self-update plug-in's updater, built anew from the application context on every call.
    // An error when the plug-in is not registered or its settings cannot be used.
    virtual Result<updater::Updater> updater() const { return Error("the updater plug-in is not registered"); }

    // Ends the event loop and, once the shell has shut down, starts `program` with this run's
    // arguments in place of this process. An error when the request cannot be taken.
    virtual Status restart(const std::string& program) {
        (void)program;
        return Error("this shell cannot restart the program");
    }
};

// The one reply of a page's call: resolve with a JSON value or reject with an error text.
// Thread-safe; exactly one reply goes out. A responder dropped without an answer rejects the call
// with "no reply", so a page never waits for ever.
// The page gets an object's members in the order the value holds them: an ordered_json keeps
// the order they were written in; an nlohmann::json converts (its members are sorted by name).
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(nlohmann::ordered_json value) = 0;
    virtual void reject(std::string error) = 0;
};

struct Invocation {
    std::string window_label;  // taken from the web view that sent the call, never from the page
    std::string command;
    nlohmann::json args;  // always an object
    std::shared_ptr<Responder> responder;
};

using SetupHook = std::function<Status(AppHandle&)>;
using InvokeHandler = std::function<void(AppHandle&, Invocation)>;
using WindowEventHook = std::function<void(AppHandle&, const std::string& label, const WindowEvent&)>;

}  // namespace belvarro::shell
