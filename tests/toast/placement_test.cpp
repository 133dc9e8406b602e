/*
 * Checks where toasts land on the screen, from the plain arithmetic up to window moves through the
 * recording shell. Monitor rects and window sizes are physical pixels, while toast sizes, gaps and
 * planned places are logical, so the scale has to be applied at the right step. The expected
 * numbers share one layout: 20 logical pixels free at the right, 10 above the taskbar and 12
 * between stacked toasts. The PlanRestack cases work on bare entries; the RepositionToasts cases
 * build windows first and read back their positions.
 */
#include "support/log_capture.h"
#include "support/recording_app_handle.h"
#include "toast/toast.h"

#include <gtest/gtest.h>

namespace belvarro::toast {
namespace {

using testing::monitor_with_bottom_taskbar;

// Width, height and taskbar_physical are physical pixels; the toast size and the expected top-left
// corner are logical.
struct PositionCase {
    const char* name;
    uint32_t width, height;
    double scale;
    uint32_t taskbar_physical;
    double toast_w, toast_h;
    std::size_t index;
    LogicalPoint expected;
};

TEST(ToastPosition, BottomRightAboveTheTaskbarAtItsStackIndex) {
    // The scale 1.5 row: the screen is 2880 / 1.5 = 1920 by 1620 / 1.5 = 1080 logical and the
    // taskbar 72 / 1.5 = 48, so x = 1920 - 450 - 20 = 1450 and y = 1080 - 48 - 100 - 10 = 922.
    // Each further index goes up by 100 + 12, as in 930, 818, 706.
    const PositionCase cases[] = {
        {"full hd, first", 1920, 1080, 1.0, 40, 400, 100, 0, {1500, 930}},
        {"full hd, second", 1920, 1080, 1.0, 40, 400, 100, 1, {1500, 818}},
        {"full hd, third", 1920, 1080, 1.0, 40, 400, 100, 2, {1500, 706}},
        {"scale 1.5", 2880, 1620, 1.5, 72, 450, 100, 0, {1450, 922}},
        {"scale 2, index 1", 3840, 2160, 2.0, 96, 600, 100, 1, {1300, 810}},
        {"scale 1.25, wide toast", 1920, 1200, 1.25, 60, 600, 100, 0, {916, 802}},
        {"no taskbar at the bottom", 1280, 800, 1.0, 0, 400, 100, 0, {860, 690}},
    };
    for (const auto& c : cases) {
        const auto m = monitor_with_bottom_taskbar(c.width, c.height, c.scale, c.taskbar_physical);
        const double taskbar = physical_taskbar_height(m) / c.scale;
        EXPECT_EQ(toast_position(m, taskbar, c.toast_w, c.toast_h, c.index), c.expected) << c.name;
    }
}

TEST(PhysicalTaskbarHeight, IsTheMonitorHeightLessTheWorkAreaHeight) {
    EXPECT_EQ(physical_taskbar_height(monitor_with_bottom_taskbar(1920, 1080, 1, 40)), 40);
    // A taskbar on the left edge takes width, not height.
    shell::Monitor left = monitor_with_bottom_taskbar(1920, 1080, 1, 0);
    left.work_area_position = {48, 0};
    left.work_area_size = {1872, 1080};
    EXPECT_EQ(physical_taskbar_height(left), 0);
    // A taskbar at the top counts like one at the bottom.
    shell::Monitor top = monitor_with_bottom_taskbar(1920, 1080, 1, 30);
    // The work area keeps its height of 1080 - 30 = 1050 and only moves down; its position plays
    // no part in the result.
    top.work_area_position = {0, 30};
    EXPECT_EQ(physical_taskbar_height(top), 30);
}

TEST(TaskbarHeight, MeasuresThePrimaryMonitorAndLogsItsRects) {
    testing::RecordingAppHandle app;
    auto primary = monitor_with_bottom_taskbar(2880, 1620, 1.5, 72);
    // Puts the monitor left of the origin, so that the logged right edge must be position plus
    // width: -100 + 2880 = 2780. The work area is moved along with it because the helper places it
    // at the origin.
    primary.position = {-100, 0};
    primary.work_area_position = {-100, 0};
    app.set_primary_monitor(primary);
    testing::LogCapture logs;

    EXPECT_EQ(taskbar_height(app, 1.5), 48);
    EXPECT_EQ(logs.messages(log::k_app),
              (std::vector<std::string>{
                  "Monitor rect: left=-100, top=0, right=2780, bottom=1620",
                  "Work rect: left=-100, top=0, right=2780, bottom=1548",
                  "Taskbar height detected: 72px physical, 48px logical (scale: 1.5)"}));
}

TEST(TaskbarHeight, FallsBackTo48LogicalPixelsWhateverTheScale) {
    testing::RecordingAppHandle app;
    testing::LogCapture logs;
    app.fail_monitor_query("monitor information unreadable");
    // The 48 is already logical; dividing it by the scale would give 24 here.
    EXPECT_EQ(taskbar_height(app, 2.0), 48);
    // `fails` falls back to false here, so the query now succeeds but holds no monitor, which must
    // lead to the same fallback.
    app.set_primary_monitor(std::nullopt);
    EXPECT_EQ(taskbar_height(app, 1.0), 48);
    EXPECT_EQ(logs.messages(log::k_app),
              (std::vector<std::string>{"Failed to detect taskbar height, using fallback of 48px",
                                        "Failed to detect taskbar height, using fallback of 48px"}));
}

StackEntry entry(std::string label, std::optional<shell::Monitor> monitor, double w = 400,
                 double h = 100, bool has_window = true) {
    StackEntry e;
    e.label = std::move(label);
    e.has_window = has_window;
    e.monitor = std::move(monitor);
    e.width = w;
    e.height = h;
    return e;
}

// Plays the part of the taskbar query that plan_restack calls with a scale; at scale 1 it gives 40
// logical pixels.
double taskbar_40(double scale) { return 40 / scale; }

TEST(PlanRestack, EqualHeightsGetTheSamePlacesAsTheirStackIndices) {
    const auto m = monitor_with_bottom_taskbar(1920, 1080, 1, 40);
    const auto moves = plan_restack({entry("toast_1", m), entry("toast_2", m)}, taskbar_40);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].label, "toast_1");
    EXPECT_EQ(moves[0].position, (LogicalPoint{1500, 930}));
    EXPECT_EQ(moves[1].position, (LogicalPoint{1500, 818}));
    // With equal heights, adding up the real heights must agree with the index arithmetic of
    // toast_position.
    for (std::size_t i = 0; i < moves.size(); ++i) {
        EXPECT_EQ(moves[i].position, toast_position(m, 40, 400, 100, i));
    }
}

