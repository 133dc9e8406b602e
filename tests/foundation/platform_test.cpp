/*
 * Runs the platform layer's file, folder and host helpers against the real system and compares the
 * outcome with what the system itself reports. The file cases use relative names, so they depend
 * on ScratchHome making a scratch folder the working one; two of them list "." and expect no entry
 * but their own. Failures are mostly judged by their text, in the form that system_error_text
 * fixes: the message, then the code in brackets.
 */
#include "platform/network.h"
#include "platform/platform.h"

#include "support/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace belvarro::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

class Platform : public ScratchHome {};

// Codes 2 and 13 are ENOENT and EACCES. The wording is the C library's, so these exact strings
// hold for an untranslated locale.
TEST(SystemErrorText, MessageThenCode) {
    EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(13), "Permission denied (os error 13)");
}

TEST_F(Platform, FoldersFollowXdgVariablesAndIgnoreRelativeOnes) {
    EXPECT_EQ(*roaming_app_data_dir(), root() / "config-home");
    EXPECT_EQ(*local_app_data_dir(), root() / "data-home");
    // A relative value and an unset variable must give the same result, the default below the home
    // folder, which is root() here. A relative folder taken literally would move with the working
    // folder.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(*roaming_app_data_dir(), root() / ".config");
    EXPECT_EQ(*local_app_data_dir(), root() / ".local/share");
}

TEST(HostAndExecutable, ReportWhatTheSystemSays) {
    auto host = host_name();
    ASSERT_TRUE(host.ok());
    char buf[256] = {};
    // The last byte stays zero, so the name is ended even where gethostname cuts it without a
    // terminator.
    gethostname(buf, sizeof buf - 1);
    EXPECT_EQ(*host, buf);
    auto exe = executable_path();
    ASSERT_TRUE(exe.ok());
    // Compares the file behind each path rather than the spelling, since /proc/self/exe is a link.
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

TEST_F(Platform, FileStatusTellsMissingFromUnknown) {
    EXPECT_EQ(file_status("nothing"), FileStatus::Missing);
    write("here", "x");
    EXPECT_EQ(file_status("here"), FileStatus::Exists);
    fs::create_symlink("loop", "loop");
    // The link points to itself, so following it fails with ELOOP. That does not prove the file
    // absent, hence Unknown and not Missing.
    EXPECT_EQ(file_status("loop"), FileStatus::Unknown);
    write("plain", "x");
    EXPECT_EQ(file_status("plain/below"), FileStatus::Unknown);  // ENOTDIR: a file in the way
}

TEST_F(Platform, AtomicWriteReplacesWholeFileAndLeavesNoTemporaryFile) {
    // Going from 10000 bytes to 5 shows up a write in place that forgets to cut off the old tail.
    write("f.txt", std::string(10000, 'a'));
    ASSERT_TRUE(write_file_atomic("f.txt", "short").ok());
    EXPECT_EQ(read("f.txt"), "short");
    ASSERT_TRUE(write_file_atomic("new.txt", "").ok());
    EXPECT_EQ(read("new.txt"), "");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "new.txt"}));
}

TEST_F(Platform, AtomicWriteKeepsPermissionsOfTheFileItReplaces) {
    write("f.txt", "x");
    ::chmod("f.txt", 0640);
    ASSERT_TRUE(write_file_atomic("f.txt", "y").ok());
    struct stat st {};
    ASSERT_EQ(::stat("f.txt", &st), 0);
    // With the common umask 022 a new file gets 0644 and one from mkstemp 0600, so 0640 shows that
    // the mode was carried over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Private outranks the old mode: 0640 becomes 0600.
    ASSERT_TRUE(write_file_atomic("f.txt", "z", FileAccess::Private).ok());
    ASSERT_EQ(::stat("f.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Platform, FailedWriteLeavesThePreviousContent) {
    // The folder cannot take a new entry: the temporary file cannot be made.
    fs::create_directory("blocked");
    // Written before the folder goes to 0500, which lets its owner enter but not add entries.
    write("blocked/f.txt", "old");
    ::chmod("blocked", 0500);
    // Root is not held by permission bits, so the refusal can only be expected of other users.
    if (geteuid() != 0) {
        auto st = write_file_atomic("blocked/f.txt", "new");
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(read("blocked/f.txt"), "old");
    }
    ::chmod("blocked", 0700);
    // A folder in the file's place cannot be replaced (also as root).
    fs::create_directories("target/inner");
    auto st = write_file_atomic("target", "new");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("(os error"), std::string::npos);
    EXPECT_TRUE(fs::is_directory("target/inner"));
    // Missing parent folders are an error here; making them is left to create_directories.
    auto missing = write_file_atomic("no/such/folder/f.txt", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(Platform, ConcurrentWritesOfOneFileNeverMix) {
    // Each writer's content is distinct and large; whatever order they land in, the file always
    // holds one whole content.
    constexpr int k_writers = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < k_writers; ++i)
        contents.push_back(std::string(200000, static_cast<char>('a' + i)));
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int i = 0; i < k_writers; ++i) {
        // The index is captured by value because the loop goes on changing it; the contents are
        // shared but no longer modified.
        threads.emplace_back([&, i] {
            for (int n = 0; n < 5; ++n) {
                if (!write_file_atomic("shared.txt", contents[i]).ok()) failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    const std::string text = read("shared.txt");
    // A file with some a's and some b's, or one cut short, equals none of the eight contents.
    EXPECT_NE(std::find(contents.begin(), contents.end(), text), contents.end());
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(Platform, ReadFileErrors) {
    EXPECT_EQ(read_file("missing").error().message(), "No such file or directory (os error 2)");
    fs::create_directory("dir");
    // Linux lets a folder be opened for reading and fails only at the read, so that second error
    // must be reported too.
    EXPECT_EQ(read_file("dir").error().message(), "Is a directory (os error 21)");
    // The explicit length keeps the zero byte; without it the string would end after "a".
    write("bytes", std::string("a\0b\xff", 4));
    EXPECT_EQ(*read_file("bytes"), std::string("a\0b\xff", 4));
}

TEST_F(Platform, CreateDirectoriesMakesParentsAndRefusesAFileInTheWay) {
    ASSERT_TRUE(create_directories("a/b/c").ok());
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    ASSERT_TRUE(create_directories("a/b/c").ok());
    write("file", "x");
    auto st = create_directories("file/sub");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("(os error 20)"), std::string::npos)
        << st.error().message();
}

// Names under the top-level "invalid" never resolve; nothing else is taken for one.
TEST(ReservedNames, OnlyNamesUnderInvalidAreAnsweredWithoutALookup) {
    struct Case {
        const char* host;
        bool reserved;
    };
    // The last label must be exactly "invalid", in either case and with at most one closing dot in
    // these examples. A longer word ending in it, or the label further left as in "a.invalid.com",
    // does not count.
    const Case cases[] = {
        {"updates.quorvel.invalid", true}, {"ACCOUNTS.Quorvel.INVALID", true}, {"a.invalid.", true},
        {"invalid", true},                 {"invalid.", true},                 {"x.y.z.invalid", true},
        {"notinvalid", false},             {"a.notinvalid", false},            {"invalid.example.com", false},
        {"a.invalid.com", false},          {"", false},                        {".", false},
        {"localhost", false},              {"127.0.0.1", false},               {"a.invalidx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_reserved_invalid_host(c.host), c.reserved) << c.host;
}

}  // namespace
}  // namespace belvarro::platform
