// The admission of software-sensor connection requests: a token bucket of
// one token refilled at a fixed rate, taken by reservation. A request is
// told at once how long it has to wait for its admission, or that it would
// wait too long (and then takes nothing), so admissions come one interval
// apart in arrival order.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_second` admissions a second; the bucket starts full.
  RateLimiter(double per_second, Clock::time_point now)
      : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second))),
        next_(now) {}

  // The wait before this request's admission, or none when it would be
  // later than `max_wait` from now.
  std::optional<Clock::duration> Reserve(Clock::time_point now, Clock::duration max_wait) {
    std::lock_guard g(mu_);
    const auto at = std::max(now, next_);
    if (at - now > max_wait) return std::nullopt;
    next_ = at + interval_;
    return at - now;
  }

 private:
  std::mutex mu_;
  const Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
