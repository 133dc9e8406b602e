// The MQTT client wrapper against a real mosquitto broker.

#include "ha_client/broker.h"
#include "ha_client/mqtt_client.h"

#include "runtime/runtime.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace mqtt = belvarro::ha_client::mqtt;
namespace runtime = belvarro::runtime;
using belvarro::testing::Broker;
using belvarro::testing::HaClient;

namespace {

// Tests drive the event loop by hand: a plain test body calls run(loop.poll()) for one result, or
// run(poll_until(...)) to skip ahead to the one it needs. Results surface only through these
// calls, so the order of polls in a test is part of what it checks.
class MqttClientTest : public ::testing::Test {
protected:
    runtime::Runtime rt{2};

    // Blocks the test's own thread until the coroutine finishes on the runtime's executor, which
    // lets the ASSERT macros stay in ordinary functions: they contain a plain return, which a
    // coroutine cannot have.
    template <typename T>
    T run(runtime::Task<T> task) {
        return runtime::block_on(rt.executor(), std::move(task));
    }

    // A broker closes an existing session when a second client connects with the same id, so a
    // test that keeps two clients alive has to pass a different id for one of them.
    mqtt::Options options(uint16_t port, std::string id = "pc_test") {
        mqtt::Options o(std::move(id), "127.0.0.1", port);
        o.set_keep_alive(30s);
        return o;
    }

    // Polls until `match` accepts a result, or gives up after `limit`; returns what matched.
    static runtime::Task<std::optional<mqtt::PollResult>> poll_until(
        mqtt::EventLoop& loop, std::function<bool(const mqtt::PollResult&)> match,
        std::chrono::milliseconds limit = 15s) {
        // The deadline is fixed once, before the loop, so a stream of results that do not match
        // cannot stretch the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto executor = co_await asio::this_coro::executor;
        // A result that `match` turns down is discarded, errors included. A caller that must
        // notice a lost connection has to accept errors in its own predicate.
        while (std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer timer(executor, deadline - std::chrono::steady_clock::now());
            // Whichever side finishes first wins and the other is cancelled. Index 0 holds the
            // poll's result and index 1 means the timer ran out, so a poll that never completes
            // still ends at the deadline.
            auto r = co_await (loop.poll() || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) break;
            auto result = std::get<0>(std::move(r));
            if (match(result)) co_return result;
        }
        co_return std::nullopt;
    }

    // The null check makes an error result count as "no match", so this can be handed straight to
    // poll_until.
    static bool is_connack(const mqtt::PollResult& r) {
        auto* e = mqtt::event_of(r);
        return e && std::holds_alternative<mqtt::ConnAck>(*e);
    }
    static bool is_publish_on(const mqtt::PollResult& r, const std::string& topic) {
        auto* e = mqtt::event_of(r);
        auto* p = e ? std::get_if<mqtt::Publish>(e) : nullptr;
        return p && p->topic == topic;
    }
};

TEST_F(MqttClientTest, ConnectsSubscribesReceivesAndPublishes) {
    Broker broker;
    HaClient ha(broker.port());
    // The observer subscribes before the client exists, so nothing the client publishes later can
    // slip past it.
    ha.subscribe("pc_test/#");
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());

    // The CONNACK is the first event of a connection.
    auto first = run(loop.poll());
    ASSERT_TRUE(is_connack(first));
    EXPECT_EQ(mqtt::debug_text(std::get<mqtt::ConnAck>(*mqtt::event_of(first))),
              "ConnAck { session_present: false, code: Success }");

    // ok() here only says that the request was accepted. The broker's answer arrives as a SubAck
    // from a later poll, and the test waits for it because a message published before the
    // subscription is in place would not be delivered.
    ASSERT_TRUE(run(client.subscribe("pc_test/command/lock", mqtt::QoS::AtMostOnce)).ok());
    auto suback = run(poll_until(loop, [](const mqtt::PollResult& r) {
        auto* e = mqtt::event_of(r);
        return e && std::holds_alternative<mqtt::SubAck>(*e);
    }));
    ASSERT_TRUE(suback);

