// The command dispatcher: the table of names, argument reading and its error texts, and that an
// argument error leaves everything as it was.

#include "app-config/permissions.h"
#include "app/dispatcher.h"
#include "app_fixture.h"
#include "platform/accent.h"
#include "support/recording_app_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace belvarro::app_testing {
namespace {

// The table is built once, by the lambda that initialises the static, and later calls return a
// reference to that same object. The check in caller_of and the permissions installed in SetUp
// therefore judge by the same grants. If building fails, the failure is recorded in whichever test
// asked first, and an empty Resolved is kept for the rest of the process.
const shell::acl::Resolved& own_table() {
    static const shell::acl::Resolved table = [] {
        auto t = app_config::own_command_table(app::k_command_names);
        EXPECT_TRUE(t.ok());
        // The value is moved out of `t`, so ok() has to be asked first; the conditional guarantees
        // that order.
        return t.ok() ? std::move(t).value() : shell::acl::Resolved{};
    }();
    return table;
}

// A window whose page calls `command`.
std::string caller_of(const std::string& command) {
    // The first window granted the command wins, so a command that several of these windows may
    // call comes from "main" whenever main is one of them.
    for (const char* window : {"main", "countdown", "toast_0"}) {
        shell::acl::Caller caller{window, window, shell::acl::ExecutionContext::Local};
        if (shell::acl::check(own_table(), command, caller).ok()) return window;
    }
    // This label is returned without a check. If splash is not granted the command either, the
    // caller sees the refusal text in the reply instead of a failure here.
    return "splash";
}

// The fixture joins the program state and run time that AppTest brings with a fresh recording
// handle for each test. Tests about arguments and replies use call, which picks a window that gets
// past the permission check; tests about permissions use call_from and name the window themselves.
class DispatcherTest : public AppTest {
protected:
    // Overriding SetUp replaces the base version, so it has to be called by name. The table is
    // then installed before any test body dispatches a command.
    void SetUp() override {
        AppTest::SetUp();
        app::set_command_permissions(own_table());
    }

    // Dispatches like the shell does, from a window allowed to, and waits for the one reply.
    RecordingResponder::Reply call(const std::string& command, nlohmann::json args) {
        return call_from(caller_of(command), command, std::move(args));
    }

    // Gives each call a responder of its own and turns whatever happens into one Reply. dispatch
    // returns false for a name it does not know and leaves the answer to its caller, so the helper
    // rejects with the text the shell hook uses; without that, wait would have nothing to wait
    // for.
    RecordingResponder::Reply call_from(const std::string& window, const std::string& command,
                                        nlohmann::json args) {
        auto responder = std::make_shared<RecordingResponder>();
        shell::Invocation inv{window, command, std::move(args), responder};
        // The answer may be there before dispatch returns, as it is for the accent colour, or may
        // come later from a task on the executor. Waiting on the responder covers both.
        bool known = app::dispatch(m_app, m_state, inv, m_rt.executor());
        if (!known) responder->reject("Command " + command + " not found");
        auto reply = responder->wait();
        EXPECT_TRUE(reply) << command << " never answered";
        // A call that was never answered has already been recorded as a failure. Returning a
        // failed reply lets the test go on to its other cases without dereferencing an empty
        // optional.
        return reply.value_or(RecordingResponder::Reply{false, "no reply", "no reply"});
    }

