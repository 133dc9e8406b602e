/*
 * Takes the program's own folder as the whole installation, so the path to start never changes and
 * there is no fallback to handle.
 */
#include "platform/platform.h"
#include "platform/update_install.h"

#include <system_error>

namespace belvarro::platform {

namespace fs = std::filesystem;

// The installer manages the installed files itself: the installation is the program's folder.
Result<Installation> find_installation(const fs::path& executable) {
    std::error_code ec;
    // Made absolute first, because a bare file name would have an empty parent path.
    fs::path real = fs::absolute(executable, ec);
    if (ec) return Error(system_error_text(ec.value()));
    Installation inst;
    inst.executable_name = real.filename().string();
    inst.version_dir = real.parent_path();
    inst.prefix = inst.version_dir;
    return inst;
}

fs::path stable_executable_path(const fs::path& executable) { return executable; }

void confirm_start(const fs::path&) {}

// The empty optional is a success, meaning that no version was selected again.
Result<std::optional<std::string>> go_back(const fs::path&) { return std::optional<std::string>(); }

}  // namespace belvarro::platform
