#include "lib/vxsync/periodic.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/logctl/logger.h"
#include "lib/vxsync/pool.h"

namespace tavrin::vxsync {

namespace {

using Clock = std::chrono::steady_clock;

class periodicTask;
// The task whose loop runs on the calling thread, if any.
thread_local const periodicTask* running_task = nullptr;

class periodicTask final : public PeriodicTask {
 public:
  periodicTask(std::chrono::nanoseconds interval, std::function<void()> fn, bool first_at_once)
      : interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(1)),
        first_at_once_(first_at_once),
        fn_(std::move(fn)) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~periodicTask() override {
    if (running_task == this) {
      // Destroyed by its own function: nothing may wait for this thread.
      thread_.request_stop();
      thread_.detach();
      return;
    }
    Stop();
  }

  void Stop() override {
    thread_.request_stop();
    // Called by the function itself: the loop ends when the call returns; a
    // later Stop or the destructor joins. The test reads no state of
    // thread_, which another caller's join may be changing.
    if (running_task == this) return;
    std::lock_guard g(stop_mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(std::stop_token st) {
    running_task = this;
    BlockControlSignals();
    NameThisThread("periodic");
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = first_at_once_ ? Clock::now() : Clock::now() + interval_;
    for (;;) {
      {
        std::unique_lock l(mu);
        // Answers true only when stop was asked for.
        if (cv.wait_until(l, st, next, [] { return false; }) || st.stop_requested()) return;
      }
      try {
        fn_();
      } catch (const std::exception& e) {
        logctl::Errorf("periodic task failed: %v", e.what());
      } catch (...) {
        logctl::Errorf("periodic task failed with an unknown exception");
      }
      next += interval_;
      auto now = Clock::now();
      if (next <= now) {
        // One pending tick fires at once; the ones after it keep the grid.
        auto missed = (now - next) / interval_;
        next += missed * interval_;
      }
    }
  }

  const std::chrono::nanoseconds interval_;
  const bool first_at_once_;
  std::function<void()> fn_;
  std::mutex stop_mu_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<PeriodicTask> StartPeriodicTask(std::chrono::nanoseconds interval, std::function<void()> fn) {
  return std::make_unique<periodicTask>(interval, std::move(fn), false);
}

std::unique_ptr<PeriodicTask> StartPeriodicTaskNow(std::chrono::nanoseconds interval, std::function<void()> fn) {
  return std::make_unique<periodicTask>(interval, std::move(fn), true);
}

}  // namespace tavrin::vxsync
