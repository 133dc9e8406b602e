#include "common/log.h"

#include "scratch.h"

#include <ctime>
#include <regex>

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

}  // namespace
}  // namespace belvarro::log
