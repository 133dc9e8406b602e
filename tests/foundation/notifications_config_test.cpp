/*
 * Follows notification profiles through their whole life: built in memory, written to
 * notifications.toml, loaded back, edited, and turned into JSON and debug text. The file cases
 * share a fixture that gives them a scratch file and captured log records, so they can compare
 * exact bytes and exact messages. What has already been logged is state that outlives a single
 * load, so a case that expects the file's text in the log must start with that memory cleared.
 * Load and save failures carry a fixed outer message, and for parse errors the detail sits in the
 * cause. The two tables pair an input with a function that builds the expected value, and an empty
 * function means the input must be refused.
 */
#include "notifications_config/notifications_config.h"

#include "support/scratch.h"

#include <cmath>
#include <functional>
#include <limits>

namespace belvarro::notifications_config {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

// Each case starts as a fresh process would: the file's text not yet logged.
class ProfilesFile : public ScratchHome {
protected:
    void SetUp() override {
        ScratchHome::SetUp();
        // The memory of logged text is not part of the fixture, so a load in an earlier case could
        // otherwise keep the "TOML content" line out of a later one.
        forget_logged_content();
    }
};

// Builds an enabled profile whose title and message derive from the name, so two mixed-up profiles
// compare unequal. Paths and muted keep their defaults, which the expected file text and debug
// text below rely on.
NotificationProfile profile(std::string name, float volume = 1.0f) {
    NotificationProfile p;
    p.name = name;
    p.title = "Title " + name;
    p.message = "Message " + name;
    p.enabled = true;
    p.volume = volume;
    return p;
}

TEST(RoundVolume, SinglePrecisionHalvesAwayFromZero) {
    struct Case {
        float in;
        float out;
    };
    // The halves are judged after scaling in single precision. 0.755f is really about 0.754999995,
    // but times 100 it becomes exactly 75.5 as a float and goes up to 76; the same sum in double
    // precision would give 75. 0.7549999f stays just under the half and goes down. -0.125f shows
    // that negative halves move away from zero too.
    const std::vector<Case> cases = {
        {0.756f, 0.76f}, {0.333f, 0.33f},   {0.125f, 0.13f},     {0.755f, 0.76f},
        {2.675f, 2.68f}, {0.005f, 0.01f},   {0.7549999f, 0.75f}, {1.0f, 1.0f},
        {0.0f, 0.0f},    {-0.125f, -0.13f}, {150.0f, 150.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(round_volume(c.in), c.out);
        // Rounding must be stable, because a volume is rounded when loaded and again when saved; a
        // second pass that moved the value would make it drift with each round trip.
        EXPECT_EQ(round_volume(round_volume(c.in)), c.out);
    }
    // NaN never equals itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(round_volume(std::numeric_limits<float>::quiet_NaN())));
}

TEST_F(ProfilesFile, MissingFileIsTheEmptySetAndIsNotCreated) {
    auto c = load_notifications_config();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->profiles.empty());
    // The whole list is compared, so a missing file must log this one line and neither a content
    // line nor a "Loaded" line.
    EXPECT_EQ(
        messages(log::k_notifications_config),
        std::vector<std::string>{"notifications.toml not found, using default configuration"});
    EXPECT_FALSE(fs::exists("notifications.toml"));
}

TEST_F(ProfilesFile, EmptySetIsWrittenAsTheEmptyTableAndReadsBack) {
    ASSERT_TRUE(save_notifications_config({}).ok());
    // The bare header is needed: a file of zero bytes, or one without a profiles key, is refused
    // as a parse error by the next load.
    EXPECT_EQ(read("notifications.toml"), "[profiles]\n");
    EXPECT_TRUE(logged(log::k_notifications_config, log::Level::Info,
                       "Saved notifications configuration to notifications.toml"));
    auto c = load_notifications_config();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->profiles.empty());
}

