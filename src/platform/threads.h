#pragma once

// Threads whose make-up the standard library does not let a program choose.

#include "common/result.h"

#include <cstddef>
#include <functional>

namespace belvarro::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits until it has ended. An error
// (with the system error text), and `body` not run, when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Names the calling thread for debuggers and process lists (Linux keeps the first 15 bytes).
// Best effort: a system that cannot name threads leaves the name as it was.
void name_current_thread(const char* name);

}  // namespace belvarro::platform
