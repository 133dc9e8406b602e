// What the shell reads of the X server through Qt's own connection, on a real Xvfb.

#include "shell/qt/x11.h"

#include <QGuiApplication>
#include <QRect>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace belvarro::shell_test {
void keep_loaded_libraries();  // sanitizer_options.cpp
}

namespace belvarro::shell::qt {
namespace {

// The work area is the one of the screen the program is on: a server of two screens of other
// sizes, each with a work area of its own on its root window (no window manager), and the
// program on the second (DISPLAY=:N.1).
TEST(X11WorkArea, IsTheOneOfTheProgramsOwnScreen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                     "-screen", "1", "800x600x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t xvfb = -1;
    ASSERT_EQ(::posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, argv.data(), environ), 0) << "Xvfb is needed";
    ::close(fds[1]);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{xvfb};
    std::string number;
    for (char c = 0; c != '\n';) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0 || ::read(fds[0], &c, 1) != 1) break;
        if (c != '\n') number += c;
    }
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb wrote no display number within 30 s";

    for (const auto& [screen, area] : {std::pair{"0", "0, 0, 1280, 760"}, std::pair{"1", "0, 30, 800, 540"}}) {
        const std::string set = "timeout 10 xprop -display :" + number + "." + screen +
                                " -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '" + area + "'";
        ASSERT_EQ(std::system(set.c_str()), 0) << set;
    }
    ::setenv("DISPLAY", (":" + number + ".1").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "shell_x11_test";
    char* app_argv[] = {name, nullptr};
    QGuiApplication app(argc, app_argv);
    shell_test::keep_loaded_libraries();  // what Qt's start loaded, as the shell's test keeps it
    EXPECT_EQ(x11::work_area(QRect(0, 0, 800, 600)), QRect(0, 30, 800, 540));
}

}  // namespace
}  // namespace belvarro::shell::qt
