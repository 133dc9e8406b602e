#include "app/fatal.h"
#include "app/run.h"
#include "common/log.h"
#include "platform/display.h"
#include "platform/library.h"
#include "platform/platform.h"
#include "platform/update_install.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

namespace belvarro::app {

namespace {

// How long the module's load waits for the link to have its network thread. While the dynamic
// loader maps and relocates the module's libraries it holds a lock that every new thread needs,
// so a link that got there second would wait out the whole load. A link stuck before that point
// costs the windows no more than this.
constexpr auto k_link_head_start = std::chrono::milliseconds(250);

void open_log_file() {
    auto data = platform::local_app_data_dir();
    if (!data) {
        log::warn(log::k_app, "The log file could not be opened: {}", data.error().message());
        return;
    }
    if (!log::init_default_file_sink(data->string())) {
        log::warn(log::k_app, "The log file could not be opened in {}", data->string());
    }
}

// Starts the link (start_before_ui). The future is ready once the link's network thread runs, and
// at once when no link was started: the only promise then goes with the starter, unset.
std::pair<Startup, std::future<void>> start_link_first() {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> ready = started->get_future();
    Startup startup = start_before_ui([started = std::move(started)](LinkStart link) {
        link.network_started = [started] { started->set_value(); };
        start_link_task(std::move(link));
    });
    return {std::move(startup), std::move(ready)};
}

// A start of a version that cannot start: after an update, the version selected before is
// selected again, so that the next start runs it; then the fatal error as before.
[[noreturn]] void cannot_start(const std::filesystem::path& exe, const std::string& why) {
    auto back = platform::go_back(exe);
    if (!back) {
        log::error(log::k_app, "Version {} could not start, and {}", exe.parent_path().filename().string(),
                   back.error().message());
    } else if (*back) {
        log::error(log::k_app, "Version {} could not start; version {} is selected again and runs at the next start",
                   exe.parent_path().filename().string(), **back);
    }
    fatal("error while running application: " + why);
}

}  // namespace

void launch(int argc, char** argv) {
    // Before anything reads a file: a start at sign-in names the folder of the user's files.
    if (Status entered = platform::enter_start_folder(); !entered) {
        std::fprintf(stderr, "Failed to enter the start folder: %s\n", entered.error().message().c_str());
    }
    open_log_file();

    // Everything the windows need is asked for before the link announces the device: a start that
    // would end here must not leave Home Assistant a device that comes and drops.
    auto display = platform::choose_display();
    if (!display) fatal("error while running application: " + display.error().message());
    log::info(log::k_app, "Display system: {} ({})", display->system, display->reason);
    if (!display->limits.empty()) log::warn(log::k_app, "On {} {}", display->system, display->limits);
    // The module of this very version: an installed copy's `current` may name another by now.
    auto exe = platform::running_executable_path();
    if (!exe) fatal("error while running application: " + exe.error().message());
    const auto module = exe->parent_path() / platform::interface_module_name();
    if (Status usable = platform::check_library(module, k_interface_entry); !usable)
        cannot_start(*exe, usable.error().message());

    auto [startup, link_ready] = start_link_first();
    (void)link_ready.wait_for(k_link_head_start);

    auto entry = platform::load_library_function(module, k_interface_entry);
    if (!entry) cannot_start(*exe, entry.error().message());
    platform::confirm_start(*exe);
    reinterpret_cast<InterfaceEntry>(*entry)(argc, argv, &startup);
    end_process(0);  // the entry never returns
}

}  // namespace belvarro::app
