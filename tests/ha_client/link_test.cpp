// The whole link against a real mosquitto broker, with a second client in Home Assistant's part.

#include "ha_client/link_harness.h"

#include "ha_client/discovery.h"
#include "ha_client/mqtt_client.h"
#include "notifications_config/notifications_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

using namespace std::chrono_literals;
namespace ha = belvarro::ha_client;
using belvarro::testing::HaClient;
using belvarro::testing::LinkHarness;
using belvarro::testing::Message;
using nlohmann::json;

namespace {

const std::string k_profiles = R"([profiles.alarm]
name = "alarm"
title = "Door opened"
message = "Someone is at the door"
enabled = true
volume = 0.5
muted = false

[profiles.quiet]
name = "quiet"
title = "Quiet"
message = "Disabled profile"
enabled = false
)";

// Checks a configuration the way Home Assistant's MQTT discovery reads it; returns what is wrong.
std::string discovery_problem(const Message& m) {
    static const std::regex topic_re(
        R"(^homeassistant/(binary_sensor|button|sensor)/(?:([a-zA-Z0-9_-]+)/)?([a-zA-Z0-9_-]+)/config$)");
    // What an entity id may be: its component, ".", then lower-case letters and digits in words
    // joined by single "_".
    static const std::regex entity_id_re(R"(^[a-z_]+\.[a-z0-9]+(_[a-z0-9]+)*$)");
    std::smatch match;
    if (!std::regex_match(m.topic, match, topic_re)) return "topic " + m.topic;
    if (m.qos != 1) return "not QoS 1: " + m.topic;
    json j = json::parse(m.payload, nullptr, false);
    if (!j.is_object()) return "payload is not one JSON object";
    if (j.dump() != m.payload) return "not compact or keys not in byte order";
    const std::string component = match[1];
    if (component == "button") {
        if (!j.contains("command_topic") || j["command_topic"].get<std::string>().find_first_of("+#") != std::string::npos)
            return "button without a valid command_topic";
    } else {
        if (!j.contains("state_topic")) return "sensor without state_topic";
        if (j.value("entity_category", "") == "config") return "sensor with entity_category config";
    }
    if (!j["device"].contains("identifiers")) return "device without identifiers";
    if (!j["origin"].contains("name")) return "origin without name";
    // The entity id comes from default_entity_id (Home Assistant 2026.4 and later), object_id
    // before that; an entity id of another component, or not one at all, is not taken.
    const std::string entity = j.value("default_entity_id", "");
    if (!std::regex_match(entity, entity_id_re) || entity.rfind(component + ".", 0) != 0) {
        return "default_entity_id " + entity;
    }
    if (!j.contains("object_id")) return "no object_id";
    // Buttons and event sensors follow the PC's availability with Home Assistant's default
    // payloads, "online" and "offline"; the connectivity sensor is that availability, and the
    // device's own entity (a null name).
    const std::string state = j["device"]["identifiers"][0].get<std::string>() + "/state";
    for (auto key : {"availability", "availability_mode", "availability_template", "payload_available",
                     "payload_not_available"}) {
        if (j.contains(key)) return std::string("availability key ") + key;
    }
    if (component == "binary_sensor") {
        if (j.contains("availability_topic")) return "availability_topic on the connectivity sensor";
        if (!j.contains("name") || !j["name"].is_null()) return "a connectivity sensor with a name of its own";
    } else if (j.value("availability_topic", "") != state) {
        return "availability_topic is not " + state;
    }
    return {};
}

// What Home Assistant shows of a configuration: the entity id it asks for, and the name, which is
// the device's followed by the entity's own (the device's alone for a null name).
std::pair<std::string, std::string> shown_as(const std::string& payload) {
    const auto j = json::parse(payload);
    const std::string device = j["device"]["name"];
    return {j["default_entity_id"], j["name"].is_null() ? device : device + " " + j["name"].get<std::string>()};
}

std::vector<std::string> discovery_topics(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (m.topic.rfind("homeassistant/", 0) == 0) out.push_back(m.topic);
    }
    return out;
}

