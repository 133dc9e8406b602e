#pragma once

// Building and running the application: the program hands the shell its context, the plug-ins,
// the setup hook, the command handler and the window-event hook, then runs it.
//
//   auto code = shell::Builder(app_config::build_app_context())
//                   .plugin_log().plugin_dialog().plugin_process().plugin_updater()
//                   .setup(...).invoke_handler(...).on_window_event(...)
//                   .run(argc, argv);
//
// run() creates the window "main" (hidden) and the tray icon "main-tray" (no menu yet) from the
// context, then calls the setup hook on the UI thread, then runs the event loop until
// AppHandle::exit(code) or until the last window has closed (exit code 0). A setup hook that
// fails ends run() with that error, unchanged, and no window is left. run() answers
// an error only when the application could not be built (no display, a configured window could
// not be made) or setup failed; otherwise the exit code.
//
// Window events raised before setup has returned are delivered after it.
// The AppHandle given to the hooks stays valid while the Builder lives; once the loop has ended
// its requests and queries answer an error.

#include "common/result.h"
#include "shell/context.h"
#include "shell/local_images.h"
#include "shell/shell.h"

#include <functional>
#include <memory>

namespace belvarro::shell {

class Builder {
public:
    explicit Builder(Context context);
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // The plug-ins, registered in this order.
    Builder& plugin_log();
    Builder& plugin_dialog();
    Builder& plugin_process();
    Builder& plugin_updater();

    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_window_event(WindowEventHook hook);
    // Toast windows may load the local image files this gate names, under the asset address;
    // without a gate no local file is served to any page.
    Builder& local_images(LocalImageGate gate);

    Result<int> run(int argc, char** argv);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace belvarro::shell
