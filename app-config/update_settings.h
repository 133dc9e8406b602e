#pragma once

// The self-update plug-in's settings, from the build settings BELVARRO_UPDATE_ENDPOINT,
// BELVARRO_UPDATE_PUBKEY and BELVARRO_UPDATE_CA_FILE (app-config/CMakeLists.txt): one source
// generated per set of settings, so a build for another feed changes only this object.

#include <nlohmann/json.hpp>

namespace belvarro::app_config {

// {"endpoints": [...], "pubkey": "...", "ca": "<PEM>" when the build names a CA}.
nlohmann::json update_plugin_settings();

}  // namespace belvarro::app_config
