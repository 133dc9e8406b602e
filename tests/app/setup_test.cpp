// Set-up against a recording shell and real files, and the window and tray handlers.

#include "app/setup.h"
#include "app/splash.h"
#include "app/window_events.h"
#include "app_fixture.h"
#include "support/recording_app_handle.h"
#include "toast/toast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace belvarro::app_testing {
namespace {

namespace fs = std::filesystem;

class SetupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        m_main = m_app.add_window("main");
        m_app.set_window_event_hook(
            [this](shell::AppHandle& app, const std::string& label, const shell::WindowEvent& event) {
                app::on_window_event(app, m_startup ? m_startup->state : m_state, label, event);
            });
    }

    // Tasks on the process's pool hold m_app by reference: the toast tasks that a closed toast
    // starts (they take it off the stack and refill the spare windows), the link's request task and
    // the page-event forwarder. The fixture ends only once they have: the link's channel ends are
    // let go, which ends the link's two, and then nothing but the fixture may hold the toast lists
    // and the page events, which every one of those tasks holds while it runs.
    void TearDown() override {
        m_link.reset();
        EXPECT_TRUE(eventually([&] { return only_the_fixture_holds(); }, 60s))
            << "tasks that hold the test's shell handle did not end within 60 s";
        AppTest::TearDown();
    }
    bool only_the_fixture_holds() const {
        if (m_state.active_toasts.use_count() > 1) return false;
        if (!m_startup) return true;
        return m_startup->state.active_toasts.use_count() <= 1 && m_startup->events.use_count() <= 1;
    }

    // Starts what comes before the UI, keeping what it hands to the link.
    void start_before_ui() {
        m_startup.emplace(app::start_before_ui([this](app::LinkStart start) { m_link = std::move(start); }));
    }

    // Runs both steps of start-up.
    Status run_setup() {
        start_before_ui();
        return app::setup(m_app, *m_startup);
    }

    void write_window_state(const std::string& json) { write(program_folder() / "window_state.json", json); }
    // Whether a sound thread has started playing `path`.
    bool logs_have_thread_for(const std::string& path) {
        return eventually([&] {
            for (const auto& m : messages(log::k_notifications))
                if (m == "Sound playback thread started for: " + path) return true;
            return false;
        });
    }

    RecordingAppHandle m_app;
    std::shared_ptr<RecordingWindow> m_main;
    std::optional<app::Startup> m_startup;
    std::optional<app::LinkStart> m_link;
};

// Set-up on `app` without a link.
Status set_up_without_link(shell::AppHandle& app) {
    app::Startup startup = app::start_before_ui(nullptr);
    return app::setup(app, startup);
}

TEST_F(SetupTest, FirstStartLogsEveryStepInOrder) {
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(messages(log::k_app),
              (std::vector<std::string>{
                  "Application starting...",
                  "Loading splash from: file:///opt/belvarro/assets/splash.html",
                  "Splash covers the primary monitor, see-through",
                  "Splash window created",
                  "Loaded app settings: start_minimized=false, minimize_to_tray=false",
                  "System tray created with menu",
                  "Applied saved window position: 900x700 at (100, 100)",
                  "Application setup complete",
              }));
    EXPECT_EQ(m_main->calls(), (std::vector<std::string>{"set_position 100,100", "set_size 900x700"}));
}

TEST_F(SetupTest, TheSplashCoversThePrimaryMonitorAndLetsClicksThrough) {
    ASSERT_TRUE(run_setup());
    auto built = m_app.build_requests();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].label, "splash");
    EXPECT_EQ(built[0].width, 1280.0);
    EXPECT_EQ(built[0].height, 800.0);
    EXPECT_TRUE(built[0].transparent);
    // Click-through as it is built, so that it is mapped once, already out of the window manager's hands.
    EXPECT_TRUE(built[0].ignore_cursor_events);
    EXPECT_TRUE(m_app.window("splash")->calls().empty());
}

