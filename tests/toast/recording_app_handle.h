/*
 * Acts as an in-memory window system that code drives through the shell's interfaces and tests
 * inspect. build_window creates a window from the options and the monitor set for new windows and
 * stores it by label, where get_window and window find it. Requests go into that window's call
 * list and may change its fields; close, or destroy on the handle, takes it out of the map. Handle
 * and window each have their own mutex, and no method holds both at once. A window refers back to
 * its handle, so the handle must outlive any call to close.
 */
#pragma once

// A recording test double of the shell's AppHandle and Window: it keeps the windows built through
// it, records every request made of them, and can be told to refuse builds, shows, focus or to
// have no monitor. Closing a window destroys it at once (the real shell does so a little later).

#include "shell/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace belvarro::testing {

class RecordingAppHandle;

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
        std::lock_guard g(m_mutex);
        // Recorded before the refusal is checked, so calls() shows refused attempts too; a refused
        // show leaves m_visible as it was.
        m_calls.push_back("show");
        if (m_refuse_show) return Error(*m_refuse_show);
        m_visible = true;
        return {};
    }
    Status hide() override {
        std::lock_guard g(m_mutex);
        m_calls.push_back("hide");
        m_visible = false;
        return {};
    }
    Status set_focus() override {
        std::lock_guard g(m_mutex);
        m_calls.push_back("set_focus");
        if (m_refuse_focus) return Error(*m_refuse_focus);
        return {};
    }
    Status close() override;
    Status minimize() override { return record("minimize"); }
    Status unminimize() override { return record("unminimize"); }
    Status set_size(shell::PhysicalSize size) override {
        std::lock_guard g(m_mutex);
        m_calls.push_back(fmt::format("set_size {}x{}", size.width, size.height));
        m_size = size;
        return {};
    }
    Status set_position(shell::PhysicalPosition position) override {
        std::lock_guard g(m_mutex);
        m_calls.push_back(fmt::format("set_position {},{}", position.x, position.y));
        m_position = position;
        return {};
    }
    Status set_always_on_top(bool on) override { return record(fmt::format("always_on_top {}", on)); }
    Status set_ignore_cursor_events(bool on) override {
        return record(fmt::format("ignore_cursor_events {}", on));
    }

    Result<bool> is_visible() const override {
        std::lock_guard g(m_mutex);
        return m_visible;
    }
    // Stays false even after minimize(), which is recorded but changes no state.
    Result<bool> is_minimized() const override { return false; }
    // Fails until set_position has been called; an x or y in the window options is not used.
    Result<shell::PhysicalPosition> outer_position() const override {
        std::lock_guard g(m_mutex);
        if (!m_position) return Error("no position yet");
        return *m_position;
    }
    // Does not lock here, because outer_size takes the same mutex and std::mutex is not recursive.
    // No frame is modelled, so both sizes are equal.
    Result<shell::PhysicalSize> inner_size() const override { return outer_size(); }
    // A query failure wins over a set size, and a set size over the options. The options are
    // logical, so they are scaled and cut to whole pixels: 100 wide at scale 1.5 gives 150.
    Result<shell::PhysicalSize> outer_size() const override {
        std::lock_guard g(m_mutex);
        if (m_refuse_size_query) return Error("size unreadable");
        if (m_size) return *m_size;
        return shell::PhysicalSize{static_cast<uint32_t>(m_options.width * m_scale),
                                   static_cast<uint32_t>(m_options.height * m_scale)};
    }
    // Fixed when the window is built, so a later set_monitor does not change it; that is also why
    // it can be read without the lock.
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
    void refuse_show(std::string reason) {
        std::lock_guard g(m_mutex);
        m_refuse_show = std::move(reason);
    }
    void refuse_focus(std::string reason) {
        std::lock_guard g(m_mutex);
        m_refuse_focus = std::move(reason);
    }
    // Calling it again without `fails` ends an earlier query failure. A null monitor with `fails`
    // false is a successful query that finds no monitor.
    void set_monitor(std::optional<shell::Monitor> monitor, bool fails = false) {
        std::lock_guard g(m_mutex);
        m_monitor = std::move(monitor);
        m_monitor_fails = fails;
    }
    // Writes the same field as set_size but adds nothing to calls(), so a test can prepare a size
    // without disturbing the record. nullopt goes back to the size from the options.
    void set_outer_size(std::optional<shell::PhysicalSize> size, bool unreadable = false) {
        std::lock_guard g(m_mutex);
        m_size = size;
        m_refuse_size_query = unreadable;
    }

private:
    // For requests that change no state and always succeed. It takes the lock itself, so a caller
    // must not hold m_mutex.
    Status record(std::string call) {
        std::lock_guard g(m_mutex);
        m_calls.push_back(std::move(call));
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
    std::optional<std::string> m_refuse_show, m_refuse_focus;
    std::vector<std::string> m_calls;
};

