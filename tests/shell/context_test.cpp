// What the rest of the program relies on in the compiled-in context.

#include "shell/context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace belvarro::app_config {
namespace {

TEST(AppContext, ProductAndPackage) {
    const auto c = build_app_context();
    EXPECT_EQ(c.config.product_name, "Belvarro");
    // The version macro is checked twice: here as plain text, and below as the parsed package
    // version turned back into text, so it must survive that round trip unchanged.
    EXPECT_EQ(c.config.version, BELVARRO_PROJECT_VERSION);
    EXPECT_EQ(c.config.identifier, "gg.quorvel.belvarro");
    EXPECT_EQ(c.package_info.name, "Belvarro");
    EXPECT_EQ(c.package_info.version.to_string(), BELVARRO_PROJECT_VERSION);
    EXPECT_FALSE(c.config.security.asset_protocol_enabled);
    EXPECT_TRUE(c.config.security.asset_protocol_scope.empty());
    EXPECT_FALSE(c.config.security.content_security_policy.has_value());
}

TEST(AppContext, OneHiddenFramelessMainWindowAndTheTray) {
    const auto c = build_app_context();
    // Fatal on purpose, because the next line indexes the first window.
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.config.windows[0];
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.options.label, "main");
    EXPECT_EQ(w.options.title, c.config.product_name);
    EXPECT_EQ(w.options.width, 900);
    EXPECT_EQ(w.options.height, 700);
    EXPECT_EQ(w.options.min_width, 800);
    EXPECT_EQ(w.options.min_height, 600);
    EXPECT_FALSE(w.options.visible);
    EXPECT_FALSE(w.options.decorations);
    EXPECT_TRUE(w.options.transparent);
    // Joined into one check, so a failure says that one of the three flags is set but not which.
    EXPECT_FALSE(w.options.always_on_top || w.options.skip_taskbar || w.options.fullscreen);
    EXPECT_FALSE(w.options.x.has_value() || w.options.y.has_value());

    ASSERT_TRUE(c.config.tray.has_value());
    EXPECT_EQ(c.config.tray->id, "main-tray");
    EXPECT_TRUE(c.config.tray->show_menu_on_left_click);
}

TEST(AppContext, IconsAreRgbaImagesOfTheirSize) {
    const auto c = build_app_context();
    struct Want {
        // Refers to the image inside c, which outlives the loop, so no pixels are copied.
        const shell::Image& image;
        uint32_t size;
    };
    for (const Want& want : {Want{c.default_window_icon, 16}, Want{c.tray_icon, 32}}) {
        EXPECT_EQ(want.image.width, want.size);
        EXPECT_EQ(want.image.height, want.size);
        // Four bytes per pixel: 1024 for the 16-pixel icon and 4096 for the 32-pixel one. The
        // assertion stops the test before the alpha reads below can run past a short buffer.
        ASSERT_EQ(want.image.rgba.size(), size_t(want.size) * want.size * 4);
        // A picture on a transparent background: clear corner, opaque middle.
        EXPECT_EQ(want.image.rgba[3], 0);
        // Byte offset of the pixel at row size/2, column size/2. For size 16 that is (8 * 16 + 8)
        // * 4 = 544, so its alpha is byte 547.
        const size_t middle = (size_t(want.size / 2) * want.size + want.size / 2) * 4;
        EXPECT_EQ(want.image.rgba[middle + 3], 255);
    }
}

TEST(AppContext, UpdateFeedSettings) {
    const auto c = build_app_context();
    ASSERT_EQ(c.config.plugins.size(), 1u);
    const auto& updater = c.config.plugins.at("updater");
    ASSERT_TRUE(updater["endpoints"].is_array());
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;

    // The key is the base64 text of a minisign public-key file: a comment line, then the key.
    const std::string pubkey = updater["pubkey"];
    ASSERT_EQ(pubkey.size(), 152u);
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
    // 0 and 1 are accepted.
    ASSERT_GE(sodium_init(), 0);
    // Base64 turns four characters into at most three bytes, so 152 characters give at most 114
    // and the text's own length is ample room.
    std::vector<unsigned char> bytes(pubkey.size());
    size_t length = 0;
    // No characters are ignored and no end pointer is passed, so a stray character anywhere, even
    // after valid text, makes the decode fail.
    ASSERT_EQ(sodium_base642bin(bytes.data(), bytes.size(), pubkey.data(), pubkey.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Only the first length bytes were written; the rest of the buffer is padding.
    const std::string file(bytes.begin(), bytes.begin() + static_cast<long>(length));
    EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
    const auto newline = file.find('\n');
    // Without this stop, npos + 1 would wrap to 0 and the check below would look at the comment
    // line instead of the key.
    ASSERT_NE(newline, std::string::npos);
    // The decoded key begins with the algorithm letters "Ed", whose first twelve bits encode as
    // "RW" in base64.
    EXPECT_TRUE(file.substr(newline + 1).starts_with("RW")) << "an Ed25519 minisign key";
}

TEST(AppContext, PageScriptsInOrder) {
    const auto c = build_app_context();
    std::vector<std::string> names;
    for (const auto& s : c.global_scripts) names.emplace_back(s.name);
    // Compares whole vectors, so a missing, extra or reordered script fails.
    EXPECT_EQ(names, (std::vector<std::string>{"core", "dialog", "log", "process", "update"}));
    EXPECT_NE(c.global_scripts[0].source.find("__BELVARRO__"), std::string_view::npos);
}

}  // namespace
}  // namespace belvarro::app_config
