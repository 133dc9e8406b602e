/*
 * Exercises loading and saving of the settings file, its JSON form, and the autostart desktop
 * entry. The file tests put chosen content, a link or a folder at a path under a scratch home,
 * call the real functions, then compare three things: the returned value or error text, what is on
 * disk, and the captured log records. Cases run through tables where an empty function marks an
 * expected failure and a set one edits a default record into the expected result. The log buffer
 * is shared within a test, so exact message lists need a clear between phases.
 */
#include "settings/settings.h"

#include "support/scratch.h"

#include <functional>

namespace belvarro::settings {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

class SettingsFile : public ScratchHome {
protected:
    fs::path file() const { return program_folder() / "settings.toml"; }
};

// Exact text of a default save, compared byte for byte: key order, spacing and the final line
// break all count. Changing a default means changing this text and the debug text below together.
constexpr const char* k_default_toml =
    "autoStart = false\n"
    "startMinimized = false\n"
    "minimizeToTray = false\n"
    "masterVolume = 100\n"
    "countdownDuration = 10\n";

// The same defaults in the form used for log lines. The names are snake_case here, unlike the
// camelCase keys of the TOML and JSON forms.
constexpr const char* k_default_debug =
    "AppSettings { auto_start: false, start_minimized: false, minimize_to_tray: false, "
    "master_volume: 100, countdown_duration: 10 }";

// Runs two loads in a row. The first must take the path that creates the file, the second must
// read that same file back and log only a load.
TEST_F(SettingsFile, FirstLoadCreatesFolderAndFileWithDefaults) {
    ASSERT_FALSE(fs::exists(program_folder()));
    auto s = load_settings();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, AppSettings{});
    EXPECT_EQ(read(file()), k_default_toml);
    // Comparing the whole list fixes the order too: the notice about the absent file comes before
    // the save, and the first load writes no "Loaded settings" line.
    EXPECT_EQ(messages(log::k_settings),
              (std::vector<std::string>{"Settings file not found, creating default settings",
                                        std::string("Saved settings: ") + k_default_debug}));

    // Without this the records of the first load would still be in the list and the exact
    // comparison below would fail.
    clear_records();
    s = load_settings();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, AppSettings{});
    EXPECT_EQ(messages(log::k_settings),
              std::vector<std::string>{std::string("Loaded settings: ") + k_default_debug});
    for (const auto& r : records()) EXPECT_EQ(r.level, log::Level::Info);
}

TEST_F(SettingsFile, SaveThenLoadGivesEveryValueBack) {
    // The order is auto_start, start_minimized, minimize_to_tray, master_volume,
    // countdown_duration. The numbers show that neither saving nor loading clamps: a negative
    // volume and the largest signed 32-bit value both survive.
    AppSettings s{true, false, true, -5, 2147483647};
    ASSERT_TRUE(save_settings(s).ok());
    EXPECT_EQ(read(file()),
              "autoStart = true\nstartMinimized = false\nminimizeToTray = true\n"
              "masterVolume = -5\ncountdownDuration = 2147483647\n");
    auto back = load_settings();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    EXPECT_TRUE(logged(log::k_settings, log::Level::Info,
                       "Loaded settings: AppSettings { auto_start: true, start_minimized: false, "
                       "minimize_to_tray: true, master_volume: -5, countdown_duration: "
                       "2147483647 }"));
}

// One row of the content table. A set function receives a default record and changes only the
// fields in which the file differs from the defaults; nullptr gives an empty function, which
// selects the failure branch.
struct FileCase {
    const char* name;
    const char* content;
    std::function<void(AppSettings&)> expected;  // empty = parse error
    // Text that the error must contain. The empty default is found in any string, so a row that
    // leaves it empty, like "key twice", is checked only for the prefix and for some cause after
    // it.
    const char* cause_part = "";
};

