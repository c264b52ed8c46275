// The clock the audit tests move (the shared fake clock) and times from
// their text.
#pragma once

#include <string_view>

#include "lib/timeapi/testsupport/fakeclock.h"
#include "security/audit/logger.h"

namespace tavrin::security::audit::testsupport {

// A point in time from its RFC 3339 text.
inline util::TimePoint At(std::string_view rfc3339) { return util::ParseRFC3339(rfc3339).value(); }

using timeapi::testsupport::FakeClock;

}  // namespace tavrin::security::audit::testsupport
