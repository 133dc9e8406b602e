// Device identity, discovery configurations and the small text rules of the link, without a
// broker.

#include "ha_client/discovery.h"
#include "ha_client/device.h"
#include "ha_client/ha_client.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <regex>

namespace ha = belvarro::ha_client;
using nlohmann::json;

namespace {

// The device block expected for the host "Office PC", shared by the four byte-for-byte
// expectations below. Its keys stand in alphabetical order because nlohmann::json sorts them, so a
// field added to the block has to be slotted in by its name, not appended.
const std::string k_device =
    R"({"identifiers":["pc_office_pc"],"manufacturer":"Home Assistant Ostrime","model":"Desktop Computer","name":"PC Office PC","sw_version":"1.0.0"})";
const std::string k_origin = R"({"name":"HA Ostrime","sw":"1.0.0","url":"https://quorvel.gg/belvarro"})";

// An id is "pc_" plus the lower-cased host name with each blank turned into "_": two blanks give
// two underscores, while "-", "." and "_" stay. Lower-casing must cover all of Unicode and look at
// context, since a capital sigma at the end of a word becomes "ς" and elsewhere "σ".
TEST(DeviceId, FromHostNames) {
    struct Case {
        std::string host, id;
    } cases[] = {
        {"Office PC", "pc_office_pc"},
        {"DESKTOP-AB12", "pc_desktop-ab12"},
        {"two  blanks", "pc_two__blanks"},
        {"ÄRGER-PC", "pc_ärger-pc"},
        {"İSTANBUL", "pc_i\xcc\x87stanbul"},   // full mapping: i + combining dot above
        {"ΟΔΟΣ", "pc_οδος"},                  // final sigma
        {"a.b_c", "pc_a.b_c"},
    };
    for (const auto& c : cases) EXPECT_EQ(ha::make_device_id(c.host), c.id) << c.host;
}

TEST(DeviceId, InvalidHostNameBytesBecomeReplacementCharacters) {
    // The byte 0xFF never occurs in UTF-8, so it alone is replaced by U+FFFD (EF BF BD in UTF-8)
    // and the text on both sides survives.
    EXPECT_EQ(ha::to_valid_utf8("pc\xff" "x"), "pc\xef\xbf\xbdx");
    EXPECT_EQ(ha::to_valid_utf8("\xe2\x82"), "\xef\xbf\xbd");  // a cut-off sequence is one U+FFFD
    EXPECT_EQ(ha::to_valid_utf8("ok ✓"), "ok ✓");
}

TEST(DeviceId, TheLongestHostNameIsRead) {
    // In a UTS namespace of a child process of its own, so the machine's name stays as it is.
    const std::string longest(HOST_NAME_MAX, 'h');
    // The child reports through this pipe, because a gtest expectation that failed there would be
    // recorded only in the child's copy of the test state.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Stays "skip" if the child may not make its own namespace or set the name in it; the
        // parent then skips the test instead of failing it.
        std::string answer = "skip";
        // sethostname takes a length, so the name can fill all HOST_NAME_MAX bytes. A reader whose
        // buffer leaves no room for the terminating zero would fail or cut the name at exactly
        // this length.
        if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(longest.data(), longest.size()) == 0) {
            auto read = ha::read_host_name();
            answer = read ? "ok " + *read : "error " + read.error().message();
        }
        // After this write the child leaves with _exit, which runs none of the exit handlers and
        // static destructors it inherited from the test process.
        [[maybe_unused]] auto n = ::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[256];
    // The read returns 0 only when every write end is closed. That is why the parent closes its
    // own copy first; otherwise this loop would block for good after the child's answer.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (answer == "skip") GTEST_SKIP() << "no UTS namespace here (needs root)";
    EXPECT_EQ(answer, "ok " + longest);
}

