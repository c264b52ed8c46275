// Time and delayed calls of the notifier: the batchers' age limit and the
// rate limiters' windows and retries. Both read a monotonic clock, so a change
// of the wall clock neither releases a batch early nor empties a window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tavrin::vxsync {
class IoPool;
}

namespace tavrin::notifier::imp {

using SteadyTime = std::chrono::steady_clock::time_point;

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // The call is never made after this returns, unless it has already begun.
  virtual void Cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  virtual SteadyTime Now() = 0;
  // Calls `fn` once, `d` from now, on a thread of the timers: it must only
  // hand work on, never wait.
  virtual std::unique_ptr<TimerHandle> After(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// The steady clock and Asio timers on the pool, which must outlive them.
std::shared_ptr<Timers> NewAsioTimers(vxsync::IoPool& pool);

}  // namespace tavrin::notifier::imp
