#pragma once

// RecordingAppHandle: a test double of the shell's AppHandle, its windows and its tray icon. It
// records every request (window builds and calls, emits, exit), can be told to refuse some of
// them, and behaves like the shell where the program relies on it: a window's close() raises its
// close-requested event and then its destroyed event through the installed window-event hook, and
// the window is gone at once (the real shell destroys it a little later).
//
// By default the machine has one screen, "primary", 1280x800 at scale 1 with a 40-pixel taskbar
// at the bottom; windows built report no monitor and scale 1 unless set_new_window_monitor says
// otherwise.

#include "shell/shell.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace belvarro::testing {

class RecordingAppHandle;

inline shell::WindowEvent window_event(shell::WindowEvent::Kind kind, bool focused = false) {
    shell::WindowEvent e{kind, focused, {}, {}};
    return e;
}

// A monitor at the origin whose work area leaves `taskbar` physical pixels at the bottom.
inline shell::Monitor monitor_with_bottom_taskbar(uint32_t width, uint32_t height, double scale,
                                                  uint32_t taskbar) {
    shell::Monitor m;
    m.name = "test";
    m.size = {width, height};
    m.scale_factor = scale;
    m.work_area_position = {0, 0};
    m.work_area_size = {width, height - taskbar};
    return m;
}

class RecordingWindow final : public shell::Window {
public:
    RecordingWindow(RecordingAppHandle& app, shell::WindowOptions options, double scale,
                    std::optional<shell::Monitor> monitor)
        : m_app(app), m_options(std::move(options)), m_scale(scale), m_monitor(std::move(monitor)) {
        m_visible = m_options.visible;
    }

    std::string label() const override { return m_options.label; }
    const shell::WindowOptions& options() const { return m_options; }

    Status show() override {
        return request("show", [&] { m_visible = true; });
    }
    Status hide() override {
        return request("hide", [&] { m_visible = false; });
    }
    Status set_focus() override { return request("set_focus"); }
    Status close() override;
    Status minimize() override { return request("minimize"); }
    Status unminimize() override { return request("unminimize"); }
    Status set_size(shell::PhysicalSize s) override {
        return request(fmt::format("set_size {}x{}", s.width, s.height), [&] { m_size = s; });
    }
    Status set_position(shell::PhysicalPosition p) override {
        return request(fmt::format("set_position {},{}", p.x, p.y), [&] { m_position = p; });
    }
    Status set_always_on_top(bool on) override { return request(fmt::format("always_on_top {}", on)); }
    Status set_ignore_cursor_events(bool on) override {
        return request(fmt::format("ignore_cursor_events {}", on));
    }

    Result<bool> is_visible() const override {
        std::lock_guard g(m_mutex);
        return m_visible;
    }
    Result<bool> is_minimized() const override { return false; }
    Result<shell::PhysicalPosition> outer_position() const override {
        std::lock_guard g(m_mutex);
        if (!m_position) return Error("no position yet");
        return *m_position;
    }
    Result<shell::PhysicalSize> inner_size() const override { return outer_size(); }
    Result<shell::PhysicalSize> outer_size() const override {
        std::lock_guard g(m_mutex);
        if (m_refuse_size_query) return Error("size unreadable");
        if (m_size) return *m_size;
        return shell::PhysicalSize{static_cast<uint32_t>(m_options.width * m_scale),
                                   static_cast<uint32_t>(m_options.height * m_scale)};
    }
    Result<double> scale_factor() const override { return m_scale; }
    Result<std::optional<shell::Monitor>> current_monitor() const override {
        std::lock_guard g(m_mutex);
        if (m_monitor_fails) return Error("monitor query failed");
        return m_monitor;
    }

    // ---- test controls and observations ----
    std::vector<std::string> calls() const {
        std::lock_guard g(m_mutex);
        return m_calls;
    }
    std::optional<shell::PhysicalPosition> position() const {
        std::lock_guard g(m_mutex);
        return m_position;
    }
    std::optional<shell::PhysicalSize> size() const {
        std::lock_guard g(m_mutex);
        return m_size;
    }
    bool visible() const {
        std::lock_guard g(m_mutex);
        return m_visible;
    }
    // The request named `call` ("show", "set_focus", "close", "set_size", ...) is still recorded
    // but fails with `reason` from now on.
    void refuse(const std::string& call, std::string reason) {
        std::lock_guard g(m_mutex);
        m_refused[call] = std::move(reason);
    }
    void set_monitor(std::optional<shell::Monitor> monitor, bool fails = false) {
        std::lock_guard g(m_mutex);
        m_monitor = std::move(monitor);
        m_monitor_fails = fails;
    }
    void set_outer_size(std::optional<shell::PhysicalSize> size, bool unreadable = false) {
        std::lock_guard g(m_mutex);
        m_size = size;
        m_refuse_size_query = unreadable;
    }

private:
    // Records `call`; unless it is refused, `effect` then takes place (under the lock).
    template <typename Effect = void (*)()>
    Status request(const std::string& call, Effect effect = [] {}) {
        std::lock_guard g(m_mutex);
        m_calls.push_back(call);
        auto it = m_refused.find(call.substr(0, call.find(' ')));
        if (it != m_refused.end()) return Error(it->second);
        effect();
        return {};
    }

