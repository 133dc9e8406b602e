/*
 * Stands in for the shell in tests: the program talks to the shell interfaces, and the test steers
 * the answers and reads back what was asked. The handle keeps its windows in a map by label, and
 * each window refers back to the handle, which must therefore outlive any call to close(). A
 * window request is recorded and then checked for a refusal; a close that is not refused goes on
 * to the handle, which calls the hook, drops the window and calls the hook again. Windows and
 * handle each have their own mutex, and neither is held while the hook runs, so the hook may call
 * back into both.
 */
#pragma once

// RecordingAppHandle: a test double of the shell's AppHandle, its windows and its tray icon. It
// records every request (window calls, emits, exit), can be told to refuse some of them, and
// behaves like the shell where the program relies on it: a window's close() raises its
// close-requested event and then its destroyed event through the installed window-event hook.

#include "shell/shell.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace belvarro::app_testing {

// The window holds a reference to the handle and the handle stores windows, so one of the two has
// to be declared ahead.
class RecordingAppHandle;

// The last two members of the event are value-initialised; a test that needs them sets them on the
// returned copy.
inline shell::WindowEvent window_event(shell::WindowEvent::Kind kind, bool focused = false) {
    shell::WindowEvent e{kind, focused, {}, {}};
    return e;
}

class RecordingWindow final : public shell::Window {
public:
    RecordingWindow(RecordingAppHandle& app, shell::WindowOptions options)
        : m_app(app), m_options(std::move(options)) {}

    std::string label() const override { return m_options.label; }
    const shell::WindowOptions& options() const { return m_options; }

    Status show() override { return request("show"); }
    Status hide() override { return request("hide"); }
    Status set_focus() override { return request("set_focus"); }
    Status close() override;
    Status minimize() override { return request("minimize"); }
    Status unminimize() override { return request("unminimize"); }
    // The arguments follow the name after a space, so a size of 400 by 100 is recorded as
    // "set_size 400x100".
    Status set_size(shell::PhysicalSize s) override { return request(fmt::format("set_size {}x{}", s.width, s.height)); }
    Status set_position(shell::PhysicalPosition p) override {
        return request(fmt::format("set_position {},{}", p.x, p.y));
    }
    // The recorded name leaves out the "set_" of the method, here and for the cursor events.
    // refuse has to be given "always_on_top" or "ignore_cursor_events" to take effect.
    Status set_always_on_top(bool on) override { return request(fmt::format("always_on_top {}", on)); }
    Status set_ignore_cursor_events(bool on) override { return request(fmt::format("ignore_cursor_events {}", on)); }

    // The queries give fixed answers whatever was requested before: a window stays visible after
    // hide() and not minimized after minimize(). Tests have to look at calls() to see what the
    // program did.
    Result<bool> is_visible() const override { return true; }
    Result<bool> is_minimized() const override { return false; }
    Result<shell::PhysicalPosition> outer_position() const override { return shell::PhysicalPosition{}; }
    Result<shell::PhysicalSize> inner_size() const override { return shell::PhysicalSize{}; }
    Result<shell::PhysicalSize> outer_size() const override { return shell::PhysicalSize{}; }
    Result<double> scale_factor() const override { return 1.0; }
    Result<std::optional<shell::Monitor>> current_monitor() const override { return std::optional<shell::Monitor>(); }

    std::vector<std::string> calls() const {
        std::lock_guard g(m_mutex);
        return m_calls;
    }
    // The request named `call` fails with `reason` from now on.
    void refuse(const std::string& call, std::string reason) {
        std::lock_guard g(m_mutex);
        // The key is the bare request name without arguments, such as "set_size". A second refusal
        // of the same name replaces the reason.
        m_refused[call] = std::move(reason);
    }

private:
    Status request(const std::string& call) {
        std::lock_guard g(m_mutex);
        // The call is recorded before the refusal is looked up, so calls() lists refused requests
        // too.
        m_calls.push_back(call);
        // The name ends at the first space: "set_size 400x100" is looked up as "set_size". For a
        // request without arguments find returns npos, and substr then keeps the whole text.
        auto it = m_refused.find(call.substr(0, call.find(' ')));
        if (it != m_refused.end()) return Error(it->second);
        return {};
    }

    RecordingAppHandle& m_app;
    shell::WindowOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::map<std::string, std::string> m_refused;
};

