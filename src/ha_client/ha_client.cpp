#include "ha_client/ha_client.h"

#include "actions/actions.h"
#include "common/log.h"
#include "common/text.h"
#include "ha_client/device.h"
#include "ha_client/discovery.h"
#include "ha_client/session.h"
#include "notifications_config/notifications_config.h"
#include "settings/settings.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace belvarro::ha_client {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto k_target = log::k_ha_client;

// In the coroutines of this file no object with a destructor is declared in a condition, and no
// braced temporary is built inside a co_await expression: g++ 12 gets both lifetimes wrong
// across a suspension.

constexpr std::size_t k_request_queue = 10;
constexpr auto k_keep_alive = 30s;
constexpr int k_start_attempts = 5;
constexpr auto k_attempt_pause = 2s;
constexpr auto k_poll_error_pause = 5s;
constexpr auto k_background_first_pause = 5s;
constexpr auto k_background_max_pause = 60s;
// The first pause before an announcement that stopped is made again on the same connection.
constexpr auto k_first_announce_retry = 5s;
constexpr auto k_offline_pause = 100ms;
constexpr int k_default_countdown_seconds = 10;
// While the device is not announced on a live connection the command task holds at most this
// many triggers, each for at most this long; older and further ones are dropped with a log line.
constexpr std::size_t k_held_triggers = 10;
constexpr auto k_held_trigger_age = 60s;
// Profile buttons to remove at the next announcement, at most.
constexpr std::size_t k_held_removals = 100;

constexpr std::string_view k_test_title = "Test Notification";
constexpr std::string_view k_test_message = "This is a test notification from Home Assistant!";

// Whether the link has reported its connection up since it last reported it down.
enum class Phase { Down, Up };

runtime::Task<void> report_link_failure(StatusSender& status_tx, std::string text) {
    log::error(log::k_app, "MQTT client error: {}", text);
    co_await report(status_tx, StatusMessage::failure(std::move(text)));
}

// What the link and its command task share. The command task runs from the link's start, so a
// page command is taken at once whatever the broker does; what needs the broker waits here, in
// bounds, until the device has been announced on a live connection.
struct Outbox {
    struct HeldTrigger {
        std::string name;
        std::chrono::system_clock::time_point pressed_at;  // the message's timestamp
        std::chrono::steady_clock::time_point held_at;
    };

    std::mutex mutex;
    bool ready = false;  // announced on the connection in hand
    std::deque<HeldTrigger> triggers;
    std::set<std::string> removals;  // profile buttons to clear

    void set_not_ready() {
        std::lock_guard guard(mutex);
        ready = false;
    }

    // Holds the trigger unless the link is ready; whether it was held.
    bool hold_trigger(const std::string& name, std::chrono::system_clock::time_point at) {
        std::lock_guard guard(mutex);
        if (ready) return false;
        triggers.push_back(HeldTrigger{name, at, std::chrono::steady_clock::now()});
        log::info(k_target, "Holding trigger {} until the broker is reachable", name);
        if (triggers.size() > k_held_triggers) {
            log::warn(k_target, "Dropped trigger {}: more than {} triggers were waiting for the broker",
                      triggers.front().name, k_held_triggers);
            triggers.pop_front();
        }
        return true;
    }

    // For RegisterProfile: false when the link is ready (the caller goes on); otherwise the next
    // announcement subscribes and publishes the profile, so nothing is held but a removal undone.
    bool defer_register(const std::string& name) {
        std::lock_guard guard(mutex);
        if (ready) return false;
        removals.erase(name);
        return true;
    }

    // For UnregisterProfile: false when the link is ready; otherwise the button is cleared at the
    // next announcement.
    bool defer_removal(const std::string& name) {
        std::lock_guard guard(mutex);
        if (ready) return false;
        if (removals.size() >= k_held_removals && !removals.count(name)) {
            log::warn(k_target, "Dropped the removal of the button of {}: more than {} removals were waiting",
                      name, k_held_removals);
            return true;
        }
        removals.insert(name);
        return true;
    }

    // The device is announced: from now on the command task publishes itself; what was held is
    // handed to the caller.
    std::pair<std::deque<HeldTrigger>, std::set<std::string>> become_ready() {
        std::lock_guard guard(mutex);
        ready = true;
        return {std::exchange(triggers, {}), std::exchange(removals, {})};
    }
};

