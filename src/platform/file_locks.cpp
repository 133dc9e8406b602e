/*
 * Hands out one mutex per normalised absolute path, created on first request, so that "a.toml" and
 * "./a.toml" share a lock.
 */
#include "platform/file_locks.h"

#include <map>
#include <memory>
#include <string>
#include <system_error>

namespace belvarro::platform::detail {

std::mutex& file_lock(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    // Never deleted, so references already handed out stay valid even during static destruction.
    static auto* registry = new std::map<std::filesystem::path, std::unique_ptr<std::mutex>>();
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    key = key.lexically_normal();
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace belvarro::platform::detail
