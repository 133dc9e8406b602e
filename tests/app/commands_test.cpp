// The command bodies against real files in a scratch home, with a recording shell where they
// touch windows or events.

#include "app_fixture.h"
#include "app/link_tasks.h"
#include "support/recording_app_handle.h"
#include "window_state/window_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace belvarro::app_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Adds to the scratch home and AppState of AppTest a recording shell handle, readers for what the
// commands left on disk, and counters over the captured log. The counters see what was logged
// since the last clear_records(), so tests clear the records before the step they want to count.
class CommandsTest : public AppTest {
protected:
    fs::path autostart_entry() const { return root() / "config-home" / "autostart" / "belvarro-desk.desktop"; }

    // Builds an enabled profile with no sound path set. Name, volume and title are the parts the
    // tests vary.
    static notifications_config::NotificationProfile profile(std::string name, float volume = 1.0f,
                                                             std::string title = "Title") {
        notifications_config::NotificationProfile p;
        p.name = std::move(name);
        p.title = std::move(title);
        p.message = "Message";
        p.enabled = true;
        p.volume = volume;
        return p;
    }

    // Reads the profiles from disk again, so a test sees what was really written. A failed load
    // marks the test as failed but still returns an empty configuration, so the caller's later
    // at() on a name may throw.
    notifications_config::NotificationsConfig stored_profiles() {
        auto loaded = notifications_config::load_notifications_config();
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
        return loaded ? *loaded : notifications_config::NotificationsConfig{};
    }

    int count(std::string_view target, std::string_view message) {
        int n = 0;
        // The comparison gives a bool, which adds 1 for an exact match and 0 otherwise.
        for (const auto& m : messages(target)) n += m == message;
        return n;
    }
    int count_prefix(std::string_view target, std::string_view prefix) {
        int n = 0;
        // rfind with position 0 can match only at the start of the text, so this is a starts-with
        // test.
        for (const auto& m : messages(target)) n += m.rfind(prefix, 0) == 0;
        return n;
    }

    RecordingAppHandle m_app;
};

// ---- settings and configuration ------------------------------------------------------------------

TEST_F(CommandsTest, GetAppSettingsCreatesTheDefaultsFile) {
    auto reply = run(app::get_app_settings());
    EXPECT_EQ(reply_text(reply),
              R"({"autoStart":false,"startMinimized":false,"minimizeToTray":false,"masterVolume":100,"countdownDuration":10})");
    EXPECT_TRUE(fs::exists(program_folder() / "settings.toml"));
}

TEST_F(CommandsTest, GetAppSettingsPassesTheReadErrorOnUnchanged) {
    // Valid TOML without countdownDuration, one of the five members in the default reply above. An
    // incomplete file is an error and is not filled up with defaults.
    write(program_folder() / "settings.toml",
          "autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\n");
    auto reply = run(app::get_app_settings());
    ASSERT_FALSE(reply);
    // Only the prefix is compared, because the rest is the reader's own wording.
    EXPECT_EQ(reply.error().message().rfind("Failed to parse settings file: ", 0), 0u) << reply.error().message();
}

TEST_F(CommandsTest, UpdateAppSettingsSwitchesAutostartAndSavesEveryTime) {
    // One settings value goes through three calls: autostart on, off, and off again. The entry
    // file must appear and disappear with it, and the last call must cope with an entry that is
    // already gone.
    settings::AppSettings s;
    s.auto_start = true;
    s.master_volume = 40;
    auto on = run(app::update_app_settings(s));
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(fs::exists(autostart_entry()));
    // Started at sign-in, the program begins in the folder of the files it reads.
    EXPECT_NE(read(autostart_entry()).find("\nPath=" + work().string() + "\n"), std::string::npos)
        << read(autostart_entry());
    // Read back through the settings module, so the value is checked on disk and not just in the
    // command's reply.
    EXPECT_EQ(settings::load_settings()->master_volume, 40);
    EXPECT_EQ(count(log::k_app, "Settings updated successfully"), 1);

    s.auto_start = false;
    auto off = run(app::update_app_settings(s));
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_FALSE(fs::exists(autostart_entry()));
    // Switching off what is already off is no error.
    auto again = run(app::update_app_settings(s));
    EXPECT_TRUE(again) << again.error().message();
}

TEST_F(CommandsTest, UpdateAppSettingsThatCannotSaveKeepsTheAutostartChange) {
    // A folder with something in it stands where the file should go. A file cannot replace a
    // non-empty folder, so the save fails whatever rights the test's user has.
    fs::create_directories(program_folder() / "settings.toml" / "blocked");
    settings::AppSettings s;
    s.auto_start = true;
    auto reply = run(app::update_app_settings(s));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message().rfind("Failed to write settings file: ", 0), 0u) << reply.error().message();
    // Autostart is switched before the settings are saved and is not rolled back when the save
    // fails, so the entry has to be there although the reply is an error.
    EXPECT_TRUE(fs::exists(autostart_entry()));
    EXPECT_EQ(count(log::k_app, "Settings updated successfully"), 0);
}

TEST_F(CommandsTest, GetConfigWithoutAFileGivesTheDefaultsAndWritesNothing) {
    auto reply = run(app::get_config());
    EXPECT_EQ(reply_text(reply),
              R"({"homeassistant":{"url":null,"access_token":null},)"
              R"("mqtt":{"broker":"homeassistant.local","port":1883,"username":null,"password":null},)"
              R"("triggers":{"monitor_idle":true,"idle_timeout":300,"monitor_screen_lock":true},)"
              R"("actions":{"allow_shutdown":true,"allow_restart":true,"allow_lock":true,"allow_sleep":true,)"
              R"("confirm_shutdown":true,"confirm_restart":true}})");
    // Unlike get_app_settings(), which creates its file, asking for the configuration leaves the
    // disk as it was.
    EXPECT_FALSE(fs::exists(work() / "config.toml"));
}

TEST_F(CommandsTest, GetConfigOfAnInvalidFileGivesOnlyTheOutermostMessage) {
    // The table header is never closed, so the parser must fail. The reply carries the two outer
    // texts only, without the parser's detail.
    write(work() / "config.toml", "[mqtt\nport = ");
    auto reply = run(app::get_config());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to load config: Failed to parse config.toml");
}

