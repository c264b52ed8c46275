// A stopwatch for lock waits and holds and for timing slow steps.
#pragma once

#include <chrono>
#include <functional>

namespace tavrin::vxdebug {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The zero point in time: the start time of a stopwatch never started.
inline constexpr MonoTime globalEmptyTime{};

class StopWatch {
 public:
  virtual ~StopWatch() = default;
  // 0 when never started; the running time while started; else stop - start.
  virtual std::chrono::nanoseconds Elapsed() const = 0;
  // Starts again from now, whether running or not.
  virtual void Restart() = 0;
  // Starts from now unless already running.
  virtual void Start() = 0;
  // Stops a running stopwatch and answers Elapsed.
  virtual std::chrono::nanoseconds Stop() = 0;
};

class StopWatchImpl final : public StopWatch {
 public:
  using NowFunc = std::function<MonoTime()>;
  StopWatchImpl() = default;
  // A stopwatch reading time from `now` (tests drive it by hand).
  explicit StopWatchImpl(NowFunc now) : now_(std::move(now)) {}

  std::chrono::nanoseconds Elapsed() const override;
  void Restart() override;
  void Start() override;
  std::chrono::nanoseconds Stop() override;

  bool started() const { return started_; }

 private:
  MonoTime Now() const { return now_ ? now_() : MonoClock::now(); }

  NowFunc now_;
  bool started_ = false;
  MonoTime startTime_ = globalEmptyTime;
  MonoTime stopTime_ = globalEmptyTime;
};

}  // namespace tavrin::vxdebug