TEST_F(ProfilesFile, FileLayoutAndLogLines) {
    NotificationsConfig c;
    auto a = profile("apple", 0.5f);
    a.sound_path = "C:\\Sounds\\ding \"1\".wav";
    a.image_path = "img.png";
    a.muted = true;
    // Added before "Zed" on purpose: the file must come out in key order, not in the order of
    // adding.
    add_profile(c, a);
    add_profile(c, profile("Zed"));
    add_profile(c, profile("two words"));
    ASSERT_TRUE(save_notifications_config(c).ok());
    const std::string text = read("notifications.toml");
    // Absent paths are left out instead of being written as empty strings, a whole volume keeps
    // its ".0", and only the key with a space needs quotes. Tables are separated by one blank
    // line, with none after the last.
    EXPECT_EQ(text,
              "[profiles.Zed]\n"
              "name = \"Zed\"\ntitle = \"Title Zed\"\nmessage = \"Message Zed\"\n"
              "enabled = true\nvolume = 1.0\nmuted = false\n"
              "\n"
              "[profiles.apple]\n"
              "name = \"apple\"\ntitle = \"Title apple\"\nmessage = \"Message apple\"\n"
              "sound_path = \"C:\\\\Sounds\\\\ding \\\"1\\\".wav\"\nimage_path = \"img.png\"\n"
              "enabled = true\nvolume = 0.5\nmuted = true\n"
              "\n"
              "[profiles.\"two words\"]\n"
              "name = \"two words\"\ntitle = \"Title two words\"\nmessage = \"Message two words\"\n"
              "enabled = true\nvolume = 1.0\nmuted = false\n");

    // Drops the line logged by the save, so the list compared below holds the messages of the load
    // alone.
    clear_records();
    auto back = load_notifications_config();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c);
    // The log prints a volume of one as "1" while the file says "1.0", and paths appear in Some or
    // None form with quotes and backslashes escaped. The raw text comes first, then the summary,
    // then one line per profile in key order.
    EXPECT_EQ(
        messages(log::k_notifications_config),
        (std::vector<std::string>{
            "TOML content:\n" + text,
            "Loaded notifications configuration from notifications.toml",
            "Loaded profile 'Zed': sound_path = None, volume = 1",
            "Loaded profile 'apple': sound_path = Some(\"C:\\\\Sounds\\\\ding \\\"1\\\".wav\"), "
            "volume = 0.5",
            "Loaded profile 'two words': sound_path = None, volume = 1",
        }));
    for (const auto& r : records()) EXPECT_EQ(r.level, log::Level::Info);
}

TEST_F(ProfilesFile, KeysAreOrderedAsUtf8Bytes) {
    NotificationsConfig c;
    // Chosen to tell byte order from friendlier orders: "10" precedes "9" because 0x31 is below
    // 0x39, "_" (0x5f) falls between the capitals and the small letters, and the accented name
    // starts with 0xc3, above every ASCII byte.
    for (const char* n : {"\xc3\xa9t\xc3\xa9", "apple", "Zed", "_x", "10", "9"})
        add_profile(c, profile(n));
    std::vector<std::string> order;
    for (const auto& [k, p] : c.profiles) order.push_back(k);
    EXPECT_EQ(order,
              (std::vector<std::string>{"10", "9", "Zed", "_x", "apple", "\xc3\xa9t\xc3\xa9"}));
    ASSERT_TRUE(save_notifications_config(c).ok());
    const std::string text = read("notifications.toml");
    EXPECT_LT(text.find("[profiles.Zed]"), text.find("[profiles.apple]"));
    EXPECT_LT(text.find("[profiles.apple]"), text.find("[profiles.\"\xc3\xa9t\xc3\xa9\"]"));
    // The JSON list follows the map's order, so index 2 is "Zed" and index 4 is "apple", the same
    // places as in the vector above.
    auto listed = profiles_to_json(c);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed[2]["name"], "Zed");
    EXPECT_EQ(listed[4]["name"], "apple");
}

