#include "app/run.h"

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/fatal.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "app-config/permissions.h"
#include "common/log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "shell/builder.h"
#include "shell/context.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace belvarro::app {

namespace {

// The context is built on a thread of its own so that its stack is the same everywhere: the
// starting thread's is whatever the OS gives (1 MiB on Windows, `ulimit -s` on Linux), and building
// the context (the embedded page table, the permission lists) must not depend on it.
constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

struct ContextBuild {
    std::optional<shell::Context> context;
    std::string failure;
};

void build_context(ContextBuild& build) {
    try {
        build.context.emplace(app_config::context_builder_thread());
    } catch (const std::exception& e) {
        build.failure = e.what();
    } catch (...) {
        build.failure = "unknown exception";
    }
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::Context context_on_big_stack() {
    ContextBuild build;
    if (!platform::run_on_thread_with_stack(k_context_stack_size, [&] { build_context(build); })) {
        fatal("unable to create thread with 8MiB stack");
    }
    if (!build.context) {
        std::fprintf(stderr, "The application context failed during creation: %s\n", build.failure.c_str());
        std::fflush(stderr);
        std::_Exit(k_fatal_exit_status);
    }
    return std::move(*build.context);
}

}  // namespace

void run(int argc, char** argv, Startup& startup) {
    shell::Context context = context_on_big_stack();
    auto own_commands = app_config::own_command_table(k_command_names);
    if (!own_commands) {
        // Only a broken build gets here: the lists are constant data.
        std::fprintf(stderr, "The application context failed during creation: %s\n",
                     own_commands.error().message().c_str());
        std::fflush(stderr);
        std::_Exit(k_fatal_exit_status);
    }
    set_command_permissions(std::move(*own_commands));

    bool setup_failed = false;
    AppState& state = startup.state;
    // The shell's handle stays valid while its Builder lives, and the run time's tasks keep it by
    // reference (the toast tasks, the link's requests, command bodies), some of them past the end
    // of the event loop. So the Builder lives until the process ends (neither end_process nor fatal
    // returns): a task that wakes after the loop gets the shell's error, never freed memory.
    shell::Builder builder(std::move(context));
    auto result = builder
                      .plugin_log()
                      .plugin_dialog()
                      .plugin_process()
                      .plugin_updater()
                      .setup([&setup_failed, &startup](shell::AppHandle& app) {
                          Status status = setup(app, startup);
                          if (!status) setup_failed = true;
                          return status;
                      })
                      .invoke_handler([&state](shell::AppHandle& app, shell::Invocation invocation) {
                          invoke_handler(app, state, std::move(invocation));
                      })
                      .on_window_event([&state](shell::AppHandle& app, const std::string& label,
                                                const shell::WindowEvent& event) {
                          on_window_event(app, state, label, event);
                      })
                      .local_images(profile_names_image)
                      .run(argc, argv);
    if (!result) {
        if (setup_failed) {
            fatal("Failed to setup app: error encountered during setup hook: " + result.error().message());
        }
        fatal("error while running application: " + result.error().message());
    }
    end_process(*result);
}

}  // namespace belvarro::app

extern "C" void belvarro_run_interface(int argc, char** argv, belvarro::app::Startup* startup) {
    belvarro::app::run(argc, argv, *startup);
}