TEST(Link, AnnouncesTheDeviceAndActsOnHomeAssistantsButtons) {
    LinkHarness h;
    h.dir.write("notifications.toml", k_profiles);
    HaClient ha_side(h.broker.port());
    ha_side.subscribe("homeassistant/#");
    ha_side.subscribe(h.device_id + "/#");
    h.start();
    ASSERT_TRUE(h.wait_announced());
    ASSERT_TRUE(ha_side.wait_for([&](const Message& m) { return m.topic == h.topic("state"); }));

    // Discovery: every configuration readable by Home Assistant, in publishing order.
    auto messages = ha_side.messages();
    std::vector<std::string> expected = {
        "homeassistant/binary_sensor/" + h.device_id + "/status/config"};
    for (auto c : {"shutdown", "restart", "lock", "sleep", "test_notify"})
        expected.push_back("homeassistant/button/" + h.device_id + "/" + c + "/config");
    for (auto p : {"alarm", "quiet"})
        expected.push_back("homeassistant/button/" + h.device_id + "/notify_" + std::string(p) + "/config");
    for (auto e : {"user_active", "user_idle", "screen_locked", "screen_unlocked"})
        expected.push_back("homeassistant/sensor/" + h.device_id + "/" + std::string(e) + "_event/config");
    EXPECT_EQ(discovery_topics(messages), expected);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& m : messages) {
        if (m.topic.rfind("homeassistant/", 0) == 0) {
            EXPECT_EQ(discovery_problem(m), "") << m.topic;
            if (discovery_problem(m).empty()) shown.push_back(shown_as(m.payload));
        }
    }
    // Home Assistant shows the PC under its own name once, every other entity after it, with the
    // entity ids the link chose: one device prefix, then each entity's own.
    const std::string pc = "PC " + h.host_name;
    const std::vector<std::pair<std::string, std::string>> entities = {
        {"binary_sensor", "status"},  {"button", "shutdown"}, {"button", "restart"},
        {"button", "lock"},           {"button", "sleep"},    {"button", "test_notify"},
        {"button", "notify_alarm"},   {"button", "notify_quiet"}, {"sensor", "user_active_event"},
        {"sensor", "user_idle_event"}, {"sensor", "screen_locked_event"}, {"sensor", "screen_unlocked_event"}};
    const std::vector<std::string> names = {pc, pc + " Shutdown", pc + " Restart", pc + " Lock", pc + " Sleep",
                                            pc + " Test Notification", pc + " Notify: Door opened", pc + " Notify: Quiet",
                                            pc + " User Active Event", pc + " User Idle Event",
                                            pc + " Screen Locked Event", pc + " Screen Unlocked Event"};
    ASSERT_EQ(shown.size(), entities.size());
    const auto device_prefix = shown[0].first.substr(std::string("binary_sensor.").size(),
                                                   shown[0].first.size() - std::string("binary_sensor._status").size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].first, entities[i].first + "." + device_prefix + "_" + entities[i].second);
        EXPECT_EQ(shown[i].second, names[i]);
    }
    auto online = ha_side.on_topic(h.topic("state"));
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].payload, "online");
    {
        // Retained: a Home Assistant that starts later finds all of it, byte for byte as the link
        // built it (the texts themselves: discovery_test).
        HaClient late(h.broker.port(), "late-home-assistant");
        late.subscribe("homeassistant/#");
        late.subscribe(h.topic("state"));
        ASSERT_TRUE(late.wait_for([&](const Message& m) { return m.topic == h.topic("state"); }));
        ASSERT_TRUE(late.wait_for_count(expected.size() + 1));
        std::map<std::string, std::string> built{
            {ha::connectivity_config_topic(h.device_id), ha::compact(ha::connectivity_config(h.host_name, h.device_id))}};
        for (const auto& b : ha::k_command_buttons) {
            built[ha::button_config_topic(h.device_id, b.command)] = ha::compact(ha::button_config(h.host_name, h.device_id, b));
        }
        built[ha::profile_config_topic(h.device_id, "alarm")] =
            ha::compact(ha::profile_button_config(h.host_name, h.device_id, "alarm", "Door opened"));
        built[ha::profile_config_topic(h.device_id, "quiet")] =
            ha::compact(ha::profile_button_config(h.host_name, h.device_id, "quiet", "Quiet"));
        for (const auto& e : ha::k_event_sensors) {
            built[ha::event_config_topic(h.device_id, e.event)] = ha::compact(ha::event_config(h.host_name, h.device_id, e));
        }
        for (const auto& m : late.messages()) {
            EXPECT_TRUE(m.retain) << m.topic;
            if (m.topic == h.topic("state")) continue;
            EXPECT_EQ(m.payload, built[m.topic]) << m.topic;
        }
    }

    // The page learns of the connection; the log lines hold the reports without markers.
    EXPECT_TRUE(h.app.wait_for("connection-status-changed", [](const json& p) {
        return p == json{{"connected", true}, {"message", "Connected to Home Assistant"}};
    }));
    EXPECT_EQ(h.connection_status(), (ha::ConnectionStatus{true, "Connected to Home Assistant"}));
    auto lines = h.logs();
    auto at = std::find(lines.begin(), lines.end(), "Connected to Home Assistant!");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(std::next(at), lines.end());
    EXPECT_EQ(*std::next(at), "Connected to Home Assistant!");
    EXPECT_EQ(lines.front(), "Device ID: " + h.device_id);
    EXPECT_TRUE(h.app.wait_for_log_message("✓ Subscribed to command topics"));

    // A profile's button shows its toast; a disabled one shows nothing.
    ha_side.publish(h.topic("command/notify_alarm"), "trigger");
    ASSERT_TRUE(h.app.wait_for_log_message("Showing notification: Door opened - Someone is at the door"));
    ASSERT_TRUE(h.wait_until([&] { return h.app.build_requests().size() == 1; }));
    EXPECT_EQ(h.app.build_requests()[0].label, "toast_0");
    ha_side.publish(h.topic("command/notify_quiet"), "trigger");
    EXPECT_TRUE(h.app.wait_for_log_message("Notification profile 'quiet' is disabled"));

    // The test button shows the fixed test toast.
    ha_side.publish(h.topic("command/test_notify"), "test_notify");
    ASSERT_TRUE(h.app.wait_for_log_message("Showing test notification"));
    ASSERT_TRUE(h.wait_until([&] { return h.app.build_requests().size() == 2; }));
    EXPECT_NE(h.app.build_requests()[1].url.find("title=Test%20Notification"), std::string::npos);

    // A system action opens the countdown and runs nothing yet.
    ha_side.publish(h.topic("command/restart"), "restart");
    EXPECT_TRUE(h.app.wait_for("show-countdown", [](const json& p) {
        return p.dump() == R"({"action":"restart","duration":10})";
    }));
    EXPECT_TRUE(h.runner->started().empty());

    // Triggers from the Home page reach Home Assistant's event sensors.
    ASSERT_TRUE(h.send(ha::SendTrigger{"user_active"}));
    auto trigger = ha_side.wait_for_topic(h.topic("trigger/user_active"));
    ASSERT_TRUE(trigger);
    static const std::regex trigger_re(
        R"(^\{"device":"[^"]+","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","trigger":"user_active"\}$)");
    EXPECT_TRUE(std::regex_match(trigger->payload, trigger_re)) << trigger->payload;
    EXPECT_FALSE(trigger->retain);

    // A new profile gets its button and subscription; a removed one loses both.
    h.dir.write("notifications.toml", k_profiles + belvarro::testing::k_laundry_profile);
    ASSERT_TRUE(h.send(ha::RegisterProfile{"laundry"}));
    auto button = ha_side.wait_for_topic("homeassistant/button/" + h.device_id + "/notify_laundry/config");
    ASSERT_TRUE(button);
    EXPECT_EQ(discovery_problem(*button), "");
    // The command task's button is the announcement's, byte for byte, as the broker keeps it.
    EXPECT_EQ(button->payload, ha::compact(ha::profile_button_config(h.host_name, h.device_id, "laundry", "Washing done")));
    EXPECT_EQ(shown_as(button->payload),
              std::pair("button." + device_prefix + "_notify_laundry", pc + " Notify: Washing done"));
    {
        HaClient late(h.broker.port(), "late-home-assistant-2");
        late.subscribe(button->topic);
        auto kept = late.wait_for_topic(button->topic);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->retain);
        EXPECT_EQ(kept->payload, button->payload);
    }
    ASSERT_TRUE(h.log_capture.wait_for_prefix("  ✓ Published discovery for notification: laundry"));
    ha_side.publish(h.topic("command/notify_laundry"), "trigger");
    EXPECT_TRUE(h.app.wait_for_log_message("Showing notification: Washing done - Empty the machine"));
    ASSERT_TRUE(h.send(ha::UnregisterProfile{"laundry"}));
    EXPECT_TRUE(ha_side.wait_for([&](const Message& m) {
        return m.topic == "homeassistant/button/" + h.device_id + "/notify_laundry/config" && m.payload.empty();
    }));

    // A confirmed lock runs (through the recording runner) and the link goes on.
    ASSERT_TRUE(h.send(ha::ExecuteLock{}));
    ASSERT_TRUE(h.wait_until([&] { return h.runner->started().size() == 1; }));

    // A confirmed shutdown runs, publishes "offline" and ends the link; later sends fail.
    ASSERT_TRUE(h.send(ha::ExecuteShutdown{}));
    ASSERT_TRUE(h.wait_until([&] { return h.link_ended.load(); }));
    EXPECT_EQ(h.runner->started().size(), 2u);
    EXPECT_TRUE(ha_side.wait_for([&](const Message& m) { return m.topic == h.topic("state") && m.payload == "offline"; }));
    EXPECT_TRUE(h.app.events("mqtt-error").empty());
    EXPECT_FALSE(h.send(ha::SendTrigger{"user_idle"}));
}

