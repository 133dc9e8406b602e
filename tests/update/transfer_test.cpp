// Transfers that fail on several threads at once, as the checks of several feeds do when their
// time limits end together. Each is a real request to a loopback port that refuses connections.

#include "shell/updater/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace belvarro::testing {
namespace {

using namespace shell::updater;

// A loopback port that is bound but not listening: a connection to it is refused at once.
class RefusingPort {
public:
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Each failure is told on its own thread, with the same text and without the elapsed time. The
// first failures of a process make the updater's first use of the standard library's pattern
// matching, which fills shared tables as it goes: made on several threads at once, that was a data
// race (ThreadSanitizer stopped the update tests with it).
TEST(Transfers, FailuresOnManyThreadsAtOnceEachGetTheirOwnText) {
    const RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0) << "no loopback port could be bound";
    const std::string url = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/feed.json";
    TransferOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(20);

    constexpr int k_threads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> texts(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) {
            }
            auto fetched = fetch_text(url, options);
            texts[i] = fetched ? "fetched: " + *fetched : fetched.error().message();
        });
    }
    // All go at the same instant once all are running; a thread that never started is a failure
    // of its own, after a bound, and lets the others go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ready.load() < k_threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const bool all_started = ready.load() == k_threads;
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all_started) << "not all " << k_threads << " threads were running within 10 s";

    const std::string prefix = "request to " + url + " failed: ";
    for (const auto& text : texts) {
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_EQ(text.find(" after "), std::string::npos) << text;
        EXPECT_EQ(text, texts.front());
    }
}

}  // namespace
}  // namespace belvarro::testing
