#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recording_app_handle.h"
#include "toast/toast.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace belvarro::toast {
namespace {

using testing::eventually;
using testing::monitor_with_bottom_taskbar;
using testing::RecordingAppHandle;

class ToastWindows : public ::testing::Test {
protected:
    ToastWindows() {
        const auto m = monitor_with_bottom_taskbar(1920, 1080, 1, 40);
        app.set_primary_monitor(m);
        app.set_new_window_monitor(m);
    }

    template <typename T>
    T run(runtime::Task<T> task) {
        return runtime::block_on(pool.executor(), std::move(task));
    }

    Status create(std::string title = "T", std::string message = "M",
                  std::optional<std::string> image = std::nullopt) {
        return run(create_toast_window(app, std::move(title), std::move(message), std::move(image),
                                       state));
    }

    std::vector<std::string> active() {
        return run([](runtime::Shared<std::vector<std::string>> list)
                       -> runtime::Task<std::vector<std::string>> {
            auto g = co_await list->lock();
            co_return *g;
        }(state.active_toasts));
    }

    uint32_t counter() {
        return run([](runtime::Shared<uint32_t> c) -> runtime::Task<uint32_t> {
            auto g = co_await c->lock();
            co_return *g;
        }(state.toast_counter));
    }

    RecordingAppHandle app;
    ToastState state{runtime::make_shared_mutex<uint32_t>(0),
                     runtime::make_shared_mutex<std::vector<std::string>>()};
    testing::LogCapture logs;
    runtime::Runtime pool{2};
};

TEST_F(ToastWindows, CreationBuildsAHiddenWindowOnTheToastUrlAndListsItsLabel) {
    ASSERT_TRUE(create("Tom & Jerry", "50% off!").ok());
    ASSERT_TRUE(create("Second", "toast", std::string("C:\\pics\\a b.png")).ok());

    const auto requests = app.build_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].label, "toast_0");
    EXPECT_EQ(requests[0].url,
              "/toast?title=Tom%20%26%20Jerry&message=50%25%20off%21&image=icons/128x128.png");
    EXPECT_FALSE(requests[0].visible);
    EXPECT_EQ(requests[1].label, "toast_1");
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_0", "toast_1"}));
    EXPECT_FALSE(app.window("toast_0")->visible());

    EXPECT_TRUE(logs.contains(
        "Creating individual toast window 'toast_0': Tom & Jerry - 50% off! (image: None)"));
    EXPECT_TRUE(logs.contains("Creating individual toast window 'toast_1': Second - toast (image: "
                              "Some(\"C:\\\\pics\\\\a b.png\"))"));
    EXPECT_TRUE(logs.contains("Toast window 'toast_1' created successfully, waiting for size report"));
}

TEST_F(ToastWindows, ARefusedBuildKeepsTheCounterAdvancedAndHoldsNoStackSlot) {
    app.refuse_build_of("toast_0");
    const Status refused = create();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Failed to create toast window: window system refused the window");
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(counter(), 1u);
    EXPECT_FALSE(logs.contains("Toast window 'toast_0' created successfully, waiting for size report"));

    // The next toast is toast_1 and, being the only one listed, goes to the lowest slot.
    ASSERT_TRUE(create().ok());
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_1"}));
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_1", 400, 100)).ok());
    EXPECT_EQ(app.window("toast_1")->position(), (shell::PhysicalPosition{1500, 930}));
}

// What goes with a toast (its sound) starts when the toast is shown, once. A toast that can get no
// window at all answers the failure and leaves it to the caller, which says why first.
TEST_F(ToastWindows, WhatGoesWithAToastStartsWhenItIsShownOrItsBuildIsRefused) {
    std::mutex mutex;
    std::vector<std::string> started;
    auto with = [&](std::string title) {
        return run(create_toast_window(app, title, "M", std::nullopt, state, [&, title] {
            std::lock_guard g(mutex);
            started.push_back(title);
        }));
    };
    auto seen = [&] {
        std::lock_guard g(mutex);
        return started;
    };
    ASSERT_TRUE(with("built").ok());
    EXPECT_TRUE(seen().empty()) << "built, not shown";
    app.window("toast_0")->refuse("show", "window system refused");
    EXPECT_FALSE(run(report_toast_size(app, state.active_toasts, "toast_0", 400, 100)).ok());
    EXPECT_EQ(seen(), std::vector<std::string>{"built"}) << "as far as it could get";
    app.refuse_build_of("toast_1");
    EXPECT_FALSE(with("refused").ok());
    EXPECT_EQ(seen(), std::vector<std::string>{"built"}) << "the caller starts its own copy";
    (void)run(report_toast_size(app, state.active_toasts, "toast_0", 400, 100));
    EXPECT_EQ(seen().size(), 1u) << "once";
}

