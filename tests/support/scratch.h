/*
 * Gives each test its own surroundings and undoes them afterwards: SetUp saves the variables and
 * the working directory before it changes them, and TearDown puts them back and deletes the
 * folder. Both belong to the whole process, so two such fixtures must not be active at once. A
 * derived fixture that overrides SetUp or TearDown has to call these as well.
 */
#pragma once

// A scratch user for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh
// temporary folder, which is also the working directory (config.toml and notifications.toml are
// read from there). Log records are captured for checks.

#include "common/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace belvarro::testing {

class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "belvarro-scratch-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of `pattern`, and
        // the root can only be taken from it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_old_cwd = std::filesystem::current_path();
        save_env("HOME");
        save_env("XDG_CONFIG_HOME");
        save_env("XDG_DATA_HOME");
        setenv("HOME", m_root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config-home").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data-home").c_str(), 1);
        // Creates the root's work folder only; config-home and data-home do not exist until a test
        // or the code under test makes them.
        std::filesystem::create_directories(work());
        std::filesystem::current_path(work());
        m_logs.emplace();
    }

    void TearDown() override {
        m_logs.reset();
        log::set_secrets({});
        // Leave the folder before it is deleted, or the process would be left in a working
        // directory that no longer exists.
        std::filesystem::current_path(m_old_cwd);
        for (auto& [name, value] : m_saved_env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        // Gives the owner back full access to the root folder in case a test took it away;
        // subfolders are not touched. Errors go to `ec` and are ignored.
        std::filesystem::permissions(m_root, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_root, ec);
    }

    std::filesystem::path root() const { return m_root; }
    std::filesystem::path work() const { return m_root / "work"; }
    std::filesystem::path program_folder() const {
        return m_root / "config-home" / "belvarro-desk";
    }

    static std::string read(const std::filesystem::path& p) {
        // A missing file and an empty one both give an empty string.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::filesystem::path& p, const std::string& content) {
        std::filesystem::create_directories(p.parent_path().empty() ? "." : p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }

    std::vector<LogRecord> records() { return m_logs ? m_logs->records() : std::vector<LogRecord>{}; }
    void clear_records() {
        if (m_logs) m_logs->clear();
    }
    // The messages logged under `target`, in order.
    std::vector<std::string> messages(std::string_view target) {
        return m_logs ? m_logs->messages(target) : std::vector<std::string>{};
    }
    bool logged(std::string_view target, log::Level level, std::string_view message) {
        for (const auto& r : records()) {
            if (r.target == target && r.level == level && r.message == message) return true;
        }
        return false;
    }

private:
    void save_env(const char* name) {
        const char* v = std::getenv(name);
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        // nullopt marks a variable that was unset, which TearDown must not turn into an empty one.
        m_saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    std::filesystem::path m_root;
    std::filesystem::path m_old_cwd;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_env;
    std::optional<LogCapture> m_logs;
};

}  // namespace belvarro::testing
