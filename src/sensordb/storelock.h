// The store-wide reader/writer lock of the sensor database. Readers share
// it; a writer holds it alone. A writer that has started to wait keeps every
// reader that arrives after it out, so a steady stream of reads cannot starve
// the changes (glibc's shared mutex prefers readers). It is not re-entrant:
// an operation that holds it calls the store's unlocked twins, never another
// locked operation, since a second shared hold behind a waiting writer
// deadlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavrin::sensordb {

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // What the lock is doing right now, for tests and lock dumps.
  struct State {
    int readers = 0;          // holding shared
    bool writer = false;      // held exclusively
    int waiting_writers = 0;  // blocked in lock()
    int waiting_readers = 0;  // blocked in lock_shared()
  };
  State state() const;
  // Whether the calling thread holds the lock, shared or exclusively: the
  // operations that take it themselves, or reach operations that do, refuse
  // to run under the caller's hold instead of deadlocking.
  bool HeldByThisThread() const;
  // How many exclusive holds have ended: unchanged between two reads, no
  // writer under this lock changed the store in between.
  uint64_t WritesEnded() const;
  // The longest exclusive hold that has ended since the lock was made or
  // the figure was last taken (a hold still running is not counted): every
  // reader and writer waits that long behind it, so it is what a change
  // costs the rest of the server. Taking it starts the next measurement.
  std::chrono::nanoseconds TakeLongestWriteHold();

 private:
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  State s_;
  uint64_t writes_ended_ = 0;
  std::chrono::steady_clock::time_point write_since_{};
  std::chrono::nanoseconds longest_write_{0};
};

// For a writer that changes the store in rounds, each under a hold of its
// own: called between two rounds, it waits until the readers already
// waiting for the lock have taken it, for at most 5 ms. The lock lets a
// writer that asks again at once in before the readers its release woke
// have run, so back-to-back rounds would keep a reader out for all of them;
// the readers that arrive later still wait for the writer. The caller holds
// no hold of this lock.
void LetWaitingReadersIn(const StoreLock& lock);

// Scoped holds.
class ReadHold {
 public:
  explicit ReadHold(StoreLock& l) : l_(l) { l_.lock_shared(); }
  ~ReadHold() { l_.unlock_shared(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  StoreLock& l_;
};

class WriteHold {
 public:
  explicit WriteHold(StoreLock& l) : l_(l) { l_.lock(); }
  ~WriteHold() { l_.unlock(); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  StoreLock& l_;
};

}  // namespace tavrin::sensordb
