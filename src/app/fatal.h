#pragma once

#include <string>

namespace belvarro::app {

// Exit status of every fatal error.
inline constexpr int k_fatal_exit_status = 101;

// Ends the process at once with `status` (the run time's workers end with it).
[[noreturn]] void end_process(int status);

// Writes `message` to standard error (and the log) and ends the process with status 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace belvarro::app
