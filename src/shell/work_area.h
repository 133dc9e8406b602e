#pragma once

// The part of one monitor that the panels leave free, from the room they reserve along the edges
// of the whole screen (X11's struts, which panels publish in _NET_WM_STRUT_PARTIAL). A window
// system that lists every monitor's whole area as available (Qt 6.4 under X11 with several RandR
// monitors) still says where its panels are this way.

#include <cstdint>
#include <vector>

namespace belvarro::shell {

// Pixels of the whole screen (X11's root window), origin at its top-left corner.
struct ScreenRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// One window's reserved room, the twelve values of _NET_WM_STRUT_PARTIAL in their order: the
// thickness along each edge of the screen, then the stretch of that edge it covers (first and last
// pixel, both included).
struct Strut {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    uint32_t left_start_y = 0, left_end_y = 0;
    uint32_t right_start_y = 0, right_end_y = 0;
    uint32_t top_start_x = 0, top_end_x = 0;
    uint32_t bottom_start_x = 0, bottom_end_x = 0;
};

// A strut of the older _NET_WM_STRUT (four thicknesses): it covers each edge from end to end.
Strut whole_edge_strut(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom, int64_t screen_width,
                       int64_t screen_height);

// `monitor` less every strut that reaches into it; a strut on another monitor's stretch of an edge
// takes nothing from this one.
ScreenRect free_area(const ScreenRect& monitor, int64_t screen_width, int64_t screen_height,
                     const std::vector<Strut>& struts);

}  // namespace belvarro::shell
