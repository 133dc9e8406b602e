#include "common/log.h"
#include "toast/toast.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace belvarro::toast {

namespace {

uint32_t to_physical_extent(double logical, double scale) {
    const double v = std::lround(logical * scale);
    return v <= 0 ? 0u : static_cast<uint32_t>(v);
}

int32_t to_physical(double logical, double scale) {
    return static_cast<int32_t>(std::lround(logical * scale));
}

// Removes every entry equal to `label`; answers the list's new length.
std::size_t erase_label(std::vector<std::string>& list, const std::string& label) {
    list.erase(std::remove(list.begin(), list.end(), label), list.end());
    return list.size();
}

}  // namespace

runtime::Task<Status> create_toast_window(shell::AppHandle& app, std::string title,
                                          std::string message,
                                          std::optional<std::string> image_path, ToastState state) {
    uint32_t n = 0;
    {
        auto counter = co_await state.toast_counter->lock();
        n = *counter;
        *counter = n + 1;  // wraps at 2^32
    }
    const std::string label = toast_label(n);
    {
        auto active = co_await state.active_toasts->lock();
        active->push_back(label);
    }

    const std::string url = toast_url(title, message, image_path);
    log::info(log::k_app, "Creating individual toast window '{}': {} - {} (image: {})", label, title,
              message, image_debug(image_path));

    auto built = app.build_window(toast_window_options(label, url));
    if (!built) {
        // No window of this label will ever be destroyed, so nothing else would take it off the
        // list: left there it would push every later toast one slot up for the rest of the run.
        bool others_follow = false;
        std::vector<std::string> copy;
        {
            auto active = co_await state.active_toasts->lock();
            auto it = std::find(active->begin(), active->end(), label);
            others_follow = it != active->end() && std::next(it) != active->end();
            erase_label(*active, label);
            copy = *active;
        }
        // Toasts listed after it may already have been placed a slot too high.
        if (others_follow) reposition_toasts(app, copy);
        co_return Error("Failed to create toast window: " + built.error().message());
    }

    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, auto_close_toast(app, label, state.active_toasts), "auto_close_toast");
    log::info(log::k_app, "Toast window '{}' created successfully, waiting for size report", label);
    co_return Status{};
}

runtime::Task<Status> show_toast(shell::AppHandle& app, ToastState state, std::string title,
                                 std::string message, std::optional<std::string> image_path) {
    co_return co_await create_toast_window(app, std::move(title), std::move(message),
                                           std::move(image_path), std::move(state));
}

runtime::Task<void> auto_close_toast(shell::AppHandle& app, std::string label,
                                     runtime::Shared<std::vector<std::string>> active_toasts) {
    co_await runtime::sleep(k_toast_lifetime);

    shell::WindowPtr window = app.get_window(label);
    if (!window) co_return;  // closed in the meantime; its removal has restacked already

    // Same road as a user's close, so the destroyed event follows as for any other close.
    (void)window->close();
    log::info(log::k_app, "Auto-closed toast window '{}'", label);

    std::vector<std::string> copy;
    {
        auto active = co_await active_toasts->lock();
        const std::size_t remaining = erase_label(*active, label);
        log::info(log::k_app, "Removed '{}' from active toasts, {} toasts remaining", label,
                  remaining);
        copy = *active;
    }
    reposition_toasts(app, copy);
}

runtime::Task<void> remove_closed_toast(shell::AppHandle& app, std::string label,
                                        runtime::Shared<std::vector<std::string>> active_toasts) {
    if (!active_toasts) co_return;

    std::vector<std::string> copy;
    {
        auto active = co_await active_toasts->lock();
        const std::size_t remaining = erase_label(*active, label);
        log::info(log::k_app, "Removed manually closed toast '{}', {} toasts remaining", label,
                  remaining);
        copy = *active;
    }
    reposition_toasts(app, copy);
}

runtime::Task<Status> report_toast_size(shell::AppHandle& app,
                                        runtime::Shared<std::vector<std::string>> active_toasts,
                                        std::string window_label, double width, double height) {
    log::info(log::k_app, "Toast '{}' reporting desired size: {}x{}", window_label, width, height);

    // Every window may send this command; only an open toast is sized and moved by it, so no page
    // can resize, move or show the main window or a countdown through it.
    std::optional<std::size_t> index;
    {
        auto active = co_await active_toasts->lock();
        auto it = std::find(active->begin(), active->end(), window_label);
        if (it != active->end()) index = static_cast<std::size_t>(it - active->begin());
    }
    if (!index) {
        log::warn(log::k_app, "Refused size report for '{}': not an open toast", window_label);
        co_return Error(fmt::format("Not an open toast window: '{}'", window_label));
    }

    // Listed, but its window has gone already (closed while the page was measuring).
    shell::WindowPtr window = app.get_window(window_label);
    if (!window) co_return Status{};

    auto window_scale = window->scale_factor();
    const double size_scale = window_scale ? *window_scale : 1.0;
    (void)window->set_size({to_physical_extent(width, size_scale),
                            to_physical_extent(height, size_scale)});

    auto monitor = window->current_monitor();
    if (monitor && monitor->has_value()) {
        const shell::Monitor& m = **monitor;
        const double s = m.scale_factor;
        const double taskbar = taskbar_height(app, s);
        const LogicalPoint p = toast_position(m, taskbar, width, height, *index);
        log::info(log::k_app,
                  "Positioning toast '{}' at ({}, {}) on monitor {}x{} (scale: {}, taskbar: {}px, "
                  "stack index: {})",
                  window_label, p.x, p.y, m.size.width, m.size.height, s, taskbar, *index);
        (void)window->set_position({to_physical(p.x, s), to_physical(p.y, s)});
    }

    auto shown = window->show();
    if (!shown) co_return Error("Failed to show toast: " + shown.error().message());
    co_return Status{};
}

runtime::Task<Status> show_countdown_window(shell::AppHandle& app, std::string action,
                                            uint32_t duration) {
    log::info(log::k_app, "Opening countdown window for action: {} ({}s)", action, duration);

    auto built = app.build_window(countdown_window_options(countdown_url(action, duration)));
    if (!built) {
        co_return Error("Failed to create countdown window: " + built.error().message());
    }
    auto focused = (*built)->set_focus();
    if (!focused) co_return Error("Failed to focus window: " + focused.error().message());
    co_return Status{};
}

}  // namespace belvarro::toast
