// The system actions with the real Windows program starter. The four programs are recording
// stand-ins (recording_stand_in.cpp) in this executable's own folder, which is where the
// system's program search looks first: nothing real is ever shut down or locked.

#include "actions/actions.h"
#include "platform/process_runner.h"
#include "windows/wine_support.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace belvarro;
namespace fs = std::filesystem;
namespace wt = belvarro::testing::win;

fs::path own_folder() { return wt::own_executable().parent_path(); }

class SystemActions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(own_folder() / "shutdown.exe"));
        ASSERT_TRUE(fs::exists(own_folder() / "rundll32.exe"));
        m_log = m_folder.path() / L"started by Zoë.log";
        SetEnvironmentVariableW(L"BELVARRO_STAND_IN_LOG", m_log.c_str());
    }
    void TearDown() override { SetEnvironmentVariableW(L"BELVARRO_STAND_IN_LOG", nullptr); }

    // The stand-ins' lines once `count` of them are there (the programs are started, not waited for).
    std::vector<std::string> wait_for_lines(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < end) {
            lines.clear();
            std::ifstream in(m_log, std::ios::binary);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    wt::ScratchFolder m_folder{L"actions"};
    fs::path m_log;
};

TEST_F(SystemActions, EachActionStartsItsProgramWithTheExactCommandLine) {
    struct Case {
        const char* name;
        const char* command_line;
    } cases[] = {
        {"shutdown", "shutdown /s /t 0"},
        {"restart", "shutdown /r /t 0"},
        {"lock", "rundll32.exe user32.dll,LockWorkStation"},
        {"sleep", "rundll32.exe powrprof.dll,SetSuspendState 0,1,0"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(actions::execute_action(c.name));
        const auto lines = wait_for_lines(++n);
        ASSERT_EQ(lines.size(), n);
        EXPECT_EQ(lines.back(), c.command_line);
    }
}

TEST_F(SystemActions, OtherNamesStartNothing) {
    for (const char* name : {"Shutdown", "shutdown ", "reboot", ""}) {
        EXPECT_TRUE(actions::execute_action(name)) << name;
    }
    // A known action afterwards is the only line.
    ASSERT_TRUE(actions::execute_action("lock"));
    const auto lines = wait_for_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "rundll32.exe user32.dll,LockWorkStation");
}

TEST_F(SystemActions, ArgumentsWithBlanksQuotesAndNonAsciiLettersArriveAsGiven) {
    // The starter's quoting, read back by the stand-in's own C run time.
    auto runner = platform::make_system_process_runner();
    ASSERT_TRUE(runner->start({"shutdown", {"a b", "Zoë \"quoted\"", "trailing\\", ""}}));
    const auto lines = wait_for_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    // Backslashes are literal unless a quote follows them, so "trailing\" needs no quotes.
    EXPECT_EQ(lines[0], "shutdown \"a b\" \"Zoë \\\"quoted\\\"\" trailing\\ \"\"");
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(wt::widen(lines[0]).c_str(), &count);
    ASSERT_EQ(count, 5);
    EXPECT_EQ(wt::narrow(args[1]), "a b");
    EXPECT_EQ(wt::narrow(args[2]), "Zoë \"quoted\"");
    EXPECT_EQ(wt::narrow(args[3]), "trailing\\");
    EXPECT_EQ(wt::narrow(args[4]), "");
    LocalFree(args);
}

TEST_F(SystemActions, AMissingProgramIsTheSystemsError) {
    auto runner = platform::make_system_process_runner();
    auto started = runner->start({"belvarro-no-such-program", {"/s"}});
    ASSERT_FALSE(started);
    // ERROR_FILE_NOT_FOUND, in the system's words.
    EXPECT_NE(started.error().message().find("(os error 2)"), std::string::npos)
        << started.error().message();
    EXPECT_TRUE(wait_for_lines(0).empty());
}

}  // namespace
