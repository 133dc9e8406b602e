#pragma once

// minisign public keys and signatures (Ed25519), as the `minisign` tool writes them:
//   key file:       "untrusted comment: ..." then base64("Ed" | key id (8) | public key (32))
//   signature file: "untrusted comment: ..." then base64(algorithm (2) | key id (8) | signature (64)),
//                   "trusted comment: <text>" then base64(global signature (64))
// The algorithm is "Ed" (legacy: the signature covers the file itself; read, but never verified)
// or "ED" (the signature covers the file's BLAKE2b-512 hash). The global signature covers the signature and the trusted
// comment, so the comment cannot be altered either.

#include "common/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace belvarro::shell::updater {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// Accepts the base64 text of a whole public-key file (what the build setting holds), the text of
// the file itself, or its one base64 key line.
Result<PublicKey> parse_public_key(std::string_view text);

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// The text of a .minisig file.
Result<Signature> parse_signature(std::string_view text);

// The key id in the form minisign prints it: 16 upper-case hex digits, most significant first.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Whether `signature` can be one of `key`'s that this verifier accepts (its key id, the prehashed
// form), before the file it signs is fetched.
Status check_signer(const PublicKey& key, const Signature& signature);

// Checks `signature` over the whole file at `file` against `key`. Errors name what did not match.
Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace belvarro::shell::updater
