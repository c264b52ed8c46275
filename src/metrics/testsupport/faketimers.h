// Timers on a clock that stands still until the test moves it: moving it
// runs the callbacks that came due, in time order, on the test's thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/ticker.h"

namespace tavrin::metrics::testsupport {

class FakeTimers final : public Timers {
 public:
  explicit FakeTimers(util::TimePoint start) : now_(start) {}

  util::TimePoint Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  std::shared_ptr<TimerHandle> At(util::TimePoint at, std::function<void()> fn) override {
    auto h = std::make_shared<Handle>();
    std::lock_guard g(mu_);
    h->owner = this;
    h->key = seq_++;
    due_.emplace(std::make_pair(at, h->key), std::move(fn));
    cv_.notify_all();
    return h;
  }

  // Moves the clock to `t`, running every callback due by then (also those
  // that the callbacks arm for times up to `t`).
  void Set(util::TimePoint t) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard g(mu_);
        auto it = due_.begin();
        if (it == due_.end() || it->first.first > t) {
          now_ = t;
          return;
        }
        if (it->first.first > now_) now_ = it->first.first;
        fn = std::move(it->second);
        due_.erase(it);
      }
      fn();
    }
  }
  void Advance(std::chrono::nanoseconds d) { Set(Now() + std::chrono::duration_cast<util::TimePoint::duration>(d)); }

  // The earliest time a callback waits for, if any.
  std::optional<util::TimePoint> NextDue() {
    std::lock_guard g(mu_);
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first.first;
  }
  // Waits (up to a bound only a hang reaches) until a callback waits for `t`.
  bool WaitForDue(util::TimePoint t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] {
      for (const auto& [k, fn] : due_)
        if (k.first == t) return true;
      return false;
    });
  }
  size_t Pending() {
    std::lock_guard g(mu_);
    return due_.size();
  }

 private:
  struct Handle final : TimerHandle {
    FakeTimers* owner = nullptr;
    uint64_t key = 0;
    void Cancel() override { owner->CancelKey(key); }
  };
  void CancelKey(uint64_t key) {
    std::lock_guard g(mu_);
    std::erase_if(due_, [&](const auto& e) { return e.first.second == key; });
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  util::TimePoint now_;
  uint64_t seq_ = 0;
  std::map<std::pair<util::TimePoint, uint64_t>, std::function<void()>> due_;
};

}  // namespace tavrin::metrics::testsupport
