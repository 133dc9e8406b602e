#pragma once

namespace belvarro::app {

// The program: builds the application context on its own 8 MiB thread, builds the shell with its
// plug-ins (log, dialog, process) and hooks (setup, invoke_handler, on_window_event) and runs the
// event loop. Never returns: the process ends with the loop's exit status, or with status 101
// after a fatal error (context, application build or set-up failed).
[[noreturn]] void run(int argc, char** argv);

}  // namespace belvarro::app
