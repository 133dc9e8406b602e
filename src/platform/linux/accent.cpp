// The accent colour from the freedesktop settings portal (org.freedesktop.appearance
// "accent-color", an (r, g, b) triple of doubles in [0, 1]). The session bus is reached through
// libsystemd's sd-bus, loaded at run time: a desktop without it, without a session bus or without
// a portal simply has no accent colour, which is reported like a missing registry value.

#include "platform/accent.h"
#include "platform/platform.h"

#include <dlfcn.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace belvarro::platform {

namespace {

// The public sd-bus ABI (sd-bus(3)); only what this file calls.
struct SdBus;
struct SdBusMessage;
struct SdBusError {
    const char* name = nullptr;
    const char* message = nullptr;
    int need_free = 0;
};

struct SdBusApi {
    int (*open_user)(SdBus**) = nullptr;
    int (*set_method_call_timeout)(SdBus*, uint64_t) = nullptr;
    int (*call_method)(SdBus*, const char*, const char*, const char*, const char*, SdBusError*,
                       SdBusMessage**, const char*, ...) = nullptr;
    int (*peek_type)(SdBusMessage*, char*, const char**) = nullptr;
    int (*enter_container)(SdBusMessage*, char, const char*) = nullptr;
    int (*read)(SdBusMessage*, const char*, ...) = nullptr;
    SdBusMessage* (*message_unref)(SdBusMessage*) = nullptr;
    void (*error_free)(SdBusError*) = nullptr;
    SdBus* (*flush_close_unref)(SdBus*) = nullptr;

    bool complete() const {
        return open_user && call_method && peek_type && enter_container && read && message_unref &&
               error_free && flush_close_unref;
    }
};

template <typename F>
void bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
}

const SdBusApi* sd_bus_api() {
    static const SdBusApi api = [] {
        SdBusApi a;
        void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return a;
        bind(lib, "sd_bus_open_user", a.open_user);
        bind(lib, "sd_bus_set_method_call_timeout", a.set_method_call_timeout);
        bind(lib, "sd_bus_call_method", a.call_method);
        bind(lib, "sd_bus_message_peek_type", a.peek_type);
        bind(lib, "sd_bus_message_enter_container", a.enter_container);
        bind(lib, "sd_bus_message_read", a.read);
        bind(lib, "sd_bus_message_unref", a.message_unref);
        bind(lib, "sd_bus_error_free", a.error_free);
        bind(lib, "sd_bus_flush_close_unref", a.flush_close_unref);
        return a;
    }();
    return api.complete() ? &api : nullptr;
}

// The UI thread waits for this call; a portal that does not answer must not freeze the windows.
constexpr uint64_t k_call_timeout_usec = 500 * 1000;

bool channel_valid(double c) { return std::isfinite(c) && c >= 0.0 && c <= 1.0; }

uint32_t channel_byte(double c) { return static_cast<uint32_t>(std::lround(c * 255.0)); }

// Reads the (ddd) inside however many variants wrap it (Read wraps twice, ReadOne once).
bool read_rgb(const SdBusApi& api, SdBusMessage* reply, double& r, double& g, double& b) {
    for (int depth = 0; depth < 4; ++depth) {
        char type = 0;
        const char* contents = nullptr;
        if (api.peek_type(reply, &type, &contents) <= 0) return false;
        if (type == 'v') {
            if (!contents || api.enter_container(reply, 'v', contents) <= 0) return false;
            continue;
        }
        if (type == 'r' && contents && std::strcmp(contents, "ddd") == 0) {
            return api.read(reply, "(ddd)", &r, &g, &b) > 0;
        }
        return false;
    }
    return false;
}

bool portal_accent(uint32_t& value) {
    const SdBusApi* api = sd_bus_api();
    if (!api) return false;
    SdBus* bus = nullptr;
    if (api->open_user(&bus) < 0 || !bus) return false;
    if (api->set_method_call_timeout) api->set_method_call_timeout(bus, k_call_timeout_usec);

    bool found = false;
    for (const char* method : {"ReadOne", "Read"}) {
        SdBusError error;
        SdBusMessage* reply = nullptr;
        int rc = api->call_method(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", method, &error, &reply, "ss",
                                  "org.freedesktop.appearance", "accent-color");
        api->error_free(&error);
        if (rc >= 0 && reply) {
            double r = -1, g = -1, b = -1;
            if (read_rgb(*api, reply, r, g, b) && channel_valid(r) && channel_valid(g) && channel_valid(b)) {
                value = channel_byte(r) | (channel_byte(g) << 8) | (channel_byte(b) << 16);
                found = true;
            }
            api->message_unref(reply);
            break;  // the portal answered: an unset colour is not found under the other name either
        }
    }
    api->flush_close_unref(bus);
    return found;
}

}  // namespace

Result<uint32_t> read_accent_color() {
    uint32_t value = 0;
    if (portal_accent(value)) return value;
    return Error("Failed to read AccentColor: " + system_error_text(ENOENT));
}

}  // namespace belvarro::platform
