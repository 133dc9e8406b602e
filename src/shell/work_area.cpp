#include "shell/work_area.h"

#include <algorithm>

namespace belvarro::shell {

namespace {

// Whether the stretch [first, last] of an edge meets [from, to).
bool meets(int64_t first, int64_t last, int64_t from, int64_t to) { return first < to && last >= from; }

}  // namespace

Strut whole_edge_strut(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom, int64_t screen_width,
                       int64_t screen_height) {
    const auto last_x = static_cast<uint32_t>(std::max<int64_t>(screen_width - 1, 0));
    const auto last_y = static_cast<uint32_t>(std::max<int64_t>(screen_height - 1, 0));
    return Strut{left, right, top, bottom, 0, last_y, 0, last_y, 0, last_x, 0, last_x};
}

ScreenRect free_area(const ScreenRect& monitor, int64_t screen_width, int64_t screen_height,
                     const std::vector<Strut>& struts) {
    int64_t left = monitor.x, top = monitor.y;
    int64_t right = monitor.x + monitor.width, bottom = monitor.y + monitor.height;
    for (const Strut& s : struts) {
        // Each band runs from its edge of the screen inwards; it takes from the monitor only where
        // it covers the monitor's stretch of that edge and reaches past the monitor's own edge.
        if (s.left > 0 && meets(s.left_start_y, s.left_end_y, monitor.y, monitor.y + monitor.height))
            left = std::max<int64_t>(left, s.left);
        if (s.right > 0 && meets(s.right_start_y, s.right_end_y, monitor.y, monitor.y + monitor.height))
            right = std::min<int64_t>(right, screen_width - s.right);
        if (s.top > 0 && meets(s.top_start_x, s.top_end_x, monitor.x, monitor.x + monitor.width))
            top = std::max<int64_t>(top, s.top);
        if (s.bottom > 0 && meets(s.bottom_start_x, s.bottom_end_x, monitor.x, monitor.x + monitor.width))
            bottom = std::min<int64_t>(bottom, screen_height - s.bottom);
    }
    // A band wider than the monitor leaves nothing of it, never less.
    right = std::max(right, left);
    bottom = std::max(bottom, top);
    left = std::min(left, right);
    top = std::min(top, bottom);
    return ScreenRect{left, top, right - left, bottom - top};
}

}  // namespace belvarro::shell
