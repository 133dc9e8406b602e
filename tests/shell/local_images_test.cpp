// Local images served under the asset address: which paths an asset URL names, and which files
// are handed out (only those the gate names, only real image files).

#include "shell/local_images.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace belvarro::shell {
namespace {

namespace fs = std::filesystem;

// Escapes each byte except ASCII letters, digits and "-_.~", the separators included, so the whole
// path becomes one segment after the leading slash: "/srv/a b" gives "/%2Fsrv%2Fa%20b".
std::string encode(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "/";
    // The bytes are taken unsigned because a negative char is not a valid argument to isalnum and
    // would index before the start of hex. 0xC3 gives hex[12] and hex[3], "%C3".
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

TEST(LocalPathOf, DecodesWhatThePageEncoded) {
    EXPECT_EQ(*local_path_of(encode("/home/me/Pictures/door bell.png")), "/home/me/Pictures/door bell.png");
    EXPECT_EQ(*local_path_of(encode("C:\\Users\\me\\bell.png")), "C:\\Users\\me\\bell.png");
    // Written out by hand, so the decoding of a multi-byte UTF-8 character is checked without
    // relying on encode.
    EXPECT_EQ(*local_path_of("/%2Fsrv%2F%C3%A9t%C3%A9.png"), "/srv/\xC3\xA9t\xC3\xA9.png");
}

// The entries built with encode are well-formed and must be refused for the path they decode to;
// the literal ones are refused for the form of the URL itself or for the NUL it decodes to.
TEST(LocalPathOf, RefusesWhatNamesNoSingleAbsoluteFile) {
    for (const std::string& bad : {
             std::string(""),                       // no path at all
             std::string("%2Fetc%2Fx.png"),         // not a URL path
             encode("relative/x.png"),              // relative
             encode("/srv/img/../../etc/x.png"),    // steps out
             encode("/srv/img/.."),                 // ends stepping out
             encode("C:\\img\\..\\secret.png"),     // steps out, Windows separators
             std::string("/%2Fsrv%2Fa%00.png"),     // a NUL byte
             std::string("/%2Fsrv%2Fa.png%2"),      // a cut escape
             std::string("/%2Fsrv%2F%zz.png"),      // not an escape
         }) {
        EXPECT_FALSE(local_path_of(bad)) << bad;
    }
    // ".." only inside a name is a plain name.
    EXPECT_TRUE(local_path_of(encode("/srv/img/a..b.png")));
}

TEST(SniffImageType, KnowsTheImageSignaturesAndNothingElse) {
    EXPECT_EQ(sniff_image_type(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
    EXPECT_EQ(sniff_image_type("\xff\xd8\xff\xe0....JFIF"), "image/jpeg");
    EXPECT_EQ(sniff_image_type("GIF89a...."), "image/gif");
    EXPECT_EQ(sniff_image_type("RIFF\x10\0\0\0WEBPVP8 "), std::nullopt);  // cut by the NUL: too short
    // The explicit length carries the string past its NULs: 4 bytes of RIFF, 4 of size, then WEBP
    // at offset 8, 16 in all.
    EXPECT_EQ(sniff_image_type(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
    // RIFF also holds sound, so the name at offset 8 has to decide.
    EXPECT_EQ(sniff_image_type(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), std::nullopt);
    EXPECT_EQ(sniff_image_type("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::nullopt);
    EXPECT_EQ(sniff_image_type("#!/bin/sh\n"), std::nullopt);
    EXPECT_EQ(sniff_image_type(""), std::nullopt);
}

class LoadLocalImage : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files;
        // a directory left under a reused id is cleared first.
        dir = fs::temp_directory_path() / ("belvarro-local-images-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "pictures");
        // 8 signature bytes, a 4-byte length and IHDR make 16. There is no picture data, so
        // serving this file rests on its first bytes and not on decoding it.
        write(png(), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        write(dir / "pictures" / "notes.png", "just some text, not an image");
        // The same bytes as bell.png, so only the extension can get it refused.
        write(dir / "pictures" / "bell.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        write(dir / "secret.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        fs::create_directories(dir / "pictures" / "folder.png");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path png() const { return dir / "pictures" / "bell.png"; }
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return; binary mode keeps the \r\n of the signature as it is.
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    // The gate of the program: exactly the paths its profiles name.
    LocalImageGate names(std::set<std::string> named) {
        // The gate owns its set of names but writes to the fixture's asked, so it must not outlive
        // the test.
        return [named = std::move(named), this](const std::string& path) {
            asked.push_back(path);
            return named.count(path) > 0;
        };
    }

    fs::path dir;
    std::vector<std::string> asked;
};

TEST_F(LoadLocalImage, ServesANamedPngWithItsType) {
    auto image = load_local_image(encode(png().string()), names({png().string()}));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->mime_type, "image/png");
    EXPECT_EQ(image->bytes.size(), 16u);
    // The gate is asked once, and with the decoded path rather than the URL's.
    EXPECT_EQ(asked, std::vector<std::string>{png().string()});
}

TEST_F(LoadLocalImage, RefusesWhatIsNotANamedImageFile) {
    const std::string secret = (dir / "secret.png").string();
    const std::string notes = (dir / "pictures" / "notes.png").string();
    const std::string txt = (dir / "pictures" / "bell.txt").string();
    const std::string folder = (dir / "pictures" / "folder.png").string();
    const std::string missing = (dir / "pictures" / "gone.png").string();
    const std::string stepping = (dir / "pictures" / ".." / "secret.png").string();
    // Only secret is left out. The other paths would pass the gate, so each refusal must come from
    // another check, while secret is a real PNG that the gate alone keeps back.
    const auto gate = names({png().string(), notes, txt, folder, missing, stepping});
    struct Case {
        std::string what, path;
    };
    for (const Case& c : std::vector<Case>{
             {"an image no profile names", secret},
             {"a named file that holds no image", notes},
             {"a named image file without an image extension", txt},
             {"a named folder", folder},
             {"a named file that is not there", missing},
             {"a path that steps out with ..", stepping},
         }) {
        EXPECT_FALSE(load_local_image(encode(c.path), gate)) << c.what;
    }
    // The same file is served in the test above when a gate names it, so the null gate is the only
    // difference.
    EXPECT_FALSE(load_local_image(encode(png().string()), nullptr)) << "without a gate nothing is served";
}

}  // namespace
}  // namespace belvarro::shell
