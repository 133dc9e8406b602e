#pragma once

// Starting system programs. Every program the application starts goes through the one runner
// here, so tests can put a recording runner in its place and never start anything real.

#include "common/result.h"

#include <memory>
#include <string>
#include <vector>

namespace belvarro::platform {

struct CommandLine {
    std::string program;  // a bare name, found by the system's usual search for programs
    std::vector<std::string> args;
    bool operator==(const CommandLine&) const = default;
};

enum class SystemAction { Shutdown, Restart, Lock, Sleep };

// The fixed command line of an action on this platform.
CommandLine system_action_command(SystemAction action);

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Starts the program with its arguments as separate arguments, inheriting the standard
    // streams and the working directory; does not wait for it. Fails with the system's error when
    // the program cannot be started.
    virtual Status start(const CommandLine& command) = 0;
};

// The runner in use: the real one unless a test has put another in its place.
std::shared_ptr<ProcessRunner> process_runner();

// The runner that really starts programs, one per OS (linux/, windows/).
std::shared_ptr<ProcessRunner> make_system_process_runner();

// Puts `runner` in place of the real runner for the guard's lifetime (tests).
class ScopedProcessRunner {
public:
    explicit ScopedProcessRunner(std::shared_ptr<ProcessRunner> runner);
    ~ScopedProcessRunner();
    ScopedProcessRunner(const ScopedProcessRunner&) = delete;
    ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

private:
    std::shared_ptr<ProcessRunner> m_previous;
};

}  // namespace belvarro::platform
