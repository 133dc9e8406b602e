#pragma once

// The four system actions. Only the exact names "shutdown", "restart", "lock" and "sleep" act;
// each maps to a fixed command line chosen here and by the platform layer, so nothing but the
// choice of one of the four ever comes from outside.

#include "common/result.h"
#include "config/config.h"
#include "platform/process_runner.h"

#include <array>
#include <string_view>

namespace belvarro::actions {

// One system action: its name (the command word and the page's argument), the switch in
// config.toml's [actions] that allows it, and what the platform runs for it.
struct SystemActionEntry {
    std::string_view name;
    bool config::ActionsConfig::*allowed;
    std::string_view switch_name;
    platform::SystemAction action;
};

inline constexpr std::array<SystemActionEntry, 4> k_system_actions{{
    {"shutdown", &config::ActionsConfig::allow_shutdown, "allow_shutdown", platform::SystemAction::Shutdown},
    {"restart", &config::ActionsConfig::allow_restart, "allow_restart", platform::SystemAction::Restart},
    {"lock", &config::ActionsConfig::allow_lock, "allow_lock", platform::SystemAction::Lock},
    {"sleep", &config::ActionsConfig::allow_sleep, "allow_sleep", platform::SystemAction::Sleep},
}};

// The entry of `name` (exact, case-sensitive), or nullptr.
const SystemActionEntry* find_action(std::string_view name);
// The entry of a platform action (always found).
const SystemActionEntry& entry_of(platform::SystemAction action);

// Whether config.toml, read now, allows the system action. The error says why not; an unreadable
// config.toml refuses.
Status check_action_allowed(std::string_view action);

// Starts the action's system program and returns without waiting for it. Failure carries the
// system's error when the program cannot be started; any other name is logged and succeeds.
Status execute_action(std::string_view name);

}  // namespace belvarro::actions
