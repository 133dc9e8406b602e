#pragma once

// The two halves of the process. The executable (launch) opens the log, starts the link and then
// loads the interface module, whose entry (run) builds and runs the shell. The module's undefined
// symbols are the executable's: both halves share one log, one run time and one AppState.

#include "app/start.h"
#include "platform/library.h"

// The interface module's entry: run, for the executable to call.
extern "C" [[noreturn]] void belvarro_run_interface(int argc, char** argv, belvarro::app::Startup* startup);

namespace belvarro::app {

// The process's start: enters the start folder, refuses a start without a display, opens the log
// file (its once-only size test), starts the link (start_before_ui), loads the interface module
// beside the executable and calls its entry. Never returns; a module that cannot be loaded is a
// fatal error.
[[noreturn]] void launch(int argc, char** argv);

// The program: builds the application context on its own 8 MiB thread, builds the shell with its
// plug-ins (log, dialog, process) and hooks (setup, invoke_handler, on_window_event) and runs the
// event loop. Never returns: the process ends with the loop's exit status, or with status 101
// after a fatal error (context, application build or set-up failed).
[[noreturn]] void run(int argc, char** argv, Startup& startup);

// The interface module's entry, found by this name.
inline constexpr const char* k_interface_entry = platform::k_interface_entry;
using InterfaceEntry = decltype(&belvarro_run_interface);

}  // namespace belvarro::app