TEST(PlanRestack, LabelsWithoutWindowOrMonitorTakeNoRoomButKeepTheirIndex) {
    const auto m = monitor_with_bottom_taskbar(1920, 1080, 1, 40);
    const auto moves = plan_restack({entry("gone", std::nullopt, 400, 100, false),
                                     entry("no_monitor", std::nullopt), entry("A", m),
                                     entry("B", m)},
                                    taskbar_40);
    ASSERT_EQ(moves.size(), 2u);
    // A is third in the list, so its index stays 2, yet it gets the lowest place, 930, because the
    // two entries before it add no height.
    EXPECT_EQ(moves[0].label, "A");
    EXPECT_EQ(moves[0].index, 2u);
    EXPECT_EQ(moves[0].position.y, 930);
    EXPECT_EQ(moves[1].label, "B");
    EXPECT_EQ(moves[1].index, 3u);
    EXPECT_EQ(moves[1].position.y, 818);
}

TEST(PlanRestack, AddsUpTheRealHeightsAndUsesEachWidth) {
    const auto m = monitor_with_bottom_taskbar(2880, 1620, 1.5, 72);
    const auto moves = plan_restack(
        {entry("a", m, 450, 100), entry("b", m, 600, 150), entry("c", m, 400, 100)},
        [](double s) { return 72 / s; });
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0].position, (LogicalPoint{1450, 922}));
    // b is 50 taller than a, so its top lies 50 above the usual slot: 922 - 112 - 50 = 760. c has
    // to clear b's real height plus the gap, 150 + 12 = 162, which gives 922 - 112 - 162 = 648. x
    // follows each width: 1920 - 600 - 20 = 1300 for b.
    EXPECT_EQ(moves[1].position, (LogicalPoint{1300, 922 - 112 - 50}));
    EXPECT_EQ(moves[2].position, (LogicalPoint{1500, 922 - 112 - 162}));
    EXPECT_EQ(moves[1].height, 150);
}

