// The Windows side of an update's install step that needs none of the updater's libraries: the
// installation found from the running executable, the path that start at sign-in names (which
// the installer replaces in place, so the Run value stays right across an update), and the file
// the installer is downloaded into.

#include "platform/platform.h"
#include "platform/update_install.h"
#include "settings/settings.h"
#include "windows/wine_support.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace belvarro;
namespace fs = std::filesystem;
namespace wt = belvarro::testing::win;

fs::path module_path() { return wt::own_executable(); }

std::wstring run_value() {
    wchar_t buf[2048] = {};
    DWORD bytes = sizeof buf - sizeof(wchar_t);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"BelvarroDesk",
                           RRF_RT_REG_SZ, nullptr, buf, &bytes),
              ERROR_SUCCESS);
    return buf;
}

TEST(UpdateInstall, TheInstallationIsTheProgramsFolderAndStartAtSignInNamesTheRunningExecutable) {
    const fs::path exe = module_path();
    EXPECT_EQ(platform::running_executable_path().value(), exe);
    EXPECT_EQ(platform::executable_path().value(), wt::narrow(exe.wstring()));

    auto installation = platform::find_installation(exe);
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->version_dir, exe.parent_path());
    EXPECT_EQ(installation->prefix, exe.parent_path());
    EXPECT_EQ(installation->executable_name, exe.filename().string());
    // The installer replaces the program where it is: the path needs no stable link.
    EXPECT_EQ(platform::stable_executable_path(exe), exe);

    // What update_app_settings does with it: the Run value starts this very file, in the folder.
    const fs::path folder = LR"(C:\users\Zoë Ångström\Belvarro)";
    ASSERT_TRUE(settings::set_autostart(true, platform::executable_path().value(), folder));
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(run_value().c_str(), &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(fs::path(args[0]), exe);
    EXPECT_EQ(fs::path(args[2]), folder);
    LocalFree(args);
    ASSERT_TRUE(settings::set_autostart(false, "", {}));
}

TEST(UpdateInstall, TheInstallerIsDownloadedIntoAnExeFileInTheUsersTemporaryFolder) {
    auto installation = platform::find_installation(module_path()).value();
    auto file = platform::create_download_file(installation, "2.0.0");
    ASSERT_TRUE(file);
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_EQ(fs::path(*file), fs::path(temp) / L"Belvarro_2.0.0_setup.exe");
    EXPECT_NE(file->wstring().find(L"Zoë Ångström"), std::wstring::npos);
    EXPECT_EQ(fs::file_size(*file), 0u);
    // A second download of the same version starts empty again.
    { std::FILE* f = platform::open_file(*file, "wb"); std::fputs("partial", f); std::fclose(f); }
    ASSERT_TRUE(platform::create_download_file(installation, "2.0.0"));
    EXPECT_EQ(fs::file_size(*file), 0u);
    fs::remove(*file);
}

// The install step hands the installer to the system and ends the process with exit code 0, at
// once: nothing after it (the download's clean-up) may remove the installer the system is
// starting. The installer is a recording stand-in; it runs, every time.
TEST(UpdateInstall, TheInstallerIsStartedAndTheProcessEndsWithZero) {
    // The death tests run this test afresh in a process of their own, which inherits the
    // variable: there it is set already, and the record is the parent's.
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    const fs::path record = fs::path(temp) / L"belvarro-installer-ran.txt";
    const bool parent = GetEnvironmentVariableW(L"BELVARRO_STAND_IN_LOG", nullptr, 0) == 0;
    if (parent) {
        std::error_code ec;
        fs::remove(record, ec);
        ASSERT_TRUE(SetEnvironmentVariableW(L"BELVARRO_STAND_IN_LOG", record.c_str()));
    }
    auto installation = platform::find_installation(module_path()).value();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto file = platform::create_download_file(installation, "2.0.0");
        ASSERT_TRUE(file);
        fs::copy_file(fs::path(wt::widen(BELVARRO_STAND_IN_INSTALLER)), *file, fs::copy_options::overwrite_existing);
        EXPECT_EXIT(
            {
                auto installed = platform::install_package(installation, *file, "2.0.0");
                std::fprintf(stderr, "install_package returned: %s\n",
                             installed ? "a path" : installed.error().message().c_str());
                std::exit(1);
            },
            ::testing::ExitedWithCode(0), "");
        // The stand-in appends its command line once it runs.
        std::size_t lines = 0;
        for (int i = 0; i < 300; ++i) {
            std::ifstream in(record, std::ios::binary);
            std::string line;
            lines = 0;
            while (std::getline(in, line))
                if (line.find("Belvarro_2.0.0_setup.exe") != std::string::npos) ++lines;
            if (lines >= static_cast<std::size_t>(round)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(round)) << "the installer did not run within 30 s";
        std::error_code ec;
        fs::remove(*file, ec);
    }
    if (parent) {
        SetEnvironmentVariableW(L"BELVARRO_STAND_IN_LOG", nullptr);
        std::error_code ec;
        fs::remove(record, ec);
    }
}

}  // namespace