TEST_F(SetupTest, WithoutACompositorTheSplashIsAnOpaqueCardInTheMiddleOfThePrimaryMonitor) {
    m_app.set_composited(false);
    ASSERT_TRUE(run_setup());
    auto built = m_app.build_requests();
    ASSERT_EQ(built.size(), 1u);
    const auto& o = built[0];
    EXPECT_FALSE(o.transparent);
    EXPECT_TRUE(o.ignore_cursor_events);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_EQ(o.width, app::k_splash_card_width);
    EXPECT_EQ(o.height, app::k_splash_card_height);
    EXPECT_EQ(o.x, (1280.0 - app::k_splash_card_width) / 2);
    EXPECT_EQ(o.y, (800.0 - app::k_splash_card_height) / 2);
    const auto lines = messages(log::k_app);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "No compositor runs: the splash is an opaque card in the middle of the primary monitor"),
              lines.end());
}

TEST_F(SetupTest, TheTrayGetsItsMenuAndHandlers) {
    ASSERT_TRUE(run_setup());
    auto tray = m_app.tray();
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "show");
    EXPECT_EQ(tray->menu[0].text, "Show Window");
    EXPECT_EQ(tray->menu[1].id, "quit");
    EXPECT_EQ(tray->menu[1].text, "Quit");
    ASSERT_TRUE(tray->menu_hook);
    ASSERT_TRUE(tray->icon_hook);

    clear_records();
    tray->icon_hook(m_app, shell::TrayIconEvent{shell::TrayIconEvent::Kind::Click, shell::MouseButton::Right});
    tray->icon_hook(m_app, shell::TrayIconEvent{shell::TrayIconEvent::Kind::DoubleClick, shell::MouseButton::Left});
    tray->menu_hook(m_app, "show");
    tray->menu_hook(m_app, "something else");
    EXPECT_EQ(messages(log::k_app),
              (std::vector<std::string>{"Window restored from tray click", "Window restored from tray"}));
    auto calls = m_main->calls();
    // A window minimised to the taskbar comes back too, not only one hidden to the tray.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()),
              (std::vector<std::string>{"show", "unminimize", "set_focus", "show", "unminimize", "set_focus"}));

    tray->menu_hook(m_app, "quit");
    EXPECT_EQ(m_app.exit_codes(), std::vector<int>{0});
    EXPECT_EQ(messages(log::k_app).back(), "Quit requested from tray");
}

TEST_F(SetupTest, RestoreKeepsTheSizeFloorAndUsesPositionsAsTheyAre) {
    shell::Monitor left;
    left.position = {-1920, 0};
    left.size = {1920, 1080};
    // The primary monitor and one to its left: (-1500, 20) is on the left one.
    m_app.set_primary_monitor(std::nullopt);
    shell::Monitor primary;
    primary.size = {1280, 800};
    m_app.set_primary_monitor(primary);
    write_window_state(R"({"x":40,"y":-10,"width":500,"height":0})");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(m_main->calls(), (std::vector<std::string>{"set_position 40,-10", "set_size 800x600"}));
    EXPECT_TRUE(logged(log::k_app, log::Level::Info, "Applied saved window position: 800x600 at (40, -10)"));
}

TEST_F(SetupTest, APositionNoScreenShowsIsNotAppliedButTheSizeIs) {
    // A minimised window's parking spot, stored on quit.
    write_window_state(R"({"x":-32000,"y":-32000,"width":1000,"height":650})");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(m_main->calls(), std::vector<std::string>{"set_size 1000x650"});
    for (const auto& m : messages(log::k_app)) EXPECT_EQ(m.find("Applied saved window position"), std::string::npos);
}