class RecordingAppHandle : public shell::AppHandle {
public:
    shell::WindowPtr get_window(const std::string& label) const override {
        std::lock_guard g(m_mutex);
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second;
    }
    std::vector<shell::WindowPtr> windows() const override {
        std::lock_guard g(m_mutex);
        std::vector<shell::WindowPtr> out;
        // Windows come out in label order, not build order, because m_windows is a std::map:
        // toast_10 comes before toast_2.
        for (auto& [_, w] : m_windows) out.push_back(w);
        return out;
    }
    Result<shell::WindowPtr> build_window(const shell::WindowOptions& options) override {
        std::lock_guard g(m_mutex);
        // Recorded before the checks, so build_requests() also holds refused and duplicate
        // requests.
        m_build_requests.push_back(options);
        if (m_refuse_all_builds || m_refused_labels.count(options.label)) {
            return Error("window system refused the window");
        }
        if (m_windows.count(options.label)) {
            return Error(fmt::format("a window labelled '{}' already exists", options.label));
        }
        // The window gets copies of the scale and monitor in force now; later changes to these
        // settings do not reach it.
        auto w = std::make_shared<RecordingWindow>(*this, options, m_new_window_scale,
                                                   m_new_window_monitor);
        m_windows[options.label] = w;
        return shell::WindowPtr(w);
    }
    std::shared_ptr<shell::TrayIcon> tray_by_id(const std::string&) const override {
        return nullptr;
    }
    Result<std::optional<shell::Monitor>> primary_monitor() const override {
        std::lock_guard g(m_mutex);
        if (m_primary_fails) return Error("monitor information unreadable");
        return m_primary;
    }
    // The screens set with set_monitors, else the primary one alone (a one-screen machine).
    Result<std::vector<shell::Monitor>> available_monitors() const override {
        std::lock_guard g(m_mutex);
        // One flag serves both monitor queries, so this one fails too, even when set_monitors gave
        // a list.
        if (m_primary_fails) return Error("monitor information unreadable");
        // An empty list from set_monitors counts as set and is returned as it is, without falling
        // back to the primary monitor.
        if (m_monitors) return *m_monitors;
        if (m_primary) return std::vector<shell::Monitor>{*m_primary};
        return std::vector<shell::Monitor>{};
    }
    Status emit(const std::string&, const nlohmann::json&) override { return {}; }
    Status emit_to(const std::string&, const std::string&, const nlohmann::json&) override {
        return {};
    }
    Result<std::string> resolve_resource(const std::string&) const override {
        return Error("no resources in the test double");
    }
    void exit(int) override {}

    // ---- test controls and observations ----
    // Windows built from now on report this monitor and scale factor.
    void set_new_window_monitor(std::optional<shell::Monitor> monitor) {
        std::lock_guard g(m_mutex);
        m_new_window_monitor = monitor;
        // Without a monitor the scale is 1.0. `monitor` is copied above, not moved, because it is
        // read again here.
        m_new_window_scale = monitor ? monitor->scale_factor : 1.0;
    }
    void set_primary_monitor(std::optional<shell::Monitor> monitor, bool fails = false) {
        std::lock_guard g(m_mutex);
        m_primary = std::move(monitor);
        m_primary_fails = fails;
    }
    void set_monitors(std::vector<shell::Monitor> monitors) {
        std::lock_guard g(m_mutex);
        m_monitors = std::move(monitors);
    }
    void refuse_builds(bool all) {
        std::lock_guard g(m_mutex);
        m_refuse_all_builds = all;
    }
    // Holds for the life of the handle, whereas refuse_builds can be switched off again.
    void refuse_build_of(const std::string& label) {
        std::lock_guard g(m_mutex);
        m_refused_labels.insert(label);
    }
    std::vector<shell::WindowOptions> build_requests() const {
        std::lock_guard g(m_mutex);
        return m_build_requests;
    }
    std::shared_ptr<RecordingWindow> window(const std::string& label) const {
        // The cast needs no check because m_windows holds nothing but RecordingWindow; for an
        // unknown label the result stays null.
        return std::static_pointer_cast<RecordingWindow>(get_window(label));
    }
    // Removes the window without a "close" entry in its calls, as if it had gone by itself; an
    // unknown label does nothing. A test that still holds the pointer can go on reading the
    // window.
    void destroy(const std::string& label) {
        std::lock_guard g(m_mutex);
        m_windows.erase(label);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<RecordingWindow>> m_windows;
    std::vector<shell::WindowOptions> m_build_requests;
    std::optional<shell::Monitor> m_primary;
    bool m_primary_fails = false;
    std::optional<std::vector<shell::Monitor>> m_monitors;
    std::optional<shell::Monitor> m_new_window_monitor;
    double m_new_window_scale = 1.0;
    bool m_refuse_all_builds = false;
    std::set<std::string> m_refused_labels;
};

// The window's lock is released before destroy, because erasing the map entry may free this
// object, and the guard would then unlock a mutex that is gone. For the same reason no member is
// used after destroy. A caller that wants to read calls() afterwards must hold its own pointer.
inline Status RecordingWindow::close() {
    {
        std::lock_guard g(m_mutex);
        m_calls.push_back("close");
    }
    m_app.destroy(m_options.label);
    return {};
}

// A monitor at the origin whose work area leaves `taskbar` physical pixels at the bottom.
inline shell::Monitor monitor_with_bottom_taskbar(uint32_t width, uint32_t height, double scale,
                                                  uint32_t taskbar) {
    shell::Monitor m;
    m.name = "test";
    m.size = {width, height};
    m.scale_factor = scale;
    m.work_area_position = {0, 0};
    // The subtraction is unsigned: `taskbar` must not exceed `height`, or the work area height
    // wraps round to a huge number.
    m.work_area_size = {width, height - taskbar};
    return m;
}

}  // namespace belvarro::testing
