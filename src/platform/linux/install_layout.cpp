/*
 * Works out from the resolved path of an executable which installed version it belongs to, and
 * settles an update's trial through two symlinks in the prefix, k_current and k_fallback. The
 * trial is on while the fallback link exists and the running version is the selected one.
 * confirm_start ends it by dropping that link, go_back by selecting the fallback again, so
 * whichever succeeds first leaves the other nothing to do.
 */
#include "platform/platform.h"
#include "platform/update_install.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace belvarro::platform {

namespace fs = std::filesystem;

Result<Installation> find_installation(const fs::path& executable) {
    std::error_code ec;
    // Links are resolved first, so a start through k_current still yields the real version folder:
    // /opt/x/versions/1.2/app gives version_dir /opt/x/versions/1.2 and prefix /opt/x.
    const fs::path real = fs::canonical(executable, ec);
    if (ec) return Error("could not resolve " + executable.string() + ": " + system_error_text(ec.value()));
    Installation inst;
    inst.executable_name = real.filename().string();
    inst.version_dir = real.parent_path();
    const fs::path versions = inst.version_dir.parent_path();
    inst.prefix = versions.parent_path();
    if (versions.filename() != k_versions || !fs::is_symlink(inst.prefix / k_current, ec))
        return Error("this copy of the program is not installed (it runs from " + inst.version_dir.string() +
                     "); install it with scripts/install.sh to update it");
    return inst;
}

// The path through k_current keeps naming the selected version after a switch; a copy that is not
// installed gets its own path back.
fs::path stable_executable_path(const fs::path& executable) {
    auto inst = find_installation(executable);
    if (!inst) return executable;
    return inst->prefix / k_current / inst->executable_name;
}

namespace {

// The installation of `executable` when it is the selected version with a fallback kept, and the
// fallback's link target ("versions/<version>").
struct Trial {
    Installation installation;
    std::string fallback;
};

std::optional<Trial> trial_of(const fs::path& executable) {
    auto inst = find_installation(executable);
    if (!inst) return std::nullopt;
    std::error_code ec;
    const fs::path marker = inst->prefix / k_fallback;
    // symlink_status looks at the link itself, so a fallback whose folder is gone still counts as
    // a trial and go_back can report it.
    if (!fs::is_symlink(fs::symlink_status(marker, ec))) return std::nullopt;
    const std::string fallback = fs::read_symlink(marker, ec).string();
    if (ec) return std::nullopt;
    // Only the version the update selected decides: another one started by its own path (the
    // fallback itself, say) leaves the trial as it is.
    if (!fs::equivalent(inst->prefix / k_current, inst->version_dir, ec) || ec) return std::nullopt;
    return Trial{*inst, fallback};
}

}  // namespace

void confirm_start(const fs::path& executable) {
    if (auto trial = trial_of(executable)) {
        std::error_code ec;
        // Removes the link, not the version it names; if that fails, the trial simply stays open.
        fs::remove(trial->installation.prefix / k_fallback, ec);
    }
}

// An empty optional means there is no trial to undo; otherwise the result is the name of the
// version now selected, "1.1" for the target "versions/1.1".
Result<std::optional<std::string>> go_back(const fs::path& executable) {
    auto trial = trial_of(executable);
    if (!trial) return std::optional<std::string>();
    const fs::path& prefix = trial->installation.prefix;
    const fs::path back = prefix / trial->fallback;
    std::error_code ec;
    if (trial->fallback.find('/') == std::string::npos || !fs::is_directory(back, ec) ||
        fs::equivalent(back, trial->installation.version_dir, ec))
        return Error("the version selected before, " + trial->fallback + ", is not there");
    // The same switch as an update's: a new link renamed over `current` in one step.
    const fs::path next_link = prefix / (".current-" + std::to_string(::getpid()));
    ::unlink(next_link.c_str());
    if (::symlink(trial->fallback.c_str(), next_link.c_str()) != 0 ||
        ::rename(next_link.c_str(), (prefix / k_current).c_str()) != 0) {
        // Saved before the clean-up, since unlink may overwrite errno.
        const int code = errno;
        ::unlink(next_link.c_str());
        return Error("could not select " + trial->fallback + " again: " + system_error_text(code));
    }
    // Dropped only after the rename has succeeded, so a failed switch keeps the fallback for
    // another attempt.
    fs::remove(prefix / k_fallback, ec);
    return std::optional<std::string>(fs::path(trial->fallback).filename().string());
}

}  // namespace belvarro::platform
