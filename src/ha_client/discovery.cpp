#include "ha_client/discovery.h"

#include "common/log.h"
#include "notifications_config/notifications_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace belvarro::ha_client {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto k_poll_limit = 50ms;

std::string s(std::string_view v) { return std::string(v); }

// Home Assistant reads only letters, digits, "_" and "-" in a discovery topic's node and object
// ids; the command and state topics keep the names as they are.
std::string id(std::string_view name) { return notifications_config::home_assistant_id(name); }

// The entity id Home Assistant is asked for, from `default_entity_id` (since 2026.4 only from it;
// earlier versions read `object_id`, which the configurations keep). The id after the dot is what
// Home Assistant made of the object id, and all an entity id may hold: lower case, "_" for every
// other character, no "_" doubled or at either end ("pc_desktop-ab12_status" gives
// "pc_desktop_ab12_status").
std::string entity_id(std::string_view component, std::string_view object_id) {
    std::string slug;
    for (const char c : object_id) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if (!slug.empty() && slug.back() != '_') {
            slug += '_';
        }
    }
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    return fmt::format("{}.{}", component, slug);
}

}  // namespace

runtime::Task<void> report(StatusSender& status_tx, StatusMessage message) {
    (void)co_await status_tx.send(std::move(message));
}

Pipeline::Pipeline(Session& session, StatusSender& status_tx)
    : m_session(session), m_status_tx(status_tx), m_connection(session.connections()) {}

std::optional<Session::Answer> Pipeline::answer(std::size_t index) const {
    return m_session.answer(m_sent[index].ticket);
}

std::size_t Pipeline::answered() const {
    std::size_t n = 0;
    for (const auto& sent : m_sent) n += m_session.answer(sent.ticket).has_value();
    return n;
}

runtime::Task<Result<Pipeline::Sent>> Pipeline::send(mqtt::Request request, std::string what) {
    if (!co_await wait_until_unanswered(k_in_flight - 1)) co_return Sent::Cut;
    if (m_answered == m_sent.size()) m_progress_at = std::chrono::steady_clock::now();
    request.connection = m_connection;
    const auto bytes = mqtt::packet_size(request);
    auto ticket = co_await m_session.queue_awaited(std::move(request));
    if (!ticket) co_return ticket.error();
    m_sent.push_back({*ticket, std::move(what), bytes});
    co_return Sent::Queued;
}

runtime::Task<bool> Pipeline::wait_until_unanswered(std::size_t at_most) {
    std::string failure;
    for (;;) {
        // Commands the polls (this one's, or the request queue's) took are handled before the
        // next wait, so a press during an announcement waits one poll at most.
        co_await m_session.serve();
        const auto now = std::chrono::steady_clock::now();
        const std::size_t answered_now = answered();
        if (answered_now > m_answered) {
            m_answered = answered_now;
            m_progress_at = now;
        }
        if (m_sent.size() - m_answered <= at_most) co_return true;
        const auto first = std::find_if(m_sent.begin(), m_sent.end(),
                                        [&](const Awaited& a) { return !m_session.answer(a.ticket); });
        if (!m_session.up() || m_session.connections() != m_connection) {
            failure = fmt::format("Connection lost while announcing {} ({} bytes): {}", first->what, first->bytes,
                                  m_session.last_error());
            break;
        }
        if (m_session.stopping()) co_return false;
        if (now - m_progress_at >= k_acknowledgement_limit) {
            failure = fmt::format("No acknowledgement from the broker within {} s while announcing {} ({} bytes)",
                                  k_acknowledgement_limit.count(), first->what, first->bytes);
            break;
        }
        (void)co_await m_session.poll_for(k_poll_limit);
    }
    log::error(log::k_ha_client, "{}", failure);
    co_await report(m_status_tx, StatusMessage::error(failure));
    co_return false;
}

// ---- topics ------------------------------------------------------------------------------------

