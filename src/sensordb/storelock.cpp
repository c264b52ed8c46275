#include "sensordb/storelock.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::sensordb {

namespace {

// The locks the thread holds, once per hold.
thread_local std::vector<const StoreLock*> held_by_thread;

void NoteRelease(const StoreLock* l) {
  auto it = std::find(held_by_thread.begin(), held_by_thread.end(), l);
  if (it != held_by_thread.end()) held_by_thread.erase(it);
}

// How long a write round waits, at most, for the readers that were already
// waiting when the round before it ended.
constexpr auto kReadersTurn = std::chrono::milliseconds(5);

}  // namespace

void LetWaitingReadersIn(const StoreLock& lock) {
  const auto until = std::chrono::steady_clock::now() + kReadersTurn;
  while (lock.state().waiting_readers > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

void StoreLock::lock() {
  std::unique_lock lk(mu_);
  ++s_.waiting_writers;
  writers_cv_.wait(lk, [&] { return !s_.writer && s_.readers == 0; });
  --s_.waiting_writers;
  s_.writer = true;
  write_since_ = std::chrono::steady_clock::now();
  held_by_thread.push_back(this);
}

void StoreLock::unlock() {
  NoteRelease(this);
  std::lock_guard lk(mu_);
  s_.writer = false;
  ++writes_ended_;
  longest_write_ = std::max(longest_write_, std::chrono::steady_clock::now() - write_since_);
  // The next writer goes first; readers only when no writer waits.
  if (s_.waiting_writers > 0)
    writers_cv_.notify_one();
  else
    readers_cv_.notify_all();
}

void StoreLock::lock_shared() {
  std::unique_lock lk(mu_);
  ++s_.waiting_readers;
  readers_cv_.wait(lk, [&] { return !s_.writer && s_.waiting_writers == 0; });
  --s_.waiting_readers;
  ++s_.readers;
  held_by_thread.push_back(this);
}

void StoreLock::unlock_shared() {
  NoteRelease(this);
  std::lock_guard lk(mu_);
  if (--s_.readers == 0 && s_.waiting_writers > 0) writers_cv_.notify_one();
}

bool StoreLock::HeldByThisThread() const {
  return std::find(held_by_thread.begin(), held_by_thread.end(), this) != held_by_thread.end();
}

uint64_t StoreLock::WritesEnded() const {
  std::lock_guard lk(mu_);
  return writes_ended_;
}

std::chrono::nanoseconds StoreLock::TakeLongestWriteHold() {
  std::lock_guard lk(mu_);
  return std::exchange(longest_write_, std::chrono::nanoseconds{0});
}

StoreLock::State StoreLock::state() const {
  std::lock_guard lk(mu_);
  return s_;
}

}  // namespace tavrin::sensordb