TEST(Link, CredentialsAreUsedAndThePasswordNeverShows) {
    belvarro::testing::TempDir secrets;
    const auto pw = secrets.path() / "passwd";
    const std::string password = "s3cret-Pa55word";
    std::string cmd = "mosquitto_passwd -c -b '" + pw.string() + "' homeassistant " + password + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    belvarro::testing::Broker locked("password_file " + pw.string() + "\nallow_anonymous false\n");
    LinkHarness h;
    h.dir.write("config.toml", "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(locked.port()) +
                                   "\nusername = \"homeassistant\"\npassword = \"" + password + "\"\n");
    h.start();
    ASSERT_TRUE(h.wait_announced());
    EXPECT_TRUE(h.app.wait_for_log_message("Authenticating as 'homeassistant'"));
    EXPECT_TRUE(h.log_capture.contains("Using MQTT authentication with username: homeassistant"));
    for (const auto& r : h.log_capture.records()) EXPECT_EQ(r.message.find(password), std::string::npos) << r.message;
    for (const auto& line : h.logs()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// The broker's own text for a refusal is used once, as the library gives it.
TEST(Link, ARefusedLoginIsDescribedOnce) {
    belvarro::testing::TempDir secrets;
    const auto pw = secrets.path() / "passwd";
    ASSERT_TRUE(belvarro::testing::write_password_file(pw, "homeassistant", "right-secret"));
    belvarro::testing::Broker locked("password_file " + belvarro::testing::broker_path(pw) + "\nallow_anonymous false\n");
    LinkHarness h;
    h.dir.write("config.toml", "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(locked.port()) +
                                   "\nusername = \"homeassistant\"\npassword = \"wrong\"\n");
    h.start();
    EXPECT_TRUE(h.app.wait_for_log_message("❌ Connection error (attempt 1): Connection Refused: not authorised."))
        << "waited for the first refusal";
    EXPECT_TRUE(h.log_capture.contains("Connection error (attempt 1): Connection Refused: not authorised."));
}

// A broker that takes one configuration for too big a packet cuts the connection while the device is
// announced, at every connection. The link says what it was sending and how big it was, reports no
// success for what the broker never acknowledged, and never publishes "online": the PC stays
// offline in Home Assistant instead of flapping.
TEST(Link, AnAnnouncementTheBrokerCutsIsReportedWithItsSizeAndNeverGoesOnline) {
    const auto read_host = ha::read_host_name();
    ASSERT_TRUE(read_host);
    const std::string host = *read_host;
    const std::string device = ha::make_device_id(host);
    // The sizes of the configurations as they go out (no profiles): the broker's limit lies halfway
    // between the largest and the next (mosquitto leaves the length bytes of the fixed header
    // out of its count), so it lets all but the largest through.
    struct Sent {
        std::string topic;
        std::size_t bytes;
    };
    std::vector<Sent> order;
    auto add = [&](std::string topic, const json& config) {
        ha::mqtt::Request r;
        r.topic = topic;
        r.payload = ha::compact(config);
        r.qos = ha::mqtt::QoS::AtLeastOnce;
        order.push_back({std::move(topic), ha::mqtt::packet_size(r)});
    };
    add(ha::connectivity_config_topic(device), ha::connectivity_config(host, device));
    for (const auto& b : ha::k_command_buttons) add(ha::button_config_topic(device, b.command), ha::button_config(host, device, b));
    for (const auto& e : ha::k_event_sensors) add(ha::event_config_topic(device, e.event), ha::event_config(host, device, e));
    std::vector<std::size_t> sizes;
    for (const auto& o : order) sizes.push_back(o.bytes);
    std::sort(sizes.rbegin(), sizes.rend());
    ASSERT_GE(sizes[0] - sizes[1], 6u) << "no room for a limit between the two largest configurations";
    const std::size_t limit = sizes[1] + (sizes[0] - sizes[1]) / 2;  // 511 for the host name vm
    const auto cut_at = std::find_if(order.begin(), order.end(), [&](const Sent& o) { return o.bytes > limit; });
    ASSERT_NE(cut_at, order.end());

    belvarro::testing::Broker strict("max_packet_size " + std::to_string(limit) + "\n");
    HaClient ha_side(strict.port());
    ha_side.subscribe(device + "/state");
    ha_side.subscribe("homeassistant/#");
    LinkHarness h;
    h.dir.write("config.toml", "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(strict.port()) + "\n");
    h.start();

    const std::string cut = "Connection lost while announcing " + cut_at->topic + " (" + std::to_string(cut_at->bytes) +
                            " bytes): Connection closed by the broker";
    // Two connections, each cut at the same configuration.
    ASSERT_TRUE(h.wait_until([&] { return h.count_prefix(cut) >= 2; }))
        << "waited 40 s for two cut announcements; the log has " << h.count_prefix(cut);
    EXPECT_TRUE(h.app.wait_for_log_message("❌ " + cut));
    for (const auto& line : h.logs()) {
        EXPECT_NE(line, "✓ Discovery messages sent!");
        EXPECT_NE(line, "Device should now appear in Home Assistant!");
    }
    for (const auto& m : ha_side.on_topic(device + "/state")) EXPECT_NE(m.payload, "online") << "the PC went online";
    // What the broker did accept arrived; the cut configuration never did.
    EXPECT_FALSE(ha_side.on_topic(order.front().topic).empty());
    EXPECT_TRUE(ha_side.on_topic(cut_at->topic).empty());
}

TEST(Link, RetainedCommandsAreIgnored) {
    LinkHarness h;
    HaClient ha_side(h.broker.port());
    // Left behind on the broker before the program starts.
    ha_side.publish(h.device_id + "/command/shutdown", "shutdown", 1, true);
    ha_side.subscribe(h.device_id + "/command/shutdown");  // proves the broker holds it
    ASSERT_TRUE(ha_side.wait_for_topic(h.device_id + "/command/shutdown"));
    h.start();
    ASSERT_TRUE(h.wait_announced());
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Ignored retained command on " + h.device_id + "/command/shutdown"));
    // A live press is still handled.
    ha_side.publish(h.topic("command/lock"), "lock");
    ASSERT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "lock"; }));
    EXPECT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "shutdown"; }, 1s) == false);
    ha_side.publish(h.device_id + "/command/shutdown", "", 1, true);  // clears the retained message
}

