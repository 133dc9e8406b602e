// What the executable asks before it starts the link: whether the interface module beside it will
// load, and which display the windows use (and whether it answers). A start refused here has
// announced nothing to Home Assistant.

#include "platform/display.h"
#include "platform/library.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace belvarro::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_entry = "belvarro_run_interface";

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "belvarro-start-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    fs::path path(const std::string& name) const { return m_root / name; }

private:
    fs::path m_root;
};

std::string bytes_of(const fs::path& path, std::size_t limit = std::string::npos) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.substr(0, limit);
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct ModuleCase {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    const char* error;                   // part of the error; null: accepted
};

// The four kinds of bad module that must be refused before the link is started, beside the good
// one. Each refused file would otherwise be found by the loader only after the device is announced
// (or, truncated, kill the process with SIGBUS while it is mapped).
TEST(InterfaceModuleCheck, RefusesEveryFileTheLoaderCouldNotUseAndAcceptsTheModule) {
    const std::string with_entry = bytes_of(BELVARRO_FIXTURE_MODULE_WITH_ENTRY);
    const std::string without_entry = bytes_of(BELVARRO_FIXTURE_MODULE_WITHOUT_ENTRY);
    ASSERT_GT(with_entry.size(), 4096u);
    const std::vector<ModuleCase> cases{
        {"module", with_entry, nullptr},
        {"missing", std::nullopt, "No such file or directory"},
        {"empty", "", "the file is empty"},
        {"truncated", with_entry.substr(0, 4096), "the file is truncated"},
        {"one byte short", with_entry.substr(0, with_entry.size() - 1), nullptr},
        {"a library without the entry", without_entry, "has no belvarro_run_interface"},
        {"not a library", "#!/bin/sh\necho hello\n", "not a library"},
    };
    Scratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path module = scratch.path(std::string(c.name) + ".so");
        if (c.content) write(module, *c.content);
        const Status checked = check_library(module, k_entry);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().message().find(c.error), std::string::npos) << checked.error().message();
        EXPECT_NE(checked.error().message().find(module.string()), std::string::npos) << checked.error().message();
    }
}

// The check reads a file nobody vouches for: any cut or any byte of its headers changed gives an
// answer, never a read outside the file (run under the sanitizers and valgrind).
TEST(InterfaceModuleCheck, AnyCutOrDamagedHeaderByteIsAnAnswerNotACrash) {
    const std::string module = bytes_of(BELVARRO_FIXTURE_MODULE_WITH_ENTRY);
    Scratch scratch;
    const fs::path file = scratch.path("damaged.so");
    std::size_t refused = 0;
    for (std::size_t cut = 1; cut < module.size(); cut += 127) {
        write(file, module.substr(0, cut));
        refused += check_library(file, k_entry) ? 0 : 1;
    }
    EXPECT_GT(refused, 0u);
    write(file, module);
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (std::size_t at = 0; at < 4096 && at < module.size(); ++at) {
        out.seekp(static_cast<std::streamoff>(at)).put(static_cast<char>(module[at] ^ 0xA5)).flush();
        (void)check_library(file, k_entry);
        out.seekp(static_cast<std::streamoff>(at)).put(module[at]).flush();
    }
}

TEST(InterfaceModuleCheck, WhatItAcceptsTheLoaderLoads) {
    ASSERT_TRUE(check_library(BELVARRO_FIXTURE_MODULE_WITH_ENTRY, k_entry));
    auto entry = load_library_function(BELVARRO_FIXTURE_MODULE_WITH_ENTRY, k_entry);
    ASSERT_TRUE(entry) << entry.error().message();
    // The other symbol of the same file is found too: the lookup is not tied to one name.
    EXPECT_TRUE(check_library(BELVARRO_FIXTURE_MODULE_WITH_ENTRY, "fixture_other_function"));
    EXPECT_FALSE(check_library(BELVARRO_FIXTURE_MODULE_WITH_ENTRY, "fixture_missing_function"));
}

// The display variables of one case, the old ones put back afterwards.
class DisplayEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : k_names) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
    }
    static std::string qpa() {
        const char* v = std::getenv("QT_QPA_PLATFORM");
        return v ? v : "(unset)";
    }

private:
    static constexpr const char* k_names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR",
                                              "BELVARRO_CHOSEN_QPA_PLATFORM"};
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A socket that listens where a compositor's would: what the Wayland check connects to.
class ListeningSocket {
public:
    explicit ListeningSocket(const fs::path& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
    }
    ~ListeningSocket() { ::close(m_fd); }

private:
    int m_fd = -1;
};

// An X display number nobody serves here (the X server's socket for it is not there).
constexpr const char* k_silent_x = ":917";

struct DisplayCase {
    const char* name;
    std::optional<std::string> display, wayland, platform;
    const char* system;   // null: refused
    const char* text;     // part of the reason, or of the error
    const char* qpa;      // QT_QPA_PLATFORM afterwards
    bool limits = false;  // what will not hold is said
};