TEST_F(CommandsTest, UpdateConfigWritesTheFileThenTellsEveryWindow) {
    // An empty object is accepted and yields a complete configuration, so a test needs to spell
    // out only the members it cares about.
    auto cfg = config::config_from_json(json::object());
    ASSERT_TRUE(cfg);
    auto reply = run(app::update_config(m_app, *cfg));
    EXPECT_EQ(reply_text(reply), "null");
    EXPECT_TRUE(fs::exists(work() / "config.toml"));
    auto events = m_app.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "config-changed");
    // The event says only that something changed; the new configuration is not part of it.
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_EQ(count(log::k_app, "Config updated successfully"), 1);
}

TEST_F(CommandsTest, UpdateConfigThatCannotWriteSendsNoEvent) {
    fs::create_directories(work() / "config.toml" / "blocked");
    auto reply = run(app::update_config(m_app, config::Config{}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to save config: Failed to write config.toml");
    // The event comes after the write, so windows are not told of a configuration that never
    // reached the disk.
    EXPECT_TRUE(m_app.emitted().empty());
}

TEST_F(CommandsTest, UpdateConfigWhoseEventFailsKeepsTheFile) {
    m_app.refuse_emit("event loop ended");
    auto reply = run(app::update_config(m_app, config::Config{}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to emit config change: event loop ended");
    // The event is the last step, and its failure does not undo the write: the caller gets an
    // error although the new configuration is stored.
    EXPECT_TRUE(fs::exists(work() / "config.toml"));
}

TEST_F(CommandsTest, UpdateConfigMasksTheNewLoginOnceItIsSaved) {
    // Follows the set of masked values through a failed and then a successful save. One log line
    // is written after each, and the masking in that line shows which login was in force.
    log::set_secrets({"old-pw"});  // as set-up leaves it
    auto cfg = config::config_from_json(
        json::parse(R"({"homeassistant":{"access_token":"tok-123"},"mqtt":{"username":"u","password":"n3w-pw"}})"));
    ASSERT_TRUE(cfg);

    // A save that fails changes nothing: the running link still uses the old login.
    fs::create_directories(work() / "config.toml" / "blocked");
    ASSERT_FALSE(run(app::update_config(m_app, *cfg)));
    // Logged while the old set is still in force: "old-pw" comes out masked and "n3w-pw" in clear,
    // which is the first line expected below.
    log::info(log::k_ha_client, R"(login "old-pw" / "n3w-pw")");
    // Removes the blocking folder so that the same update can now succeed.
    fs::remove_all(work() / "config.toml");

    EXPECT_EQ(reply_text(run(app::update_config(m_app, *cfg))), "null");
    log::info(log::k_ha_client, R"(login "n3w-pw" token "tok-123")");
    // The same password under another target and level: masking goes by the value, not by who logs
    // it.
    log::write(log::Level::Debug, "webview:main", R"(saved {"password":"n3w-pw"})");

    EXPECT_EQ(messages(log::k_ha_client),
              (std::vector<std::string>{R"(login "********" / "n3w-pw")", R"(login "********" token "********")"}));
    EXPECT_EQ(messages("webview:main"), std::vector<std::string>{R"(saved {"password":"********"})"});
    EXPECT_NE(read(work() / "config.toml").find("n3w-pw"), std::string::npos) << "the file keeps the real value";
}

// ---- windows ------------------------------------------------------------------------------------

TEST_F(CommandsTest, ShowWindowClosesTheSplashThenShowsAndFocusesMain) {
    auto main = m_app.add_window("main");
    m_app.add_window("splash");
    ASSERT_TRUE(run(app::show_window(m_app, m_state)));
    // The handle no longer knows the splash after it closed, which is why the second call below
    // has nothing to close and logs one line instead of two.
    EXPECT_EQ(m_app.get_window("splash"), nullptr);
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "set_focus"}));
    EXPECT_EQ(messages(log::k_app),
              (std::vector<std::string>{"Splash screen closed", "Main window shown and focused after loading"}));

    clear_records();
    ASSERT_TRUE(run(app::show_window(m_app, m_state)));
    EXPECT_EQ(messages(log::k_app), std::vector<std::string>{"Main window shown and focused after loading"});
}

TEST_F(CommandsTest, ShowWindowStopsAtTheFirstRefusedRequest) {
    auto main = m_app.add_window("main");
    auto splash = m_app.add_window("splash");
    // Closing the splash is the first step, so when it is refused the main window must not have
    // been asked for anything.
    splash->refuse("close", "window is busy");
    auto refused = run(app::show_window(m_app, m_state));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to close splash: window is busy");
    EXPECT_TRUE(main->calls().empty());

    splash->refuse("close", "");
    auto fresh = m_app.add_window("splash");  // a splash that closes
    (void)fresh;
    main->refuse("set_focus", "no focus");
    auto unfocused = run(app::show_window(m_app, m_state));
    ASSERT_FALSE(unfocused);
    EXPECT_EQ(unfocused.error().message(), "Failed to focus window: no focus");
    // The show that came before the refused focus is not taken back, so the main window stays
    // visible although the command reports an error.
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "set_focus"}));
}

