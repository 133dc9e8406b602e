// Takes the place of app-config/version.cpp in the newer build that the end-to-end update test
// installs.

#include "app-config/version.h"

namespace belvarro::app_config {

const char* program_version() { return "0.2.0"; }

}  // namespace belvarro::app_config
