// The program's version, alone in its file: an executable may link its own definition in place of
// this one (the update tests build the program once more as a newer version).

#include "app-config/version.h"

namespace belvarro::app_config {

const char* program_version() { return "0.1.3"; }

}  // namespace belvarro::app_config
