// The wall clock as long-running tasks see it (the audit file's rotation,
// the file-source scheduler); tests put a clock they move in its place
// (lib/timeapi/testsupport/fakeclock.h).
#pragma once

#include <memory>
#include <stop_token>

#include "lib/util/timefmt.h"

namespace tavrin::timeapi {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual util::TimePoint Now() = 0;
  // Waits until Now() reaches the deadline: false when `stop` asked first.
  virtual bool SleepUntil(util::TimePoint deadline, std::stop_token stop) = 0;
};

// The system's clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace tavrin::timeapi
