#include "common/log.h"
#include "toast/toast.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace belvarro::toast {

namespace {

uint32_t to_physical_extent(double logical, double scale) {
    const double v = std::lround(logical * scale);
    return v <= 0 ? 0u : static_cast<uint32_t>(v);
}

// Removes every entry equal to `label`; answers the list's new length.
std::size_t erase_label(std::vector<std::string>& list, const std::string& label) {
    list.erase(std::remove(list.begin(), list.end(), label), list.end());
    return list.size();
}

struct WaitingToast {
    std::string title;
    std::string message;
    std::optional<std::string> image_path;
    runtime::Shared<uint32_t> toast_counter;
    ToastShown on_shown;  // goes with the toast: dropped from the full queue, it never runs
};

// The toasts waiting for a place on screen. Its mutex is taken only inside the active list's lock
// and never across a suspension.
struct WaitingQueue {
    std::mutex mutex;
    std::deque<WaitingToast> toasts;
    // Spare windows built (or being built) and not yet taken; they count against the bound.
    std::size_t prepared = 0;
    uint32_t next_spare = 0;  // spare labels are not reused either
    // What starts when a listed toast is shown (its sound), by label, until it is.
    std::map<std::string, ToastShown> on_shown;
};

// Takes what is to start with the toast `label`: once, and nothing once the toast has gone.
ToastShown take_on_shown(WaitingQueue& queue, const std::string& label) {
    std::lock_guard guard(queue.mutex);
    auto it = queue.on_shown.find(label);
    if (it == queue.on_shown.end()) return {};
    ToastShown taken = std::move(it->second);
    queue.on_shown.erase(it);
    return taken;
}

// The waiting queue that belongs to one active list. The callers hand around the list alone (the
// link and the commands build their ToastState from the application state), so the queue is
// found from it; a queue goes when its list does.
std::shared_ptr<WaitingQueue> waiting_queue_of(
    const runtime::Shared<std::vector<std::string>>& active_toasts) {
    static std::mutex registry_mutex;
    static std::map<std::weak_ptr<void>, std::shared_ptr<WaitingQueue>, std::owner_less<>> registry;
    std::lock_guard guard(registry_mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.first.expired(); });
    auto& queue = registry[std::weak_ptr<void>(active_toasts)];
    if (!queue) queue = std::make_shared<WaitingQueue>();
    return queue;
}

// The next label; the caller holds the active list's lock, so labels follow the list's order.
runtime::Task<std::string> take_label(const runtime::Shared<uint32_t>& toast_counter) {
    auto counter = co_await toast_counter->lock();
    const uint32_t n = *counter;
    *counter = n + 1;  // wraps at 2^32
    co_return toast_label(n);
}

// A spare window handed the toast's label and URL, or none when no spare is left.
std::optional<shell::WindowPtr> take_spare(shell::AppHandle& app, WaitingQueue& queue,
                                           const std::string& label, const std::string& url) {
    {
        std::lock_guard guard(queue.mutex);
        if (queue.prepared == 0) return std::nullopt;
        --queue.prepared;
    }
    auto taken = app.take_prepared_window(std::string(k_prepared_toast_kind),
                                          toast_window_options(label, url));
    if (!taken) {
        // Counted but not there: reserved by a build still under way. It arrives and counts, so
        // the count goes back; leaving it down would let a third spare be built beside it.
        {
            std::lock_guard guard(queue.mutex);
            ++queue.prepared;
        }
        log::debug(log::k_app, "No spare toast window for '{}': {}", label, taken.error().message());
        return std::nullopt;
    }
    log::debug(log::k_app, "Toast '{}' takes a spare window", label);
    return *taken;
}

