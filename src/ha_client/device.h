#pragma once

// The PC's identity towards Home Assistant: its host name and the device id made from it.

#include "common/result.h"

#include <string>
#include <string_view>

namespace belvarro::ha_client {

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode lower-case mapping of a whole UTF-8 text (İ gives i̇, a word-final Σ gives ς).
std::string unicode_lower(std::string_view utf8);

// "pc_" + the host name lower-cased, every blank replaced by "_": "Office PC" gives pc_office_pc.
std::string make_device_id(std::string_view host_name);

// The host name as the system reports it, made valid UTF-8. Error "Failed to get hostname" with
// the system's error as its cause.
Result<std::string> read_host_name();

}  // namespace belvarro::ha_client
