// Versions and minisign signatures: signatures made by the minisign tool in the test, checked by
// the updater's own verifier.

#include "shell/updater/minisign.h"
#include "shell/updater/semver.h"
#include "update/update_fixture.h"

#include <gtest/gtest.h>

namespace belvarro::testing {
namespace {

using namespace shell::updater;

TEST(Versions, CompareBySemanticVersionPrecedence) {
    // Each row is older than the next.
    const std::vector<std::string> ordered = {"0.0.9",        "0.1.2",       "0.1.3-alpha", "0.1.3-alpha.1",
                                              "0.1.3-alpha.beta", "0.1.3-beta.2", "0.1.3-beta.11", "0.1.3-rc.1",
                                              "0.1.3",        "0.1.10",      "0.2.0",       "1.0.0",
                                              "10.0.0"};
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        auto a = parse_version(ordered[i]);
        auto b = parse_version(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(*b, *a);
    }
    EXPECT_EQ(*parse_version("1.2.3+build.5"), *parse_version("1.2.3"));
}

TEST(Versions, RefuseWhatIsNotASemanticVersion) {
    for (const std::string bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                                  "1.2.3-a..b", "../1.2.3", "1.2.3/x", " 1.2.3", "99999999999999999999.0.0",
                                  "v1.2.3", "V0.2.0"}) {
        auto v = parse_version(bad);
        EXPECT_FALSE(v) << bad;
        if (!v) {
            EXPECT_EQ(v.error().message(), "invalid version \"" + bad + "\"");
        }
    }
}

class Signatures : public ::testing::Test {
protected:
    UpdateWorld& world = UpdateWorld::get();
    fs::path file = world.root / ("signed-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));

    void SetUp() override { write_text(file, std::string(100000, 'b') + "end"); }

    PublicKey key(const std::string& which) {
        auto k = parse_public_key(read_text(world.root / (which + ".pub")));
        EXPECT_TRUE(k);
        return k ? *k : PublicKey{};
    }
};

TEST(KeyIds, AreWrittenAsMinisignPrintsThem) {
    // Little-endian bytes, printed as one hexadecimal number without leading zeros.
    const struct {
        std::array<uint8_t, 8> id;
        std::string text;
    } cases[] = {
        {{0xE5, 0x59, 0x18, 0xEC, 0x7B, 0x47, 0x02, 0x05}, "502477BEC1859E5"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8}, "F807060504030201"},
        {{0x0A, 0, 0, 0, 0, 0, 0, 0}, "A"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST_F(Signatures, PublicKeyIsReadInEveryFormItComesIn) {
    const std::string file_text = read_text(world.root / "trusted.pub");
    auto from_setting = parse_public_key(world.trusted_pubkey_setting);
    ASSERT_TRUE(from_setting) << from_setting.error().message();
    // Base64 of the whole file, both lines. Its length follows the key id's, which minisign writes
    // without leading zeros (a new key per run).
    EXPECT_EQ(world.trusted_pubkey_setting.size(), 4 * ((file_text.size() + 2) / 3)) << file_text;
    auto from_file = parse_public_key(file_text);
    auto from_line = parse_public_key(file_text.substr(file_text.find('\n') + 1));
    ASSERT_TRUE(from_file && from_line);
    EXPECT_EQ(from_file->key, from_setting->key);
    EXPECT_EQ(from_line->key, from_setting->key);
    // minisign's own view of the key id.
    EXPECT_NE(file_text.find(key_id_text(from_setting->key_id)), std::string::npos) << file_text;
}

// The legacy form signs the file itself, which Ed25519 verifies only with all of it in memory: it
// is read, and refused by its form alone.
TEST_F(Signatures, PrehashedSignaturesOfTheToolVerifyAndTheLegacyFormIsRefused) {
    for (const std::string flags : {"", "-l"}) {
        auto sig = parse_signature(world.sign(file, world.trusted_secret, flags));
        ASSERT_TRUE(sig) << sig.error().message();
        EXPECT_EQ(sig->prehashed, flags.empty());
        EXPECT_EQ(sig->trusted_comment, UpdateWorld::comment_for("0.2.0"));
        auto verified = verify_file(key("trusted"), *sig, file);
        if (flags.empty()) {
            EXPECT_TRUE(verified) << verified.error().message();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message(),
                      "the package's signature is in minisign's legacy form (Ed), which is not accepted; it must be "
                      "signed prehashed (ED, minisign's default)");
        }
    }
}

// The trusted comment is verified as it was signed: blanks at its end are part of it.
TEST_F(Signatures, TrustedCommentIsTheBytesAsSigned) {
    for (const std::string comment : {"belvarro 0.2.0 linux-x86_64  ", "belvarro 0.2.0 linux-x86_64	", " lead"}) {
        SCOPED_TRACE("[" + comment + "]");
        auto sig = parse_signature(world.sign_as(file, world.trusted_secret, comment));
        ASSERT_TRUE(sig) << sig.error().message();
        EXPECT_EQ(sig->trusted_comment, comment);
        auto verified = verify_file(key("trusted"), *sig, file);
        EXPECT_TRUE(verified) << verified.error().message();
    }
}

TEST_F(Signatures, AnyChangeToFileKeyOrCommentFails) {
    for (const std::string flags : {""}) {
        SCOPED_TRACE(flags);
        const std::string text = world.sign(file, world.trusted_secret, flags);
        auto sig = parse_signature(text);
        ASSERT_TRUE(sig);

        auto by_other = verify_file(key("other"), *sig, file);
        ASSERT_FALSE(by_other);
        EXPECT_EQ(by_other.error().message().rfind("the package is signed by another key", 0), 0u);

        // The other key under the trusted key's id still fails on the signature itself.
        PublicKey impostor = key("other");
        impostor.key_id = key("trusted").key_id;
        EXPECT_EQ(verify_file(impostor, *sig, file).error().message(), "the package does not match its signature");

        write_text(file, std::string(100000, 'b') + "eNd");
        EXPECT_EQ(verify_file(key("trusted"), *sig, file).error().message(), "the package does not match its signature");
        write_text(file, std::string(100000, 'b') + "end");

        Signature altered = *sig;
        altered.trusted_comment = "another comment";
        EXPECT_EQ(verify_file(key("trusted"), altered, file).error().message(),
                  "the signature's trusted comment does not match its global signature");
    }
}

TEST_F(Signatures, MalformedSignatureTextsAreRefused) {
    const std::string good = world.sign(file, world.trusted_secret);
    const std::vector<std::string> bad = {
        "",
        "untrusted comment: x\n",
        good.substr(0, good.find("trusted comment: ", 20)),
        std::string(good).replace(good.find('\n') + 1, 4, "!!!!"),
        std::string(good).replace(good.find('\n') + 1, 2, "Zm"),  // unknown algorithm bytes
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_signature(text)) << text;
}

}  // namespace
}  // namespace belvarro::testing
