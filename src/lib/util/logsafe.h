// Request targets fit for log lines.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::util {

// The value of every query parameter that carries a credential ("token") is
// replaced by "REDACTED"; the rest stays as sent.
std::string LogSafeTarget(std::string_view target);

}  // namespace tavrin::util
