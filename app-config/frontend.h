#pragma once

// The front end's files as this build embedded them (generated from ui/dist).

#include "shell/assets.h"

#include <span>
#include <string>
#include <vector>

namespace belvarro::app_config {

std::span<const shell::EmbeddedFile> frontend_files();
std::vector<std::string> frontend_script_hashes();
// True when ui/dist was missing at build time and a placeholder entry page was embedded.
bool frontend_is_placeholder();

}  // namespace belvarro::app_config