// A toast that will not be shown after all still starts what goes with it, then: its window is
// destroyed before its page reported a size, or its build is refused when its turn comes in the
// waiting queue (after the line that says so). Only a toast dropped from the full queue never does.
TEST_F(ToastWindows, AToastThatWillNotBeShownAfterAllStartsWhatGoesWithItThen) {
    std::mutex mutex;
    std::vector<std::string> started;
    auto with = [&](std::string title) {
        return run(create_toast_window(app, title, "m", std::nullopt, state, [&, title] {
            std::lock_guard g(mutex);
            started.push_back(title);
            if (title == "waiting 0") {
                EXPECT_TRUE(logs.contains("Failed to show waiting toast 'toast_5': Failed to create toast "
                                          "window: window system refused the window"))
                    << "the refusal is said before";
            }
        }));
    };
    auto seen = [&] {
        std::lock_guard g(mutex);
        return started;
    };

    ASSERT_TRUE(with("destroyed unshown").ok());  // toast_0, its page never reports
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(with("shown " + std::to_string(i)).ok());
    ASSERT_TRUE(with("dropped").ok());  // the oldest waiting one when the queue overflows
    for (int i = 0; i < static_cast<int>(k_max_waiting_toasts); ++i) {
        ASSERT_TRUE(with("waiting " + std::to_string(i)).ok());
    }
    EXPECT_TRUE(logs.contains("Too many toasts waiting, dropped the oldest: dropped - m"));
    EXPECT_TRUE(seen().empty()) << "nothing shown yet, and the dropped toast stays silent";

    // The dropped one is gone for good; "waiting 0" now takes toast_5 and is refused.
    app.refuse_build_of("toast_5");
    app.destroy("toast_0");
    run(remove_closed_toast(app, "toast_0", state.active_toasts));
    EXPECT_EQ(seen(), (std::vector<std::string>{"destroyed unshown", "waiting 0"}));
    EXPECT_TRUE(logs.contains("Failed to show waiting toast 'toast_5': Failed to create toast window: "
                              "window system refused the window"));

    // A size report that comes after the window has gone starts nothing a second time.
    (void)run(report_toast_size(app, state.active_toasts, "toast_0", 400, 100));
    run(remove_closed_toast(app, "toast_0", state.active_toasts));
    EXPECT_EQ(seen().size(), 2u) << "once";
}

// A toast listed while an earlier one is still being built may be placed one slot too high; when
// the earlier build is refused, the refusal restacks it.
TEST(ToastRefusal, ARefusedBuildRestacksTheToastsListedAfterIt) {
    struct RacingApp : RecordingAppHandle {
        runtime::Shared<std::vector<std::string>> list;
        Result<shell::WindowPtr> build_window(const shell::WindowOptions& o) override {
            if (o.label != "toast_1") return RecordingAppHandle::build_window(o);
            shell::WindowOptions late = toast_window_options("late", "/toast");
            auto built = RecordingAppHandle::build_window(late);
            window("late")->set_outer_size(shell::PhysicalSize{400, 100});
            (void)window("late")->set_position({1500, 706});  // slot 2, counting toast_1
            auto g = list->try_lock();
            (*g)->push_back("late");
            return Error("window system refused the window");
        }
    } app;
    const auto m = monitor_with_bottom_taskbar(1920, 1080, 1, 40);
    app.set_primary_monitor(m);
    app.set_new_window_monitor(m);
    ToastState state{runtime::make_shared_mutex<uint32_t>(0),
                     runtime::make_shared_mutex<std::vector<std::string>>()};
    app.list = state.active_toasts;
    runtime::Runtime pool{2};
    auto create = [&] {
        return runtime::block_on(pool.executor(),
                                 create_toast_window(app, "T", "M", std::nullopt, state));
    };

    ASSERT_TRUE(create().ok());
    app.window("toast_0")->set_outer_size(shell::PhysicalSize{400, 100});
    ASSERT_FALSE(create().ok());
    EXPECT_EQ(app.window("late")->position(), (shell::PhysicalPosition{1500, 818}));
    EXPECT_EQ(app.window("toast_0")->position(), (shell::PhysicalPosition{1500, 930}));
}

