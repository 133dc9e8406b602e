/*
 * Keeps one process-wide runner behind a mutex; guards swap theirs in and restore the previous
 * one, so nested guards must end in reverse order.
 */
#include "platform/process_runner.h"

#include <mutex>
#include <utility>

namespace belvarro::platform {

namespace {

std::mutex& runner_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<ProcessRunner>& current_runner() {
    static std::shared_ptr<ProcessRunner> runner = make_system_process_runner();
    return runner;
}

}  // namespace

std::shared_ptr<ProcessRunner> process_runner() {
    std::lock_guard guard(runner_mutex());
    // Returns a shared copy, so the runner outlives a swap made while the caller uses it.
    return current_runner();
}

ScopedProcessRunner::ScopedProcessRunner(std::shared_ptr<ProcessRunner> runner) {
    std::lock_guard guard(runner_mutex());
    m_previous = std::exchange(current_runner(), std::move(runner));
}

ScopedProcessRunner::~ScopedProcessRunner() {
    std::lock_guard guard(runner_mutex());
    current_runner() = std::move(m_previous);
}

}  // namespace belvarro::platform
