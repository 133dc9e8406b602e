// The three TOML files share one reader: config.toml, settings.toml and notifications.toml.

#include "fuzz_common.h"

#include "common/text.h"
#include "config/config.h"
#include "notifications_config/notifications_config.h"
#include "settings/settings.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace belvarro;

namespace {

// Volumes are rounded on every read, so a written volume may come back an ulp away; every other
// value comes back exactly.
bool same_but_volume(notifications_config::NotificationsConfig a,
                     notifications_config::NotificationsConfig b) {
    for (auto* c : {&a, &b}) {
        for (auto& [key, p] : c->profiles) {
            FUZZ_CHECK(std::isfinite(p.volume));
            p.volume = 0;
        }
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loaders refuse text that is not UTF-8 before parsing; the parser must still cope with it.
    const bool utf8 = text::is_valid_utf8(text);

    if (auto config = config::config_from_toml(text); config && utf8) {
        auto written = config::config_to_toml(*config);
        FUZZ_CHECK(written.ok());
        auto again = config::config_from_toml(*written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *config);
        auto json = config::config_from_json(config::config_to_json_value(*config));
        FUZZ_CHECK(json.ok());
        FUZZ_CHECK(*json == *config);
    }

    if (auto settings = settings::app_settings_from_toml(text); settings && utf8) {
        auto written = settings::app_settings_to_toml(*settings);
        FUZZ_CHECK(written.ok());
        auto again = settings::app_settings_from_toml(*written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *settings);
        auto json = settings::app_settings_from_json(settings::app_settings_to_json_value(*settings));
        FUZZ_CHECK(json.ok());
        FUZZ_CHECK(*json == *settings);
        (void)settings::app_settings_debug(*settings);
    }

    if (auto profiles = notifications_config::notifications_config_from_toml(text);
        profiles && utf8) {
        auto written = notifications_config::notifications_config_to_toml(*profiles);
        FUZZ_CHECK(written.ok());
        auto again = notifications_config::notifications_config_from_toml(*written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(same_but_volume(*again, *profiles));
        for (const auto& [key, p] : profiles->profiles) {
            auto listed = notifications_config::profile_from_json(
                notifications_config::profile_to_json(p));
            FUZZ_CHECK(listed.ok());
            (void)notifications_config::notification_profile_debug(p);
        }
    }
    return 0;
}