TEST_F(ToastWindows, ReportedSizePlacesAndShowsTheToastAtItsStackIndex) {
    ASSERT_TRUE(create().ok());
    ASSERT_TRUE(create().ok());
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_1", 400, 100)).ok());

    auto w = app.window("toast_1");
    EXPECT_EQ(w->size(), (shell::PhysicalSize{400, 100}));
    EXPECT_EQ(w->position(), (shell::PhysicalPosition{1500, 818}));
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"set_size 400x100", "set_position 1500,818",
                                                     "show"}));
    EXPECT_TRUE(logs.contains("Toast 'toast_1' reporting desired size: 400x100"));
    EXPECT_TRUE(logs.contains("Positioning toast 'toast_1' at (1500, 818) on monitor 1920x1080 "
                              "(scale: 1, taskbar: 40px, stack index: 1)"));
}

TEST_F(ToastWindows, ReportedSizeOnAScaledMonitorIsSetInPhysicalPixels) {
    const auto m = monitor_with_bottom_taskbar(2880, 1620, 1.5, 72);
    app.set_primary_monitor(m);
    app.set_new_window_monitor(m);
    ASSERT_TRUE(create().ok());
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_0", 450, 100)).ok());
    auto w = app.window("toast_0");
    EXPECT_EQ(w->size(), (shell::PhysicalSize{675, 150}));
    EXPECT_EQ(w->position(), (shell::PhysicalPosition{2175, 1383}));  // logical (1450, 922)
    EXPECT_TRUE(logs.contains("Positioning toast 'toast_0' at (1450, 922) on monitor 2880x1620 "
                              "(scale: 1.5, taskbar: 48px, stack index: 0)"));
}

// Any window may send a size report; only an open (listed) toast is sized, moved or shown by it.
TEST_F(ToastWindows, ASizeReportForAWindowThatIsNoOpenToastIsRefusedAndTouchesNothing) {
    shell::WindowOptions main_options;
    main_options.label = "main";
    main_options.url = "/";
    ASSERT_TRUE(app.build_window(main_options).ok());
    ASSERT_TRUE(app.build_window(countdown_window_options("/countdown")).ok());
    ASSERT_TRUE(create().ok());  // toast_0, listed
    // A toast-like window that never went through the toast list.
    ASSERT_TRUE(app.build_window(toast_window_options("toast_77", "/toast")).ok());

    for (const char* label : {"main", "countdown", "toast_77", "toast_9", "", "toast_0 "}) {
        const Status refused = run(report_toast_size(app, state.active_toasts, label, 10, 10));
        ASSERT_FALSE(refused.ok()) << label;
        EXPECT_EQ(refused.error().message(), fmt::format("Not an open toast window: '{}'", label));
    }
    for (const char* label : {"main", "countdown", "toast_77", "toast_0"}) {
        EXPECT_TRUE(app.window(label)->calls().empty()) << label;
        EXPECT_EQ(app.window(label)->size(), std::nullopt) << label;
        EXPECT_EQ(app.window(label)->position(), std::nullopt) << label;
    }
    EXPECT_EQ(app.build_requests().size(), 4u);
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_0"}));
    EXPECT_TRUE(logs.contains("Refused size report for 'main': not an open toast"));

    // The listed toast is still handled as before.
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_0", 400, 100)).ok());
    EXPECT_EQ(app.window("toast_0")->position(), (shell::PhysicalPosition{1500, 930}));
    EXPECT_TRUE(app.window("toast_0")->visible());
}

TEST_F(ToastWindows, ReportedSizeEdgeCases) {
    // Listed, but its window has gone meanwhile: nothing happens, null answer.
    run([](runtime::Shared<std::vector<std::string>> list) -> runtime::Task<void> {
        auto g = co_await list->lock();
        g->push_back("toast_50");
    }(state.active_toasts));
    EXPECT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_50", 400, 100)).ok());
    EXPECT_TRUE(app.build_requests().empty());
    run([](runtime::Shared<std::vector<std::string>> list) -> runtime::Task<void> {
        auto g = co_await list->lock();
        g->clear();
    }(state.active_toasts));

    // Without a monitor the toast is shown where the system put it.
    ASSERT_TRUE(create().ok());  // toast_0
    app.window("toast_0")->set_monitor(std::nullopt, /*fails=*/true);
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_0", 400, 100)).ok());
    EXPECT_EQ(app.window("toast_0")->position(), std::nullopt);
    EXPECT_TRUE(app.window("toast_0")->visible());

    // A refused show is the command's error.
    ASSERT_TRUE(create().ok());  // toast_1
    app.window("toast_1")->refuse("show", "window is gone");
    const Status shown = run(report_toast_size(app, state.active_toasts, "toast_1", 400, 100));
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error().message(), "Failed to show toast: window is gone");
}