TEST_F(ProfilesFile, VolumesAreRoundedOnLoadAndWrittenWithTwoDecimals) {
    // Profile e gives its volume as a TOML integer, which must be accepted like a float.
    write(
        "notifications.toml",
        "[profiles.a]\nname = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = "
        "0.756\n"
        "[profiles.b]\nname = \"b\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = "
        "0.125\n"
        "[profiles.c]\nname = \"c\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = "
        "0.755\n"
        "[profiles.d]\nname = \"d\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = "
        "0.005\n"
        "[profiles.e]\nname = \"e\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = 2\n");
    auto c = load_notifications_config();
    ASSERT_TRUE(c.ok()) << c.error().cause()->message();
    EXPECT_EQ(c->profiles["a"].volume, 0.76f);
    EXPECT_EQ(c->profiles["b"].volume, 0.13f);
    EXPECT_EQ(c->profiles["c"].volume, 0.76f);
    EXPECT_EQ(c->profiles["d"].volume, 0.01f);
    // Rounding does not clamp: 2 lies above full volume and is kept, then written back as "2.0".
    EXPECT_EQ(c->profiles["e"].volume, 2.0f);
    EXPECT_TRUE(logged(log::k_notifications_config, log::Level::Info,
                       "Loaded profile 'a': sound_path = None, volume = 0.76"));
    ASSERT_TRUE(save_notifications_config(*c).ok());
    const std::string text = read("notifications.toml");
    for (const char* v :
         {"volume = 0.76\n", "volume = 0.13\n", "volume = 0.01\n", "volume = 2.0\n"}) {
        EXPECT_NE(text.find(v), std::string::npos) << v << " in\n" << text;
    }
    auto again = load_notifications_config();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *c);
}

TEST_F(ProfilesFile, AHandWrittenNameThatCannotBeATopicLevelIsSkippedAndKept) {
    // The last table has a key of 300 letters but the short name "n". It is still skipped, so the
    // check is on the key and not on the name field.
    const std::string unusable =
        "[profiles.\"door/lock\"]\nname = \"door/lock\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n"
        "[profiles.\"a+b\"]\nname = \"a+b\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n"
        "[profiles.\"x#\"]\nname = \"x#\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n"
        "[profiles." + std::string(300, 'n') + "]\nname = \"n\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n";
    write("notifications.toml",
          unusable + "[profiles.desk]\nname = \"desk\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n");
    auto c = load_notifications_config();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->profiles.size(), 1u);
    EXPECT_EQ(c->profiles.begin()->first, "desk");
    // An unusable key does not fail the load; its table is set aside here while the usable
    // profiles go on as usual.
    EXPECT_EQ(c->unusable.size(), 4u);
    EXPECT_TRUE(logged(log::k_notifications_config, log::Level::Warn,
                       "Skipped notification profile 'door/lock': it must not contain \"/\", \"+\" or \"#\""));
    EXPECT_TRUE(logged(log::k_notifications_config, log::Level::Warn,
                       "Skipped notification profile '" + std::string(300, 'n') +
                           "': it is longer than 64 characters"));

    // A save (any profile command) writes them back: the user's text is not lost.
    c->profiles.erase("desk");
    // With "desk" erased there is no usable profile left, so whatever the next load finds beyond
    // an empty set can only have come from the tables set aside.
    ASSERT_TRUE(save_notifications_config(*c).ok());
    auto again = load_notifications_config();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->profiles.empty());
    EXPECT_EQ(again->unusable, c->unusable);
}

