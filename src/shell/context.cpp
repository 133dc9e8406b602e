/*
 * Joins the three version numbers with dots: 1, 2, 3 give "1.2.3".
 */
#include "shell/context.h"

namespace belvarro::shell {

std::string SemVer::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace belvarro::shell
