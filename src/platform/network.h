#pragma once

// Waiting on a network socket that another library owns (it reads and writes the socket itself),
// with a wake-up that any thread can give.

#include "common/result.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace belvarro::platform {

// The resolver's message for an address look-up error code (getaddrinfo's).
std::string address_lookup_error_text(int code);

// Whether `host` lies under the top-level name "invalid", which never resolves (RFC 6761): such a
// name is answered as not found at once, without asking the network. Any case, with or without
// the final dot.
bool is_reserved_invalid_host(std::string_view host);

struct SocketReadiness {
    bool readable = false;  // data, an error or the peer's hang-up waits to be read
    bool writable = false;
    bool woken = false;     // wake() was called since the last wait
};

class SocketWaiter {
public:
    // Without the system's wake-up signal (none left) wake() does nothing: waits still end on the
    // socket and at their time limit.
    SocketWaiter();
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // Ends the current or the next wait early. Any thread.
    void wake();

    // Waits until `socket` is ready for what is asked, wake() is called or `limit` has passed
    // (all false). A signal that interrupts the wait counts as nothing ready. Errors carry the
    // system error text. `socket` is the descriptor (Windows: the SOCKET) the owning library gives.
    Result<SocketReadiness> wait(int socket, bool want_read, bool want_write,
                                 std::chrono::milliseconds limit);

private:
    struct State;  // each OS's own signal
    std::unique_ptr<State> m_state;
};

}  // namespace belvarro::platform