TEST(ProfileNames, HomeAssistantIdsKeepLettersDigitsUnderscoreAndHyphen) {
    // The literal before the last "b" is split because a hex escape swallows every hex digit that
    // follows, and "b" is one.
    const std::pair<std::string, std::string> cases[] = {
        {"laundry", "laundry"},
        {"Front door", "Front_door"},
        {"pc_box.lan", "pc_box_lan"},
        {"pc_\xc3\xa4rger-pc", "pc__rger-pc"},  // one "_" per character, not per byte
        {"a\xf0\x9f\x94\x94" "b", "a_b"},
        {"", ""},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(home_assistant_id(name), id) << name;
    NotificationsConfig c;
    add_profile(c, profile("Front door"));
    // Different names can give the same id: "Front door" and "Front.door" both become
    // "Front_door". The result is the name of the profile that already holds the id.
    EXPECT_EQ(profile_id_taken_by(c, "Front.door"), std::optional<std::string>("Front door"));
    // A profile does not clash with itself, so its own name must not be reported as taken.
    EXPECT_FALSE(profile_id_taken_by(c, "Front door").has_value());
}

TEST_F(ProfilesFile, UnroundedVolumeIsWrittenAsItsTwoDecimalValue) {
    NotificationsConfig c;
    add_profile(c, profile("a", 0.125f));  // exactly representable: a true half
    add_profile(c, profile("b", 0.7549999f));
    ASSERT_TRUE(save_notifications_config(c).ok());
    const std::string text = read("notifications.toml");
    EXPECT_NE(text.find("volume = 0.13\n"), std::string::npos) << text;
    EXPECT_NE(text.find("volume = 0.75\n"), std::string::npos) << text;
    // The JSON form has to show the same two decimals as the file, 0.13 and not 0.125, even for a
    // volume that never went through a load.
    EXPECT_EQ(profile_to_json(c.profiles["a"])["volume"].dump(), "0.13");
}

// JSON has no non-finite numbers: such a volume was listed as null and then refused when the page
// sent the profile back. No reader keeps one, so none is stored, listed or written.
TEST_F(ProfilesFile, NonFiniteVolumesAreRefusedWhereverTheyWouldEnter) {
    // Ends right after the volume key, so each case appends its number and the closing brace.
    const std::string head = R"({"name":"n","title":"t","message":"m","enabled":true,"volume":)";
    // 1e39 is a valid double but exceeds the largest float, about 3.4028e38. 3.4e38 does fit a
    // float, yet scaling it by 100 to round it overflows, so it is refused as well; 3.4e36 below
    // is accepted because its hundredfold still fits.
    for (const char* volume : {"1e39", "-1e39", "3.4e38"}) {
        SCOPED_TRACE(volume);
        auto read = profile_from_json(nlohmann::json::parse(head + volume + "}"));
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().message().find("expected a finite number for `volume`"),
                  std::string::npos)
            << read.error().message();
    }
    // What is accepted lists as a number and reads back.
    auto big = profile_from_json(nlohmann::json::parse(head + "3.4e36}"));
    ASSERT_TRUE(big.ok()) << big.error().message();
    const auto listed = profile_to_json(*big);
    ASSERT_TRUE(listed["volume"].is_number());
    EXPECT_TRUE(profile_from_json(listed).ok());

    const std::string table = "[profiles.n]\nname = \"n\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n";
    // Unlike JSON, TOML has literals for infinity and NaN, so these reach the number check instead
    // of failing as syntax.
    for (const char* volume : {"inf", "-inf", "nan", "+nan", "1e39", "3.4e38"}) {
        SCOPED_TRACE(volume);
        write("notifications.toml", table + "volume = " + volume + "\n");
        auto loaded = load_notifications_config();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), "Failed to parse notifications.toml");
        ASSERT_NE(loaded.error().cause(), nullptr);
        EXPECT_NE(loaded.error().cause()->message().find("expected a finite number for "
                                                         "`profiles.n.volume` at line 6"),
                  std::string::npos)
            << loaded.error().cause()->message();
    }

    // A volume that could not be read back is not written over the file.
    NotificationsConfig good;
    add_profile(good, profile("a"));
    ASSERT_TRUE(save_notifications_config(good).ok());
    const std::string before = read("notifications.toml");
    for (float v : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        NotificationsConfig bad;
        add_profile(bad, profile("n", v));
        auto saved = save_notifications_config(bad);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message(), "Failed to serialize notifications config");
        // The refusal must come before the file is touched, so the bytes of the last good save are
        // still there.
        EXPECT_EQ(read("notifications.toml"), before);
    }
}

TEST_F(ProfilesFile, FileTextIsLoggedOnceNotAtEveryLoad) {
    NotificationsConfig c;
    add_profile(c, profile("a"));
    ASSERT_TRUE(save_notifications_config(c).ok());
    const std::string text = read("notifications.toml");
    // Three loads of the same text must give one content line but three "Loaded" lines; the load
    // after the second save brings that count to four.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(load_notifications_config().ok());
    add_profile(c, profile("b"));
    ASSERT_TRUE(save_notifications_config(c).ok());
    ASSERT_TRUE(load_notifications_config().ok());
    std::vector<std::string> contents;
    int loaded = 0;
    for (const auto& m : messages(log::k_notifications_config)) {
        if (m.starts_with("TOML content:")) contents.push_back(m);
        if (m == "Loaded notifications configuration from notifications.toml") ++loaded;
    }
    // The second save changed the text, yet only the first text is expected: what the program
    // itself has saved since then is not logged again.
    EXPECT_EQ(contents, std::vector<std::string>{"TOML content:\n" + text});
    EXPECT_EQ(loaded, 4);
}

