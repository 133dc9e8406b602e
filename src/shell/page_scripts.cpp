/*
 * Copies the name and source of each built-in script, in the order of the generated data, into a
 * fresh list for the caller.
 */
#include "shell/page_scripts.h"

#include <string_view>
#include <utility>

namespace belvarro::shell {

// Generated from js/*.js at build time.
std::vector<std::pair<std::string_view, std::string_view>> builtin_page_scripts_data();

std::vector<PageScript> builtin_page_scripts() {
    std::vector<PageScript> out;
    for (const auto& [name, source] : builtin_page_scripts_data()) out.push_back({name, source});
    return out;
}

}  // namespace belvarro::shell
