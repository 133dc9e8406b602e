/*
 * Pins down how a Config travels between memory, config.toml and JSON. The file-based tests go
 * through save_config and load_config in a scratch directory, then compare the struct, the exact
 * bytes on disk, the error with its cause, and the log records. The path is relative throughout,
 * so these tests depend on the working directory being the fixture's own. The JSON tests need no
 * file and call the conversion functions directly. Two tables hold the accepted and rejected
 * inputs, and their expectations are written as changes to a default Config.
 */
#include "config/config.h"

#include "support/scratch.h"

#include <sys/stat.h>

#include <functional>

namespace belvarro::config {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

// Adds nothing to its base; it only gives the tests that need the scratch directory a suite name
// of their own. The ConfigJson tests run without it.
class ConfigFile : public ScratchHome {};

// The exact bytes expected when a default Config is saved, shared by several tests below. The
// [homeassistant] header stands although both its values are absent, and [mqtt] shows no username
// or password, because absent optional texts are left out. A changed default, key name or key
// order must be carried over here.
constexpr const char* k_default_toml =
    "[homeassistant]\n"
    "\n"
    "[mqtt]\n"
    "broker = \"homeassistant.local\"\n"
    "port = 1883\n"
    "\n"
    "[triggers]\n"
    "monitor_idle = true\n"
    "idle_timeout = 300\n"
    "monitor_screen_lock = true\n"
    "\n"
    "[actions]\n"
    "allow_shutdown = true\n"
    "allow_restart = true\n"
    "allow_lock = true\n"
    "allow_sleep = true\n"
    "confirm_shutdown = true\n"
    "confirm_restart = true\n";

TEST_F(ConfigFile, MissingFileGivesDefaultsAndHintOnEveryLoadWithoutCreatingIt) {
    // The second round shows that the first load neither created the file nor silenced the
    // messages for later loads.
    for (int i = 0; i < 2; ++i) {
        auto c = load_config();
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(*c, Config{});
        EXPECT_EQ(c->mqtt.broker, "homeassistant.local");
        EXPECT_EQ(c->mqtt.port, 1883);
        // These four are optionals, so this tests presence: a missing file leaves them absent, not
        // set to empty texts.
        EXPECT_FALSE(c->mqtt.username || c->mqtt.password || c->homeassistant.url ||
                     c->homeassistant.access_token);
    }
    // The whole list is compared, so an extra record on this target, or another order, also fails.
    // The pair appears twice because of the two loads.
    EXPECT_EQ(messages(log::k_config),
              (std::vector<std::string>{
                  "config.toml not found, using default configuration",
                  "Create a config.toml file (see config.example.toml) to customize settings",
                  "config.toml not found, using default configuration",
                  "Create a config.toml file (see config.example.toml) to customize settings"}));
    // The list above holds only texts; this and the next check add the level, Warn for the missing
    // file and Info for the hint.
    EXPECT_TRUE(logged(log::k_config, log::Level::Warn,
                       "config.toml not found, using default configuration"));
    EXPECT_TRUE(
        logged(log::k_config, log::Level::Info,
               "Create a config.toml file (see config.example.toml) to customize settings"));
    EXPECT_FALSE(fs::exists("config.toml"));
}

TEST_F(ConfigFile, DefaultsAreWrittenInTheFileLayoutAndReadBack) {
    ASSERT_TRUE(save_config(Config{}).ok());
    EXPECT_EQ(read("config.toml"), k_default_toml);
    EXPECT_TRUE(logged(log::k_config, log::Level::Info, "Saved configuration to config.toml"));
    auto back = load_config();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Config{});
    EXPECT_TRUE(logged(log::k_config, log::Level::Info, "Loaded configuration from config.toml"));
}