// The full restack through the shell: after the lowest of three toasts closes, the other two move
// down by one slot (112 logical pixels).
TEST(RepositionToasts, MovesTheRemainingToastsDownAfterTheLowestCloses) {
    testing::RecordingAppHandle app;
    const auto m = monitor_with_bottom_taskbar(1920, 1080, 1, 40);
    app.set_primary_monitor(m);
    // Must come before the builds, since a window copies this monitor when it is built.
    app.set_new_window_monitor(m);
    for (const char* label : {"toast_0", "toast_1", "toast_2"}) {
        ASSERT_TRUE(app.build_window(toast_window_options(label, "/toast")).ok());
        app.window(label)->set_outer_size(shell::PhysicalSize{400, 100});
    }
    reposition_toasts(app, {"toast_0", "toast_1", "toast_2"});
    EXPECT_EQ(app.window("toast_1")->position(), (shell::PhysicalPosition{1500, 818}));
    EXPECT_EQ(app.window("toast_2")->position(), (shell::PhysicalPosition{1500, 706}));

    app.destroy("toast_0");
    // Capture starts only here, so records of the first restack cannot satisfy the checks below.
    testing::LogCapture logs;
    reposition_toasts(app, {"toast_1", "toast_2"});
    EXPECT_EQ(app.window("toast_1")->position(), (shell::PhysicalPosition{1500, 930}));
    EXPECT_EQ(app.window("toast_2")->position(), (shell::PhysicalPosition{1500, 818}));
    EXPECT_TRUE(logs.contains("Repositioning 2 toast windows"));
    EXPECT_TRUE(logs.contains("Repositioning toast 'toast_1' to index 0 at y=930 (height: 100px)"));
    EXPECT_TRUE(logs.contains("Repositioning toast 'toast_2' to index 1 at y=818 (height: 100px)"));
}

TEST(RepositionToasts, ConvertsToPhysicalPixelsAndFallsBackOnUnreadableSizes) {
    testing::RecordingAppHandle app;
    const auto m = monitor_with_bottom_taskbar(2880, 1620, 1.5, 72);
    app.set_primary_monitor(m);
    app.set_new_window_monitor(m);
    ASSERT_TRUE(app.build_window(toast_window_options("toast_0", "/toast")).ok());
    ASSERT_TRUE(app.build_window(toast_window_options("toast_1", "/toast")).ok());
    ASSERT_TRUE(app.build_window(toast_window_options("toast_2", "/toast")).ok());
    app.window("toast_0")->set_outer_size(shell::PhysicalSize{675, 150});  // 450 x 100 logical
    // The flag is what leads to the fallback: with nullopt alone the size would come from the
    // window options, 100 x 100 logical.
    app.window("toast_1")->set_outer_size(std::nullopt, /*unreadable=*/true);
    app.window("toast_2")->set_monitor(std::nullopt);

    // The label without a window takes no room; if it did, toast_1 would end at logical y 698
    // instead of 810.
    reposition_toasts(app, {"toast_0", "missing", "toast_1", "toast_2"});
    // Logical (1450, 922) at scale 1.5.
    EXPECT_EQ(app.window("toast_0")->position(), (shell::PhysicalPosition{2175, 1383}));
    // Fallback 400 x 100 one slot up: logical (1500, 810).
    EXPECT_EQ(app.window("toast_1")->position(), (shell::PhysicalPosition{2250, 1215}));
    // No monitor: left where it is.
    EXPECT_EQ(app.window("toast_2")->position(), std::nullopt);
}

}  // namespace
}  // namespace belvarro::toast
