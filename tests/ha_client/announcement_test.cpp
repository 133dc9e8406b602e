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
#include <future>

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
// the announcement's first configuration, which is still waiting for its own.
TEST_F(Announcing, AnAcknowledgementCountsOnlyForThePacketItAnswers) {
    belvarro::testing::Broker broker;
    const std::string host = "Office PC";
    const std::string device = ha::make_device_id(host);
    const auto first = ha::connectivity_config_topic(device);
    const auto second = ha::button_config_topic(device, "shutdown");
    std::atomic<bool> release{false};
    // The stray's PUBACK is held until the first configuration has gone out; the first
    // configuration's own, until the test releases it.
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
        return pubacks > 1 || release.load();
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

    ASSERT_TRUE(relay.wait_for_client([&](const Relay::Packet& p) {
        return p.type == Relay::k_publish && p.topic == first;
    })) << "the first configuration went out";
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
    // Time enough for a link that took it for the first configuration's to publish the next.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(relay.wait_for_client(
        [&](const Relay::Packet& p) { return p.type == Relay::k_publish && p.topic == second; },
        0ms))
        << "the second configuration went out before the first was acknowledged";
    release = true;
    EXPECT_TRUE(published.get());
    EXPECT_TRUE(relay.wait_for_client(
        [&](const Relay::Packet& p) { return p.type == Relay::k_publish && p.topic == second; },
        0ms));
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
// the user mends): each refusal is an error naming the topic, nothing is announced and no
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

    // Home Assistant got nothing before the topics were granted, then the whole device once.
    ASSERT_TRUE(ha_side.wait_for(
        [&](const Message& m) { return m.topic == h.topic("state") && m.payload == "online"; }));
    EXPECT_EQ(topics_of(ha_side.messages(), "homeassistant/"), announced_topics(h.device_id));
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