TEST_F(SetupTest, APlaceOnASecondScreenIsKept) {
    shell::Monitor primary;
    primary.size = {1280, 800};
    shell::Monitor right;
    right.name = "right";
    right.position = {1280, 0};
    right.size = {1920, 1080};
    m_app.set_monitors({primary, right});
    write_window_state(R"({"x":1500,"y":100,"width":900,"height":700})");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(m_main->calls(), (std::vector<std::string>{"set_position 1500,100", "set_size 900x700"}));
    EXPECT_TRUE(logged(log::k_app, log::Level::Info, "Applied saved window position: 900x700 at (1500, 100)"));
}

TEST_F(SetupTest, APlaceOnNoneOfSeveralScreensIsDropped) {
    shell::Monitor primary;
    primary.size = {1280, 800};
    shell::Monitor right;
    right.name = "right";
    right.position = {1280, 0};
    right.size = {1920, 1080};
    m_app.set_monitors({primary, right});
    // Beyond the right edge of the second screen.
    write_window_state(R"({"x":3250,"y":100,"width":900,"height":700})");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(m_main->calls(), std::vector<std::string>{"set_size 900x700"});
    EXPECT_TRUE(logged(log::k_app, log::Level::Info,
                       "Saved window position (3250, 100) is on no screen; applied saved window size: 900x700"));
}

TEST_F(SetupTest, StartMinimisedMinimisesAfterTheRestore) {
    settings::AppSettings s;
    s.start_minimized = true;
    s.minimize_to_tray = true;
    ASSERT_TRUE(settings::save_settings(s));
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(m_main->calls(), (std::vector<std::string>{"set_position 100,100", "set_size 900x700", "minimize"}));
    EXPECT_TRUE(logged(log::k_app, log::Level::Info, "Loaded app settings: start_minimized=true, minimize_to_tray=true"));
    EXPECT_TRUE(logged(log::k_app, log::Level::Info, "Window started minimized as per settings"));
}

TEST_F(SetupTest, AnUnreadableWindowStateMeansNoRestoreAndNoMinimise) {
    settings::AppSettings s;
    s.start_minimized = true;
    ASSERT_TRUE(settings::save_settings(s));
    write_window_state(R"({"x":1,"y":2,"width":900})");
    ASSERT_TRUE(run_setup());
    EXPECT_TRUE(m_main->calls().empty());
}

TEST_F(SetupTest, UnreadableSettingsFallBackToTheDefaults) {
    write(program_folder() / "settings.toml", "startMinimized = maybe");
    ASSERT_TRUE(run_setup());
    EXPECT_TRUE(logged(log::k_app, log::Level::Info, "Loaded app settings: start_minimized=false, minimize_to_tray=false"));
    EXPECT_EQ(read(program_folder() / "settings.toml"), "startMinimized = maybe") << "left as it was";
}

TEST_F(SetupTest, AnInvalidConfigEndsSetUpAfterTheSplashIsUp) {
    write(work() / "config.toml", "[mqtt]\nport = \"not a port\"\n");
    auto status = run_setup();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Failed to load config: Failed to parse config.toml");
    EXPECT_NE(m_app.window("splash"), nullptr);
    EXPECT_FALSE(m_link);
    // Nothing serves the command channel: a page's command fails at once instead of waiting.
    auto tx = m_startup->state.command_tx->try_lock();
    ASSERT_TRUE(tx);
    EXPECT_EQ((*tx)->try_send(ha_client::SendTrigger("pressed")).status, runtime::TrySendStatus::Closed);
}

TEST_F(SetupTest, SplashAndTrayFailuresEndSetUp) {
    {
        RecordingAppHandle app;
        app.fail_resource("no folder");
        EXPECT_EQ(set_up_without_link(app).error().message(), "Failed to resolve splash path: no folder");
    }
    {
        RecordingAppHandle app;
        app.set_primary_monitor(std::nullopt);
        EXPECT_EQ(set_up_without_link(app).error().message(), "No primary monitor found");
    }
    {
        RecordingAppHandle app;
        app.refuse_build("no windows today");
        EXPECT_EQ(set_up_without_link(app).error().message(), "Failed to create splash window: no windows today");
    }
    {
        RecordingAppHandle app;
        app.tray()->refuse_menu = "menu refused";
        EXPECT_EQ(set_up_without_link(app).error().message(), "menu refused");
    }
}

