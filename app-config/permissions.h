#pragma once

// The program's permission lists: which of the shell's commands, and which of the program's own
// commands, the main window, the countdown window and the toast windows may invoke. A window no
// list names (the splash window) may invoke none.

#include "common/result.h"
#include "shell/acl.h"

#include <span>
#include <string_view>
#include <vector>

namespace belvarro::app_config {

// The lists of shell commands, checked by the shell.
std::vector<shell::acl::Capability> permission_lists();

// The lists of own commands: each window gets the commands its page calls and no others.
std::vector<shell::acl::Capability> own_command_lists();

// The grant table of own commands, checked by the command dispatcher: own_command_lists() over the
// manifest of the commands `names`. An unknown command in a list is an error.
Result<shell::acl::Resolved> own_command_table(std::span<const std::string_view> names);

}  // namespace belvarro::app_config
