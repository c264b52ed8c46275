// Cancellation scopes for the rule-set builder's long-running work, and the
// clock its schedules run on (replaceable, so that schedules can be driven
// step by step).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "lib/util/error.h"

namespace tavrin::updater::context {

inline const util::Error ErrCanceled = util::Error::Sentinel("context canceled");

// A cancellation scope. Ending it ends every context derived from it. Copies
// share one scope. Safe for use from many threads.
class Context {
 public:
  // A scope that never ends on its own (it can still be the parent of
  // cancellable ones).
  Context();

  bool Done() const;
  // Why the scope ended (ErrCanceled unless cancelled with another cause),
  // or nothing while it runs.
  std::optional<util::Error> Err() const;
  // Ok while running, the ending cause after.
  util::Status Status() const;
  // Asks to stop when the scope ends (for condition waits).
  std::stop_token Token() const;
  // Waits until the scope ends or the time passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  struct State;  // shared scope state (context.cpp)

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> Merge(const Context&, const Context&);
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child scope and the function that ends it (idempotent, safe from any
// thread).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A scope that ends when either parent ends (with that parent's cause).
std::pair<Context, CancelFunc> Merge(const Context& a, const Context& b);

// The time source of schedules: steady time for waits, wall time for records.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // With `lock` held on the mutex that guards `pred`'s state: waits until
  // `pred()` holds, `deadline` has come on this clock, or `st` asks to stop.
  // Returns pred(). Whoever makes pred true notifies `cv` under that mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                         time_point deadline, const std::function<bool()>& pred) = 0;
};

// The process's clock.
Clock& SystemClock();

// A clock that moves only when told. Waiters notice a move within a
// millisecond of real time; BlockUntilWaiters tells when they have.
class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                 time_point deadline, const std::function<bool()>& pred) override;
  void Advance(std::chrono::nanoseconds d);
  // Blocks until at least n tasks wait in WaitUntil having seen the latest
  // Advance (so a task that was due has gone on, and the others wait on).
  void BlockUntilWaiters(int n);
  int Waiters();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds offset_{0};
  uint64_t gen_ = 0;
  int next_id_ = 0;
  // Each waiter's last look at the clock, by generation.
  std::map<int, uint64_t> seen_;
  const time_point base_;
  const std::chrono::system_clock::time_point wall_base_;
};

}  // namespace tavrin::updater::context