// The saved values alternate between false and true in the actions section, so two neighbouring
// fields swapped by the writer would show up in the text.
TEST_F(ConfigFile, FullRecordIsWrittenInDeclarationOrder) {
    Config c;
    c.homeassistant.url = "http://ha:8123";
    c.homeassistant.access_token = "tok";
    // Filled in the order broker, port, username, password. The empty password is present and must
    // be written as password = "", whereas an absent one would produce no line.
    c.mqtt = {"broker.lan", 8883, "user", ""};
    c.triggers = {false, 0, false};
    c.actions = {false, true, false, true, false, true};
    ASSERT_TRUE(save_config(c).ok());
    EXPECT_EQ(
        read("config.toml"),
        "[homeassistant]\nurl = \"http://ha:8123\"\naccess_token = \"tok\"\n\n"
        "[mqtt]\nbroker = \"broker.lan\"\nport = 8883\nusername = \"user\"\npassword = \"\"\n\n"
        "[triggers]\nmonitor_idle = false\nidle_timeout = 0\nmonitor_screen_lock = false\n\n"
        "[actions]\nallow_shutdown = false\nallow_restart = true\nallow_lock = false\n"
        "allow_sleep = true\nconfirm_shutdown = false\nconfirm_restart = true\n");
    auto back = load_config();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, AwkwardTextsReadBackUnchanged) {
    Config c;
    c.homeassistant.url = "";
    // Characters that a basic TOML string cannot hold raw, or that would end it: quote, backslash,
    // line breaks and control characters, DEL included.
    c.homeassistant.access_token = "quote \" backslash \\ tab \t nl \n cr \r bell \x07 del \x7f";
    // Characters of two, three and four UTF-8 bytes, followed by the runs of three quotes that
    // delimit TOML's multi-line strings.
    c.mqtt.broker = "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80 'single' \"\"\" '''";
    c.mqtt.username = "C:\\Users\\x";
    // Equals sign, hash and brackets have a meaning in TOML outside strings, so they must stay
    // plain text inside one.
    c.mqtt.password = "p=w#[]";
    ASSERT_TRUE(save_config(c).ok());
    auto back = load_config();
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Only the values are compared, not the file's text, so the writer stays free to choose its
    // way of quoting and escaping.
    EXPECT_EQ(*back, c);
}

// One file content with its outcome. A lambda with an empty body is not the same as nullptr: the
// first expects a successful load that yields plain defaults, the second a rejected file.
struct FileCase {
    const char* name;
    const char* content;
    std::function<void(Config&)> expected;  // applied to the defaults; empty = parse error
};

// Missing keys keep their defaults and unknown ones are skipped, but a wrong type or an
// out-of-range number rejects the whole file: port 65535 loads, 65536 does not. A section may also
// be an array filled by position. There, an mqtt array must reach all four elements, optional ones
// included, so ["b", 9] fails, while triggers = [false] takes its other two values from the
// defaults.
TEST_F(ConfigFile, FileContentTable) {
    const std::vector<FileCase> cases = {
        {"only triggers", "[triggers]\nidle_timeout = 600\n",
         [](Config& c) { c.triggers.idle_timeout = 600; }},
        {"only mqtt port", "[mqtt]\nport = 2000\n", [](Config& c) { c.mqtt.port = 2000; }},
        {"empty file", "", [](Config&) {}},
        {"port at the top of its range", "[mqtt]\nport = 65535\n",
         [](Config& c) { c.mqtt.port = 65535; }},
        {"port above its range", "[mqtt]\nport = 65536\n", nullptr},
        {"negative port", "[mqtt]\nport = -1\n", nullptr},
        {"port as a string", "[mqtt]\nport = \"1883\"\n", nullptr},
        {"port with a fraction", "[mqtt]\nport = 1883.5\n", nullptr},
        {"idle timeout at the top of u32", "[triggers]\nidle_timeout = 4294967295\n",
         [](Config& c) { c.triggers.idle_timeout = 4294967295u; }},
        {"idle timeout above u32", "[triggers]\nidle_timeout = 4294967296\n", nullptr},
        {"number for a boolean", "[actions]\nallow_lock = 1\n", nullptr},
        {"number for an optional text", "[homeassistant]\nurl = 5\n", nullptr},
        {"unknown keys and tables", "top = 1\n[mqtt]\nport = 1\nextra = 2\n[other]\nx = 1\n",
         [](Config& c) { c.mqtt.port = 1; }},
        {"inline table", "mqtt = { broker = \"b\", port = 7 }\n",
         [](Config& c) {
             c.mqtt.broker = "b";
             c.mqtt.port = 7;
         }},
        {"empty username stays present", "[mqtt]\nusername = \"\"\npassword = \"\"\n",
         [](Config& c) {
             c.mqtt.username = "";
             c.mqtt.password = "";
         }},
        {"key given twice", "[mqtt]\nport = 1\nport = 2\n", nullptr},
        {"table header repeated", "[mqtt]\nport = 1\n[mqtt]\nbroker = \"b\"\n", nullptr},
        {"section that is a number", "mqtt = 5\n", nullptr},
        {"syntax error", "[mqtt\nport = 1\n", nullptr},
        {"positional section, surplus ignored", "mqtt = [\"b\", 9, \"u\", \"p\", \"extra\"]\n",
         [](Config& c) {
             // Four of the five elements are used and the surplus one is ignored. The JSON reader
             // differs here: it rejects an mqtt array of five.
             c.mqtt = {"b", 9, "u", "p"};
         }},
        {"positional section, defaults at the end", "triggers = [false]\n",
         [](Config& c) { c.triggers.monitor_idle = false; }},
        {"positional section stopping before username", "mqtt = [\"b\", 9]\n", nullptr},
        {"positional section stopping before url", "homeassistant = []\n", nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        write("config.toml", tc.content);
        // Drops the records of earlier cases, since the success branch expects exactly one message
        // from this load.
        clear_records();
        auto loaded = load_config();
        if (tc.expected) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a good result. The cause is checked first because an error may come
            // without one.
            ASSERT_TRUE(loaded.ok())
                << loaded.error().message() << " / "
                << (loaded.error().cause() ? loaded.error().cause()->message() : "");
            // Starts from the defaults and applies only the case's changes, so a field that the
            // file did not mention but the load altered is caught as well.
            Config want;
            tc.expected(want);
            EXPECT_EQ(*loaded, want);
            EXPECT_EQ(messages(log::k_config),
                      std::vector<std::string>{"Loaded configuration from config.toml"});
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().message(), "Failed to parse config.toml");
            // A fatal check, because the next line dereferences the cause.
            ASSERT_NE(loaded.error().cause(), nullptr);
            EXPECT_FALSE(loaded.error().cause()->message().empty());
            EXPECT_EQ(read("config.toml"), tc.content) << "a failed load left the file changed";
        }
    }
}

