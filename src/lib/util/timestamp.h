// Reading the timestamps that sensors report, and splitting archive member
// paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/util/timefmt.h"

namespace tavrin::util {

// A point in time as read from a sensor's text. `zero` marks the zero point
// in time (January 1 of year 1, UTC): the text fitted no known form. `offset`
// is the zone offset the text was written in, in seconds east of UTC.
struct Timestamp {
  TimePoint time{};
  int offset = 0;
  bool zero = true;

  bool IsZero() const { return zero; }
};

// The first form that fits: RFC 3339; the default printed form
// "2024-03-01 10:00:00.5 +0100 CET" (a trailing " m=..." clock reading is cut
// off); "2024-03-01 10:00:00" as UTC. Otherwise the zero point in time.
Timestamp ParseTimestamp(std::string_view text);

struct PathInfo {
  bool Absolute = false;           // the path began with "/"
  std::vector<std::string> Parts;  // "." parts dropped, empty ones kept
};

PathInfo SplitPathNormalized(std::string_view path);

}  // namespace tavrin::util
