#include "common/log.h"

#include "scratch.h"

#include <atomic>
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
    std::time_t before = std::time(nullptr);
    info(k_app, "Application starting...");
    std::time_t after = std::time(nullptr);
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

TEST_F(LogFile, SizeLimitIsTestedOnceAtStart) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (const Case c : {Case{40000, true}, Case{40001, false}}) {
        SCOPED_TRACE(c.size);
        close_file_sink();
        fs::remove_all(folder());
        write(file(), std::string(c.size - 1, 'x') + "\n");
        ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
        info(k_app, "after start");
        const std::string text = read(file());
        if (c.kept) {
            EXPECT_EQ(text.substr(0, c.size), std::string(c.size - 1, 'x') + "\n");
            EXPECT_GT(text.size(), c.size);
        } else {
            EXPECT_EQ(text.find('x'), std::string::npos);
            EXPECT_NE(text.find("[app_lib][INFO] after start"), std::string::npos);
        }
        for (const auto& e : fs::directory_iterator(folder())) {
            EXPECT_EQ(e.path().filename(), "Belvarro.log") << "a copy was kept: " << e.path();
        }
    }
    // During the run the file may grow past the limit.
    for (int i = 0; i < 500; ++i) info(k_app, "{}", std::string(100, 'y'));
    EXPECT_GT(fs::file_size(file()), 40000u);
    info(k_app, "still appended");
    EXPECT_NE(read(file()).find("still appended"), std::string::npos);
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

TEST_F(LogFile, SecretsAreMaskedInEveryRecordAndEverySink) {
    struct Case {
        std::vector<std::string> secrets;
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        {{"hunter2"}, "login hunter2 accepted", "login ******** accepted"},
        {{"pw-1", "tok-9"}, "pw-1/tok-9 then pw-1 again", "********/******** then ******** again"},
        // Overlapping and nested occurrences leave no fragment behind.
        {{"abcd", "cdef"}, "xabcdefy", "x********y"},
        {{"pass", "password"}, "password, pass, passport", "********, ********, ********port"},
        {{"aa"}, "aaa b", "******** b"},
        {{"ab"}, "abab", "********"},
        // Quoted by a page as JSON, or in a debug text.
        {{"p\"w\\x"}, R"({"password":"p\"w\\x"})", R"({"password":"********"})"},
        {{"p\"w\\x"}, R"(password: Some("p\"w\\x"))", R"(password: Some("********"))"},
        {{"line\nbreak"}, R"({"access_token":"line\nbreak"})", R"({"access_token":"********"})"},
        {{"pässwörd"}, "token pässwörd.", "token ********."},
        // Empty secrets mask nothing, not everything.
        {{"", "k3y"}, "a k3y b", "a ******** b"},
        {{""}, "nothing to hide", "nothing to hide"},
        {{}, "hunter2 stays", "hunter2 stays"},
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
                EXPECT_EQ(file_text.find(secret), std::string::npos) << secret;
                EXPECT_EQ(out.find(secret), std::string::npos) << secret;
            }
        }
    }
}

TEST_F(LogFile, ASecretCountsFromWhenItIsSetUntilTheSetIsReplaced) {
    ASSERT_TRUE(init_file_sink(folder().string(), "Belvarro.log"));
    info(k_config, "before: old-pw");
    set_secrets({"old-pw"});
    info(k_config, "masked: old-pw");
    set_secrets({"new-pw"});
    info(k_config, "replaced: old-pw new-pw");
    set_secrets({});
    info(k_config, "cleared: new-pw");
    EXPECT_EQ(messages(k_config), (std::vector<std::string>{"before: old-pw", "masked: ********",
                                                            "replaced: old-pw ********", "cleared: new-pw"}));
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(LogFile, ReplacingTheSecretsWhileOthersWriteNeverLetsBothThrough) {
    // Every record is masked by one whole set or the other, never by a half-replaced one.
    set_secrets({"first-secret"});
    std::atomic<int> running{4};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) info(k_ha_client, "first-secret second-secret");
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
        ASSERT_TRUE(m == "******** second-secret" || m == "first-secret ********") << m;
    }
}

}  // namespace
}  // namespace belvarro::log