// The outer message stays the same for every parse error, so the details a user needs must be in
// the cause: the offending value, the dotted key and the line. The port stands on the third line
// of this content.
TEST_F(ConfigFile, ParseErrorCauseNamesLineAndPosition) {
    write("config.toml", "[mqtt]\nbroker = \"b\"\nport = 65536\n");
    auto loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    ASSERT_NE(loaded.error().cause(), nullptr);
    const std::string cause = loaded.error().cause()->message();
    EXPECT_NE(cause.find("65536"), std::string::npos) << cause;
    EXPECT_NE(cause.find("mqtt.port"), std::string::npos) << cause;
    EXPECT_NE(cause.find("line 3"), std::string::npos) << cause;

    // An array has no key names to report, so the cause gives the number of elements found, 2,
    // against the 4 that the section needs.
    write("config.toml", "mqtt = [\"b\", 9]\n");
    loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().cause()->message().find(
                  "invalid length 2, expected struct MqttConfig with 4 elements"),
              std::string::npos)
        << loaded.error().cause()->message();
}

// Config holds only the known fields, so a load followed by a save rewrites the file without
// anything else it contained.
TEST_F(ConfigFile, UnknownKeysAreDroppedByTheNextSave) {
    write("config.toml", "[mqtt]\nport = 1\nlegacy = true\n[old_section]\nx = 1\n");
    auto loaded = load_config();
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(save_config(*loaded).ok());
    const std::string text = read("config.toml");
    EXPECT_EQ(text.find("legacy"), std::string::npos);
    EXPECT_EQ(text.find("old_section"), std::string::npos);
    // The port must survive, which shows that the file was not just reset to defaults. The line
    // break in the search text matters: without it, "port = 1" would also match the default "port
    // = 1883".
    EXPECT_NE(text.find("port = 1\n"), std::string::npos);
}

TEST_F(ConfigFile, UnreadableFilesGiveTheReadError) {
    // Not UTF-8: the read error, not the parse error.
    write("config.toml", "[mqtt]\nbroker = \"\xff\xfe\"\n");
    auto loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to read config.toml");
    EXPECT_EQ(read("config.toml"), "[mqtt]\nbroker = \"\xff\xfe\"\n");

    // The file has to go first, as a directory cannot be created under a name that a regular file
    // holds.
    fs::remove("config.toml");
    fs::create_directory("config.toml");
    loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to read config.toml");
    ASSERT_NE(loaded.error().cause(), nullptr);
    // Error 21 is EISDIR on Linux: reading a directory as if it were a file.
    EXPECT_NE(loaded.error().cause()->message().find("(os error 21)"), std::string::npos);
}

TEST_F(ConfigFile, FileWhoseStatusFailsIsNotTakenForMissing) {
    // A loop of links: the status query fails, but something is there; answering with the
    // defaults would let the next save replace it.
    fs::create_symlink("config.toml", "config.toml");
    auto loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to read config.toml");
    // is_symlink looks at the link itself and does not follow it, so it works on this loop and
    // shows that the load left it in place.
    EXPECT_TRUE(fs::is_symlink("config.toml"));
}