TEST(Link, AnActionWhoseAllowSwitchIsOffIsRefused) {
    LinkHarness h;
    h.write_config("allow_shutdown = false\nallow_sleep = true");
    HaClient ha_side(h.broker.port());
    h.start();
    ASSERT_TRUE(h.wait_announced());

    ha_side.publish(h.topic("command/shutdown"), "shutdown");
    ASSERT_TRUE(h.app.wait_for("log-message", [](const json& p) {
        return p.get<std::string>().rfind("❌ System action refused: shutdown", 0) == 0;
    }));
    ha_side.publish(h.topic("command/sleep"), "sleep");
    ASSERT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "sleep"; }));
    for (const auto& e : h.app.events("show-countdown")) EXPECT_NE(e.payload["action"], "shutdown");

    // A confirmation that reaches the link anyway runs nothing, and the link stays up.
    ASSERT_TRUE(h.send(ha::ExecuteShutdown{}));
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Refused shutdown command: "));
    EXPECT_TRUE(h.runner->started().empty());
    EXPECT_FALSE(h.link_ended.load());

    // An unreadable config.toml refuses as well.
    h.dir.write("config.toml", "[actions\nbroken");
    ASSERT_TRUE(h.send(ha::ExecuteSleep{}));
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Refused sleep command: config.toml could not be read"));
    EXPECT_TRUE(h.runner->started().empty());
}

