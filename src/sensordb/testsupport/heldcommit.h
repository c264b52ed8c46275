// Holds the first commit that one chosen thread makes on a store until a
// reader waits for the store lock (for at most 5 s), so that a test can ask
// for the lock while that write is still held and see what the reader gets
// once it is let in: a reader let in before the commit showed would meet
// the old rows, one let in only after a later write its newer ones.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sensordb/sensordb.h"

namespace tavrin::sensordb::testsupport {

struct HeldCommit {
  // The store options that hold the commit, added to `o`; `lock` gives the
  // opened store's lock.
  void AddTo(sensordb::OpenOptions& o, std::function<StoreLock&()> lock) {
    lock_ = std::move(lock);
    o.on_connect = [this](sqlite3* db) -> util::Status {
      sqlite3_commit_hook(db, &Hook, this);
      return util::Ok();
    };
  }
  // Called on the thread whose first commit is held.
  void HoldOnThisThread() { committer_ = std::this_thread::get_id(); }
  // Whether that thread has reached its first commit.
  bool Committing() const { return committing_; }

 private:
  static int Hook(void* self) {
    auto* t = static_cast<HeldCommit*>(self);
    // Only the chosen thread's first commit; the store's own tasks and the
    // thread's later commits go freely.
    if (std::this_thread::get_id() != t->committer_.load() || t->committing_.exchange(true)) return 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (t->lock_().state().waiting_readers == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return 0;  // commit
  }
  std::function<StoreLock&()> lock_;
  std::atomic<std::thread::id> committer_{};
  std::atomic<bool> committing_{false};
};

}  // namespace tavrin::sensordb::testsupport