// One file text and what loading it must give. The function receives an empty config and fills in
// the expected profiles.
struct FileCase {
    const char* name;
    const char* content;
    std::function<void(NotificationsConfig&)> expected;  // empty = parse error
};

TEST_F(ProfilesFile, FileContentTable) {
    const std::vector<FileCase> cases = {
        {"only the empty table", "[profiles]\n", [](NotificationsConfig&) {}},
        {"defaults for volume and muted",
         "[profiles.a]\nname = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = false\n",
         [](NotificationsConfig& c) {
             c.profiles["a"] = {"a", "t", "m", std::nullopt, std::nullopt, false, 1.0f, false};
         }},
        {"key differs from name",
         "[profiles.a]\nname = \"b\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n",
         [](NotificationsConfig& c) {
             // The map key comes from the table header and the name field is kept as written, even
             // when they differ. ProfileEdits below depends on the two being separate.
             c.profiles["a"] = {"b", "t", "m", std::nullopt, std::nullopt, true, 1.0f, false};
         }},
        {"inline tables and unknown keys",
         "top = 1\nprofiles = { x = { name = \"x\", title = \"\", message = \"\", enabled = true, "
         "extra = [1], muted = true } }\n",
         [](NotificationsConfig& c) {
             // Unknown keys are ignored at the top level as well as inside a profile, and empty
             // title and message strings are valid.
             c.profiles["x"] = {"x", "", "", std::nullopt, std::nullopt, true, 1.0f, true};
         }},
        {"positional profile of six", "[profiles]\na = [\"a\", \"t\", \"m\", \"s\", \"i\", true]\n",
         [](NotificationsConfig& c) {
             // A profile may be an array in field order. Six elements are the fewest that reach
             // enabled, the last required field, so volume and muted take their defaults.
             c.profiles["a"] = {"a", "t", "m", "s", "i", true, 1.0f, false};
         }},
        {"positional profile with surplus",
         "[profiles]\na = [\"a\", \"t\", \"m\", \"s\", \"i\", true, 0.333, true, \"x\", 4]\n",
         [](NotificationsConfig& c) {
             // Elements past the eighth are ignored in the file, whereas the JSON reader refuses
             // such an array. The volume 0.333 is rounded here as well.
             c.profiles["a"] = {"a", "t", "m", "s", "i", true, 0.33f, true};
         }},
        {"empty name is a key",
         "[profiles.\"\"]\nname = \"\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n",
         [](NotificationsConfig& c) {
             c.profiles[""] = {"", "t", "m", std::nullopt, std::nullopt, true, 1.0f, false};
         }},
        {"zero bytes", "", nullptr},
        {"no profiles key", "[other]\nx = 1\n", nullptr},
        {"missing enabled", "[profiles.a]\nname = \"a\"\ntitle = \"t\"\nmessage = \"m\"\n",
         nullptr},
        {"volume as a string",
         "[profiles.a]\nname = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = "
         "\"1\"\n",
         nullptr},
        {"number for a sound path",
         "[profiles.a]\nname = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nsound_path = "
         "1\n",
         nullptr},
        {"positional profile of five", "[profiles]\na = [\"a\", \"t\", \"m\", \"s\", \"i\"]\n",
         nullptr},
        {"profile that is a string", "[profiles]\na = \"x\"\n", nullptr},
        {"profile table twice",
         "[profiles.a]\nname = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n"
         "[profiles.a]\nname = \"a\"\n",
         nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        write("notifications.toml", tc.content);
        clear_records();
        // Needed on every turn together with clear_records: the check below expects the content
        // line as the first message of this very load.
        forget_logged_content();
        auto loaded = load_notifications_config();
        // The text is logged before it is parsed, so the line must appear for refused files too,
        // and for the empty file as a bare heading.
        EXPECT_EQ(messages(log::k_notifications_config).at(0),
                  std::string("TOML content:\n") + tc.content);
        if (tc.expected) {
            ASSERT_TRUE(loaded.ok()) << loaded.error().cause()->message();
            NotificationsConfig want;
            tc.expected(want);
            EXPECT_EQ(*loaded, want);
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().message(), "Failed to parse notifications.toml");
            ASSERT_NE(loaded.error().cause(), nullptr);
            // A failed load must not replace the user's file with defaults.
            EXPECT_EQ(read("notifications.toml"), tc.content);
        }
    }
}

