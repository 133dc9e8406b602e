// The embedded front-end files: the lookup a page's request goes through, and that what comes
// out is byte for byte what the front-end build wrote.

#include "app-config/frontend.h"
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

namespace belvarro::shell_test {
// Checks which embedded file a page's request is answered with, and that its decompressed bytes
// equal the file on disk. Most cases build an Assets from the test site's embedded files and
// script hashes and compare it with the same folder read from disk, so the folder and the embedded
// set must come from the same state. Others feed Assets hand-made or empty sets to reach its
// failure paths. The last test applies the same comparison to the program's own front end, and is
// skipped when only a placeholder was embedded.
std::span<const shell::EmbeddedFile> site_files();
std::vector<std::string> site_script_hashes();
}  // namespace belvarro::shell_test

namespace belvarro::shell {
namespace {

namespace fs = std::filesystem;

// Binary, so no byte is translated. A file that cannot be opened reads as an empty string, not as
// an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sha256_csp(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length macro counts the terminating NUL, so b64 can be appended as a C string.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

// Every regular file under `root`, keyed as the embedding keys it.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The path below the root with a slash in front: docs/a b.txt becomes "/docs/a b.txt", with
    // forward slashes on any platform.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out["/" + fs::relative(e.path(), root).generic_string()] = read(e.path());
    return out;
}

const fs::path k_site = BELVARRO_SHELL_TEST_SITE;

// Builds a new Assets for each call. Callers keep what serve() returned after this temporary is
// gone, so a result must not point into the Assets object itself.
Assets site() { return Assets(shell_test::site_files(), shell_test::site_script_hashes()); }

struct LookupCase {
    const char* request;
    const char* key;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LookupCase; without it a failing case would be printed as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << "'" << c.request << "' -> " << c.key; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ServesTheExpectedFile) {
    auto served = site().serve(GetParam().request);
    ASSERT_TRUE(served.has_value()) << GetParam().request;
    EXPECT_EQ(served->key, GetParam().key) << GetParam().request;
    // The key's leading slash is cut off because joining a path with an absolute one drops the
    // left side: k_site / "/page.html" would be just "/page.html".
    EXPECT_EQ(served->bytes, read(k_site / std::string(GetParam().key).substr(1))) << GetParam().request;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Lookup,
    ::testing::Values(
        LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"},
        LookupCase{"/index.html", "/index.html"}, LookupCase{"/index", "/index.html"},
        LookupCase{"/page", "/page.html"}, LookupCase{"/page.html", "/page.html"},
        LookupCase{"/page.html#top", "/page.html"}, LookupCase{"/page/", "/page.html"},
        LookupCase{"/docs", "/docs/index.html"}, LookupCase{"/docs/", "/docs/index.html"},
        LookupCase{"/docs/a%20b.txt", "/docs/a b.txt"}, LookupCase{"/%70age.html", "/page.html"},
        // routes of the single-page app are not files
        LookupCase{"/toast", "/index.html"}, LookupCase{"/toast?title=Hi&message=x", "/index.html"},
        LookupCase{"/countdown?action=shutdown&duration=10", "/index.html"},
        LookupCase{"/countdown/", "/index.html"},
        LookupCase{"/assets/app.js", "/assets/app.js"}, LookupCase{"/assets/app.js?v=2", "/assets/app.js"},
        LookupCase{"/icons/128x128.png", "/icons/128x128.png"},
        // letter case matters; local files and escapes out of the set are not reachable
        LookupCase{"/assets/APP.js", "/index.html"}, LookupCase{"/Page.html", "/index.html"},
        LookupCase{"/etc/passwd", "/index.html"}, LookupCase{"/../page.html", "/index.html"},
        LookupCase{"/%2e%2e/page.html", "/index.html"}, LookupCase{"//page.html", "/index.html"},
        LookupCase{"/page.html%00", "/index.html"}, LookupCase{"/%zz", "/index.html"}));

TEST(Lookup, KeyForPath) {
    EXPECT_EQ(Assets::key_for_path("/"), "/index.html");
    EXPECT_EQ(Assets::key_for_path("/toast?x=/y"), "/toast");
    // Whichever of '#' and '?' comes first ends the path.
    EXPECT_EQ(Assets::key_for_path("/a#b?c"), "/a");
    EXPECT_EQ(Assets::key_for_path("/a%2Fb"), "/a/b");
    // An incomplete escape stays as it is written.
    EXPECT_EQ(Assets::key_for_path("/a%"), "/a%");
}

TEST(Lookup, MimeTypes) {
    EXPECT_EQ(site().serve("/")->mime_type, "text/html");
    EXPECT_EQ(site().serve("/assets/app.js")->mime_type, "text/javascript");
    EXPECT_EQ(site().serve("/icons/128x128.png")->mime_type, "image/png");
    EXPECT_EQ(Assets::mime_type_for("/a/b.CSS"), "text/css");
    EXPECT_EQ(Assets::mime_type_for("/a/b.svg"), "image/svg+xml");
    EXPECT_EQ(Assets::mime_type_for("/a/noext"), "application/octet-stream");
}

TEST(Embedding, EveryFileOfTheFolderDecompressesToItsBytes) {
    const auto on_disk = files_under(k_site);
    Assets a = site();
    std::map<std::string, std::string> embedded;
    // A file that fails to decompress becomes an entry with the wrong text, so the map comparison
    // names it along with missing and surplus keys.
    for (auto key : a.keys()) embedded[std::string(key)] = a.get(key).value_or("<missing>");
    EXPECT_EQ(embedded, on_disk);
    // Stored compressed: the text files shrink.
    for (const auto& f : shell_test::site_files()) {
        if (f.key == "/assets/app.js") {
            EXPECT_LT(f.compressed.size(), f.size);
        }
    }
}

TEST(Embedding, ScriptHashIsTheSha256OfTheScript) {
    ASSERT_EQ(sodium_init() < 0, false);
    const auto hashes = site().script_hashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], sha256_csp(read(k_site / "assets/app.js")));
    // 32 digest bytes are ten groups of three and two left over, which base64 pads with exactly
    // one '='.
    EXPECT_TRUE(hashes[0].starts_with("'sha256-") && hashes[0].ends_with("='"));
}