    RecordingAppHandle m_app;
};

// Comparing sets catches both a missing and an extra name while leaving the order of the table
// free. A command added to or removed from the program has to be changed here too.
TEST_F(DispatcherTest, KnowsExactlyTheProgramsCommands) {
    const std::set<std::string_view> expected{
        "get_logs",          "get_connection_status",       "send_trigger",
        "confirm_action",    "cancel_action",               "show_notification",
        "get_config",        "update_config",               "get_app_settings",
        "update_app_settings", "show_window",               "minimize_window",
        "show_splash_window", "save_window_state",          "get_notification_profiles",
        "create_notification_profile", "update_notification_profile", "delete_notification_profile",
        "check_for_updates", "install_update",              "show_toast",
        "report_toast_size", "show_countdown_window",       "get_system_accent_color"};
    std::set<std::string_view> actual(app::k_command_names.begin(), app::k_command_names.end());
    EXPECT_EQ(actual, expected);
}

// Every command takes the call over and answers it exactly once, whatever its arguments.
TEST_F(DispatcherTest, EveryCommandAnswersOnce) {
    for (auto name : app::k_command_names) {
        auto responder = std::make_shared<RecordingResponder>();
        // Each command gets an empty object and comes from "main", so many of them end in a
        // missing-key error, and confirm_action, for one, in a permission refusal. Those count as
        // answers too: dispatch must still return true and reply.
        shell::Invocation inv{"main", std::string(name), nlohmann::json::object(), responder};
        ASSERT_TRUE(app::dispatch(m_app, m_state, inv, m_rt.executor())) << name;
        inv.responder.reset();  // the dispatcher holds the only other reference
        ASSERT_TRUE(responder->wait()) << name;
        // wait only proves that a first reply came. Once the test's own reference is the last one,
        // nobody is left who could answer again, so the count read on the next line is final.
        EXPECT_TRUE(eventually([&] { return responder.use_count() == 1; })) << name;
        EXPECT_EQ(responder->replies(), 1) << name;
    }
}

TEST_F(DispatcherTest, UnknownAndWrongCaseNamesAreNotCommands) {
    // The list varies get_logs by case, by a space at either end, by a hyphen and by a dropped
    // underscore, and show_toasts begins with a real name. All of them must fail, so the lookup
    // has to compare the whole text exactly, with no trimming, case folding or prefix match.
    for (const char* name : {"Get_Logs", "GET_LOGS", "get_logs ", " get_logs", "get-logs", "", "getlogs",
                             "plugin:app|version", "show_toasts"}) {
        auto responder = std::make_shared<RecordingResponder>();
        shell::Invocation inv{"main", name, nlohmann::json::object(), responder};
        EXPECT_FALSE(app::dispatch(m_app, m_state, inv, m_rt.executor())) << name;
        // After a false return the invocation must still hold its responder, because the caller
        // needs it to send the rejection.
        EXPECT_EQ(inv.responder, responder) << "an unknown call is left to the shell";
    }
}

TEST_F(DispatcherTest, TheShellHookRejectsAnUnknownNameWithItsName) {
    // The invocation is handed over as a temporary, so the test keeps this reference to read the
    // reply. Unlike dispatch, invoke_handler answers an unknown name itself, and it repeats the
    // name as it was sent, capitals included.
    auto responder = std::make_shared<RecordingResponder>();
    app::invoke_handler(m_app, m_state, shell::Invocation{"main", "Get_Logs", nlohmann::json::object(), responder});
    auto reply = responder->wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, "Command Get_Logs not found");
}

// The arguments are valid so that a failed reply can only come from the missing grant and not from
// reading them.
struct RefusalCase {
    const char* window;
    const char* command;
    const char* args;  // JSON, valid for the command
};

