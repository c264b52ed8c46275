// The store-wide lock of the sensor database. Writers hold it one at a time,
// in the order they asked (no writer starves); readers never wait for it.
//
// The store's file is in WAL mode: a reader on a read connection of its own
// sees the state of the last commit before its first read, whatever a writer
// has open meanwhile, so keeping readers out while a writer builds its
// transaction bought nothing but waits (cycle threads and REST reads stood
// behind every change). What the process itself must serialise is the
// write connection and the read-then-write spans of the writers (a check
// under the hold stays true until the hold's change commits), and that is
// what the exclusive hold guards. The store's in-memory state that writers
// change (log names, package pairs, the exporter union) has a guard of its
// own in SensorDB.
//
// A shared hold still marks a read: the store pins the reads a thread runs
// under its shared hold (outside a write hold) to one read transaction, so
// that the statements of one read operation see one committed state, never
// one statement before a commit and the next after it (see PinOfThisRead).
// It is not re-entrant across kinds: an operation that holds it calls the
// store's unlocked twins, never another locked operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrin::sensordb {

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // The exclusive (write) hold: waits, first come first served, until the
  // writers that asked before have ended.
  void lock();
  void unlock();
  // The shared (read) hold: never waits.
  void lock_shared();
  void unlock_shared();

  // What the lock is doing right now, for tests and lock dumps.
  struct State {
    int readers = 0;          // holding shared
    bool writer = false;      // held exclusively
    int waiting_writers = 0;  // blocked in lock()
  };
  State state() const;
  // Whether the calling thread holds the lock, shared or exclusively: the
  // operations that take it themselves, or reach operations that do, refuse
  // to run under the caller's hold instead of deadlocking.
  bool HeldByThisThread() const;
  // The calling thread's slot for what pins its reads while it holds the
  // lock shared and not exclusively (nullptr otherwise). The slot starts
  // empty at the first shared hold; whatever is put there is dropped when
  // the thread's last shared hold of this lock ends. The store keeps the
  // read transaction of the hold there.
  std::shared_ptr<void>* PinOfThisRead();
  // How many exclusive holds have ended: unchanged between two reads, no
  // writer under this lock changed the store in between. A writer's commit
  // shows before its hold ends, so a reader that takes the count before its
  // first read and finds it unchanged later read nothing newer than it.
  uint64_t WritesEnded() const;
  // The longest exclusive hold that has ended since the lock was made or
  // the figure was last taken (a hold still running is not counted): every
  // other writer waits that long behind it, so it is what a change costs
  // the rest of the server. Taking it starts the next measurement.
  std::chrono::nanoseconds TakeLongestWriteHold();
  // The exclusive holds the calling thread has ended and how long it waited
  // for them, over every store lock since the thread started: a task that
  // runs on one thread reads it before and after a step to learn what the
  // step cost the store's writers (the manager's cycle steps do).
  struct ThreadWrites {
    uint64_t holds = 0;
    std::chrono::nanoseconds waited{0};
  };
  static ThreadWrites OfThisThread();

 private:
  mutable std::mutex mu_;
  std::condition_variable writers_cv_;
  State s_;
  // Writers' turns: each lock() takes the next ticket and goes when it is
  // served, so the writers go in the order they asked.
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  uint64_t writes_ended_ = 0;
  std::chrono::steady_clock::time_point write_since_{};
  std::chrono::nanoseconds longest_write_{0};
};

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
