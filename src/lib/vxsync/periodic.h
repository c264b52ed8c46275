// A function run on a fixed interval until stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tavrin::vxsync {

class PeriodicTask {
 public:
  virtual ~PeriodicTask() = default;
  // Ends the task; waits until a running call of the function has returned.
  // Later calls do nothing; several threads may call it at once. From inside
  // the function it only asks the task to end (the function must not destroy
  // its own task).
  virtual void Stop() = 0;
};

// Calls `fn` every `interval` (first after one interval) on a task of its own,
// so calls never overlap. Ticks missed while a call runs long collapse into
// one call right after it, as a ticker that holds one pending tick. Destroying
// the task stops it.
std::unique_ptr<PeriodicTask> StartPeriodicTask(std::chrono::nanoseconds interval, std::function<void()> fn);

// The same, with the first call at once (on the task, not the caller) and
// the following ones every `interval` after it.
std::unique_ptr<PeriodicTask> StartPeriodicTaskNow(std::chrono::nanoseconds interval, std::function<void()> fn);

}  // namespace tavrin::vxsync
