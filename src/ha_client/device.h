#pragma once

// The PC's identity towards Home Assistant: its host name and the device id made from it.

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace belvarro::ha_client {

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode lower-case mapping of a whole UTF-8 text (İ gives i̇, a word-final Σ gives ς).
std::string unicode_lower(std::string_view utf8);

// "pc_" + the host name lower-cased, every blank replaced by "_": "Office PC" gives pc_office_pc.
std::string make_device_id(std::string_view host_name);

// The file, in the program's local data folder, that keeps this installation's part of the MQTT
// client id.
inline constexpr const char* k_client_id_file = "mqtt_client_id";

// The MQTT client id: the device id in its Home Assistant form, "-" and an id made once per
// installation and kept in `folder`/k_client_id_file, so two PCs with one host name do not throw
// each other off the broker (topics and the device id stay as they are). A file that cannot be
// read or holds something else is reported and left alone; this run then uses a fresh id.
std::string installation_client_id(std::string_view device_id, const std::filesystem::path& folder);

// installation_client_id in the program's local data folder.
std::string installation_client_id(std::string_view device_id);

// The host name as the system reports it, made valid UTF-8. Error "Failed to get hostname" with
// the system's error as its cause.
Result<std::string> read_host_name();

}  // namespace belvarro::ha_client