    // Incoming, with bytes that are not UTF-8 kept as they are.
    const std::string payload("\xff\xfe press", 8);
    ha.publish("pc_test/command/lock", payload);
    auto got = run(poll_until(loop, [](auto& r) { return is_publish_on(r, "pc_test/command/lock"); }));
    ASSERT_TRUE(got);
    auto publish = std::get<mqtt::Publish>(*mqtt::event_of(*got));
    // The payload is eight bytes, two that are invalid in UTF-8, a space and "press", and all of
    // them must come back unchanged.
    EXPECT_EQ(publish.payload, payload);
    // A broker clears the retain flag when it forwards a message to a subscription that already
    // exists.
    EXPECT_FALSE(publish.retain);

    // Outgoing QoS 1 retained: the broker acknowledges it and keeps it.
    ASSERT_TRUE(run(client.publish("pc_test/state", mqtt::QoS::AtLeastOnce, true, "online")).ok());
    auto puback = run(poll_until(loop, [](const mqtt::PollResult& r) {
        auto* e = mqtt::event_of(r);
        return e && std::holds_alternative<mqtt::PubAck>(*e);
    }));
    EXPECT_TRUE(puback);
    auto seen = ha.wait_for_topic("pc_test/state");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->payload, "online");

    // Only a subscription made after the publish shows that the broker stored the message: the
    // stored copy is then delivered with the retain flag set, which the earlier observer would not
    // see.
    HaClient late(broker.port(), "late-subscriber");
    late.subscribe("pc_test/state");
    auto retained = late.wait_for_topic("pc_test/state");
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->retain);
}

TEST_F(MqttClientTest, RequestsWaitForTheConnectionAndTheQueueBoundsThem) {
    Broker broker;
    HaClient ha(broker.port());
    ha.subscribe("pc_test/trigger/#");
    auto [client, loop] = mqtt::create_client(options(broker.port()), 2, rt.executor());

    // Nobody has polled: the queue takes two requests and then reports that it is full.
    auto request = [](std::string topic) {
        mqtt::Request r;
        r.topic = std::move(topic);
        r.payload = "x";
        return r;
    };
    // With a capacity of 2, "a" and "b" fill the queue and "c" is turned away at once instead of
    // waiting. The refused "c" must leave no trace, which the count of three messages below
    // confirms.
    ASSERT_EQ(client.try_request(request("pc_test/trigger/a")).value(), mqtt::TryQueue::Queued);
    ASSERT_EQ(client.try_request(request("pc_test/trigger/b")).value(), mqtt::TryQueue::Queued);
    ASSERT_EQ(client.try_request(request("pc_test/trigger/c")).value(), mqtt::TryQueue::Full);

    // A waiting publish completes once polling has connected and the queue drains.
    std::atomic<bool> done{false};
    // The client and the flag are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda before the coroutine
    // finishes. `done` is still a reference, so the test has to outlast the coroutine.
    runtime::spawn(rt.executor(),
                   [](mqtt::Client c, std::atomic<bool>& flag) -> runtime::Task<void> {
                       auto s = co_await c.publish("pc_test/trigger/c", mqtt::QoS::AtMostOnce, false, "x");
                       flag = s.ok();
                   }(client, done),
                   "waiting publish");
    // Polling stops at the CONNACK, so the queued requests have to go out without any further call
    // to poll().
    ASSERT_TRUE(run(poll_until(loop, is_connack)));
    ASSERT_TRUE(ha.wait_for_topic("pc_test/trigger/c"));
    // The message can reach the observer before the coroutine has resumed and set its flag, so the
    // flag gets up to 200 × 10 ms = 2 s to follow.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done);
    auto order = ha.messages();
    // Exactly three, checked before indexing: "a" and "b" in the order they were queued, then the
    // publish that had to wait for room.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].topic, "pc_test/trigger/a");
    EXPECT_EQ(order[1].topic, "pc_test/trigger/b");
    EXPECT_EQ(order[2].topic, "pc_test/trigger/c");
}