// Fixes which contents are accepted. Unknown keys are skipped, while an absent key, a wrong type,
// a repeated key or a number outside the signed 32-bit range fails the whole load. 2147483648 and
// -2147483649 are each one step past the limits.
TEST_F(SettingsFile, FileContentTable) {
    const std::string full = k_default_toml;
    const std::vector<FileCase> cases = {
        {"defaults", k_default_toml, [](AppSettings&) {}},
        {"negative volume",
         "autoStart = false\nstartMinimized = false\nminimizeToTray = false\n"
         "masterVolume = -5\ncountdownDuration = 10\n",
         [](AppSettings& s) { s.master_volume = -5; }},
        {"unknown key skipped",
         "legacy = 1\nautoStart = true\nstartMinimized = false\n"
         "minimizeToTray = false\nmasterVolume = 100\ncountdownDuration = 10\n",
         [](AppSettings& s) { s.auto_start = true; }},
        {"missing countdownDuration",
         "autoStart = false\nstartMinimized = false\n"
         "minimizeToTray = false\nmasterVolume = 100\n",
         nullptr, "countdownDuration"},
        {"first missing key named", "minimizeToTray = false\nmasterVolume = 100\n", nullptr,
         "missing field `autoStart`"},
        {"fractional volume",
         "autoStart = false\nstartMinimized = false\nminimizeToTray = false\n"
         "masterVolume = 50.5\ncountdownDuration = 10\n",
         nullptr, "masterVolume"},
        {"volume above i32",
         "autoStart = false\nstartMinimized = false\nminimizeToTray = false\n"
         "masterVolume = 2147483648\ncountdownDuration = 10\n",
         nullptr, "2147483648"},
        {"volume below i32",
         "autoStart = false\nstartMinimized = false\nminimizeToTray = false\n"
         "masterVolume = -2147483649\ncountdownDuration = 10\n",
         nullptr, "-2147483649"},
        {"string flag",
         "autoStart = \"no\"\nstartMinimized = false\nminimizeToTray = false\n"
         "masterVolume = 100\ncountdownDuration = 10\n",
         nullptr, "autoStart"},
        {"key twice",
         "autoStart = false\nautoStart = true\nstartMinimized = false\n"
         "minimizeToTray = false\nmasterVolume = 100\ncountdownDuration = 10\n",
         nullptr, ""},
        {"syntax error", "autoStart = \n", nullptr, "line 1"},
        {"empty file", "", nullptr, "missing field `autoStart`"},
    };
    // Every row overwrites the same file, so no row depends on what the one before it left there.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        write(file(), tc.content);
        auto loaded = load_settings();
        if (tc.expected) {
            ASSERT_TRUE(loaded.ok()) << loaded.error().message();
            // Starts from the defaults, so for "negative volume" the function sets -5 and the
            // expected record is false, false, false, -5, 10.
            AppSettings want;
            tc.expected(want);
            EXPECT_EQ(*loaded, want);
        } else {
            ASSERT_FALSE(loaded.ok());
            const std::string& msg = loaded.error().message();
            // Searching backwards from position 0 can match only at position 0, which makes this a
            // test for a prefix.
            EXPECT_EQ(msg.rfind("Failed to parse settings file: ", 0), 0u) << msg;
            // A message made of the prefix alone would pass the line above, so the length shows
            // that a cause follows it.
            EXPECT_GT(msg.size(), std::string("Failed to parse settings file: ").size());
            EXPECT_NE(msg.find(tc.cause_part), std::string::npos) << msg;
            // A file that does not parse must keep its exact bytes, so the user can still correct
            // it by hand. Falling back to defaults here would lose their text.
            EXPECT_EQ(read(file()), tc.content) << "loading repaired or replaced the file";
        }
    }
}

TEST_F(SettingsFile, MissingKeyErrorNamesLineAndColumn) {
    write(file(), "autoStart = false\n");
    auto loaded = load_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message().find("missing field `startMinimized` at line 1, column 1"),
              std::string::npos)
        << loaded.error().message();
}

TEST_F(SettingsFile, UnreadableFileIsReportedAndKept) {
    // The byte 0xFF cannot occur in UTF-8. The failure therefore counts as a read error and
    // carries the read prefix, not the parse prefix, although the TOML around the byte is well
    // formed.
    write(file(), "autoStart = \"\xff\"\n");
    auto loaded = load_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message().rfind("Failed to read settings file: ", 0), 0u);
    EXPECT_EQ(read(file()), "autoStart = \"\xff\"\n");

    fs::remove(file());
    // A folder under the file's name exists but cannot be read as a file. The load must report
    // that and must not treat it as an absent file. 21 is EISDIR on Linux.
    fs::create_directory(file());
    loaded = load_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(),
              "Failed to read settings file: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsFile, FileWhoseStatusFailsIsNotReplacedByDefaults) {
    // The link needs its parent folder, which no load has created yet in this test.
    fs::create_directories(program_folder());
    fs::create_symlink("settings.toml", file());  // a link to itself: stat fails with ELOOP
    auto loaded = load_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message().rfind("Failed to read settings file: ", 0), 0u)
        << loaded.error().message();
    // 40 is ELOOP on Linux. The number shows that the cause of the failed status check reaches the
    // message.
    EXPECT_NE(loaded.error().message().find("(os error 40)"), std::string::npos);
    // This asks about the link itself without following it, so it works even though the link leads
    // nowhere.
    EXPECT_TRUE(fs::is_symlink(file()));
    // Only a file that is truly absent may start the creation of defaults. An unknown status must
    // not, or a file that is merely unreachable for now could be replaced.
    EXPECT_FALSE(logged(log::k_settings, log::Level::Info,
                        "Settings file not found, creating default settings"));
}