TEST(Link, NoBrokerAtStartIsReportedAndRetriedInTheBackground) {
    LinkHarness h(/*broker_running=*/false);
    h.start();
    ASSERT_TRUE(h.app.wait_for_log_message("❌ Failed to connect after 5 attempts. Check credentials and broker address."));
    ASSERT_TRUE(h.app.wait_for("mqtt-error", [](const json& p) {
        return p.get<std::string>().rfind("MQTT error: Failed to connect to MQTT broker: ", 0) == 0;
    }));
    int errors = 0;
    for (const auto& line : h.logs()) {
        if (line.rfind("Connection error (attempt ", 0) == 0) ++errors;
    }
    EXPECT_EQ(errors, 5);
    EXPECT_EQ(h.connection_status(), ha::ConnectionStatus{});
    EXPECT_TRUE(h.log_capture.contains("MQTT client error: Failed to connect to MQTT broker: " +
                                       std::string("Connection refused (os error 111)")));

    // The link keeps trying: once the broker runs, the device is announced.
    h.broker.start();
    HaClient ha_side(h.broker.port());
    ha_side.subscribe(h.device_id + "/state");
    ASSERT_TRUE(h.wait_announced());
    EXPECT_TRUE(ha_side.wait_for_topic(h.topic("state")));
    EXPECT_TRUE(h.connection_status().connected);
    EXPECT_TRUE(h.send(ha::SendTrigger{"user_idle"}));
}

TEST(Link, ABrokerRestartRestoresSubscriptionsDiscoveryAndStatus) {
    LinkHarness h;
    h.start();
    ASSERT_TRUE(h.wait_announced());
    ASSERT_TRUE(h.wait_until([&] { return h.connection_status().connected; }));

    h.broker.stop();
    ASSERT_TRUE(h.app.wait_for("connection-status-changed", [](const json& p) { return p["connected"] == false; }));
    EXPECT_FALSE(h.connection_status().connected);

    h.broker.start();
    HaClient ha_side(h.broker.port());
    ha_side.subscribe("homeassistant/#");
    ha_side.subscribe(h.device_id + "/state");
    ASSERT_TRUE(ha_side.wait_for([&](const Message& m) { return m.topic == h.topic("state") && m.payload == "online"; }, 40s));
    EXPECT_TRUE(h.wait_until([&] { return h.connection_status().connected; }));
    EXPECT_GE(discovery_topics(ha_side.messages()).size(), 10u);

    // Subscribed again: a press after the restart is handled.
    ha_side.publish(h.topic("command/lock"), "lock");
    EXPECT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "lock"; }));
}