TEST_F(ToastWindows, ManualCloseUnlistsTheToastAndRestacksTheRest) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create().ok());
    for (const char* l : {"toast_0", "toast_1", "toast_2"}) {
        ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, l, 400, 100)).ok());
    }
    EXPECT_EQ(app.window("toast_2")->position(), (shell::PhysicalPosition{1500, 706}));

    ASSERT_TRUE(app.window("toast_0")->close().ok());
    run(remove_closed_toast(app, "toast_0", state.active_toasts));
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_1", "toast_2"}));
    EXPECT_EQ(app.window("toast_1")->position(), (shell::PhysicalPosition{1500, 930}));
    EXPECT_EQ(app.window("toast_2")->position(), (shell::PhysicalPosition{1500, 818}));
    EXPECT_TRUE(logs.contains("Removed manually closed toast 'toast_0', 2 toasts remaining"));

    // The removal is idempotent: a second one (the auto-close's) finds nothing more to remove.
    run(remove_closed_toast(app, "toast_0", state.active_toasts));
    EXPECT_EQ(active().size(), 2u);
}

TEST_F(ToastWindows, RemovalWithoutRegisteredStateEndsQuietly) {
    run(remove_closed_toast(app, "toast_0", nullptr));
    EXPECT_TRUE(logs.records().empty());
}

// Waits the real five seconds of a toast's life: the one test that lets a toast close by itself.
TEST_F(ToastWindows, AToastClosesItselfAfterItsLifetimeAndTheRestRestack) {
    ASSERT_TRUE(create().ok());  // toast_0, closes by itself
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_0", 400, 100)).ok());
    ASSERT_TRUE(create().ok());  // toast_1, closed by hand below
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_1", 400, 100)).ok());
    ASSERT_TRUE(app.window("toast_1")->close().ok());
    run(remove_closed_toast(app, "toast_1", state.active_toasts));

    // A toast added meanwhile (outside the auto-close) is restacked when toast_0 leaves.
    ASSERT_TRUE(app.build_window(toast_window_options("toast_90", "/toast")).ok());
    app.window("toast_90")->set_outer_size(shell::PhysicalSize{400, 100});
    run([](runtime::Shared<std::vector<std::string>> list) -> runtime::Task<void> {
        auto g = co_await list->lock();
        g->push_back("toast_90");
    }(state.active_toasts));

    ASSERT_TRUE(logs.wait_for_prefix("Removed 'toast_0' from active toasts"));
    // The restack follows the removal. Its line comes before the move it announces, so the move
    // itself is waited for.
    ASSERT_TRUE(logs.wait_for_prefix("Repositioning toast 'toast_90' to index 0 at y=930"));
    const auto toast_90 = app.window("toast_90");
    EXPECT_TRUE(eventually([&] { return toast_90->position() == shell::PhysicalPosition{1500, 930}; }))
        << "waited 10 s for toast_90 to be moved to its place; it is at "
        << (toast_90->position() ? fmt::format("{}, {}", toast_90->position()->x, toast_90->position()->y)
                                 : std::string("no position"));
    EXPECT_EQ(app.get_window("toast_0"), nullptr);
    EXPECT_TRUE(logs.contains("Auto-closed toast window 'toast_0'"));
    EXPECT_TRUE(logs.contains("Removed 'toast_0' from active toasts, 1 toasts remaining"));
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_90"}));

    // toast_1 had gone already: its auto-close found no window and touched nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(logs.contains("Auto-closed toast window 'toast_1'"));
    EXPECT_FALSE(logs.contains("Removed 'toast_1' from active toasts, 1 toasts remaining"));
}

// Waits the real five seconds: a toast whose page never reports a size (a page that failed) is
// closed at the end of its life, and what goes with it starts then.
TEST_F(ToastWindows, AToastWhosePageNeverReportsStartsWhatGoesWithItWhenItClosesItself) {
    std::atomic<int> started{0};
    ASSERT_TRUE(run(create_toast_window(app, "T", "M", std::nullopt, state, [&] { ++started; })).ok());
    EXPECT_EQ(started.load(), 0);
    ASSERT_TRUE(logs.wait_for_prefix("Removed 'toast_0' from active toasts"))
        << "waited for the toast to close itself";
    EXPECT_TRUE(logs.contains("Auto-closed toast window 'toast_0'"));
    // It starts right after the removal's line, on the closing task.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(started.load(), 1) << "waited 10 s after the removal for it to start";
}