// Two spellings of one device live side by side: "pc_box.lan" keeps its dot in the command and
// availability topics and in the device's identifiers, while discovery topics, object ids and
// unique ids use "pc_box_lan".
TEST(Discovery, IdsAreOnesHomeAssistantAcceptsWhileCommandTopicsKeepTheNames) {
    const std::string device = ha::make_device_id("box.lan");
    EXPECT_EQ(device, "pc_box.lan");
    EXPECT_EQ(ha::connectivity_config_topic(device), "homeassistant/binary_sensor/pc_box_lan/status/config");
    EXPECT_EQ(ha::button_config_topic(device, "lock"), "homeassistant/button/pc_box_lan/lock/config");
    EXPECT_EQ(ha::event_config_topic(device, "user_idle"), "homeassistant/sensor/pc_box_lan/user_idle_event/config");
    EXPECT_EQ(ha::profile_config_topic(device, "Front door"), "homeassistant/button/pc_box_lan/notify_Front_door/config");
    EXPECT_EQ(ha::command_topic(device, "lock"), "pc_box.lan/command/lock");
    EXPECT_EQ(ha::availability_topic(device), "pc_box.lan/state");

    auto button = ha::profile_button_config("box.lan", device, "Front door", "Door");
    EXPECT_EQ(button["object_id"], "pc_box_lan_notify_Front_door");
    EXPECT_EQ(button["unique_id"], "pc_box_lan_notify_Front_door");
    // The same profile appears as "Front door" here and as "Front_door" in the object id; the
    // command topic needs the unchanged name.
    EXPECT_EQ(button["command_topic"], "pc_box.lan/command/notify_Front door");
    EXPECT_EQ(button["availability_topic"], "pc_box.lan/state");
    EXPECT_EQ(button["device"]["identifiers"], json::array({"pc_box.lan"}));
    // Replacement goes by character, not by byte: "ä" takes two bytes in UTF-8 but leaves one "_".
    // The hyphen is kept in an object id.
    EXPECT_EQ(ha::connectivity_config("ÄRGER-PC", ha::make_device_id("ÄRGER-PC"))["object_id"], "pc__rger-pc_status");

    // An entity id holds only lower-case letters, digits and single "_" inside: the object id as
    // Home Assistant turned it into one.
    struct Case {
        // Entity ids are stricter than object ids. "pc__rger-pc_status" becomes
        // "pc_rger_pc_status": the hyphen turns into "_" and the double "_" shrinks to one, and
        // "Front_door" loses its capital. The cases pick buttons and sensors by index, so
        // reordering those tables breaks them.
        json config;
        std::string entity_id;
    } cases[] = {
        {button, "button.pc_box_lan_notify_front_door"},
        {ha::connectivity_config("ÄRGER-PC", ha::make_device_id("ÄRGER-PC")), "binary_sensor.pc_rger_pc_status"},
        {ha::button_config("DESKTOP-AB12", ha::make_device_id("DESKTOP-AB12"), ha::k_command_buttons[4]),
         "button.pc_desktop_ab12_test_notify"},
        {ha::event_config("_x_", ha::make_device_id("_x_"), ha::k_event_sensors[3]), "sensor.pc_x_screen_unlocked_event"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.config["default_entity_id"], c.entity_id) << c.config["object_id"];
}

// Whole strings are compared, so key order, missing blanks and every constant are pinned; any
// change to a configuration has to be made here too.
TEST(Discovery, OfficePcExamplesByteForByte) {
    EXPECT_EQ(ha::connectivity_config_topic("pc_office_pc"), "homeassistant/binary_sensor/pc_office_pc/status/config");
    // This sensor has no availability_topic, unlike the buttons and event sensors: it reads the
    // state topic as its own value, so "offline" shows as off and not as unavailable. With a null
    // name, Home Assistant uses the device's name.
    EXPECT_EQ(ha::compact(ha::connectivity_config("Office PC", "pc_office_pc")),
              R"({"default_entity_id":"binary_sensor.pc_office_pc_status","device":)" + k_device +
                  R"(,"device_class":"connectivity","icon":"mdi:desktop-tower","name":null,"object_id":"pc_office_pc_status","origin":)" +
                  k_origin +
                  R"(,"payload_off":"offline","payload_on":"online","qos":1,"state_topic":"pc_office_pc/state","unique_id":"pc_office_pc_status"})");

    EXPECT_EQ(ha::button_config_topic("pc_office_pc", "shutdown"), "homeassistant/button/pc_office_pc/shutdown/config");
    // A command button sends its own word, here "shutdown", both as the last topic level and as
    // the payload.
    EXPECT_EQ(ha::compact(ha::button_config("Office PC", "pc_office_pc", ha::k_command_buttons[0])),
              R"({"availability_topic":"pc_office_pc/state","command_topic":"pc_office_pc/command/shutdown","default_entity_id":"button.pc_office_pc_shutdown","device":)" +
                  k_device + R"(,"icon":"mdi:power","name":"Shutdown","object_id":"pc_office_pc_shutdown","origin":)" +
                  k_origin + R"(,"payload_press":"shutdown","qos":1,"unique_id":"pc_office_pc_shutdown"})");

    EXPECT_EQ(ha::profile_config_topic("pc_office_pc", "alarm"), "homeassistant/button/pc_office_pc/notify_alarm/config");
    // Each profile button sends the same payload, "trigger", so only the topic tells which profile
    // was pressed.
    EXPECT_EQ(ha::compact(ha::profile_button_config("Office PC", "pc_office_pc", "alarm", "Door opened")),
              R"({"availability_topic":"pc_office_pc/state","command_topic":"pc_office_pc/command/notify_alarm","default_entity_id":"button.pc_office_pc_notify_alarm","device":)" +
                  k_device +
                  R"(,"entity_category":"config","icon":"mdi:bell-ring","name":"Notify: Door opened","object_id":"pc_office_pc_notify_alarm","origin":)" +
                  k_origin + R"(,"payload_press":"trigger","qos":1,"unique_id":"pc_office_pc_notify_alarm"})");

    EXPECT_EQ(ha::event_config_topic("pc_office_pc", "user_idle"), "homeassistant/sensor/pc_office_pc/user_idle_event/config");
    // The "_event" ending belongs to the ids and the discovery topic only; the state topic ends in
    // plain "user_idle". The template picks the "timestamp" key, which trigger_payload must
    // therefore keep writing.
    EXPECT_EQ(ha::compact(ha::event_config("Office PC", "pc_office_pc", ha::k_event_sensors[1])),
              R"({"availability_topic":"pc_office_pc/state","default_entity_id":"sensor.pc_office_pc_user_idle_event","device":)" +
                  k_device +
                  R"(,"icon":"mdi:account-clock","name":"User Idle Event","object_id":"pc_office_pc_user_idle_event","origin":)" +
                  k_origin +
                  R"(,"qos":1,"state_topic":"pc_office_pc/trigger/user_idle","unique_id":"pc_office_pc_user_idle_event","value_template":"{{ value_json.timestamp }}"})");
}

TEST(Discovery, TitlesAreEscapedOnlyAsJsonRequires) {
    auto text = ha::compact(ha::profile_button_config("Büro", "pc_büro", "a/b", "Say \"hi\" \\ ✓\n"));
    EXPECT_NE(text.find(R"("name":"Notify: Say \"hi\" \\ ✓\n")"), std::string::npos) << text;
    // A "/" in a profile name is not escaped and so adds a level to the command topic.
    EXPECT_NE(text.find(R"("command_topic":"pc_büro/command/notify_a/b")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"PC Büro")"), std::string::npos) << text;
}

// Fractions are written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 250 ms
// gives ".250", but 123456700 ns does not fit in six digits and gives ".123456700", zeros
// included.
TEST(TriggerMessage, TimestampFractionsAndKeys) {
    using namespace std::chrono;
    const sys_seconds whole = sys_days{year{2026} / 12 / 16} + hours{7} + minutes{5} + seconds{9};
    struct Case {
        nanoseconds fraction;
        std::string text;
    } cases[] = {
        {nanoseconds{0}, "2026-12-16T07:05:09+00:00"},
        {milliseconds{250}, "2026-12-16T07:05:09.250+00:00"},
        {microseconds{123456}, "2026-12-16T07:05:09.123456+00:00"},
        {nanoseconds{123456700}, "2026-12-16T07:05:09.123456700+00:00"},
    };
    for (const auto& c : cases) {
        // The sum is in nanoseconds and is cast to the system clock's own unit, which may be
        // coarser. The finest case is a multiple of 100 ns, so it survives a clock with ticks of
        // that size.
        auto at = time_point_cast<system_clock::duration>(whole + c.fraction);
        EXPECT_EQ(ha::rfc3339_utc(at), c.text);
    }
    // The payload's keys are sorted as well, and a whole second carries no fraction.
    EXPECT_EQ(ha::trigger_payload("pc_x", "user_active", time_point_cast<system_clock::duration>(whole)),
              R"({"device":"pc_x","timestamp":"2026-12-16T07:05:09+00:00","trigger":"user_active"})");
}

// The word is what follows the last "/": "pc/command/notify_a/b" gives "b", a topic without "/"
// gives itself, and one ending in "/" gives an empty word.
TEST(CommandWords, TopicsAndTrimming) {
    EXPECT_EQ(ha::command_word("pc/command/shutdown"), "shutdown");
    EXPECT_EQ(ha::command_word("pc/command/notify_a/b"), "b");
    EXPECT_EQ(ha::command_word("plain"), "plain");
    EXPECT_EQ(ha::command_word("pc/command/"), "");
    // Trimming covers Unicode blanks such as U+00A0 and U+3000 as well as ASCII ones, but only at
    // the ends; text made only of blanks becomes empty.
    EXPECT_EQ(ha::trim_unicode_whitespace(" \t\u00a0alarm\u3000\n"), "alarm");
    EXPECT_EQ(ha::trim_unicode_whitespace("\u2003"), "");
    EXPECT_EQ(ha::trim_unicode_whitespace("a b"), "a b");
}

}  // namespace