TEST_F(ProfilesFile, ParseCauseNamesTheMissingKey) {
    // Both name and message are missing; the cause has to report the first in field order and the
    // table it belongs to.
    write("notifications.toml", "[profiles.a]\ntitle = \"t\"\nenabled = true\n");
    auto loaded = load_notifications_config();
    ASSERT_FALSE(loaded.ok());
    const std::string cause = loaded.error().cause()->message();
    EXPECT_NE(cause.find("missing field `name`"), std::string::npos) << cause;
    EXPECT_NE(cause.find("profiles.a"), std::string::npos) << cause;

    write("notifications.toml", "x = 1\n");
    loaded = load_notifications_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().cause()->message().find("missing field `profiles`"),
              std::string::npos);
}

TEST_F(ProfilesFile, UnreadableFileIsTheReadError) {
    // 0x80 on its own is a continuation byte and not valid UTF-8. That counts as a failed read,
    // not a failed parse, and the bad text must not reach the log.
    write("notifications.toml", "[profiles]\n\x80\n");
    auto loaded = load_notifications_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to read notifications.toml");
    EXPECT_TRUE(messages(log::k_notifications_config).empty());

    fs::remove("notifications.toml");
    // A link to itself cannot be opened, but it is not a missing file either, so it must give an
    // error and not the default configuration.
    fs::create_symlink("notifications.toml", "notifications.toml");
    loaded = load_notifications_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to read notifications.toml");
}

TEST_F(ProfilesFile, FailedWriteAndSerializeKeepTheFile) {
    NotificationsConfig c;
    add_profile(c, profile("a"));
    ASSERT_TRUE(save_notifications_config(c).ok());
    const std::string before = read("notifications.toml");

    NotificationsConfig bad;
    // 0xff occurs in no valid UTF-8 text, so this profile cannot be serialized.
    add_profile(bad, profile("\xff"));
    auto saved = save_notifications_config(bad);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Failed to serialize notifications config");
    EXPECT_EQ(read("notifications.toml"), before);

    fs::remove("notifications.toml");
    // A directory with something in it can be neither opened for writing nor replaced by a rename,
    // so the write fails whatever rights the test runs with.
    fs::create_directories("notifications.toml/sub");
    saved = save_notifications_config(c);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Failed to write notifications.toml");
    EXPECT_TRUE(fs::is_directory("notifications.toml/sub"));
}

TEST(ProfileEdits, ReplaceGoesByKeyAddGoesByName) {
    NotificationsConfig c;
    // Key "a" holds a profile named "b", which separates lookup by key from lookup by name: the
    // replace for "b" below finds no such key and changes nothing, so the volume stays 1.0.
    c.profiles["a"] = profile("b");
    replace_profile(c, "b", profile("b", 0.5f));
    EXPECT_EQ(c.profiles.size(), 1u);
    EXPECT_EQ(c.profiles["a"].volume, 1.0f);

    replace_profile(c, "a", profile("a", 0.25f));
    EXPECT_EQ(c.profiles["a"], profile("a", 0.25f));

    // Replacing a key that does not exist must not insert it.
    replace_profile(c, "gone", profile("gone"));
    EXPECT_EQ(c.profiles.count("gone"), 0u);

    // Adding under a name already present overwrites that entry, so the size stays at one.
    add_profile(c, profile("a", 0.75f));
    EXPECT_EQ(c.profiles.size(), 1u);
    EXPECT_EQ(c.profiles["a"].volume, 0.75f);
    add_profile(c, profile("new"));
    EXPECT_EQ(c.profiles.size(), 2u);
}