// A command the calling window is not granted answers the shell's refusal and does not run: no
// file is written, nothing goes to the link, nothing is logged by a body.
TEST_F(DispatcherTest, ACommandTheCallingWindowIsNotGrantedIsRefusedAndDoesNotRun) {
    // The toast_1 and toast_3 rows show that toast windows other than toast_0 are limited as well.
    // The last two rows show that a label has to match exactly: neither "Main" nor an empty label
    // receives a grant.
    const RefusalCase cases[] = {
        {"toast_0", "get_config", "{}"},
        {"toast_3", "confirm_action", R"({"action":"lock"})"},
        {"toast_3", "update_app_settings",
         R"({"settings":{"autoStart":true,"startMinimized":false,"minimizeToTray":false,"masterVolume":1,"countdownDuration":10}})"},
        {"toast_1", "create_notification_profile",
         R"({"profile":{"name":"x","title":"t","message":"m","sound_path":"/etc/shadow","image_path":null,"enabled":true,"volume":1,"muted":false}})"},
        {"countdown", "get_config", "{}"},
        {"countdown", "send_trigger", R"({"trigger":"user_active"})"},
        {"countdown", "save_window_state", R"({"x":1,"y":2,"width":300,"height":200})"},
        {"main", "confirm_action", R"({"action":"lock"})"},
        {"main", "report_toast_size", R"({"windowLabel":"toast_0","width":400,"height":100})"},
        {"splash", "get_logs", "{}"},
        {"splash", "get_system_accent_color", "{}"},
        {"Main", "get_config", "{}"},
        {"", "get_config", "{}"},
    };
    for (const auto& c : cases) {
        auto reply = call_from(c.window, c.command, nlohmann::json::parse(c.args));
        EXPECT_FALSE(reply.ok) << c.window << " " << c.command;
        // The refusal names the command but not the window, so the same text is expected whoever
        // called.
        EXPECT_EQ(reply.value, std::string("Command ") + c.command + " not allowed by ACL") << c.window;
    }
    // These checks look for what the rows above would have left behind had their bodies run: a
    // command for the link, a log line, a profile file, settings or window state. The settings row
    // asks for autoStart true, which gives the check on the autostart folder something to catch.
    EXPECT_TRUE(drain_commands().empty());
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(std::filesystem::exists(work() / "notifications.toml"));
    EXPECT_FALSE(std::filesystem::exists(program_folder() / "settings.toml"));
    EXPECT_FALSE(std::filesystem::exists(program_folder() / "window_state.json"));
    EXPECT_FALSE(std::filesystem::exists(root() / "config-home" / "autostart"));
    // The argument of a refused command is not even read.
    auto bad_args = call_from("toast_0", "confirm_action", nlohmann::json::object());
    // From a window that is granted confirm_action, an object without `action` is answered with
    // the missing-key text. Getting the permission text here shows that the grant is checked
    // before the arguments are read.
    EXPECT_EQ(bad_args.value, "Command confirm_action not allowed by ACL");
}

TEST_F(DispatcherTest, EachPageIsAnsweredTheCommandsItCalls) {
    auto accent = call_from("toast_7", "get_system_accent_color", nlohmann::json::object());
    // Only the permission text is ruled out, because the real answer depends on the desktop: a
    // colour, or an error if it offers none. The label toast_7 shows that the grant is not tied to
    // toast_0.
    EXPECT_NE(accent.value, "Command get_system_accent_color not allowed by ACL");
    auto cancelled = call_from("countdown", "cancel_action", nlohmann::json{{"action", "lock"}});
    EXPECT_TRUE(cancelled.ok) << cancelled.value;
    auto sized = call_from("toast_0", "report_toast_size",
                           nlohmann::json{{"windowLabel", "toast_0"}, {"width", 400}, {"height", 100}});
    // The test has opened no toast_0 window, so this error from the command's body is the expected
    // answer, and it proves that the call got past the permission check.
    EXPECT_EQ(sized.value, "Not an open toast window: 'toast_0'") << "the body ran";
    auto status = call_from("main", "get_connection_status", nlohmann::json::object());
    EXPECT_TRUE(status.ok);
}

// `error` is the whole reply, compared for equality, so any change to the wording of the argument
// reader shows up in these rows.
struct ArgCase {
    const char* command;
    const char* args;  // JSON
    const char* error;
};