// Signals the end of the command task to the link's main loop.
struct TaskEnd {
    explicit TaskEnd(const runtime::Executor& executor) : bell(executor, 1) {}
    void finish() {
        finished = true;
        bell.try_send(asio::error_code{}, 0);
    }
    std::atomic<bool> finished{false};
    asio::experimental::concurrent_channel<void(asio::error_code, int)> bell;
};

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i` and returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// ---- the parts of run_mqtt_client --------------------------------------------------------------

struct LinkContext {
    std::string host_name;
    std::string device_id;
    StatusSender& status_tx;
    RequestSender& requests;
    Phase phase = Phase::Down;
};

// The connection is gone: the Home page shows it as not connected until the next `Connected`.
runtime::Task<void> mark_link_down(LinkContext& link) {
    link.phase = Phase::Down;
    co_await report(link.status_tx, StatusMessage::disconnected());
}

// Hands a request to the program; waits while it has 100 waiting. A program that has stopped
// taking them (the process is ending) gets nothing.
runtime::Task<void> ask_program(RequestSender& requests, LinkRequest request) {
    (void)co_await requests.send(std::move(request));
}

// Subscribes the command topics, announces the device and reports it ready. The subscriptions
// and the configurations leave together and are awaited together (Pipeline); success is reported
// only for what the broker has acknowledged on this connection, each acknowledgement matched to
// its own packet, and "online" only once every subscription is granted and every configuration
// acknowledged.
runtime::Task<Result<Announcement>> announce(Session& session, LinkContext& link) {
    // What an earlier attempt still waits for counts for nothing now.
    session.forget_awaited();
    Pipeline pipeline(session, link.status_tx);
    co_await report(link.status_tx, StatusMessage::info("Subscribing to command topics..."));
    struct CommandTopic {
        std::string topic;
        bool profile;
    };
    std::vector<CommandTopic> topics;
    for (const auto& button : k_command_buttons) topics.push_back({command_topic(link.device_id, button.command), false});
    auto profiles = notifications_config::load_notifications_config();
    if (profiles) {
        for (const auto& entry : profiles->profiles) {
            topics.push_back({profile_command_topic(link.device_id, entry.first), true});
        }
    }
    for (const auto& t : topics) {
        std::string what = "the subscription to " + t.topic;
        auto sent = co_await pipeline.send(Session::subscribe_request(t.topic, mqtt::QoS::AtMostOnce), std::move(what));
        if (!sent) {
            co_return Error(t.profile ? "Failed to subscribe to notification profile topic"
                                      : "Failed to subscribe to command topic",
                            sent.error());
        }
        if (*sent == Pipeline::Sent::Cut) co_return Announcement::Cut;
        if (t.profile) {
            log::info(k_target, "  Subscribed to notification: {}", t.topic);
        } else {
            log::info(k_target, "  Subscribed to: {}", t.topic);
        }
    }

    log::info(k_target, "Publishing MQTT autodiscovery messages...");
    co_await report(link.status_tx, StatusMessage::info("Publishing autodiscovery..."));
    auto queued = co_await queue_discovery(pipeline, link.host_name, link.device_id, link.status_tx);
    if (!queued || *queued == Announcement::Cut) co_return queued;
    if (!co_await pipeline.settle()) co_return Announcement::Cut;

    // The subscriptions were sent first: the pipeline's first answers.
    bool refused = false;
    for (std::size_t i = 0; i < topics.size(); ++i) {
        if (!is_refusal(pipeline.answer(i)->granted)) continue;
        // Home Assistant's button on that topic would do nothing.
        refused = true;
        const auto text = fmt::format("The broker refused the subscription to {}", topics[i].topic);
        log::error(k_target, "{}", text);
        co_await report(link.status_tx, StatusMessage::error(text));
    }
    if (refused) co_return Announcement::Cut;
    co_await report(link.status_tx, StatusMessage::success("Subscribed to command topics"));

    auto published = co_await finish_discovery(pipeline, link.host_name, link.device_id, link.status_tx);
    if (!published || *published == Announcement::Cut) co_return published;
    log::info(k_target, "✓ All discovery messages published successfully!");
    co_await report(link.status_tx, StatusMessage::success("✓ Discovery messages sent!"));
    log::info(k_target, "Device ready! PC {}", link.host_name);
    co_await report(link.status_tx, StatusMessage::success("Device should now appear in Home Assistant!"));
    co_return Announcement::Done;
}

runtime::Task<void> report_connected(LinkContext& link, const mqtt::ConnAck& ack) {
    log::info(k_target, "✓ Connected to MQTT broker! ConnAck: {}", mqtt::debug_text(ack));
    link.phase = Phase::Up;
    co_await report(link.status_tx, StatusMessage::connected());
    co_await report(link.status_tx, StatusMessage::success("Connected to Home Assistant!"));
}

// Sleeps for `pause` unless the command task ends first; whether it has ended.
runtime::Task<bool> pause_unless_ended(TaskEnd& end, std::chrono::milliseconds pause) {
    if (end.finished) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    (void)co_await (timer.async_wait(asio::use_awaitable) || end.bell.async_receive(asio::use_awaitable));
    co_return end.finished.load();
}

// After an announcement that stopped: when the connection is still up, when to make it again on
// that connection (`retry_pause` from now; the pause then doubles up to a minute, so a broker that
// was slow once gets the device soon and one that keeps refusing is not asked every few seconds).
// Otherwise nothing: the next connection announces afresh, after the pause any lost connection
// gets.
using Clock = std::chrono::steady_clock;
runtime::Task<std::optional<Clock::time_point>> after_cut(Session& session, LinkContext& link, TaskEnd& end,
                                                          uint64_t announced, std::chrono::seconds& retry_pause) {
    if (!session.up() || session.connections() != announced) {
        (void)co_await pause_unless_ended(end, k_poll_error_pause);
        co_return std::nullopt;
    }
    const auto text = fmt::format("Announcing the device again in {} s", retry_pause.count());
    log::info(k_target, "{}", text);
    co_await report(link.status_tx, StatusMessage::info(text));
    const auto at = Clock::now() + retry_pause;
    retry_pause = std::min<std::chrono::seconds>(retry_pause * 2, k_background_max_pause);
    co_return at;
}

// Subscriptions the command task made (a new profile's) that the broker refused.
runtime::Task<void> report_refused_subscriptions(Session& session, LinkContext& link) {
    for (const auto& topic : session.take_refused_subscriptions()) {
        const auto text = fmt::format("The broker refused the subscription to {}", topic);
        log::error(k_target, "{}", text);
        co_await report(link.status_tx, StatusMessage::error(text));
    }
}

// Polls until the broker accepts the connection; false when the command task ended first. The
// first five failures are reported as the pages expect, ending with "mqtt-error"; after that the
// link keeps trying, with longer pauses.
runtime::Task<bool> connect(Session& session, LinkContext& link, TaskEnd& end) {
    int32_t attempts = 0;
    auto background_pause = std::chrono::duration_cast<std::chrono::seconds>(k_background_first_pause);
    for (;;) {
        if (end.finished) co_return false;
        auto raced = co_await (session.poll() || end.bell.async_receive(asio::use_awaitable));
        if (raced.index() != 0) co_return false;
        const auto result = std::get<0>(std::move(raced));
        const auto* ack = mqtt::event_as<mqtt::ConnAck>(result);
        if (ack) {
            co_await report_connected(link, *ack);
            co_return true;
        }
        const auto* error = mqtt::error_of(result);
        if (!error) continue;
        ++attempts;
        auto text = fmt::format("Connection error (attempt {}): {}", attempts, error->description);
        log::error(k_target, "{}", text);
        if (attempts <= k_start_attempts) co_await report(link.status_tx, StatusMessage::error(text));
        if (attempts < k_start_attempts) {
            if (co_await pause_unless_ended(end, k_attempt_pause)) co_return false;
            continue;
        }
        if (attempts == k_start_attempts) {
            co_await report(link.status_tx,
                            StatusMessage::error("Failed to connect after 5 attempts. Check credentials and broker address."));
            co_await report_link_failure(link.status_tx,
                                         fmt::format("Failed to connect to MQTT broker: {}", error->description));
        } else {
            background_pause = std::min<std::chrono::seconds>(background_pause * 2, k_background_max_pause);
        }
        log::info(k_target, "Retrying the MQTT connection in {} s", background_pause.count());
        if (co_await pause_unless_ended(end, background_pause)) co_return false;
    }
}

// The device has been announced: what the command task held while it was not goes out now.
runtime::Task<void> release_held(Session& session, LinkContext& link, Outbox& outbox) {
    auto held_back = outbox.become_ready();
    const auto& triggers = held_back.first;
    const auto& removals = held_back.second;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& held : triggers) {
        if (now - held.held_at > k_held_trigger_age) {
            log::warn(k_target, "Dropped trigger {}: it waited longer than {} s for the broker", held.name,
                      std::chrono::duration_cast<std::chrono::seconds>(k_held_trigger_age).count());
            continue;
        }
        const auto topic = trigger_topic(link.device_id, held.name);
        (void)co_await session.publish(topic, mqtt::QoS::AtMostOnce, false,
                                       trigger_payload(link.device_id, held.name, held.pressed_at));
        log::info(k_target, "Published trigger: {} to {}", held.name, topic);
    }
    if (removals.empty()) co_return;
    auto profiles = notifications_config::load_notifications_config();
    for (const auto& name : removals) {
        if (profiles && profiles->profiles.count(name)) continue;  // created again meanwhile
        auto removed = co_await session.publish(profile_config_topic(link.device_id, name), mqtt::QoS::AtLeastOnce,
                                                true, std::string());
        if (removed) {
            log::info(k_target, "  ✓ Removed discovery for notification: {}", name);
        } else {
            log::error(k_target, "Failed to remove discovery for {}: {}", name, removed.error().message());
        }
    }
}

// ---- incoming commands -------------------------------------------------------------------------

runtime::Task<void> profile_notification(LinkContext& link, std::string name) {
    auto config = notifications_config::load_notifications_config();
    if (!config) {
        auto text = fmt::format("Failed to load notifications config: {}", config.error().message());
        log::error(k_target, "{}", text);
        co_await report(link.status_tx, StatusMessage::error(text));
        co_return;
    }
    auto it = config->profiles.find(name);
    if (it == config->profiles.end()) {
        auto text = fmt::format("Notification profile '{}' not found", name);
        log::warn(k_target, "{}", text);
        co_await report(link.status_tx, StatusMessage::error(text));
        co_return;
    }
    const auto& p = it->second;
    if (!p.enabled) {
        auto text = fmt::format("Notification profile '{}' is disabled", name);
        log::warn(k_target, "{}", text);
        co_await report(link.status_tx, StatusMessage::info(text));
        co_return;
    }
    const auto image = notifications_config::optional_text_debug(p.image_path);
    if (p.sound_path) {
        log::info(k_target, "Showing notification '{}': {} - {} (sound: {}, image: {}, volume: {}, muted: {})",
                  name, p.title, p.message, *p.sound_path, image, text::shortest(p.volume), p.muted);
    } else {
        log::info(k_target, "Showing notification '{}': {} - {} (image: {})", name, p.title, p.message, image);
    }
    co_await report(link.status_tx,
                    StatusMessage::info(fmt::format("Showing notification: {} - {}", p.title, p.message)));
    co_await ask_program(link.requests, NotificationRequest(NotificationRequest::Origin::Profile, p.title, p.message,
                                                            p.image_path, p.sound_path, p.volume, p.muted));
}

// The user's countdownDuration, read now; 10 when settings.toml cannot be read.
int countdown_seconds() {
    auto settings = settings::load_settings();
    if (!settings) {
        log::warn(k_target, "Using a countdown of {} s: {}", k_default_countdown_seconds, settings.error().message());
        return k_default_countdown_seconds;
    }
    if (settings->countdown_duration < 1) {
        log::warn(k_target, "Using a countdown of {} s: countdownDuration {} is not a positive number of seconds",
                  k_default_countdown_seconds, settings->countdown_duration);
        return k_default_countdown_seconds;
    }
    return settings->countdown_duration;
}

runtime::Task<void> system_action_request(LinkContext& link, std::string word) {
    log::info(k_target, "Received system action request: {}", word);
    auto allowed = actions::check_action_allowed(word);
    if (!allowed) {
        log::warn(k_target, "Refused system action request: {}: {}", word, allowed.error().message());
        co_await report(link.status_tx, StatusMessage::error(fmt::format(
                                            "System action refused: {} ({})", word, allowed.error().message())));
        co_return;
    }
    co_await report(link.status_tx, StatusMessage::info(fmt::format("System action requested: {}", word)));
    co_await ask_program(link.requests, CountdownRequest(word, countdown_seconds()));
}

runtime::Task<void> handle_message(LinkContext& link, const mqtt::Publish& message) {
    // Retained (stored) commands are logged as ignored where they are polled (session.cpp).
    if (message.retain) co_return;
    if (message.payload.empty()) {
        // What subscribers get when someone deletes a retained command from the broker: never a press.
        log::info(k_target, "Ignored empty message on {}: an empty message deletes a retained command, it is no press",
                  message.topic);
        co_return;
    }
    const std::string payload = to_valid_utf8(message.payload);
    const auto received = fmt::format("Received command on {}: {}", message.topic, payload);
    log::info(k_target, "{}", received);
    co_await report(link.status_tx, StatusMessage::info(received));

    const std::string word(command_word(message.topic));
    if (word.rfind("notify_", 0) == 0) {
        co_await profile_notification(link, word.substr(7));
    } else if (actions::find_action(word)) {
        co_await system_action_request(link, word);
    } else if (word == "notify") {
        co_await profile_notification(link, trim_unicode_whitespace(payload));
    } else if (word == "test_notify") {
        log::info(k_target, "Showing test notification");
        co_await report(link.status_tx, StatusMessage::info("Showing test notification"));
        co_await ask_program(link.requests,
                             NotificationRequest(NotificationRequest::Origin::Test, std::string(k_test_title),
                                                 std::string(k_test_message), std::nullopt, std::nullopt, 1.0f, false));
    } else {
        // No topic of another word is subscribed; should one come, it acts on nothing.
        log::warn(log::k_actions, "Unknown action: {}", word);
        co_await report(link.status_tx, StatusMessage::success(fmt::format("Executed action: {}", word)));
    }
}

// For the session's handler: the message lives in the handling's own frame.
runtime::Task<void> handle_owned(LinkContext& link, mqtt::Publish message) { co_await handle_message(link, message); }

}  // namespace

// ---- small public helpers ----------------------------------------------------------------------

runtime::Task<void> handle_command_message(const mqtt::Publish& message, StatusSender& status_tx,
                                           RequestSender& requests) {
    LinkContext link{{}, {}, status_tx, requests};
    co_await handle_message(link, message);
}

std::string_view command_word(std::string_view topic) {
    auto slash = topic.rfind('/');
    return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

std::string trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        char32_t cp;
        auto len = decode_at(text, begin, cp);
        if (!is_unicode_white_space(cp)) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        decode_at(text, start, cp);
        if (!is_unicode_white_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto secs = floor<seconds>(at);
    auto nanos = duration_cast<nanoseconds>(at - secs).count();
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss time{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
    if (nanos != 0) {
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string trigger_payload(std::string_view device_id, std::string_view trigger,
                            std::chrono::system_clock::time_point at) {
    nlohmann::json j{{"device", std::string(device_id)},
                     {"timestamp", rfc3339_utc(at)},
                     {"trigger", std::string(trigger)}};
    return compact(j);
}

// ---- run_mqtt_client ---------------------------------------------------------------------------

namespace {

runtime::Task<void> command_task(RequestSender requests, std::string device_id,
                                 std::shared_ptr<CommandReceiver> command_rx, mqtt::Client client,
                                 std::shared_ptr<Outbox> outbox);

// Calls its function once: when told, or at the latest when it goes.
class CallOnce {
public:
    explicit CallOnce(std::function<void()> f) : m_f(std::move(f)) {}
    CallOnce(const CallOnce&) = delete;
    CallOnce& operator=(const CallOnce&) = delete;
    ~CallOnce() { call(); }
    void call() {
        if (auto f = std::exchange(m_f, nullptr)) f();
    }

private:
    std::function<void()> m_f;
};

runtime::Task<Status> run_link(config::Config config, std::shared_ptr<CommandReceiver> command_rx,
                               StatusSender& status_tx, RequestSender& requests,
                               std::function<void()> network_started_hook) {
    CallOnce network_started(std::move(network_started_hook));
    auto host = read_host_name();
    if (!host) co_return host.error();
    LinkContext link{*host, make_device_id(*host), status_tx, requests};

    log::info(k_target, "Device ID: {}", link.device_id);
    log::info(k_target, "Configure Home Assistant using the YAML config in homeassistant_config.yaml");
    co_await report(status_tx, StatusMessage::info(fmt::format("Device ID: {}", link.device_id)));

    const auto& mqtt_config = config.mqtt;
    const auto address = fmt::format("{}:{}", mqtt_config.broker, mqtt_config.port);
    log::info(k_target, "Connecting to MQTT broker at {}", address);
    co_await report(status_tx, StatusMessage::info(fmt::format("Connecting to {}...", address)));

    const auto client_id = installation_client_id(link.device_id);
    log::info(k_target, "MQTT client ID: {}", client_id);
    mqtt::Options options(client_id, mqtt_config.broker, mqtt_config.port);
    options.set_keep_alive(k_keep_alive);
    // Home Assistant shows a PC that vanished without a word (power loss, crash) as offline.
    options.last_will = mqtt::LastWill{availability_topic(link.device_id), "offline", mqtt::QoS::AtMostOnce, true};
    if (mqtt_config.username && mqtt_config.password) {
        log::info(k_target, "Using MQTT authentication with username: {}", *mqtt_config.username);
        co_await report(status_tx,
                        StatusMessage::info(fmt::format("Authenticating as '{}'", *mqtt_config.username)));
        options.set_credentials(*mqtt_config.username, *mqtt_config.password);
    } else {
        log::warn(k_target, "No MQTT credentials configured - connecting without authentication");
        co_await report(status_tx, StatusMessage::error("No MQTT credentials configured!"));
    }

    const auto executor = co_await asio::this_coro::executor;
    auto [client, loop] = mqtt::create_client(std::move(options), k_request_queue, executor);
    network_started.call();
    Session session(client, std::move(loop));
    // Whoever polls, a command is handled as it arrives: during an announcement too.
    session.set_handler([&link](mqtt::Publish message) { return handle_owned(link, std::move(message)); });

    // The command task runs from here on, connected or not, so that no page command waits for
    // the broker: what needs it is held in bounds (Outbox), everything else runs now.
    auto outbox = std::make_shared<Outbox>();
    auto task_end = std::make_shared<TaskEnd>(executor);
    asio::co_spawn(executor, command_task(requests, link.device_id, command_rx, client, outbox),
                   [task_end](std::exception_ptr error) {
                       runtime::report_task_failure("mqtt_command_task", error);
                       task_end->finish();
                   });
    session.set_stop_check([task_end] { return task_end->finished.load(); });

    log::info(k_target, "Waiting for MQTT connection...");
    co_await report(status_tx, StatusMessage::info("Waiting for MQTT broker response..."));

    const bool connected = co_await connect(session, link, *task_end);
    // The connection last announced on, and, when that announcement stopped while it stayed up,
    // when it is made again on that connection; till then the link serves the connection as usual.
    uint64_t announced = session.connections();
    std::optional<Clock::time_point> retry_at;
    auto retry_pause = k_first_announce_retry;
    if (connected) {
        auto announced_first = co_await announce(session, link);
        if (!announced_first) co_return announced_first.error();
        if (*announced_first == Announcement::Done) {
            co_await release_held(session, link, *outbox);
        } else {
            retry_at = co_await after_cut(session, link, *task_end, announced, retry_pause);
        }
    }

    for (;;) {
        if (task_end->finished) break;
        // What earlier polls took (an announcement's, the one before a lost connection) goes first.
        co_await session.serve();
        if (!session.up()) outbox->set_not_ready();
        if (!session.up() && link.phase == Phase::Up) co_await mark_link_down(link);
        const bool fresh = session.up() && session.connections() != announced;
        const bool due = session.up() && retry_at && Clock::now() >= *retry_at;
        if (fresh || due) {
            if (fresh) {
                // The broker accepted a new connection: its clean session has none of our
                // subscriptions, and Home Assistant may have lost the retained configurations.
                announced = session.connections();
                retry_pause = k_first_announce_retry;
                const mqtt::ConnAck ack = session.last_connack();
                co_await report_connected(link, ack);
            }
            retry_at.reset();
            auto restored = co_await announce(session, link);
            if (!restored) {
                log::error(k_target, "Failed to restore the link after reconnecting: {}", restored.error().message());
                co_await report(status_tx, StatusMessage::error(restored.error().message()));
                continue;
            }
            if (*restored == Announcement::Cut) {
                retry_at = co_await after_cut(session, link, *task_end, announced, retry_pause);
                continue;
            }
            if (session.up() && session.connections() == announced) co_await release_held(session, link, *outbox);
            continue;
        }
        std::optional<mqtt::PollResult> polled;
        if (session.up() && retry_at) {
            // Waiting to announce again: the poll ends in time for it.
            const auto limit = std::chrono::ceil<std::chrono::milliseconds>(*retry_at - Clock::now());
            auto raced = co_await (session.poll_for(limit) || task_end->bell.async_receive(asio::use_awaitable));
            if (raced.index() != 0) break;
            polled = std::get<0>(std::move(raced));
        } else {
            auto raced = co_await (session.poll() || task_end->bell.async_receive(asio::use_awaitable));
            if (raced.index() != 0) break;
            polled = std::get<0>(std::move(raced));
        }
        co_await report_refused_subscriptions(session, link);
        co_await session.serve();
        if (!polled) continue;
        const auto result = std::move(*polled);
        const auto* error = mqtt::error_of(result);
        if (error) {
            log::error(k_target, "MQTT error: {}", error->description);
            outbox->set_not_ready();
            if (link.phase == Phase::Up) co_await mark_link_down(link);
            (void)co_await pause_unless_ended(*task_end, k_poll_error_pause);
            continue;
        }
    }
    log::info(k_target, "Shutdown signal received, stopping MQTT event loop");
    log::info(k_target, "MQTT client shutdown complete");
    co_return Status{};
}

}  // namespace

runtime::Task<Status> run_mqtt_client(config::Config config, CommandReceiver command_rx, StatusSender& status_tx,
                                      RequestSender requests, std::function<void()> network_started) {
    auto shared_rx = std::make_shared<CommandReceiver>(std::move(command_rx));
    auto result = co_await run_link(std::move(config), shared_rx, status_tx, requests, std::move(network_started));
    // Whatever ended the link, the page commands now fail at once ("channel closed") instead of
    // feeding a command task that nothing serves; what is queued still gets handled.
    shared_rx->close();
    // A page that showed the link connected now shows it is not.
    co_await report(status_tx, StatusMessage::ended());
    co_return result;
}

namespace {

runtime::Task<void> run_link(config::Config config, CommandReceiver command_rx, StatusSender status_tx,
                             RequestSender requests, std::function<void()> network_started) {
    auto result = co_await run_mqtt_client(std::move(config), std::move(command_rx), status_tx, std::move(requests),
                                           std::move(network_started));
    if (!result) co_await report_link_failure(status_tx, result.error().message());
}

}  // namespace

runtime::Task<void> mqtt_client_task(config::Config config, CommandReceiver command_rx, StatusSender status_tx,
                                     RequestSender requests, std::function<void()> network_started) {
    // The link races its own operations (a poll against the stop bell, a poll against a timer);
    // on a strand of its own its coroutines, the command task's included, run one at a time.
    co_await runtime::on_strand(
        run_link(std::move(config), std::move(command_rx), std::move(status_tx), std::move(requests),
                 std::move(network_started)));
}

// ---- the command task --------------------------------------------------------------------------

namespace {

// The program starts the action; the error text, empty when it was started.
runtime::Task<std::string> start_action(RequestSender& requests, std::string action) {
    auto [done_tx, done_rx] = runtime::make_channel<std::string>(1);
    auto sent = co_await requests.send(ActionRequest(action, std::move(done_tx)));
    if (!sent.ok()) co_return std::string(k_channel_closed);
    auto outcome = co_await done_rx.recv();
    co_return outcome ? std::move(*outcome) : std::string(k_channel_closed);
}

// Runs one confirmed action now, or not at all when its confirmation was withdrawn; whether it
// ran (shutdown and restart then end the task).
runtime::Task<bool> run_action(RequestSender& requests, std::string action, std::shared_ptr<ActionTicket> ticket) {
    if (ticket && !ticket->take()) {
        log::warn(k_target, "Dropped the {} confirmation: it came too late and was withdrawn", action);
        co_return false;
    }
    log::info(k_target, "Executing {} command", action);
    // The switch is read again here: it may have been turned off while the countdown ran.
    auto allowed = actions::check_action_allowed(action);
    if (!allowed) {
        log::warn(k_target, "Refused {} command: {}", action, allowed.error().message());
        if (ticket) ticket->finish(allowed.error().message());
        co_return false;
    }
    auto failure = co_await start_action(requests, action);
    if (!failure.empty()) log::error(k_target, "Failed to execute {}: {}", action, failure);
    if (ticket) ticket->finish(failure);
    co_return true;
}

runtime::Task<void> register_profile(std::string device_id, mqtt::Client& client, std::string name) {
    auto topic = profile_command_topic(device_id, name);
    auto subscribed = co_await client.subscribe(topic, mqtt::QoS::AtMostOnce);
    if (subscribed) {
        log::info(k_target, "  Subscribed to: {}", topic);
    } else {
        log::error(k_target, "Failed to subscribe to {}: {}", topic, subscribed.error().message());
    }
    auto config = notifications_config::load_notifications_config();
    if (!config) co_return;
    auto it = config->profiles.find(name);
    if (it == config->profiles.end()) co_return;
    auto taken_by = notifications_config::profile_id_taken_by(*config, name);
    if (taken_by && *taken_by < name) {
        // The announcement gives the id to the first name in order; this one keeps off it.
        log::error(k_target, "Failed to publish discovery for {}: its Home Assistant id {} is the one of '{}'", name,
                   notifications_config::home_assistant_id(name), *taken_by);
        co_return;
    }
    auto host = read_host_name();
    auto button = profile_button_config(host ? *host : std::string(), device_id, name, it->second.title);
    auto published = co_await client.publish(profile_config_topic(device_id, name), mqtt::QoS::AtLeastOnce, true,
                                             compact(button));
    if (published) {
        log::info(k_target, "  ✓ Published discovery for notification: {}", name);
    } else {
        log::error(k_target, "Failed to publish discovery for {}: {}", name, published.error().message());
    }
}

runtime::Task<void> unregister_profile(std::string device_id, mqtt::Client& client, std::string name) {
    auto topic = profile_command_topic(device_id, name);
    auto unsubscribed = co_await client.unsubscribe(topic);
    if (unsubscribed) {
        log::info(k_target, "  Unsubscribed from: {}", topic);
    } else {
        log::error(k_target, "Failed to unsubscribe from {}: {}", topic, unsubscribed.error().message());
    }
    auto removed = co_await client.publish(profile_config_topic(device_id, name), mqtt::QoS::AtLeastOnce, true,
                                           std::string());
    if (removed) {
        log::info(k_target, "  ✓ Removed discovery for notification: {}", name);
    } else {
        log::error(k_target, "Failed to remove discovery for {}: {}", name, removed.error().message());
    }
}

// The only consumer of the command channel, from the link's start to its end.
runtime::Task<void> command_task(RequestSender requests, std::string device_id,
                                 std::shared_ptr<CommandReceiver> command_rx, mqtt::Client client,
                                 std::shared_ptr<Outbox> outbox) {
    for (;;) {
        auto command = co_await command_rx->recv();
        if (!command) break;
        if (auto* c = std::get_if<SendTrigger>(&*command)) {
            const auto at = std::chrono::system_clock::now();
            if (outbox->hold_trigger(c->trigger, at)) continue;
            auto topic = trigger_topic(device_id, c->trigger);
            (void)co_await client.publish(topic, mqtt::QoS::AtMostOnce, false, trigger_payload(device_id, c->trigger, at));
            log::info(k_target, "Published trigger: {} to {}", c->trigger, topic);
        } else if (auto* n = std::get_if<ShowNotification>(&*command)) {
            log::info(k_target, "GUI requested notification: {} - {}", n->title, n->message);
            co_await ask_program(requests, NotificationRequest(NotificationRequest::Origin::Page, n->title,
                                                               n->message, n->image_path, n->sound_path,
                                                               n->volume, n->muted));
        } else if (auto* r = std::get_if<RegisterProfile>(&*command)) {
            log::info(k_target, "Registering notification profile: {}", r->name);
            if (outbox->defer_register(r->name)) {
                log::info(k_target, "  The broker is not reachable: {} is subscribed and announced at the next connection",
                          r->name);
                continue;
            }
            co_await register_profile(device_id, client, r->name);
        } else if (auto* u = std::get_if<UnregisterProfile>(&*command)) {
            log::info(k_target, "Unregistering notification profile: {}", u->name);
            if (outbox->defer_removal(u->name)) {
                log::info(k_target, "  The broker is not reachable: the button of {} is removed at the next connection",
                          u->name);
                continue;
            }
            co_await unregister_profile(device_id, client, u->name);
        } else {
            const auto action = *confirmed_action(*command);
            const auto& entry = actions::entry_of(action.action);
            const bool ran = co_await run_action(requests, std::string(entry.name), action.ticket);
            if (ran && (action.action == platform::SystemAction::Shutdown ||
                        action.action == platform::SystemAction::Restart)) {
                // Without waiting: a request queue that a lost connection keeps full must not
                // hold the end of the link; the broker's last will says "offline" then.
                mqtt::Request offline;
                offline.kind = mqtt::Request::Kind::Publish;
                offline.topic = availability_topic(device_id);
                offline.payload = "offline";
                offline.qos = mqtt::QoS::AtMostOnce;
                offline.retain = true;
                (void)client.try_request(std::move(offline));
                co_await runtime::sleep(k_offline_pause);
                co_return;
            }
        }
    }
    log::info(k_target, "Command channel closed, shutting down MQTT client");
}

}  // namespace

}  // namespace belvarro::ha_client
