// Strict checking of the recurrence rules of sensor-update schedule windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"

namespace tavrin::config {

// Accepts a recurrence set ("DTSTART;TZID=Zone:YYYYMMDDTHHMMSS" followed by
// RRULE, RDATE and EXDATE lines) whose rule is WEEKLY or MONTHLY with an
// explicit INTERVAL, at least one BYHOUR and at least one BYMINUTE. The first
// failed check is the error; success is true.
util::Result<bool> ValidateStrictRRule(std::string_view text);

// A recurrence set (RFC 5545): a DTSTART line ("TZID=" zone, "Z" for UTC; a
// time without either is UTC) followed by RRULE, RDATE and EXDATE lines, any
// rule accepted. Iterated through libical.
class RecurrenceSet {
 public:
  static util::Result<RecurrenceSet> Parse(std::string_view text);
  // The first occurrence strictly after `t` that no EXDATE removes, or none
  // when the set has no more.
  std::optional<util::TimePoint> NextAfter(util::TimePoint t) const;

 private:
  std::string zone_;     // "" for UTC
  std::string dtstart_;  // "YYYYMMDDTHHMMSS" or "YYYYMMDD", in the zone
  std::vector<std::string> rules_;
  std::vector<util::TimePoint> rdates_, exdates_;
};

}  // namespace tavrin::config