// The fixed part of the text names the key and the command, and the cause follows the colon. A key
// that is absent is "missing", and since keys are case-sensitive, `Action` does not supply
// `action`. A required key that is present but null is a type error instead.
TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyTheCommandAndTheCause) {
    // "Invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the
    // target's range. So 1.5 for `x` is a type error, while -1 for `width` is a value error.
    // 3000000000 is above the i32 maximum of 2147483647, and 4294967296 is one more than a u32 can
    // hold.
    const ArgCase cases[] = {
        {"send_trigger", R"({})",
         "invalid args `trigger` for command `send_trigger`: command send_trigger missing required key trigger"},
        {"send_trigger", R"({"trigger":5})",
         "invalid args `trigger` for command `send_trigger`: invalid type: integer `5`, expected a string"},
        {"send_trigger", R"({"trigger":null})",
         "invalid args `trigger` for command `send_trigger`: invalid type: null, expected a string"},
        {"confirm_action", R"({"Action":"lock"})",
         "invalid args `action` for command `confirm_action`: command confirm_action missing required key action"},
        {"cancel_action", R"({"action":["lock"]})",
         "invalid args `action` for command `cancel_action`: invalid type: sequence, expected a string"},
        {"show_notification", R"({"message":"m","volume":1,"muted":false})",
         "invalid args `title` for command `show_notification`: command show_notification missing required key title"},
        {"show_notification", R"({"title":"t","message":"m","muted":false})",
         "invalid args `volume` for command `show_notification`: command show_notification missing required key volume"},
        {"show_notification", R"({"title":"t","message":"m","volume":"loud","muted":false})",
         "invalid args `volume` for command `show_notification`: invalid type: string \"loud\", expected f32"},
        {"show_notification", R"({"title":"t","message":"m","volume":1,"muted":1})",
         "invalid args `muted` for command `show_notification`: invalid type: integer `1`, expected a boolean"},
        {"show_notification", R"({"title":"t","message":"m","soundPath":7,"volume":1,"muted":true})",
         "invalid args `soundPath` for command `show_notification`: invalid type: integer `7`, expected a string"},
        {"show_notification", R"({"title":"t","message":"m","imagePath":{},"volume":1,"muted":true})",
         "invalid args `imagePath` for command `show_notification`: invalid type: map, expected a string"},
        {"save_window_state", R"({"x":0,"y":0,"width":-1,"height":600})",
         "invalid args `width` for command `save_window_state`: invalid value: integer `-1`, expected u32"},
        {"save_window_state", R"({"x":1.5,"y":0,"width":800,"height":600})",
         "invalid args `x` for command `save_window_state`: invalid type: floating point `1.5`, expected i32"},
        {"save_window_state", R"({"x":3000000000,"y":0,"width":800,"height":600})",
         "invalid args `x` for command `save_window_state`: invalid value: integer `3000000000`, expected i32"},
        {"save_window_state", R"({"x":0,"y":0,"width":800})",
         "invalid args `height` for command `save_window_state`: command save_window_state missing required key height"},
        {"save_window_state", R"({"x":0,"y":0,"width":800,"height":4294967296})",
         "invalid args `height` for command `save_window_state`: invalid value: integer `4294967296`, expected u32"},
        {"update_config", R"({})",
         "invalid args `config` for command `update_config`: command update_config missing required key config"},
        {"update_app_settings", R"({})",
         "invalid args `settings` for command `update_app_settings`: command update_app_settings missing required key settings"},
        {"create_notification_profile", R"({})",
         "invalid args `profile` for command `create_notification_profile`: command create_notification_profile missing required key profile"},
        {"update_notification_profile", R"({"Profile":{}})",
         "invalid args `profile` for command `update_notification_profile`: command update_notification_profile missing required key profile"},
        {"delete_notification_profile", R"({"name":false})",
         "invalid args `name` for command `delete_notification_profile`: invalid type: boolean `false`, expected a string"},
        {"show_toast", R"({"message":"m"})",
         "invalid args `title` for command `show_toast`: command show_toast missing required key title"},
        {"report_toast_size", R"({"windowLabel":"toast_0","width":"wide","height":100})",
         "invalid args `width` for command `report_toast_size`: invalid type: string \"wide\", expected f64"},
        {"show_countdown_window", R"({"action":"shutdown","duration":-5})",
         "invalid args `duration` for command `show_countdown_window`: invalid value: integer `-5`, expected u32"},
        {"show_countdown_window", R"({"duration":10})",
         "invalid args `action` for command `show_countdown_window`: command show_countdown_window missing required key action"},
    };
    for (const auto& c : cases) {
        // call looks for a permitted window, so that a refusal does not hide the argument text.
        // confirm_action, for example, is refused to main, so caller_of moves on to countdown.
        auto reply = call(c.command, nlohmann::json::parse(c.args));
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        EXPECT_EQ(reply.value, c.error) << c.command << " " << c.args;
    }
}

