#include "shell/updater/plugin.h"

#include "common/log.h"
#include "platform/platform.h"

#include <cstdlib>
#include <mutex>

namespace belvarro::shell::updater {

namespace {

#ifdef BELVARRO_UPDATE_TESTING
const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Test builds only: the feed, key and CA of a test run, announced loudly in the log.
void apply_test_overrides(nlohmann::json& settings, Environment& environment) {
    const char* endpoint = env_text("BELVARRO_TEST_UPDATE_ENDPOINT");
    const char* pubkey = env_text("BELVARRO_TEST_UPDATE_PUBKEY");
    const char* ca_file = env_text("BELVARRO_TEST_UPDATE_CA_FILE");
    if (endpoint) settings["endpoints"] = nlohmann::json::array({endpoint});
    if (pubkey) settings["pubkey"] = pubkey;
    if (ca_file) environment.test_ca_file = ca_file;
    if (endpoint || pubkey || ca_file) {
        static std::once_flag once;
        std::call_once(once, [] {
            log::warn("app_lib::updater", "Test build: the update feed, key or CA come from the environment");
        });
    }
}
#endif

}  // namespace

bool test_overrides_compiled_in() {
#ifdef BELVARRO_UPDATE_TESTING
    return true;
#else
    return false;
#endif
}

Result<Updater> updater_from_context(const Context& context) {
    auto entry = context.config.plugins.find("updater");
    if (entry == context.config.plugins.end()) return Error("the application context has no updater settings");
    nlohmann::json settings = entry->second;
    auto exe = platform::executable_path();
    if (!exe) return exe.error().with_prefix("could not locate the running program: ");
    Environment environment;
    environment.current_version = context.package_info.version.to_string();
    environment.executable = *exe;
#ifdef BELVARRO_UPDATE_TESTING
    apply_test_overrides(settings, environment);
#endif
    return Updater::build(settings, std::move(environment));
}

}  // namespace belvarro::shell::updater