TEST_F(ToastWindows, ConcurrentCreationsGetDistinctLabels) {
    constexpr int k_toasts = 40;
    std::vector<std::thread> threads;
    for (int i = 0; i < k_toasts; ++i) {
        threads.emplace_back([this] { EXPECT_TRUE(create().ok()); });
    }
    for (auto& t : threads) t.join();
    // As many as the screen takes are built, each with its own label; the rest wait or were dropped.
    auto labels = active();
    ASSERT_EQ(labels.size(), k_max_toasts_on_screen);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(std::unique(labels.begin(), labels.end()), labels.end());
    EXPECT_EQ(counter(), static_cast<uint32_t>(k_max_toasts_on_screen));
    EXPECT_EQ(app.build_requests().size(), k_max_toasts_on_screen);
    EXPECT_EQ(waiting_toast_count(state.active_toasts), k_max_waiting_toasts);
}

std::string url_title(const shell::WindowOptions& options) {
    const auto start = options.url.find("title=") + 6;
    return options.url.substr(start, options.url.find('&') - start);
}

// However many toasts are asked for, only a few windows exist at once; the others wait, oldest
// first, and the oldest waiting ones give way when the queue is full.
TEST_F(ToastWindows, AFloodOfToastsKeepsTheWindowsAtTheBoundAndTheNewestWaiting) {
    constexpr std::size_t k_asked = 20;
    for (std::size_t i = 0; i < k_asked; ++i) ASSERT_TRUE(create(std::to_string(i), "m").ok());

    EXPECT_EQ(app.build_requests().size(), k_max_toasts_on_screen);
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_0", "toast_1", "toast_2", "toast_3", "toast_4"}));
    EXPECT_EQ(waiting_toast_count(state.active_toasts), k_max_waiting_toasts);
    EXPECT_TRUE(logs.contains("Toast waits for a place (5 on screen, 0 waiting before it): 5 - m"));
    EXPECT_TRUE(logs.contains("Too many toasts waiting, dropped the oldest: 5 - m"));
    EXPECT_TRUE(logs.contains("Too many toasts waiting, dropped the oldest: 9 - m"));
    EXPECT_FALSE(logs.contains("Too many toasts waiting, dropped the oldest: 10 - m"));

    // A toast that leaves makes room for the oldest waiting one, under the next label.
    ASSERT_TRUE(app.window("toast_0")->close().ok());
    run(remove_closed_toast(app, "toast_0", state.active_toasts));
    auto requests = app.build_requests();
    ASSERT_EQ(requests.size(), k_max_toasts_on_screen + 1);
    EXPECT_EQ(requests.back().label, "toast_5");
    EXPECT_EQ(url_title(requests.back()), "10");
    EXPECT_EQ(active().size(), k_max_toasts_on_screen);
    EXPECT_EQ(waiting_toast_count(state.active_toasts), k_max_waiting_toasts - 1);

    // A new toast queues behind the waiting ones even when a place has just come free.
    ASSERT_TRUE(app.window("toast_1")->close().ok());
    run([](runtime::Shared<std::vector<std::string>> list) -> runtime::Task<void> {
        auto g = co_await list->lock();
        std::erase(*g, "toast_1");
    }(state.active_toasts));
    ASSERT_TRUE(create("late", "m").ok());
    requests = app.build_requests();
    ASSERT_EQ(requests.size(), k_max_toasts_on_screen + 2);
    EXPECT_EQ(url_title(requests.back()), "11");
    EXPECT_EQ(waiting_toast_count(state.active_toasts), k_max_waiting_toasts - 1);
}

TEST_F(ToastWindows, AWaitingToastWhoseBuildIsRefusedGivesItsPlaceToTheNext) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(create(std::to_string(i), "m").ok());
    app.refuse_build_of("toast_5");
    ASSERT_TRUE(app.window("toast_0")->close().ok());
    run(remove_closed_toast(app, "toast_0", state.active_toasts));

    const auto requests = app.build_requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[5].label, "toast_5");
    EXPECT_EQ(requests[6].label, "toast_6");
    EXPECT_EQ(url_title(requests[6]), "6");
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_1", "toast_2", "toast_3", "toast_4", "toast_6"}));
    EXPECT_EQ(waiting_toast_count(state.active_toasts), 0u);
    EXPECT_TRUE(logs.contains("Failed to show waiting toast 'toast_5': Failed to create toast window: "
                              "window system refused the window"));
}

