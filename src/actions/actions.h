#pragma once

// The four system actions. Only the exact names "shutdown", "restart", "lock" and "sleep" act;
// each maps to a fixed command line chosen here and by the platform layer, so nothing but the
// choice of one of the four ever comes from outside.

#include "common/result.h"

#include <string_view>

namespace belvarro::actions {

// Starts the action's system program and returns without waiting for it. Failure carries the
// system's error when the program cannot be started; any other name is logged and succeeds.
Status execute_action(std::string_view name);

}  // namespace belvarro::actions