    RecordingAppHandle& m_app;
    shell::WindowOptions m_options;
    double m_scale;
    mutable std::mutex m_mutex;
    std::optional<shell::Monitor> m_monitor;
    bool m_monitor_fails = false;
    bool m_refuse_size_query = false;
    std::optional<shell::PhysicalSize> m_size;
    std::optional<shell::PhysicalPosition> m_position;
    bool m_visible = false;
    std::vector<std::string> m_calls;
    std::map<std::string, std::string> m_refused;
};

class RecordingTray final : public shell::TrayIcon {
public:
    std::string id() const override { return "main-tray"; }
    Status set_menu(const std::vector<shell::MenuItem>& items) override {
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
    std::function<void(shell::AppHandle&, const std::string&)> menu_hook;
    std::function<void(shell::AppHandle&, const shell::TrayIconEvent&)> icon_hook;
};

struct EmittedEvent {
    std::string event;
    nlohmann::json payload;
    // Emitted with emit_kept: until when the shell would keep it for a page, and what it would
    // run when dropping it.
    bool kept = false;
    std::chrono::steady_clock::time_point expires{};
    std::function<void()> dropped;
};

class RecordingAppHandle : public shell::AppHandle {
public:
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
        for (const auto& [_, w] : m_windows) out.push_back(w);
        return out;
    }
    Result<shell::WindowPtr> build_window(const shell::WindowOptions& options) override {
        std::lock_guard g(m_mutex);
        m_build_requests.push_back(options);
        if (m_refuse_build) return Error(*m_refuse_build);
        if (m_refused_labels.count(options.label)) return Error("window system refused the window");
        if (m_windows.count(options.label)) {
            return Error(fmt::format("a window labelled '{}' already exists", options.label));
        }
        auto w = std::make_shared<RecordingWindow>(*this, options, m_new_window_scale, m_new_window_monitor);
        m_windows[options.label] = w;
        return shell::WindowPtr(w);
    }
    std::shared_ptr<shell::TrayIcon> tray_by_id(const std::string& id) const override {
        return id == "main-tray" ? m_tray : nullptr;
    }
    bool composited() const override {
        std::lock_guard g(m_mutex);
        return m_composited;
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
        if (m_monitors) return *m_monitors;
        if (m_primary) return std::vector<shell::Monitor>{*m_primary};
        return std::vector<shell::Monitor>{};
    }
    Status emit(const std::string& event, const nlohmann::json& payload) override {
        {
            std::lock_guard g(m_mutex);
            if (m_refuse_emit) return Error(*m_refuse_emit);
            m_emitted.push_back({event, payload, false, {}, {}});
        }
        m_emitted_changed.notify_all();
        return {};
    }
    Status emit_to(const std::string&, const std::string& event, const nlohmann::json& payload) override {
        return emit(event, payload);
    }
    // Recorded as delivered: the recorder stands for a shell whose pages always listen.
    Status emit_kept(const std::string& event, const nlohmann::json& payload,
                     std::chrono::steady_clock::time_point expires, std::function<void()> dropped) override {
        {
            std::lock_guard g(m_mutex);
            if (m_refuse_emit) return Error(*m_refuse_emit);
            m_emitted.push_back({event, payload, true, expires, std::move(dropped)});
        }
        m_emitted_changed.notify_all();
        return {};
    }
    Result<std::string> resolve_resource(const std::string& relative) const override {
        std::lock_guard g(m_mutex);
        if (m_resource_error) return Error(*m_resource_error);
        return m_resource_dir + "/" + relative;
    }
    void exit(int code) override {
        std::lock_guard g(m_mutex);
        m_exit_codes.push_back(code);
    }

