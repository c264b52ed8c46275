#include "lib/timeapi/clock.h"

#include <condition_variable>
#include <mutex>

namespace tavrin::timeapi {

namespace {

class SystemClockImpl : public Clock {
 public:
  util::TimePoint Now() override { return util::Clock::now(); }
  bool SleepUntil(util::TimePoint deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // Waits against the wall clock, so a clock step still ends the wait at
    // the right calendar moment.
    return !cv.wait_until(l, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace tavrin::timeapi