std::string command_topic(std::string_view device_id, std::string_view command) {
    return fmt::format("{}/command/{}", device_id, command);
}
std::string profile_command_topic(std::string_view device_id, std::string_view profile) {
    return fmt::format("{}/command/notify_{}", device_id, profile);
}
std::string trigger_topic(std::string_view device_id, std::string_view trigger) {
    return fmt::format("{}/trigger/{}", device_id, trigger);
}
std::string availability_topic(std::string_view device_id) {
    return fmt::format("{}/state", device_id);
}
std::string connectivity_config_topic(std::string_view device_id) {
    return fmt::format("homeassistant/binary_sensor/{}/status/config", id(device_id));
}
std::string button_config_topic(std::string_view device_id, std::string_view command) {
    return fmt::format("homeassistant/button/{}/{}/config", id(device_id), command);
}
std::string profile_config_topic(std::string_view device_id, std::string_view profile) {
    return fmt::format("homeassistant/button/{}/notify_{}/config", id(device_id), id(profile));
}
std::string event_config_topic(std::string_view device_id, std::string_view event) {
    return fmt::format("homeassistant/sensor/{}/{}_event/config", id(device_id), event);
}

// ---- configurations ----------------------------------------------------------------------------

json device_block(std::string_view host_name, std::string_view device_id) {
    return json{{"identifiers", json::array({s(device_id)})},
                {"manufacturer", s(k_manufacturer)},
                {"model", s(k_model)},
                {"name", fmt::format("PC {}", host_name)},
                {"sw_version", s(k_device_sw_version)}};
}

json origin_block() {
    return json{{"name", s(k_origin_name)}, {"sw", s(k_origin_sw)}, {"url", s(k_origin_url)}};
}

json connectivity_config(std::string_view host_name, std::string_view device_id) {
    const auto object_id = fmt::format("{}_status", id(device_id));
    // A null name makes it the device's own entity, shown under the device's name alone ("PC
    // <host>"); a name of its own would be shown after the device's, the host twice. No
    // availability: its state is the availability topic itself.
    return json{{"default_entity_id", entity_id("binary_sensor", object_id)},
                {"device", device_block(host_name, device_id)},
                {"device_class", "connectivity"},
                {"icon", "mdi:desktop-tower"},
                {"name", nullptr},
                {"object_id", object_id},
                {"origin", origin_block()},
                {"payload_off", "offline"},
                {"payload_on", "online"},
                {"qos", 1},
                {"state_topic", availability_topic(device_id)},
                {"unique_id", object_id}};
}

json button_config(std::string_view host_name, std::string_view device_id,
                   const CommandButton& button) {
    const auto object_id = fmt::format("{}_{}", id(device_id), button.command);
    return json{{"availability_topic", availability_topic(device_id)},
                {"command_topic", command_topic(device_id, button.command)},
                {"default_entity_id", entity_id("button", object_id)},
                {"device", device_block(host_name, device_id)},
                {"icon", s(button.icon)},
                {"name", s(button.name)},
                {"object_id", object_id},
                {"origin", origin_block()},
                {"payload_press", s(button.command)},
                {"qos", 1},
                {"unique_id", object_id}};
}

json profile_button_config(std::string_view host_name, std::string_view device_id,
                           std::string_view profile, std::string_view title) {
    const auto object_id = fmt::format("{}_notify_{}", id(device_id), id(profile));
    return json{{"availability_topic", availability_topic(device_id)},
                {"command_topic", profile_command_topic(device_id, profile)},
                {"default_entity_id", entity_id("button", object_id)},
                {"device", device_block(host_name, device_id)},
                {"entity_category", "config"},
                {"icon", "mdi:bell-ring"},
                {"name", fmt::format("Notify: {}", title)},
                {"object_id", object_id},
                {"origin", origin_block()},
                {"payload_press", "trigger"},
                {"qos", 1},
                {"unique_id", object_id}};
}