// Covers a failure halfway through a first load: the file counts as missing, creation begins, and
// the write fails. The load then returns the write error instead of handing out defaults that were
// not stored.
TEST_F(SettingsFile, DefaultsThatCannotBeWrittenFailTheLoad) {
    fs::create_directories(program_folder());
    // A dangling link into a folder that does not exist: missing, and the write fails.
    fs::create_symlink("missing-folder/settings.toml", file());
    auto loaded = load_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message().rfind("Failed to write settings file: ", 0), 0u)
        << loaded.error().message();
    // The notice is logged before the write is tried, so it appears even though the load fails.
    EXPECT_TRUE(logged(log::k_settings, log::Level::Info,
                       "Settings file not found, creating default settings"));
}

TEST_F(SettingsFile, ProgramFolderErrors) {
    // A file where the program folder should be.
    write(root() / "config-home" / "belvarro-desk", "not a folder");
    auto s = load_settings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("Failed to create config directory: ", 0), 0u)
        << s.error().message();
    EXPECT_NE(s.error().message().find("(os error"), std::string::npos);
    // Saving needs the same folder as loading, so it must stop with the same error prefix.
    auto saved = save_settings(AppSettings{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message().rfind("Failed to create config directory: ", 0), 0u);

    // The variable is changed in the middle of the test, so the next call has to read the
    // environment again; a path remembered from the calls above would fail the comparison.
    setenv("XDG_CONFIG_HOME", (root() / "other").c_str(), 1);
    auto path = settings_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, root() / "other" / "belvarro-desk" / "settings.toml");
    // Nothing else in the test touches this folder, so asking for the path is what creates it.
    EXPECT_TRUE(fs::is_directory(root() / "other" / "belvarro-desk"));
}

// Needs no scratch home, since the conversions work on values alone. The comparison is on text, so
// key order and the lack of spaces are part of what is fixed.
TEST(SettingsJson, DefaultsCompactInOrder) {
    EXPECT_EQ(app_settings_to_json(AppSettings{}),
              "{\"autoStart\":false,\"startMinimized\":false,\"minimizeToTray\":false,"
              "\"masterVolume\":100,\"countdownDuration\":10}");
    EXPECT_EQ(app_settings_debug(AppSettings{}), k_default_debug);
}

struct JsonCase {
    const char* name;
    const char* json;
    // Works as in the file table: edits a default record into the expected one, or is empty when
    // the conversion must fail.
    std::function<void(AppSettings&)> expected;
    const char* error_part = "";
};

