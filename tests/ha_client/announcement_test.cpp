// The announcement against brokers that do not simply say yes at once: mosquitto behind a relay
// that holds back its acknowledgements, and aedes refusing a subscription.

#include "ha_client/link_harness.h"
#include "ha_client/relay.h"

#include "ha_client/discovery.h"
#include "ha_client/session.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace std::chrono_literals;
namespace ha = belvarro::ha_client;
namespace runtime = belvarro::runtime;
using belvarro::testing::HaClient;
using belvarro::testing::LinkHarness;
using belvarro::testing::Message;
using belvarro::testing::Relay;

namespace {

// The configuration topics of a device without profiles, in publishing order.
std::vector<std::string> announced_topics(const std::string& device) {
    std::vector<std::string> topics{ha::connectivity_config_topic(device)};
    for (const auto& b : ha::k_command_buttons)
        topics.push_back(ha::button_config_topic(device, b.command));
    for (const auto& e : ha::k_event_sensors)
        topics.push_back(ha::event_config_topic(device, e.event));
    return topics;
}

// `seen` as announcement passes: each starts at the first configuration again. Nothing is out of
// order when every pass is the beginning of `expected` and the last is all of it.
::testing::AssertionResult in_order(const std::vector<std::string>& seen,
                                    const std::vector<std::string>& expected) {
    std::vector<std::vector<std::string>> passes;
    for (const auto& topic : seen) {
        if (topic == expected.front() || passes.empty()) passes.emplace_back();
        passes.back().push_back(topic);
    }
    std::string text;
    for (const auto& pass : passes) {
        text += "\n  pass:";
        for (const auto& t : pass) text += " " + t;
    }
    if (passes.empty() || passes.back() != expected)
        return ::testing::AssertionFailure() << "not all, last:" << text;
    for (const auto& pass : passes) {
        if (!std::equal(pass.begin(), pass.end(), expected.begin())) {
            return ::testing::AssertionFailure() << "out of order:" << text;
        }
    }
    return ::testing::AssertionSuccess() << passes.size() << " passes";
}

std::vector<std::string> topics_of(const std::vector<Message>& messages,
                                   const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (m.topic.rfind(prefix, 0) == 0) out.push_back(m.topic);
    }
    return out;
}

// A broker slow for longer than the link waits for one acknowledgement, on a connection that stays
// up (Home Assistant restarting beside its broker, a bridge): the announcement is made again on
// that connection, so the device does go online, and nothing arrives out of order.
TEST(Link, AnAnnouncementTheBrokerIsSlowToAcknowledgeIsMadeAgainOnTheSameConnection) {
    LinkHarness h;
    HaClient ha_side(h.broker.port());
    ha_side.subscribe("homeassistant/#");
    ha_side.subscribe(h.topic("state"));
    // The broker's first PUBACK (the connectivity sensor's) reaches the link 11 s late, and
    // everything the broker sends after it with it.
    Relay relay(h.broker.port(), [](const Relay::Packet& next, const auto&,
                                    const std::vector<Relay::Packet>& passed) {
        if (next.type != Relay::k_puback) return true;
        const bool first = std::none_of(passed.begin(), passed.end(),
                                        [](const auto& p) { return p.type == Relay::k_puback; });
        return !first || std::chrono::steady_clock::now() - next.at >= 11s;
    });
    h.write_config_for(relay.port());
    h.start();

    ASSERT_TRUE(ha_side.wait_for(
        [&](const Message& m) { return m.topic == h.topic("state") && m.payload == "online"; },
        60s))
        << "waited 60 s for online";
    ASSERT_TRUE(h.wait_announced());
    EXPECT_TRUE(h.log_capture.wait_for_prefix(
        "No acknowledgement from the broker within 10 s while announcing " +
        ha::connectivity_config_topic(h.device_id) + " ("));
    EXPECT_TRUE(h.app.wait_for_log_message("Announcing the device again in 5 s"));
    EXPECT_EQ(h.count_prefix("✓ Connected to MQTT broker!"), 1u) << "one connection throughout";

    // What Home Assistant saw, and what the link sent: the configurations in order, then "online"
    // once, after all of them.
    const auto expected = announced_topics(h.device_id);
    const auto seen = ha_side.messages();
    EXPECT_TRUE(in_order(topics_of(seen, "homeassistant/"), expected));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().topic, h.topic("state"));
    EXPECT_EQ(ha_side.on_topic(h.topic("state")).size(), 1u);
    std::vector<std::string> sent;
    for (const auto& p : relay.from_client()) {
        EXPECT_EQ(p.connection, 1);
        if (p.type == Relay::k_publish) sent.push_back(p.topic);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), h.topic("state"));
    sent.pop_back();
    EXPECT_TRUE(in_order(sent, expected));
}

