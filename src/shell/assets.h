#pragma once

// The front-end files compiled into the program, Brotli-compressed, and the lookup that maps a
// request on the program's origin to one of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::shell {

struct EmbeddedFile {
    std::string_view key;                // "/" + path relative to the front-end output folder
    std::span<const uint8_t> compressed;  // a Brotli stream
    uint64_t size = 0;                    // uncompressed bytes
};

class Assets {
public:
    Assets(std::span<const EmbeddedFile> files, std::vector<std::string> script_hashes);

    // The uncompressed bytes of the file stored under `key`, exact and case-sensitive.
    std::optional<std::string> get(std::string_view key) const;

    struct Served {
        std::string key;  // the key that answered
        std::string bytes;
        std::string mime_type;
    };
    // Answers a request path (with any query or fragment): the key, then key + ".html", then
    // key + "/index.html", then the entry page "/index.html". Nothing only when even the entry
    // page is missing.
    std::optional<Served> serve(std::string_view request_path) const;

    // "'sha256-<base64>'" of every script file, for a content-security policy.
    const std::vector<std::string>& script_hashes() const { return m_script_hashes; }
    std::vector<std::string_view> keys() const;

    // The key a request path is looked up under first ("/index.html" for the root).
    static std::string key_for_path(std::string_view request_path);
    static std::string mime_type_for(std::string_view key);

private:
    const EmbeddedFile* find(std::string_view key) const;
    std::span<const EmbeddedFile> m_files;
    std::vector<std::string> m_script_hashes;
};

}  // namespace belvarro::shell
