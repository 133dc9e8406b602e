/*
 * Works out where toasts sit, stacked upwards from the bottom right corner of a monitor, and moves
 * the open ones there. All arithmetic is in logical pixels; only the finished coordinates become
 * physical ones for the window system. reposition_toasts gathers each window's size and monitor,
 * lets plan_restack compute the moves and then applies them, with taskbar_height supplying the
 * room kept at the bottom. toast_position places a single toast from its index alone, whereas
 * plan_restack adds up real heights.
 */
#include "common/log.h"
#include "toast/toast.h"

#include <cmath>

namespace belvarro::toast {

namespace {

// Widened before adding: in mixed 32-bit arithmetic an origin of -1920 plus an extent of 1000
// would wrap to a huge unsigned number instead of -920.
int64_t far_edge(int32_t origin, uint32_t extent) {
    return static_cast<int64_t>(origin) + static_cast<int64_t>(extent);
}

}  // namespace

int32_t to_physical(double logical, double scale) {
    // Halves round away from zero: 67 at scale 1.5 is 100.5 and becomes 101.
    return static_cast<int32_t>(std::lround(logical * scale));
}

int32_t physical_taskbar_height(const shell::Monitor& primary) {
    return static_cast<int32_t>(static_cast<int64_t>(primary.size.height) -
                                static_cast<int64_t>(primary.work_area_size.height));
}

LogicalPoint toast_position(const shell::Monitor& monitor, double taskbar_height, double width,
                            double height, std::size_t index) {
    const double s = monitor.scale_factor;
    const double x = monitor.size.width / s - width - k_right_margin;
    // With a height of 1080 at scale 1, a taskbar of 40 and toasts 100 high, index 0 gives y = 930
    // and index 1 gives 818.
    const double y = monitor.size.height / s - taskbar_height - k_taskbar_margin -
                     (k_stack_gap + height) * static_cast<double>(index) - height;
    return {x, y};
}

std::vector<StackMove> plan_restack(const std::vector<StackEntry>& entries,
                                    const std::function<double(double)>& taskbar_height_for) {
    std::vector<StackMove> moves;
    double taken = 0;  // room used by the toasts placed so far
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const StackEntry& e = entries[i];
        // Skipping leaves `taken` alone, so the toasts above close the gap, while `i` still
        // advances and keeps matching the caller's list.
        if (!e.has_window || !e.monitor) continue;
        const shell::Monitor& m = *e.monitor;
        const double s = m.scale_factor;
        const double t = taskbar_height_for(s);
        const double x = m.size.width / s - e.width - k_right_margin;
        const double y = m.size.height / s - t - k_taskbar_margin - taken - e.height;
        moves.push_back(StackMove{e.label, i, {x, y}, e.height});
        // On that same 1080 screen, heights 100 and 150 give y = 930, then 1080 - 40 - 10 - 112 -
        // 150 = 768.
        taken += e.height + k_stack_gap;
    }
    return moves;
}

double taskbar_height(shell::AppHandle& app, double scale) {
    auto primary = app.primary_monitor();
    // Covers both a failed query and an answer without a primary monitor.
    if (!primary || !primary->has_value()) {
        log::warn(log::k_app, "Failed to detect taskbar height, using fallback of 48px");
        return k_fallback_taskbar_height;
    }
    const shell::Monitor& m = **primary;
    log::info(log::k_app, "Monitor rect: left={}, top={}, right={}, bottom={}", m.position.x,
              m.position.y, far_edge(m.position.x, m.size.width),
              far_edge(m.position.y, m.size.height));
    log::info(log::k_app, "Work rect: left={}, top={}, right={}, bottom={}", m.work_area_position.x,
              m.work_area_position.y, far_edge(m.work_area_position.x, m.work_area_size.width),
              far_edge(m.work_area_position.y, m.work_area_size.height));
    const int32_t physical = physical_taskbar_height(m);
    const double logical = physical / scale;
    log::info(log::k_app, "Taskbar height detected: {}px physical, {}px logical (scale: {})",
              physical, logical, scale);
    return logical;
}

void reposition_toasts(shell::AppHandle& app, const std::vector<std::string>& labels) {
    log::info(log::k_app, "Repositioning {} toast windows", labels.size());

    // Every height is read before anything moves.
    std::vector<StackEntry> entries;
    // Parallel to `entries`, null windows included, so one move.index serves both.
    std::vector<shell::WindowPtr> windows;
    entries.reserve(labels.size());
    for (const std::string& label : labels) {
        StackEntry e;
        e.label = label;
        shell::WindowPtr window = app.get_window(label);
        windows.push_back(window);
        if (window) {
            e.has_window = true;
            auto monitor = window->current_monitor();
            if (monitor && monitor->has_value()) e.monitor = **monitor;
            const double s = e.monitor ? e.monitor->scale_factor : 1.0;
            // If the size can't be read, the entry keeps its fallback width and height.
            if (auto outer = window->outer_size()) {
                e.height = outer->height / s;
                e.width = outer->width / s;
            }
        }
        entries.push_back(std::move(e));
    }

    const auto moves =
        plan_restack(entries, [&app](double scale) { return taskbar_height(app, scale); });
    for (const StackMove& move : moves) {
        log::info(log::k_app, "Repositioning toast '{}' to index {} at y={} (height: {}px)",
                  move.label, move.index, move.position.y, move.height);
        // The monitor is present here, since plan_restack makes no move for an entry without one.
        const double s = entries[move.index].monitor->scale_factor;
        // A refused move leaves that toast where it is; the others still go to their places.
        (void)windows[move.index]->set_position(
            {to_physical(move.position.x, s), to_physical(move.position.y, s)});
    }
}

}  // namespace belvarro::toast
