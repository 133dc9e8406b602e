#include "common/log.h"

#include "support/scratch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <regex>
#include <thread>

namespace belvarro::log {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

class LogFile : public ScratchHome {
protected:
    void TearDown() override {
        close_file_sink();
        ScratchHome::TearDown();
    }
    fs::path folder() const { return root() / "logs"; }
    fs::path file() const { return folder() / "Belvarro.log"; }
    fs::path previous() const { return folder() / "Belvarro.log.1"; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(read(file()));
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
};

TEST_F(LogFile, EveryLevelIsWrittenInTheLineFormat) {
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    error(k_app, "e {}", 1);
    warn(k_config, "w");
    info(k_settings, "i ✓");
    debug(k_ha_client, "d");
    trace("some_library", "t");
    auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");
    const std::vector<std::string> rest = {
        "[app_lib][ERROR] e 1",          "[app_lib::config][WARN] w",
        "[app_lib::settings][INFO] i ✓", "[app_lib::ha_client][DEBUG] d",
        "[some_library][TRACE] t",
    };
    for (std::size_t i = 0; i < l.size(); ++i) {
        SCOPED_TRACE(l[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l[i], m, prefix));
        EXPECT_EQ(l[i].substr(m.length()), rest[i]);
    }
}

TEST_F(LogFile, DateAndTimeAreUtc) {
    // A zone far east of UTC: local time would be a different hour, usually a different day.
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    tzset();
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    // The clock the records are stamped with: std::time reads a coarser one, which can still
    // say the second before while the record already has the next.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    std::time_t before = now();
    info(k_app, "Application starting...");
    std::time_t after = now();
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    auto stamp = [](std::time_t t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &tm);
        return std::string(buf);
    };
    const std::string tail = "[app_lib][INFO] Application starting...";
    EXPECT_TRUE(l[0] == stamp(before) + tail || l[0] == stamp(after) + tail) << l[0];
}

TEST_F(LogFile, SizeRuleAtStartAndAtTheFirstRecord) {
    struct Case {
        std::size_t size;
        bool kept_at_start;  // still there, whole, right after logging starts
        bool moved_aside;    // the first record took it past the limit: it is the previous file now
    };
    // Only a file larger than the limit is deleted at start; one at the limit stays and is
    // appended to, and that record, taking it past the limit, moves it aside whole.
    for (const Case c : {Case{39000, true, false}, Case{40000, true, true}, Case{40001, false, false}}) {
        SCOPED_TRACE(c.size);
        close_file_sink();
        fs::remove_all(folder());
        const std::string old = std::string(c.size - 1, 'x') + "\n";
        write(file(), old);
        ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
        EXPECT_EQ(fs::file_size(file()), c.kept_at_start ? c.size : 0u);
        info(k_app, "after start");
        const std::string text = read(c.moved_aside ? previous() : file());
        if (c.kept_at_start) {
            EXPECT_EQ(text.substr(0, old.size()), old) << "the old content, then the record";
        } else {
            EXPECT_EQ(text.find('x'), std::string::npos);
        }
        EXPECT_NE(text.find("[app_lib][INFO] after start\n"), std::string::npos);
        EXPECT_EQ(fs::exists(previous()), c.moved_aside);
        if (c.moved_aside) {
            EXPECT_EQ(fs::file_size(file()), 0u) << "begun anew";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), c.moved_aside ? 2 : 1);
    }
}