// Builds the hidden window of a listed toast and starts its auto-close. A refused build takes the
// label off the list again and hands `on_shown` back unrun, for the caller to start once it has
// said why the toast cannot be seen.
runtime::Task<Status> build_listed_toast(shell::AppHandle& app, const std::string& label,
                                         const std::string& title, const std::string& message,
                                         const std::optional<std::string>& image_path,
                                         const runtime::Shared<std::vector<std::string>>& list,
                                         ToastShown& on_shown) {
    const std::string url = toast_url(title, message, image_path);
    log::info(log::k_app, "Creating individual toast window '{}': {} - {} (image: {})", label, title,
              message, image_debug(image_path));

    auto queue = waiting_queue_of(list);
    // In place before the window exists: its page may report its size before the build returns.
    if (on_shown) {
        std::lock_guard guard(queue->mutex);
        queue->on_shown[label] = std::exchange(on_shown, {});
    }
    Result<shell::WindowPtr> built = Error("no window");
    if (auto spare = take_spare(app, *queue, label, url)) {
        built = std::move(*spare);
    } else {
        log::debug(log::k_app, "No spare toast window is left, building '{}' anew", label);
        built = app.build_window(toast_window_options(label, url));
    }
    if (!built) {
        // No window of this label will ever be destroyed, so nothing else would take it off the
        // list: left there it would push every later toast one slot up for the rest of the run.
        bool others_follow = false;
        std::vector<std::string> copy;
        {
            auto active = co_await list->lock();
            auto it = std::find(active->begin(), active->end(), label);
            others_follow = it != active->end() && std::next(it) != active->end();
            erase_label(*active, label);
            copy = *active;
        }
        // Toasts listed after it may already have been placed a slot too high.
        if (others_follow) reposition_toasts(app, copy);
        on_shown = take_on_shown(*queue, label);
        co_return Error("Failed to create toast window: " + built.error().message());
    }

    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, auto_close_toast(app, label, list), "auto_close_toast");
    log::info(log::k_app, "Toast window '{}' created successfully, waiting for size report", label);
    co_return Status{};
}

// Refills the spares once the toast just shown has had time for its first frame: building a web
// view holds the UI thread for tens of milliseconds, and the toast's frame is presented there.
runtime::Task<void> refill_after_show(shell::AppHandle& app,
                                      runtime::Shared<std::vector<std::string>> active_toasts) {
    co_await runtime::sleep(k_spare_refill_delay);
    co_await prepare_toast_windows(app, std::move(active_toasts));
}

}  // namespace

std::size_t waiting_toast_count(const runtime::Shared<std::vector<std::string>>& active_toasts) {
    auto queue = waiting_queue_of(active_toasts);
    std::lock_guard guard(queue->mutex);
    return queue->toasts.size();
}

runtime::Task<void> prepare_toast_windows(shell::AppHandle& app,
                                          runtime::Shared<std::vector<std::string>> active_toasts) {
    if (!active_toasts) co_return;
    auto queue = waiting_queue_of(active_toasts);
    for (;;) {
        std::string label;
        {
            auto active = co_await active_toasts->lock();
            std::lock_guard guard(queue->mutex);
            const std::size_t windows = active->size() + queue->toasts.size() + queue->prepared;
            if (queue->prepared >= k_prepared_toasts || windows >= k_max_toasts_on_screen) break;
            ++queue->prepared;  // reserved before the build, so two fillers never pass the bound
            label = std::string(k_prepared_toast_label_prefix) + std::to_string(queue->next_spare++);
        }
        // Untitled until taken: only a toast is a "Notification" window.
        shell::WindowOptions options = toast_window_options(label, std::string(k_prepared_toast_url));
        options.title.clear();
        // At the narrowest toast's width, so that showing it rarely has to resize the page too.
        options.width = k_fallback_toast_width;
        Status built = app.prepare_window(std::string(k_prepared_toast_kind), options);
        if (!built) {
            {
                std::lock_guard guard(queue->mutex);
                --queue->prepared;
            }
            // Toasts are then built one by one, as without spares (each says so when it is).
            break;
        }
    }
}

runtime::Task<Status> create_toast_window(shell::AppHandle& app, std::string title,
                                          std::string message,
                                          std::optional<std::string> image_path, ToastState state,
                                          ToastShown on_shown) {
    auto queue = waiting_queue_of(state.active_toasts);
    std::string label;
    {
        auto active = co_await state.active_toasts->lock();
        bool must_wait = false;
        {
            std::lock_guard guard(queue->mutex);
            // Toasts already waiting go first, also when a place has just come free.
            must_wait = active->size() >= k_max_toasts_on_screen || !queue->toasts.empty();
            if (must_wait) {
                if (queue->toasts.size() >= k_max_waiting_toasts) {
                    const WaitingToast& oldest = queue->toasts.front();
                    log::warn(log::k_app,
                              "Too many toasts waiting, dropped the oldest: {} - {}", oldest.title,
                              oldest.message);
                    queue->toasts.pop_front();
                }
                log::info(log::k_app,
                          "Toast waits for a place ({} on screen, {} waiting before it): {} - {}",
                          active->size(), queue->toasts.size(), title, message);
                queue->toasts.push_back(WaitingToast{std::move(title), std::move(message),
                                                     std::move(image_path), state.toast_counter,
                                                     std::move(on_shown)});
            }
        }
        if (!must_wait) {
            label = co_await take_label(state.toast_counter);
            active->push_back(label);
        }
    }
    if (label.empty()) {
        // A place may have come free between the removal's own call and this one.
        co_await show_waiting_toasts(app, state.active_toasts);
        co_return Status{};
    }

    Status built = co_await build_listed_toast(app, label, title, message, image_path, state.active_toasts,
                                               on_shown);
    if (!built) co_await show_waiting_toasts(app, state.active_toasts);
    co_return built;
}

