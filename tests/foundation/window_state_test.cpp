/*
 * Checks how the window's position and size are kept as a small JSON file under a scratch home.
 * The tests place content or an obstacle at the file's path, load or store through the real
 * functions, and compare the value, the exact error text, the bytes on disk and the log. Reading
 * is strict about types, ranges, repeated keys and text after the value, but accepts unknown keys
 * and an array in field order. Failed loads leave the file alone, and error messages carry the
 * bare cause without a prefix.
 */
#include "window_state/window_state.h"

#include "support/scratch.h"

namespace belvarro::window_state {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

class WindowStateFile : public ScratchHome {
protected:
    fs::path file() const { return program_folder() / "window_state.json"; }
};

// The defaults here are only returned, not saved: loading creates the folder, and the file first
// appears on a store. The values are x, y, width and height in that order.
TEST_F(WindowStateFile, MissingFileGivesDefaultsCreatesFolderButNoFile) {
    auto s = load_window_state();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, (WindowState{100, 100, 900, 700}));
    EXPECT_TRUE(fs::is_directory(program_folder()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(messages(log::k_window_state),
              std::vector<std::string>{"No window state file found, using defaults"});
}

TEST_F(WindowStateFile, StoreWritesPrettyJsonWithoutFinalLineBreakAndLoadsBack) {
    WindowState s{-8, 20, 1280, 720};
    ASSERT_TRUE(store_window_state(s).ok());
    // The exact text fixes the two-space indent, the key order and the missing final line break.
    EXPECT_EQ(read(file()),
              "{\n  \"x\": -8,\n  \"y\": 20,\n  \"width\": 1280,\n  \"height\": 720\n}");
    EXPECT_TRUE(
        logged(log::k_window_state, log::Level::Info,
               "Saved window state: WindowState { x: -8, y: 20, width: 1280, height: 720 }"));
    auto back = load_window_state();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    EXPECT_TRUE(
        logged(log::k_window_state, log::Level::Info,
               "Loaded window state: WindowState { x: -8, y: 20, width: 1280, height: 720 }"));
}

TEST_F(WindowStateFile, FileContentTable) {
    struct Case {
        const char* name;
        const char* content;
        // No value means that the load must fail with error_part in its message.
        std::optional<WindowState> expected;
        const char* error_part = "";
    };
    // x and y are signed 32-bit and may be negative; width and height are unsigned, so 4294967295
    // is accepted and -1 is not. Zero sizes and positions far off the screen load unchanged, as no
    // check against a screen is made. White space after the value is fine, a second value is not.
    const std::vector<Case> cases = {
        {"extra key", R"({"x":1,"y":2,"width":3,"height":4,"maximized":true})",
         WindowState{1, 2, 3, 4}},
        {"positional", "[1, -2, 0, 4294967295]", WindowState{1, -2, 0, 4294967295u}},
        {"far off screen", R"({"x":-2147483648,"y":2147483647,"width":0,"height":0})",
         WindowState{-2147483648, 2147483647, 0, 0}},
        {"white space after", "{\"x\":1,\"y\":2,\"width\":3,\"height\":4}\n\n  ",
         WindowState{1, 2, 3, 4}},
        {"negative width", R"({"x":1,"y":2,"width":-1,"height":4})", std::nullopt, "width"},
        {"fractional width", R"({"x":1,"y":2,"width":900.5,"height":4})", std::nullopt, "900.5"},
        {"missing height", R"({"x":1,"y":2,"width":3})", std::nullopt, "missing field `height`"},
        {"first missing named", R"({"width":3})", std::nullopt, "missing field `x`"},
        {"x beyond i32", R"({"x":2147483648,"y":2,"width":3,"height":4})", std::nullopt,
         "2147483648"},
        {"key twice", R"({"x":1,"x":5,"y":2,"width":3,"height":4})", std::nullopt,
         "duplicate field `x`"},
        {"second value after it", R"({"x":1,"y":2,"width":3,"height":4} {"x":1})", std::nullopt,
         "line 1"},
        {"positional of three", "[1,2,3]", std::nullopt, "invalid length 3"},
        {"positional of five", "[1,2,3,4,5]", std::nullopt, "invalid length 5"},
        {"not JSON", "x = 1", std::nullopt, "line 1, column 1"},
        {"empty", "", std::nullopt, "line 1"},
        {"string value", R"({"x":"1","y":2,"width":3,"height":4})", std::nullopt, "`x`"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        write(file(), tc.content);
        auto loaded = load_window_state();
        if (tc.expected) {
            ASSERT_TRUE(loaded.ok()) << loaded.error().message();
            EXPECT_EQ(*loaded, *tc.expected);
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_NE(loaded.error().message().find(tc.error_part), std::string::npos)
                << loaded.error().message();
            // The bytes must survive a failed load, so a file with one mistake is not lost.
            EXPECT_EQ(read(file()), tc.content) << "a failed load changed the file";
        }
    }
}

TEST_F(WindowStateFile, ReadingErrorsNameLineAndColumn) {
    struct Case {
        const char* content;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"{\n  \"x\": 1,\n  \"y\": 2,\n  \"width\": 3\n}",
         "missing field `height` at line 5, column 1"},
        {"{\n  \"x\": 1,\n  \"y\": \"2\",\n  \"width\": 3,\n  \"height\": 4\n}",
         "invalid type: string, expected a signed 32-bit integer for `y` at line 3, column 10"},
        {"{\n  \"x\": 1,\n  \"x\": 2\n}", "duplicate field `x` at line 3, column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(file(), c.content);
        auto loaded = load_window_state();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), c.message);
    }
}

// Unknown keys are tolerated but not carried along. The loaded value has no place for them, and a
// store writes the file from that value alone.
TEST_F(WindowStateFile, ExtraKeyIsGoneAfterTheNextStore) {
    write(file(), R"({"x":1,"y":2,"width":3,"height":4,"maximized":true})");
    auto loaded = load_window_state();
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(store_window_state(*loaded).ok());
    EXPECT_EQ(read(file()).find("maximized"), std::string::npos);
}

TEST_F(WindowStateFile, ErrorsAreTheCausesOwnText) {
    // Creates the file's path as a folder, along with the folders above it. Reading then fails
    // with EISDIR, 21 on Linux.
    fs::create_directories(file());
    auto loaded = load_window_state();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Is a directory (os error 21)");
    // The folder is empty, so a plain remove clears the path for the next step.
    fs::remove(file());

    write(file(), "{\"x\":\"\xff\"}");
    loaded = load_window_state();
    ASSERT_FALSE(loaded.ok());
    // A byte that is not UTF-8 fails the load too, and the message must not gain a "Failed to ..."
    // prefix of the kind the settings errors have.
    EXPECT_EQ(loaded.error().message().find("Failed"), std::string::npos);
    fs::remove(file());

    // The real folder has to go first, so that a plain file can take its name and block the store.
    fs::remove_all(program_folder());
    write(root() / "config-home" / "belvarro-desk", "file in the way");
    auto stored = store_window_state({});
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.error().message().find("(os error"), std::string::npos)
        << stored.error().message();
    // The store must fail without removing or replacing what stands in the folder's place.
    EXPECT_EQ(read(root() / "config-home" / "belvarro-desk"), "file in the way");
}

}  // namespace
}  // namespace belvarro::window_state