    // ---- controls ----
    // Adds a window as the shell's configuration would (no build request recorded).
    std::shared_ptr<RecordingWindow> add_window(const std::string& label) {
        shell::WindowOptions o;
        o.label = label;
        std::lock_guard g(m_mutex);
        auto w = std::make_shared<RecordingWindow>(*this, o, m_new_window_scale, m_new_window_monitor);
        m_windows[label] = w;
        return w;
    }
    std::shared_ptr<RecordingWindow> window(const std::string& label) const {
        std::lock_guard g(m_mutex);
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second;
    }
    // The primary screen (none: a machine that reports no primary screen). Ends a
    // fail_monitor_query.
    void set_primary_monitor(std::optional<shell::Monitor> m) {
        std::lock_guard g(m_mutex);
        m_primary = std::move(m);
        m_monitor_error.reset();
    }
    // A desktop on which no compositor runs (transparent parts of windows come out black).
    void set_composited(bool on) {
        std::lock_guard g(m_mutex);
        m_composited = on;
    }
    void set_monitors(std::vector<shell::Monitor> monitors) {
        std::lock_guard g(m_mutex);
        m_monitors = std::move(monitors);
    }
    // Screen queries fail with `reason` until set_primary_monitor.
    void fail_monitor_query(std::string reason) {
        std::lock_guard g(m_mutex);
        m_monitor_error = std::move(reason);
    }
    // Windows built or added from now on report this monitor and its scale factor.
    void set_new_window_monitor(std::optional<shell::Monitor> monitor) {
        std::lock_guard g(m_mutex);
        m_new_window_monitor = monitor;
        m_new_window_scale = monitor ? monitor->scale_factor : 1.0;
    }
    // Every build fails with `reason` from now on.
    void refuse_build(std::string reason) {
        std::lock_guard g(m_mutex);
        m_refuse_build = std::move(reason);
    }
    // Builds of windows labelled `label` fail as a window system that refuses them would.
    void refuse_build_of(const std::string& label) {
        std::lock_guard g(m_mutex);
        m_refused_labels.insert(label);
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
    // The window is gone, without any window event.
    void destroy(const std::string& label) {
        std::lock_guard g(m_mutex);
        m_windows.erase(label);
    }

    // ---- observations ----
    std::shared_ptr<RecordingTray> tray() const { return m_tray; }
    std::vector<EmittedEvent> emitted() const {
        std::lock_guard g(m_mutex);
        return m_emitted;
    }
    // The events named `event` emitted so far, in order.
    std::vector<EmittedEvent> events(const std::string& event) const {
        std::lock_guard g(m_mutex);
        std::vector<EmittedEvent> out;
        for (const auto& e : m_emitted) if (e.event == event) out.push_back(e);
        return out;
    }
    // Waits until an event named `event` whose payload `match` accepts has been emitted. The
    // bound only keeps a broken build from hanging the run; it is not a timing expectation.
    bool wait_for(const std::string& event, const std::function<bool(const nlohmann::json&)>& match,
                  std::chrono::seconds limit = std::chrono::seconds(40)) const {
        std::unique_lock g(m_mutex);
        return m_emitted_changed.wait_for(g, limit, [&] {
            for (const auto& e : m_emitted) if (e.event == event && match(e.payload)) return true;
            return false;
        });
    }
    // Waits for the line `text` to be sent to the pages' log view.
    bool wait_for_log_message(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(40)) const {
        return wait_for("log-message", [&](const nlohmann::json& p) { return p == text; }, limit);
    }
    std::vector<shell::WindowOptions> build_requests() const {
        std::lock_guard g(m_mutex);
        return m_build_requests;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard g(m_mutex);
        return m_exit_codes;
    }

private:
    friend class RecordingWindow;

    // Called by RecordingWindow::close: the close-requested event, then the window is gone and
    // its destroyed event follows.
    void closing(const std::string& label) {
        if (m_event_hook) m_event_hook(*this, label, window_event(shell::WindowEvent::Kind::CloseRequested));
        destroy(label);
        if (m_event_hook) m_event_hook(*this, label, window_event(shell::WindowEvent::Kind::Destroyed));
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_emitted_changed;
    std::map<std::string, std::shared_ptr<RecordingWindow>> m_windows;
    std::vector<shell::WindowOptions> m_build_requests;
    std::shared_ptr<RecordingTray> m_tray = std::make_shared<RecordingTray>();
    std::optional<shell::Monitor> m_primary;
    bool m_composited = true;
    std::optional<std::vector<shell::Monitor>> m_monitors;
    std::optional<shell::Monitor> m_new_window_monitor;
    double m_new_window_scale = 1.0;
    std::optional<std::string> m_monitor_error, m_refuse_build, m_refuse_emit, m_resource_error;
    std::set<std::string> m_refused_labels;
    std::string m_resource_dir = "/opt/belvarro";
    std::vector<EmittedEvent> m_emitted;
    std::vector<int> m_exit_codes;
    shell::WindowEventHook m_event_hook;
};

inline Status RecordingWindow::close() {
    Status s = request("close");
    if (!s) return s;
    m_app.closing(label());
    return {};
}

}  // namespace belvarro::testing