json event_config(std::string_view host_name, std::string_view device_id, const EventSensor& sensor) {
    const auto object_id = fmt::format("{}_{}_event", id(device_id), sensor.event);
    return json{{"availability_topic", availability_topic(device_id)},
                {"default_entity_id", entity_id("sensor", object_id)},
                {"device", device_block(host_name, device_id)},
                {"icon", s(sensor.icon)},
                {"name", fmt::format("{} Event", sensor.label)},
                {"object_id", object_id},
                {"origin", origin_block()},
                {"qos", 1},
                {"state_topic", trigger_topic(device_id, sensor.event)},
                {"unique_id", object_id},
                {"value_template", "{{ value_json.timestamp }}"}};
}

std::string compact(const json& config) {
    // Texts are valid UTF-8 by the time they get here; replacing keeps a stray byte from
    // aborting a whole announcement.
    return config.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- publishing --------------------------------------------------------------------------------

namespace {

// One configuration and how its kind speaks of it: the log and status texts once it is queued, the
// prefixes of the texts when the client refuses it, and what that costs.
struct Configuration {
    std::string topic;
    std::string payload;
    std::string queued_log;
    std::string queued_status;
    std::string refused_log;     // followed by ": " and the client's error
    std::string refused_status;  // likewise
    // The announcement's error (followed likewise) when a refusal ends it; empty: only this
    // configuration is left out.
    std::string refused_error;
};

// The one step of every configuration kind: queued for this connection (retained, QoS 1), then
// reported. Done when queued or left out; Cut; or the error that ends the announcement.
runtime::Task<Result<Announcement>> queue_config(Pipeline& pipeline, StatusSender& status_tx, Configuration c) {
    const auto target = log::k_ha_client;
    auto sent = co_await pipeline.send(
        Session::publish_request(c.topic, mqtt::QoS::AtLeastOnce, true, std::move(c.payload)), c.topic);
    if (!sent) {
        const auto& e = sent.error().message();
        log::error(target, "{}: {}", c.refused_log, e);
        co_await report(status_tx, StatusMessage::error(fmt::format("{}: {}", c.refused_status, e)));
        if (c.refused_error.empty()) co_return Announcement::Done;
        co_return Error(fmt::format("{}: {}", c.refused_error, e));
    }
    if (*sent == Pipeline::Sent::Cut) co_return Announcement::Cut;
    log::info(target, "{}", c.queued_log);
    co_await report(status_tx, StatusMessage::info(c.queued_status));
    co_return Announcement::Done;
}

}  // namespace

runtime::Task<Result<Announcement>> queue_discovery(Pipeline& pipeline, const std::string& host_name,
                                                    const std::string& device_id, StatusSender& status_tx) {
    const auto target = log::k_ha_client;
    log::info(target, "Publishing MQTT discovery for device: {}", device_id);

    // Kind 1: the connectivity sensor.
    {
        const auto topic = connectivity_config_topic(device_id);
        const auto sensor = connectivity_config(host_name, device_id);
        log::info(target, "Publishing to topic: {}", topic);
        log::info(target, "Payload: {}", sensor.dump(2, ' ', false, json::error_handler_t::replace));
        Configuration config{topic, compact(sensor), fmt::format("  ✓ Queued binary_sensor to {}", topic),
                             fmt::format("Queued: {}", topic), "❌ FAILED to publish binary_sensor",
                             "Failed to publish sensor", "Failed to publish sensor discovery"};
        auto queued = co_await queue_config(pipeline, status_tx, std::move(config));
        if (!queued || *queued == Announcement::Cut) co_return queued;
    }

    // Kind 2: the command buttons.
    for (const auto& button : k_command_buttons) {
        const std::string command(button.command);
        Configuration config{button_config_topic(device_id, command), compact(button_config(host_name, device_id, button)),
                             fmt::format("  ✓ Queued button: {}", command), fmt::format("Queued button: {}", command),
                             fmt::format("❌ FAILED to publish button {}", command),
                             fmt::format("Failed to publish button {}", command), "Failed to publish button discovery"};
        auto queued = co_await queue_config(pipeline, status_tx, std::move(config));
        if (!queued || *queued == Announcement::Cut) co_return queued;
    }

    // Kind 3: one button per notification profile, enabled or not.
    log::info(target, "Publishing notification profile buttons...");
    co_await report(status_tx, StatusMessage::info("Publishing notification profiles..."));
    auto profiles = notifications_config::load_notifications_config();
    if (!profiles) {
        log::info(target, "  No notification profiles found");
        co_await report(status_tx, StatusMessage::info("No notification profiles configured"));
    } else {
        std::map<std::string, std::string> ids;  // Home Assistant id -> the profile that has it
        for (const auto& [name, profile] : profiles->profiles) {
            // Two names of one id would share one button: the first (in name order) keeps it.
            auto [owner, fresh] = ids.emplace(id(name), name);
            if (!fresh) {
                const auto text = fmt::format(
                    "Notification profile '{}' has no button: its Home Assistant id {} is the one of '{}'",
                    name, owner->first, owner->second);
                log::warn(target, "{}", text);
                co_await report(status_tx, StatusMessage::error(text));
                continue;
            }
            // A refusal (a title too long for a packet) does not cost the device its other
            // buttons, its sensors and "online": no error of its own ends the announcement.
            Configuration config{profile_config_topic(device_id, name),
                                 compact(profile_button_config(host_name, device_id, name, profile.title)),
                                 fmt::format("  ✓ Queued notification profile: {}", name),
                                 fmt::format("Queued notification: {}", name),
                                 fmt::format("❌ FAILED to publish notification profile {}", name),
                                 fmt::format("Failed to publish notification {}", name), std::string()};
            auto queued = co_await queue_config(pipeline, status_tx, std::move(config));
            if (!queued || *queued == Announcement::Cut) co_return queued;
        }
    }

    // Kind 4: the event sensors.
    for (const auto& sensor : k_event_sensors) {
        const std::string event(sensor.event);
        Configuration config{event_config_topic(device_id, event), compact(event_config(host_name, device_id, sensor)),
                             fmt::format("  ✓ Queued sensor: {}_event", event),
                             fmt::format("Queued sensor: {}_event", event),
                             fmt::format("❌ FAILED to publish sensor {}_event", event),
                             fmt::format("Failed to publish sensor {}_event", event),
                             "Failed to publish event sensor discovery"};
        auto queued = co_await queue_config(pipeline, status_tx, std::move(config));
        if (!queued || *queued == Announcement::Cut) co_return queued;
    }
    co_return Announcement::Done;
}

runtime::Task<Result<Announcement>> finish_discovery(Pipeline& pipeline, const std::string& host_name,
                                                     const std::string& device_id, StatusSender& status_tx) {
    // One report per event sensor, the last configurations: the pipeline has settled, so every
    // acknowledgement is in.
    for (std::size_t i = 0; i < k_event_sensors.size(); ++i) {
        co_await report(status_tx, StatusMessage::info("✓ Acknowledged"));
    }
    auto online = co_await pipeline.session().publish(availability_topic(device_id), mqtt::QoS::AtMostOnce, true,
                                                      "online", pipeline.connection());
    if (!online) co_return Error("Failed to publish online status", online.error());
    log::info(log::k_ha_client, "✓ All discovery messages published successfully!");
    log::info(log::k_ha_client, "Device '{}' should now appear in Home Assistant", host_name);
    co_return Announcement::Done;
}

runtime::Task<Result<Announcement>> publish_discovery(Session& session, const std::string& host_name,
                                                      const std::string& device_id, StatusSender status_tx) {
    Pipeline pipeline(session, status_tx);
    auto queued = co_await queue_discovery(pipeline, host_name, device_id, status_tx);
    if (!queued || *queued == Announcement::Cut) co_return queued;
    if (!co_await pipeline.settle()) co_return Announcement::Cut;
    co_return co_await finish_discovery(pipeline, host_name, device_id, status_tx);
}

}  // namespace belvarro::ha_client