// Unlike the window and the handle it has no mutex and its members are public, so use it from one
// thread at a time.
class RecordingTray final : public shell::TrayIcon {
public:
    std::string id() const override { return "main-tray"; }
    Status set_menu(const std::vector<shell::MenuItem>& items) override {
        // A refused menu leaves the previous one in `menu`, and the attempt is not recorded.
        if (refuse_menu) return Error(*refuse_menu);
        menu = items;
        return {};
    }
    Status set_show_menu_on_left_click(bool) override { return {}; }
    void on_menu_event(std::function<void(shell::AppHandle&, const std::string&)> hook) override {
        menu_hook = std::move(hook);
    }
    void on_tray_icon_event(std::function<void(shell::AppHandle&, const shell::TrayIconEvent&)> hook) override {
        icon_hook = std::move(hook);
    }

    std::optional<std::string> refuse_menu;
    std::vector<shell::MenuItem> menu;
    // A test plays the user by calling these hooks. Both are empty until the program installs
    // them, and calling an empty std::function throws.
    std::function<void(shell::AppHandle&, const std::string&)> menu_hook;
    std::function<void(shell::AppHandle&, const shell::TrayIconEvent&)> icon_hook;
};

struct EmittedEvent {
    std::string event;
    nlohmann::json payload;
};

class RecordingAppHandle final : public shell::AppHandle {
public:
    // A new handle has no windows, but it has a tray and one 1280x800 screen whose work area is 40
    // shorter in height.
    RecordingAppHandle() {
        shell::Monitor m;
        m.name = "primary";
        m.size = {1280, 800};
        m.scale_factor = 1.0;
        m.work_area_size = {1280, 760};
        m_primary = m;
    }

