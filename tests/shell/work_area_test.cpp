#include "shell/work_area.h"

#include <gtest/gtest.h>

namespace belvarro::shell {
namespace {

// A panel 40 pixels high along the bottom edge, over the stretch first..last of it.
Strut bottom_panel(uint32_t first, uint32_t last, uint32_t height = 40) {
    Strut s;
    s.bottom = height;
    s.bottom_start_x = first;
    s.bottom_end_x = last;
    return s;
}

struct Case {
    const char* name;
    ScreenRect monitor;
    std::vector<Strut> struts;
    ScreenRect expected;
};

TEST(FreeArea, TakesFromEachMonitorOnlyTheStrutsOfItsOwnStretchOfAnEdge) {
    // Two monitors side by side on a 3840 x 1080 screen: L at 0, R at 1920.
    const ScreenRect left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080};
    Strut left_edge;
    left_edge.left = 48;
    left_edge.left_start_y = 0;
    left_edge.left_end_y = 1079;
    Strut top_of_right;
    top_of_right.top = 30;
    top_of_right.top_start_x = 1920;
    top_of_right.top_end_x = 3839;
    Strut right_edge;
    right_edge.right = 64;
    right_edge.right_start_y = 0;
    right_edge.right_end_y = 1079;

    const Case cases[] = {
        {"no panel", right, {}, right},
        {"the panel on R, R", right, {bottom_panel(1920, 3839)}, {1920, 0, 1920, 1040}},
        {"the panel on R, L", left, {bottom_panel(1920, 3839)}, left},
        {"the panel on L, R", right, {bottom_panel(0, 1919)}, right},
        // The last pixel of L's stretch is L's, not R's.
        {"the panel on L ends where R begins", right, {bottom_panel(0, 1920 - 1)}, right},
        {"a panel over both, L", left, {bottom_panel(0, 3839)}, {0, 0, 1920, 1040}},
        {"a panel at the left edge of L", left, {left_edge}, {48, 0, 1872, 1080}},
        {"a panel at the left edge of L, R", right, {left_edge}, right},
        {"a panel at the right edge, R", right, {right_edge}, {1920, 0, 1856, 1080}},
        {"a top and a bottom panel, R", right, {top_of_right, bottom_panel(1920, 3839)}, {1920, 30, 1920, 1010}},
        {"the older strut covers the whole edge, L", left, {whole_edge_strut(0, 0, 0, 40, 3840, 1080)},
         {0, 0, 1920, 1040}},
    };
    for (const Case& c : cases) EXPECT_EQ(free_area(c.monitor, 3840, 1080, c.struts), c.expected) << c.name;
}

TEST(FreeArea, MeasuresStrutsFromTheWholeScreensEdges) {
    // Monitors of different heights side by side (the screen is as high as the higher one): a panel
    // at the bottom of the lower monitor R reserves its height plus the height R lacks.
    const ScreenRect tall{0, 0, 1920, 1200}, lower{1920, 0, 1920, 1080};
    const std::vector<Strut> struts{bottom_panel(1920, 3839, 1200 - 1080 + 40)};
    EXPECT_EQ(free_area(lower, 3840, 1200, struts), (ScreenRect{1920, 0, 1920, 1040}));
    EXPECT_EQ(free_area(tall, 3840, 1200, struts), tall);

    // Monitors stacked: a panel along the bottom of the screen is on the lower one only.
    const ScreenRect top{0, 0, 1920, 1080}, bottom{0, 1080, 1920, 1080};
    EXPECT_EQ(free_area(top, 1920, 2160, {bottom_panel(0, 1919)}), top);
    EXPECT_EQ(free_area(bottom, 1920, 2160, {bottom_panel(0, 1919)}), (ScreenRect{0, 1080, 1920, 1040}));
}

TEST(FreeArea, ABandDeeperThanTheMonitorLeavesNothingOfIt) {
    const ScreenRect monitor{0, 0, 1920, 1080};
    EXPECT_EQ(free_area(monitor, 1920, 1080, {bottom_panel(0, 1919, 5000)}), (ScreenRect{0, 0, 1920, 0}));
}

}  // namespace
}  // namespace belvarro::shell
