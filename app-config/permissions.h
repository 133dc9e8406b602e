#pragma once

// The program's three permission lists: which of the shell's commands the main window, the
// countdown window and the toast windows may invoke. Own commands need no grant.

#include "shell/acl.h"

#include <vector>

namespace belvarro::app_config {

std::vector<shell::acl::Capability> permission_lists();

}  // namespace belvarro::app_config
