// The broker tests' broker on Windows: Debian's mosquitto, a Linux program, started from the
// Windows test under Wine (which runs a Unix executable given to CreateProcess as a Unix
// process; its sockets and the Windows test's meet on the host's loopback).

#include "ha_client/broker.h"
#include "windows/wine_support.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace belvarro::testing {

namespace {

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
const Winsock k_winsock;

bool port_accepts(uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    return ok;
}

// The Unix path of a Windows one, as the Linux broker must be told it (Wine's own conversion).
std::string unix_path(const std::filesystem::path& path) {
    using Convert = char*(__cdecl*)(LPCWSTR);
    static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) throw std::runtime_error("not running under Wine: no Unix broker to start");
    char* raw = convert(path.c_str());
    if (!raw) throw std::runtime_error("no Unix path for " + win::narrow(path.wstring()));
    std::string out(raw);
    HeapFree(GetProcessHeap(), 0, raw);
    return out;
}

// Starts a Unix program; Wine gives no handle for it, so its end is seen by other means.
void start_unix(const std::wstring& command_line) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = command_line;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        throw std::runtime_error("could not start " + win::narrow(command_line) + ": error " +
                                 std::to_string(GetLastError()));
    }
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TempDir::TempDir() {
    static unsigned counter = 0;
    wchar_t dir[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, dir);
    m_path = std::filesystem::path(dir) / (L"belvarro-ha-" + std::to_wstring(GetCurrentProcessId()) +
                                           L"-" + std::to_wstring(counter++));
    std::filesystem::create_directories(m_path);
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
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL reuse = TRUE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (s == INVALID_SOCKET ||
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                     sizeof reuse) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int error = WSAGetLastError();
        if (s != INVALID_SOCKET) ::closesocket(s);
        throw std::runtime_error("no loopback port to hold: error " + std::to_string(error));
    }
    m_socket = static_cast<std::intptr_t>(s);
    m_port = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() { ::closesocket(static_cast<SOCKET>(m_socket)); }

std::string broker_path(const std::filesystem::path& path) { return unix_path(path); }

bool write_password_file(const std::filesystem::path& file, const std::string& user,
                         const std::string& password) {
    std::filesystem::remove(file);
    start_unix(L"/usr/bin/mosquitto_passwd -c -b \"" + win::widen(unix_path(file)) + L"\" " + win::widen(user) +
               L" " + win::widen(password));
    // No handle to wait on: the file is written in one go once the password is hashed.
    for (int i = 0; i < 1500; ++i) {
        if (read_text(file).find('\n') != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Broker::Broker(std::string extra_config, bool log_all)
    : m_held(std::in_place),
      m_port(m_held->port()),
      m_extra(std::move(extra_config)),
      m_log_all(log_all) {
    start();
}

Broker::~Broker() { stop(); }

std::string Broker::log_text() const { return read_text(m_dir.path() / "broker.log"); }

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

void Broker::write_config() const {
    const auto dir = unix_path(m_dir.path());
    std::ofstream out(m_dir.path() / "mosquitto.conf", std::ios::trunc);
    out << "listener " << m_port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "set_tcp_nodelay true\n"
        << "persistence false\n"
        << "pid_file " << dir << "/broker.pid\n"
        << "log_dest file " << dir << "/broker.log\n";
    // Its start ("... running", once its listener is open) and its errors are always logged.
    if (m_log_all) {
        out << "log_type all\n";
    } else {
        out << "log_type error\nlog_type information\n";
    }
    // Started as root, the broker would switch to its own user (a no-op for anyone else).
    out << "user root\n" << m_extra << "\n";
}

void Broker::start() {
    if (m_pid > 0) return;
    const auto pid_file = m_dir.path() / "broker.pid";
    for (int attempt = 1;; ++attempt) {
        std::filesystem::remove(pid_file);
        write_config();
        // This start's part of the log, which the broker appends to.
        const std::size_t from = log_text().size();
        // A test that dies leaves no broker behind for long: it ends itself after ten minutes.
        start_unix(L"/usr/bin/timeout 600 /usr/sbin/mosquitto -c \"" +
                   win::widen(unix_path(m_dir.path())) + L"/mosquitto.conf\"");
        // Wine gives no handle to wait on: the log tells how the start went (a broker that gives
        // up logs an error first), and the pid file of this start which process it is.
        std::string said;
        for (int i = 0; i < 1500; ++i) {
            said = log_text().substr(from);
            const int pid = std::atoi(read_text(pid_file).c_str());
            if (pid > 0 && said.find(" running\n") != std::string::npos) {
                m_pid = pid;
                m_started = true;
                return;
            }
            if (said.find("Error: ") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (said.find("Error: ") == std::string::npos) {
            const int pid = std::atoi(read_text(pid_file).c_str());
            if (pid > 0) start_unix(L"/bin/kill -KILL " + std::to_wstring(pid));
            throw std::runtime_error("mosquitto did not say it runs on port " +
                                     std::to_string(m_port) + " within 15 s; its log: " + said);
        }
        move_or_throw(said, attempt);
    }
}

void Broker::stop() {
    if (m_pid <= 0) return;
    // The broker is a Unix process, which Wine gives no handle for: it is gone for the tests once
    // its port refuses connections. An idle broker notices the signal only at its next wake-up,
    // so each check's connection also wakes it; one that still lingers is killed.
    const std::wstring pid = std::to_wstring(m_pid);
    start_unix(L"/bin/kill -TERM " + pid);
    for (int i = 0; i < 250 && port_accepts(m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (port_accepts(m_port)) start_unix(L"/bin/kill -KILL " + pid);
    for (int i = 0; i < 250 && port_accepts(m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    std::filesystem::remove(m_dir.path() / "broker.pid", ec);
    m_pid = -1;
}

}  // namespace belvarro::testing
