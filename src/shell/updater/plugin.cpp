#include "shell/updater/plugin.h"

#include "platform/platform.h"

namespace belvarro::shell::updater {

Result<Updater> updater_from_context(const Context& context) {
    auto entry = context.config.plugins.find("updater");
    if (entry == context.config.plugins.end()) return Error("the application context has no updater settings");
    auto exe = platform::executable_path();
    if (!exe) return exe.error().with_prefix("could not locate the running program: ");
    Environment environment;
    environment.current_version = context.package_info.version.to_string();
    environment.executable = *exe;
    // The feed, its key and its CA are the build's alone: nothing from the environment or the
    // user's files can point the program at another feed.
    return Updater::build(entry->second, std::move(environment));
}

}  // namespace belvarro::shell::updater