struct SizeCase {
    double width;
    double height;
    const char* refusal;  // nullptr: accepted
    shell::PhysicalSize size;
};

// A page's numbers never reach the window system unbounded: sizes that are no size are refused,
// sizes beyond the screen are limited to it.
TEST_F(ToastWindows, ReportedSizesAreBoundedBeforeAnyConversion) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SizeCase cases[] = {
        {nan, 100, "Invalid toast size: nanx100", {}},
        {400, inf, "Invalid toast size: 400xinf", {}},
        {-inf, 100, "Invalid toast size: -infx100", {}},
        {0, 100, "Invalid toast size: 0x100", {}},
        {400, -1, "Invalid toast size: 400x-1", {}},
        {30000, 30000, nullptr, {1920, 1080}},
        {5e9, 1e10, nullptr, {1920, 1080}},
        {1e12, 100, nullptr, {1920, 100}},
        {400, 1e300, nullptr, {400, 1080}},
        {1920, 1080, nullptr, {1920, 1080}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(create().ok());
        const std::string label = active().back();
        const Status reply = run(report_toast_size(app, state.active_toasts, label, c.width, c.height));
        auto w = app.window(label);
        if (c.refusal) {
            ASSERT_FALSE(reply.ok()) << c.refusal;
            EXPECT_EQ(reply.error().message(), c.refusal);
            EXPECT_TRUE(w->calls().empty()) << c.refusal;
        } else {
            ASSERT_TRUE(reply.ok()) << c.width << "x" << c.height;
            EXPECT_EQ(w->size(), c.size) << c.width << "x" << c.height;
            EXPECT_TRUE(w->visible());
        }
        ASSERT_TRUE(w->close().ok());
        run(remove_closed_toast(app, label, state.active_toasts));
    }
    EXPECT_TRUE(logs.contains("Toast 'toast_5' size 30000x30000 is larger than its screen, limited to 1920x1080"));
}

TEST_F(ToastWindows, SizeBoundsFollowTheScaleAndFallBackWithoutAScreen) {
    const auto m = monitor_with_bottom_taskbar(2880, 1620, 1.5, 72);
    app.set_primary_monitor(m);
    app.set_new_window_monitor(m);
    ASSERT_TRUE(create().ok());  // toast_0
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_0", 1e12, 1e12)).ok());
    EXPECT_EQ(app.window("toast_0")->size(), (shell::PhysicalSize{2880, 1620}));

    // Neither the toast's screen nor the primary one can be read: the fixed limit.
    ASSERT_TRUE(create().ok());  // toast_1
    app.window("toast_1")->set_monitor(std::nullopt, /*fails=*/true);
    app.set_primary_monitor(std::nullopt);
    ASSERT_TRUE(run(report_toast_size(app, state.active_toasts, "toast_1", 1e12, 50)).ok());
    const auto limit = static_cast<uint32_t>(std::lround(k_max_toast_extent * 1.5));
    EXPECT_EQ(app.window("toast_1")->size(), (shell::PhysicalSize{limit, 75}));
}

// Spare windows need a web engine; here a stand-in keeps them as recorded options, and a taken
// spare becomes a recorded window (no build request) of the toast's label. The end-to-end toast
// tests run the shell's real ones.
class SpareWindowsStandIn : public RecordingAppHandle {
public:
    Status prepare_window(const std::string& kind, const shell::WindowOptions& options) override {
        std::lock_guard g(m_spare_mutex);
        EXPECT_EQ(kind, k_prepared_toast_kind);
        m_spares.push_back(options);
        return {};
    }
    Result<shell::WindowPtr> take_prepared_window(const std::string& kind,
                                                  const shell::WindowOptions& options) override {
        {
            std::lock_guard g(m_spare_mutex);
            EXPECT_EQ(kind, k_prepared_toast_kind);
            if (m_spares.empty()) return Error("no spare");
            m_spares.erase(m_spares.begin());
            m_taken.push_back(options);
        }
        return shell::WindowPtr(add_window(options.label));
    }
    std::size_t prepared_window_count(const std::string&) const override {
        std::lock_guard g(m_spare_mutex);
        return m_spares.size();
    }