TEST(Link, ProfilesWhoseNamesCannotBeTopicsAreSkippedAndTheRestIsAnnounced) {
    LinkHarness h;
    h.dir.write("notifications.toml", R"([profiles."a+b"]
name = "a+b"
title = "Plus"
message = "m"
enabled = true

[profiles."door/lock"]
name = "door/lock"
title = "Door"
message = "m"
enabled = true

[profiles.z]
name = "z"
title = "Zed"
message = "m"
enabled = true
)");
    HaClient ha_side(h.broker.port());
    ha_side.subscribe("homeassistant/#");
    ha_side.subscribe(h.device_id + "/#");
    h.start();
    ASSERT_TRUE(h.wait_announced());
    EXPECT_TRUE(ha_side.wait_for([&](const Message& m) { return m.topic == h.topic("state") && m.payload == "online"; }));
    EXPECT_TRUE(ha_side.wait_for_topic("homeassistant/button/" + h.device_id + "/notify_z/config"));
    for (const auto& t : discovery_topics(ha_side.messages())) {
        EXPECT_EQ(t.find("notify_a"), std::string::npos) << t;
        EXPECT_EQ(t.find("notify_door"), std::string::npos) << t;
    }
    EXPECT_TRUE(h.log_capture.contains("Skipped notification profile 'a+b': it must not contain \"/\", \"+\" or \"#\""));
    EXPECT_EQ(h.count_prefix("  Subscribed to notification: "), 1u) << "only z";
    EXPECT_TRUE(h.wait_until([&] { return h.connection_status().connected; }));

    // The lock countdown is not reachable through a profile's topic.
    ha_side.publish(h.topic("command/notify_door/lock"), "trigger");
    ha_side.publish(h.topic("command/notify_z"), "trigger");
    ASSERT_TRUE(h.app.wait_for_log_message("Showing notification: Zed - m"));
    EXPECT_TRUE(h.app.events("show-countdown").empty());

    // A registration that reaches the link anyway says what happened instead of "Subscribed to".
    ASSERT_TRUE(h.send(ha::RegisterProfile{"a+b"}));
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Failed to subscribe to " + h.topic("command/notify_a+b") +
                                              ": Not a valid MQTT topic filter"));
    EXPECT_EQ(h.count_prefix("  Subscribed to: "), 5u) << "the five command topics, not a+b";
    EXPECT_TRUE(h.connection_status().connected) << "the connection stayed up";
}

TEST(Link, NamesHomeAssistantWouldRefuseGetMappedIdsAndTwinsDoNotOverwriteEachOther) {
    LinkHarness h;
    h.dir.write("notifications.toml", R"([profiles."Front door"]
name = "Front door"
title = "Front"
message = "m"
enabled = true

[profiles."Front.door"]
name = "Front.door"
title = "Twin"
message = "m"
enabled = true
)");
    HaClient ha_side(h.broker.port());
    ha_side.subscribe("homeassistant/#");
    h.start();
    ASSERT_TRUE(h.wait_announced());
    const auto node = belvarro::notifications_config::home_assistant_id(h.device_id);
    auto button = ha_side.wait_for_topic("homeassistant/button/" + node + "/notify_Front_door/config");
    ASSERT_TRUE(button);
    EXPECT_EQ(discovery_problem(*button), "");
    auto config = json::parse(button->payload);
    EXPECT_EQ(config["name"], "Notify: Front") << "the first name keeps the id";
    EXPECT_EQ(config["object_id"], node + "_notify_Front_door");
    EXPECT_EQ(config["command_topic"], h.topic("command/notify_Front door")) << "the command topic keeps the name";
    EXPECT_TRUE(h.log_capture.contains("Notification profile 'Front.door' has no button: its Home Assistant id "
                                       "Front_door is the one of 'Front door'"));
    for (const auto& m : ha_side.messages()) {
        if (m.topic.rfind("homeassistant/", 0) != 0) continue;
        EXPECT_EQ(discovery_problem(m), "") << m.topic;
        const auto parsed = json::parse(m.payload, nullptr, false);
        if (parsed.is_object()) {
            EXPECT_NE(parsed["name"], "Notify: Twin");
        }
    }
    // Both still answer on their own command topics.
    HaClient presser(h.broker.port(), "presser");
    presser.publish(h.topic("command/notify_Front.door"), "trigger");
    EXPECT_TRUE(h.app.wait_for_log_message("Showing notification: Twin - m"));
}

TEST(Link, MalformedPayloadsAreHandled) {
    LinkHarness h;
    // A profile whose name has a "/" carries the word "notify": the payload names the profile.
    h.dir.write("notifications.toml", k_profiles + R"(
[profiles."x/notify"]
name = "x/notify"
title = "Relay"
message = "m"
enabled = true

[profiles."x/Shutdown"]
name = "x/Shutdown"
title = "Capital"
message = "m"
enabled = true
)");
    HaClient ha_side(h.broker.port());
    h.start();
    ASSERT_TRUE(h.wait_announced());
    // Not UTF-8: shown with replacement characters.
    ha_side.publish(h.topic("command/test_notify"), std::string("\xff\xfe", 2));
    EXPECT_TRUE(h.app.wait_for_log_message("Received command on " + h.topic("command/test_notify") + ": \xef\xbf\xbd\xef\xbf\xbd"));
    // Names with "/" are no profiles any more (skipped at load), so their topics are not listened to.
    EXPECT_TRUE(h.log_capture.contains("Skipped notification profile 'x/notify': it must not contain \"/\", \"+\" or \"#\""));
    ha_side.publish(h.topic("command/notify_alarm"), "trigger");
    EXPECT_TRUE(h.app.wait_for_log_message("Showing notification: Door opened - Someone is at the door"));
    // One near the size limit is an ordinary press.
    ha_side.publish(h.topic("command/notify_alarm"), std::string(10000, '{'));
    ASSERT_TRUE(h.wait_until([&] { return h.app.build_requests().size() >= 2; }));
    // One beyond the limit is dropped with one error line; the connection stays.
    ha_side.publish(h.topic("command/notify_alarm"), std::string(20000, 'x'));
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Dropped an incoming message of 20"));
    ha_side.publish(h.topic("command/lock"), "lock");
    ASSERT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "lock"; }));
    EXPECT_EQ(h.count_prefix("✓ Connected to MQTT broker!"), 1u);
    EXPECT_EQ(h.count_prefix("MQTT error: "), 0u);
    EXPECT_TRUE(h.runner->started().empty());
    for (const auto& e : h.app.events("show-countdown")) EXPECT_EQ(e.payload["action"], "lock");
}

}  // namespace