TEST(ProfileJson, WrittenFormAndDebugText) {
    auto p = profile("n", 0.76f);
    // Absent paths are listed as null and the keys keep field order. The volume must not be a
    // plain widening of the float, since 0.76f as a double would print as roughly 0.75999999.
    EXPECT_EQ(profile_to_json(p).dump(),
              "{\"name\":\"n\",\"title\":\"Title n\",\"message\":\"Message n\",\"sound_path\":null,"
              "\"image_path\":null,\"enabled\":true,\"volume\":0.76,\"muted\":false}");
    EXPECT_EQ(notification_profile_debug(p),
              "NotificationProfile { name: \"n\", title: \"Title n\", message: \"Message n\", "
              "sound_path: None, image_path: None, enabled: true, volume: 0.76, muted: false }");
    p.volume = 1.0f;
    EXPECT_EQ(profile_to_json(p)["volume"].dump(), "1.0");
    p.sound_path = "a\"b\\c\nd";
    // An empty path is still a value: it must print as Some("") and not as None.
    p.image_path = "";
    p.volume = 0.5f;
    EXPECT_EQ(notification_profile_debug(p),
              "NotificationProfile { name: \"n\", title: \"Title n\", message: \"Message n\", "
              "sound_path: Some(\"a\\\"b\\\\c\\nd\"), image_path: Some(\"\"), enabled: true, "
              "volume: 0.5, muted: false }");
}

// One JSON argument and its outcome. error_part is read only when the function is empty; its
// default "" would match any message, so a refused case should name the part it expects.
struct JsonCase {
    const char* name;
    const char* json;
    std::function<void(NotificationProfile&)> expected;  // applied to {"n","t","m",.., true}
    const char* error_part = "";
};

TEST(ProfileJson, ArgumentTable) {
    // Arrays are stricter here than in the file: six to eight elements pass, five and nine are
    // refused. Null stands for an absent path but is not accepted as a volume, and -3.5 passes
    // because the range is not checked.
    const std::vector<JsonCase> cases = {
        {"minimal", R"({"name":"n","title":"t","message":"m","enabled":true})",
         [](NotificationProfile&) {}},
        {"integer volume", R"({"name":"n","title":"t","message":"m","enabled":true,"volume":1})",
         [](NotificationProfile&) {}},
        {"volume rounded",
         R"({"name":"n","title":"t","message":"m","enabled":true,"volume":0.756})",
         [](NotificationProfile& p) { p.volume = 0.76f; }},
        {"volume out of the page's range",
         R"({"name":"n","title":"t","message":"m","enabled":true,"volume":-3.5})",
         [](NotificationProfile& p) { p.volume = -3.5f; }},
        {"null and missing paths",
         R"({"name":"n","title":"t","message":"m","enabled":true,"sound_path":null})",
         [](NotificationProfile&) {}},
        {"paths given",
         R"({"name":"n","title":"t","message":"m","enabled":true,"sound_path":"s","image_path":""})",
         [](NotificationProfile& p) {
             p.sound_path = "s";
             p.image_path = "";
         }},
        {"positional six", R"(["n","t","m",null,null,true])", [](NotificationProfile&) {}},
        {"positional eight", R"(["n","t","m","s",null,true,0.5,true])",
         [](NotificationProfile& p) {
             p.sound_path = "s";
             p.volume = 0.5f;
             p.muted = true;
         }},
        {"positional nine", R"(["n","t","m","s",null,true,0.5,true,1])", nullptr,
         "invalid length 9"},
        {"positional five", R"(["n","t","m",null,null])", nullptr,
         "invalid length 5, expected struct NotificationProfile with 8 elements"},
        {"volume as a string",
         R"({"name":"n","title":"t","message":"m","enabled":true,"volume":"1"})", nullptr,
         "a number"},
        {"volume null", R"({"name":"n","title":"t","message":"m","enabled":true,"volume":null})",
         nullptr, "volume"},
        {"missing title and enabled", R"({"name":"n","message":"m"})", nullptr,
         "missing field `title`"},
        {"all required missing", R"({})", nullptr, "missing field `name`"},
        {"muted as a number", R"({"name":"n","title":"t","message":"m","enabled":true,"muted":0})",
         nullptr, "muted"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto read = profile_from_json(nlohmann::json::parse(tc.json));
        if (tc.expected) {
            ASSERT_TRUE(read.ok()) << read.error().message();
            // The baseline matches the minimal case, so each function states only what its input
            // changes.
            NotificationProfile want{"n", "t", "m", std::nullopt, std::nullopt, true, 1.0f, false};
            tc.expected(want);
            EXPECT_EQ(*read, want);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_NE(read.error().message().find(tc.error_part), std::string::npos)
                << read.error().message();
        }
    }
}

}  // namespace
}  // namespace belvarro::notifications_config