    std::vector<shell::WindowOptions> spares() const {
        std::lock_guard g(m_spare_mutex);
        return m_spares;
    }
    std::vector<shell::WindowOptions> taken() const {
        std::lock_guard g(m_spare_mutex);
        return m_taken;
    }

private:
    mutable std::mutex m_spare_mutex;
    std::vector<shell::WindowOptions> m_spares;
    std::vector<shell::WindowOptions> m_taken;
};

class SpareToastWindows : public ToastWindows {
protected:
    SpareToastWindows() {
        const auto m = monitor_with_bottom_taskbar(1920, 1080, 1, 40);
        spare_app.set_primary_monitor(m);
        spare_app.set_new_window_monitor(m);
    }

    Status create_in_spare(std::string title, std::string message) {
        return run(create_toast_window(spare_app, std::move(title), std::move(message), std::nullopt,
                                       state));
    }
    void prepare() { run(prepare_toast_windows(spare_app, state.active_toasts)); }

    SpareWindowsStandIn spare_app;
};

TEST_F(SpareToastWindows, SparesFillUpToTheirNumberWithinTheWindowBound) {
    struct Case {
        std::size_t listed;
        std::size_t spares;
    };
    for (const Case c : {Case{0, 2}, Case{3, 2}, Case{4, 1}, Case{5, 0}}) {
        SpareWindowsStandIn fresh;
        ToastState own{runtime::make_shared_mutex<uint32_t>(0),
                       runtime::make_shared_mutex<std::vector<std::string>>()};
        run([](runtime::Shared<std::vector<std::string>> l, std::size_t count) -> runtime::Task<void> {
            auto g = co_await l->lock();
            for (std::size_t i = 0; i < count; ++i) g->push_back("toast_" + std::to_string(i));
        }(own.active_toasts, c.listed));
        run(prepare_toast_windows(fresh, own.active_toasts));
        // Asked again, nothing more: the number and the bound hold.
        run(prepare_toast_windows(fresh, own.active_toasts));
        EXPECT_EQ(fresh.spares().size(), c.spares) << c.listed << " listed";
        EXPECT_TRUE(fresh.build_requests().empty());
    }
}

TEST_F(SpareToastWindows, ASpareIsAHiddenToastWindowOnThePageWaitingForItsContent) {
    prepare();
    const auto spares = spare_app.spares();
    ASSERT_EQ(spares.size(), 2u);
    EXPECT_EQ(spares[0].label, "toast_spare_0");
    EXPECT_EQ(spares[1].label, "toast_spare_1");
    for (const auto& spare : spares) {
        const shell::WindowOptions toast = toast_window_options(spare.label, spare.url);
        EXPECT_EQ(spare.url, k_prepared_toast_url);
        EXPECT_FALSE(spare.visible);
        EXPECT_EQ(spare.title, "") << "only a toast is titled";
        EXPECT_EQ(spare.transparent, toast.transparent);
        EXPECT_EQ(spare.always_on_top, toast.always_on_top);
        EXPECT_EQ(spare.skip_taskbar, toast.skip_taskbar);
    }
    // The toast counter is not touched: toast labels still start at toast_0.
    EXPECT_EQ(counter(), 0u);
}

TEST_F(SpareToastWindows, AToastTakesASpareWithItsLabelAndUrlAndTheSameLogLines) {
    prepare();
    ASSERT_TRUE(create_in_spare("Tom & Jerry", "50% off!").ok());

    EXPECT_TRUE(spare_app.build_requests().empty()) << "a new window was built";
    const auto taken = spare_app.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].label, "toast_0");
    EXPECT_EQ(taken[0].url, "/toast?title=Tom%20%26%20Jerry&message=50%25%20off%21&image=icons/128x128.png");
    EXPECT_EQ(taken[0].title, "Notification");
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_0"}));
    EXPECT_TRUE(logs.contains("Creating individual toast window 'toast_0': Tom & Jerry - 50% off! (image: None)"));
    EXPECT_TRUE(logs.contains("Toast window 'toast_0' created successfully, waiting for size report"));

    // Placed and shown as any toast; once it is up the pool is filled again.
    ASSERT_TRUE(run(report_toast_size(spare_app, state.active_toasts, "toast_0", 400, 100)).ok());
    EXPECT_EQ(spare_app.window("toast_0")->position(), (shell::PhysicalPosition{1500, 930}));
    EXPECT_TRUE(spare_app.window("toast_0")->visible());
    for (int i = 0; i < 500 && spare_app.spares().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the refill is its own task
    EXPECT_EQ(spare_app.spares().size(), 2u);
}