// The spare toast windows show_window starts are built on the pool that ran the command: whoever
// owns that pool ends them with it, instead of their running on against a shell that has gone.
TEST_F(CommandsTest, ShowWindowBuildsTheSpareToastsOnThePoolThatRanIt) {
    // A handle that notes which thread asks for a spare window. The mutex is needed because the
    // pool's thread appends while the test's thread polls seen().
    struct SpareThreads : RecordingAppHandle {
        Status prepare_window(const std::string&, const shell::WindowOptions&) override {
            std::lock_guard g(mutex);
            threads.push_back(std::this_thread::get_id());
            return Error("no spares here");  // the filler then stops at the first
        }
        std::vector<std::thread::id> seen() {
            std::lock_guard g(mutex);
            return threads;
        }
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    } app;
    runtime::Runtime pool{1};  // after the handle: stopped and joined before the handle goes
    // With a single worker, the id that this small task returns is the id of the only thread the
    // pool has. The lambda captures nothing, so the coroutine does not depend on the temporary
    // closure.
    const std::thread::id pool_thread = runtime::block_on(
        pool.executor(), []() -> runtime::Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    app.add_window("main");
    ASSERT_TRUE(runtime::block_on(pool.executor(), app::show_window(app, m_state)));
    // The spares are started by the command but not awaited by it, so its reply can come before
    // the first one is built. Hence the polling.
    ASSERT_TRUE(eventually([&] { return !app.seen().empty(); })) << "waited 10 s for a spare to be built";
    // Compares the whole list: one entry, because the filler gives up after the first error, and
    // on the pool's own thread, not on one of m_rt's four.
    EXPECT_EQ(app.seen(), std::vector<std::thread::id>{pool_thread});
}

TEST_F(CommandsTest, MinimizeWindowFollowsTheSettingReadEachTime) {
    // Three calls on one window, with a different settings file before each. The expected calls
    // "minimize", "hide", "minimize" are the defaults, the tray setting and an unreadable file, in
    // that order.
    auto main = m_app.add_window("main");
    // No settings file: the defaults are written, and they say taskbar.
    ASSERT_TRUE(run(app::minimize_window(m_app)));
    EXPECT_TRUE(fs::exists(program_folder() / "settings.toml"));

    settings::AppSettings s;
    s.minimize_to_tray = true;
    ASSERT_TRUE(settings::save_settings(s));
    ASSERT_TRUE(run(app::minimize_window(m_app)));

    // A settings file that cannot be parsed must not keep the window from being minimized: the
    // command falls back to the taskbar and succeeds.
    write(program_folder() / "settings.toml", "not toml at all = = =");
    ASSERT_TRUE(run(app::minimize_window(m_app)));

    EXPECT_EQ(main->calls(), (std::vector<std::string>{"minimize", "hide", "minimize"}));
    EXPECT_EQ(messages(log::k_app),
              (std::vector<std::string>{"Window minimized", "Window hidden to tray", "Window minimized"}));
}

TEST_F(CommandsTest, MinimizeWindowReportsARefusedRequest) {
    auto main = m_app.add_window("main");
    main->refuse("minimize", "not now");
    auto reply = run(app::minimize_window(m_app));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to minimize window: not now");
}

TEST_F(CommandsTest, ShowSplashWindowBuildsTheClickThroughSplashOverThePrimaryMonitor) {
    shell::Monitor m;
    // Physical pixels. The window is asked for in logical units, so both sides are divided by the
    // scale factor: 2560 / 1.5 is about 1706.67 and 1440 / 1.5 is 960.
    m.size = {2560, 1440};
    m.scale_factor = 1.5;
    m_app.set_primary_monitor(m);
    // The blank in the folder name is there to test the URL: it must become %20 in the address,
    // while the log line keeps the plain path.
    m_app.set_resource_dir("/opt/Belvarro Desk");

    ASSERT_TRUE(run(app::show_splash_window(m_app)));
    auto built = m_app.build_requests();
    ASSERT_EQ(built.size(), 1u);
    const auto& o = built[0];
    EXPECT_EQ(o.label, "splash");
    EXPECT_EQ(o.title, "Loading...");
    EXPECT_EQ(o.url, "file:///opt/Belvarro%20Desk/assets/splash.html");
    EXPECT_DOUBLE_EQ(o.width, 2560.0 / 1.5);
    EXPECT_DOUBLE_EQ(o.height, 960.0);
    EXPECT_EQ(o.x, 0.0);
    EXPECT_EQ(o.y, 0.0);
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.shadow);
    // Together with the transparency and the place on top, this lets clicks pass through to
    // whatever lies under the splash, which covers the whole monitor.
    EXPECT_TRUE(o.ignore_cursor_events);
    EXPECT_EQ(m_app.window("splash")->calls(), (std::vector<std::string>{"show"}));
    EXPECT_EQ(messages(log::k_app), (std::vector<std::string>{"Showing splash window for debug",
                                                              "Loading splash from: file:///opt/Belvarro Desk/assets/splash.html",
                                                              "Splash covers the primary monitor, see-through",
                                                              "Splash window created and shown"}));

    // Open already: brought to the front, nothing built or looked up.
    clear_records();
    ASSERT_TRUE(run(app::show_splash_window(m_app)));
    // Still one build request, the one from the first call: the existing window was reused.
    EXPECT_EQ(m_app.build_requests().size(), 1u);
    EXPECT_EQ(messages(log::k_app), (std::vector<std::string>{"Showing splash window for debug",
                                                              "Splash window already exists, bringing to front"}));
}

TEST_F(CommandsTest, ShowSplashWindowErrors) {
    {
        // Each block has a handle of its own, so one prepared failure cannot hide another and no
        // splash is left over that would end the command early.
        RecordingAppHandle app;
        app.fail_resource("no resource folder");
        EXPECT_EQ(run(app::show_splash_window(app)).error().message(), "Failed to resolve splash path: no resource folder");
    }
    {
        RecordingAppHandle app;
        app.fail_monitor_query("display gone");
        EXPECT_EQ(run(app::show_splash_window(app)).error().message(), "Failed to get primary monitor: display gone");
    }
    {
        RecordingAppHandle app;
        app.set_primary_monitor(std::nullopt);
        EXPECT_EQ(run(app::show_splash_window(app)).error().message(), "No primary monitor found");
    }
    {
        RecordingAppHandle app;
        app.refuse_build("out of windows");
        EXPECT_EQ(run(app::show_splash_window(app)).error().message(), "Failed to create splash window: out of windows");
    }
}

TEST_F(CommandsTest, SaveWindowStateStoresTheValuesUnchanged) {
    // Values a check might reject: a negative x, as on a monitor to the left of the primary one,
    // and a width of 0. They are stored as given, so whoever restores the window has to cope with
    // them.
    ASSERT_TRUE(run(app::save_window_state(-1920, 40, 0, 5000)));
    auto stored = window_state::load_window_state();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (window_state::WindowState{-1920, 40, 0, 5000}));
}

TEST_F(CommandsTest, SaveWindowStateThatCannotWriteSaysWhy) {
    fs::create_directories(program_folder() / "window_state.json" / "blocked");
    auto reply = run(app::save_window_state(1, 2, 900, 700));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message().rfind("Failed to save window state: ", 0), 0u);
    // The system's wording is left open, but some cause has to follow the prefix.
    EXPECT_GT(reply.error().message().size(), std::string("Failed to save window state: ").size());
}

