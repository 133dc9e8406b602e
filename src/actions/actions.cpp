#include "actions/actions.h"

#include "common/log.h"
#include "platform/process_runner.h"

#include <optional>

namespace belvarro::actions {

namespace {

struct KnownAction {
    std::string_view name;
    std::string_view log_line;
    platform::SystemAction action;
};

constexpr KnownAction k_actions[] = {
    {"shutdown", "Executing shutdown command", platform::SystemAction::Shutdown},
    {"restart", "Executing restart command", platform::SystemAction::Restart},
    {"lock", "Executing lock command", platform::SystemAction::Lock},
    {"sleep", "Executing sleep command", platform::SystemAction::Sleep},
};

}  // namespace

Status execute_action(std::string_view name) {
    for (const KnownAction& known : k_actions) {
        // Exact, case-sensitive match: the name only picks one of the fixed command lines.
        if (known.name != name) continue;
        log::info(log::k_actions, "{}", known.log_line);
        return platform::process_runner()->start(platform::system_action_command(known.action));
    }
    log::warn(log::k_actions, "Unknown action: {}", name);
    return {};
}

}  // namespace belvarro::actions