    // ---- AppHandle ----
    shell::WindowPtr get_window(const std::string& label) const override {
        std::lock_guard g(m_mutex);
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second;
    }
    std::vector<shell::WindowPtr> windows() const override {
        std::lock_guard g(m_mutex);
        std::vector<shell::WindowPtr> out;
        // The copied pointers keep the windows alive for the caller even if one is closed
        // meanwhile. The map yields them in label order, not in the order they were built.
        for (const auto& [_, w] : m_windows) out.push_back(w);
        return out;
    }
    Result<shell::WindowPtr> build_window(const shell::WindowOptions& options) override {
        std::lock_guard g(m_mutex);
        // Recorded before either check, so built() counts attempts, including those that are
        // refused or repeat a label.
        m_built.push_back(options);
        if (m_refuse_build) return Error(*m_refuse_build);
        if (m_windows.count(options.label)) return Error("a window labelled " + options.label + " exists");
        auto w = std::make_shared<RecordingWindow>(*this, options);
        m_windows[options.label] = w;
        return shell::WindowPtr(w);
    }
    std::shared_ptr<shell::TrayIcon> tray_by_id(const std::string& id) const override {
        return id == "main-tray" ? m_tray : nullptr;
    }
    Result<std::optional<shell::Monitor>> primary_monitor() const override {
        std::lock_guard g(m_mutex);
        if (m_monitor_error) return Error(*m_monitor_error);
        return m_primary;
    }
    // The screens set with set_monitors, else the primary one alone (a one-screen machine).
    Result<std::vector<shell::Monitor>> available_monitors() const override {
        std::lock_guard g(m_mutex);
        if (m_monitor_error) return Error(*m_monitor_error);
        // A list given to set_monitors wins even when it is empty, and set_primary does not change
        // it.
        if (m_monitors) return *m_monitors;
        if (m_primary) return std::vector<shell::Monitor>{*m_primary};
        return std::vector<shell::Monitor>{};
    }
    Status emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard g(m_mutex);
        // A refused emit is not recorded, unlike a refused build_window.
        if (m_refuse_emit) return Error(*m_refuse_emit);
        m_emitted.push_back({event, payload});
        return {};
    }
    Status emit_to(const std::string&, const std::string& event, const nlohmann::json& payload) override {
        // The target label is dropped, so emitted() does not tell emit_to from emit. No lock is
        // taken here, because emit locks the same mutex and it is not recursive.
        return emit(event, payload);
    }
    Result<std::string> resolve_resource(const std::string& relative) const override {
        std::lock_guard g(m_mutex);
        if (m_resource_error) return Error(*m_resource_error);
        return m_resource_dir + "/" + relative;
    }
    void exit(int code) override {
        std::lock_guard g(m_mutex);
        // Only records the code and returns, so the code after the program's exit call still runs
        // in a test.
        m_exit_codes.push_back(code);
    }

    // ---- controls ----
    // Adds a window as the shell's configuration would (no build request recorded).
    std::shared_ptr<RecordingWindow> add_window(const std::string& label) {
        shell::WindowOptions o;
        o.label = label;
        auto w = std::make_shared<RecordingWindow>(*this, o);
        std::lock_guard g(m_mutex);
        // A window already under this label is replaced, whereas build_window would answer with an
        // error.
        m_windows[label] = w;
        return w;
    }
    // Returns the same object as get_window, but with its own type, so a test can reach calls()
    // and refuse().
    std::shared_ptr<RecordingWindow> window(const std::string& label) const {
        std::lock_guard g(m_mutex);
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second;
    }
    void set_primary(std::optional<shell::Monitor> m) {
        std::lock_guard g(m_mutex);
        m_primary = std::move(m);
    }
    void set_monitors(std::vector<shell::Monitor> monitors) {
        std::lock_guard g(m_mutex);
        m_monitors = std::move(monitors);
    }
    void fail_monitor_query(std::string reason) {
        std::lock_guard g(m_mutex);
        m_monitor_error = std::move(reason);
    }
    void refuse_build(std::string reason) {
        std::lock_guard g(m_mutex);
        m_refuse_build = std::move(reason);
    }
    void refuse_emit(std::string reason) {
        std::lock_guard g(m_mutex);
        m_refuse_emit = std::move(reason);
    }
    void fail_resource(std::string reason) {
        std::lock_guard g(m_mutex);
        m_resource_error = std::move(reason);
    }
    void set_resource_dir(std::string dir) {
        std::lock_guard g(m_mutex);
        m_resource_dir = std::move(dir);
    }
    void remove_tray() { m_tray.reset(); }
    // The window-event hook that close() drives (the program's on_window_event).
    void set_window_event_hook(shell::WindowEventHook hook) { m_event_hook = std::move(hook); }

    std::shared_ptr<RecordingTray> tray() const { return m_tray; }
    std::vector<EmittedEvent> emitted() const {
        std::lock_guard g(m_mutex);
        return m_emitted;
    }
    std::vector<shell::WindowOptions> built() const {
        std::lock_guard g(m_mutex);
        return m_built;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard g(m_mutex);
        return m_exit_codes;
    }

    // Called by RecordingWindow::close: the close-requested event, then the window is gone and
    // its destroyed event follows.
    void closing(const std::string& label) {
        // At this point the window is still in the map and no lock is held, so the hook can look
        // it up and send it requests. What the hook does has no effect on the close, which always
        // goes on.
        if (m_event_hook) m_event_hook(*this, label, window_event(shell::WindowEvent::Kind::CloseRequested));
        {
            // The lock covers the erase alone. If it were still held for the destroyed event, a
            // hook calling get_window would block on it forever.
            std::lock_guard g(m_mutex);
            m_windows.erase(label);
        }
        if (m_event_hook) m_event_hook(*this, label, window_event(shell::WindowEvent::Kind::Destroyed));
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<RecordingWindow>> m_windows;
    std::vector<shell::WindowOptions> m_built;
    std::shared_ptr<RecordingTray> m_tray = std::make_shared<RecordingTray>();
    std::optional<shell::Monitor> m_primary;
    std::optional<std::vector<shell::Monitor>> m_monitors;
    // Empty means that the query or request works; once a reason is set, it applies to every later
    // call.
    std::optional<std::string> m_monitor_error, m_refuse_build, m_refuse_emit, m_resource_error;
    std::string m_resource_dir = "/opt/belvarro";
    std::vector<EmittedEvent> m_emitted;
    std::vector<int> m_exit_codes;
    shell::WindowEventHook m_event_hook;
};

// Defined after both classes because it needs the complete handle. A refused close is recorded but
// raises no event, and the window stays in the map.
inline Status RecordingWindow::close() {
    Status s = request("close");
    if (!s) return s;
    // label() returns a copy that lives until the call ends, so closing can still use it after the
    // erase, even if the map held the last reference to this window. For the same reason no member
    // is touched afterwards.
    m_app.closing(label());
    return {};
}

}  // namespace belvarro::app_testing