// ---- link-facing commands -----------------------------------------------------------------------

TEST_F(CommandsTest, SendTriggerQueuesItAndAddsALogLine) {
    auto reply = run(app::send_trigger(m_state, "user_active"));
    // The reply is a JSON string, so its text form includes the quotation marks.
    EXPECT_EQ(reply_text(reply), R"("Sent trigger: user_active")");
    auto sent = drain_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ha_client::MqttCommand(ha_client::SendTrigger("user_active")));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Trigger sent: user_active"});
    EXPECT_EQ(count(log::k_app, "Sending trigger: user_active"), 1);

    // Any text passes unchecked, the empty one included.
    EXPECT_EQ(reply_text(run(app::send_trigger(m_state, ""))), R"("Sent trigger: ")");
    // Only the last line is compared, since the line of the first trigger is still in the list.
    EXPECT_EQ(log_lines().back(), "Trigger sent: ");
}

TEST_F(CommandsTest, LinkCommandsFailOnceTheLinkHasEnded) {
    // Dropping the receiving end closes the channel, which is how the commands notice that the
    // link is gone.
    m_command_rx.reset();
    EXPECT_EQ(run(app::send_trigger(m_state, "user_idle")).error().message(), "Failed to send trigger: channel closed");
    EXPECT_EQ(run(app::confirm_action(m_state, "lock")).error().message(), "Failed to send command: channel closed");
    EXPECT_EQ(run(app::show_notification(m_state, "t", "m", std::nullopt, std::nullopt, 1.0f, false)).error().message(),
              "Failed to send notification command: channel closed");
    // The line for the page is added only after a successful send, so three failed commands leave
    // the list empty.
    EXPECT_TRUE(log_lines().empty()) << "no trigger line without a send";
    // cancel_action never needs the link.
    EXPECT_TRUE(run(app::cancel_action(m_state, "lock")));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Action cancelled: lock"});
}

TEST_F(CommandsTest, TriggerLinesKeepTheOrderOfTheChannel) {
    // The 40 calls run at once on the pool's four workers, so the order in which they reach the
    // channel is open. The test therefore does not expect t0 to t39 but compares the log lines
    // with the order found in the channel. It would fail if another call could slip in between a
    // send and its line.
    constexpr int k_calls = 40;
    std::vector<std::shared_ptr<RecordingResponder>> done;
    for (int i = 0; i < k_calls; ++i) {
        auto r = std::make_shared<RecordingResponder>();
        done.push_back(r);
        // State, number and responder are passed as arguments, not captured: arguments are copied
        // into the coroutine's frame, while the closure is a temporary that is gone before the
        // task has finished.
        runtime::spawn(m_rt.executor(),
                       [](app::AppState s, int i, std::shared_ptr<RecordingResponder> r) -> runtime::Task<void> {
                           auto reply = co_await app::send_trigger(s, "t" + std::to_string(i));
                           r->resolve(reply ? json(reply.value()) : json(reply.error().message()));
                       }(m_state, i, r),
                       "trigger");
    }
    // All replies must be in before the channel is drained, or late sends would be absent from the
    // comparison.
    for (auto& r : done) ASSERT_TRUE(r->wait());
    std::vector<std::string> from_channel;
    for (auto& c : drain_commands()) from_channel.push_back("Trigger sent: " + std::get<ha_client::SendTrigger>(c).trigger);
    EXPECT_EQ(from_channel.size(), static_cast<std::size_t>(k_calls));
    EXPECT_EQ(log_lines(), from_channel);
}

TEST_F(CommandsTest, AFullChannelRefusesEveryLinkCommandAtOnce) {
    // A link that takes nothing (no broker, or stuck): no page command waits for it.
    for (int i = 0; i < 100; ++i) {
        ha_client::MqttCommand filler = ha_client::SendTrigger("filler");
        // Exactly 100 commands fit. The one after them would have to wait, and the commands below
        // must answer with "channel full" instead.
        ASSERT_TRUE(m_state.command_tx->try_lock().value()->try_send(std::move(filler)).ok());
    }
    EXPECT_EQ(run(app::send_trigger(m_state, "late")).error().message(), "Failed to send trigger: channel full");
    EXPECT_EQ(run(app::confirm_action(m_state, "lock")).error().message(), "Failed to send command: channel full");
    EXPECT_EQ(run(app::show_notification(m_state, "t", "m", std::nullopt, std::nullopt, 1.0f, false)).error().message(),
              "Failed to send notification command: channel full");
    // The profile commands save their file before they talk to the link, so it is this last step
    // that fails here, not the profile's check or the save.
    EXPECT_EQ(run(app::create_notification_profile(m_state, profile("desk"))).error().message(),
              "Failed to register profile with MQTT: channel full");
    EXPECT_EQ(run(app::delete_notification_profile(m_state, "desk")).error().message(),
              "Failed to unregister profile from MQTT: channel full");
    EXPECT_TRUE(log_lines().empty()) << "no trigger line without a send";
    // Counts what is in the channel: 100 fillers and nothing else, so a refused command was not
    // queued for later either.
    EXPECT_EQ(drain_commands().size(), 100u) << "nothing was added behind the fillers";
}

// Plays the link's part for one confirmed action: takes it and reports `outcome` (empty: ran).
std::thread serve_one_action(ha_client::CommandReceiver& rx, std::string outcome,
                             std::vector<ha_client::MqttCommand>& taken) {
    // Holds `rx` and `taken` by reference and `outcome` by copy. The caller must keep both alive
    // and join the thread before it reads `taken` or leaves the scope.
    return std::thread([&rx, &taken, outcome] {
        // Ends the thread after 10 s if no command comes. `taken` is then empty, and the caller's
        // size check fails instead of the run hanging.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            auto c = rx.try_recv();
            if (!c) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::visit([&](auto& v) {
                // Some alternatives of the command have no ticket. The check is made at compile
                // time for each alternative, so the visitor compiles for all of them and does
                // nothing for those without one.
                if constexpr (requires { v.ticket; }) {
                    // take() claims the command and returns false once the sender has withdrawn
                    // it. Only a claimed ticket is finished, and finishing it is what releases the
                    // waiting confirm_action().
                    if (v.ticket && v.ticket->take()) v.ticket->finish(outcome);
                }
            }, *c);
            // Stored after the ticket is finished, so the confirmation's reply may arrive before
            // `taken` is filled. Joining the thread closes that gap.
            taken.push_back(std::move(*c));
            return;
        }
    });
}

