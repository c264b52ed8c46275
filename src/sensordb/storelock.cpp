#include "sensordb/storelock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavrin::sensordb {

namespace {

// The holds of the calling thread, one entry per lock it holds.
struct ThreadHolds {
  const StoreLock* lock;
  int shared = 0;
  int exclusive = 0;
  std::shared_ptr<void> pin;  // of the shared holds
};
thread_local std::vector<ThreadHolds> held_by_thread;

ThreadHolds* Find(const StoreLock* l) {
  auto it = std::find_if(held_by_thread.begin(), held_by_thread.end(), [&](const auto& h) { return h.lock == l; });
  return it == held_by_thread.end() ? nullptr : &*it;
}

ThreadHolds& Note(const StoreLock* l) {
  if (auto* h = Find(l)) return *h;
  return held_by_thread.emplace_back(ThreadHolds{l});
}

// Forgets the entry once the thread holds nothing of the lock; the pin is
// handed back to be dropped outside the lock's mutex (dropping a read
// transaction runs SQL).
std::shared_ptr<void> Release(const StoreLock* l, bool exclusive) {
  ThreadHolds* h = Find(l);
  if (!h) return nullptr;
  std::shared_ptr<void> pin;
  if (exclusive) {
    --h->exclusive;
  } else if (--h->shared == 0) {
    pin = std::move(h->pin);
  }
  if (h->shared == 0 && h->exclusive == 0) held_by_thread.erase(held_by_thread.begin() + (h - held_by_thread.data()));
  return pin;
}

thread_local StoreLock::ThreadWrites this_thread_writes;

}  // namespace

void StoreLock::lock() {
  const auto asked = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  ++s_.waiting_writers;
  writers_cv_.wait(lk, [&] { return serving_ == ticket && !s_.writer; });
  --s_.waiting_writers;
  s_.writer = true;
  const auto got = std::chrono::steady_clock::now();
  write_since_ = got;
  lk.unlock();
  this_thread_writes.waited += got - asked;
  ++Note(this).exclusive;
}

void StoreLock::unlock() {
  (void)Release(this, true);
  ++this_thread_writes.holds;
  {
    std::lock_guard lk(mu_);
    s_.writer = false;
    ++serving_;
    ++writes_ended_;
    longest_write_ = std::max(longest_write_, std::chrono::steady_clock::now() - write_since_);
  }
  // Every waiter checks its own ticket; only the next one goes.
  writers_cv_.notify_all();
}

void StoreLock::lock_shared() {
  {
    std::lock_guard lk(mu_);
    ++s_.readers;
  }
  ++Note(this).shared;
}

void StoreLock::unlock_shared() {
  // The read transaction ends before the hold does.
  (void)Release(this, false);
  std::lock_guard lk(mu_);
  --s_.readers;
}

bool StoreLock::HeldByThisThread() const { return Find(this) != nullptr; }

std::shared_ptr<void>* StoreLock::PinOfThisRead() {
  ThreadHolds* h = Find(this);
  if (!h || h->shared == 0 || h->exclusive > 0) return nullptr;
  return &h->pin;
}

uint64_t StoreLock::WritesEnded() const {
  std::lock_guard lk(mu_);
  return writes_ended_;
}

std::chrono::nanoseconds StoreLock::TakeLongestWriteHold() {
  std::lock_guard lk(mu_);
  return std::exchange(longest_write_, std::chrono::nanoseconds{0});
}

StoreLock::ThreadWrites StoreLock::OfThisThread() { return this_thread_writes; }

StoreLock::State StoreLock::state() const {
  std::lock_guard lk(mu_);
  return s_;
}

}  // namespace tavrin::sensordb
