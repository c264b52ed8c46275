/*
 * Hands the environment's header template to the logger; an empty value counts as unset.
 */
#include "lib/globals/globals.h"

#include <cstdlib>

#include "lib/logctl/logger.h"

namespace tavrin::globals {

void LoadEnvVars() {
  const char* header = std::getenv("TAVRIN_LOG_HEADER");
  if (header != nullptr && *header != '\0') logctl::SetHeader(header);
}

}  // namespace tavrin::globals