TEST_F(CommandsTest, ConfirmActionSendsTheMatchingCommandAndWaitsForItsOutcome) {
    // The expected value is the position of the command's type in the variant. That compares the
    // kind of command and leaves out the ticket, which differs with every call.
    const std::pair<const char*, std::size_t> cases[] = {
        {"shutdown", ha_client::MqttCommand(ha_client::ExecuteShutdown{}).index()},
        {"restart", ha_client::MqttCommand(ha_client::ExecuteRestart{}).index()},
        {"lock", ha_client::MqttCommand(ha_client::ExecuteLock{}).index()},
        {"sleep", ha_client::MqttCommand(ha_client::ExecuteSleep{}).index()},
    };
    for (const auto& [action, expected] : cases) {
        std::vector<ha_client::MqttCommand> taken;
        // Has to be running before confirm_action() is called: that call blocks this thread until
        // the outcome comes, so nobody would be left to serve the channel.
        auto link = serve_one_action(m_command_rx, "", taken);
        auto reply = run(app::confirm_action(m_state, action));
        link.join();
        EXPECT_EQ(reply_text(reply), "null") << action;
        ASSERT_EQ(taken.size(), 1u) << action;
        EXPECT_EQ(taken[0].index(), expected) << action;
    }
    // A confirmed action adds nothing to the page's log lines, unlike a trigger or a cancelled
    // action.
    EXPECT_TRUE(log_lines().empty());

    // An action that fails to start is the confirmation's error, for the countdown to show.
    std::vector<ha_client::MqttCommand> taken;
    // The outcome text travels from the link through the ticket into the error below, with "Failed
    // to execute lock: " put in front.
    auto link = serve_one_action(m_command_rx, "No such file or directory (os error 2)", taken);
    auto failed = run(app::confirm_action(m_state, "lock"));
    link.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to execute lock: No such file or directory (os error 2)");
}

TEST_F(CommandsTest, AConfirmationTheLinkDoesNotTakeInTimeFailsAndCanNeverRunLater) {
    // Nobody serves the channel here, so the call runs into its own time limit and the test takes
    // that long.
    auto reply = run(app::confirm_action(m_state, "shutdown"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to send command: the link did not take it in time");
    EXPECT_TRUE(logged(log::k_app, log::Level::Warn, "Withdrew the shutdown confirmation: the link did not take it in time"));
    // The link that reaches the command afterwards finds it withdrawn.
    auto sent = drain_commands();
    // The command cannot be pulled back out of the channel, so it is still there. What was
    // withdrawn is its ticket: take() returns false, and a link that comes late must not run the
    // shutdown.
    ASSERT_EQ(sent.size(), 1u);
    const auto& shutdown = std::get<ha_client::ExecuteShutdown>(sent[0]);
    ASSERT_TRUE(shutdown.ticket);
    EXPECT_FALSE(shutdown.ticket->take());
}

TEST_F(CommandsTest, ConfirmActionRefusesUnknownNamesAsSent) {
    for (const char* action : {"Shutdown", "SHUTDOWN", "shutdown ", "", "reboot"}) {
        auto reply = run(app::confirm_action(m_state, action));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), std::string("Unknown action: ") + action);
        // The request is logged before the name is checked, so refused names leave a trace too.
        // count() matches whole lines, so the empty name finds only its own line, not those of the
        // other four.
        EXPECT_EQ(count(log::k_app, std::string("Confirming action: ") + action), 1);
    }
    EXPECT_TRUE(drain_commands().empty());
}

TEST_F(CommandsTest, ConfirmActionHonoursTheAllowSwitches) {
    // Only two switches are written. The others keep their defaults, which allow the action, as
    // the lock at the end shows.
    write(work() / "config.toml", "[actions]\nallow_shutdown = false\nallow_sleep = false\n");
    auto shutdown = run(app::confirm_action(m_state, "shutdown"));
    ASSERT_FALSE(shutdown);
    EXPECT_EQ(shutdown.error().message(), "Action refused: shutdown is not allowed (allow_shutdown is off)");
    EXPECT_EQ(run(app::confirm_action(m_state, "sleep")).error().message(),
              "Action refused: sleep is not allowed (allow_sleep is off)");
    EXPECT_TRUE(logged(log::k_app, log::Level::Warn, "Refused action shutdown: allow_shutdown is off in config.toml"));
    // Refused before anything is queued, so no ticket or time limit comes into play.
    EXPECT_TRUE(drain_commands().empty());

    // The switch is read when the request comes: lock is still allowed.
    std::vector<ha_client::MqttCommand> taken;
    // The refused commands left nothing in the channel, so the one command this thread takes is
    // the lock.
    auto link = serve_one_action(m_command_rx, "", taken);
    EXPECT_TRUE(run(app::confirm_action(m_state, "lock")));
    link.join();
    EXPECT_EQ(taken.size(), 1u);
}

TEST_F(CommandsTest, ConfirmActionRefusesWhenTheConfigurationCannotBeRead) {
    // A broken file is treated differently from an absent one. Without a file the defaults apply
    // and actions are allowed; with a file that cannot be read the switches are unknown, so the
    // action is refused.
    write(work() / "config.toml", "[actions\n");
    auto reply = run(app::confirm_action(m_state, "restart"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "Action refused: restart (config.toml could not be read: Failed to parse config.toml)");
    EXPECT_TRUE(drain_commands().empty());
}

TEST_F(CommandsTest, CancelActionWritesAnyTextToTheLogLines) {
    EXPECT_EQ(reply_text(run(app::cancel_action(m_state, "shutdown"))), "null");
    // The name is not checked, because cancelling only adds a line and sends nothing to the link.
    EXPECT_TRUE(run(app::cancel_action(m_state, "not an action")));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Action cancelled: shutdown", "Action cancelled: not an action"}));
    EXPECT_EQ(count(log::k_app, "Cancelling action: shutdown"), 1);
    EXPECT_TRUE(drain_commands().empty());
}

TEST_F(CommandsTest, ShowNotificationLogsItsLineAndSendsTheArgumentsUnchanged) {
    // Paths with backslashes and quotation marks tell the two outputs apart: the log line shows
    // them escaped and wrapped in Some(...), the command carries the raw text.
    ASSERT_TRUE(run(app::show_notification(m_state, "Hi", "There", std::string("C:\\sounds\\a.wav"),
                                           std::string("C:\\img\\\"x\".png"), 0.75f, true)));
    ASSERT_TRUE(run(app::show_notification(m_state, "", "m", std::nullopt, std::nullopt, 1.0f, false)));
    EXPECT_EQ(count(log::k_app,
                    R"(Showing notification: Hi - There (image: Some("C:\\img\\\"x\".png"), volume: 0.75, muted: true))"),
              1);
    // An empty title leaves two blanks after the colon, and a volume of 1.0 is printed as 1.
    EXPECT_EQ(count(log::k_app, "Showing notification:  - m (image: None, volume: 1, muted: false)"), 1);
    auto sent = drain_commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], ha_client::MqttCommand(ha_client::ShowNotification("Hi", "There", "C:\\sounds\\a.wav",
                                                                            "C:\\img\\\"x\".png", 0.75f, true)));
}

