#pragma once

// HTTPS requests of the updater, with libcurl. Only https:// addresses are followed (redirects
// included); the server's certificate is always verified, against the system's CA store.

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
    std::chrono::seconds stall_timeout{60};          // with no byte received for this long
    std::chrono::seconds total_timeout{0};           // the whole transfer; 0: no limit
    // An extra CA certificate file to trust besides the system store. Only a build configured with
    // BELVARRO_UPDATE_TESTING honours it; any other build refuses a request that sets it.
    std::optional<std::filesystem::path> test_ca_file;
};

// Whether `url` is an https:// address with a host.
bool is_https_url(const std::string& url);

// The body of a GET answered with 2xx.
Result<std::string> fetch_text(const std::string& url, const TransferOptions& options);

// Called once per received piece: its length and the total length when the server announced one.
using PieceCallback = std::function<void(std::size_t length, std::optional<uint64_t> total)>;

// Streams the body of a GET into `file` (created or truncated). An incomplete body is an error.
Status download_file(const std::string& url, const std::filesystem::path& file, const TransferOptions& options,
                     const PieceCallback& on_piece);

}  // namespace belvarro::shell::updater
