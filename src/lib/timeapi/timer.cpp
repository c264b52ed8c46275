/*
 * Implements the one-shot timers on a single detached thread that sleeps until the earliest entry
 * of an ordered map is due. Arming, disarming and firing all change the map and the pending flags
 * under one mutex, so each armed entry is either fired or disarmed, not both. Deadlines use the
 * steady clock, while the value delivered on the channel is wall-clock time.
 */
#include "lib/timeapi/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/vxsync/pool.h"

namespace tavrin::timeapi {

namespace {

using Clock = std::chrono::steady_clock;

struct TimerState {
  vxsync::Channel<util::TimePoint> c{1};
  bool pending = false;  // guarded by the service's mutex
  // Meaningful only while pending is true. Multimap iterators survive changes to other entries, so
  // disarming needs no search.
  std::multimap<Clock::time_point, std::shared_ptr<TimerState>>::iterator slot;
};

// One thread that fires every timer of the process.
class TimerService {
 public:
  static TimerService& Get() {
    // Never deleted, because the detached thread keeps using it.
    static TimerService* s = new TimerService();  // lives until exit
    return *s;
  }

  // Answers whether it was pending.
  bool Arm(const std::shared_ptr<TimerState>& t, std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    // The old entry must go first, or re-arming would leave two entries and fire twice.
    bool was = DisarmLocked(*t);
    t->pending = true;
    t->slot = due_.emplace(Clock::now() + d, t);
    // The new deadline may be earlier than the one being waited for.
    cv_.notify_one();
    return was;
  }

  bool Disarm(TimerState& t) {
    std::lock_guard g(mu_);
    return DisarmLocked(t);
  }

 private:
  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  bool DisarmLocked(TimerState& t) {
    if (!t.pending) return false;
    due_.erase(t.slot);
    t.pending = false;
    return true;
  }

  void Run() {
    vxsync::BlockControlSignals();
    vxsync::NameThisThread("timers");
    std::unique_lock l(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = due_.begin()->first;
      if (Clock::now() < when) {
        // The lock is released during the wait, so the loop looks up the earliest entry afresh
        // afterwards.
        cv_.wait_until(l, when);
        continue;
      }
      // This copy keeps the state alive after its map entry is erased.
      auto t = due_.begin()->second;
      due_.erase(due_.begin());
      t->pending = false;
      t->c.TryOffer(util::Clock::now());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<TimerState>> due_;
};

class osTimer final : public Timer {
 public:
  explicit osTimer(std::chrono::nanoseconds d) : s_(std::make_shared<TimerState>()) { TimerService::Get().Arm(s_, d); }
  ~osTimer() override { Stop(); }
  vxsync::Channel<util::TimePoint>& C() override { return s_->c; }
  bool Reset(std::chrono::nanoseconds d) override { return TimerService::Get().Arm(s_, d); }
  bool Stop() override { return TimerService::Get().Disarm(*s_); }

 private:
  std::shared_ptr<TimerState> s_;
};

}  // namespace

std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d) { return std::make_unique<osTimer>(d); }

}  // namespace tavrin::timeapi
