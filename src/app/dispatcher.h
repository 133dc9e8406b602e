#pragma once

// The command dispatcher: matches the page's command name against the program's 24 commands
// (exact, case-sensitive), reads the arguments and runs the body as a task of its own. The reply
// goes through the invocation's responder: the body's JSON value, or its error text, or the
// argument error when an argument is missing or of the wrong form (the body then does not run).

#include "app/app_state.h"
#include "runtime/runtime.h"
#include "shell/acl.h"
#include "shell/shell.h"

#include <array>
#include <string_view>

namespace belvarro::app {

// The names of the program's commands, in the order of the command table.
extern const std::array<std::string_view, 24> k_command_names;

// The grant table that says which window may invoke which of the commands (the program's is
// app_config::own_command_table). Until one is set, every command is refused.
void set_command_permissions(shell::acl::Resolved table);

// Takes the invocation over and returns true when its name is one of the commands; otherwise
// leaves it untouched and returns false. A command the calling window is not granted is refused
// with "Command <name> not allowed by ACL" and does not run. Bodies run on `executor` with
// `state`; get_system_accent_color is answered before this returns.
bool dispatch(shell::AppHandle& app, const AppState& state, shell::Invocation& invocation,
              const runtime::Executor& executor);

// The shell's command hook (bound to the program's AppState at start-up): dispatch() on the
// process-wide run time; a name that is not a command is rejected with "Command <name> not found".
void invoke_handler(shell::AppHandle& app, const AppState& state, shell::Invocation invocation);

}  // namespace belvarro::app
