// The socket wait of the MQTT link's network thread on Windows (WSAPoll for what the socket is
// ready for, and the WSA events that let another thread wake the wait), and the thread helpers.

#include "platform/network.h"
#include "platform/threads.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using belvarro::platform::SocketWaiter;

// Two ends of a TCP connection on the loopback, non-blocking as libmosquitto sets its socket.
struct SocketPair {
    SocketPair() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        ::listen(listener, 1);
        s[1] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_EQ(::connect(s[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        s[0] = ::accept(listener, nullptr, nullptr);
        ::closesocket(listener);
        u_long on = 1;
        ioctlsocket(s[0], FIONBIO, &on);
    }
    ~SocketPair() {
        for (SOCKET& one : s) {
            if (one != INVALID_SOCKET) ::closesocket(one);
        }
        WSACleanup();
    }
    int fd(int i) const { return static_cast<int>(s[i]); }
    SOCKET s[2] = {INVALID_SOCKET, INVALID_SOCKET};
};

TEST(SocketWaiter, ReportsWhatTheSocketIsReadyFor) {
    SocketPair pair;
    SocketWaiter waiter;
    auto ready = waiter.wait(pair.fd(0), true, true, 10s);
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    EXPECT_FALSE(ready->readable);
    EXPECT_TRUE(ready->writable);
    EXPECT_FALSE(ready->woken);

    // Data that arrives while the wait is on (no earlier event to find): the network event ends it.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        ::send(pair.s[1], "x", 1, 0);
    });
    ready = waiter.wait(pair.fd(0), true, false, 1h);
    writer.join();
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->readable);
    EXPECT_FALSE(ready->writable);
    EXPECT_FALSE(ready->woken);

    // Once read, the socket is not readable again: a wait runs to its limit.
    char byte;
    ASSERT_EQ(::recv(pair.s[0], &byte, 1, 0), 1);
    ready = waiter.wait(pair.fd(0), true, false, 0ms);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready->readable);

    // A hang-up is reported as readable even when reading was not asked for.
    ::closesocket(pair.s[1]);
    pair.s[1] = INVALID_SOCKET;
    ready = waiter.wait(pair.fd(0), false, false, 10s);
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->readable);
}

TEST(SocketWaiter, AWakeFromAnotherThreadEndsTheWaitOnce) {
    SocketPair pair;
    SocketWaiter waiter;
    // Before the wait and during it: both end it, and each wake-up is used up by one wait.
    waiter.wake();
    auto ready = waiter.wait(pair.fd(0), true, false, 1h);
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->woken);
    EXPECT_FALSE(ready->readable);

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        waiter.wake();
    });
    ready = waiter.wait(pair.fd(0), true, false, 1h);
    waker.join();
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->woken);

    ready = waiter.wait(pair.fd(0), true, false, 0ms);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready->woken);
    EXPECT_FALSE(ready->readable);
}

}  // namespace

namespace {

// The start of the interface module's context runs on such a thread; the link's network thread
// is named.
TEST(Threads, TheBodyRunsOnANewThreadWithTheStackAskedAndThreadsGetTheirNames) {
    constexpr std::size_t stack = 8 * 1024 * 1024;
    ULONG_PTR low = 0, high = 0;
    DWORD ran_on = 0;
    std::wstring name;
    auto started = belvarro::platform::run_on_thread_with_stack(stack, [&] {
        ran_on = GetCurrentThreadId();
        GetCurrentThreadStackLimits(&low, &high);
        belvarro::platform::name_current_thread("belvarro-ä");
        // Not declared by these MinGW headers.
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR description = nullptr;
        if (get_description && SUCCEEDED(get_description(GetCurrentThread(), &description)) && description) {
            name = description;
            LocalFree(description);
        }
    });
    ASSERT_TRUE(started);
    EXPECT_NE(ran_on, 0u);
    EXPECT_NE(ran_on, GetCurrentThreadId());
    EXPECT_GE(high - low, stack);  // the reservation: what the stack may grow to
    EXPECT_EQ(name, L"belvarro-ä");
}

}  // namespace
