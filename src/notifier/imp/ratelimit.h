// The per-channel send limits: at most a number of sends in any sliding
// minute and in any sliding hour. A batch counts as one send.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "notifier/imp/timers.h"

namespace tavrin::notifier::imp {

// The admissions of one window, oldest first.
struct SlidingWindow {
  std::chrono::nanoseconds window{};
  int64_t capacity = 0;
  std::deque<SteadyTime> timestamps;

  // Forgets the stamps strictly older than now minus the window: a stamp
  // exactly one window old still counts.
  void cleanup(SteadyTime now);
};

class RateLimiter {
 public:
  // Capacities below 0 admit nothing, as 0 does (the settings refuse them).
  RateLimiter(Timers& timers, int64_t max_per_minute, int64_t max_per_hour);

  // One admission attempt; a refusal records nothing.
  bool Allow();
  // New capacities; the recorded stamps stay, so a lowered limit refuses
  // until enough of them have aged out.
  void UpdateLimits(int64_t max_per_minute, int64_t max_per_hour);

 private:
  Timers& timers_;
  std::mutex mu_;
  SlidingWindow minute_window_;
  SlidingWindow hour_window_;
};

}  // namespace tavrin::notifier::imp