// Covers the two accepted shapes, an object with camelCase keys and an array in field order. An
// array must have exactly five elements; an object must have all five keys, each with the right
// type and range.
TEST(SettingsJson, ArgumentTable) {
    const std::vector<JsonCase> cases = {
        {"all five",
         R"({"autoStart":true,"startMinimized":true,"minimizeToTray":false,"masterVolume":0,"countdownDuration":-1})",
         [](AppSettings& s) {
             // minimizeToTray is false in the JSON and also by default, so it needs no line here.
             s.auto_start = true;
             s.start_minimized = true;
             s.master_volume = 0;
             s.countdown_duration = -1;
         }},
        {"positional", "[false,false,true,5,6]",
         [](AppSettings& s) {
             // Array elements go by position: the third, true, is minimize_to_tray, then 5 is the
             // volume and 6 the countdown. The first two are false, which the defaults already
             // hold.
             s.minimize_to_tray = true;
             s.master_volume = 5;
             s.countdown_duration = 6;
         }},
        {"positional of four", "[false,false,true,5]", nullptr,
         "invalid length 4, expected struct AppSettings with 5 elements"},
        {"positional of six", "[false,false,true,5,6,7]", nullptr, "invalid length 6"},
        {"missing key",
         R"({"autoStart":true,"startMinimized":true,"minimizeToTray":false,"masterVolume":0})",
         nullptr, "missing field `countdownDuration`"},
        {"snake_case keys are not the keys",
         R"({"auto_start":true,"start_minimized":true,"minimize_to_tray":false,"master_volume":0,"countdown_duration":1})",
         nullptr, "missing field `autoStart`"},
        {"fraction",
         R"({"autoStart":true,"startMinimized":true,"minimizeToTray":false,"masterVolume":0.5,"countdownDuration":1})",
         nullptr, "masterVolume"},
        {"null flag",
         R"({"autoStart":null,"startMinimized":true,"minimizeToTray":false,"masterVolume":0,"countdownDuration":1})",
         nullptr, "autoStart"},
        {"above i32",
         R"({"autoStart":true,"startMinimized":true,"minimizeToTray":false,"masterVolume":2147483648,"countdownDuration":1})",
         nullptr, "2147483648"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The text itself must be valid JSON, because parse throws otherwise. The error checked
        // below comes from the conversion to settings, not from parsing.
        auto read = app_settings_from_json(nlohmann::json::parse(tc.json));
        if (tc.expected) {
            ASSERT_TRUE(read.ok()) << read.error().message();
            AppSettings want;
            tc.expected(want);
            EXPECT_EQ(*read, want);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_NE(read.error().message().find(tc.error_part), std::string::npos)
                << read.error().message();
        }
    }
}

class Autostart : public ScratchHome {
protected:
    fs::path entry() const {
        return root() / "config-home" / "autostart" / "belvarro-desk.desktop";
    }
    // Returns the value of the first line that starts with the key. The leading line break keeps
    // "Path" from matching inside a longer key, and means the first line of the content is not
    // searched. For "[Desktop Entry]\nPath=/x\n" the match is at 15 and the start text is 6 long,
    // so the value begins at 21; the line ends at 23, and 23 - 15 - 6 = 2 characters give "/x". An
    // absent key gives an empty string, the same as an empty value.
    static std::string line_value(const std::string& content, const std::string& key) {
        const std::string start = "\n" + key + "=";
        auto pos = content.find(start);
        if (pos == std::string::npos) return {};
        // The search begins one past the match, since the match itself starts with a line break.
        auto end = content.find('\n', pos + 1);
        return content.substr(pos + start.size(), end - pos - start.size());
    }
    static std::string exec_line(const std::string& content) { return line_value(content, "Exec"); }
};

// The program reads config.toml and notifications.toml from its working folder: the entry starts
// it in the folder it was switched on from, whatever folder the session starts programs in.
TEST_F(Autostart, TheEntryStartsTheProgramInTheFolderOfTheUsersFiles) {
    ASSERT_TRUE(set_autostart(true, "/usr/bin/belvarro", work()).ok());
    EXPECT_EQ(line_value(read(entry()), "Path"), work().string());

    // Folder as passed in and the raw Path value expected for it. A backslash is doubled and a
    // line break becomes a backslash and the letter n, but a percent sign stays single, unlike in
    // Exec.
    struct Case {
        const char* folder;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"/home/me/My Files", "/home/me/My Files"},
        {"/home/me/a\\b", "/home/me/a\\\\b"},
        {"/home/me/100%", "/home/me/100%"},
        {"/home/me/x\nExec=/bin/evil", "/home/me/x\\nExec=/bin/evil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_TRUE(set_autostart(true, "/usr/bin/belvarro", c.folder).ok());
        const std::string content = read(entry());
        EXPECT_EQ(line_value(content, "Path"), c.path);
        // The folder must have no effect on the command line, whatever characters it holds.
        EXPECT_EQ(exec_line(content), "\"/usr/bin/belvarro\"");
        // exec_line sees only the first Exec line, so the whole content is searched for a second
        // one begun by the line break in the folder name.
        EXPECT_EQ(content.find("\nExec=/bin/evil"), std::string::npos) << content;
    }
}

// Walks through the states in order: on, on again with another path, off, and off again. Each step
// relies on the entry left by the one before.
TEST_F(Autostart, OnWritesTheQuotedPathOffRemovesIt) {
    ASSERT_TRUE(set_autostart(true, "/opt/My Tools/belvarro", work()).ok());
    ASSERT_TRUE(fs::exists(entry()));
    const std::string content = read(entry());
    EXPECT_EQ(content.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
    // The quotes are part of the value. Without them the space in "My Tools" would split the path
    // into a command and an argument.
    EXPECT_EQ(exec_line(content), "\"/opt/My Tools/belvarro\"");
    EXPECT_TRUE(
        logged(log::k_settings, log::Level::Info, "Enabled autostart for: /opt/My Tools/belvarro"));

    // On again: one entry with the latest path.
    ASSERT_TRUE(set_autostart(true, "/usr/bin/belvarro", work()).ok());
    EXPECT_EQ(exec_line(read(entry())), "\"/usr/bin/belvarro\"");

    ASSERT_TRUE(set_autostart(false, "/usr/bin/belvarro", work()).ok());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(logged(log::k_settings, log::Level::Info, "Disabled autostart"));

    // Off when already off: no error, logged again.
    clear_records();
    ASSERT_TRUE(set_autostart(false, "/usr/bin/belvarro", work()).ok());
    // The exact list shows that the repeated call logs one line and nothing about the entry being
    // absent.
    EXPECT_EQ(messages(log::k_settings), std::vector<std::string>{"Disabled autostart"});
}

// Switching off must not create the folder as a side effect, so its absence is checked before and
// after.
TEST_F(Autostart, OffWithoutAutostartFolderSucceeds) {
    ASSERT_FALSE(fs::exists(entry().parent_path()));
    ASSERT_TRUE(set_autostart(false, "/x", work()).ok());
    EXPECT_FALSE(fs::exists(entry().parent_path()));
}

TEST_F(Autostart, PathsWithSpecialCharactersStayOneQuotedArgument) {
    struct Case {
        const char* path;
        // Raw Exec value expected. For the path /a\b it holds four backslashes: undoing the
        // entry's own escapes leaves two, and undoing the quoted argument leaves one. In the same
        // way \\$ becomes \$ and then $, so the shell-like name stays literal text.
        const char* exec;
    };
    // Desktop entries unescape \\ first, then the quoted-argument escapes, and %% is a literal %.
    const std::vector<Case> cases = {
        {"/a \"b\"/app", R"("/a \\"b\\"/app")"},
        {"/a/$HOME/`id`", R"("/a/\\$HOME/\\`id\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/app", R"("/100%%/app")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(set_autostart(true, c.path, work()).ok());
        EXPECT_EQ(exec_line(read(entry())), c.exec);
    }
    ASSERT_TRUE(set_autostart(true, "/a\nInjected=1", work()).ok());
    const std::string content = read(entry());
    // Checks only that the line break in the path does not start a new key line; how it is written
    // is left open.
    EXPECT_EQ(content.find("\nInjected=1"), std::string::npos) << content;
}

// A plain file stands where the autostart folder belongs, so the entry cannot be created. 20 is
// ENOTDIR on Linux. The file stays as it was and nothing is logged.
TEST_F(Autostart, UnopenableLocationChangesNothing) {
    write(root() / "config-home" / "autostart", "a file, not a folder");
    auto on = set_autostart(true, "/x", work());
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error().message(), "Failed to open registry key: Not a directory (os error 20)");
    EXPECT_EQ(read(root() / "config-home" / "autostart"), "a file, not a folder");
    EXPECT_TRUE(messages(log::k_settings).empty());
}

TEST_F(Autostart, EntryThatCannotBeDeletedIsAnError) {
    // A folder that is not empty can be neither removed as a single file nor replaced by one, so
    // the same obstacle serves both directions of the switch.
    fs::create_directories(entry());  // a folder with content under the entry's name
    write(entry() / "x", "x");
    auto off = set_autostart(false, "/x", work());
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().message().rfind("Failed to delete autostart registry value: ", 0), 0u)
        << off.error().message();
    // The line may be logged only once the entry is really gone.
    EXPECT_FALSE(logged(log::k_settings, log::Level::Info, "Disabled autostart"));
    auto on = set_autostart(true, "/x", work());
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error().message().rfind("Failed to set autostart registry value: ", 0), 0u)
        << on.error().message();
}

}  // namespace
}  // namespace belvarro::settings
