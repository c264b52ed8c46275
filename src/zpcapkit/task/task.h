// A work function repeated at a fixed interval (start to start) until it
// fails or its stop token says stop, and the cancellable wait between runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "lib/util/error.h"
#include "lib/vxsync/pool.h"

namespace tavrin::zpcapkit::task {

// The cancellation that ends a Delay (wrapped as "Interrupted: %w").
inline const util::Error ErrCanceled = util::Error::Sentinel("context canceled");

// Waits for `duration` on a condition-variable timer; "Interrupted: %w"
// around ErrCanceled when `stop` is requested first (the wait then ends at
// once, and nothing of it is left behind).
util::Status Delay(std::stop_token stop, std::chrono::nanoseconds duration);

// The loop started by Run.
class Loop {
 public:
  virtual ~Loop() = default;
  // Asks the loop to end and waits until it has; a loop still queued on its
  // executor never runs its work.
  virtual void Stop() = 0;
  // Whether the loop has ended (a failed run, or stopped).
  virtual bool Done() const = 0;
};

// Runs `work` over and over on `executor`: each run starts `interval` after
// the previous one started, at once when a run took longer. The loop ends at
// the first failing run or when `stop` (or Loop::Stop) asks.
std::unique_ptr<Loop> Run(vxsync::Executor& executor, std::stop_token stop, std::chrono::nanoseconds interval,
                          std::function<util::Status()> work);

}  // namespace tavrin::zpcapkit::task