TEST_F(MqttClientTest, RefusesWhatCannotBePublishedAndAfterTheLoopIsGone) {
    Broker broker;
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    for (const char* topic : {"pc_test/command/a+b", "pc_test/#", "", "pc_test/\xff"}) {
        // The four topics cover a "+" wildcard, a "#" wildcard, an empty name and a byte that is
        // not UTF-8. The loop has not been polled, so the refusal cannot depend on a connection.
        auto s = run(client.publish(topic, mqtt::QoS::AtLeastOnce, true, "{}"));
        ASSERT_FALSE(s.ok()) << topic;
        EXPECT_EQ(s.error().message(), mqtt::k_request_refused);
    }
    // The payload alone is 10240 bytes, so the topic and the header make the packet larger than
    // that.
    auto too_big = run(client.publish("pc_test/big", mqtt::QoS::AtMostOnce, false, std::string(10240, 'x')));
    EXPECT_FALSE(too_big.ok());

    { auto gone = std::move(loop); }
    // The loop was moved into a block-local variable and destroyed at its closing brace, while the
    // client handle lives on. A request must then fail with an error, not wait for a loop that
    // will never take it.
    auto after = run(client.subscribe("pc_test/command/lock", mqtt::QoS::AtMostOnce));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), mqtt::k_request_refused);
}

TEST_F(MqttClientTest, AnInvalidFilterIsRefusedAtOnceWithoutLosingTheConnection) {
    Broker broker;
    HaClient ha(broker.port());
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    ASSERT_TRUE(is_connack(run(loop.poll())));
    // A wildcard inside a level is no valid filter; a broker would drop the whole connection.
    for (const char* filter : {"pc_test/command/notify_a+b", "pc_test/#/x", "pc_test/a#"}) {
        // The filters break the wildcard rules in three ways: "+" sharing a level with text, "#"
        // before the last level, and "#" sharing a level with text.
        auto refused = run(client.subscribe(filter, mqtt::QoS::AtMostOnce));
        ASSERT_FALSE(refused.ok()) << filter;
        EXPECT_EQ(refused.error().message(), mqtt::k_invalid_filter) << filter;
        EXPECT_FALSE(run(client.unsubscribe(filter)).ok()) << filter;
    }
    // A full round trip with a valid filter follows on the same client, to show that the refused
    // ones did no harm to the connection.
    ASSERT_TRUE(run(client.subscribe("pc_test/command/ok", mqtt::QoS::AtMostOnce)).ok());
    ASSERT_TRUE(run(poll_until(loop, [](const mqtt::PollResult& r) {
        auto* e = mqtt::event_of(r);
        return e && std::holds_alternative<mqtt::SubAck>(*e);
    })));
    ha.publish("pc_test/command/ok", "1");
    // Errors match too. Otherwise poll_until would skip a lost connection and the following poll
    // could quietly reconnect, hiding the failure this test looks for.
    auto got = run(poll_until(loop, [](const mqtt::PollResult& r) {
        return mqtt::is_error(r) || is_publish_on(r, "pc_test/command/ok");
    }));
    ASSERT_TRUE(got);
    EXPECT_FALSE(mqtt::is_error(*got));
}

TEST_F(MqttClientTest, NoBrokerGivesAnErrorAndTheNextPollConnectsOnceItRuns) {
    Broker broker;
    // Starting the broker and stopping it again yields a port number with no listener behind it.
    // The options keep that number, so the later start() has to listen on the same port.
    broker.stop();
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    auto first = run(loop.poll());
    ASSERT_TRUE(mqtt::is_error(first));
#ifndef _WIN32
    // Under Wine the refused attempt reads as a closed connection: libmosquitto's first send on
    // the connecting socket leaves no error for SO_ERROR to report (docs/windows.md).
    EXPECT_NE(mqtt::error_of(first)->description.find("Connection refused"), std::string::npos)
        << mqtt::error_of(first)->description;
#endif
    broker.start();
    // The same loop is polled again after its error: a failed attempt does not use it up, and no
    // new client is needed.
    EXPECT_TRUE(is_connack(run(loop.poll())));
}

TEST_F(MqttClientTest, ABrokerRestartIsAnErrorFollowedByANewConnection) {
    Broker broker;
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    ASSERT_TRUE(is_connack(run(loop.poll())));
    broker.stop();
    ASSERT_TRUE(run(poll_until(loop, [](auto& r) { return mqtt::is_error(r); })));
    broker.start();
    // Uses poll_until and not a single poll, since further errors may come before the new
    // connection is up.
    EXPECT_TRUE(run(poll_until(loop, is_connack)));
}