runtime::Task<void> show_waiting_toasts(shell::AppHandle& app,
                                        runtime::Shared<std::vector<std::string>> active_toasts) {
    if (!active_toasts) co_return;
    auto queue = waiting_queue_of(active_toasts);
    for (;;) {
        std::optional<WaitingToast> next;
        std::string label;
        {
            auto active = co_await active_toasts->lock();
            {
                std::lock_guard guard(queue->mutex);
                if (active->size() >= k_max_toasts_on_screen || queue->toasts.empty()) break;
                next.emplace(std::move(queue->toasts.front()));
                queue->toasts.pop_front();
            }
            label = co_await take_label(next->toast_counter);
            active->push_back(label);
        }
        Status built = co_await build_listed_toast(app, label, next->title, next->message,
                                                   next->image_path, active_toasts, next->on_shown);
        if (!built) {
            log::error(log::k_app, "Failed to show waiting toast '{}': {}", label,
                       built.error().message());
            // Its turn has come even though it cannot be seen: the sound still tells of it.
            if (next->on_shown) next->on_shown();
        }
    }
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
    // Gone before it was shown (its page failed or was slow): the sound still tells of it.
    if (auto unshown = take_on_shown(*waiting_queue_of(active_toasts), label)) unshown();
    reposition_toasts(app, copy);
    co_await show_waiting_toasts(app, active_toasts);
    co_await prepare_toast_windows(app, std::move(active_toasts));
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
    // Gone before it was shown (its page failed or was slow): the sound still tells of it.
    if (auto unshown = take_on_shown(*waiting_queue_of(active_toasts), label)) unshown();
    reposition_toasts(app, copy);
    co_await show_waiting_toasts(app, active_toasts);
    co_await prepare_toast_windows(app, std::move(active_toasts));
}

runtime::Task<Status> report_toast_size(shell::AppHandle& app,
                                        runtime::Shared<std::vector<std::string>> active_toasts,
                                        std::string window_label, double width, double height) {
    log::info(log::k_app, "Toast '{}' reporting desired size: {}x{}", window_label, width, height);
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
        log::warn(log::k_app, "Refused size report for '{}': {}x{} is no size", window_label, width,
                  height);
        co_return Error(fmt::format("Invalid toast size: {}x{}", width, height));
    }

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

    // The page's numbers are bounded before any conversion: a toast is never larger than its
    // screen, and a huge size would hold the window system (and with it every window) for ages.
    auto current = window->current_monitor();
    std::optional<shell::Monitor> monitor;
    if (current && current->has_value()) monitor = **current;
    std::optional<shell::Monitor> screen = monitor;
    if (!screen) {
        if (auto primary = app.primary_monitor(); primary && primary->has_value()) screen = **primary;
    }
    const double max_width = screen ? screen->size.width / screen->scale_factor : k_max_toast_extent;
    const double max_height =
        screen ? screen->size.height / screen->scale_factor : k_max_toast_extent;
    if (width > max_width || height > max_height) {
        const double limited_width = std::min(width, max_width);
        const double limited_height = std::min(height, max_height);
        log::warn(log::k_app, "Toast '{}' size {}x{} is larger than its screen, limited to {}x{}",
                  window_label, width, height, limited_width, limited_height);
        width = limited_width;
        height = limited_height;
    }

    auto window_scale = window->scale_factor();
    const double size_scale = window_scale ? *window_scale : 1.0;
    (void)window->set_size({to_physical_extent(width, size_scale),
                            to_physical_extent(height, size_scale)});

    if (monitor) {
        const shell::Monitor& m = *monitor;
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
    // Shown, or as far as it can get: what goes with the toast starts now, once.
    if (auto started = take_on_shown(*waiting_queue_of(active_toasts), window_label)) started();
    if (!shown) co_return Error("Failed to show toast: " + shown.error().message());
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, refill_after_show(app, std::move(active_toasts)), "refill_after_show");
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
