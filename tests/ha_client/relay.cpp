/*
 * Sits between an MQTT client and a broker on loopback, recording packets and deciding when the
 * broker's may reach the client. The constructor opens the listening port and starts one thread,
 * which pairs every accepted client with its own broker connection and serves them all from a
 * single poll loop. Client bytes go on at once, while the broker's packets wait in a queue until
 * the gate lets them through. The packet records are shared with the test's thread under one
 * mutex, and the destructor wakes and joins the loop before closing its descriptors.
 */
#include "ha_client/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <stdexcept>

namespace belvarro::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// send() may take only part of the bytes, so this loops until all are out. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE would end the process.
void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the other side has gone; its end is noticed by the next read
        sent += static_cast<std::size_t>(n);
    }
}

// The size of the complete packet at the front of `buffer` and where its variable header begins;
// {0, 0} while it is incomplete.
std::pair<std::size_t, std::size_t> complete_packet(const std::string& buffer) {
    // Byte 0 is the type and flags; the length follows in one to four bytes, seven bits each,
    // lowest first, with the top bit meaning "more follows". For AC 02 that is 44 + 2 × 128 = 300;
    // i ends at 2, so the header begins at 3 and the packet is 303 bytes long.
    std::size_t remaining = 0, multiplier = 1, i = 1;
    for (;; ++i) {
        if (i >= buffer.size() || i > 4) return {0, 0};
        const auto byte = static_cast<unsigned char>(buffer[i]);
        remaining += (byte & 127u) * multiplier;
        multiplier *= 128;
        if ((byte & 128u) == 0) break;
    }
    const std::size_t total = i + 1 + remaining;
    return buffer.size() >= total ? std::pair{total, i + 1}
                                  : std::pair<std::size_t, std::size_t>{0, 0};
}

Relay::Packet read_packet(const std::string& raw, std::size_t body, int connection) {
    Relay::Packet p;
    p.connection = connection;
    p.at = std::chrono::steady_clock::now();
    const auto first = static_cast<unsigned char>(raw[0]);
    // The high four bits are the type and the low four are flags: 0x32 gives type 3, and its bits
    // 1 and 2 give QoS 1.
    p.type = first >> 4;
    // Big-endian, as MQTT sends its integers; a position past the end reads as 0.
    auto u16 = [&](std::size_t at) {
        return at + 1 < raw.size() ? (static_cast<unsigned char>(raw[at]) << 8) |
                                         static_cast<unsigned char>(raw[at + 1])
                                   : 0;
    };
    if (p.type == Relay::k_publish) {
        const auto length = static_cast<std::size_t>(u16(body));
        p.topic = raw.substr(body + 2, length);
        // A QoS 0 publish carries no packet id. The two bytes after its topic already belong to
        // the payload, so they must not be read as one.
        if (((first >> 1) & 3) != 0) p.packet_id = u16(body + 2 + length);
    } else if (p.type == Relay::k_subscribe) {
        // The id comes first, then the length and text of the first filter. Further filters in the
        // same packet are not recorded.
        p.packet_id = u16(body);
        p.topic = raw.substr(body + 4, static_cast<std::size_t>(u16(body + 2)));
    } else if (p.type >= Relay::k_puback && p.type <= 11) {
        p.packet_id = u16(body);
    }
    return p;
}

}  // namespace

// Owns both sockets of one relayed connection, so destroying it closes the two sides together. A
// descriptor of -1 means not opened.
struct Relay::Connection {
    int number = 0;
    int client = -1;
    int broker = -1;
    std::string from_client;  // bytes of a packet not yet complete
    std::string from_broker;
    std::deque<std::pair<Packet, std::string>> held;  // the broker's packets not yet passed on
    bool broker_gone = false;

    ~Connection() {
        if (client >= 0) ::close(client);
        if (broker >= 0) ::close(broker);
    }
};

Relay::Relay(uint16_t broker_port, Gate gate, Order order)
    : m_broker_port(broker_port), m_gate(std::move(gate)), m_order(order) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose, and getsockname then reports the choice. The
    // thread starts last, once the port and the wake pipe that it relies on exist.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(m_wake) != 0) {
        throw std::runtime_error("the relay could not listen");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