TEST_F(SpareToastWindows, WithNoSpareLeftAToastIsBuiltAnew) {
    prepare();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_in_spare("T" + std::to_string(i), "m").ok());
    EXPECT_EQ(spare_app.taken().size(), 2u);
    const auto built = spare_app.build_requests();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].label, "toast_2");
    EXPECT_EQ(url_title(built[0]), "T2");
    EXPECT_TRUE(logs.contains("No spare toast window is left, building 'toast_2' anew"));
    EXPECT_EQ(active(), (std::vector<std::string>{"toast_0", "toast_1", "toast_2"}));
}

// A toast can come between a spare's reservation and its build: it finds the spare counted but not
// there yet, and is built anew. The spare that then arrives still counts, so no third one is
// built beside it.
TEST_F(SpareToastWindows, AToastThatComesBeforeItsReservedSpareLeavesTheSpareCounted) {
    struct Racing : SpareWindowsStandIn {
        std::function<void()> before_first;
        Status prepare_window(const std::string& kind, const shell::WindowOptions& options) override {
            if (auto hook = std::exchange(before_first, nullptr)) hook();
            return SpareWindowsStandIn::prepare_window(kind, options);
        }
    } racing;
    racing.before_first = [&] {
        ASSERT_TRUE(run(create_toast_window(racing, "Early", "m", std::nullopt, state)).ok());
    };
    run(prepare_toast_windows(racing, state.active_toasts));
    EXPECT_TRUE(logs.contains("No spare toast window is left, building 'toast_0' anew"));
    run(prepare_toast_windows(racing, state.active_toasts));
    EXPECT_EQ(racing.spares().size(), k_prepared_toasts);
}

TEST_F(SpareToastWindows, WaitingToastsLeaveNoRoomForSpares) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(create_in_spare("T" + std::to_string(i), "m").ok());
    ASSERT_EQ(waiting_toast_count(state.active_toasts), 2u);
    prepare();
    EXPECT_TRUE(spare_app.spares().empty());

    // One leaves: the oldest waiting toast takes its place (built anew), and still no spare fits.
    ASSERT_TRUE(spare_app.window("toast_0")->close().ok());
    run(remove_closed_toast(spare_app, "toast_0", state.active_toasts));
    EXPECT_EQ(spare_app.build_requests().back().label, "toast_5");
    EXPECT_TRUE(spare_app.spares().empty());
}

class CountdownWindow : public ToastWindows {};

TEST_F(CountdownWindow, OpensFocusedOnTheCountdownUrl) {
    ASSERT_TRUE(run(show_countdown_window(app, "shutdown", 10)).ok());
    auto w = app.window("countdown");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->options().url, "/countdown?action=shutdown&duration=10");
    EXPECT_TRUE(w->options().fullscreen);
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"set_focus"}));
    EXPECT_TRUE(logs.contains("Opening countdown window for action: shutdown (10s)"));
}

TEST_F(CountdownWindow, ASecondRequestWhileOneIsOpenIsRefusedAndChangesNothing) {
    ASSERT_TRUE(run(show_countdown_window(app, "lock", 10)).ok());
    const Status second = run(show_countdown_window(app, "restart", 5));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "Failed to create countdown window: a window labelled 'countdown' already exists");
    EXPECT_EQ(app.window("countdown")->options().url, "/countdown?action=lock&duration=10");
    EXPECT_EQ(app.window("countdown")->calls(), (std::vector<std::string>{"set_focus"}));

    // Once the view has closed it, the next request opens a new one.
    ASSERT_TRUE(app.window("countdown")->close().ok());
    ASSERT_TRUE(run(show_countdown_window(app, "a&b", 0)).ok());
    EXPECT_EQ(app.window("countdown")->options().url, "/countdown?action=a%26b&duration=0");
}

TEST_F(CountdownWindow, RefusedFocusIsReportedAndTheWindowStays) {
    struct FocusRefusingApp : RecordingAppHandle {
        Result<shell::WindowPtr> build_window(const shell::WindowOptions& o) override {
            auto built = RecordingAppHandle::build_window(o);
            if (built) window(o.label)->refuse("set_focus", "no focus");
            return built;
        }
    } refusing;
    const Status focused = run(show_countdown_window(refusing, "sleep", 3));
    ASSERT_FALSE(focused.ok());
    EXPECT_EQ(focused.error().message(), "Failed to focus window: no focus");
    EXPECT_NE(refusing.window("countdown"), nullptr);
}

}  // namespace
}  // namespace belvarro::toast