TEST(Embedding, DamagedDataIsNotServedAsTheFile) {
    static const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const uint8_t empty_stream[] = {0x3f};  // a Brotli stream of no bytes
    // The first entry is validly empty, the second claims 100 bytes its data cannot give. An empty
    // file must still be served, while the damaged one falls back to the entry page.
    const EmbeddedFile files[] = {{"/index.html", empty_stream, 0}, {"/bad.js", junk, 100}};
    Assets a(files, {});
    EXPECT_FALSE(a.get("/bad.js").has_value());
    auto served = a.serve("/bad.js");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->bytes, "");
}

TEST(Embedding, NoEntryPageMeansNothingToServe) {
    // With no "/index.html" in the set, the fallback for unknown paths has nothing to return
    // either.
    Assets a({}, {});
    EXPECT_FALSE(a.serve("/anything").has_value());
}

// The program's own set: what ui/dist held when the program was built.
TEST(ProgramFrontEnd, MatchesTheFrontEndBuild) {
    Assets a(app_config::frontend_files(), app_config::frontend_script_hashes());
    ASSERT_TRUE(a.serve("/").has_value());
    if (app_config::frontend_is_placeholder()) {
        // The placeholder is accepted only while the folder still has no entry page.
        EXPECT_FALSE(fs::exists(fs::path(BELVARRO_UI_DIST) / "index.html"))
            << "ui/dist exists now but the build embedded the placeholder: rebuild";
        GTEST_SKIP() << "ui/dist was not built; the placeholder entry page is embedded";
    }
    const auto on_disk = files_under(BELVARRO_UI_DIST);
    std::map<std::string, std::string> embedded;
    for (auto key : a.keys()) embedded[std::string(key)] = a.get(key).value_or("<missing>");
    // Compared before the loop below, whose embedded[key] inserts an empty entry for a key that is
    // absent. The count is also what reveals a surplus embedded file.
    EXPECT_EQ(embedded.size(), on_disk.size());
    // EXPECT_TRUE on the comparison prints just the key on a mismatch, where EXPECT_EQ would print
    // both files' contents.
    for (const auto& [key, bytes] : on_disk) EXPECT_TRUE(embedded[key] == bytes) << key;

    std::vector<std::string> expected_hashes;
    // The map iterates in key order and the vectors are compared element by element, so
    // script_hashes() must list the scripts' hashes in key order too.
    for (const auto& [key, bytes] : on_disk)
        if (key.ends_with(".js")) expected_hashes.push_back(sha256_csp(bytes));
    EXPECT_EQ(a.script_hashes(), expected_hashes);
    // The routes all get the entry page.
    EXPECT_EQ(a.serve("/toast?title=a")->bytes, on_disk.at("/index.html"));
    EXPECT_EQ(a.serve("/countdown")->bytes, on_disk.at("/index.html"));
}

}  // namespace
}  // namespace belvarro::shell