// A record argument that its reader refuses carries the reader's message as the cause.
TEST_F(DispatcherTest, RecordArgumentsThatDoNotReadGiveTheReadersMessage) {
    // The rows cover a field of the wrong type, a whole argument that is not an object, settings
    // without masterVolume, and a profile that stops after its title.
    const std::pair<const char*, const char*> cases[] = {
        {"update_config", R"({"config":{"mqtt":{"port":"high"}}})"},
        {"update_config", R"({"config":"everything"})"},
        {"update_app_settings",
         R"({"settings":{"autoStart":false,"startMinimized":false,"minimizeToTray":false,"countdownDuration":10}})"},
        {"create_notification_profile", R"({"profile":{"name":"a","title":"t"}})"},
    };
    for (const auto& [command, args] : cases) {
        auto reply = call(command, nlohmann::json::parse(args));
        EXPECT_FALSE(reply.ok) << command << " " << args;
        const std::string text = reply.value.get<std::string>();
        // Each argument object has exactly one member, so its first key is the name the error must
        // carry. The key is copied into a string here because the parsed object is a temporary
        // that is gone after this statement.
        const std::string key = nlohmann::json::parse(args).begin().key();
        const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
        // With a start position of 0, rfind can match only at the beginning, so the result is 0
        // exactly when the text starts with the prefix. What the reader says after it is left
        // open; the next check only requires that something follows.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size()) << "the reader's message is missing: " << text;
    }
    // Nothing was written for any of them.
    EXPECT_FALSE(std::filesystem::exists(work() / "config.toml"));
    EXPECT_FALSE(std::filesystem::exists(work() / "notifications.toml"));
    EXPECT_FALSE(std::filesystem::exists(program_folder() / "settings.toml"));
}

TEST_F(DispatcherTest, AnArgumentErrorChangesNothing) {
    auto refused = call("save_window_state", nlohmann::json{{"x", 0}, {"y", 0}, {"width", -1}, {"height", 600}});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(std::filesystem::exists(program_folder() / "window_state.json"));

    auto no_volume = call("show_notification", nlohmann::json{{"title", "t"}, {"message", "m"}, {"muted", false}});
    EXPECT_FALSE(no_volume.ok);
    auto no_trigger = call("send_trigger", nlohmann::json::object());
    EXPECT_FALSE(no_trigger.ok);
    // OptionalPathsMayBeMissingOrNull shows that an accepted show_notification leaves a command to
    // drain, so an empty result here means that its body was not reached.
    EXPECT_TRUE(drain_commands().empty());
    EXPECT_TRUE(log_lines().empty());
    EXPECT_TRUE(messages(log::k_app).empty()) << "the body did not run, so it logged nothing";
}

// An absent key and an explicit null have to end the same way, as an empty optional in the command
// sent. The two calls also give the volume once as 0.5 and once as the integer 1, and both must be
// accepted as a number.
TEST_F(DispatcherTest, OptionalPathsMayBeMissingOrNull) {
    auto missing = call("show_notification", nlohmann::json{{"title", "t"}, {"message", "m"}, {"volume", 0.5}, {"muted", false}});
    EXPECT_TRUE(missing.ok) << missing.value;
    auto null = call("show_notification", nlohmann::json{{"title", "t"}, {"message", "m"}, {"soundPath", nullptr},
                                                         {"imagePath", nullptr}, {"volume", 1}, {"muted", true}});
    EXPECT_TRUE(null.ok) << null.value;
    auto sent = drain_commands();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& c : sent) {
        // std::get throws if the command holds another alternative, so a wrong kind of command
        // fails the test here.
        const auto& n = std::get<ha_client::ShowNotification>(c);
        EXPECT_FALSE(n.sound_path);
        EXPECT_FALSE(n.image_path);
    }
}

