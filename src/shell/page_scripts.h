#pragma once

#include "shell/context.h"

#include <vector>

namespace belvarro::shell {

// The scripts the shell puts into every page, in order: the page bridge (core), then the
// helpers of the plug-ins dialog, log, process and update. They live in the program's data.
std::vector<PageScript> builtin_page_scripts();

}  // namespace belvarro::shell
