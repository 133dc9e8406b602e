#pragma once

namespace belvarro::app_config {

// "MAJOR.MINOR.PATCH": what the version command answers and what update checks compare against.
const char* program_version();

}  // namespace belvarro::app_config