// A gate that holds the broker's PUBACKs for the connectivity configuration (the first one of an
// announcement) as `pass_on` says, given which announcement it answers (0 for the first) and how
// long it has been held; every other packet passes.
Relay::Gate hold_first_acknowledgement(const std::string& device,
                                       std::function<bool(std::size_t pass, std::chrono::steady_clock::duration held)> pass_on) {
    const auto first = ha::connectivity_config_topic(device);
    return [first, pass_on](const Relay::Packet& next, const std::vector<Relay::Packet>& from_client,
                            const std::vector<Relay::Packet>&) {
        if (next.type != Relay::k_puback) return true;
        std::size_t pass = 0;
        for (const auto& p : from_client) {
            if (p.type != Relay::k_publish || p.topic != first) continue;
            if (p.connection == next.connection && p.packet_id == next.packet_id) {
                return pass_on(pass, std::chrono::steady_clock::now() - next.at);
            }
            ++pass;
        }
        return true;
    };
}

// Waits until the relay has passed on the broker's SUBACK to the client's subscription to
// `topic` (the last one made), and so the broker forwards what is published on it.
bool wait_granted(const Relay& relay, const std::string& topic, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int packet_id = -1, connection = 0;
        for (const auto& p : relay.from_client()) {
            if (p.type == Relay::k_subscribe && p.topic == topic) {
                packet_id = p.packet_id;
                connection = p.connection;
            }
        }
        for (const auto& p : relay.passed()) {
            if (p.type == Relay::k_suback && p.packet_id == packet_id && p.connection == connection) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// How many connectivity configurations the link has sent through the relay.
std::size_t announcements_sent(const Relay& relay, const std::string& device) {
    const auto first = ha::connectivity_config_topic(device);
    const auto sent = relay.from_client();
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const Relay::Packet& p) {
        return p.type == Relay::k_publish && p.topic == first;
    }));
}

// How many messages on `topic` the relay has passed on from the broker to the link.
std::size_t passed_on(const Relay& relay, const std::string& topic) {
    const auto passed = relay.passed();
    return static_cast<std::size_t>(std::count_if(passed.begin(), passed.end(), [&](const Relay::Packet& p) {
        return p.type == Relay::k_publish && p.topic == topic;
    }));
}

// The payloads of the commands the link logged as received, in order.
std::vector<std::string> received_commands(const LinkHarness& h, const std::string& topic) {
    std::vector<std::string> out;
    const std::string prefix = "Received command on " + topic + ": ";
    for (const auto& r : h.log_capture.records()) {
        if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message.substr(prefix.size()));
    }
    return out;
}

// The link against mosquitto through a relay that holds the broker's acknowledgement of the
// announcement's first configuration as `pass_on` says and lets everything else by, Home
// Assistant's presses among them.
struct HeldAnnouncement {
    LinkHarness h;
    HaClient ha_side{h.broker.port()};
    Relay relay;

    explicit HeldAnnouncement(std::function<bool(std::size_t, std::chrono::steady_clock::duration)> pass_on)
        : relay(h.broker.port(), hold_first_acknowledgement(h.device_id, std::move(pass_on)),
                Relay::Order::Overtaking) {
        ha_side.subscribe(h.topic("state"));
        h.write_config_for(relay.port());
        h.start();
    }

    // Whether the device has been announced ("online" sent) so far.
    bool online() const { return !ha_side.on_topic(h.topic("state")).empty(); }
};

