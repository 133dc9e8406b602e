// The Linux install step on real files: packages written with libarchive into a temporary folder,
// unpacked into a temporary installation.

#include "platform/update_install.h"
#include "update/update_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

namespace belvarro::testing {
namespace {

const Entry k_program{"belvarro", AE_IFREG, 0755, stand_in_program()};
const Entry k_module{"belvarro-ui.so", AE_IFREG, 0755, stand_in_module()};

class InstallStep : public ::testing::Test {
protected:
    Installation installation;
    fs::path packages = installation.prefix.parent_path() / (installation.prefix.filename().string() + "-packages");

    void SetUp() override { fs::create_directories(packages); }
    void TearDown() override { fs::remove_all(packages); }

    Result<fs::path> install(const std::vector<Entry>& entries, const std::string& version = "0.2.0") {
        auto inst = platform::find_installation(installation.executable());
        EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
        if (!inst) return inst.error();
        return platform::install_package(*inst, write_tar(packages / "package.tar", entries), version);
    }
};

TEST_F(InstallStep, GoodPackageIsSelectedAndThePreviousVersionStays) {
    auto exe = install({{"./", AE_IFDIR, 0755, ""},
                        k_program,
                        k_module,
                        {"assets", AE_IFDIR, 0755, ""},
                        {"assets/splash.html", AE_IFREG, 06755, "<html/>"},
                        {"assets/index.html", AE_IFLNK, 0777, "splash.html"},
                        {"assets/again.html", AE_IFREG, 0644, "assets/splash.html", true}});
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, fs::canonical(installation.prefix) / "current/belvarro");
    EXPECT_EQ(fs::read_symlink(installation.prefix / "current"), fs::path("versions/0.2.0"));
    EXPECT_EQ(read_text(*exe), k_program.content);
    EXPECT_EQ(read_text(installation.prefix / "current/assets/index.html"), "<html/>");
    EXPECT_EQ(read_text(installation.prefix / "current/assets/again.html"), "<html/>");
    // Set-user-id and set-group-id bits do not survive.
    EXPECT_EQ(fs::status(installation.prefix / "current/assets/splash.html").permissions() & fs::perms::mask,
              fs::perms(0755));
    EXPECT_EQ(Installation::entries(installation.prefix / "versions"), (std::set<std::string>{"0.1.3", "0.2.0"}));
    // The running version is kept as the fallback until the new one has started.
    EXPECT_EQ(Installation::entries(installation.prefix),
              (std::set<std::string>{"bin", "current", "versions", ".fallback"}));
    EXPECT_EQ(fs::read_symlink(installation.prefix / ".fallback"), fs::path("versions/0.1.3"));
}

TEST_F(InstallStep, FolderLeftFromAnEarlierInstallOfTheVersionIsReplaced) {
    write_text(installation.prefix / "versions/0.2.0/stale.txt", "old");
    auto exe = install({k_program, k_module});
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(Installation::entries(installation.prefix / "versions/0.2.0"),
              (std::set<std::string>{"belvarro", "belvarro-ui.so"}));
    EXPECT_EQ(Installation::entries(installation.prefix / "versions"), (std::set<std::string>{"0.1.3", "0.2.0"}));
}

// Entries that would write outside the new version folder, or that are no plain files, folders or
// links inside it: the install fails and nothing is selected or left behind.
TEST_F(InstallStep, UnsafeEntriesAreRefusedWithNothingSwitched) {
    const std::vector<std::pair<Entry, std::string>> cases = {
        {{"/tmp/belvarro-absolute", AE_IFREG, 0644, "x"},
         "the package holds an entry with an absolute path: /tmp/belvarro-absolute"},
        {{"../escaped.txt", AE_IFREG, 0644, "x"}, "the package holds an entry that leaves its folder: ../escaped.txt"},
        {{"assets/../../escaped.txt", AE_IFREG, 0644, "x"},
         "the package holds an entry that leaves its folder: assets/../../escaped.txt"},
        {{"link", AE_IFLNK, 0777, "/etc/passwd"},
         "the package holds a link that points outside its folder: link -> /etc/passwd"},
        {{"assets/link", AE_IFLNK, 0777, "../../0.1.3/belvarro"},
         "the package holds a link that points outside its folder: assets/link -> ../../0.1.3/belvarro"},
        {{"hard", AE_IFREG, 0644, "../0.1.3/belvarro", true},
         "the package holds a hard link that points outside its folder: hard -> ../0.1.3/belvarro"},
        {{"assets/hard", AE_IFREG, 0644, "/etc/passwd", true},
         "the package holds a hard link that points outside its folder: assets/hard -> /etc/passwd"},
        {{"null", AE_IFCHR, 0666, ""}, "the package holds a device file: null"},
        {{"disk", AE_IFBLK, 0666, ""}, "the package holds a device file: disk"},
        {{"pipe", AE_IFIFO, 0644, ""}, "the package holds a named pipe: pipe"},
    };
    for (const auto& [entry, expected] : cases) {
        SCOPED_TRACE(entry.path);
        auto exe = install({k_program, k_module, {"assets", AE_IFDIR, 0755, ""}, entry});
        ASSERT_FALSE(exe);
        EXPECT_EQ(exe.error().message(), expected);
        installation.expect_untouched();
        EXPECT_FALSE(fs::exists(installation.prefix / "escaped.txt"));
        EXPECT_FALSE(fs::exists(installation.prefix / "versions/escaped.txt"));
    }
}

// Links are followed as the file system follows them, through the links unpacked before and
// after them: a chain whose every link looks inside on its own text may still lead out.
TEST_F(InstallStep, LinkChainsThatLeadOutAreRefusedWithNothingSwitched) {
    const Entry t{"t", AE_IFLNK, 0777, "."};
    const std::string out = "the package holds a link that points outside its folder: ";
    const std::vector<std::tuple<std::string, std::vector<Entry>, std::string>> cases = {
        {"through a link to the folder itself",
         {t, {"s", AE_IFLNK, 0777, "t/t/../.."}},
         out + "s -> t/t/../.."},
        {"to the file system's root",
         {t, {"root", AE_IFLNK, 0777, "t/t/t/t/t/t/t/t/t/t/../../../../../../../../../.."}},
         out + "root -> t/t/t/t/t/t/t/t/t/t/../../../../../../../../../.."},
        {"a link to a link that leads out",
         {{"assets", AE_IFDIR, 0755, ""}, {"assets/up", AE_IFLNK, 0777, ".."}, {"far", AE_IFLNK, 0777, "assets/up/.."}},
         out + "far -> assets/up/.."},
        {"a link from a folder to a link in another",
         {{"a", AE_IFDIR, 0755, ""}, {"b", AE_IFDIR, 0755, ""}, {"a/self", AE_IFLNK, 0777, ".."},
          {"b/out", AE_IFLNK, 0777, "../a/self/.."}},
         out + "b/out -> ../a/self/.."},
        // At its unpacking "x" is nothing, and "l" reads as the folder itself; "x" is then made a
        // link to the folder, and "l" leads one above it.
        {"a name that becomes a link later",
         {{"l", AE_IFLNK, 0777, "x/.."}, {"x", AE_IFLNK, 0777, "."}},
         out + "l -> x/.."},
        {"a loop", {{"p", AE_IFLNK, 0777, "q"}, {"q", AE_IFLNK, 0777, "p"}}, out + "q -> p"},
    };
    for (const auto& [name, entries, expected] : cases) {
        SCOPED_TRACE(name);
        std::vector<Entry> all = {k_program, k_module};
        all.insert(all.end(), entries.begin(), entries.end());
        auto exe = install(all);
        ASSERT_FALSE(exe) << "installed";
        EXPECT_EQ(exe.error().message(), expected);
        installation.expect_untouched();
    }
}

// Chains that stay inside, a link to a folder made later in the archive, and a hard link to a
// file reached through folders only, install as they are.
TEST_F(InstallStep, LinkChainsThatStayInsideAreKept) {
    auto exe = install({k_program, k_module,
                        {"t", AE_IFLNK, 0777, "."},
                        {"inside", AE_IFLNK, 0777, "t/t/t/assets/../belvarro"},
                        {"later", AE_IFLNK, 0777, "assets/deep"},
                        {"assets", AE_IFDIR, 0755, ""},
                        {"assets/deep", AE_IFDIR, 0755, ""},
                        {"assets/deep/up", AE_IFLNK, 0777, "../../t/assets"},
                        {"assets/deep/page.html", AE_IFREG, 0644, "<p/>"},
                        {"assets/copy.html", AE_IFREG, 0644, "assets/deep/page.html", true}});
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(read_text(installation.prefix / "current/inside"), k_program.content);
    EXPECT_EQ(read_text(installation.prefix / "current/later/page.html"), "<p/>");
    EXPECT_EQ(read_text(installation.prefix / "current/assets/deep/up/deep/page.html"), "<p/>");
    EXPECT_EQ(read_text(installation.prefix / "current/assets/copy.html"), "<p/>");
}

// A hard link whose target is reached through a link could name any file of the user's.
TEST_F(InstallStep, HardLinkThroughALinkIsRefused) {
    auto exe = install({k_program, k_module, {"here", AE_IFLNK, 0777, "."},
                        {"copy", AE_IFREG, 0644, "here/belvarro", true}});
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error().message(), "the package holds a hard link that points outside its folder: copy -> here/belvarro");
    installation.expect_untouched();
}

