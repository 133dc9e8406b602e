/*
 * Loads an image file from the local disk for a page, given the path part of its address.
 * load_local_image() has local_path_of() decode and check the path, asks the gate about the
 * decoded path, and only then touches the disk. The extension decides whether the file is read at
 * all, while the type in the answer comes from its first bytes through sniff_image_type(). Each
 * step that fails ends the load with an error.
 */
#include "shell/local_images.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace belvarro::shell {

namespace fs = std::filesystem;

namespace {

// Compares whole parts between separators of either kind, so "/a/../b" and "C:\a\.." match but
// "/a..b" does not.
bool has_parent_step(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

bool is_absolute(std::string_view path) {
    if (!path.empty() && path.front() == '/') return true;
    // A Windows drive path: "C:\..." or "C:/...".
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// The extensions served, each with the types its contents may have.
struct Kind {
    std::string_view extension;
    std::string_view mime_type;
};
constexpr std::array<Kind, 7> k_kinds{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
}};

std::optional<std::string_view> type_for_extension(const fs::path& path) {
    // A file named just ".png" has an empty extension for the library and so gets no type.
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Kind& k : k_kinds)
        if (ext == k.extension) return k.mime_type;
    return std::nullopt;
}

}  // namespace

Result<std::string> local_path_of(std::string_view url_path) {
    if (url_path.empty() || url_path.front() != '/') return Error("not an asset path");
    // Only the slash that begins the address path goes; the file's own root must follow it.
    // "/%2Fhome%2Fa.png" gives "/home/a.png", while "/home/a.png" leaves "home/a.png", which is
    // refused below as not absolute.
    url_path.remove_prefix(1);
    std::string decoded;
    decoded.reserve(url_path.size());
    for (size_t i = 0; i < url_path.size(); ++i) {
        const char c = url_path[i];
        if (c != '%') {
            decoded += c;
            continue;
        }
        if (i + 2 >= url_path.size()) return Error("broken escape in asset path");
        const int h = text::hex_digit_value(url_path[i + 1]);
        const int l = text::hex_digit_value(url_path[i + 2]);
        if (h < 0 || l < 0) return Error("broken escape in asset path");
        decoded += static_cast<char>(h * 16 + l);
        i += 2;
    }
    // The checks from here on need the decoded text: an escaped "%2E%2E" or "%00" would pass
    // unnoticed before decoding.
    if (decoded.empty()) return Error("empty asset path");
    if (decoded.find('\0') != std::string::npos) return Error("asset path holds a NUL byte");
    if (!is_absolute(decoded)) return Error("asset path is not absolute");
    if (has_parent_step(decoded)) return Error("asset path steps out with \"..\"");
    return decoded;
}

std::optional<std::string> sniff_image_type(std::string_view head) {
    // substr() stops at the end of the data, so a head shorter than the magic compares unequal,
    // and an empty one matches nothing.
    auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold a length that varies, so they are skipped. The size test keeps substr(8)
    // within range.
    if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("BM")) return "image/bmp";
    // The explicit length is needed because the literal would otherwise end at its first NUL and
    // match everything.
    if (starts(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    return std::nullopt;
}

Result<LocalImage> load_local_image(std::string_view url_path, const LocalImageGate& gate) {
    auto path = local_path_of(url_path);
    if (!path) return path.error();
    // An empty gate refuses every path, and calling it without the first test would throw.
    if (!gate || !gate(*path)) return Error("not an image the program names: " + *path);
    const fs::path file(*path);
    const auto by_extension = type_for_extension(file);
    if (!by_extension) return Error("not an image file: " + *path);

    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) return Error("no such image file: " + *path);
    const auto size = fs::file_size(file, ec);
    if (ec) return Error("cannot read image file: " + *path);
    // Tested before the buffer is allocated, so the limit also bounds the memory used for one
    // image.
    if (size > k_max_local_image_bytes) return Error("image file too large: " + *path);

    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read image file: " + *path);
    LocalImage image;
    image.bytes.resize(static_cast<size_t>(size));
    in.read(image.bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives fewer bytes and is refused rather than
    // padded with zeros.
    if (static_cast<uint64_t>(in.gcount()) != size) return Error("cannot read image file: " + *path);

    // The contents decide: a file named .png that holds anything else is refused.
    const auto by_content = sniff_image_type(image.bytes);
    if (!by_content) return Error("not an image file: " + *path);
    image.mime_type = *by_content;
    return image;
}

}  // namespace belvarro::shell