// A notification whose toast window cannot be built says so first; its sound's lines follow all
// the same, whatever the sound is.
TEST_F(CommandsTest, ARefusedToastIsReportedFirstAndItsSoundFollows) {
    // One request and the line its sound is expected to cause. In the first case the file does not
    // exist either, but being muted is decided first, so the path is never looked at.
    struct Case {
        std::optional<std::string> sound_path;
        bool muted;
        const char* sound_line;
    };
    const Case cases[] = {
        {std::string("/no/such/ding.wav"), true, "Audio is muted, skipping sound playback"},
        {std::nullopt, false, "No sound file provided for notification"},
        {std::string("/no/such/ding.wav"), false, "Failed to play notification sound: Sound file not found: /no/such/ding.wav"},
    };
    // Stays in force for all three cases, so the toast fails each time and only the sound differs.
    m_app.refuse_build("window system refused");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sound_line);
        // The order is checked by position in the list, so lines from the previous case must be
        // gone.
        clear_records();
        // A channel of its own for each case. It gets one request and is then closed, so the
        // request task can be run to its end here instead of in the background.
        auto [tx, rx] = ha_client::make_request_channel();
        ASSERT_TRUE(tx.try_send(ha_client::NotificationRequest(ha_client::NotificationRequest::Origin::Profile, "T",
                                                               "M", std::nullopt, c.sound_path, 0.5f, c.muted))
                        .status == runtime::TrySendStatus::Sent);
        tx = {};  // the request task ends once it has handled the one request
        runtime::block_on(m_rt.executor(), app::link_request_task(m_app, toast::ToastState{m_state.toast_counter,
                                                                                            m_state.active_toasts},
                                                                  std::move(rx)));
        std::vector<std::string> lines;
        for (const auto& r : records()) lines.push_back(r.message);
        auto at = [&](std::string_view line) {
            // Gives the line's position, or the number of lines if it is not there.
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        const auto refused = at("Failed to show toast: Failed to create toast window: window system refused");
        const auto requested = at(fmt::format("Notification requested: T - M (volume: 0.5, muted: {})", c.muted));
        const auto sound = at(c.sound_line);
        // Only the last of the three is checked for presence. The two comparisons after it require
        // refused < requested < sound, and a line that is not there would have the highest
        // position, so they cover the other two.
        ASSERT_LT(sound, static_cast<std::ptrdiff_t>(lines.size())) << ::testing::PrintToString(lines);
        EXPECT_LT(refused, requested) << ::testing::PrintToString(lines);
        EXPECT_LT(requested, sound) << ::testing::PrintToString(lines);
    }
}

// ---- status and log lines -----------------------------------------------------------------------

TEST_F(CommandsTest, StatusAndLogLinesAreCopiesOfTheSharedState) {
    // The state as AppState::create() leaves it, before any link has reported.
    EXPECT_EQ(reply_text(run(app::get_connection_status(m_state))), R"({"connected":false,"message":"Connecting..."})");
    EXPECT_EQ(reply_text(run(app::get_logs(m_state))), "[]");

    **m_state.connection_status->try_lock() = ha_client::ConnectionStatus(true, "Connected to Home Assistant");
    (*m_state.logs->try_lock())->push_back("first");
    (*m_state.logs->try_lock())->push_back("a \"quoted\"\nline ✓");
    EXPECT_EQ(reply_text(run(app::get_connection_status(m_state))),
              R"({"connected":true,"message":"Connected to Home Assistant"})");
    auto logs = run(app::get_logs(m_state));
    ASSERT_TRUE(logs);
    // Both sides are parsed before they are compared, so it does not matter how the reply escapes
    // the line break or the check mark.
    EXPECT_EQ(json::parse(logs->dump()), json::parse(R"(["first","a \"quoted\"\nline ✓"])"));
}

// A program left running keeps only the newest lines in memory, whoever appends them: the link's
// reports through the status forwarder, and the trigger and cancel commands.
TEST_F(CommandsTest, LogLinesKeepOnlyTheNewest) {
    const std::size_t max = app::k_max_log_lines;
    auto [status_tx, status_rx] = ha_client::make_status_channel();
    // Set once the forwarder has returned, which happens when the channel is closed and empty.
    // From then on no more lines can come from it, and the list can be compared exactly.
    std::atomic<bool> forwarded = false;
    m_rt.spawn(
        [](std::shared_ptr<app::PageEvents> events, ha_client::StatusReceiver rx, app::AppState state,
           std::atomic<bool>* done) -> runtime::Task<void> {
            // The forwarder shares the lists of m_state, so its lines and those of the commands
            // further down end up in the same list.
            co_await app::status_forwarder(std::move(events), std::move(rx), state.logs, state.connection_status);
            *done = true;
        }(std::make_shared<app::PageEvents>(), std::move(status_rx), m_state, &forwarded),
        "status_forwarder");
    // The sender is moved into this coroutine and goes away with it. That closes the channel and
    // lets the forwarder finish.
    runtime::block_on(m_rt.executor(), [](ha_client::StatusSender tx, std::size_t n) -> runtime::Task<void> {
        for (std::size_t i = 0; i < n; ++i) (void)co_await tx.send(ha_client::StatusMessage::info("report " + std::to_string(i)));
    }(std::move(status_tx), max + 3));
    ASSERT_TRUE(eventually([&] { return forwarded.load(); }));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), max);
    // The reports are numbered 0 to max + 2, three more than fit, so 0, 1 and 2 have been dropped.
    EXPECT_EQ(lines.front(), "report 3");
    EXPECT_EQ(lines.back(), "report " + std::to_string(max + 2));

    ASSERT_TRUE(run(app::cancel_action(m_state, "lock")));
    ASSERT_TRUE(run(app::send_trigger(m_state, "user_idle")));
    lines = log_lines();
    ASSERT_EQ(lines.size(), max);
    // The two commands added two lines, which pushed out reports 3 and 4. The limit holds for them
    // as well as for the forwarder.
    EXPECT_EQ(lines.front(), "report 5");
    EXPECT_EQ(lines[max - 2], "Action cancelled: lock");
    EXPECT_EQ(lines.back(), "Trigger sent: user_idle");
    // The page gets the same shortened list, in the same order.
    EXPECT_EQ(reply_text(run(app::get_logs(m_state))), nlohmann::ordered_json(lines).dump());
}

