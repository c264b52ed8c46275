// Process-wide settings taken from the environment during configuration
// loading.
#pragma once

namespace tavrin::globals {

// When TAVRIN_LOG_HEADER is set and non-empty, its value becomes the header
// template of the process-wide logger.
void LoadEnvVars();

}  // namespace tavrin::globals
