#pragma once

// The install step of a self-update, one implementation per OS.
//
// Linux: an installed copy lives in a prefix that scripts/install.sh sets up:
//   <prefix>/versions/<version>/belvarro   one folder per version (the program, its interface
//                                          module belvarro-ui.so and assets/)
//   <prefix>/current -> versions/<version> the selected version, switched by one atomic rename
//   <prefix>/bin/belvarro                  the launcher, which starts current/belvarro
// A package is a tar archive of one version folder's contents. It is unpacked into a new version
// folder beside the running one; only a complete unpack is selected, and the previous version
// stays where it was.
//
// Windows: the package is an installer, handed to the system to run; the program then ends.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace belvarro::platform {

// The folder of the installed versions and the link to the selected one, under the prefix.
inline constexpr const char* k_versions = "versions";
inline constexpr const char* k_current = "current";
// Linux: the version that was selected before an update switched `current`, as a link like
// `current`, kept until the new version has started once.
inline constexpr const char* k_fallback = ".fallback";

// What one package may unpack to. The free space of the versions folder bounds it further.
struct InstallLimits {
    uint64_t max_bytes = 4ull << 30;
    uint64_t max_entries = 50000;
    // Whether the new version's program and interface module must pass the start's own checks
    // before it is selected. Off only where the packages hold no real program (the fuzz target).
    bool check_startable = true;
};

struct Installation {
    std::filesystem::path prefix;       // Linux: holds versions/, current and bin/
    std::filesystem::path version_dir;  // the running version's folder
    std::string executable_name;        // "belvarro"
};

// The installation that `executable` belongs to. A copy that is not installed (run from a build
// folder) is an error that says so.
Result<Installation> find_installation(const std::filesystem::path& executable);

// `executable` named through the installation's `current` link, so that the path stays valid after
// an update; `executable` itself when it is not part of an installation.
std::filesystem::path stable_executable_path(const std::filesystem::path& executable);

// A new, empty file to download the package of `version` into. The caller removes it when the
// install fails. Linux: downloads and unpacks left in versions/ by a process that ended midway
// are removed first.
Result<std::filesystem::path> create_download_file(const Installation& installation, const std::string& version);

// Installs the package (already verified) as `version` and selects it. A package whose program or
// interface module would not pass the start's checks (library.h) is refused: it could not start.
// Unpacking stops at `limits` and at the free space. Answers the executable to start. On failure
// nothing is selected and no part of the new version is left behind. The version that was
// selected is kept as the fallback (k_fallback) until the new one has started.
// Windows: starts the installer and ends the process with exit code 0, so that the installer can
// replace the program; it returns only with an error.
Result<std::filesystem::path> install_package(const Installation& installation,
                                              const std::filesystem::path& package, const std::string& version,
                                              const InstallLimits& limits = {});

// At a start of an installed copy whose update has not started yet (a fallback is kept):
// `confirm_start` after the start's checks passed drops the fallback; `go_back` after they
// failed selects the fallback again and answers its version. Nothing (no error) where there is
// no fallback, the copy is not installed, or `executable` is not the selected version.
// Windows: nothing, the installer keeps no fallback.
void confirm_start(const std::filesystem::path& executable);
Result<std::optional<std::string>> go_back(const std::filesystem::path& executable);

}  // namespace belvarro::platform
