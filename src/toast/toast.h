#pragma once

// Toast windows and the countdown window: building them, placing and stacking the toasts above the
// taskbar, closing them, and the toast and countdown URLs.
//
// The asynchronous operations run on the run time (src/runtime). They take the shell's app handle
// by reference: the shell's handle lives for the whole run, so tasks may keep it.

#include "common/result.h"
#include "shell/shell.h"

#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::toast {

inline constexpr std::string_view k_toast_label_prefix = "toast_";
inline constexpr std::string_view k_countdown_label = "countdown";
// Sent in place of an image path when a toast has none; a path of the front end, not encoded.
inline constexpr std::string_view k_default_toast_image = "icons/128x128.png";

// Placement constants (logical pixels).
inline constexpr double k_right_margin = 20;
inline constexpr double k_taskbar_margin = 10;
inline constexpr double k_stack_gap = 12;
inline constexpr double k_fallback_taskbar_height = 48;
inline constexpr double k_fallback_toast_height = 100;
inline constexpr double k_fallback_toast_width = 400;

// ---- URLs, labels, window options (pure) ----------------------------------------------------

// Percent-encoding over UTF-8 bytes: RFC 3986 unreserved bytes stay, every other byte is %XX
// (upper-case hex). A blank is %20, never +.
std::string percent_encode(std::string_view text);

// "toast_" followed by the counter value.
std::string toast_label(uint32_t counter);

// "/toast?title=...&message=...&image=..." with the three values encoded; without an image the
// fixed default image path is appended unencoded.
std::string toast_url(std::string_view title, std::string_view message,
                      const std::optional<std::string>& image_path);

// The image argument as the creation log line shows it: None, or Some("...") with backslashes,
// quotes and control characters escaped.
std::string image_debug(const std::optional<std::string>& image_path);

shell::WindowOptions toast_window_options(const std::string& label, const std::string& url);

// "/countdown?action=<action>&duration=<duration>", both values percent-encoded.
std::string countdown_url(std::string_view action, uint32_t duration);

shell::WindowOptions countdown_window_options(const std::string& url);

// ---- Placement arithmetic (pure) ------------------------------------------------------------

struct LogicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPoint&) const = default;
};

// A logical coordinate in physical pixels on a monitor of scale factor `scale`, rounded.
int32_t to_physical(double logical, double scale);

// The taskbar's height in physical pixels: the monitor's height less its work area's height
// (0 for a taskbar on the left or right edge).
int32_t physical_taskbar_height(const shell::Monitor& primary);

// Where a toast of logical size w x h goes on `monitor` (physical size, scale factor) when
// `index` toasts of its own height sit below it.
LogicalPoint toast_position(const shell::Monitor& monitor, double taskbar_height, double width,
                            double height, std::size_t index);

// One listed toast as the restacking sees it.
struct StackEntry {
    std::string label;
    bool has_window = false;
    std::optional<shell::Monitor> monitor;  // none: the window is left where it is
    double width = k_fallback_toast_width;    // logical
    double height = k_fallback_toast_height;  // logical
};

struct StackMove {
    std::string label;
    std::size_t index = 0;  // position in the list, counting entries without windows
    LogicalPoint position;
    double height = 0;
};

// The restacking plan: entries without a window or a monitor take no room; the others are placed
// bottom up by their real heights. `taskbar_height_for` gives the logical taskbar height for a
// scale factor.
std::vector<StackMove> plan_restack(const std::vector<StackEntry>& entries,
                                    const std::function<double(double)>& taskbar_height_for);

// ---- Window work (asynchronous) -------------------------------------------------------------

// The two members of the shared application state that toasts use, each behind its own mutex.
// Nothing here holds both at once, and neither is held across window work or a sleep.
struct ToastState {
    runtime::Shared<uint32_t> toast_counter;
    runtime::Shared<std::vector<std::string>> active_toasts;
};

// What starts together with a toast (its sound): run once, on the task that shows the toast,
// when its window is shown. A toast that will not be shown after all (its window closed or
// destroyed before its page reported a size, or refused while it waited) runs it then. A toast
// dropped from the full waiting queue never runs it: the bound is there for floods, and a flood
// of sounds would be no better than a flood of windows.
using ToastShown = std::function<void()>;

// How long a toast stays open, counted from its build.
inline constexpr std::chrono::seconds k_toast_lifetime{5};

// The bound on toast windows. Each toast is a web view of its own (tens of megabytes), so at most
// k_max_toasts_on_screen exist at once; a toast asked for while they are all open waits in a
// queue of at most k_max_waiting_toasts and is built when one of them leaves. When the queue is
// full the oldest waiting toast is dropped, with a log line: however fast toasts are asked for,
// windows are built no faster than they close.
inline constexpr std::size_t k_max_toasts_on_screen = 5;
inline constexpr std::size_t k_max_waiting_toasts = 10;

