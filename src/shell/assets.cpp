/*
 * Turns a request path into one of the compressed files held in memory, with its content type.
 * serve() derives a key with key_for_path(), then tries up to four keys through get(), which finds
 * the entry and decompresses it anew on each call. The key that yields bytes also decides the
 * content type. The lookups change no state, but the file table is only borrowed, so it must
 * outlive the object.
 */
#include "shell/assets.h"

#include "common/log.h"
#include "common/text.h"

#include <brotli/decode.h>

#include <algorithm>

namespace belvarro::shell {

namespace {

constexpr std::string_view k_target = "app_lib::shell";

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the input: "%41" becomes "A", while "%4" at the end is
        // copied as it stands.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = text::hex_digit_value(in[i + 1]);
            int lo = text::hex_digit_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

}  // namespace

Assets::Assets(std::span<const EmbeddedFile> files, std::vector<std::string> script_hashes)
    : m_files(files), m_script_hashes(std::move(script_hashes)) {}

const EmbeddedFile* Assets::find(std::string_view key) const {
    // A linear scan, so the first of two equal keys wins. The pointer leads into the borrowed
    // table.
    for (const auto& f : m_files)
        if (f.key == key) return &f;
    return nullptr;
}

std::optional<std::string> Assets::get(std::string_view key) const {
    const EmbeddedFile* f = find(key);
    if (!f) return std::nullopt;
    std::string out(f->size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written. A longer stream fails
    // in the decoder and a shorter one fails the comparison, so the caller gets the whole file or
    // nothing.
    size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(f->compressed.size(), f->compressed.data(), &decoded,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != f->size) {
        log::error(k_target, "Embedded file {} does not decompress", key);
        return std::nullopt;
    }
    return out;
}

std::string Assets::key_for_path(std::string_view request_path) {
    std::string_view path = request_path;
    // Cutting before decoding keeps an escaped "%3F" as part of the name. "/docs/?v=1" is cut to
    // "/docs/", loses its slash and gives the key "/docs".
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view p = decoded;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.empty()) return "/index.html";
    return "/" + std::string(p);
}

std::optional<Assets::Served> Assets::serve(std::string_view request_path) const {
    std::string key = key_for_path(request_path);
    std::string tried = key;
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (size_t i = 0; i < std::size(candidates); ++i) {
        const std::string& k = candidates[i];
        if (i > 0) log::debug(k_target, "Asset {} not found; trying {}", candidates[i - 1], k);
        // A file that fails to decompress counts as not found here, so the next candidate is
        // tried.
        if (auto bytes = get(k)) return Served{k, std::move(*bytes), mime_type_for(k)};
    }
    return std::nullopt;
}

std::vector<std::string_view> Assets::keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : m_files) out.push_back(f.key);
    return out;
}

std::string Assets::mime_type_for(std::string_view key) {
    // Takes the last dot of the whole key, so "/a.b/c" gives "b/c", which matches no entry and
    // gets the default type.
    auto dot = key.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(key.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> k_types[] = {
        {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
        {"svg", "image/svg+xml"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
        {"ico", "image/x-icon"},      {"woff", "font/woff"},         {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},          {"txt", "text/plain"},
        {"map", "application/json"},  {"wasm", "application/wasm"},
    };
    for (const auto& [e, t] : k_types)
        if (ext == e) return t;
    return "application/octet-stream";
}

}  // namespace belvarro::shell