namespace {

TEST(Link, AnEmptyMessageOnACommandTopicIsADeletionNeverAPress) {
    LinkHarness h;
    h.dir.write("notifications.toml", k_profiles);
    HaClient ha_side(h.broker.port());
    h.start();
    ASSERT_TRUE(h.wait_announced());
    // Deleting a retained command is an empty retained publish; subscribers get it live, empty.
    const char* commands[] = {"shutdown", "restart", "lock", "sleep", "test_notify", "notify_alarm"};
    for (const char* c : commands) ha_side.publish(h.topic(std::string("command/") + c), "", 1, true);
    for (const char* c : commands) {
        EXPECT_TRUE(h.log_capture.wait_for_prefix("Ignored empty message on " + h.topic(std::string("command/") + c)))
            << c;
    }
    // A live press after them is handled, so the empty ones were seen and dropped first.
    ha_side.publish(h.topic("command/sleep"), "sleep");
    ASSERT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "sleep"; }));
    EXPECT_EQ(h.app.events("show-countdown").size(), 1u);
    EXPECT_TRUE(h.app.build_requests().empty()) << "no toast";
    EXPECT_TRUE(h.runner->started().empty());
    for (const auto& line : h.logs()) EXPECT_NE(line, "Received command on " + h.topic("command/shutdown") + ": ");
}

TEST(Link, ARetainedOversizedCommandCostsOneErrorAndNoReconnection) {
    LinkHarness h;
    HaClient ha_side(h.broker.port());
    ha_side.publish(h.topic("command/shutdown"), std::string(20000, 'x'), 1, true);
    ha_side.subscribe(h.topic("command/shutdown"));
    ASSERT_TRUE(ha_side.wait_for_topic(h.topic("command/shutdown")));
    h.start();
    ASSERT_TRUE(h.wait_announced());
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Dropped an incoming message of 20"));
    ha_side.publish(h.topic("command/lock"), "lock");
    ASSERT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "lock"; }));
    EXPECT_EQ(h.count_prefix("Dropped an incoming message of"), 1u);
    EXPECT_EQ(h.count_prefix("✓ Connected to MQTT broker!"), 1u);
    EXPECT_EQ(h.broker.log_text().find("disconnected"), std::string::npos) << h.broker.log_text();
    ha_side.publish(h.topic("command/shutdown"), "", 1, true);
}

TEST(Link, WhatTheLinkSendsCarriesTheRightFlags) {
    LinkHarness h;
    HaClient watcher(h.broker.port(), "flag-watcher", HaClient::Protocol::V5);
    watcher.subscribe_as_published(h.device_id + "/#", 2);
    h.start();
    ASSERT_TRUE(h.wait_announced());

    // Keep-alive 30 s, clean session, MQTT 3.1.1, and the installation's own client id.
    std::string kept_id;
    ASSERT_TRUE(h.wait_until([&] {
        std::ifstream in(h.local_data() / "mqtt_client_id");
        return static_cast<bool>(std::getline(in, kept_id));
    }));
    const auto expected_id = belvarro::notifications_config::home_assistant_id(h.device_id) + "-" + kept_id;
    EXPECT_TRUE(h.broker.wait_for_log(" as " + expected_id + " (p2, c1, k30"));
    // Every command subscription at QoS 0.
    for (const char* c : {"shutdown", "restart", "lock", "sleep", "test_notify"}) {
        EXPECT_TRUE(h.broker.wait_for_log("\t" + h.topic(std::string("command/") + c) + " (QoS 0)")) << c;
    }

    // "online": QoS 0, retained.
    auto state = watcher.wait_on_topic(h.topic("state"), 1);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].payload, "online");
    EXPECT_EQ(state[0].qos, 0);
    EXPECT_TRUE(state[0].retain);

    // A trigger: QoS 0, not retained.
    ASSERT_TRUE(h.send(ha::SendTrigger{"user_idle"}));
    auto trigger = watcher.wait_for_topic(h.topic("trigger/user_idle"));
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->qos, 0);
    EXPECT_FALSE(trigger->retain);

    // A confirmed restart says "offline" itself (QoS 0, retained) before the link goes; the
    // broker's last will then says it once more.
    ASSERT_TRUE(h.send(ha::ExecuteRestart{}));
    state = watcher.wait_on_topic(h.topic("state"), 3);
    ASSERT_EQ(state.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(state[i].payload, "offline");
        EXPECT_EQ(state[i].qos, 0);
        EXPECT_TRUE(state[i].retain);
    }
    EXPECT_TRUE(h.broker.wait_for_log("Received PUBLISH from " + expected_id + " (d0, q0, r1, m0, '" +
                                      h.topic("state") + "', ... (7 bytes))"));
    ASSERT_TRUE(h.wait_until([&] { return h.link_ended.load(); }));
    EXPECT_EQ(h.runner->started().size(), 1u);
    // The page no longer shows a link that has ended as connected. The forwarder takes the link's
    // last report after the link has ended, so the status is waited for.
    const ha::ConnectionStatus ended{false, "Not connected"};
    EXPECT_TRUE(h.wait_until([&] { return h.connection_status() == ended; }))
        << "waited 40 s for the status to say the link has ended; it says connected="
        << h.connection_status().connected << " \"" << h.connection_status().message << "\"";
}

