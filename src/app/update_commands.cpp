// check_for_updates and install_update. This build carries no updater: both say so instead of
// pretending that no update exists.

#include "app/commands.h"

namespace belvarro::app {

namespace {
const char* const k_no_updater = "Updates are not available in this build";
}

runtime::Task<Reply> check_for_updates() { co_return Error(k_no_updater); }

runtime::Task<Reply> install_update() { co_return Error(k_no_updater); }

}  // namespace belvarro::app
