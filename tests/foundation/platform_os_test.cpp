// The platform calls that stand in for the OS in the link and at start-up: socket waits with a
// wake-up, threads with their own stack and name, letter case.

#include "platform/network.h"
#include "platform/text_case.h"
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace belvarro::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair of local stream sockets, closed at the end.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~SocketPair() {
        if (fd[0] >= 0) ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
    }
    int fd[2] = {-1, -1};
};

TEST(SocketWaiter, ReportsWhatTheSocketIsReadyFor) {
    SocketPair pair;
    SocketWaiter waiter;
    // Nothing to read yet, but room to write.
    auto ready = waiter.wait(pair.fd[0], true, true, 10s);
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    EXPECT_FALSE(ready->readable);
    EXPECT_TRUE(ready->writable);
    EXPECT_FALSE(ready->woken);

    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    ready = waiter.wait(pair.fd[0], true, false, 10s);
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->readable);
    EXPECT_FALSE(ready->writable);

    // A hang-up is reported as readable even when reading was not asked for.
    ::close(pair.fd[1]);
    pair.fd[1] = -1;
    char byte;
    ASSERT_EQ(::read(pair.fd[0], &byte, 1), 1);
    ready = waiter.wait(pair.fd[0], false, false, 10s);
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->readable);
}

TEST(SocketWaiter, AWakeFromAnotherThreadEndsTheWaitOnce) {
    SocketPair pair;
    SocketWaiter waiter;
    std::thread waker([&] { waiter.wake(); });
    // Without the wake-up this wait would last an hour.
    auto ready = waiter.wait(pair.fd[0], true, false, 1h);
    waker.join();
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->woken);
    EXPECT_FALSE(ready->readable);
    // The wake-up is used up: the next wait runs to its limit.
    ready = waiter.wait(pair.fd[0], true, false, 0ms);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready->woken);
}

TEST(Threads, TheBodyRunsOnANewThreadWithTheStackAsked) {
    constexpr std::size_t stack = 8 * 1024 * 1024;
    std::size_t got = 0;
    std::thread::id ran_on;
    auto started = run_on_thread_with_stack(stack, [&] {
        ran_on = std::this_thread::get_id();
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &got);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(got, stack);
}

TEST(Threads, AnImpossibleStackIsAnErrorAndTheBodyDoesNotRun) {
    bool ran = false;
    auto started = run_on_thread_with_stack(1, [&] { ran = true; });
    EXPECT_FALSE(started.ok());
    EXPECT_FALSE(ran);
}

TEST(Threads, NamesAreShortenedToWhatTheSystemKeeps) {
    for (const std::string name : {"mqtt-network", "a-name-longer-than-fifteen"}) {
        std::string got;
        std::thread t([&] {
            name_current_thread(name.c_str());
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            got = buf;
        });
        t.join();
        EXPECT_EQ(got, name.substr(0, 15));
    }
}

TEST(TextCase, SimpleLowercaseAndCasedLetters) {
    struct Case {
        char32_t cp;
        char32_t lower;
        bool cased;
    };
    const Case cases[] = {
        {U'A', U'a', true},      {U'z', U'z', true},       {U'1', U'1', false},
        {U'\u00C9', U'\u00E9', true},  // É
        {U'\u03A3', U'\u03C3', true},  // Σ
        {U'\u0130', U'i', true},       // İ: its simple lower case is plain i
        {U'\u00DF', U'\u00DF', true},  // ß has no simple upper/lower pair but is a letter with case
        {U'\u4E2D', U'\u4E2D', false}, // 中
        {U'\U00010400', U'\U00010428', true},  // Deseret, beyond the basic plane
    };
    for (const auto& c : cases) {
        EXPECT_EQ(simple_lowercase(c.cp), c.lower) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(is_cased(c.cp), c.cased) << std::hex << static_cast<unsigned>(c.cp);
    }
}

}  // namespace
}  // namespace belvarro::platform
