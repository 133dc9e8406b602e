#pragma once

// Local image files served to pages under the asset address (asset://localhost/<encoded path>).
// Only files the program names are served (the gate answers for a decoded path), only image
// files (by extension and by their first bytes), and only to the windows the caller allows.
// No Qt here: the scheme handler calls it off the UI thread.

#include "common/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belvarro::shell {

// Answers whether the program names this exact path (a notification profile's image).
// Called on a worker thread, once per request.
using LocalImageGate = std::function<bool(const std::string& path)>;

inline constexpr std::string_view k_asset_scheme = "asset";
inline constexpr uint64_t k_max_local_image_bytes = 32ull * 1024 * 1024;

struct LocalImage {
    std::string bytes;
    std::string mime_type;
};

// The local path an asset URL's path ("/" + the percent-encoded path) names. Refuses an empty
// or relative path, a NUL byte, broken escapes and any ".." component.
Result<std::string> local_path_of(std::string_view url_path);

// The image type of a file's first bytes: PNG, JPEG, GIF, WebP, BMP or ICO; nothing otherwise.
std::optional<std::string> sniff_image_type(std::string_view head);

// The image an asset URL's path names, when the gate names it and it is an image file.
Result<LocalImage> load_local_image(std::string_view url_path, const LocalImageGate& gate);

}  // namespace belvarro::shell