// Right after a reconnection Home Assistant (or an automation) presses while the link waits for
// the broker to acknowledge a configuration: the press is handled then, not lost, and a system
// action still only opens its countdown.
TEST(Link, PressesWhileTheFirstAnnouncementWaitsForAnAcknowledgementAreHandledAsTheyArrive) {
    std::atomic<bool> release{false};
    HeldAnnouncement world([&](std::size_t, auto) { return release.load(); });
    auto& h = world.h;
    ASSERT_TRUE(wait_granted(world.relay, h.topic("command/test_notify")));
    ASSERT_TRUE(wait_granted(world.relay, h.topic("command/lock")));
    ASSERT_TRUE(world.relay.wait_for_client([&](const Relay::Packet& p) {
        return p.type == Relay::k_publish && p.topic == ha::connectivity_config_topic(h.device_id);
    })) << "the announcement began";

    world.ha_side.publish(h.topic("command/test_notify"), "press");
    world.ha_side.publish(h.topic("command/lock"), "lock");
    ASSERT_TRUE(h.wait_until([&] { return passed_on(world.relay, h.topic("command/lock")) == 1; }, 15s))
        << "the presses reached the link";
    EXPECT_TRUE(h.wait_until([&] { return h.count_prefix("Showing test notification") == 1; }, 20s))
        << "the press during the announcement was not handled";
    EXPECT_TRUE(h.app.wait_for("show-countdown", [](const nlohmann::json& p) { return p["action"] == "lock"; }, 20s));
    EXPECT_FALSE(world.online()) << "the acknowledgement is still held: the announcement has not ended";
    EXPECT_TRUE(h.runner->started().empty()) << "a press only opens the countdown";

    release = true;
    ASSERT_TRUE(h.wait_announced());
    EXPECT_EQ(h.count_prefix("Showing test notification"), 1u);
    EXPECT_EQ(received_commands(h, h.topic("command/test_notify")), std::vector<std::string>{"press"});
}

// A broker slow beyond the link's wait makes it announce again on the same connection; Home
// Assistant's buttons stay pressable all that time (the topics are granted), and a press during
// the retried announcement is handled as it arrives.
TEST(Link, APressWhileARetriedAnnouncementWaitsForAnAcknowledgementIsHandledAsItArrives) {
    std::atomic<bool> release{false};
    // The first announcement's acknowledgement comes after the link gave up waiting; the retry's
    // is held until the test lets it go.
    HeldAnnouncement world([&](std::size_t pass, auto held) { return pass == 0 ? held >= 11s : release.load(); });
    auto& h = world.h;
    ASSERT_TRUE(h.log_capture.wait_for_prefix("Announcing the device again in 5 s"));
    ASSERT_TRUE(h.wait_until([&] { return announcements_sent(world.relay, h.device_id) == 2; }, 30s))
        << "the announcement was made again";
    EXPECT_FALSE(world.online());

    world.ha_side.publish(h.topic("command/test_notify"), "during the retry");
    ASSERT_TRUE(h.wait_until([&] { return passed_on(world.relay, h.topic("command/test_notify")) == 1; }, 15s))
        << "the press reached the link";
    EXPECT_TRUE(h.wait_until([&] { return h.count_prefix("Showing test notification") == 1; }, 20s))
        << "the press during the retried announcement was not handled";
    EXPECT_FALSE(world.online()) << "the retry's acknowledgement is still held";

    release = true;
    ASSERT_TRUE(h.wait_announced());
    EXPECT_EQ(received_commands(h, h.topic("command/test_notify")), std::vector<std::string>{"during the retry"});
    EXPECT_EQ(h.count_prefix("✓ Connected to MQTT broker!"), 1u) << "one connection throughout";
}

// Many presses at once while the device is being announced: every one is handled, in the order
// Home Assistant sent them.
TEST(Link, ABurstOfPressesDuringAnAnnouncementIsHandledInOrder) {
    std::atomic<bool> release{false};
    HeldAnnouncement world([&](std::size_t, auto) { return release.load(); });
    auto& h = world.h;
    const auto topic = h.topic("command/test_notify");
    ASSERT_TRUE(wait_granted(world.relay, topic));
    ASSERT_TRUE(world.relay.wait_for_client([&](const Relay::Packet& p) {
        return p.type == Relay::k_publish && p.topic == ha::connectivity_config_topic(h.device_id);
    }));

    std::vector<std::string> pressed;
    for (int i = 1; i <= 40; ++i) pressed.push_back("press " + std::to_string(i));
    for (const auto& payload : pressed) world.ha_side.publish(topic, payload);
    ASSERT_TRUE(h.wait_until([&] { return passed_on(world.relay, topic) == pressed.size(); }, 15s))
        << "the presses reached the link";
    EXPECT_TRUE(h.wait_until([&] { return h.count_prefix("Showing test notification") == pressed.size(); }, 30s))
        << h.count_prefix("Showing test notification") << " of " << pressed.size() << " presses handled";
    EXPECT_FALSE(world.online());
    EXPECT_EQ(received_commands(h, topic), pressed);

    release = true;
    ASSERT_TRUE(h.wait_announced());
    EXPECT_EQ(h.count_prefix("Showing test notification"), pressed.size());
}

