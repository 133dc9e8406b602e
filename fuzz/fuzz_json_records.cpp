// window_state.json through the strict reader, and the JSON of command arguments (update_config,
// update_app_settings and the profile commands) through the record reader.

#include "fuzz_common.h"

#include "common/record.h"
#include "config/config.h"
#include "notifications_config/notifications_config.h"
#include "settings/settings.h"
#include "window_state/window_state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace belvarro;

// The bytes are tried as window state text first, then parsed once into a value that is offered to
// three record readers in turn. The branches are independent, so a document that several readers
// accept is checked against each of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto state = window_state::window_state_from_json(text)) {
        auto again = window_state::window_state_from_json(window_state::window_state_to_json(*state));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *state);
        (void)window_state::window_state_debug(*state);
    }

    // Arguments arrive as parsed JSON values; the strict reader must agree with the plain one on
    // every document it accepts.
    auto strict = record::parse_json_strict(text);
    // With exceptions turned off, malformed text gives a discarded value instead of a throw; an
    // empty input ends this way too.
    const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    // A discarded value equals nothing, so this also fails when the strict reader accepts text the
    // plain one rejects. It has to run before the return below.
    if (strict) FUZZ_CHECK(*strict == value);
    if (value.is_discarded()) return 0;

    if (auto config = config::config_from_json(value)) {
        auto again = config::config_from_json(config::config_to_json_value(*config));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *config);
        auto file = config::config_to_toml(*config);
        // The TOML writer may refuse a config, which is no failure; what it does write must be
        // readable, though the values are not compared.
        if (file) FUZZ_CHECK(config::config_from_toml(*file).ok());
    }
    if (auto settings = settings::app_settings_from_json(value)) {
        auto again = settings::app_settings_from_json(settings::app_settings_to_json_value(*settings));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *settings);
    }
    if (auto profile = notifications_config::profile_from_json(value)) {
        auto listed = notifications_config::profile_from_json(
            notifications_config::profile_to_json(*profile));
        FUZZ_CHECK(listed.ok());
        // The TOML writer takes a whole configuration, so the profile is first added to a fresh
        // one.
        notifications_config::NotificationsConfig one;
        notifications_config::add_profile(one, *profile);
        auto file = notifications_config::notifications_config_to_toml(one);
        if (file) FUZZ_CHECK(notifications_config::notifications_config_from_toml(*file).ok());
    }
    return 0;
}