// Spare toast windows: hidden and loaded ahead of need, so that a toast is a page told its
// content rather than a new web view. They count against k_max_toasts_on_screen together with
// the listed and the waiting toasts, so the pool never raises the number of toast windows.
inline constexpr std::size_t k_prepared_toasts = 2;
inline constexpr std::string_view k_prepared_toast_kind = "toast";
// The spares' page: the toast view waiting for its content (not the toast route itself, so a
// spare is never taken for an open toast).
inline constexpr std::string_view k_prepared_toast_url = "/prepared-toast";
inline constexpr std::string_view k_prepared_toast_label_prefix = "toast_spare_";
// How long after a toast is shown the spare it took is replaced.
inline constexpr std::chrono::milliseconds k_spare_refill_delay{250};

// The largest toast side, in logical pixels, accepted when no screen can be read.
inline constexpr double k_max_toast_extent = 4096;

// The logical taskbar height on the primary monitor for scale `scale`; 48 when the monitor cannot
// be read (not divided by the scale).
double taskbar_height(shell::AppHandle& app, double scale);

// Takes the next toast label, lists it and builds the hidden toast window (a spare one handed the
// toast's label and URL when one exists, a new one otherwise); starts its auto-close on the
// caller's executor. When the shell refuses the window its label leaves the active list
// again (it would otherwise hold a stacking slot for the rest of the run); the counter stays
// advanced, labels are never reused.
// While k_max_toasts_on_screen toasts are listed, or others wait already, the toast joins the
// waiting queue instead (success: it is shown later, in order); labels are taken when a toast is
// built, so they still count up in the order the windows appear. `on_shown` waits with the toast.
// A failure answer means the toast will not be shown and `on_shown` has not run: the caller says
// why and then starts its own copy, so what it logs comes first.
runtime::Task<Status> create_toast_window(shell::AppHandle& app, std::string title,
                                          std::string message,
                                          std::optional<std::string> image_path, ToastState state,
                                          ToastShown on_shown = {});

// Body of the `show_toast` command: success (null) or the failure text.
runtime::Task<Status> show_toast(shell::AppHandle& app, ToastState state, std::string title,
                                 std::string message, std::optional<std::string> image_path);

// Builds waiting toasts, oldest first, while there is room on screen. Called whenever a toast has
// left the active list.
runtime::Task<void> show_waiting_toasts(shell::AppHandle& app,
                                        runtime::Shared<std::vector<std::string>> active_toasts);

// Builds spare toast windows while fewer than k_prepared_toasts exist and the bound leaves room.
// Started once the program is up and again whenever a toast has been shown or has left.
runtime::Task<void> prepare_toast_windows(shell::AppHandle& app,
                                          runtime::Shared<std::vector<std::string>> active_toasts);

// The number of toasts waiting for a place beside `active_toasts`.
std::size_t waiting_toast_count(const runtime::Shared<std::vector<std::string>>& active_toasts);

// Closes the toast `k_toast_lifetime` after its build, unlists it, restacks the rest and lets a
// waiting toast take its place.
runtime::Task<void> auto_close_toast(shell::AppHandle& app, std::string label,
                                     runtime::Shared<std::vector<std::string>> active_toasts);

// Started by the window-event handler when a "toast_" window has been destroyed; a waiting toast
// takes its place. A null list (no application state registered) ends at once.
runtime::Task<void> remove_closed_toast(shell::AppHandle& app, std::string label,
                                        runtime::Shared<std::vector<std::string>> active_toasts);

// Body of the `report_toast_size` command: sizes, places and shows one toast (width and height in
// logical pixels). A size that is not a finite positive number is refused ("Invalid toast size:
// <w>x<h>"), and a label that is not in the active list ("Not an open toast window: '<label>'");
// then no window is touched. A listed label whose window has gone is a null answer. A side larger
// than the toast's screen (logical pixels; k_max_toast_extent without a readable screen) is
// limited to it before anything is converted to window-system units. Otherwise fails only when
// showing fails: "Failed to show toast: " and the reason.
runtime::Task<Status> report_toast_size(shell::AppHandle& app,
                                        runtime::Shared<std::vector<std::string>> active_toasts,
                                        std::string window_label, double width, double height);

// Moves every listed toast to its stack place; labels without windows take no room.
void reposition_toasts(shell::AppHandle& app, const std::vector<std::string>& labels);

// Body of the `show_countdown_window` command. Refused (the shell's label check) while a
// countdown window is open.
runtime::Task<Status> show_countdown_window(shell::AppHandle& app, std::string action,
                                            uint32_t duration);

}  // namespace belvarro::toast
