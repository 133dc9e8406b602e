/*
 * Blocks a thread on one socket until it is ready, a time limit passes or another thread asks it
 * to stop. The waiter owns an eventfd that wait() polls beside the socket, so wake() can end the
 * poll by writing to it. The request stays in the eventfd until a wait() reads it, so a wake()
 * sent before wait() is not lost.
 */
#include "platform/network.h"

#include "platform/platform.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace belvarro::platform {

std::string address_lookup_error_text(int code) { return gai_strerror(code); }

struct SocketWaiter::State {
    int wake_fd = -1;  // an eventfd: the counter is the pending wake-up
};

SocketWaiter::SocketWaiter() : m_state(std::make_unique<State>()) {
    m_state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SocketWaiter::~SocketWaiter() {
    if (m_state->wake_fd >= 0) ::close(m_state->wake_fd);
}

void SocketWaiter::wake() {
    if (m_state->wake_fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_state->wake_fd, &one, sizeof one);
}

Result<SocketReadiness> SocketWaiter::wait(int socket, bool want_read, bool want_write,
                                           std::chrono::milliseconds limit) {
    pollfd fds[2] = {};
    fds[0].fd = socket;
    fds[0].events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    fds[1].fd = m_state->wake_fd;  // -1 without a signal: poll skips it
    fds[1].events = POLLIN;
    // A negative limit becomes 0, a plain check, since poll takes a negative timeout as no limit.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, INT_MAX));
    const int n = ::poll(fds, 2, wait_ms);
    SocketReadiness ready;
    if (n < 0) {
        // A signal looks like a timeout: all flags false, perhaps before the limit.
        if (errno == EINTR) return ready;
        return Error(system_error_text(errno));
    }
    if (n == 0) return ready;
    if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        // One read resets the counter, so three wake() calls end one wait, not three.
        [[maybe_unused]] auto r = ::read(m_state->wake_fd, &count, sizeof count);
        ready.woken = true;
    }
    // An error or a hang-up is reported even when reading was not asked for: reading finds it.
    ready.readable = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    ready.writable = (fds[0].revents & POLLOUT) != 0;
    return ready;
}

}  // namespace belvarro::platform
