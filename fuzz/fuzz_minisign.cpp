// minisign public keys and signatures: their reading, what is written reads back equal, and the
// verification's refusals (the legacy form always). The input is read as a key and as a signature; it is also signed here
// with a key of the target's own, and every change to the signed file, the signature, its trusted
// comment or the key id must then be refused.

#include "fuzz_common.h"

#include "shell/updater/minisign.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

using namespace belvarro;
using namespace belvarro::shell::updater;
namespace fs = std::filesystem;

namespace {

std::string base64(const uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string key_line(const PublicKey& key) {
    std::vector<uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
    raw.insert(raw.end(), key.key.begin(), key.key.end());
    return base64(raw.data(), raw.size());
}

std::string signature_text(const Signature& s) {
    std::vector<uint8_t> raw{'E', static_cast<uint8_t>(s.prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), s.key_id.begin(), s.key_id.end());
    raw.insert(raw.end(), s.signature.begin(), s.signature.end());
    return "untrusted comment: signature\n" + base64(raw.data(), raw.size()) + "\ntrusted comment: " +
           s.trusted_comment + "\n" + base64(s.global_signature.data(), s.global_signature.size()) + "\n";
}

bool same(const Signature& a, const Signature& b) {
    return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

struct Signer {
    PublicKey key;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    fs::path file;

    Signer() {
        FUZZ_CHECK(sodium_init() >= 0);
        std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data());
        key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
        file = fs::temp_directory_path() / ("belvarro-fuzz-minisign-" + std::to_string(::getpid()));
    }
    ~Signer() {
        std::error_code ec;
        fs::remove(file, ec);
    }

    Signature sign(std::string_view message, bool prehashed, std::string comment) const {
        Signature s;
        s.prehashed = prehashed;
        s.key_id = key.key_id;
        s.trusted_comment = std::move(comment);
        std::vector<uint8_t> signed_part(message.begin(), message.end());
        if (prehashed) {
            std::vector<uint8_t> hash(crypto_generichash_BYTES_MAX);
            crypto_generichash(hash.data(), hash.size(), signed_part.data(), signed_part.size(), nullptr, 0);
            signed_part = hash;
        }
        crypto_sign_detached(s.signature.data(), nullptr, signed_part.data(), signed_part.size(), secret.data());
        std::vector<uint8_t> global(s.signature.begin(), s.signature.end());
        global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
        crypto_sign_detached(s.global_signature.data(), nullptr, global.data(), global.size(), secret.data());
        return s;
    }

    Status verify(const Signature& s, std::string_view content) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(content.data(),
                                                                      static_cast<std::streamsize>(content.size()));
        return verify_file(key, s, file);
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Signer& own = signer();

    if (auto key = parse_public_key(text)) {
        // Every form the reader takes gives the same key back.
        const std::string file = "untrusted comment: minisign public key " + key_id_text(key->key_id) + "\n" +
                                 key_line(*key) + "\n";
        const std::string whole = base64(reinterpret_cast<const uint8_t*>(file.data()), file.size());
        for (const std::string& form : {key_line(*key), file, whole}) {
            auto again = parse_public_key(form);
            FUZZ_CHECK(again.ok());
            FUZZ_CHECK(again->key_id == key->key_id && again->key == key->key);
        }
    } else {
        FUZZ_CHECK(key.error().message().rfind("invalid public key: ", 0) == 0);
    }

    if (auto signature = parse_signature(text)) {
        auto again = parse_signature(signature_text(*signature));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(same(*again, *signature));
        // Nobody but the target holds its secret key: no signature read from outside passes.
        FUZZ_CHECK(!own.verify(*signature, text).ok());
    } else {
        FUZZ_CHECK(signature.error().message().rfind("invalid signature: ", 0) == 0);
    }

    // The input as a signed file: its own signature passes, any change is refused. The first
    // bytes choose the form and what to change; the comment holds no line break.
    if (size < 3) return 0;
    const bool prehashed = data[0] & 1;
    const std::size_t at = static_cast<std::size_t>(data[1]) << 8 | data[2];
    const std::string_view content = text.substr(3);
    std::string comment = "timestamp:1 file:" + std::to_string(content.size());
    const Signature good = own.sign(content, prehashed, comment);
    {
        auto read = parse_signature(signature_text(good));
        FUZZ_CHECK(read.ok());
        FUZZ_CHECK(same(*read, good));
        const Status verified = own.verify(*read, content);
        // The legacy form is read but never verified: its check would need the whole file in memory.
        FUZZ_CHECK(verified.ok() == prehashed);
        if (!prehashed) FUZZ_CHECK(verified.error().message().find("legacy form") != std::string::npos);
    }
    const uint8_t flip = static_cast<uint8_t>(1u << (data[0] >> 5));
    switch ((data[0] >> 1) % 6) {
        case 0: {  // the file
            std::string changed(content);
            if (changed.empty()) changed = "x";
            else changed[at % changed.size()] = static_cast<char>(changed[at % changed.size()] ^ flip);
            FUZZ_CHECK(!own.verify(good, changed).ok());
            break;
        }
        case 1: {  // the file, one byte longer
            FUZZ_CHECK(!own.verify(good, std::string(content) + '\0').ok());
            break;
        }
        case 2: {  // the signature
            Signature s = good;
            s.signature[at % s.signature.size()] ^= flip;
            FUZZ_CHECK(!own.verify(s, content).ok());
            break;
        }
        case 3: {  // the global signature
            Signature s = good;
            s.global_signature[at % s.global_signature.size()] ^= flip;
            FUZZ_CHECK(!own.verify(s, content).ok());
            break;
        }
        case 4: {  // the trusted comment
            Signature s = good;
            s.trusted_comment[at % s.trusted_comment.size()] ^= flip;
            FUZZ_CHECK(!own.verify(s, content).ok());
            break;
        }
        default: {  // the key id, or the form
            Signature s = good;
            if (at & 1) s.key_id[at % s.key_id.size()] ^= flip;
            else s.prehashed = !s.prehashed;
            FUZZ_CHECK(!own.verify(s, content).ok());
        }
    }
    return 0;
}
