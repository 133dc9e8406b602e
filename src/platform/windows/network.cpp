#include "platform/network.h"

#include "platform/platform.h"

// Before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace belvarro::platform {

std::string address_lookup_error_text(int code) { return gai_strerrorA(code); }

struct SocketWaiter::State {
    WSAEVENT wake = WSA_INVALID_EVENT;    // set by wake(), reset by the wait that sees it
    WSAEVENT socket = WSA_INVALID_EVENT;  // set by the network events of the socket waited on
};

SocketWaiter::SocketWaiter() : m_state(std::make_unique<State>()) {
    m_state->wake = WSACreateEvent();
    m_state->socket = WSACreateEvent();
}

SocketWaiter::~SocketWaiter() {
    if (m_state->wake != WSA_INVALID_EVENT) WSACloseEvent(m_state->wake);
    if (m_state->socket != WSA_INVALID_EVENT) WSACloseEvent(m_state->socket);
}

void SocketWaiter::wake() {
    if (m_state->wake != WSA_INVALID_EVENT) WSASetEvent(m_state->wake);
}

Result<SocketReadiness> SocketWaiter::wait(int socket, bool want_read, bool want_write,
                                           std::chrono::milliseconds limit) {
    const auto s = static_cast<SOCKET>(socket);
    WSAPOLLFD fd = {};
    fd.fd = s;
    fd.events = static_cast<short>((want_read ? POLLRDNORM : 0) | (want_write ? POLLWRNORM : 0));
    SocketReadiness ready;
    auto check = [&]() -> Status {
        fd.revents = 0;
        if (WSAPoll(&fd, 1, 0) == SOCKET_ERROR) return Error(system_error_text(WSAGetLastError()));
        ready.readable = (fd.revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
        ready.writable = (fd.revents & POLLWRNORM) != 0;
        return {};
    };
    if (auto checked = check(); !checked) return checked.error();
    if (ready.readable || ready.writable) return ready;

    // WSAPoll cannot also wait for the wake-up: wait on the socket's network events instead, then
    // ask again what the socket is ready for. The socket stays non-blocking, as its owner set it.
    const long events = FD_CLOSE | (want_read ? FD_READ : 0) | (want_write ? FD_WRITE | FD_CONNECT : 0);
    if (WSAEventSelect(s, m_state->socket, events) == SOCKET_ERROR) {
        return Error(system_error_text(WSAGetLastError()));
    }
    WSAEVENT waited[2] = {m_state->socket, m_state->wake};
    const DWORD count = m_state->wake == WSA_INVALID_EVENT ? 1 : 2;
    const auto wait_ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
    const DWORD rc = WSAWaitForMultipleEvents(count, waited, FALSE, wait_ms, FALSE);
    const int wait_error = rc == WSA_WAIT_FAILED ? WSAGetLastError() : 0;
    WSAEventSelect(s, nullptr, 0);
    WSAResetEvent(m_state->socket);
    if (rc == WSA_WAIT_FAILED) return Error(system_error_text(wait_error));
    if (rc == WSA_WAIT_EVENT_0 + 1) {
        WSAResetEvent(m_state->wake);
        ready.woken = true;
    }
    if (auto checked = check(); !checked) return checked.error();
    return ready;
}

}  // namespace belvarro::platform
