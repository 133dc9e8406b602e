// A message from the broker on a command topic, as the link handles it: the topic and the payload
// are any bytes of any length (the input's first line is the topic, the rest the payload; a first
// byte "R" marks it retained). The link asks the program for at most one thing, and only what the
// command word and the files name: an enabled profile's toast, an allowed action's countdown, the
// test toast. Its reports are UTF-8 whatever the payload holds.

#include "fuzz_common.h"

#include "common/text.h"
#include "ha_client/ha_client.h"
#include "notifications_config/notifications_config.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace belvarro;
using namespace belvarro::ha_client;
namespace fs = std::filesystem;

namespace {

// The files the link reads, in a folder of their own: profiles with names beyond ASCII and with
// white space inside, one disabled; shutdown and restart allowed, lock and sleep not.
const char* k_notifications = R"([profiles.door]
name = "door"
title = "Someone is at the door"
message = "Front door"
sound_path = "/sounds/ding.wav"
enabled = true
volume = 0.76

[profiles."two words"]
name = "two words"
title = "T"
message = "M"
image_path = "img.png"
enabled = true
volume = 1.0
muted = true

[profiles."Ärger"]
name = "Ärger"
title = "Ä"
message = "ß"
enabled = true
volume = 0.5

[profiles.off]
name = "off"
title = "never"
message = "shown"
enabled = false
)";
const char* k_config = "[actions]\nallow_shutdown = true\nallow_restart = true\nallow_lock = false\nallow_sleep = false\n";
const char* k_settings =
    "autoStart = false\nstartMinimized = false\nminimizeToTray = true\nmasterVolume = 0\ncountdownDuration = 7\n";

struct Place {
    fs::path dir;
    notifications_config::NotificationsConfig profiles;
    runtime::Runtime runtime{1};

    Place() {
        dir = fs::temp_directory_path() / ("belvarro-fuzz-link-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "notifications.toml") << k_notifications;
        std::ofstream(dir / "config.toml") << k_config;
        // settings.toml is the user's, in the configuration folder.
        fs::create_directories(dir / "home" / "belvarro-desk");
        std::ofstream(dir / "home" / "belvarro-desk" / "settings.toml") << k_settings;
        ::setenv("XDG_CONFIG_HOME", (dir / "home").c_str(), 1);
        auto read = notifications_config::notifications_config_from_toml(k_notifications);
        FUZZ_CHECK(read.ok());
        profiles = *read;
        FUZZ_CHECK(profiles.profiles.size() == 4);
        // The link logs every message to standard output; the fuzzer's own lines go to stderr.
        const int null = ::open("/dev/null", O_WRONLY);
        FUZZ_CHECK(null >= 0 && ::dup2(null, 1) == 1);
        ::close(null);
    }
    ~Place() {
        runtime.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Place& place() {
    static Place p;
    return p;
}

// The link reads its files from the working folder; the fuzzer's own paths may be relative.
struct InFolder {
    int back = ::open(".", O_RDONLY | O_DIRECTORY);
    explicit InFolder(const fs::path& dir) { FUZZ_CHECK(back >= 0 && ::chdir(dir.c_str()) == 0); }
    ~InFolder() {
        FUZZ_CHECK(::fchdir(back) == 0);
        ::close(back);
    }
};

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Whether `s` is white space only. A sequence that is not UTF-8 (cut short at the end, a stray
// continuation byte, a lead byte without its continuations) is not white space, and nothing past
// the end of `s` is read.
bool all_white(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80 && b < 0xC0) return false;
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (len > s.size() - i) return false;
        char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!is_white_space(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Place& p = place();
    mqtt::Publish message;
    if (!input.empty() && input.front() == 'R') {
        message.retain = true;
        input.remove_prefix(1);
    }
    const std::size_t line = input.find('\n');
    message.topic = std::string(input.substr(0, line));
    if (line != std::string_view::npos) message.payload = std::string(input.substr(line + 1));

    auto [status_tx, status_rx] = make_status_channel();
    auto [request_tx, request_rx] = make_request_channel();
    {
        InFolder in(p.dir);
        runtime::block_on(p.runtime.executor(), handle_command_message(message, status_tx, request_tx));
    }
    std::vector<StatusMessage> reports;
    while (auto s = status_rx.try_recv()) reports.push_back(std::move(*s));
    std::vector<LinkRequest> requests;
    while (auto r = request_rx.try_recv()) requests.push_back(std::move(*r));

    // A retained command (stored on the broker, no press) and an empty one (a deletion) do nothing.
    if (message.retain || message.payload.empty()) {
        FUZZ_CHECK(reports.empty() && requests.empty());
        return 0;
    }
    FUZZ_CHECK(!reports.empty() && reports.size() <= 3);
    FUZZ_CHECK(reports.front().text.rfind("Received command on ", 0) == 0);
    // The client delivers only topics that are UTF-8; the payload may be anything.
    if (text::is_valid_utf8(message.topic)) {
        for (const auto& r : reports) FUZZ_CHECK(text::is_valid_utf8(r.text));
    }
    FUZZ_CHECK(requests.size() <= 1);

    const std::string_view topic = message.topic;
    const std::string word(topic.substr(topic.rfind('/') == std::string_view::npos ? 0 : topic.rfind('/') + 1));
    // The profile the message names, when it names one that is enabled.
    std::optional<notifications_config::NotificationProfile> named;
    bool name_checked = true;
    if (word.rfind("notify_", 0) == 0) {
        auto it = p.profiles.profiles.find(word.substr(7));
        if (it != p.profiles.profiles.end() && it->second.enabled) named = it->second;
    } else if (word == "notify") {
        name_checked = text::is_valid_utf8(message.payload);
        for (const auto& [name, profile] : p.profiles.profiles) {
            const auto at = message.payload.find(name);
            if (!profile.enabled || at == std::string::npos) continue;
            if (all_white(std::string_view(message.payload).substr(0, at)) &&
                all_white(std::string_view(message.payload).substr(at + name.size())))
                named = profile;
        }
    }

    const bool action = word == "shutdown" || word == "restart" || word == "lock" || word == "sleep";
    if (word.rfind("notify_", 0) == 0 || word == "notify") {
        if (!name_checked) {
            // A payload that is not UTF-8 names no profile unless its repair does.
            if (!requests.empty()) FUZZ_CHECK(std::holds_alternative<NotificationRequest>(requests[0]));
            return 0;
        }
        FUZZ_CHECK(requests.size() == (named ? 1u : 0u));
        if (named) {
            const auto* toast = std::get_if<NotificationRequest>(&requests[0]);
            FUZZ_CHECK(toast);
            FUZZ_CHECK(*toast == NotificationRequest(NotificationRequest::Origin::Profile, named->title,
                                                     named->message, named->image_path, named->sound_path,
                                                     named->volume, named->muted));
        }
    } else if (action) {
        const bool allowed = word == "shutdown" || word == "restart";
        FUZZ_CHECK(requests.size() == (allowed ? 1u : 0u));
        if (allowed) {
            const auto* countdown = std::get_if<CountdownRequest>(&requests[0]);
            FUZZ_CHECK(countdown && countdown->action == word && countdown->duration == 7);
        }
    } else if (word == "test_notify") {
        FUZZ_CHECK(requests.size() == 1);
        const auto* toast = std::get_if<NotificationRequest>(&requests[0]);
        FUZZ_CHECK(toast && toast->origin == NotificationRequest::Origin::Test && !toast->sound_path);
    } else {
        FUZZ_CHECK(requests.empty());
    }
    return 0;
}
