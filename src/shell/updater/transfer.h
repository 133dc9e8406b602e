#pragma once

// HTTPS requests of the updater, with libcurl. Only https:// addresses are followed, and a
// redirect only to an address of the same origin (scheme, host and port); the server's certificate is always verified, against the system's CA store or the
// build's own CA certificates. The calls block the calling thread for the whole transfer: run
// them on a thread of their own, never on a worker of the run time.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace belvarro::shell::updater {

struct TransferOptions {
    uint64_t max_bytes = 0;                          // a larger answer is refused
    std::chrono::seconds connect_timeout{30};        // to set up the connection
    // Nothing arriving for `stall_timeout` ends the transfer. With `window_rate`, so does each
    // `stall_timeout` since the start that carried less than `window_rate` bytes/s, whatever
    // arrived before it (0: no such limit).
    std::chrono::seconds stall_timeout{60};
    uint64_t window_rate = 0;
    std::chrono::seconds total_timeout{0};           // the whole transfer; 0: no limit
    // Past `grace`, what has arrived must have come at `min_rate` bytes/s on average since the
    // start: a server that trickles cannot hold the transfer for long, whatever length it
    // announces. 0: no such limit.
    uint64_t min_rate = 0;
    std::chrono::seconds grace{0};
    // PEM certificates of the CAs to verify the server against in place of the system's store
    // (a build for a feed served under a private CA); empty: the system's store.
    std::string ca_certificates;
};
// Whether `url` is an https:// address with a host.
bool is_https_url(const std::string& url);

// The origin of an https:// address: "https://" and its host in lower case, ":" and its port
// (443 when it names none). Empty when `url` is no https:// address.
std::string origin_of(const std::string& url);

// The body of a GET answered with 2xx.
Result<std::string> fetch_text(const std::string& url, const TransferOptions& options);

// Called once per received piece: its length and the total length when the server announced one.
using PieceCallback = std::function<void(std::size_t length, std::optional<uint64_t> total)>;

// Streams the body of a GET into `file` (created or truncated). An incomplete body is an error.
Status download_file(const std::string& url, const std::filesystem::path& file, const TransferOptions& options,
                     const PieceCallback& on_piece);

}  // namespace belvarro::shell::updater
