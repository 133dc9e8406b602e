#pragma once

// The shell's own commands and those of its plug-ins log, dialog and process, as the pages
// invoke them ("plugin:<plug-in>|<command>"). The caller has passed the permission check.

#include "shell/context.h"
#include "shell/shell.h"

#include <memory>
#include <string>
#include <vector>

namespace belvarro::shell::qt {

class ShellApp;
class ShellWindow;

// Carries out a granted key; a key this shell does not carry out answers an error.
void run_shell_command(ShellApp& app, ShellWindow& caller, const std::string& key,
                       const nlohmann::json& args, const std::shared_ptr<Responder>& responder);

// Opens the log file "<product>.log" in "<local data>/<identifier>/logs".
void start_log_plugin(const Context& context);

}  // namespace belvarro::shell::qt
