/*
 * Collects notifications under one mutex and passes them on from Add when the size is reached, or
 * from Flush when the age timer fires. Both take the buffer through TakeLocked and call the output
 * only after unlocking, so the output may call back into the batcher without deadlock.
 */
#include "notifier/imp/batcher.h"

namespace tavrin::notifier::imp {

namespace {
// A negative size cast to size_t would be huge and make reserve throw.
size_t Room(int64_t max_size) { return max_size > 0 ? static_cast<size_t>(max_size) : 0; }
}  // namespace

std::shared_ptr<Batcher> Batcher::Make(int64_t max_size, std::chrono::nanoseconds max_wait, Timers& timers,
                                       Output output) {
  return std::make_shared<Batcher>(max_size, max_wait, timers, std::move(output));
}

Batcher::Batcher(int64_t max_size, std::chrono::nanoseconds max_wait, Timers& timers, Output output)
    : timers_(timers), output_(std::move(output)), max_size_(max_size), max_wait_(max_wait) {
  buffer_.reserve(Room(max_size));
}

void Batcher::Add(NotificationPtr n) {
  Batch out;
  {
    std::lock_guard g(mu_);
    if (shut_down_) return;
    buffer_.push_back(std::move(n));
    if (buffer_.size() == 1) StartTimerLocked();
    if (static_cast<int64_t>(buffer_.size()) < max_size_) return;
    out = TakeLocked();
  }
  output_(std::move(out));
}

void Batcher::StartTimerLocked() {
  uint64_t gen = ++generation_;
  std::weak_ptr<Batcher> self = weak_from_this();
  // The weak reference keeps a pending timer from holding the batcher alive.
  timer_ = timers_.After(max_wait_, [self, gen] {
    if (auto b = self.lock()) b->Flush(gen);
  });
}

void Batcher::Flush(uint64_t generation) {
  Batch out;
  {
    std::lock_guard g(mu_);
    // Cancel cannot recall an expiry already waiting for the mutex. Armed as generation 1, it
    // finds 2 once Add has taken the batch.
    if (shut_down_ || generation != generation_ || !timer_) return;
    out = TakeLocked();
  }
  if (!out.empty()) output_(std::move(out));
}

Batch Batcher::TakeLocked() {
  if (timer_) {
    timer_->Cancel();
    timer_.reset();
  }
  ++generation_;
  Batch out;
  out.swap(buffer_);
  buffer_.reserve(Room(max_size_));
  return out;
}

void Batcher::Shutdown() {
  std::lock_guard g(mu_);
  shut_down_ = true;
  if (timer_) {
    timer_->Cancel();
    timer_.reset();
  }
  buffer_.clear();
}

void Batcher::UpdateConfig(int64_t max_size, std::chrono::nanoseconds max_wait) {
  std::lock_guard g(mu_);
  max_size_ = max_size;
  max_wait_ = max_wait;
  if (timer_ && !buffer_.empty()) {
    timer_->Cancel();
    StartTimerLocked();
  }
}

size_t Batcher::Len() {
  std::lock_guard g(mu_);
  return buffer_.size();
}

}  // namespace tavrin::notifier::imp
