#pragma once

// One mutex per file path, so that writes of one file are serialised within the process whichever
// OS implementation does the writing.

#include <filesystem>
#include <mutex>

namespace belvarro::platform::detail {

// The mutex for `path` (made absolute and normalised first); it lives for the whole process.
std::mutex& file_lock(const std::filesystem::path& path);

}  // namespace belvarro::platform::detail
