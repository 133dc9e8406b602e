// The bare libmosquitto client Belvarro's "start → retained online" is measured against: it
// connects with the same last will, publishes as many retained discovery messages as
// --discovery says (QoS 1), then the retained "online" on <device>/state, and stays connected
// until it is ended.
//
//   bare_online <port> <device> [--discovery N]

#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Device {
    std::string id;
    int discovery = 10;
};

// Runs on every accepted connection, so a reconnect publishes the whole set again. "online" goes
// out after the discovery messages. With device "pc" the first of those has the topic
// homeassistant/button/pc/b0/config.
void on_connect(mosquitto* mosq, void* data, int rc) {
    if (rc != 0) return;
    const auto* device = static_cast<Device*>(data);
    for (int i = 0; i < device->discovery; ++i) {
        const std::string topic = "homeassistant/button/" + device->id + "/b" + std::to_string(i) + "/config";
        const std::string payload = R"({"name":"b)" + std::to_string(i) + R"(","command_topic":")" + device->id +
                                    "/command/b" + std::to_string(i) + R"(","availability_topic":")" + device->id +
                                    R"(/state","unique_id":")" + device->id + "_b" + std::to_string(i) + R"("})";
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    }
    const std::string state = device->id + "/state";
    mosquitto_publish(mosq, nullptr, state.c_str(), 6, "online", 1, true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bare_online <port> <device> [--discovery N]\n");
        return 2;
    }
    Device device{argv[2]};
    // A value that is not a number becomes 0, and then on_connect publishes only the state.
    if (argc > 4 && std::strcmp(argv[3], "--discovery") == 0) device.discovery = std::atoi(argv[4]);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    mosquitto_lib_init();
    // The client hands this pointer to on_connect, so device must outlive the client.
    mosquitto* mosq = mosquitto_new(nullptr, true, &device);
    const std::string state = device.id + "/state";
    // The will travels in the connect packet, so it has to be set before mosquitto_connect. 7 is
    // the length of "offline".
    mosquitto_will_set(mosq, state.c_str(), 7, "offline", 1, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    if (mosquitto_connect(mosq, "127.0.0.1", std::atoi(argv[1]), 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bare_online: cannot reach the broker\n");
        return 1;
    }
    while (!g_stop) {
        // Waits at most 200 ms for traffic, so g_stop is looked at again soon even on a quiet
        // link.
        const int rc = mosquitto_loop(mosq, 200, 1);
        // The result can be ignored: while there is no connection the next pass fails again and
        // retries.
        if (rc != MOSQ_ERR_SUCCESS && !g_stop) mosquitto_reconnect(mosq);
    }
    // A clean disconnect makes the broker drop the will, so the retained "offline" is published by
    // hand.
    mosquitto_publish(mosq, nullptr, state.c_str(), 7, "offline", 1, true);
    mosquitto_loop(mosq, 200, 1);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 0;
}
