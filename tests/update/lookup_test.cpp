// The updater's requests for names that never resolve: answered with the failed lookup's error at
// once, and no query for them leaves the process. Checked for real: the request runs in a child
// process with a network of its own (loopback only, so nothing can leave the machine) whose
// resolver configuration names a DNS server on 127.0.0.1 that the child runs itself and that
// answers every query "no such name". A name the program does look up (the control) reaches it,
// which shows the check sees the lookups that happen.

#include "shell/updater/transfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace belvarro::shell::updater {
namespace {

namespace fs = std::filesystem;

struct Observed {
    std::string skipped;               // why the private network could not be made
    std::vector<std::string> queried;  // the names the DNS server was asked for
    std::string answer;                // what the body returned
};

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// The name asked for in a DNS query ("" when it does not read as one).
std::string query_name(const unsigned char* p, std::size_t n, std::size_t& end) {
    std::string name;
    std::size_t i = 12;
    while (i < n && p[i] != 0) {
        const std::size_t len = p[i];
        if (len > 63 || i + 1 + len > n) return {};
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(p + i + 1), len);
        i += 1 + len;
    }
    end = i + 1 + 4;  // the root label, then type and class
    return end <= n ? name : std::string();
}

// In the child: a network and mounts of its own, the resolver pointed at 127.0.0.1. Empty on
// success, else why not.
std::string make_private_network(const fs::path& dir) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "could not map the user into its namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount private: ") + std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return "cannot read the loopback interface";
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return std::string("loopback up: ") + std::strerror(errno);
    ::close(s);
    const auto resolv = (dir / "resolv.conf").string();
    const auto nss = (dir / "nsswitch.conf").string();
    if (!write_text(resolv, "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n") ||
        !write_text(nss, "hosts: files dns\n"))
        return "cannot write the resolver files";
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind resolv.conf: ") + std::strerror(errno);
    if (::mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind nsswitch.conf: ") + std::strerror(errno);
    return {};
}

// Runs `body` in a child process with a private network and DNS server (see the file comment).
Observed in_private_network(const std::function<std::string()>& body) {
    char dir_template[] = "/tmp/belvarro-lookup-XXXXXX";
    const char* made = ::mkdtemp(dir_template);
    EXPECT_NE(made, nullptr);
    const fs::path dir = made ? made : "/tmp";
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string report;
        const std::string refused = make_private_network(dir);
        if (!refused.empty()) {
            report = "SKIP " + refused + "\n";
        } else {
            const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                report = std::string("SKIP no DNS server on 127.0.0.1:53: ") + std::strerror(errno) + "\n";
            } else {
                std::atomic<bool> stop{false};
                std::vector<std::string> names;
                std::thread server([&] {
                    unsigned char packet[1500];
                    while (!stop) {
                        pollfd p{dns, POLLIN, 0};
                        if (::poll(&p, 1, 50) <= 0) continue;
                        sockaddr_in from{};
                        socklen_t from_len = sizeof from;
                        const ssize_t n = ::recvfrom(dns, packet, sizeof packet, 0,
                                                     reinterpret_cast<sockaddr*>(&from), &from_len);
                        if (n < 12) continue;
                        std::size_t end = 0;
                        names.push_back(query_name(packet, static_cast<std::size_t>(n), end));
                        if (names.back().empty()) continue;
                        // "No such name": the header and the question, nothing else.
                        packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x01));
                        packet[3] = 0x83;
                        std::memset(packet + 6, 0, 6);
                        (void)::sendto(dns, packet, end, 0, reinterpret_cast<sockaddr*>(&from), from_len);
                    }
                });
                const std::string answer = body();
                stop = true;
                server.join();
                for (const auto& n : names) report += "QUERY " + n + "\n";
                report += "ANSWER " + answer + "\n";
            }
        }
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the child with the private network did not answer within 60 s";
            break;
        }
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(dir);

    Observed seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SKIP ", 0) == 0) seen.skipped = line.substr(5);
        if (line.rfind("QUERY ", 0) == 0) seen.queried.push_back(line.substr(6));
        if (line.rfind("ANSWER ", 0) == 0) seen.answer = line.substr(7);
    }
    return seen;
}

std::string fetch(const std::string& url) {
    TransferOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(20);
    auto got = fetch_text(url, options);
    return got ? "answered" : got.error().message();
}

TEST(ReservedNameLookups, ANameUnderInvalidFailsAsALookupDoesWithoutAQuery) {
    const std::string control_host = "lookup-control.test";
    const std::string control_url = "https://" + control_host + "/belvarro/latest.json";
    const std::string reserved_host = "updates.quorvel.invalid";
    const std::string reserved_url = "https://" + reserved_host + "/belvarro/latest.json";

    const Observed control = in_private_network([&] { return fetch(control_url); });
    if (!control.skipped.empty()) GTEST_SKIP() << "no private network namespace here: " << control.skipped;
    // The check sees lookups: the control's name reached the server, and failed.
    EXPECT_NE(std::find(control.queried.begin(), control.queried.end(), control_host), control.queried.end())
        << "the control's lookup never reached the test's DNS server";
    EXPECT_EQ(control.answer, "request to " + control_url + " failed: Could not resolve host: " + control_host);

    for (const std::string& url : {reserved_url, std::string("https://Accounts.Quorvel.INVALID./x")}) {
        SCOPED_TRACE(url);
        const Observed reserved = in_private_network([&] { return fetch(url); });
        ASSERT_TRUE(reserved.skipped.empty()) << reserved.skipped;
        EXPECT_TRUE(reserved.queried.empty()) << "asked the DNS server for " << reserved.queried.front();
        const std::string host = url.substr(8, url.find('/', 8) - 8);
        // The same error as the control's failed lookup, for its own name.
        EXPECT_EQ(reserved.answer, "request to " + url + " failed: Could not resolve host: " + host);
    }
}

}  // namespace
}  // namespace belvarro::shell::updater
