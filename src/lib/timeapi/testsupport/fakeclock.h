// A clock that stands still until the test moves it, and that tells the test
// when the task using it has gone to sleep. One sleeper at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/timeapi/clock.h"

namespace tavrin::timeapi::testsupport {

class FakeClock : public Clock {
 public:
  explicit FakeClock(util::TimePoint start) : now_(start) {}

  util::TimePoint Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  bool SleepUntil(util::TimePoint deadline, std::stop_token stop) override {
    std::unique_lock l(mu_);
    sleeping_until_ = deadline;
    cv_.notify_all();
    bool reached = cv_.wait(l, stop, [&] { return now_ >= deadline; });
    sleeping_until_.reset();
    cv_.notify_all();
    return reached;
  }

  // Moves the clock (sleepers whose deadline passed wake up).
  void Set(util::TimePoint t) {
    std::lock_guard g(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Waits (up to a bound only a hang reaches) until a task sleeps until
  // exactly `deadline`.
  bool WaitForSleeper(util::TimePoint deadline) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return sleeping_until_ == deadline; });
  }
  // Waits until a task sleeps until a time still to come: it has done what
  // was due.
  bool WaitIdle() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return sleeping_until_ && *sleeping_until_ > now_; });
  }
  // Moves the clock on by `d` and waits until the sleeper has done what
  // came due and sleeps again.
  bool Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard g(mu_);
      now_ += std::chrono::duration_cast<util::TimePoint::duration>(d);
      cv_.notify_all();
    }
    return WaitIdle();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  util::TimePoint now_;
  std::optional<util::TimePoint> sleeping_until_;
};

}  // namespace tavrin::timeapi::testsupport