TEST_F(LogFile, WhileItGrowsTheFullFileIsMovedAsideAndTheTwoFilesHoldTheLatestRecords) {
    // A file near the limit at start: this run's first records must not be lost to it.
    write(file(), std::string(38999, 'x') + "\n");
    write(previous(), "an older previous file\n");
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    const auto record = [](int i) { return fmt::format("Showing notification {}: {}", i, std::string(100, 'y')); };
    info(k_app, "Application starting...");
    for (int i = 0; i < 9; ++i) info(k_notifications, "{}", record(i));
    // The first of this run's records are in the previous file, after the old content.
    const std::string moved = read(previous());
    EXPECT_EQ(moved.find("an older previous file"), std::string::npos) << "replaced";
    EXPECT_EQ(moved.rfind(std::string(38999, 'x') + "\n", 0), 0u);
    EXPECT_NE(moved.find("[app_lib][INFO] Application starting...\n"), std::string::npos);

    std::uintmax_t largest = 0;
    int moves = 0;
    std::uintmax_t before = fs::file_size(file());
    for (int i = 9; i < 1000; ++i) {
        info(k_notifications, "{}", record(i));
        const auto size = fs::file_size(file());
        largest = std::max(largest, size);
        if (size < before) ++moves;
        before = size;
    }
    EXPECT_LE(largest, k_log_size_limit) << "the file is never left past the limit";
    EXPECT_GE(moves, 2);
    EXPECT_LE(fs::file_size(previous()), k_log_size_limit + record(0).size() + 64) << "past by one record at most";
    // Read one after the other, the two files are the latest records without a gap.
    std::vector<int> numbers;
    for (const auto& path : {previous(), file()}) {
        std::stringstream ss(read(path));
        for (std::string l; std::getline(ss, l);) {
            SCOPED_TRACE(l);
            const auto at = l.find("] Showing notification ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(l.find("[app_lib::notifications][INFO] Showing"), std::string::npos);
            numbers.push_back(std::stoi(l.substr(at + 23)));
        }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 999);
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    EXPECT_GT(static_cast<std::uintmax_t>(numbers.size() * record(0).size()), k_log_size_limit);
}

TEST_F(LogFile, OneRecordAboveTheLimitIsKeptWholeInThePreviousFile) {
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    info(k_app, "small");
    info(k_notifications_config, "TOML content:\n{}", std::string(50000, 'p'));
    EXPECT_EQ(fs::file_size(file()), 0u);
    const std::string moved = read(previous());
    EXPECT_NE(moved.find("[app_lib][INFO] small\n"), std::string::npos);
    EXPECT_NE(moved.find(std::string(50000, 'p') + "\n"), std::string::npos);
    info(k_app, "next");
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_NE(read(file()).find("[app_lib][INFO] next"), std::string::npos);
}

// A previous name that cannot be taken (a folder holds it) still keeps the file to the bound, and
// the lines lost with it are not lost silently: standard error and the new file's first record say
// so.
TEST_F(LogFile, AFileThatCannotBeMovedAsideIsBegunAnew) {
    fs::create_directories(previous() / "occupied");
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 500; ++i) info(k_app, "record {}: {}", i, std::string(100, 'z'));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(fs::file_size(file()), k_log_size_limit);
    EXPECT_NE(read(file()).find("record 499: "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(previous() / "occupied"));

    const std::regex said(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib\]\[WARN\] Could not move the full log file to )" +
                          std::regex_replace(previous().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          ": .+; its records are lost and the file begins anew$");
    const auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(std::regex_match(l[0], said)) << l[0];
    EXPECT_NE(stderr_text.find("Could not move the full log file to " + previous().string() + ": "), std::string::npos)
        << stderr_text;
}

// /dev/full takes every open and fails every write with "No space left on device", as a full disk
// does; replacing the link by nothing is the disk getting space again.
TEST_F(LogFile, WritingResumesOnceTheFullDiskHasSpaceAgain) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_directories(folder());
    fs::create_symlink("/dev/full", file());
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    info(k_app, "lost while the disk is full");
    info(k_app, "lost as well");
    fs::remove(file());
    info(k_app, "written once there is space");
    ASSERT_TRUE(fs::is_regular_file(file()));
    const auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("[app_lib][INFO] written once there is space"), std::string::npos) << l[0];
}

