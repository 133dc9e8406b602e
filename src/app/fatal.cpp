#include "app/fatal.h"

#include "common/log.h"

#include <cstdio>
#include <cstdlib>

namespace belvarro::app {

void end_process(int status) {
    // The run time's workers may still be inside tasks, some waiting on a UI thread that has
    // stopped: neither join them nor run static destructors behind them. Every log record is
    // flushed as it is written, and files are replaced atomically, so nothing is half-written.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void fatal(const std::string& message) {
    log::error(log::k_app, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(k_fatal_exit_status);
}

}  // namespace belvarro::app
