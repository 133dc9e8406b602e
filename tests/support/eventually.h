#pragma once

// Waits for a state that another thread brings about, polling it.

#include <chrono>
#include <thread>

namespace belvarro::testing {

// True once `done()` holds; false when it still does not after `bound`. The bound only keeps a
// broken build from hanging the run; it is not a timing expectation.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace belvarro::testing
