/*
 * Answers one constant display choice without asking the system anything.
 */
#include "platform/display.h"

namespace belvarro::platform {

Result<DisplayChoice> choose_display() { return DisplayChoice{"Windows desktop", "the only one there is", ""}; }

}  // namespace belvarro::platform