TEST_F(LogFile, DefaultFileLiesUnderTheIdentifierFolder) {
    ASSERT_TRUE(init_default_file_sink((root() / "data-home").string()));
    info(k_app, "hello");
    EXPECT_NE(read(root() / "data-home" / "gg.quorvel.belvarro" / "logs" / "Belvarro.log")
                  .find("[app_lib][INFO] hello"),
              std::string::npos);
}

TEST_F(LogFile, ObserverSeesEveryRecordWithItsTarget) {
    warn(k_notifications, "x {}", "y");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].level, Level::Warn);
    EXPECT_EQ(records()[0].target, "app_lib::notifications");
    EXPECT_EQ(records()[0].message, "x y");
    EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST_F(LogFile, SecretsAreMaskedAsValuesInEveryRecordAndEverySink) {
    struct Case {
        std::vector<std::string> secrets;
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        // Values: a quoted text, as a configuration's JSON form or debug text shows it.
        {{"hunter2"}, R"({"mqtt":{"password":"hunter2"}})", R"({"mqtt":{"password":"********"}})"},
        {{"pw-1", "tok-9"}, R"(password: Some("pw-1"), access_token: Some("tok-9"))",
         R"(password: Some("********"), access_token: Some("********"))"},
        {{"p\"w\\x"}, R"({"password":"p\"w\\x"})", R"({"password":"********"})"},
        {{"p\"w\\x"}, R"(password: Some("p\"w\\x"))", R"(password: Some("********"))"},
        {{"line\nbreak"}, R"({"access_token":"line\nbreak"})", R"({"access_token":"********"})"},
        {{"pässwörd"}, R"(token "pässwörd".)", R"(token "********".)"},
        // Short and common secrets leave every other text as it is.
        {{"a"}, "Application starting...", "Application starting..."},
        {{"a"}, R"({"username":"a b","password":"a"})", R"({"username":"a b","password":"********"})"},
        {{"true"}, R"({"enabled":true,"muted":false,"password":"true"})",
         R"({"enabled":true,"muted":false,"password":"********"})"},
        {{"true"}, "Loaded app settings: start_minimized=true, minimize_to_tray=true",
         "Loaded app settings: start_minimized=true, minimize_to_tray=true"},
        {{"1883"}, R"(Connecting to broker:1883 {"port":1883,"password":"1883"})",
         R"(Connecting to broker:1883 {"port":1883,"password":"********"})"},
        // A quote that stands escaped inside another text opens no value.
        {{"a"}, R"({"title":"say \"a\" twice"})", R"({"title":"say \"a\" twice"})"},
        {{"ab"}, R"("ab""ab" "abab")", R"("********""********" "abab")"},
        // Empty secrets mask nothing.
        {{"", "k3y"}, R"(a "k3y" b "")", R"(a "********" b "")"},
        {{""}, "nothing to hide", "nothing to hide"},
        {{}, R"("hunter2" stays)", R"("hunter2" stays)"},
    };
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        clear_records();
        close_file_sink();
        fs::remove_all(folder());
        ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
        set_secrets(c.secrets);
        EXPECT_EQ(mask_secrets(c.message), c.written);

        ::testing::internal::CaptureStdout();
        info(k_app, "{}", c.message);
        log::write(Level::Warn, "webview:main", c.message);  // what the page log plug-in writes
        const std::string out = ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(records().size(), 2u);
        EXPECT_EQ(records()[0].message, c.written);
        EXPECT_EQ(records()[1].message, c.written);
        EXPECT_EQ(records()[1].target, "webview:main");
        const std::string file_text = read(file());
        EXPECT_NE(file_text.find("[app_lib][INFO] " + c.written + "\n"), std::string::npos) << file_text;
        EXPECT_NE(file_text.find("[webview:main][WARN] " + c.written + "\n"), std::string::npos) << file_text;
        EXPECT_NE(out.find("[webview:main][WARN] " + c.written + "\n"), std::string::npos) << out;
        if (c.written != c.message) {
            for (const auto& secret : c.secrets) {
                if (secret.empty()) continue;
                const std::string quoted = "\"" + secret + "\"";
                EXPECT_EQ(file_text.find(quoted), std::string::npos) << secret;
                EXPECT_EQ(out.find(quoted), std::string::npos) << secret;
            }
        }
    }
}

