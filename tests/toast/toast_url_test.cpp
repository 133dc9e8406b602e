/*
 * Pins the exact text and settings that toast and countdown windows are built from: encoded query
 * values, the URLs that hold them, labels, the printed form of an image path and the window
 * options. The functions are called directly, with no shell behind them, and their results
 * compared in full. Both URL builders depend on the encoding checked first, since it keeps a value
 * from being read as part of the query's structure.
 */
#include "toast/toast.h"

#include <gtest/gtest.h>

namespace belvarro::toast {
namespace {

struct EncodeCase {
    std::string input;
    std::string encoded;
};

TEST(PercentEncode, EncodesEveryByteButTheUnreservedOnes) {
    // Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 become %C3%A9, with
    // upper-case hex digits. A plus sign becomes %2B, since form-style decoders read a bare + as a
    // space. The last row passes its length because a plain literal would end at the NUL byte.
    const EncodeCase cases[] = {
        {"Tom & Jerry", "Tom%20%26%20Jerry"},
        {"50% off!", "50%25%20off%21"},
        {"C:\\pics\\a b.png", "C%3A%5Cpics%5Ca%20b.png"},
        {"Caf\xC3\xA9 ~ a_b-c.d", "Caf%C3%A9%20~%20a_b-c.d"},
        {"/home/u/pic.png", "%2Fhome%2Fu%2Fpic.png"},
        {"a+b=c?d#e", "a%2Bb%3Dc%3Fd%23e"},
        {"line\nbreak", "line%0Abreak"},
        {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
        {"", ""},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode(c.input), c.encoded) << "input: " << c.input;
    }
}

TEST(ToastUrl, BuildsTheThreeQueryValuesInOrder) {
    // The default image goes in as it stands, slash included, while a given path is encoded, so a
    // slash there would become %2F.
    EXPECT_EQ(toast_url("Tom & Jerry", "50% off!", std::nullopt),
              "/toast?title=Tom%20%26%20Jerry&message=50%25%20off%21&image=icons/128x128.png");
    EXPECT_EQ(toast_url("T", "M", std::string("C:\\pics\\a b.png")),
              "/toast?title=T&message=M&image=C%3A%5Cpics%5Ca%20b.png");
    // A given empty path is a value of its own, not "no image".
    EXPECT_EQ(toast_url("T", "M", std::string()), "/toast?title=T&message=M&image=");
    // A value cannot smuggle in a query key of its own.
    EXPECT_EQ(toast_url("a&image=x", "m", std::nullopt),
              "/toast?title=a%26image%3Dx&message=m&image=icons/128x128.png");
}

TEST(ToastLabel, IsThePrefixAndTheDecimalCounter) {
    EXPECT_EQ(toast_label(0), "toast_0");
    EXPECT_EQ(toast_label(17), "toast_17");
    // The highest 32-bit unsigned value; printed as a signed number it would come out as -1.
    EXPECT_EQ(toast_label(4294967295u), "toast_4294967295");
}

// Quotes, backslashes, newlines and tabs are escaped, so the text stays on one line, and an empty
// path can be told apart from no path.
TEST(ImageDebug, ShowsNoneOrTheQuotedEscapedPath) {
    EXPECT_EQ(image_debug(std::nullopt), "None");
    EXPECT_EQ(image_debug(std::string("C:\\pics\\a b.png")), "Some(\"C:\\\\pics\\\\a b.png\")");
    EXPECT_EQ(image_debug(std::string("say \"hi\"")), "Some(\"say \\\"hi\\\"\")");
    EXPECT_EQ(image_debug(std::string("a\nb\tc")), "Some(\"a\\nb\\tc\")");
    EXPECT_EQ(image_debug(std::string("")), "Some(\"\")");
}

TEST(CountdownUrl, EncodesTheActionSoItCannotAddOrCutQueryKeys) {
    struct Case {
        std::string action;
        uint32_t duration;
        std::string url;
    };
    // Left bare, # would start the fragment and cut off the duration, and & would start a new key.
    // In the "lock&duration=0" row the text stays inside action, so the URL has one duration, 10.
    const Case cases[] = {
        {"shutdown", 10, "/countdown?action=shutdown&duration=10"},
        {"restart", 0, "/countdown?action=restart&duration=0"},
        {"lock", 4294967295u, "/countdown?action=lock&duration=4294967295"},
        {"sleep", 30, "/countdown?action=sleep&duration=30"},
        {"a&b=c", 5, "/countdown?action=a%26b%3Dc&duration=5"},
        {"x#y", 5, "/countdown?action=x%23y&duration=5"},
        {"a b", 0, "/countdown?action=a%20b&duration=0"},
        {"a+b", 1, "/countdown?action=a%2Bb&duration=1"},
        {"Verrou\xC3\xA9", 3, "/countdown?action=Verrou%C3%A9&duration=3"},
        {"\xF0\x9F\x94\x92", 3, "/countdown?action=%F0%9F%94%92&duration=3"},
        {"lock&duration=0", 10, "/countdown?action=lock%26duration%3D0&duration=10"},
        {"", 2, "/countdown?action=&duration=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countdown_url(c.action, c.duration), c.url) << "action: " << c.action;
    }
}

TEST(WindowOptions, ToastIsAHiddenBorderlessTransparentTopmostWindowOutOfTheTaskbar) {
    const auto o = toast_window_options("toast_3", "/toast?x");
    EXPECT_EQ(o.label, "toast_3");
    EXPECT_EQ(o.url, "/toast?x");
    EXPECT_EQ(o.title, "Notification");
    EXPECT_EQ(o.width, 100);
    EXPECT_EQ(o.height, 100);
    // The options carry no position; reposition_toasts sets one on the built window.
    EXPECT_FALSE(o.x.has_value());
    EXPECT_FALSE(o.y.has_value());
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_FALSE(o.visible);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.shadow);
    EXPECT_FALSE(o.fullscreen);
    // A focusable toast could take key input away from the program in use.
    EXPECT_FALSE(o.focusable);
}

// Unlike a toast, this window is visible from the start and keeps its taskbar entry. Full screen
// decides its extent, so no width or height is checked.
TEST(WindowOptions, CountdownIsAVisibleFullScreenTopmostWindowInTheTaskbar) {
    const auto o = countdown_window_options("/countdown?action=lock&duration=10");
    EXPECT_EQ(o.label, "countdown");
    EXPECT_EQ(o.url, "/countdown?action=lock&duration=10");
    EXPECT_EQ(o.title, "Action Countdown");
    EXPECT_TRUE(o.fullscreen);
    EXPECT_FALSE(o.x.has_value());
    EXPECT_FALSE(o.y.has_value());
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.shadow);
    EXPECT_FALSE(o.skip_taskbar);
    EXPECT_TRUE(o.visible);
}

}  // namespace
}  // namespace belvarro::toast