TEST_F(SetupTest, TheLinkGetsTheChannelsAndTheConfigBeforeTheUi) {
    write(work() / "config.toml", "[mqtt]\nbroker = \"broker.lan\"\nport = 1884\n");
    start_before_ui();
    ASSERT_TRUE(m_link) << "the link starts without a shell";
    EXPECT_EQ(m_link->config.mqtt.broker, "broker.lan");
    EXPECT_EQ(m_link->config.mqtt.port, 1884);
    const app::AppState state = m_startup->state;
    {
        auto status = state.connection_status->try_lock();
        ASSERT_TRUE(status);
        EXPECT_EQ(**status, ha_client::ConnectionStatus(false, "Connecting..."));
    }

    // The command channel runs from command_tx to the link's receiver, with room for 100.
    {
        auto tx = state.command_tx->try_lock();
        ASSERT_TRUE(tx);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE((*tx)->try_send(ha_client::ExecuteLock{}).ok());
        EXPECT_EQ((*tx)->try_send(ha_client::ExecuteLock{}).status, runtime::TrySendStatus::Full);
        EXPECT_EQ(m_link->command_rx.size(), 100u);
    }

    // Reports made before any page exists are kept in the state the pages read when they load.
    ASSERT_TRUE(m_link->status_tx.try_send(ha_client::StatusMessage::info("Device ID: early")).ok());
    ASSERT_TRUE(m_link->status_tx.try_send(ha_client::StatusMessage::connected()).ok());
    ASSERT_TRUE(eventually([&] {
        auto status = state.connection_status->try_lock();
        return status && (*status)->connected;
    }));
    EXPECT_EQ(log_lines_of(state), (std::vector<std::string>{"Device ID: early", "Connected to Home Assistant!"}));
    EXPECT_TRUE(m_app.events("log-message").empty()) << "no shell yet: nobody to tell";

    // Once set-up has run, reports reach the pages and the link's requests are served.
    ASSERT_TRUE(app::setup(m_app, *m_startup));
    ASSERT_TRUE(m_link->status_tx.try_send(ha_client::StatusMessage::disconnected()).ok());
    EXPECT_TRUE(m_app.wait_for("connection-status-changed", [](const nlohmann::json& p) {
        return p == nlohmann::json{{"connected", false}, {"message", "Connecting..."}};
    }));
    ASSERT_TRUE(m_link->request_tx.try_send(ha_client::CountdownRequest("lock", 7)).ok());
    EXPECT_TRUE(m_app.wait_for("show-countdown", [](const nlohmann::json& p) {
        return p == nlohmann::json{{"action", "lock"}, {"duration", 7}};
    }));
    ASSERT_TRUE(m_link->request_tx.try_send(ha_client::NotificationRequest(
                    ha_client::NotificationRequest::Origin::Test, "Hello", "from the link", std::nullopt,
                    std::nullopt, 1.0f, false)).ok());
    ASSERT_TRUE(eventually([&] {
        for (const auto& w : m_app.build_requests()) {
            if (w.label == "toast_0") return true;
        }
        return false;
    }));
}