// A package that does not fit the disk is refused before it fills it, and names the cause;
// nothing is switched or left behind.
TEST_F(InstallStep, FullDiskWhileUnpackingNamesTheCause) {
    SmallCopy copy(installation, "256k");
    if (!copy.mounted) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const fs::path& small = copy.dir;
    auto inst = platform::find_installation(small / "versions/0.1.3/belvarro");
    ASSERT_TRUE(inst) << inst.error().message();
    // The package itself is small (zeros compress) and lies elsewhere; unpacked it does not fit.
    const fs::path package = packages / "big.tar.gz";
    const fs::path folder = packages / "big";
    write_text(folder / "belvarro", "#!/bin/sh\n");
    fs::permissions(folder / "belvarro", fs::perms(0755));
    write_text(folder / "belvarro-ui.so", "module");
    write_text(folder / "assets/big.bin", std::string(1 << 20, '\0'));
    run_ok("tar -C " + shell_quote(folder.string()) + " -czf " + shell_quote(package.string()) + " .");
    auto exe = platform::install_package(*inst, package, "0.2.0");
    ASSERT_FALSE(exe);
    EXPECT_TRUE(std::regex_match(exe.error().message(),
                                 std::regex("the package unpacks to more than the [0-9]+ bytes free in .+")))
        << exe.error().message();
    EXPECT_EQ(fs::read_symlink(small / "current"), fs::path("versions/0.1.3"));
    EXPECT_EQ(Installation::entries(small / "versions"), (std::set<std::string>{"0.1.3"}));
}