TEST_F(MqttClientTest, ABrokerThatNeverAnswersTimesOut) {
    // A listening socket that accepts TCP but never speaks MQTT.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initializer, so the kernel picks a free one and getsockname
    // reads it back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes TCP handshakes for a listening socket even though accept() is never
    // called. The connect therefore succeeds, and what is missing is the CONNACK.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto o = options(ntohs(addr.sin_port));
    // Short enough to keep the test quick. The timeout has to cover the wait for the broker's
    // answer, not just the TCP connect, or this poll would not end with it.
    o.connect_timeout = 300ms;
    auto [client, loop] = mqtt::create_client(o, 10, rt.executor());
    auto r = run(loop.poll());
    ::close(fd);
    ASSERT_TRUE(mqtt::is_error(r));
    EXPECT_NE(mqtt::error_of(r)->description.find("Timed out"), std::string::npos);
}

TEST_F(MqttClientTest, AnOversizedIncomingPacketIsDroppedWithOneErrorAndTheConnectionStays) {
    belvarro::testing::LogCapture logs;
    Broker broker;
    HaClient ha(broker.port());
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    ASSERT_TRUE(is_connack(run(loop.poll())));
    ASSERT_TRUE(run(client.subscribe("pc_test/command/#", mqtt::QoS::AtMostOnce)).ok());
    ASSERT_TRUE(run(poll_until(loop, [](const mqtt::PollResult& r) {
        auto* e = mqtt::event_of(r);
        return e && std::holds_alternative<mqtt::SubAck>(*e);
    })));
    ha.publish("pc_test/command/big", std::string(20000, 'x'));
    // Sent after the big message by the same publisher, so its arrival shows that the big one has
    // already been dealt with.
    ha.publish("pc_test/command/small", "1");
    // The first of three outcomes decides: an error, the big message or the small one. Waiting for
    // the small one alone would skip over the other two without a failure.
    auto r = run(poll_until(loop, [](auto& x) {
        return mqtt::is_error(x) || is_publish_on(x, "pc_test/command/big") || is_publish_on(x, "pc_test/command/small");
    }));
    ASSERT_TRUE(r);
    EXPECT_TRUE(is_publish_on(*r, "pc_test/command/small")) << "neither an error nor the big one";
    std::size_t errors = 0;
    for (const auto& rec : logs.records()) {
        // The prefix leaves the last digits of the size open, so 20000 matches and so does a
        // figure slightly above it that counts topic and header.
        errors += rec.message.rfind("Dropped an incoming message of 200", 0) == 0 &&
                  rec.message.find(" bytes on pc_test/command/big: larger than the limit of 10240 bytes") != std::string::npos;
    }
    EXPECT_EQ(errors, 1u);
}

#ifndef _WIN32  // Linux's per-thread counters; Windows keeps none that a test can read under Wine
// The network thread's voluntary context switches: how often it has woken.
std::optional<long> network_thread_wakeups() {
    // Linux lists the process's threads here, one directory for each. `comm` holds at most 15
    // characters, so the comparison works only while the thread's name fits in that.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != mqtt::k_network_thread_name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // The label is 24 characters long, so substr(24) leaves the number, and stol skips the
            // tab before it. Matching at position 0 keeps the "nonvoluntary_ctxt_switches:" line
            // out.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
    }
    return std::nullopt;
}

TEST_F(MqttClientTest, AnIdleConnectionLeavesTheNetworkThreadAsleep) {
    Broker broker;
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    ASSERT_TRUE(is_connack(run(loop.poll())));
    // Counted after the CONNACK, so most of the work of connecting stays out of the difference.
    auto before = network_thread_wakeups();
    ASSERT_TRUE(before);
    // Idle for a few seconds: with keep-alive 30 s nothing is due, so it must not wake at all
    // (it used to wake every second).
    std::this_thread::sleep_for(3500ms);
    auto after = network_thread_wakeups();
    ASSERT_TRUE(after);
    // One wake-up is tolerated as slack; a timer firing every second would add about three in 3.5
    // s.
    EXPECT_LE(*after - *before, 1);
}
#endif

