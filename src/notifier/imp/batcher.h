// Gathers a channel's notifications into batches, released when a batch
// reaches its size or its age limit (counted from its first notification),
// whichever comes first. Nothing here waits: a release hands the batch to
// the owner's output function, which must not wait either.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/fwd.h"
#include "notifier/imp/timers.h"

namespace tavrin::notifier::imp {

using NotificationPtr = std::shared_ptr<const domain::Notification>;
using Batch = std::vector<NotificationPtr>;

class Batcher : public std::enable_shared_from_this<Batcher> {
 public:
  using Output = std::function<void(Batch)>;

  // A size of 0 or 1 releases every notification on its own.
  static std::shared_ptr<Batcher> Make(int64_t max_size, std::chrono::nanoseconds max_wait, Timers& timers,
                                       Output output);

  // Appends the notification; dropped once the batcher is shut down.
  void Add(NotificationPtr n);
  // Drops what is collected; later notifications are dropped too.
  void Shutdown();
  // A new size takes effect at the next notification; a new age limit
  // restarts a running age timer from now.
  void UpdateConfig(int64_t max_size, std::chrono::nanoseconds max_wait);
  // Notifications collected and not yet released.
  size_t Len();

  Batcher(int64_t max_size, std::chrono::nanoseconds max_wait, Timers& timers, Output output);

 private:
  void StartTimerLocked();
  void Flush(uint64_t generation);
  // Takes the buffer; released by the caller after unlocking.
  Batch TakeLocked();

  Timers& timers_;
  const Output output_;
  std::mutex mu_;
  int64_t max_size_;
  std::chrono::nanoseconds max_wait_;
  Batch buffer_;
  std::unique_ptr<TimerHandle> timer_;
  uint64_t generation_ = 0;  // of the running age timer; a stale expiry finds another
  bool shut_down_ = false;
};

}  // namespace tavrin::notifier::imp
