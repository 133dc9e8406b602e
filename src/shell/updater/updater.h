#pragma once

// The self-update plug-in's updater: asks the update feed whether a newer version is offered, and
// downloads, verifies and installs an offered package. The feed document is described in
// docs/update-feed.md.
//
// The operations block the calling thread while they talk to the network; the update commands
// run them on threads of their own, so a slow server never holds a worker of the run time.

#include "common/result.h"
#include "platform/update_install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/semver.h"
#include "shell/updater/transfer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace belvarro::shell::updater {

// The package entry of the feed that this build installs ("linux-x86_64", "windows-x86_64").
const char* platform_key();

// How long the transfers may take. Nothing arriving for `stall` ends any of them. A feed is
// small: it has a short total. A package must arrive at `package_min_rate` bytes/s on average
// once `package_grace` has passed, and at `package_window_rate` bytes/s over each `stall` since
// its start, every window counted on its own (a fast start buys no time to trickle after).
struct Limits {
    std::chrono::seconds connect{30};
    std::chrono::seconds stall{60};
    uint64_t package_window_rate = 4 * 1024;
    std::chrono::seconds feed_total{60};
    uint64_t package_min_rate = 16 * 1024;
    std::chrono::seconds package_grace{120};
};

// What the plug-in runs with besides its settings (the application context's "updater" entry).
struct Environment {
    std::string current_version;           // the running version
    std::filesystem::path executable;      // the running program, which locates the installation
    Limits limits;
    platform::InstallLimits install_limits;
};

// An offered update: what the feed says about the newer version for this platform.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // the package
    std::string signature;  // the text of its .minisig file
};

// Length of one received piece, and the package's total length when the server announced one.
using ChunkCallback = std::function<void(std::size_t length, std::optional<uint64_t> total)>;
using FinishCallback = std::function<void()>;

inline constexpr uint64_t k_max_feed_bytes = 1 << 20;
inline constexpr uint64_t k_max_package_bytes = 1ull << 30;

class Updater {
public:
    // From the plug-in's settings {"endpoints": ["https://.../latest.json"], "pubkey": "<base64>"},
    // and optionally "ca": the PEM certificates to verify the feed's server against in place of
    // the system's store.
    static Result<Updater> build(const nlohmann::json& settings, Environment environment);

    // Nothing offered when the feed's version is not newer than the running one.
    Result<std::optional<Update>> check() const;

    // Downloads the package (on_chunk per piece, on_finish after the last), verifies its signature
    // over the whole file and that the signed trusted comment names this version and platform
    // ("belvarro <version> <platform>"), then installs it. Answers the executable to restart
    // into. On Windows the installer is started and the process ends (exit code 0): there it
    // returns only with an error. On any failure the download is removed and the installed
    // versions are as they were.
    Result<std::filesystem::path> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                                       const FinishCallback& on_finish) const;

    const std::vector<std::string>& endpoints() const { return m_endpoints; }

private:
    Updater() = default;
    TransferOptions transfer_options(uint64_t max_bytes) const;
    Result<std::optional<Update>> check_endpoint(const std::string& endpoint) const;

    std::vector<std::string> m_endpoints;
    PublicKey m_key;
    std::string m_ca_certificates;
    Version m_current;
    Environment m_environment;
};

// Reads a feed document. Errors name what is wrong with it.
struct Feed {
    std::string version;
    std::optional<std::string> notes;
    struct Package {
        std::string url;
        std::string signature;
    };
    std::optional<Package> package;  // this platform's, when the feed has one
};
Result<Feed> parse_feed(const std::string& text, const std::string& platform);

}  // namespace belvarro::shell::updater