TEST_F(DisplayEnvironment, ChoosesAnAnsweringDisplayOrSaysWhyThereIsNone) {
    Scratch scratch;
    ListeningSocket compositor(scratch.path("wayland-7"));
    const std::string gone = scratch.path("wayland-gone").string();
    const std::vector<DisplayCase> cases{
        {"nothing offered", std::nullopt, std::nullopt, std::nullopt, nullptr, "no display: DISPLAY is not set", "(unset)"},
        {"an empty DISPLAY", "", std::nullopt, std::nullopt, nullptr, "no display: DISPLAY is empty", "(unset)"},
        {"an X display that does not answer", k_silent_x, std::nullopt, std::nullopt, nullptr,
         "the X display \":917\" does not answer", "(unset)"},
        {"not a display name", "no-colon", std::nullopt, std::nullopt, nullptr, "is not an X display name", "(unset)"},
        {"Wayland alone", std::nullopt, "wayland-7", std::nullopt, "Wayland", "offers Wayland alone", "wayland", true},
        {"Wayland by its full path", std::nullopt, scratch.path("wayland-7").string(), std::nullopt, "Wayland",
         "offers Wayland alone", "wayland", true},
        {"Wayland beside an X display that does not answer", k_silent_x, "wayland-7", std::nullopt, "Wayland",
         "does not answer", "wayland", true},
        {"a Wayland display that does not answer", std::nullopt, gone, std::nullopt, nullptr,
         "does not answer", "(unset)"},
        {"neither answers", k_silent_x, gone, std::nullopt, nullptr, "and the X display \":917\" does not answer",
         "(unset)"},
        {"the user's backend that needs no display", std::nullopt, std::nullopt, "offscreen", "offscreen",
         "QT_QPA_PLATFORM=offscreen is set", "offscreen"},
        {"the user's xcb, not answering", k_silent_x, "wayland-7", "xcb", nullptr, "does not answer", "xcb"},
        {"the user's list, the second answering", k_silent_x, "wayland-7", "xcb;wayland", "Wayland",
         "QT_QPA_PLATFORM=xcb;wayland is set", "xcb;wayland", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "BELVARRO_CHOSEN_QPA_PLATFORM"})
            ::unsetenv(name);
        ::setenv("XDG_RUNTIME_DIR", scratch.path("").c_str(), 1);
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        set("QT_QPA_PLATFORM", c.platform);

        auto chosen = choose_display();
        if (!c.system) {
            ASSERT_FALSE(chosen) << chosen->system;
            EXPECT_NE(chosen.error().message().find(c.text), std::string::npos) << chosen.error().message();
        } else {
            ASSERT_TRUE(chosen) << chosen.error().message();
            EXPECT_EQ(chosen->system, c.system);
            EXPECT_NE(chosen->reason.find(c.text), std::string::npos) << chosen->reason;
            EXPECT_EQ(!chosen->limits.empty(), c.limits) << chosen->limits;
        }
        EXPECT_EQ(qpa(), c.qpa);
    }
}

// A restarted program inherits the QT_QPA_PLATFORM that its predecessor chose: it chooses afresh
// (the session may have changed), and only a value the user set is taken for the user's choice.
TEST_F(DisplayEnvironment, ARestartChoosesAfreshAndTakesOnlyTheUsersOwnValueForTheirChoice) {
    Scratch scratch;
    ::setenv("XDG_RUNTIME_DIR", scratch.path("").c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    {
        ListeningSocket compositor(scratch.path("wayland-7"));
        auto first = choose_display();
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(qpa(), "wayland");
        // The restart, with the same environment.
        auto restarted = choose_display();
        ASSERT_TRUE(restarted) << restarted.error().message();
        EXPECT_NE(restarted->reason.find("the session offers Wayland alone"), std::string::npos) << restarted->reason;
        EXPECT_EQ(qpa(), "wayland");
    }
    // The compositor has gone and an X display is offered (not answering here): a fresh choice
    // looks at both, where the inherited value would have looked at Wayland alone.
    ::setenv("DISPLAY", k_silent_x, 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-gone", 1);
    auto none = choose_display();
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("the X display \":917\" does not answer"), std::string::npos)
        << none.error().message();

    // The user's own value, set over the program's, holds at every start.
    ::setenv("WAYLAND_DISPLAY", "wayland-8", 1);
    ListeningSocket compositor(scratch.path("wayland-8"));
    auto own = choose_display();
    ASSERT_TRUE(own) << own.error().message();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (int start = 0; start < 2; ++start) {
        auto users = choose_display();
        ASSERT_TRUE(users) << users.error().message();
        EXPECT_EQ(users->reason, "QT_QPA_PLATFORM=offscreen is set");
        EXPECT_EQ(qpa(), "offscreen");
    }
}

}  // namespace
}  // namespace belvarro::platform
