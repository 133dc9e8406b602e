// The whole MQTT link, built for Windows, against Debian's mosquitto on the host's loopback: it
// connects, announces the PC, turns Home Assistant's presses into requests, takes the program's
// commands (which wake its network thread from its socket wait), comes back after a broker
// restart and ends at once when the program lets go of it.

#include "config/config.h"
#include "ha_client/broker.h"
#include "ha_client/device.h"
#include "ha_client/ha_client.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace belvarro;
using belvarro::testing::Broker;
using belvarro::testing::HaClient;
using belvarro::testing::Message;
namespace ha = belvarro::ha_client;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 40s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The link on a run time of its own, with what it reports and asks for recorded.
class Link {
public:
    Link() : m_previous_cwd(std::filesystem::current_path()) {
        std::filesystem::current_path(dir.path());
        dir.write("config.toml",
                  "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) + "\n");
        dir.write("notifications.toml",
                  "[profiles.alarm]\nname = \"alarm\"\ntitle = \"Tür offen\"\nmessage = \"Jemand ist da\"\n"
                  "enabled = true\n");
        device_id = ha::make_device_id(ha::read_host_name().value());
    }

    ~Link() {
        stop();
        wait_until([&] { return !m_started || (link_ended && statuses_ended && requests_ended); }, 15s);
        rt.stop();
        std::filesystem::current_path(m_previous_cwd);
    }

    void start() {
        auto [cmd_tx, cmd_rx] = ha::make_command_channel();
        auto [status_tx, status_rx] = ha::make_status_channel();
        auto [request_tx, request_rx] = ha::make_request_channel();
        m_commands.emplace(std::move(cmd_tx));
        auto config = config::load_config().value();
        rt.spawn(
            [](Link* self, config::Config c, ha::CommandReceiver rx, ha::StatusSender tx,
               ha::RequestSender requests) -> runtime::Task<void> {
                co_await ha::mqtt_client_task(std::move(c), std::move(rx), std::move(tx), std::move(requests));
                self->link_ended = true;
            }(this, config, std::move(cmd_rx), std::move(status_tx), std::move(request_tx)),
            "mqtt_client_task");
        rt.spawn(
            [](Link* self, ha::StatusReceiver rx) -> runtime::Task<void> {
                while (auto status = co_await rx.recv()) {
                    std::lock_guard g(self->m_mutex);
                    self->m_statuses.push_back(std::move(*status));
                }
                self->statuses_ended = true;
            }(this, std::move(status_rx)),
            "statuses");
        rt.spawn(
            [](Link* self, ha::RequestReceiver rx) -> runtime::Task<void> {
                while (auto request = co_await rx.recv()) {
                    std::lock_guard g(self->m_mutex);
                    self->m_requests.push_back(std::move(*request));
                }
                self->requests_ended = true;
            }(this, std::move(request_rx)),
            "requests");
        m_started = true;
    }

    // Sends a command as the program's pages do.
    bool send(ha::MqttCommand command) {
        if (!m_commands) return false;
        return runtime::block_on(rt.executor(), [](ha::CommandSender* tx, ha::MqttCommand c) -> runtime::Task<bool> {
            auto sent = co_await tx->send(std::move(c));
            co_return sent.ok();
        }(&*m_commands, std::move(command)));
    }

    // Lets go of the link, as the program does at its end: the command task and then the link stop.
    void stop() { m_commands.reset(); }

    std::size_t count_status(ha::StatusMessage::Kind kind, const std::string& text = {}) {
        std::lock_guard g(m_mutex);
        std::size_t n = 0;
        for (const auto& s : m_statuses) n += s.kind == kind && (text.empty() || s.text == text);
        return n;
    }

    template <typename Request>
    std::vector<Request> requests() {
        std::lock_guard g(m_mutex);
        std::vector<Request> out;
        for (const auto& r : m_requests) {
            if (auto* one = std::get_if<Request>(&r)) out.push_back(*one);
        }
        return out;
    }

    std::string topic(const std::string& rest) const { return device_id + "/" + rest; }

    belvarro::testing::TempDir dir;
    Broker broker;
    std::string device_id;
    std::atomic<bool> link_ended{false}, statuses_ended{false}, requests_ended{false};
    runtime::Runtime rt{4};

private:
    std::filesystem::path m_previous_cwd;
    std::optional<ha::CommandSender> m_commands;
    std::mutex m_mutex;
    std::vector<ha::StatusMessage> m_statuses;
    std::vector<ha::LinkRequest> m_requests;
    bool m_started = false;
};

using Kind = ha::StatusMessage::Kind;

TEST(WindowsLink, AnnouncesActsOnPressesTakesCommandsAndComesBackAfterABrokerRestart) {
    Link link;
    HaClient ha_side(link.broker.port());
    ha_side.subscribe("homeassistant/#");
    ha_side.subscribe(link.device_id + "/#");
    link.start();
    ASSERT_TRUE(wait_until([&] { return link.count_status(Kind::Success, "Device should now appear in Home Assistant!") == 1; }));
    auto online = ha_side.wait_for([&](const Message& m) { return m.topic == link.topic("state"); });
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    EXPECT_TRUE(ha_side.wait_for_topic("homeassistant/binary_sensor/" + link.device_id + "/status/config"));
    EXPECT_TRUE(ha_side.wait_for_topic("homeassistant/button/" + link.device_id + "/notify_alarm/config"));
    EXPECT_EQ(link.count_status(Kind::Connected), 1u);

    // Home Assistant's presses become requests to the program.
    ha_side.publish(link.topic("command/notify_alarm"), "trigger");
    ASSERT_TRUE(wait_until([&] { return link.requests<ha::NotificationRequest>().size() == 1; }));
    EXPECT_EQ(link.requests<ha::NotificationRequest>()[0].title, "Tür offen");
    ha_side.publish(link.topic("command/lock"), "lock");
    ASSERT_TRUE(wait_until([&] { return link.requests<ha::CountdownRequest>().size() == 1; }));
    EXPECT_EQ(link.requests<ha::CountdownRequest>()[0].action, "lock");

    // The idle link's network thread sleeps in its socket wait: a command from the program must
    // wake it to be sent (the wait would otherwise last until the keep-alive).
    ASSERT_TRUE(link.send(ha::SendTrigger{"user_active"}));
    auto trigger = ha_side.wait_for_topic(link.topic("trigger/user_active"), 10s);
    ASSERT_TRUE(trigger);
    EXPECT_NE(trigger->payload.find("\"trigger\":\"user_active\""), std::string::npos) << trigger->payload;

    link.broker.stop();
    ASSERT_TRUE(wait_until([&] { return link.count_status(Kind::Disconnected) >= 1; }));
    link.broker.start();
    HaClient after(link.broker.port(), "home-assistant-after-restart");
    after.subscribe("homeassistant/#");
    after.subscribe(link.device_id + "/state");
    ASSERT_TRUE(after.wait_for([&](const Message& m) { return m.topic == link.topic("state") && m.payload == "online"; }, 60s));
    EXPECT_TRUE(after.wait_for_topic("homeassistant/button/" + link.device_id + "/notify_alarm/config"));
    // Subscribed again: a press after the restart is handled.
    after.publish(link.topic("command/restart"), "restart");
    ASSERT_TRUE(wait_until([&] { return link.requests<ha::CountdownRequest>().size() == 2; }));
    EXPECT_EQ(link.requests<ha::CountdownRequest>()[1].action, "restart");
}

TEST(WindowsLink, LettingGoOfTheLinkEndsItWithoutWaitingForTheKeepAlive) {
    Link link;
    link.start();
    ASSERT_TRUE(wait_until([&] { return link.count_status(Kind::Connected) == 1; }));
    ASSERT_TRUE(wait_until([&] { return link.count_status(Kind::Success, "Device should now appear in Home Assistant!") == 1; }));
    link.stop();
    // The network thread's wait is woken by the stop; with a keep-alive of half a minute a wait
    // that slept on would hold the end past this limit.
    EXPECT_TRUE(wait_until([&] { return link.link_ended.load(); }, 20s));
    EXPECT_TRUE(wait_until([&] { return link.count_status(Kind::Ended) == 1; }, 5s));
}

}  // namespace
