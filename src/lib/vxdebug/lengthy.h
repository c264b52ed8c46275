// A watchdog for operations that may run long: while one runs past its
// expected time a warning is logged again and again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/gofmt.h"

namespace tavrin::vxdebug {

// A repeating wait that can be ended once. Only one caller may wait at a time.
class CancelTimer {
 public:
  virtual ~CancelTimer() = default;
  // Ends the timer: a wait in progress answers false at once, as do all
  // later waits. Only the first call acts.
  virtual void End() = 0;
  // Waits one period: true when it passed without End, false once End was
  // called (before or during the wait). A second concurrent waiter gets the
  // error "Too many waiters for cancel timer".
  virtual util::Result<bool> Wait() = 0;
};

std::unique_ptr<CancelTimer> NewCancelTimer(std::chrono::nanoseconds period);

// The warning period of a lengthy process: the expected time, but at least
// the minimum period (5 s).
std::chrono::nanoseconds LengthyPeriod(std::chrono::nanoseconds expected);

// The minimum warning period; 5 s unless changed (tests use a short one).
std::chrono::nanoseconds LengthyMinimumPeriod();
void SetLengthyMinimumPeriod(std::chrono::nanoseconds d);

class LengthyProcess;

namespace detail {
std::unique_ptr<LengthyProcess> StartLengthyProcess(std::chrono::nanoseconds expected, std::string name,
                                                    std::string format, std::vector<util::FmtArg> params);
}

// What StartLengthyProcess answers. Close (or destruction) ends the watch.
class LengthyProcess {
 public:
  struct State;
  explicit LengthyProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~LengthyProcess() { (void)Close(); }
  LengthyProcess(const LengthyProcess&) = delete;
  LengthyProcess& operator=(const LengthyProcess&) = delete;

  // The first call logs the end line and stops the warnings; later calls do
  // nothing. Always succeeds.
  util::Status Close();

 private:
  std::shared_ptr<State> s_;
};

// Logs the start (Performance subsystem, debug), then every period past the
// start "Lengthy process '<name>' has exceeded a duration of <d> (<format
// rendered with params>)" (Performance, warning) until Close. All lengthy
// processes share one watch thread; the operation itself is never touched.
template <class... A>
std::unique_ptr<LengthyProcess> StartLengthyProcess(std::chrono::nanoseconds expected, std::string name,
                                                    std::string format, const A&... params) {
  return detail::StartLengthyProcess(expected, std::move(name), std::move(format),
                                     std::vector<util::FmtArg>{util::MakeFmtArg(params)...});
}

}  // namespace tavrin::vxdebug
