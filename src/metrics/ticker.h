// Timers of the metrics loops and the clock-aligned ticker that the sensor
// polls and the raw saver share. The loops run as timer callbacks on the I/O
// pool, never a thread of their own; tests put a clock they move in place
// of the real timers (metrics/testsupport/faketimers.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/util/timefmt.h"

namespace tavrin::vxsync {
class IoPool;
}

namespace tavrin::metrics {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // The callback will not run (unless it already started).
  virtual void Cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  virtual util::TimePoint Now() = 0;
  // Runs `fn` once the wall clock reaches `at` (at once for a time past).
  virtual std::shared_ptr<TimerHandle> At(util::TimePoint at, std::function<void()> fn) = 0;
};

// Wall-clock timers on the pool's io_context.
std::shared_ptr<Timers> NewAsioTimers(vxsync::IoPool& io);

// The first whole multiple of `period` after `now`, counted from
// 0001-01-01 00:00:00 UTC (for a period that divides a day: the next
// boundary of the UTC clock).
util::TimePoint NextAligned(util::TimePoint now, std::chrono::nanoseconds period);

// Ticks at NextAligned(start) and every period after it. The consumer reads
// one tick at a time: after handling a tick it calls Next(), and ticks that
// fell due meanwhile are dropped, not queued.
class AlignedTicker : public std::enable_shared_from_this<AlignedTicker> {
 public:
  using OnTick = std::function<void(util::TimePoint tick)>;
  static std::shared_ptr<AlignedTicker> Start(std::shared_ptr<Timers> timers, std::chrono::nanoseconds period,
                                              OnTick on_tick);
  AlignedTicker(std::shared_ptr<Timers> timers, std::chrono::nanoseconds period, OnTick on_tick);

  // Arms the next tick: the first one after the last that has not passed.
  void Next();
  // No tick follows (one being handled finishes). Idempotent.
  void Stop();
  bool Stopped() const;

 private:
  void Arm(util::TimePoint at);

  std::shared_ptr<Timers> timers_;
  std::chrono::nanoseconds period_;
  OnTick on_tick_;
  mutable std::mutex mu_;
  util::TimePoint last_{};
  std::shared_ptr<TimerHandle> pending_;
  bool stopped_ = false;
};

}  // namespace tavrin::metrics
