#include "platform/platform.h"
#include "platform/update_install.h"

#include <system_error>

namespace belvarro::platform {

namespace fs = std::filesystem;

Result<Installation> find_installation(const fs::path& executable) {
    std::error_code ec;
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

fs::path stable_executable_path(const fs::path& executable) {
    auto inst = find_installation(executable);
    if (!inst) return executable;
    return inst->prefix / k_current / inst->executable_name;
}

}  // namespace belvarro::platform
