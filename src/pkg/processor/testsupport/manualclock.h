// A clock the test moves; it also tells when the scheduler is waiting again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/processor/clock.h"

namespace tavrin::pkg::processor::testsupport {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(util::TimePoint start) : now_(start) {}
  util::TimePoint Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  bool WaitUntil(util::TimePoint at, std::stop_token st) override {
    std::unique_lock l(mu_);
    ++waiting_;
    waiting_for_ = at;
    cv_.notify_all();
    cv_.wait(l, st, [&] { return now_ >= at; });
    --waiting_;
    return !st.stop_requested();
  }
  // Moves the time on (for clocks nobody waits on).
  void Move(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    now_ += std::chrono::duration_cast<util::TimePoint::duration>(d);
    cv_.notify_all();
  }
  // Moves the time on and waits until the waiter has done what was due and
  // waits again (for a later time); false after a bound only a hang reaches.
  bool Advance(std::chrono::nanoseconds d) {
    std::unique_lock l(mu_);
    now_ += std::chrono::duration_cast<util::TimePoint::duration>(d);
    cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return waiting_ > 0 && waiting_for_ > now_; });
  }
  bool WaitIdle() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return waiting_ > 0 && waiting_for_ > now_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  util::TimePoint now_;
  int waiting_ = 0;
  util::TimePoint waiting_for_{};
};

}  // namespace tavrin::pkg::processor::testsupport
