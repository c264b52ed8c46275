// Duration: the JSON form of time spans in the configuration file (intervals,
// lifetimes, time-outs). Written as "1h30m0s"; read from a number of
// nanoseconds or from a text such as "90m", "1.5s" or "2d3h".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::util {

inline const Error errorInvalidDuration = Error::Sentinel("invalid duration");

// Reads the text form of a span with an optional leading day part: "7d",
// "1.5d", "2d3h30m", "90m", "-2m", "0". Fails with errorInvalidDuration.
Result<std::chrono::nanoseconds> ParseDurationWithDays(std::string_view text);

class Duration {
 public:
  constexpr Duration() = default;
  constexpr Duration(std::chrono::nanoseconds d) : ns_(d.count()) {}  // NOLINT: implicit by design

  constexpr std::chrono::nanoseconds value() const { return std::chrono::nanoseconds(ns_); }
  constexpr int64_t count() const { return ns_; }
  constexpr operator std::chrono::nanoseconds() const { return value(); }  // NOLINT
  friend constexpr bool operator==(Duration, Duration) = default;

  // "1h30m0s", "1.5s", "100ms", "0s".
  std::string String() const;
  // The JSON string of String().
  std::string MarshalJSON() const;
  // From one JSON value: a number (nanoseconds, fraction cut off) or a
  // string; anything else is errorInvalidDuration, malformed JSON the
  // reader's error. On failure the value is unchanged.
  Status UnmarshalJSON(std::string_view json);

 private:
  int64_t ns_ = 0;
};

}  // namespace tavrin::util