// The shell keeps a countdown for the main page until the page listens, but no longer than the
// countdown lasts, counted from when the link asked: the request task says so and names the line
// the shell's drop writes.
TEST_F(SetupTest, ACountdownIsKeptForThePageNoLongerThanItLasts) {
    ASSERT_TRUE(run_setup());
    const auto before = std::chrono::steady_clock::now();
    ha_client::CountdownRequest request("lock", 7);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_link->request_tx.try_send(std::move(request)).ok());
    ASSERT_TRUE(m_app.wait_for("show-countdown", [](const nlohmann::json& p) { return p["action"] == "lock"; }));
    const auto emitted = m_app.events("show-countdown").front();
    EXPECT_EQ(emitted.payload, (nlohmann::json{{"action", "lock"}, {"duration", 7}}));
    ASSERT_TRUE(emitted.kept) << "emitted so that a page that listens later still gets it";
    // Counted from the request, not from when the task took it.
    EXPECT_GE(emitted.expires, before + std::chrono::seconds(7));
    EXPECT_LE(emitted.expires, asked + std::chrono::seconds(7));
    ASSERT_TRUE(emitted.dropped);
    emitted.dropped();
    EXPECT_TRUE(logged(log::k_ha_client, log::Level::Warn,
                       "Dropped show-countdown event for lock: no page listened within its 7 s"));
}

// A toast that waits for a place plays its sound when it is shown, not when it was asked for; one
// closed before it was shown plays it then; one dropped from the full queue plays none. The
// sounds really play (SDL's disk audio driver).
TEST_F(SetupTest, ASoundStartsWhenItsToastIsShownAndADroppedToastPlaysNone) {
    const fs::path wav = root() / "chime.wav";
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + wav.string() + "' synth 0.05 sine 440").c_str()), 0);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    ::setenv("SDL_DISKAUDIOFILE", (root() / "audio.raw").c_str(), 1);
    ASSERT_TRUE(run_setup());
    const app::AppState& state = m_startup->state;
    auto notify = [&](const std::string& title) {
        return m_link->request_tx
            .try_send(ha_client::NotificationRequest(ha_client::NotificationRequest::Origin::Profile, title, "m",
                                                     std::nullopt, wav.string(), 1.0f, false))
            .ok();
    };
    auto requested = [&](const std::string& title) {
        int n = 0;
        for (const auto& m : messages(log::k_notifications))
            n += m == "Notification requested: " + title + " - m (volume: 1, muted: false)";
        return n;
    };
    auto completed = [&] {
        int n = 0;
        for (const auto& m : messages(log::k_notifications)) n += m == "Sound playback completed successfully";
        return n;
    };
    auto report_size = [&](const std::string& label) {
        return runtime::block_on(m_rt.executor(),
                                 toast::report_toast_size(m_app, state.active_toasts, label, 400, 100));
    };

    // Five on screen, ten waiting, and one more: the oldest waiting one (W0) gives way.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(notify("S" + std::to_string(i)));
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(notify("W" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return logged(log::k_app, log::Level::Info,
                                               "Toast waits for a place (5 on screen, 9 waiting before it): W10 - m"); }));
    EXPECT_TRUE(logged(log::k_app, log::Level::Warn, "Too many toasts waiting, dropped the oldest: W0 - m"));
    // Built, not yet shown (the page has not reported its size): no sound yet, not even S0's.
    ASSERT_TRUE(m_app.window("toast_4"));
    for (const std::string t : {"S0", "S4", "W1"}) EXPECT_EQ(requested(t), 0) << t;

    // Shown: its sound starts, once, after the show.
    ASSERT_TRUE(report_size("toast_0"));
    EXPECT_TRUE(m_app.window("toast_0")->visible());
    EXPECT_EQ(requested("S0"), 1);
    ASSERT_TRUE(report_size("toast_0"));
    EXPECT_EQ(requested("S0"), 1) << "a second size report plays nothing more";
    EXPECT_TRUE(logs_have_thread_for(wav.string()));

    // A place comes free: the oldest waiting toast that was kept (W1) gets a window, and its sound
    // waits for it to be shown.
    ASSERT_TRUE(m_app.window("toast_0")->close());
    ASSERT_TRUE(eventually([&] { return m_app.window("toast_5") != nullptr; }));
    EXPECT_NE(m_app.build_requests().back().url.find("title=W1&"), std::string::npos);
    EXPECT_EQ(requested("W1"), 0);
    ASSERT_TRUE(report_size("toast_5"));
    EXPECT_EQ(requested("W1"), 1);
    EXPECT_EQ(requested("W0"), 0) << "the dropped toast played nothing";

    // A toast closed before it was ever shown will not be shown after all: its sound plays then,
    // once.
    ASSERT_TRUE(m_app.window("toast_1")->close());
    ASSERT_TRUE(eventually([&] { return m_app.window("toast_6") != nullptr; }));
    ASSERT_TRUE(eventually([&] { return requested("S1") == 1; })) << "waited for S1's sound as it closed";
    (void)report_size("toast_1");  // a late report of a toast that has gone shows nothing
    EXPECT_EQ(requested("S1"), 1);

    ASSERT_TRUE(eventually([&] { return completed() == 3; }));
    EXPECT_EQ(requested("W0"), 0);
}