TEST_F(InstallStep, WritingThroughALinkInsideThePackageIsRefused) {
    // "assets" is a link to the package's own folder, but a later entry writes through it.
    auto exe = install({k_program, k_module, {"sub", AE_IFDIR, 0755, ""}, {"assets", AE_IFLNK, 0777, "sub"},
                        {"assets/file", AE_IFREG, 0644, "x"}});
    ASSERT_FALSE(exe);
    installation.expect_untouched();
}

// A package the new version could not start from: no program, or a program without the
// interface module it loads.
TEST_F(InstallStep, PackageWithoutTheProgramOrItsModuleIsRefused) {
    const std::string no_program = "the package holds no program belvarro";
    const std::string no_module = "the package holds no interface module belvarro-ui.so";
    const std::vector<std::pair<std::vector<Entry>, std::string>> cases = {
        {{{"assets/splash.html", AE_IFREG, 0644, "x"}, k_module}, no_program},
        {{{"belvarro", AE_IFREG, 0644, "not executable"}, k_module}, no_program},
        {{{"belvarro", AE_IFLNK, 0777, "assets"}, {"assets", AE_IFDIR, 0755, ""}, k_module}, no_program},
        {{k_program}, no_module},
        {{k_program, {"belvarro-ui.so", AE_IFLNK, 0777, "belvarro"}}, no_module},
        {{k_program, {"belvarro-ui.so", AE_IFDIR, 0755, ""}}, no_module},
    };
    for (const auto& [entries, expected] : cases) {
        SCOPED_TRACE(expected);
        auto exe = install(entries);
        ASSERT_FALSE(exe);
        EXPECT_EQ(exe.error().message(), expected);
        installation.expect_untouched();
    }
}

TEST_F(InstallStep, RunningVersionIsNeverReplaced) {
    auto exe = install({k_program, k_module}, "0.1.3");
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error().message(), "version 0.1.3 is the one running");
    installation.expect_untouched();
}

TEST(Installation, IsFoundOnlyForTheInstalledLayout) {
    Installation installation;
    auto found = platform::find_installation(installation.prefix / "current/belvarro");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->prefix, fs::canonical(installation.prefix));
    EXPECT_EQ(found->version_dir, fs::canonical(installation.prefix / "versions/0.1.3"));
    // The autostart entry and the launcher name the path through `current`.
    EXPECT_EQ(platform::stable_executable_path(installation.executable()),
              fs::canonical(installation.prefix) / "current/belvarro");

    // A build folder, or a version folder whose prefix has no `current` link, is not installed.
    write_text(installation.prefix / "build/src/belvarro", "x");
    EXPECT_FALSE(platform::find_installation(installation.prefix / "build/src/belvarro"));
    EXPECT_EQ(platform::stable_executable_path(installation.prefix / "build/src/belvarro"),
              installation.prefix / "build/src/belvarro");
    fs::remove(installation.prefix / "current");
    EXPECT_FALSE(platform::find_installation(installation.executable()));
}

}  // namespace
}  // namespace belvarro::testing
