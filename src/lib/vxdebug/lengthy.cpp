/*
 * Provides a cancellable timer and a watchdog that warns about processes running longer than
 * expected. StartLengthyProcess records the start, logs it and hands the state to the Watchdog,
 * whose single thread sleeps until the earliest due time, logs a warning and schedules the next
 * one a period later. Closing removes the entry and logs the total duration once. The state is
 * shared between the process object and the watchdog's schedule, and the watchdog's mutex guards
 * the schedule but is released while a warning is written.
 */
#include "lib/vxdebug/lengthy.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/logctl/logctl.h"

namespace tavrin::vxdebug {

namespace {

using Clock = std::chrono::steady_clock;

// Wait blocks for the period and answers true if it ran out, false if End came first. End is
// final, while a timer that ran out can be waited on again with a new deadline.
class CancelTimerImpl final : public CancelTimer {
 public:
  explicit CancelTimerImpl(std::chrono::nanoseconds period) : duration_(period) {}

  void End() override {
    std::lock_guard g(stateLock_);
    if (done_) return;
    done_ = true;
    cv_.notify_all();
  }

  util::Result<bool> Wait() override {
    std::unique_lock l(stateLock_);
    // Tested before waiting_, so that after End a second caller gets false and not an error, even
    // if the first waiter has not woken yet.
    if (done_) return false;
    if (waiting_) return util::Fail("Too many waiters for cancel timer");
    waiting_ = true;
    auto deadline = Clock::now() + duration_;
    // The predicate guards against spurious wakeups; the result is done_ as it stands on return.
    bool ended = cv_.wait_until(l, deadline, [&] { return done_; });
    waiting_ = false;
    return !ended;
  }

 private:
  const std::chrono::nanoseconds duration_;
  std::mutex stateLock_;
  std::condition_variable cv_;
  bool done_ = false;
  bool waiting_ = false;
};

// Kept as a count of nanoseconds so that it can be read and changed from several threads without a
// lock.
std::atomic<int64_t> minimum_period_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

}  // namespace

struct LengthyProcess::State {
  Clock::time_point startTime;
  std::chrono::nanoseconds expectedTime;
  std::chrono::nanoseconds period;
  std::string processName;
  std::string format;
  std::vector<util::FmtArg> params;
  bool closed = false;                                                      // guarded by the watchdog's mutex
  std::multimap<Clock::time_point, std::shared_ptr<State>>::iterator slot;  // valid while !closed
};

namespace {

// The one thread that watches every open lengthy process. It lives for the
// rest of the process once the first lengthy process starts.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // never destroyed: processes may close during exit
    return *w;
  }

  void Add(const std::shared_ptr<LengthyProcess::State>& s) {
    std::lock_guard g(mu_);
    // A new entry may be due earlier than the one the thread sleeps for, so the thread is woken to
    // look again.
    s->slot = due_.emplace(s->startTime + s->period, s);
    cv_.notify_one();
  }

  // Answers whether this call closed it. A warning about the process that is
  // being written is waited for, so nothing about it follows its end line.
  bool Close(LengthyProcess::State& s) {
    std::unique_lock l(mu_);
    // Once closed, slot no longer points to an entry, so erasing it a second time would be
    // invalid.
    if (s.closed) return false;
    s.closed = true;
    due_.erase(s.slot);
    // The wait releases the mutex, which Run needs in order to clear writing_.
    written_.wait(l, [&] { return writing_ != &s; });
    return true;
  }

 private:
  Watchdog() {
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
  }

  void Run() {
    // Process signals are handled elsewhere; this thread must never take them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock l(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto next = due_.begin()->first;
      if (Clock::now() < next) {
        // After waking, the loop looks at the schedule afresh, since the entry may have been
        // closed or an earlier one added meanwhile.
        cv_.wait_until(l, next);
        continue;
      }
      // This copy keeps the state alive while the mutex is released, even if the process is closed
      // and its entry erased.
      auto s = due_.begin()->second;
      due_.erase(due_.begin());
      // Counted from the due time and not from now, so delays do not add up: with a period of 5 s,
      // warnings fall due at 5, 10 and 15 s after the start. The slot is renewed before the mutex
      // is released, so Close finds the current entry.
      s->slot = due_.emplace(next + s->period, s);
      std::vector<util::FmtArg> args;
      args.reserve(s->params.size() + 2);
      // Name and elapsed time come first, to match the two %v ahead of the caller's own format.
      args.push_back(util::MakeFmtArg(s->processName));
      args.push_back(util::MakeFmtArg(std::chrono::nanoseconds(Clock::now() - s->startTime)));
      args.insert(args.end(), s->params.begin(), s->params.end());
      std::string text =
          util::SprintfArgs("Lengthy process '%v' has exceeded a duration of %v (" + s->format + ")", args);
      // Set while the mutex is still held, so a Close that gets in during the write sees it and
      // waits.
      writing_ = s.get();
      l.unlock();
      // Passed through "%s" because the finished text may contain percent signs.
      logctl::Performance.Warnf("%s", text);
      l.lock();
      writing_ = nullptr;
      written_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time, so the first entry is the next to warn about; a multimap because several
  // processes may fall due at the same instant.
  std::multimap<Clock::time_point, std::shared_ptr<LengthyProcess::State>> due_;
  // The process whose warning is being written with the mutex released.
  const LengthyProcess::State* writing_ = nullptr;
  std::condition_variable written_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CancelTimer> NewCancelTimer(std::chrono::nanoseconds period) {
  return std::make_unique<CancelTimerImpl>(period);
}

std::chrono::nanoseconds LengthyMinimumPeriod() { return std::chrono::nanoseconds(minimum_period_ns.load()); }
void SetLengthyMinimumPeriod(std::chrono::nanoseconds d) { minimum_period_ns.store(d.count()); }

std::chrono::nanoseconds LengthyPeriod(std::chrono::nanoseconds expected) {
  // With the initial minimum of 5 s, an expected 2 s gives 5 s and an expected 30 s stays 30 s.
  return std::max(expected, LengthyMinimumPeriod());
}

util::Status LengthyProcess::Close() {
  if (!s_) return util::Ok();
  // Only the call that really closed the process logs the end line, so repeated calls are
  // harmless.
  if (Watchdog::Get().Close(*s_)) {
    logctl::Performance.Debugf("Ending lengthy process: '%v' with a total duration of: %v", s_->processName,
                               std::chrono::nanoseconds(Clock::now() - s_->startTime));
  }
  return util::Ok();
}

namespace detail {

std::unique_ptr<LengthyProcess> StartLengthyProcess(std::chrono::nanoseconds expected, std::string name,
                                                    std::string format, std::vector<util::FmtArg> params) {
  auto s = std::make_shared<LengthyProcess::State>();
  s->startTime = Clock::now();
  s->expectedTime = expected;
  // A zero period would warn without pause.
  s->period = std::max(LengthyPeriod(expected), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  s->processName = std::move(name);
  s->format = std::move(format);
  s->params = std::move(params);
  logctl::Performance.Debugf("Starting lengthy process: '%v' with an expected completion time within: %v",
                             s->processName, expected);
  // Added after the start line is logged, so no warning can come before it.
  Watchdog::Get().Add(s);
  return std::make_unique<LengthyProcess>(std::move(s));
}

}  // namespace detail

}  // namespace tavrin::vxdebug
