#pragma once

// The "updater" plug-in: builds an updater from the application context's "updater" settings
// (the feed endpoint and the public key) and the running program's version and executable.

#include "shell/context.h"
#include "shell/updater/updater.h"

namespace belvarro::shell::updater {

Result<Updater> updater_from_context(const Context& context);

// Whether this build takes test overrides of the feed, the key and the CA from the environment
// (BELVARRO_TEST_UPDATE_ENDPOINT, BELVARRO_TEST_UPDATE_PUBKEY, BELVARRO_TEST_UPDATE_CA_FILE).
// Only a build configured with BELVARRO_UPDATE_TESTING does; scripts/release.sh refuses such a build.
bool test_overrides_compiled_in();

}  // namespace belvarro::shell::updater
