#pragma once

// The "updater" plug-in: builds an updater from the application context's "updater" settings
// (the feed endpoint, the public key and the feed's CA certificates, all build settings) and the
// running program's version and executable.

#include "shell/context.h"
#include "shell/updater/updater.h"

namespace belvarro::shell::updater {

Result<Updater> updater_from_context(const Context& context);

}  // namespace belvarro::shell::updater
