#include "ha_client/discovery.h"

#include "common/log.h"
#include "notifications_config/notifications_config.h"

#include <fmt/format.h>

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

std::size_t publish_bytes(const std::string& topic, const std::string& payload) {
    mqtt::Request r;
    r.topic = topic;
    r.payload = payload;
    r.qos = mqtt::QoS::AtLeastOnce;
    return mqtt::packet_size(r);
}

}  // namespace

runtime::Task<void> report(StatusSender& status_tx, StatusMessage message) {
    (void)co_await status_tx.send(std::move(message));
}

runtime::Task<std::optional<Session::Answer>> wait_acknowledged(Session& session, uint64_t connection,
                                                                uint64_t ticket, const std::string& what,
                                                                std::size_t bytes, StatusSender& status_tx) {
    const auto until = std::chrono::steady_clock::now() + k_acknowledgement_limit;
    std::string failure;
    for (;;) {
        if (!session.up() || session.connections() != connection) {
            failure = fmt::format("Connection lost while announcing {} ({} bytes): {}", what, bytes,
                                  session.last_error());
            break;
        }
        auto answer = session.answer(ticket);
        if (answer) co_return answer;
        if (session.stopping()) co_return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) {
            failure = fmt::format("No acknowledgement from the broker within {} s while announcing {} ({} bytes)",
                                  k_acknowledgement_limit.count(), what, bytes);
            break;
        }
        // Whatever else the polls yield is dropped: commands wait until the device is announced.
        (void)co_await session.poll_for(k_poll_limit);
    }
    log::error(log::k_ha_client, "{}", failure);
    co_await report(status_tx, StatusMessage::error(failure));
    co_return std::nullopt;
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

// Queues one configuration (QoS 1, retained) for this connection only; the ticket of its
// acknowledgement.
runtime::Task<Result<uint64_t>> queue_config(Session& session, uint64_t connection, const std::string& topic,
                                             const std::string& payload) {
    co_return co_await session.queue_awaited(
        Session::publish_request(topic, mqtt::QoS::AtLeastOnce, true, payload, connection));
}

}  // namespace

runtime::Task<Result<Announcement>> publish_discovery(Session& session, const std::string& host_name,
                                                      const std::string& device_id, StatusSender status_tx) {
    const auto target = log::k_ha_client;
    log::info(target, "Publishing MQTT discovery for device: {}", device_id);
    // Everything of this announcement belongs to the connection it began on: queued requests that
    // outlive it are dropped, never sent first on the next one.
    const uint64_t connection = session.connections();

    // Kind 1: the connectivity sensor.
    {
        const auto topic = connectivity_config_topic(device_id);
        const auto config = connectivity_config(host_name, device_id);
        log::info(target, "Publishing to topic: {}", topic);
        log::info(target, "Payload: {}", config.dump(2, ' ', false, json::error_handler_t::replace));
        const auto payload = compact(config);
        auto ticket = co_await queue_config(session, connection, topic, payload);
        if (!ticket) {
            const auto& e = ticket.error().message();
            log::error(target, "❌ FAILED to publish binary_sensor: {}", e);
            co_await report(status_tx, StatusMessage::error(fmt::format("Failed to publish sensor: {}", e)));
            co_return Error(fmt::format("Failed to publish sensor discovery: {}", e));
        }
        log::info(target, "  ✓ Queued binary_sensor to {}", topic);
        co_await report(status_tx, StatusMessage::info(fmt::format("Queued: {}", topic)));
        auto acked = co_await wait_acknowledged(session, connection, *ticket, topic, publish_bytes(topic, payload),
                                                status_tx);
        if (!acked) co_return Announcement::Cut;
    }

    // Kind 2: the command buttons.
    for (const auto& button : k_command_buttons) {
        const auto topic = button_config_topic(device_id, button.command);
        const auto payload = compact(button_config(host_name, device_id, button));
        auto ticket = co_await queue_config(session, connection, topic, payload);
        if (!ticket) {
            const auto& e = ticket.error().message();
            log::error(target, "❌ FAILED to publish button {}: {}", button.command, e);
            co_await report(status_tx, StatusMessage::error(
                                           fmt::format("Failed to publish button {}: {}", button.command, e)));
            co_return Error(fmt::format("Failed to publish button discovery: {}", e));
        }
        log::info(target, "  ✓ Queued button: {}", button.command);
        co_await report(status_tx, StatusMessage::info(fmt::format("Queued button: {}", button.command)));
        auto acked = co_await wait_acknowledged(session, connection, *ticket, topic, publish_bytes(topic, payload),
                                                status_tx);
        if (!acked) co_return Announcement::Cut;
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
            const auto topic = profile_config_topic(device_id, name);
            const auto payload = compact(profile_button_config(host_name, device_id, name, profile.title));
            auto ticket = co_await queue_config(session, connection, topic, payload);
            if (!ticket) {
                // One profile's button (a title too long for a packet) does not cost the device
                // its other buttons, its sensors and "online".
                const auto& e = ticket.error().message();
                log::error(target, "❌ FAILED to publish notification profile {}: {}", name, e);
                co_await report(status_tx, StatusMessage::error(
                                               fmt::format("Failed to publish notification {}: {}", name, e)));
                continue;
            }
            log::info(target, "  ✓ Queued notification profile: {}", name);
            co_await report(status_tx, StatusMessage::info(fmt::format("Queued notification: {}", name)));
            auto acked = co_await wait_acknowledged(session, connection, *ticket, topic,
                                                    publish_bytes(topic, payload), status_tx);
            if (!acked) co_return Announcement::Cut;
        }
    }

    // Kind 4: the event sensors.
    for (const auto& sensor : k_event_sensors) {
        const auto topic = event_config_topic(device_id, sensor.event);
        const auto payload = compact(event_config(host_name, device_id, sensor));
        auto ticket = co_await queue_config(session, connection, topic, payload);
        if (!ticket) {
            const auto& e = ticket.error().message();
            log::error(target, "❌ FAILED to publish sensor {}_event: {}", sensor.event, e);
            co_await report(status_tx, StatusMessage::error(
                                           fmt::format("Failed to publish sensor {}_event: {}", sensor.event, e)));
            co_return Error(fmt::format("Failed to publish event sensor discovery: {}", e));
        }
        log::info(target, "  ✓ Queued sensor: {}_event", sensor.event);
        co_await report(status_tx, StatusMessage::info(fmt::format("Queued sensor: {}_event", sensor.event)));
        auto acked = co_await wait_acknowledged(session, connection, *ticket, topic, publish_bytes(topic, payload),
                                                status_tx);
        if (!acked) co_return Announcement::Cut;
        co_await report(status_tx, StatusMessage::info("✓ Acknowledged"));
    }

    auto online = co_await session.publish(availability_topic(device_id), mqtt::QoS::AtMostOnce, true,
                                           "online", connection);
    if (!online) co_return Error("Failed to publish online status", online.error());
    log::info(target, "✓ All discovery messages published successfully!");
    log::info(target, "Device '{}' should now appear in Home Assistant", host_name);
    co_return Announcement::Done;
}

}  // namespace belvarro::ha_client