// ---- notification profiles ----------------------------------------------------------------------

TEST_F(CommandsTest, GetProfilesWithoutAFileIsAnEmptyList) {
    EXPECT_EQ(reply_text(run(app::get_notification_profiles())), "[]");
    EXPECT_EQ(count_prefix(log::k_app, "Profile '"), 0);
}

TEST_F(CommandsTest, GetProfilesComesInByteOrderWithALinePerProfile) {
    notifications_config::NotificationsConfig c;
    auto a = profile("alarm");
    a.sound_path = "C:\\s\\a.wav";
    c.profiles["alarm"] = a;
    // Put in after "alarm" but expected before it: in byte order the capital Z (0x5A) comes before
    // the small a (0x61).
    c.profiles["Zed"] = profile("Zed");
    ASSERT_TRUE(notifications_config::save_notifications_config(c));
    clear_records();

    auto reply = run(app::get_notification_profiles());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 2u);
    EXPECT_EQ((*reply)[0]["name"], "Zed");
    EXPECT_EQ((*reply)[1]["name"], "alarm");
    EXPECT_EQ(messages(log::k_app), (std::vector<std::string>{"Profile 'Zed': sound_path = None",
                                                              R"(Profile 'alarm': sound_path = Some("C:\\s\\a.wav"))"}));
}

TEST_F(CommandsTest, CreateProfileRoundsSavesAndRegisters) {
    // Volumes are rounded to two decimals. 0.125 lies exactly halfway and goes up to 0.13, so
    // rounding halves to the even digit, which gives 0.12, would fail here.
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("alarm", 0.125f))));
    EXPECT_FLOAT_EQ(stored_profiles().profiles.at("alarm").volume, 0.13f);

    // The same name again replaces it and registers it again.
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("alarm", 1.0f, "New title"))));
    EXPECT_EQ(stored_profiles().profiles.at("alarm").title, "New title");
    auto sent = drain_commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], ha_client::MqttCommand(ha_client::RegisterProfile("alarm")));
    // Replacing a profile sends the same registration a second time; the command carries only the
    // name, so a new title makes no difference to it.
    EXPECT_EQ(sent[1], sent[0]);
}

TEST_F(CommandsTest, ProfileNamesThatCannotBeOneTopicLevelAreRefusedBeforeAnythingChanges) {
    const std::string wildcard = "it must not contain \"/\", \"+\" or \"#\"";
    const std::string control = "it must not contain control characters";
    // Names paired with the reason expected. The last one holds U+0085, a control character that
    // takes two bytes in UTF-8, so a check of single bytes below 0x20 would miss it.
    const std::pair<std::string, std::string> cases[] = {
        {"door/lock", wildcard},
        {"a+b", wildcard},
        {"x#", wildcard},
        {std::string(300, 'n'), "it is longer than 64 characters"},
        {"tab\there", control},
        {"line\n", control},
        {"c1\xc2\x85", control},
    };
    // Creating and deleting must refuse a name with the same text.
    for (const auto& [name, reason] : cases) {
        auto created = run(app::create_notification_profile(m_state, profile(name)));
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().message(), "Invalid profile name: " + reason) << name;
        auto deleted = run(app::delete_notification_profile(m_state, name));
        ASSERT_FALSE(deleted) << name;
        EXPECT_EQ(deleted.error().message(), "Invalid profile name: " + reason) << name;
    }
    // The file does not exist at all, which shows that the name is checked before the save and not
    // just before the send.
    EXPECT_FALSE(fs::exists(work() / "notifications.toml")) << "nothing was written";
    EXPECT_TRUE(drain_commands().empty()) << "nothing was sent";

    // 64 characters pass, counted as characters, not bytes; so do blanks and other letters.
    std::string longest;
    // A letter of two bytes, so the name has 64 characters but 128 bytes. A limit counted in bytes
    // would refuse it.
    for (int i = 0; i < 64; ++i) longest += "\xc3\xa4";
    EXPECT_TRUE(run(app::create_notification_profile(m_state, profile(longest))));
    EXPECT_TRUE(run(app::create_notification_profile(m_state, profile("Front door"))));

    // Two names that Home Assistant would not tell apart cannot both exist.
    auto twin = run(app::create_notification_profile(m_state, profile("Front.door")));
    ASSERT_FALSE(twin);
    EXPECT_EQ(twin.error().message(),
              "Invalid profile name: Home Assistant would not tell it from the profile 'Front door' (both give the id "
              "Front_door)");
    EXPECT_EQ(stored_profiles().profiles.count("Front.door"), 0u);
    // The check for equal ids has to leave out the profile of the same name, or no profile could
    // be saved twice.
    EXPECT_TRUE(run(app::create_notification_profile(m_state, profile("Front door")))) << "replacing itself is fine";
}

