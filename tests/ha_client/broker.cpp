#include "ha_client/broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace belvarro::testing {

namespace {

bool port_accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts `argv` (argv[0] found on PATH unless it is a path); its process id.
int spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A test process that dies (a crash, a time-out) takes its broker with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Stops the broker `pid` (SIGTERM, then SIGKILL) and waits for it.
void stop_listening(int& pid, uint16_t port) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // An idle broker notices the signal only at its next wake-up, so a connection wakes it;
    // one that still lingers is killed.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        port_accepts(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "belvarro-ha-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
    // The broker drops root's rights for its own user, which must still read what we write here.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(m_path / name, std::ios::binary | std::ios::trunc);
    out << content;
}

HeldPort::HeldPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no loopback port to hold: " + reason);
    }
    m_socket = fd;
    m_port = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() { ::close(static_cast<int>(m_socket)); }

std::string broker_path(const std::filesystem::path& path) { return path.string(); }

bool write_password_file(const std::filesystem::path& file, const std::string& user,
                         const std::string& password) {
    const std::string cmd = "mosquitto_passwd -c -b '" + file.string() + "' '" + user + "' '" + password +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

Broker::Broker(std::string extra_config, bool log_all)
    : m_held(std::in_place),
      m_port(m_held->port()),
      m_extra(std::move(extra_config)),
      m_log_all(log_all) {
    start();
}

std::string Broker::log_text() const {
    std::ifstream in(m_dir.path() / "broker.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Broker::wait_for_log(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto log = log_text();
        std::size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
        if (found >= count) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Broker::~Broker() { stop(); }

void Broker::write_config() const {
    std::ofstream out(m_dir.path() / "mosquitto.conf", std::ios::trunc);
    out << "listener " << m_port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "set_tcp_nodelay true\n"
        << "persistence false\n"
        << "log_dest file " << (m_dir.path() / "broker.log").string() << "\n";
    // Its start ("... running", once its listener is open) and its errors are always logged.
    if (m_log_all) {
        out << "log_type all\n";
    } else {
        out << "log_type error\nlog_type information\n";
    }
    // As root the broker would switch to its own user, which would also cancel the
    // parent-death signal spawn sets.
    if (::getuid() == 0) out << "user root\n";
    out << m_extra << "\n";
}

void Broker::start() {
    if (m_pid > 0) return;
    for (int attempt = 1;; ++attempt) {
        write_config();
        // This start's part of the log, which the broker appends to.
        const std::size_t from = log_text().size();
        const int pid =
            spawn({"/usr/sbin/mosquitto", "-c", (m_dir.path() / "mosquitto.conf").string()});
        std::string said;
        bool ended = false;
        for (int i = 0; i < 1500 && !ended; ++i) {
            said = log_text().substr(from);
            if (said.find(" running\n") != std::string::npos) {
                m_pid = pid;
                m_started = true;
                return;
            }
            ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            throw std::runtime_error("mosquitto did not say it runs on port " +
                                     std::to_string(m_port) + " within 15 s; its log: " + said);
        }
        said = log_text().substr(from);
        move_or_throw(said, attempt);
    }
}

void Broker::stop() { stop_listening(m_pid, m_port); }

AedesBroker::AedesBroker(const std::vector<std::string>& refused, int times) {
    const std::filesystem::path root = BELVARRO_SOURCE_DIR;
    // The Node the front end's tools run on, where the set-up put one of its own.
    const auto own_node = root / ".tools" / "node" / "bin" / "node";
    std::vector<std::string> argv{std::filesystem::exists(own_node) ? own_node.string() : "node",
                                  (root / "tests" / "ha_client" / "aedes_broker.mjs").string(),
                                  std::to_string(times)};
    argv.insert(argv.end(), refused.begin(), refused.end());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // aedes listens on a port the system picks and names it on its output: a port chosen here
    // and bound by it only once Node has started could meanwhile be taken by another test's
    // broker, which the test would then talk to.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("aedes: no pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd fd{out[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const int port = line.find('\n') == std::string::npos ? 0 : std::atoi(line.c_str());
    if (port <= 0 || port > 65535) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("aedes did not start listening within 15 s");
    }
    m_port = static_cast<uint16_t>(port);
}

AedesBroker::~AedesBroker() { stop_listening(m_pid, m_port); }

}  // namespace belvarro::testing
