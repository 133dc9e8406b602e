// The four record files, read and written where the program keeps them, byte for byte the same
// as the fixtures in tests/fixtures/records. The same test runs in the Linux build and in the
// Windows one (under Wine), so a file written on one system reads the same on the other and a
// text-mode line ending or a narrow-character path on Windows shows up here.

#include "config/config.h"
#include "notifications_config/notifications_config.h"
#include "settings/settings.h"
#include "window_state/window_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#ifdef _WIN32
#include "windows/wine_support.h"
#else
#include "support/scratch.h"
#endif

namespace {

using namespace belvarro;
namespace fs = std::filesystem;
#ifdef _WIN32
namespace wt = belvarro::testing::win;
#endif

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

fs::path fixture(const char* name) {
    return fs::path(BELVARRO_SOURCE_DIR) / "tests" / "fixtures" / "records" / name;
}

// The records the fixtures hold: non-ASCII letters, a Windows path, a line break and quotes.
config::Config fixture_config() {
    config::Config c;
    c.homeassistant.url = "http://hä-server.local:8123";
    c.homeassistant.access_token = "tökén \"quoted\"";
    c.mqtt.broker = "broker.example";
    c.mqtt.port = 8883;
    c.mqtt.username = "zoë";
    c.mqtt.password = "pä\\ss";
    c.triggers.monitor_idle = false;
    c.triggers.idle_timeout = 600;
    c.actions.allow_sleep = false;
    c.actions.confirm_restart = false;
    return c;
}

settings::AppSettings fixture_settings() {
    return {.auto_start = true, .start_minimized = true, .minimize_to_tray = false,
            .master_volume = 55, .countdown_duration = 30};
}

window_state::WindowState fixture_window_state() { return {-1920, 24, 1280, 720}; }

notifications_config::NotificationsConfig fixture_notifications() {
    notifications_config::NotificationsConfig n;
    notifications_config::NotificationProfile door;
    door.name = "Tür";
    door.title = "Es klingelt";
    door.message = "Zwei Zeilen:\nvor der Tür";
    door.sound_path = "C:\\Users\\Zoë Ångström\\Music\\ding dong.wav";
    door.enabled = true;
    door.volume = 0.35f;
    n.profiles.emplace(door.name, door);
    notifications_config::NotificationProfile quiet;
    quiet.name = "quiet";
    quiet.title = "Quiet";
    quiet.message = "";
    quiet.image_path = "C:\\Bilder\\ruhe.png";
    quiet.muted = true;
    n.profiles.emplace(quiet.name, quiet);
    return n;
}

struct RecordCase {
    const char* file;
    // Where the program keeps the file.
    std::function<fs::path()> place;
    // Reads it with the program's reader: whether it gave the fixture's record.
    std::function<bool()> load_matches;
    std::function<Status()> save;
};

std::vector<RecordCase> record_cases() {
    return {
        {"config.toml", [] { return fs::current_path() / "config.toml"; },
         [] {
             auto c = config::load_config();
             return c && *c == fixture_config();
         },
         [] { return config::save_config(fixture_config()); }},
        {"notifications.toml", [] { return fs::current_path() / "notifications.toml"; },
         [] {
             auto n = notifications_config::load_notifications_config();
             return n && *n == fixture_notifications();
         },
         [] { return notifications_config::save_notifications_config(fixture_notifications()); }},
        {"settings.toml", [] { return settings::settings_path().value(); },
         [] {
             auto s = settings::load_settings();
             return s && *s == fixture_settings();
         },
         [] { return settings::save_settings(fixture_settings()); }},
        {"window_state.json", [] { return window_state::window_state_path().value(); },
         [] {
             auto w = window_state::load_window_state();
             return w && *w == fixture_window_state();
         },
         [] { return window_state::store_window_state(fixture_window_state()); }},
    };
}

#ifdef _WIN32
// The working folder is a scratch folder with non-ASCII letters; the program folder is the real
// roaming one of the Wine prefix's user, whose two files are put back afterwards.
class RecordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        fs::current_path(m_work.path());
        for (auto* name : {"settings.toml", "window_state.json"}) {
            const auto p = settings::program_folder().value() / name;
            if (fs::exists(p)) m_saved.emplace_back(p, read_bytes(p));
        }
    }
    void TearDown() override {
        fs::current_path(m_old_cwd);
        for (auto* name : {"settings.toml", "window_state.json"}) {
            std::error_code ec;
            fs::remove(settings::program_folder().value() / name, ec);
        }
        for (auto& [p, content] : m_saved) write_bytes(p, content);
    }
    wt::ScratchFolder m_work{L"Arbeitsordner Zoë"};
    fs::path m_old_cwd;
    std::vector<std::pair<fs::path, std::string>> m_saved;
};
#else
class RecordFiles : public belvarro::testing::ScratchHome {};
#endif

TEST_F(RecordFiles, ReadAndWrittenByteForByteAsTheFixtures) {
    for (const auto& c : record_cases()) {
        SCOPED_TRACE(c.file);
        const std::string expected = read_bytes(fixture(c.file));
        ASSERT_FALSE(expected.empty()) << "missing fixture " << fixture(c.file);
        const fs::path place = c.place();
        fs::create_directories(place.parent_path());

        write_bytes(place, expected);
        EXPECT_TRUE(c.load_matches()) << "read from " << place;

        fs::remove(place);
        ASSERT_TRUE(c.save());
        EXPECT_EQ(read_bytes(place), expected) << "written to " << place;
    }
}

}  // namespace
