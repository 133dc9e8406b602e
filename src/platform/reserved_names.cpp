/*
 * Tells whether a host name is "invalid" or ends in that label, whatever its letter case and with
 * one trailing dot ignored.
 */
#include "platform/network.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace belvarro::platform {

bool is_reserved_invalid_host(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the absolute form names the same host
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view k_label = "invalid";
    if (name == k_label) return true;
    // The dot keeps the match to whole labels: "a.invalid" passes, "notinvalid" does not.
    return name.size() > k_label.size() && name.compare(name.size() - k_label.size(), k_label.size(), k_label) == 0 &&
           name[name.size() - k_label.size() - 1] == '.';
}

}  // namespace belvarro::platform
