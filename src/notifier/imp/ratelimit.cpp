/*
 * Admits or refuses sends against two sliding windows behind one mutex. Allow drops expired
 * stamps, then checks the minute before the hour, and stamps both only when both have room.
 */
#include "notifier/imp/ratelimit.h"

namespace tavrin::notifier::imp {

void SlidingWindow::cleanup(SteadyTime now) {
  auto cutoff = now - window;
  while (!timestamps.empty() && timestamps.front() < cutoff) timestamps.pop_front();
}

RateLimiter::RateLimiter(Timers& timers, int64_t max_per_minute, int64_t max_per_hour) : timers_(timers) {
  minute_window_.window = std::chrono::minutes(1);
  hour_window_.window = std::chrono::hours(1);
  UpdateLimits(max_per_minute, max_per_hour);
}

bool RateLimiter::Allow() {
  auto now = timers_.Now();
  std::lock_guard g(mu_);
  minute_window_.cleanup(now);
  // The comparison is signed so that a capacity of -1 refuses even an empty window; as an unsigned
  // number it would admit nearly everything.
  if (static_cast<int64_t>(minute_window_.timestamps.size()) >= minute_window_.capacity) return false;
  hour_window_.cleanup(now);
  if (static_cast<int64_t>(hour_window_.timestamps.size()) >= hour_window_.capacity) return false;
  minute_window_.timestamps.push_back(now);
  hour_window_.timestamps.push_back(now);
  return true;
}

void RateLimiter::UpdateLimits(int64_t max_per_minute, int64_t max_per_hour) {
  std::lock_guard g(mu_);
  minute_window_.capacity = max_per_minute;
  hour_window_.capacity = max_per_hour;
}

}  // namespace tavrin::notifier::imp
