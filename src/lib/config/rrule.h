// Strict checking of the recurrence rules of sensor-update schedule windows.
#pragma once

#include <string_view>

#include "lib/util/error.h"

namespace tavrin::config {

// Accepts a recurrence set ("DTSTART;TZID=Zone:YYYYMMDDTHHMMSS" followed by
// RRULE, RDATE and EXDATE lines) whose rule is WEEKLY or MONTHLY with an
// explicit INTERVAL, at least one BYHOUR and at least one BYMINUTE. The first
// failed check is the error; success is true.
util::Result<bool> ValidateStrictRRule(std::string_view text);

}  // namespace tavrin::config