TEST_F(MqttClientTest, ALostClientLeavesItsLastWill) {
    Broker broker;
    HaClient ha(broker.port());
    ha.subscribe("pc_test/state");
    auto o = options(broker.port());
    // The will travels in the CONNECT packet, so it has to be in the options before the client is
    // created.
    o.last_will = mqtt::LastWill{"pc_test/state", "offline", mqtt::QoS::AtMostOnce, true};
    {
        auto [client, loop] = mqtt::create_client(o, 10, rt.executor());
        // The broker holds the will only once it has accepted the connection, so the client must
        // not be dropped before this.
        ASSERT_TRUE(is_connack(run(loop.poll())));
    }  // dropped without DISCONNECT
    // A broker publishes the will when a connection ends without DISCONNECT and discards it after
    // a proper one, so "offline" arriving here shows which of the two happened.
    auto will = ha.wait_for_topic("pc_test/state");
    ASSERT_TRUE(will);
    EXPECT_EQ(will->payload, "offline");
}

// A request queued for a connection that has gone is dropped when the next one is up, never sent
// first on it; an unbound one waits and goes out.
TEST_F(MqttClientTest, ARequestMeantForAConnectionThatHasGoneIsDroppedNotSentOnTheNext) {
    belvarro::testing::LogCapture logs;
    Broker broker;
    auto [client, loop] = mqtt::create_client(options(broker.port()), 10, rt.executor());
    ASSERT_TRUE(is_connack(run(loop.poll())));  // connection 1
    broker.stop();
    ASSERT_TRUE(run(poll_until(loop, [](auto& r) { return mqtt::is_error(r); }))) << "waited for the loss";

    auto request = [](std::string payload, std::optional<uint64_t> connection) {
        mqtt::Request r;
        r.topic = "pc_test/state";
        r.payload = std::move(payload);
        r.connection = connection;
        return r;
    };
    // Both requests are accepted while the connection is down. "online" is bound to connection 1,
    // the one just lost, and is queued ahead of the unbound request.
    ASSERT_EQ(client.try_request(request("online", 1)).value(), mqtt::TryQueue::Queued);
    ASSERT_EQ(client.try_request(request("unbound", std::nullopt)).value(), mqtt::TryQueue::Queued);

    broker.start();
    HaClient ha(broker.port());
    // Subscribed before the client is polled into connection 2, so a stale "online" sent first on
    // it would be seen.
    ha.subscribe("pc_test/#");
    ASSERT_TRUE(run(poll_until(loop, is_connack))) << "waited for connection 2";
    ASSERT_TRUE(ha.wait_for_topic("pc_test/state")) << "waited for the unbound request";
    // The queue keeps its order, so by the time the unbound request has arrived, the fate of
    // "online" ahead of it is settled and its absence means something.
    for (const auto& m : ha.on_topic("pc_test/state")) EXPECT_NE(m.payload, "online");
    EXPECT_TRUE(logs.contains("MQTT request for pc_test/state dropped: it was meant for a connection that has gone"));
}

TEST_F(MqttClientTest, WrongCredentialsAreARefusedConnection) {
    belvarro::testing::TempDir dir;
    const auto pw = dir.path() / "passwd";
    ASSERT_TRUE(belvarro::testing::write_password_file(pw, "homeassistant", "right-secret"));
    // Without `allow_anonymous false` the password file alone would not keep out clients that send
    // no credentials.
    Broker broker("password_file " + belvarro::testing::broker_path(pw) + "\nallow_anonymous false\n");

    auto bad = options(broker.port());
    bad.set_credentials("homeassistant", "wrong");
    auto [c1, l1] = mqtt::create_client(bad, 10, rt.executor());
    auto refused = run(l1.poll());
    ASSERT_TRUE(mqtt::is_error(refused));
    const auto& text = mqtt::error_of(refused)->description;
    // Compared for equality, not searched for, so a repeated or wrapped text would fail as well.
    EXPECT_EQ(text, "Connection Refused: not authorised.") << "the library's text, once";
    EXPECT_EQ(text.find("wrong"), std::string::npos) << "the password must not show";

    // Same broker and user with the right password, which shows that the refusal above came from
    // the password and not from the setup.
    auto good = options(broker.port(), "pc_test2");
    good.set_credentials("homeassistant", "right-secret");
    auto [c2, l2] = mqtt::create_client(good, 10, rt.executor());
    EXPECT_TRUE(is_connack(run(l2.poll())));
}

}  // namespace