TEST_F(SetupTest, TheLoginInConfigTomlIsMaskedInEveryLaterRecord) {
    write(work() / "config.toml",
          "[homeassistant]\naccess_token = \"ha-Token.42\"\n\n"
          "[mqtt]\nusername = \"desk\"\npassword = \"s3cr\\\"et pw\"\n");
    ASSERT_TRUE(log::init_file_sink((root() / "logs").string(), "Belvarro.log"));
    ASSERT_TRUE(run_setup());
    ASSERT_TRUE(m_link);
    EXPECT_EQ(m_link->config.mqtt.password, "s3cr\"et pw") << "the link still gets the real login";
    EXPECT_EQ(m_link->config.homeassistant.access_token, "ha-Token.42");

    // What the link or a page might write later: the login as a value, in a debug text or as JSON.
    log::info(log::k_ha_client, "Connecting as desk with Some(\"s3cr\\\"et pw\")");
    log::write(log::Level::Error, "webview:main", R"({"access_token":"ha-Token.42","password":"s3cr\"et pw"})");
    log::close_file_sink();

    EXPECT_EQ(messages(log::k_ha_client), std::vector<std::string>{"Connecting as desk with Some(\"********\")"});
    EXPECT_EQ(messages("webview:main"),
              std::vector<std::string>{R"({"access_token":"********","password":"********"})"});
    const std::string file_text = read(root() / "logs" / "Belvarro.log");
    EXPECT_NE(file_text.find("[app_lib][INFO] Application setup complete"), std::string::npos);
    for (const std::string secret : {"s3cr\"et pw", "s3cr\\\"et pw", "ha-Token.42"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(file_text.find(secret), std::string::npos) << file_text;
        for (const auto& r : records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
}

// ---- window events ------------------------------------------------------------------------------

TEST_F(SetupTest, ClosingMainClosesTheSplashAndTheToastsButNotTheCountdown) {
    m_app.add_window("splash");
    m_app.add_window("toast_3");
    m_app.add_window("toast_4");
    m_app.add_window("countdown");
    clear_records();

    ASSERT_TRUE(m_main->close());
    EXPECT_EQ(m_app.get_window("splash"), nullptr);
    EXPECT_EQ(m_app.get_window("toast_3"), nullptr);
    EXPECT_EQ(m_app.get_window("toast_4"), nullptr);
    EXPECT_NE(m_app.get_window("countdown"), nullptr);

    auto lines = messages(log::k_app);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CloseRequested event for window: main");
    EXPECT_EQ(lines[1], "Main window closing, cleaning up all windows");
    auto has = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(has("Splash window closed"), 1);
    for (const char* label : {"splash", "toast_3", "toast_4"}) {
        EXPECT_EQ(has(std::string("CloseRequested event for window: ") + label), 1) << label;
        EXPECT_EQ(has(std::string("Ignoring close event for window: ") + label), 1) << label;
        EXPECT_EQ(has(std::string("🔥 Window DESTROYED: ") + label), 1) << label;
    }
    for (const char* label : {"toast_3", "toast_4"}) {
        EXPECT_EQ(has(std::string("Closed toast window: ") + label), 1) << label;
        EXPECT_EQ(has(std::string("Toast window destroyed manually: ") + label), 1) << label;
    }
    // The main window is destroyed last; the tasks that take the toasts off the stack may log
    // after it.
    auto main_destroyed = std::find(lines.begin(), lines.end(), "🔥 Window DESTROYED: main");
    ASSERT_NE(main_destroyed, lines.end());
    for (auto it = std::next(main_destroyed); it != lines.end(); ++it)
        EXPECT_FALSE(it->starts_with("🔥 Window DESTROYED: ")) << *it;
    EXPECT_EQ(has("Closed toast window: countdown"), 0);
}

TEST_F(SetupTest, ADestroyedToastLeavesTheToastStack) {
    ASSERT_TRUE(run_setup());
    const app::AppState* state = &m_startup->state;
    (*state->active_toasts->try_lock())->assign({"toast_0", "toast_1"});
    m_app.add_window("toast_0");
    m_app.add_window("toast_1");
    ASSERT_TRUE(m_app.window("toast_0")->close());
    ASSERT_TRUE(eventually([&] {
        auto list = state->active_toasts->try_lock();
        return list && **list == std::vector<std::string>{"toast_1"};
    }));
}

TEST_F(SetupTest, FocusChangesAndOtherWindowsOnlyLog) {
    clear_records();
    app::on_window_event(m_app, m_state, "countdown", window_event(shell::WindowEvent::Kind::Focused, true));
    app::on_window_event(m_app, m_state, "main", window_event(shell::WindowEvent::Kind::Focused, false));
    app::on_window_event(m_app, m_state, "main", window_event(shell::WindowEvent::Kind::Moved));
    EXPECT_EQ(messages(log::k_app),
              (std::vector<std::string>{"Window countdown focus changed: true", "Window main focus changed: false"}));
}

TEST_F(SetupTest, TrayHandlersDoNothingOnceMainIsGone) {
    ASSERT_TRUE(run_setup());
    ASSERT_TRUE(m_main->close());
    clear_records();
    app::on_tray_icon_event(m_app, shell::TrayIconEvent{});
    app::on_tray_menu_event(m_app, "show");
    EXPECT_TRUE(messages(log::k_app).empty());
    app::on_tray_menu_event(m_app, "quit");
    EXPECT_EQ(m_app.exit_codes(), std::vector<int>{0});
}

TEST(SplashUrl, ResourcePathsBecomeFileUrls) {
    EXPECT_EQ(app::splash_url_text("\\\\?\\C:\\Apps\\Example\\assets\\splash.html"),
              "file:///C:/Apps/Example/assets/splash.html");
    EXPECT_EQ(app::splash_url_text("/usr/lib/belvarro/assets/splash.html"), "file:///usr/lib/belvarro/assets/splash.html");
    EXPECT_EQ(app::encode_file_url("file:///C:/My Apps/#1/100%/é.html"), "file:///C:/My%20Apps/%231/100%25/%C3%A9.html");
}

TEST(WindowRestore, PositionVisibility) {
    shell::Monitor primary;
    primary.size = {1920, 1080};
    shell::Monitor left;
    left.position = {-1920, 0};
    left.size = {1920, 1080};
    const std::vector<shell::Monitor> both{primary, left};
    struct Case {
        window_state::WindowState state;
        bool visible;
    };
    const Case cases[] = {
        {{100, 100, 900, 700}, true},
        {{-1920, 0, 800, 600}, true},      // on the left monitor
        {{-32000, -32000, 800, 600}, false},
        {{1900, 100, 800, 600}, false},    // only 20 pixels on screen
        {{1850, 1030, 800, 600}, true},    // a 70 x 50 corner is enough to grab it
        {{0, 1080, 800, 600}, false},      // just below
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::position_visible(c.state, both), c.visible) << c.state.x << "," << c.state.y;
    }
    EXPECT_FALSE(app::position_visible({100, 100, 900, 700}, {}));
}

}  // namespace
}  // namespace belvarro::app_testing
