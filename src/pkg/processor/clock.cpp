/*
 * Implements Clock on the system's time and shares one instance among its callers.
 */
#include "pkg/processor/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::pkg::processor {

namespace {

class systemClock final : public Clock {
 public:
  util::TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(util::TimePoint at, std::stop_token st) override {
    // Wall time is read once here and becomes a steady deadline, so a later system clock change
    // does not move a wait already begun.
    auto left = at - std::chrono::system_clock::now();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait_until(l, st, deadline, [] { return false; });
    return !st.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace tavrin::pkg::processor