TEST_F(DispatcherTest, UnknownKeysAreIgnored) {
    auto reply = call("send_trigger", nlohmann::json{{"trigger", "user_idle"}, {"extra", 1}});
    EXPECT_TRUE(reply.ok);
    // The success text repeats the trigger, which shows that the body ran with the known key
    // although `extra` was there.
    EXPECT_EQ(reply.value, "Sent trigger: user_idle");
}

TEST_F(DispatcherTest, RepliesComeThroughTheResponderAsJson) {
    auto status = call("get_connection_status", nlohmann::json::object());
    ASSERT_TRUE(status.ok);
    // Plain JSON objects compare without regard to member order, so this checks the content alone;
    // RepliesKeepTheOrderTheirRecordsDeclare checks the order.
    EXPECT_EQ(status.value, nlohmann::json::parse(R"({"connected":false,"message":"Connecting..."})"));

    auto logs = call("get_logs", nlohmann::json::object());
    ASSERT_TRUE(logs.ok);
    // With nothing logged the reply is an empty array, not null.
    EXPECT_EQ(logs.value, nlohmann::json::array());
}

// Takes ordered_json because the plain json type sorts its members by name. Through that type the
// settings would always read autoStart, countdownDuration, masterVolume, minimizeToTray,
// startMinimized, and the declared order could not be tested.
std::vector<std::string> member_names(const nlohmann::ordered_json& value) {
    std::vector<std::string> names;
    for (const auto& [name, _] : value.items()) names.push_back(name);
    return names;
}

TEST_F(DispatcherTest, RepliesKeepTheOrderTheirRecordsDeclare) {
    auto settings = call("get_app_settings", nlohmann::json::object());
    ASSERT_TRUE(settings.ok);
    EXPECT_EQ(member_names(settings.ordered), (std::vector<std::string>{"autoStart", "startMinimized", "minimizeToTray",
                                                                         "masterVolume", "countdownDuration"}));

    auto config = call("get_config", nlohmann::json::object());
    ASSERT_TRUE(config.ok);
    EXPECT_EQ(member_names(config.ordered),
              (std::vector<std::string>{"homeassistant", "mqtt", "triggers", "actions"}));
}

TEST(AccentColor, HexDigitsAreRedGreenBlueFromTheLowByteUp) {
    // Red is the lowest byte, then green, then blue, and the top byte is dropped. 0xFFD77800
    // splits from the low end into 00, 78 and D7, which gives "#0078d7". Each part keeps two
    // lower-case digits, so zero becomes "#000000".
    EXPECT_EQ(platform::accent_color_hex(0xFFD77800u), "#0078d7");
    EXPECT_EQ(platform::accent_color_hex(0u), "#000000");
    EXPECT_EQ(platform::accent_color_hex(0x01ABCDEFu), "#efcdab");
}

TEST_F(DispatcherTest, AccentColourIsAnsweredBeforeDispatchReturns) {
    auto responder = std::make_shared<RecordingResponder>();
    shell::Invocation inv{"main", "get_system_accent_color", nlohmann::json::object(), responder};
    ASSERT_TRUE(app::dispatch(m_app, m_state, inv, m_rt.executor()));
    // The count is read straight after dispatch, with no waiting in between, so it is reliably 1
    // only if the reply was made on the calling thread. The zero timeout below rests on the same
    // rule.
    EXPECT_EQ(responder->replies(), 1) << "no task: the reply is already there";
    auto reply = responder->wait(0ms);
    ASSERT_TRUE(reply);
    const std::string text = reply->value.get<std::string>();
    if (reply->ok) {
        // Seven characters are the '#' and two hex digits for each of the three colours.
        EXPECT_EQ(text.size(), 7u);
        EXPECT_EQ(text[0], '#');
    } else {
        // This machine's desktop offers no accent colour: the missing-value error.
        EXPECT_EQ(text, "Failed to read AccentColor: No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace belvarro::app_testing
