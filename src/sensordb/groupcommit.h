// The sensor store's group commit of one-sensor writes. Each commit of the
// store syncs its write-ahead log under the write lock, and a thousand
// sensors connecting at once each end a cycle, store a recomputed desired
// state and sync what they reported: one write hold and one sync each,
// in a line that every other writer waits in. Writers that arrive while
// another waits or writes are committed together instead: the first of
// them takes the write lock once for all that have come, runs each one's
// body in a savepoint of its own, in the order they came, and commits them
// in one transaction. A body that fails undoes only its own work and gets
// its own error; a commit that fails reaches every writer of the group,
// none of whose work was kept. Each writer returns once its group's commit
// is durable (or has failed), so no writer learns of success before the
// store holds its change.
//
// The bodies run on the thread of the group's first writer while the
// others wait, so a body may use no thread-bound state of its caller (a
// lock its caller holds above all): the store's writes of one sensor's own
// rows (OwnRowWrites) and of its recomputed desired state qualify.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "lib/sql/sql.h"
#include "lib/util/error.h"
#include "sensordb/ownrowwrites.h"
#include "sensordb/storelock.h"

namespace tavrin::sensordb {

class GroupCommit {
 public:
  // At most this many bodies in one group, and none added once the group
  // has held the write lock this long: a group is one hold every other
  // writer waits behind.
  struct Limits {
    size_t bodies = 64;
    std::chrono::milliseconds hold{20};
  };

  // `own_rows` notes the sensors of each group's hold (a negative id notes
  // none).
  GroupCommit(sql::Database& db, StoreLock& lock, OwnRowWrites& own_rows);
  GroupCommit(sql::Database& db, StoreLock& lock, OwnRowWrites& own_rows, Limits limits);

  // The body of one write: what it does in its transaction, which it
  // commits (as the rollback guard's bodies do) to keep its work.
  class Body {
   public:
    template <class F>
    explicit Body(F& f) : object_(&f), call_([](void* o, sql::SmarterTx& tx) -> util::Status {
                            return sql::sql_detail::CallForStatus(*static_cast<F*>(o), tx);
                          }) {}
    util::Status operator()(sql::SmarterTx& tx) const { return call_(object_, tx); }

   private:
    void* object_;
    util::Status (*call_)(void*, sql::SmarterTx&);
  };

  // Runs `body` in the next group and returns its outcome once the group
  // has committed. `sensor_id` names the one sensor whose own rows it
  // changes (OwnRowWrites), or is negative when its change reaches
  // further. Anything else the body throws is thrown here, on the calling
  // thread.
  util::Status Write(int64_t sensor_id, const Body& body);

  // How many groups have committed or failed, and how many writes they
  // held (for tests and the scale benchmarks).
  struct Counts {
    uint64_t groups = 0;
    uint64_t writes = 0;
  };
  Counts Taken() const;
  // The writes waiting for a group, the leader's until it takes its group.
  size_t Queued() const;

 private:
  struct Request {
    int64_t sensor_id;
    const Body* body;
    util::Status result;
    std::exception_ptr raised;
    bool done = false;
  };
  // The leader's part: the group from the front of the line, run and
  // committed under one write hold.
  void Lead(Request& self);
  // Runs the group's bodies while the hold's budget lasts and marks those
  // that ran done (their writers may return from then on); answers how
  // many ran, from the front.
  size_t Run(std::deque<Request*>& group, std::chrono::steady_clock::time_point held_since);

  sql::Database& db_;
  StoreLock& lock_;
  OwnRowWrites& own_rows_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable turn_;
  std::deque<Request*> waiting_;
  bool leading_ = false;
  Counts counts_;
};

}  // namespace tavrin::sensordb