TEST_F(ConfigFile, FailedWriteKeepsWhatWasThere) {
    fs::create_directory("config.toml");
    // With a file inside, the directory can be neither overwritten as a file nor replaced by
    // renaming one over it.
    write("config.toml/keep", "x");
    auto saved = save_config(Config{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Failed to write config.toml");
    ASSERT_NE(saved.error().cause(), nullptr);
    // Only the start of the number's text is checked, so the test does not depend on which system
    // call reports the failure.
    EXPECT_NE(saved.error().cause()->message().find("(os error"), std::string::npos);
    EXPECT_EQ(read("config.toml/keep"), "x");
    // In particular, there must be no "Saved configuration" record for a save that failed.
    EXPECT_TRUE(messages(log::k_config).empty());
    // The directory must hold nothing but config.toml afterwards, so a save that works through a
    // helper file has to remove it on failure too.
    for (const auto& e : fs::directory_iterator(".")) {
        EXPECT_EQ(e.path().filename(), "config.toml") << "left behind: " << e.path();
    }
}

TEST_F(ConfigFile, TextThatIsNotUtf8CannotBeSerialized) {
    // Puts a good file in place first, so that the last check can show it untouched: the text has
    // to be rejected before the file is written.
    ASSERT_TRUE(save_config(Config{}).ok());
    Config bad;
    // The first byte of a two-byte UTF-8 sequence without its second.
    bad.mqtt.broker = "\xc3";
    auto saved = save_config(bad);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Failed to serialize config");
    EXPECT_EQ(read("config.toml"), k_default_toml);
}

TEST_F(ConfigFile, SavedFileIsPrivateToItsOwner) {
    Config c;
    c.mqtt.password = "secret";
    ASSERT_TRUE(save_config(c).ok());
    struct stat st {};
    ASSERT_EQ(::stat("config.toml", &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries. A file
    // created in the ordinary way with mode 0666 under umask 022 would end up as 0644, readable by
    // everyone, while this one holds a password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Users may keep the real file elsewhere and link to it. A plain rename onto config.toml would
// replace the link and leave the real file with its old content, so the save has to act on the
// link's target.
TEST_F(ConfigFile, SaveReplacesALinkedFileNotTheLink) {
    write("real/config.toml", "[mqtt]\nport = 1\n");
    fs::create_symlink("real/config.toml", "config.toml");
    ASSERT_TRUE(save_config(Config{}).ok());
    EXPECT_TRUE(fs::is_symlink("config.toml"));
    EXPECT_EQ(read("real/config.toml"), k_default_toml);
}

// Ties the sample in the source tree to the defaults in the code: changing a default without
// changing the sample fails here.
TEST_F(ConfigFile, SampleFileNamedByTheHintReadsAsTheDefaults) {
    fs::copy_file(fs::path(BELVARRO_SOURCE_DIR) / "src/config/config.example.toml", "config.toml");
    auto loaded = load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error().cause()->message();
    EXPECT_EQ(*loaded, Config{});
}

// An absent optional text appears as null in JSON, whereas the TOML writer leaves its key out.
TEST(ConfigJson, DefaultsInDeclarationOrderWithNulls) {
    auto text = config_to_json(Config{});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\"homeassistant\":{\"url\":null,\"access_token\":null},"
              "\"mqtt\":{\"broker\":\"homeassistant.local\",\"port\":1883,\"username\":null,"
              "\"password\":null},"
              "\"triggers\":{\"monitor_idle\":true,\"idle_timeout\":300,"
              "\"monitor_screen_lock\":true},"
              "\"actions\":{\"allow_shutdown\":true,\"allow_restart\":true,\"allow_lock\":true,"
              "\"allow_sleep\":true,\"confirm_shutdown\":true,\"confirm_restart\":true}}");
    // The value form must keep declaration order as well. A plain nlohmann::json sorts its keys,
    // which would put "actions" first and make the two texts differ.
    EXPECT_EQ(config_to_json_value(Config{}).dump(), *text);
}

struct JsonCase {
    const char* name;
    const char* json;
    std::function<void(Config&)> expected;  // empty = rejected
    // Part of the message a rejected case must produce. Accepted cases leave it out, and it is not
    // read for them.
    const char* error_part = "";
};

// Null means absent for the four optional texts and is an error for any other field or a section.
// A port of 1e3 equals 1000 but is parsed as a floating point number, so it is rejected. Arrays
// are read by position as in TOML, but one that is too long is an error here, as the mqtt array of
// five and the whole config of five show.
TEST(ConfigJson, ArgumentTable) {
    const std::vector<JsonCase> cases = {
        {"empty object", "{}", [](Config&) {}},
        {"only a broker", R"({"mqtt":{"broker":"x"}})", [](Config& c) { c.mqtt.broker = "x"; }},
        {"null password, no username", R"({"mqtt":{"password":null}})", [](Config&) {}},
        {"null for the four optional texts",
         R"({"homeassistant":{"url":null,"access_token":null},"mqtt":{"username":null,"password":null}})",
         [](Config&) {}},
        {"unknown keys skipped", R"({"extra":1,"mqtt":{"port":5,"x":[1]}})",
         [](Config& c) { c.mqtt.port = 5; }},
        {"port 65535", R"({"mqtt":{"port":65535}})", [](Config& c) { c.mqtt.port = 65535; }},
        {"port 65536", R"({"mqtt":{"port":65536}})", nullptr, "65536"},
        {"port -1", R"({"mqtt":{"port":-1}})", nullptr, "-1"},
        {"port with a fraction", R"({"mqtt":{"port":1883.5}})", nullptr, "1883.5"},
        {"port with an exponent", R"({"mqtt":{"port":1e3}})", nullptr, "floating point"},
        {"port as a string", R"({"mqtt":{"port":"1883"}})", nullptr, "string"},
        {"null broker", R"({"mqtt":{"broker":null}})", nullptr, "null"},
        {"null port", R"({"mqtt":{"port":null}})", nullptr, "null"},
        {"null boolean", R"({"actions":{"allow_lock":null}})", nullptr, "null"},
        {"string boolean", R"({"actions":{"allow_lock":"true"}})", nullptr, "a boolean"},
        {"null section", R"({"mqtt":null})", nullptr, "struct MqttConfig"},
        {"string section", R"({"triggers":"x"})", nullptr, "struct TriggersConfig"},
        {"positional mqtt of two", R"({"mqtt":["b",1]})", nullptr,
         "invalid length 2, expected struct MqttConfig with 4 elements"},
        {"positional mqtt of three", R"({"mqtt":["b",1,null]})", nullptr,
         "invalid length 3, expected struct MqttConfig with 4 elements"},
        {"positional mqtt of four", R"({"mqtt":["b",1,null,"p"]})",
         [](Config& c) {
             c.mqtt = {"b", 1, std::nullopt, "p"};
         }},
        {"positional mqtt of five", R"({"mqtt":["b",1,null,"p",true]})", nullptr,
         "invalid length 5"},
        {"positional homeassistant empty", R"({"homeassistant":[]})", nullptr,
         "invalid length 0, expected struct HomeAssistantConfig with 2 elements"},
        {"positional triggers, defaults at the end", R"({"triggers":[false,5]})",
         [](Config& c) {
             // Two of the three elements are given, so monitor_screen_lock keeps its default.
             c.triggers.monitor_idle = false;
             c.triggers.idle_timeout = 5;
         }},
        {"whole config positional", R"([{},{"port":2},[],{}])", [](Config& c) { c.mqtt.port = 2; }},
        {"whole config too long", R"([{},{},{},{},{}])", nullptr, "struct Config"},
        {"not an object", R"("config")", nullptr, "struct Config"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto j = nlohmann::json::parse(tc.json);
        auto read = config_from_json(j);
        // Parses the same text into the type that keeps the keys in input order. Both JSON types
        // must lead to the same Config, or to the same error message.
        auto read_ordered = config_from_json(nlohmann::ordered_json::parse(tc.json));
        if (tc.expected) {
            ASSERT_TRUE(read.ok()) << read.error().message();
            Config want;
            tc.expected(want);
            EXPECT_EQ(*read, want);
            ASSERT_TRUE(read_ordered.ok());
            EXPECT_EQ(*read_ordered, want);
        } else {
            ASSERT_FALSE(read.ok());
            // Looks for a fragment only, so the rest of the wording may change without touching
            // the table.
            EXPECT_NE(read.error().message().find(tc.error_part), std::string::npos)
                << read.error().message();
            ASSERT_FALSE(read_ordered.ok());
            EXPECT_EQ(read_ordered.error().message(), read.error().message());
        }
    }
}

// Follows an argument from JSON to disk: a null password becomes an absent one, and the save then
// writes the default text with neither credential key, not an empty password.
TEST_F(ConfigFile, ArgumentWithNullPasswordSavesNeitherCredential) {
    auto c = config_from_json(nlohmann::json::parse(R"({"mqtt":{"password":null}})"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(save_config(*c).ok());
    const std::string text = read("config.toml");
    EXPECT_EQ(text, k_default_toml);
    EXPECT_EQ(text.find("username"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
}

}  // namespace
}  // namespace belvarro::config
