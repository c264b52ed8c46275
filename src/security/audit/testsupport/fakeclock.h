// A clock that stands still until the test moves it, and that tells the test
// when the rotation task has gone to sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "security/audit/logger.h"

namespace tavrin::security::audit::testsupport {

// A point in time from its RFC 3339 text.
inline util::TimePoint At(std::string_view rfc3339) { return util::ParseRFC3339(rfc3339).value(); }

class FakeClock : public audit::Clock {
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

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  util::TimePoint now_;
  std::optional<util::TimePoint> sleeping_until_;
};

}  // namespace tavrin::security::audit::testsupport
