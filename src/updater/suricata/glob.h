// Shell-style glob patterns over names: "*" any run of characters, "?" one
// character, "[...]" a class with ranges and "^" (or "!") for negation, "\"
// escaping the next character. The whole name must match.
#pragma once

#include <string_view>

#include "lib/util/error.h"

namespace tavrin::updater::suricata::glob {

// Checks the pattern's syntax; the error is "syntax error in pattern".
util::Status Validate(std::string_view pattern);

// Whether the name matches; a malformed pattern matches nothing.
bool Match(std::string_view pattern, std::string_view name);

}  // namespace tavrin::updater::suricata::glob