Relay::~Relay() {
    {
        std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    // The byte makes poll() return at once, so the thread sees m_stopping without waiting out its
    // timeout. It has to be joined before the descriptors it polls are closed.
    [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::vector<Relay::Packet> Relay::from_client() const {
    std::lock_guard guard(m_mutex);
    return m_from_client;
}

std::vector<Relay::Packet> Relay::passed() const {
    std::lock_guard guard(m_mutex);
    return m_passed;
}

bool Relay::wait_for_client(const std::function<bool(const Packet&)>& match,
                            std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_mutex);
    // The condition is tested before the first wait, so a packet recorded earlier counts as well.
    // `match` runs with the mutex held.
    return m_changed.wait_for(guard, limit, [&] {
        for (const auto& p : m_from_client) {
            if (match(p)) return true;
        }
        return false;
    });
}

void Relay::run() {
    std::vector<std::unique_ptr<Connection>> connections;
    int accepted = 0;
    for (;;) {
        {
            std::lock_guard guard(m_mutex);
            if (m_stopping) return;
        }
        // Slots 0 and 1 are fixed; connection i then takes 2 + 2i for its client and 3 + 2i for
        // its broker, so connection 1 sits at 4 and 5.
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        bool holding = false;
        for (const auto& c : connections) {
            fds.push_back({c->client, POLLIN, 0});
            // poll() ignores a negative descriptor. A closed broker socket would otherwise report
            // itself readable on every pass for as long as packets are still held.
            fds.push_back({c->broker_gone ? -1 : c->broker, POLLIN, 0});
            holding = holding || !c->held.empty();
        }
        // While something is held, the gate is asked again every few milliseconds.
        ::poll(fds.data(), fds.size(), holding ? 5 : 200);
        // Only these have entries in `fds`; one accepted below waits for the next pass.
        const std::size_t polled = connections.size();

        if (fds[0].revents & POLLIN) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            auto c = std::make_unique<Connection>();
            c->number = ++accepted;
            c->client = client;
            c->broker = ::socket(AF_INET, SOCK_STREAM, 0);
            const auto addr = loopback(m_broker_port);
            const int one = 1;
            ::setsockopt(c->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(c->broker, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // If either side failed, `c` goes out of scope here and closes whatever was opened, so
            // the client sees its connection end. The number stays used up.
            if (client >= 0 &&
                ::connect(c->broker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                connections.push_back(std::move(c));
            }
        }
        char buffer[65536];
        for (std::size_t i = 0; i < polled; ++i) {
            auto& c = *connections[i];
            bool ended = false;
            const auto& client_fd = fds[2 + 2 * i];
            const auto& broker_fd = fds[3 + 2 * i];
            if (client_fd.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(c.client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended = true;
                } else {
                    c.from_client.append(buffer, static_cast<std::size_t>(n));
                    {
                        // Recorded before it goes on: whoever sees the broker's side of a packet
                        // finds it in from_client().
                        std::lock_guard guard(m_mutex);
                        // One read may bring several packets or a part of one. Complete ones are
                        // taken off the front, and the rest stays for the next read.
                        for (auto [size, body] = complete_packet(c.from_client); size > 0;
                             std::tie(size, body) = complete_packet(c.from_client)) {
                            m_from_client.push_back(
                                read_packet(c.from_client.substr(0, size), body, c.number));
                            c.from_client.erase(0, size);
                        }
                        m_changed.notify_all();
                    }
                    // The raw bytes go on as they came, unfinished packets included; the gate has
                    // no say in this direction.
                    send_all(c.broker, std::string(buffer, static_cast<std::size_t>(n)));
                }
            }
            if (!ended && (broker_fd.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(c.broker, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    // Only marked, not ended: packets may still be held for the client, and the
                    // connection stays until they are gone.
                    c.broker_gone = true;
                } else {
                    c.from_broker.append(buffer, static_cast<std::size_t>(n));
                    for (auto [size, body] = complete_packet(c.from_broker); size > 0;
                         std::tie(size, body) = complete_packet(c.from_broker)) {
                        auto raw = c.from_broker.substr(0, size);
                        // std::move is only a cast, so read_packet still finds `raw` intact; the
                        // bytes are moved when the queue's entry is built.
                        c.held.emplace_back(read_packet(raw, body, c.number), std::move(raw));
                        c.from_broker.erase(0, size);
                    }
                }
            }
            {
                std::lock_guard guard(m_mutex);
                for (auto next = c.held.begin(); next != c.held.end();) {
                    // The gate is asked with the mutex held, so both lists stand still while it
                    // decides. Packets passed earlier in this same loop are already in m_passed.
                    if (m_gate && !m_gate(next->first, m_from_client, m_passed)) {
                        // In order, one refused packet blocks everything behind it; otherwise
                        // later packets may overtake it.
                        if (m_order == Order::InOrder) break;
                        ++next;
                        continue;
                    }
                    send_all(c.client, next->second);
                    m_passed.push_back(std::move(next->first));
                    next = c.held.erase(next);
                }
            }
            // What the broker sent before it closed reaches the client first.
            if (c.broker_gone && c.held.empty()) ended = true;
            if (ended) {
                // Erasing closes both sockets, which tells the other side. Connections skipped by
                // the break lose nothing, since poll() reports unread data again on the next pass.
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                break;  // the poll set no longer matches; the next pass rebuilds it
            }
        }
    }
}

}  // namespace belvarro::testing
