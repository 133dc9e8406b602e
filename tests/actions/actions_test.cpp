// No test here may start a real shutdown, restart, lock or suspend. The C++ tests put a recording
// runner in place of the real one; the one test that uses the real runner first makes PATH a
// folder of recording stand-ins and checks that they are what a search would find.

#include "actions/actions.h"
#include "platform/process_runner.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace belvarro::actions {
namespace {

using platform::CommandLine;

// Notes command lines and starts no process, so the fixture below can name the real actions
// without touching the machine. The mutex guards both the list and the refusal, so a test may read
// them while another thread starts a command.
class RecordingRunner final : public platform::ProcessRunner {
public:
    Status start(const CommandLine& command) override {
        std::lock_guard g(m_mutex);
        // Recorded before the refusal is looked at, so a refused command still shows up in
        // started().
        m_started.push_back(command);
        if (m_refusal) return Error(*m_refusal);
        return {};
    }
    std::vector<CommandLine> started() const {
        std::lock_guard g(m_mutex);
        // Returns a copy made under the lock, so the caller can go on reading it without holding
        // anything.
        return m_started;
    }
    void refuse(std::string reason) {
        std::lock_guard g(m_mutex);
        m_refusal = std::move(reason);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CommandLine> m_started;
    // Empty means starts succeed. Once refuse() has set it, it stays for the life of the runner.
    std::optional<std::string> m_refusal;
};

class Actions : public ::testing::Test {
protected:
    // Must stay above `scoped`, which is initialised from it: members are built in declaration
    // order and destroyed in reverse, so this pointer outlives the replacement.
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    platform::ScopedProcessRunner scoped{runner};
    testing::LogCapture logs;
};

TEST_F(Actions, RecordedCommandLinesOfTheFourActions) {
    struct Case {
        const char* name;
        CommandLine command;
        const char* log_line;
    };
    const Case cases[] = {
        {"shutdown", {"systemctl", {"poweroff"}}, "Executing shutdown command"},
        {"restart", {"systemctl", {"reboot"}}, "Executing restart command"},
        {"lock", {"loginctl", {"lock-session"}}, "Executing lock command"},
        {"sleep", {"systemctl", {"suspend"}}, "Executing sleep command"},
    };
    for (const auto& c : cases) {
        logs.clear();
        // The runner is not emptied between cases, so each case compares with the count before it:
        // 0 then 1, 1 then 2, and so on.
        const auto before = runner->started().size();
        EXPECT_TRUE(execute_action(c.name).ok()) << c.name;
        const auto started = runner->started();
        ASSERT_EQ(started.size(), before + 1) << c.name;
        EXPECT_EQ(started.back(), c.command) << c.name;
        EXPECT_EQ(logs.messages(log::k_actions), std::vector<std::string>{c.log_line}) << c.name;
    }
}

TEST_F(Actions, OtherNamesStartNothingWarnAndSucceed) {
    // Near misses of the four names: other case, a blank before or after, a line break, the
    // programs' own argument words. The name has to match exactly, and text with a command
    // appended is one unknown name.
    const char* names[] = {"Shutdown", "shutdown ", " lock", "", "reboot", "poweroff",
                           "shutdown; rm -rf /", "sleep\n", "LOCK"};
    for (const char* name : names) {
        logs.clear();
        EXPECT_TRUE(execute_action(name).ok()) << name;
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, log::k_actions);
        EXPECT_EQ(records[0].message, std::string("Unknown action: ") + name);
    }
    // One runner serves the whole loop, so a single check at the end covers all the names.
    EXPECT_TRUE(runner->started().empty());
}

TEST_F(Actions, AProgramThatCannotStartIsTheCallersError) {
    runner->refuse("No such file or directory (os error 2)");
    const Status s = execute_action("lock");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
}

// ---- the real runner, against stand-ins ---------------------------------------------------

class StandInPath : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_dir = std::filesystem::temp_directory_path() /
                ("belvarro-standins-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_record = m_dir / "record.txt";
        for (const char* name : {"systemctl", "loginctl"}) {
            const auto script = m_dir / name;
            // The script appends its own name, then a blank and the text of each argument, then a
            // line break, as in "systemctl reboot\n". The line break comes last, so counting line
            // breaks counts finished records.
            std::ofstream out(script);
            // Only shell built-ins, so the stand-in works with PATH holding nothing else.
            out << "#!/bin/sh\nprintf '%s' \"" << name << "\" >> '" << m_record.string()
                << "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" << m_record.string()
                << "'; done\nprintf '\\n' >> '" << m_record.string() << "'\n";
            out.close();
            ::chmod(script.c_str(), 0755);
        }
        if (const char* p = std::getenv("PATH")) m_saved_path = p;
        // Nothing but the stand-ins can be found while this test runs.
        ::setenv("PATH", m_dir.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", m_saved_path.c_str(), 1);
        std::filesystem::remove_all(m_dir);
    }

    // What a search of PATH finds for `name`, as posix_spawnp would look it up.
    static std::optional<std::filesystem::path> find_on_path(const std::string& name) {
        std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            // An empty element of PATH stands for the current directory, hence the ".".
            const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

    // Polls up to 1000 times with 10 ms between, about 10 s, and returns the whole record, which
    // may hold more than `lines` lines. An empty string means the bound ran out.
    std::string wait_for_record(std::size_t lines) {
        // Bounded so a broken stand-in cannot hang the run; not a timing expectation.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(m_record);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    std::filesystem::path m_dir, m_record;
    std::string m_saved_path;
};

TEST_F(StandInPath, TheRealRunnerStartsTheProgramsFoundOnPathWithSeparateArguments) {
    // These must be ASSERTs and come before any action: if a search found the system's own
    // programs, the next lines would really restart or lock the machine.
    ASSERT_EQ(find_on_path("systemctl"), m_dir / "systemctl");
    ASSERT_EQ(find_on_path("loginctl"), m_dir / "loginctl");

    ASSERT_TRUE(execute_action("restart").ok());
    // The started program runs on its own, so its line is awaited before the next action starts.
    // Otherwise the two lines could come in either order.
    EXPECT_EQ(wait_for_record(1), "systemctl reboot\n");
    ASSERT_TRUE(execute_action("lock").ok());
    EXPECT_EQ(wait_for_record(2), "systemctl reboot\nloginctl lock-session\n");
}

TEST_F(StandInPath, AProgramNotOnPathIsTheSystemsError) {
    // Calls the runner directly, as execute_action() accepts only its fixed names. A program that
    // cannot be found must be reported by start() itself, not lost in the child process.
    const Status s = platform::process_runner()->start({"belvarro-no-such-program", {"x"}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace belvarro::actions
