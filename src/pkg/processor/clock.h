// The time source of the file-source background work: what the job records
// are stamped with and what the scheduler waits on. Tests put a clock of
// their own in its place (testsupport/manualclock.h).
#pragma once

#include <memory>
#include <stop_token>

#include "lib/util/timefmt.h"

namespace tavrin::pkg::processor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual util::TimePoint Now() = 0;
  // Waits until the time has come; false when `st` asked to stop first.
  virtual bool WaitUntil(util::TimePoint at, std::stop_token st) = 0;
};

// The system clock (its waits measured on the monotonic clock).
std::shared_ptr<Clock> SystemClock();

}  // namespace tavrin::pkg::processor