// The announcement's steps, polled the way the link polls them, until the broker accepts and the
// configurations are published; whether they all were.
runtime::Task<bool> connect_and_publish(ha::Session& session, std::string host, std::string device,
                                        ha::StatusSender status_tx) {
    for (;;) {
        auto polled = co_await session.poll();
        if (ha::mqtt::event_as<ha::mqtt::ConnAck>(polled)) break;
        if (ha::mqtt::is_error(polled)) co_return false;
    }
    auto published = co_await ha::publish_discovery(session, host, device, std::move(status_tx));
    co_return published&&* published == ha::Announcement::Done;
}

using Announcing = belvarro::testing::ScratchHome;

// A request queued before a connection goes out first on it: a command task's profile button
// left in the queue by a cut does so on the next connection. Its PUBACK answers that button, not
// the announcement's first configuration: while that one's own is held, the announcement does
// not end, though the rest of its configurations have gone out beside it.
TEST_F(Announcing, AnAcknowledgementCountsOnlyForThePacketItAnswers) {
    belvarro::testing::Broker broker;
    const std::string host = "Office PC";
    const std::string device = ha::make_device_id(host);
    const auto first = ha::connectivity_config_topic(device);
    const auto last = ha::event_config_topic(device, ha::k_event_sensors.back().event);
    const auto online = ha::availability_topic(device);
    std::atomic<bool> release{false};
    // The stray's PUBACK is held until the first configuration has gone out; the first
    // configuration's own (and what follows it), until the test releases it.
    Relay relay(broker.port(), [&](const Relay::Packet& next,
                                   const std::vector<Relay::Packet>& from_client,
                                   const std::vector<Relay::Packet>& passed) {
        if (next.type != Relay::k_puback) return true;
        const auto pubacks = std::count_if(passed.begin(), passed.end(),
                                           [](const auto& p) { return p.type == Relay::k_puback; });
        if (pubacks == 0) {
            return std::any_of(from_client.begin(), from_client.end(), [&](const auto& p) {
                return p.type == Relay::k_publish && p.topic == first;
            });
        }
        return release.load();
    });
    runtime::Runtime rt{2};
    auto [client, loop] = ha::mqtt::create_client(
        ha::mqtt::Options("matching-test", "127.0.0.1", relay.port()), 10, rt.executor());
    ASSERT_TRUE(runtime::block_on(rt.executor(),
                                  client.publish("homeassistant/button/elsewhere/notify_new/config",
                                                 ha::mqtt::QoS::AtLeastOnce, true, "{}")));
    ha::Session session(client, std::move(loop));
    auto status = ha::make_status_channel();
    auto published = std::async(std::launch::async, [&] {
        return runtime::block_on(rt.executor(), runtime::on_strand(connect_and_publish(
                                                    session, host, device, std::move(status.first))));
    });
    const auto sent = [&](const std::string& topic, std::chrono::milliseconds limit) {
        return relay.wait_for_client(
            [&](const Relay::Packet& p) { return p.type == Relay::k_publish && p.topic == topic; }, limit);
    };

    ASSERT_TRUE(sent(first, 15s)) << "the first configuration went out";
    const auto stray_acked = [&] {
        for (const auto& p : relay.passed()) {
            if (p.type == Relay::k_puback) return true;
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!stray_acked() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stray_acked()) << "the stray's PUBACK was passed on";
    EXPECT_TRUE(sent(last, 15s)) << "the configurations leave together, without waiting for the first's PUBACK";
    // Time enough for a link that took the stray's PUBACK for the first configuration's to end.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(sent(online, 0ms)) << "online before the first configuration was acknowledged";
    EXPECT_EQ(published.wait_for(0s), std::future_status::timeout);
    release = true;
    EXPECT_TRUE(published.get());
    EXPECT_TRUE(sent(online, 15s));
}

// The link started against aedes, which refuses the first `times` subscriptions (all when 0) to
// the device's topic `rest`; Home Assistant's side follows the discovery topics and the state.
struct AgainstAedes {
    LinkHarness h;
    std::string refused_topic;
    belvarro::testing::AedesBroker aedes;
    HaClient ha_side;

    AgainstAedes(const std::string& rest, int times)
        : refused_topic(h.topic(rest)), aedes({refused_topic}, times), ha_side(aedes.port()) {
        ha_side.subscribe("homeassistant/#");
        ha_side.subscribe(h.topic("state"));
        h.write_config_for(aedes.port());
        h.start();
    }
};

// aedes refuses the subscription to the lock button's topic twice, then grants it (an access rule
// the user mends): each refusal is an error naming the topic, and neither "online" nor any
// success is claimed until the broker grants every command topic.
TEST(Link, ARefusedSubscriptionIsReportedAndTheAnnouncementIsMadeAgainUntilItIsGranted) {
    AgainstAedes world("command/lock", 2);
    auto& h = world.h;
    auto& ha_side = world.ha_side;
    const auto& lock_topic = world.refused_topic;

    // While the link waits to try again, the topics that were granted work.
    const std::string refused = "The broker refused the subscription to " + lock_topic;
    ASSERT_TRUE(h.wait_until(
        [&] { return h.count_prefix("Announcing the device again in 5 s") == 1; }, 60s));
    ha_side.publish(h.topic("command/test_notify"), "test_notify");
    ASSERT_TRUE(h.wait_until([&] { return h.count_prefix("Showing test notification") == 1; }, 30s))
        << "the press was not handled";
    EXPECT_EQ(h.count_prefix(refused), 1u) << "the press waited for the next announcement";

    ASSERT_TRUE(h.wait_until([&] { return h.count_prefix("Device ready! PC ") == 1; }, 60s))
        << "waited 60 s for the announcement";
    EXPECT_EQ(h.count_prefix(refused), 2u);
    EXPECT_TRUE(h.app.wait_for_log_message("❌ " + refused));
    // The log lines in order: the refusal, the retry, and only then the success.
    const auto lines = h.logs();
    const auto at = [&](const std::string& line, std::size_t from = 0) {
        return static_cast<std::size_t>(
            std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line) -
            lines.begin());
    };
    const auto first_refusal = at(refused);
    const auto second_refusal = at(refused, first_refusal + 1);
    const auto first_retry = at("Announcing the device again in 5 s");
    const auto second_retry = at("Announcing the device again in 10 s");
    const auto subscribed = at("Subscribed to command topics");
    ASSERT_LT(subscribed, lines.size());
    EXPECT_LT(first_refusal, first_retry);
    EXPECT_LT(first_retry, second_refusal);
    EXPECT_LT(second_refusal, second_retry);
    EXPECT_LT(second_retry, subscribed);
    EXPECT_EQ(at("Subscribed to command topics", subscribed + 1), lines.size()) << "claimed once";

    // The configurations leave with the subscriptions, so each announcement brought them all, in
    // order; "online" came once, after the topics were granted.
    ASSERT_TRUE(ha_side.wait_for(
        [&](const Message& m) { return m.topic == h.topic("state") && m.payload == "online"; }));
    EXPECT_TRUE(in_order(topics_of(ha_side.messages(), "homeassistant/"), announced_topics(h.device_id)));
    EXPECT_EQ(ha_side.on_topic(h.topic("state")).size(), 1u);
    EXPECT_EQ(ha_side.messages().back().topic, h.topic("state"));
    // And the lock button works.
    ha_side.publish(lock_topic, "lock");
    EXPECT_TRUE(h.app.wait_for("show-countdown",
                               [](const nlohmann::json& p) { return p["action"] == "lock"; }));
}

// A profile made while the link runs whose topic the broker refuses: the refusal is reported as
// the announcement's are.
TEST(Link, ARefusedSubscriptionOfANewProfileIsReported) {
    AgainstAedes world("command/notify_laundry", 0);
    auto& h = world.h;
    const auto& laundry_topic = world.refused_topic;
    ASSERT_TRUE(h.wait_announced());

    h.dir.write("notifications.toml", belvarro::testing::k_laundry_profile);
    ASSERT_TRUE(h.send(ha::RegisterProfile{"laundry"}));
    const std::string refused = "The broker refused the subscription to " + laundry_topic;
    EXPECT_TRUE(h.app.wait_for_log_message("❌ " + refused));
    EXPECT_EQ(h.count_prefix(refused), 1u);
    // The button is published all the same: the profile exists.
    EXPECT_TRUE(world.ha_side.wait_for_topic("homeassistant/button/" + h.device_id +
                                             "/notify_laundry/config"));
}

}  // namespace
