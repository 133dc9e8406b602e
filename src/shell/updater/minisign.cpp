/*
 * Reads minisign public keys and signature files, and checks a downloaded package against them
 * with libsodium. The parsers turn base64 text into fixed-size arrays and refuse a decoded length
 * other than the expected one. verify_file first has check_signer compare the key ids and the
 * signature's form, then hashes the file piece by piece, checks the signature over that hash, and
 * last the global signature over signature and trusted comment. The only state kept between calls
 * is whether libsodium started.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace belvarro::shell::updater {

namespace {

constexpr std::string_view k_untrusted = "untrusted comment:";
constexpr std::string_view k_trusted = "trusted comment: ";

bool sodium_ready() {
    // The static runs sodium_init once per process, even when threads arrive together, and keeps
    // the answer: a failure is not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
}

// The lines of `text`, each trimmed of blanks unless `raw`: then only a line break ("\r") goes.
std::vector<std::string_view> lines_of(std::string_view text, bool raw = false) {
    // Views into `text`: the caller must keep it alive while it uses them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (raw) {
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        } else {
            line = trim(line);
        }
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    return lines;
}

bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
    if (!sodium_ready()) return false;
    out.assign(text.size(), 0);
    size_t length = 0;
    // With no characters to ignore and no end pointer given, a blank, a line break or anything
    // left over inside the text fails the whole decoding. The original variant also demands its
    // padding.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    out.resize(length);
    return true;
}

Result<PublicKey> key_from_line(std::string_view line) {
    std::vector<uint8_t> raw;
    // 2 algorithm bytes, 8 of key id and 32 of key make 42; the copies below rely on this length.
    if (!base64_decode(line, raw) || raw.size() != 42) return Error("invalid public key: not a minisign key");
    if (raw[0] != 'E' || raw[1] != 'd') return Error("invalid public key: unsupported signature algorithm");
    PublicKey key;
    std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.key.begin());
    return key;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    text = trim(text);
    if (text.empty()) return Error("invalid public key: empty");
    // The text of a key file, either as it is or base64-encoded as a whole.
    std::string file_text;
    if (text.starts_with(k_untrusted)) {
        file_text = std::string(text);
    } else if (text.size() > 60) {
        // The 42 bytes of a key line make 56 base64 characters, so a longer text than 60 can only
        // be a whole file encoded. Even a file with the bare comment prefix has 18 + 1 + 56 = 75
        // bytes, which encode to 100 characters.
        std::vector<uint8_t> raw;
        if (!base64_decode(text, raw)) return Error("invalid public key: not base64");
        file_text.assign(raw.begin(), raw.end());
    } else {
        return key_from_line(text);
    }
    auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted))
        return Error("invalid public key: not a minisign public-key file");
    return key_from_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted) || !lines[2].starts_with(k_trusted))
        return Error("invalid signature: not a minisign signature");
    std::vector<uint8_t> raw;
    if (!base64_decode(lines[1], raw) || raw.size() != 74) return Error("invalid signature: malformed signature line");
    Signature sig;
    // Only the case of the second letter tells the two forms apart. The legacy one still parses;
    // check_signer is what refuses it.
    if (raw[0] == 'E' && raw[1] == 'd') sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D') sig.prehashed = true;
    else return Error("invalid signature: unsupported signature algorithm");
    std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
    // The comment as it was signed: blanks at its end are part of it.
    std::string_view comment_line = lines_of(text, true)[2];
    while (!comment_line.starts_with(k_trusted)) comment_line.remove_prefix(1);  // blanks before it
    sig.trusted_comment = std::string(comment_line.substr(k_trusted.size()));
    if (!base64_decode(lines[3], raw) || raw.size() != 64) return Error("invalid signature: malformed global signature");
    std::copy(raw.begin(), raw.end(), sig.global_signature.begin());
    return sig;
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
    // minisign stores the id little-endian and prints it as a 64-bit number, without leading zeros.
    std::uint64_t value = 0;
    // Byte 7 goes in first and ends up most significant: an id of 34 12 followed by zeros gives
    // 0x1234.
    for (int i = 7; i >= 0; --i) value = (value << 8) | id[static_cast<std::size_t>(i)];
    char digits[17];
    std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(value));
    return digits;
}

Status check_signer(const PublicKey& key, const Signature& signature) {
    // The id is only a label, compared so that a wrong key gets a clear error; the proof is the
    // Ed25519 check in verify_file.
    if (signature.key_id != key.key_id)
        return Error("the package is signed by another key (key id " + key_id_text(signature.key_id) +
                     ", expected " + key_id_text(key.key_id) + ")");
    // The legacy form signs the file itself, and Ed25519 needs all of it at once to verify it: a
    // package of up to 1 GiB in memory. Releases are signed prehashed.
    if (!signature.prehashed)
        return Error("the package's signature is in minisign's legacy form (Ed), which is not accepted; "
                     "it must be signed prehashed (ED, minisign's default)");
    return {};
}

Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    if (!sodium_ready()) return Error("the signature library could not be started");
    if (auto signer = check_signer(key, signature); !signer) return signer;

    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read the downloaded package");
    std::vector<uint8_t> message;
    {
        crypto_generichash_state state;
        // Without a key and with 64 bytes of output this is BLAKE2b-512. The length goes into the
        // hash itself, so crypto_generichash_final must be given the same one.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(1 << 16);
        while (in) {
            // The last read usually comes up short and fails the stream, yet its bytes count: a
            // file of 100000 bytes arrives as 65536 and then 34464.
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (in.gcount() > 0)
                crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(buffer.data()),
                                          static_cast<unsigned long long>(in.gcount()));
        }
        // Reaching the end sets the fail bit too, so only bad() tells a read error. Without this
        // test a broken read would be reported as a signature mismatch.
        if (in.bad()) return Error("cannot read the downloaded package");
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(&state, message.data(), message.size());
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return Error("the package does not match its signature");

    // The signed bytes are the 64 of the signature followed directly by the comment without its
    // prefix.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return Error("the signature's trusted comment does not match its global signature");
    return {};
}

}  // namespace belvarro::shell::updater