TEST_F(LogFile, ASecretCountsFromWhenItIsSetUntilTheSetIsReplaced) {
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    info(k_config, R"(before: "old-pw")");
    set_secrets({"old-pw"});
    info(k_config, R"(masked: "old-pw")");
    set_secrets({"new-pw"});
    info(k_config, R"(replaced: "old-pw" "new-pw")");
    set_secrets({});
    info(k_config, R"(cleared: "new-pw")");
    EXPECT_EQ(messages(k_config),
              (std::vector<std::string>{R"(before: "old-pw")", R"(masked: "********")",
                                        R"(replaced: "old-pw" "********")", R"(cleared: "new-pw")"}));
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(LogFile, ReplacingTheSecretsWhileOthersWriteNeverLetsBothThrough) {
    // Every record is masked by one whole set or the other, never by a half-replaced one.
    set_secrets({"first-secret"});
    std::atomic<int> running{4};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) info(k_ha_client, R"("first-secret" "second-secret")");
            --running;
        });
    }
    for (int i = 0; running > 0; ++i) {
        set_secrets(i % 2 ? std::vector<std::string>{"first-secret"} : std::vector<std::string>{"second-secret"});
    }
    for (auto& w : writers) w.join();
    const auto seen = messages(k_ha_client);
    ASSERT_FALSE(seen.empty());
    for (const auto& m : seen) {
        ASSERT_TRUE(m == R"("********" "second-secret")" || m == R"("first-secret" "********")") << m;
    }
}

// A capture whose callback can be held inside, to see what clearing does meanwhile.
struct HeldObserver {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    bool alive = true;  // what a freed capture would no longer be

    static void observe(Level, std::string_view, std::string_view message, void* user) {
        auto* self = static_cast<HeldObserver*>(user);
        if (message != "hold") return;
        std::unique_lock lock(self->mutex);
        EXPECT_TRUE(self->alive) << "called after it was cleared";
        self->inside = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->release; });
        EXPECT_TRUE(self->alive) << "cleared while a call was in flight";
    }
};

TEST(LogObserver, ClearingWaitsForTheCallInFlight) {
    HeldObserver held;
    set_observer(&HeldObserver::observe, &held);
    std::thread writer([] { info(k_app, "hold"); });
    {
        std::unique_lock lock(held.mutex);
        held.changed.wait(lock, [&] { return held.inside; });
    }
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        set_observer(nullptr, nullptr);
        cleared = true;
        // From here on the capture may be freed.
        std::lock_guard lock(held.mutex);
        held.alive = false;
    });
    // While the call is held, clearing must not have returned. The bound only ends the check.
    {
        std::unique_lock lock(held.mutex);
        held.changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return cleared.load(); });
        EXPECT_FALSE(cleared.load());
        held.release = true;
    }
    held.changed.notify_all();
    writer.join();
    clearer.join();
    EXPECT_TRUE(cleared.load());
    info(k_app, "hold");  // nobody observes any more
}

TEST(LogObserver, AnObserverMayLogItself) {
    struct Echo {
        std::vector<std::string> seen;
        static void observe(Level, std::string_view target, std::string_view message, void* user) {
            auto* self = static_cast<Echo*>(user);
            self->seen.emplace_back(message);
            if (target != "echo") info("echo", "echo of {}", message);
        }
    } echo;
    set_observer(&Echo::observe, &echo);
    info(k_app, "first");
    set_observer(nullptr, nullptr);
    EXPECT_EQ(echo.seen, (std::vector<std::string>{"first", "echo of first"}));
}

}  // namespace
}  // namespace belvarro::log
