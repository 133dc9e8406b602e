/*
 * Looks action names up in the k_system_actions table, both to test a name against the switches in
 * a freshly read config.toml and to start its platform command; execute_action does not consult
 * those switches, so the permission check is a separate call to make first.
 */
#include "actions/actions.h"

#include "common/log.h"

#include <fmt/format.h>

namespace belvarro::actions {

const SystemActionEntry* find_action(std::string_view name) {
    for (const SystemActionEntry& entry : k_system_actions) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const SystemActionEntry& entry_of(platform::SystemAction action) {
    for (const SystemActionEntry& entry : k_system_actions) {
        if (entry.action == action) return entry;
    }
    return k_system_actions.front();  // unreachable: the table holds every platform action
}

Status check_action_allowed(std::string_view action) {
    auto config = config::load_config();
    if (!config) return Error(fmt::format("config.toml could not be read: {}", config.error().message()));
    const SystemActionEntry* entry = find_action(action);
    if (!entry) return Error(fmt::format("unknown action {}", action));
    // entry->allowed is a pointer to member, so this one line tests whichever switch belongs to
    // the entry found: for "lock" it reads config->actions.allow_lock, and the refusal says
    // "allow_lock is off in config.toml".
    if (!(config->actions.*(entry->allowed))) return Error(fmt::format("{} is off in config.toml", entry->switch_name));
    return {};
}

Status execute_action(std::string_view name) {
    // Exact, case-sensitive match: the name only picks one of the fixed command lines.
    const SystemActionEntry* entry = find_action(name);
    if (!entry) {
        log::warn(log::k_actions, "Unknown action: {}", name);
        return {};
    }
    log::info(log::k_actions, "Executing {} command", entry->name);
    return platform::process_runner()->start(platform::system_action_command(entry->action));
}

}  // namespace belvarro::actions
