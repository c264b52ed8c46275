// A replaceable one-shot timer.
#pragma once

#include <chrono>
#include <memory>

#include "lib/util/timefmt.h"
#include "lib/vxsync/channel.h"

namespace tavrin::timeapi {

class Timer {
 public:
  virtual ~Timer() = default;
  // Receives the time of expiry once per firing (capacity 1; a firing while a
  // value is still waiting is dropped).
  virtual vxsync::Channel<util::TimePoint>& C() = 0;
  // Arms the timer to fire `d` from now; answers whether it was still pending.
  virtual bool Reset(std::chrono::nanoseconds d) = 0;
  // Disarms the timer; answers whether it was still pending. A value already
  // delivered stays in C.
  virtual bool Stop() = 0;
};

// A timer that fires once, `d` from now. All timers share one timer thread.
std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d);

}  // namespace tavrin::timeapi