TEST(Link, TheClientIdIsPerInstallationAndABrokenFileIsLeftAlone) {
    std::string first;
    {
        LinkHarness h;
        h.start();
        ASSERT_TRUE(h.wait_announced());
        std::ifstream in(h.local_data() / "mqtt_client_id");
        ASSERT_TRUE(std::getline(in, first));
        EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}"))) << first;
        // Another PC with the same host name (so the same device id and topics) does not throw
        // this one off the broker.
        HaClient twin(h.broker.port(), h.device_id);
        HaClient presser(h.broker.port(), "presser");
        presser.publish(h.topic("command/lock"), "lock");
        ASSERT_TRUE(h.app.wait_for("show-countdown", [](const json& p) { return p["action"] == "lock"; }));
        EXPECT_EQ(h.count_prefix("MQTT error: "), 0u);
    }
    LinkHarness h;
    std::filesystem::create_directories(h.local_data());
    h.dir.write("data/gg.quorvel.belvarro/mqtt_client_id", "not an id!\n");
    h.start();
    ASSERT_TRUE(h.wait_announced());
    EXPECT_TRUE(h.log_capture.wait_for_prefix((h.local_data() / "mqtt_client_id").string() +
                                              " does not hold an installation id"));
    std::ifstream in(h.local_data() / "mqtt_client_id");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "not an id!") << "reported, not overwritten";
}

TEST(Link, TheCountdownLastsTheUsersCountdownDuration) {
    LinkHarness h;
    std::filesystem::create_directories(h.program_folder());
    h.dir.write("config/belvarro-desk/settings.toml",
                "autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\n"
                "countdownDuration = 25\n");
    HaClient ha_side(h.broker.port());
    h.start();
    ASSERT_TRUE(h.wait_announced());
    ha_side.publish(h.topic("command/restart"), "restart");
    EXPECT_TRUE(h.app.wait_for("show-countdown", [](const json& p) {
        return p.dump() == R"({"action":"restart","duration":25})";
    }));
}

// The recording runner stands in for the system programs: nothing really locks or shuts down.
TEST(Link, WithNoBrokerActionsRunNowAndTriggersWaitInBoundsWithRecordingRunner) {
    LinkHarness h(/*broker_running=*/false);
    h.start();
    // A confirmed lock runs now, with no broker, and says so to the confirmation.
    auto ticket = std::make_shared<ha::ActionTicket>(h.rt.executor());
    ha::ExecuteLock lock;
    lock.ticket = ticket;
    ASSERT_TRUE(h.send(lock));
    ASSERT_TRUE(h.wait_until([&] { return ticket->outcome().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*ticket->outcome(), "");
    EXPECT_EQ(h.runner->started().size(), 1u);

    // Triggers wait for the broker: the latest ten; the rest are dropped with a line each.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(h.send(ha::SendTrigger{"t" + std::to_string(i)}));
    // Each drop is logged after the hold that caused it: wait for both counts, not the first.
    ASSERT_TRUE(h.wait_until(
        [&] { return h.count_prefix("Holding trigger ") == 15 && h.count_prefix("Dropped trigger ") == 5; },
        std::chrono::seconds(10)))
        << h.count_prefix("Holding trigger ") << " held, " << h.count_prefix("Dropped trigger ") << " dropped";
    EXPECT_TRUE(h.log_capture.contains("Dropped trigger t0: more than 10 triggers were waiting for the broker"));

    h.broker.start();
    HaClient ha_side(h.broker.port());
    ha_side.subscribe(h.device_id + "/trigger/#");
    ASSERT_TRUE(h.wait_announced());
    ASSERT_TRUE(ha_side.wait_for_count(10));
    auto received = ha_side.messages();
    ASSERT_EQ(received.size(), 10u);
    EXPECT_EQ(received.front().topic, h.topic("trigger/t5"));
    EXPECT_EQ(received.back().topic, h.topic("trigger/t14"));
    // Nothing that was confirmed runs again once the broker is there.
    EXPECT_EQ(h.runner->started().size(), 1u);
}

}  // namespace
