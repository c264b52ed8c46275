// Text forms of durations and points in time shared by messages, logs and
// stored records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::util {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::system_clock::time_point;

// "72h3m0.5s", "1.5s", "500ms", "1µs", "0s" (the classic Go duration form).
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads the same form: a sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an
// optional sign: "300ms", "-1.5h", "2h45m". "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// RFC 3339 with nanoseconds, trailing zeros of the fraction removed, in UTC:
// "2026-12-16T19:14:20.123456789Z".
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 with seconds only: "2026-12-16T19:14:20Z".
std::string FormatRFC3339(TimePoint t);
// Parses RFC 3339 with an optional fraction and a "Z" or numeric offset.
Result<TimePoint> ParseRFC3339(std::string_view text);

// "2026-12-16 19:14:20.123456789 +0000 UTC" (fraction without trailing zeros).
std::string FormatGoTime(TimePoint t);

}  // namespace tavrin::util
