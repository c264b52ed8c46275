// Holds the first commit that one chosen thread makes on a store until the
// test lets it go, so that a test can read the store while that write is
// built and not yet committed (under the writer's hold of the store lock)
// and see what a reader gets then and after.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/vxsync/channel.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb::testsupport {

struct HeldCommit {
  // The store options that hold the commit, added to `o`.
  void AddTo(sensordb::OpenOptions& o) {
    o.on_connect = [this](sqlite3* db) -> util::Status {
      sqlite3_commit_hook(db, &Hook, this);
      return util::Ok();
    };
  }
  // Called on the thread whose first commit is held.
  void HoldOnThisThread() { committer_ = std::this_thread::get_id(); }
  // Whether that thread has reached its first commit.
  bool Committing() const { return committing_; }
  // Lets the held commit go on; whether it was still held (false: it went
  // on its own after waiting 30 s, so that a reader that waits for the
  // writer fails the test instead of hanging it).
  bool Release() {
    released_.Fire();
    return !gave_up_;
  }

 private:
  static int Hook(void* self) {
    auto* t = static_cast<HeldCommit*>(self);
    // Only the chosen thread's first commit; the store's own tasks and the
    // thread's later commits go freely.
    if (std::this_thread::get_id() != t->committer_.load() || t->committing_.exchange(true)) return 0;
    if (!t->released_.WaitFor(std::chrono::seconds(30))) t->gave_up_ = true;
    return 0;  // commit
  }
  std::atomic<std::thread::id> committer_{};
  std::atomic<bool> committing_{false};
  vxsync::OneShot released_;
  std::atomic<bool> gave_up_{false};
};

}  // namespace tavrin::sensordb::testsupport
