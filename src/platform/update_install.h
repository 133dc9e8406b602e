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

#include <filesystem>
#include <string>

namespace belvarro::platform {

// The folder of the installed versions and the link to the selected one, under the prefix.
inline constexpr const char* k_versions = "versions";
inline constexpr const char* k_current = "current";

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

// Installs the package (already verified) as `version` and selects it. A package without the
// program or without its interface module (library.h) is refused: it could not start. Answers the executable to
// start. On failure nothing is selected and no part of the new version is left behind.
// Windows: starts the installer and answers an empty path: the caller must end the program
// (exit code 0) so that the installer can replace it.
Result<std::filesystem::path> install_package(const Installation& installation,
                                              const std::filesystem::path& package, const std::string& version);

}  // namespace belvarro::platform