TEST_F(CommandsTest, CreateProfileAfterTheLinkEndedKeepsTheFile) {
    m_command_rx.reset();
    auto reply = run(app::create_notification_profile(m_state, profile("alarm")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to register profile with MQTT: channel closed");
    // The save comes before the registration and is kept when the registration fails, so the
    // profile exists although the caller got an error.
    EXPECT_EQ(stored_profiles().profiles.count("alarm"), 1u);
}

TEST_F(CommandsTest, ProfileCommandsOnABrokenFileChangeAndSendNothing) {
    // A file cut off in the middle. All three commands have to load it first and stop there, so
    // they give the same message.
    write(work() / "notifications.toml", "[profiles.a\nname = ");
    const std::string text = "[profiles.a\nname = ";
    EXPECT_EQ(run(app::get_notification_profiles()).error().message(),
              "Failed to load notification profiles: Failed to parse notifications.toml");
    EXPECT_EQ(run(app::create_notification_profile(m_state, profile("b"))).error().message(),
              "Failed to load notification profiles: Failed to parse notifications.toml");
    EXPECT_EQ(run(app::delete_notification_profile(m_state, "a")).error().message(),
              "Failed to load notification profiles: Failed to parse notifications.toml");
    EXPECT_EQ(read(work() / "notifications.toml"), text) << "a broken file is reported, not overwritten";
    EXPECT_TRUE(drain_commands().empty());
}

TEST_F(CommandsTest, DeleteOfAnUnknownNameRewritesAndUnregisters) {
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("keep"))));
    // Throws away the registration of "keep", so that the count below covers the deletion alone.
    drain_commands();
    // Deleting a name that is not stored succeeds and still tells the link.
    ASSERT_TRUE(run(app::delete_notification_profile(m_state, "missing")));
    EXPECT_EQ(stored_profiles().profiles.size(), 1u);
    auto sent = drain_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ha_client::MqttCommand(ha_client::UnregisterProfile("missing")));

    ASSERT_TRUE(run(app::delete_notification_profile(m_state, "keep")));
    EXPECT_TRUE(stored_profiles().profiles.empty());
}

// Tests for edits that are saved only after a delay. They count saves by the log line of the
// configuration module, and each clears the records after its set-up, because creating a profile
// saves at once and would be counted too.
class DebounceTest : public CommandsTest {
protected:
    // Waits until no edit is pending and `expected` saves have been written, then gives stray
    // tasks a further delay's time to show themselves (the caller checks the exact count).
    void settle(int expected) {
        // The map of pending edits is shared with the delayed tasks. If the lock is taken at that
        // moment the guard is empty, and the condition is simply tried again.
        ASSERT_TRUE(eventually([&] {
            auto guard = m_state.pending_profiles->try_lock();
            return guard && (*guard)->empty() && saves() >= expected;
        }));
        // An empty map and enough saves do not prove that nothing else is on its way. An edit that
        // should have been replaced would write within one more delay, and the caller's exact
        // count would then be too high.
        std::this_thread::sleep_for(app::k_profile_save_delay + 200ms);
    }
    int saves() { return count(log::k_notifications_config, "Saved notifications configuration to notifications.toml"); }
};

TEST_F(DebounceTest, ABurstOfEditsIsSavedOnceWithTheLastValues) {
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("alarm", 1.0f))));
    clear_records();

    ASSERT_TRUE(run(app::update_notification_profile(m_state, profile("alarm", 0.4f))));
    {
        // The first edit waits for its delay; the next one comes while it does.
        auto pending = m_state.pending_profiles->try_lock();
        // The guard lives only in this block. The next update has to change the same map, so the
        // lock must be free again by then.
        ASSERT_TRUE(pending && (*pending)->count("alarm"));
        EXPECT_FLOAT_EQ((*pending)->at("alarm").profile.volume, 0.4f);
    }
    // Replaces the values still waiting under the same name. 0.994 is rounded to 0.99, which is
    // the value expected on disk at the end, and 0.4 must never get there.
    ASSERT_TRUE(run(app::update_notification_profile(m_state, profile("alarm", 0.994f))));
    // The file still holds the volume from the create, as the edit is only in memory.
    EXPECT_FLOAT_EQ(stored_profiles().profiles.at("alarm").volume, 1.0f) << "nothing written at once";
    clear_records();
    settle(1);

    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(count_prefix(log::k_app, "Saving profile after debounce: "), 1);
    EXPECT_EQ(stored_profiles().profiles.at("alarm").volume, 0.99f);
    // The two edits sent nothing: the link needs to hear of a name, not of changed values.
    EXPECT_TRUE(drain_commands().size() == 1u) << "only the create reached the link";
}

TEST_F(DebounceTest, EditsOfTwoProfilesAreSavedSeparately) {
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("a"))));
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("b"))));
    clear_records();
    ASSERT_TRUE(run(app::update_notification_profile(m_state, profile("a", 0.5f))));
    ASSERT_TRUE(run(app::update_notification_profile(m_state, profile("b", 0.25f))));
    // The delay is kept per profile name, so the edit of "b" does not replace the one of "a" and
    // two saves are due.
    settle(2);
    EXPECT_EQ(saves(), 2);
    auto stored = stored_profiles();
    // Both values must be in the final file, so the later save may not put back what the earlier
    // one changed.
    EXPECT_EQ(stored.profiles.at("a").volume, 0.5f);
    EXPECT_EQ(stored.profiles.at("b").volume, 0.25f);
}

TEST_F(DebounceTest, ADelayedEditNeitherRevivesADeletedProfileNorAddsAnUnknownOne) {
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("gone"))));
    ASSERT_TRUE(run(app::create_notification_profile(m_state, profile("old name"))));
    // This edit is still waiting when the profile is deleted on the next line. When its delay ends
    // it must find the name gone and leave it so.
    ASSERT_TRUE(run(app::update_notification_profile(m_state, profile("gone", 0.3f))));
    ASSERT_TRUE(run(app::delete_notification_profile(m_state, "gone")));
    // No profile of this name was ever created. An edit changes what exists and neither adds a
    // profile nor renames "old name", whose volume stays 1.0.
    ASSERT_TRUE(run(app::update_notification_profile(m_state, profile("new name", 0.3f))));
    clear_records();
    settle(2);  // each delayed save rewrites the file, unchanged
    auto stored = stored_profiles();
    EXPECT_EQ(stored.profiles.count("gone"), 0u);
    EXPECT_EQ(stored.profiles.count("new name"), 0u);
    EXPECT_EQ(stored.profiles.at("old name").volume, 1.0f);
}

}  // namespace
}  // namespace belvarro::app_testing
