#include "sensordb/groupcommit.h"

#include <algorithm>
#include <string>

#include "lib/logctl/logger.h"

namespace tavrin::sensordb {

GroupCommit::GroupCommit(sql::Database& db, StoreLock& lock, OwnRowWrites& own_rows)
    : GroupCommit(db, lock, own_rows, Limits{}) {}

GroupCommit::GroupCommit(sql::Database& db, StoreLock& lock, OwnRowWrites& own_rows, Limits limits)
    : db_(db), lock_(lock), own_rows_(own_rows), limits_(limits) {}

util::Status GroupCommit::Write(int64_t sensor_id, const Body& body) {
  Request r{sensor_id, &body};
  bool lead = false;
  {
    std::unique_lock l(mu_);
    waiting_.push_back(&r);
    turn_.wait(l, [&] { return r.done || (!leading_ && waiting_.front() == &r); });
    if (!r.done) lead = leading_ = true;
  }
  if (lead) Lead(r);
  if (r.raised) std::rethrow_exception(r.raised);
  return r.result;
}

void GroupCommit::Lead(Request& self) {
  std::deque<Request*> group;
  size_t ran = 0;
  {
    WriteHold hold(lock_);
    const auto held_since = std::chrono::steady_clock::now();
    {
      // Everyone who came while this one waited for the hold goes with it.
      std::lock_guard g(mu_);
      while (!waiting_.empty() && group.size() < std::max<size_t>(1, limits_.bodies)) {
        group.push_back(waiting_.front());
        waiting_.pop_front();
      }
    }
    ran = Run(group, held_since);
  }
  {
    std::lock_guard g(mu_);
    // What the hold's budget left unrun goes first in the next group. The
    // writes that ran are not looked at again: once marked done, their
    // writers may have returned, and their requests are gone.
    for (size_t i = group.size(); i > ran; --i) waiting_.push_front(group[i - 1]);
    leading_ = false;
  }
  (void)self;
  turn_.notify_all();
}

size_t GroupCommit::Run(std::deque<Request*>& group, std::chrono::steady_clock::time_point held_since) {
  // The hold counts as one sensor's own rows only if every write in it is.
  const bool own_rows_only =
      std::all_of(group.begin(), group.end(), [](const Request* q) { return q->sensor_id >= 0; });
  size_t ran = 0;
  std::optional<util::Error> lost;  // the transaction ended under the bodies
  auto commit = sql::RunInTx(db_, [&](sql::SmarterTx& tx) -> util::Status {
    for (Request* q : group) {
      if (ran > 0 && std::chrono::steady_clock::now() - held_since >= limits_.hold) break;
      if (own_rows_only) own_rows_.Note(lock_, q->sensor_id);
      ++ran;
      try {
        q->result = sql::RunInSavepoint(tx, "w" + std::to_string(ran), *q->body);
      } catch (...) {
        q->raised = std::current_exception();
      }
      if (!tx.Open()) {
        // The engine rolled the whole transaction back (a full disk, an
        // I/O error): what the group did so far is gone.
        lost = util::Error::Wrap(q->result ? util::Error("the store ended the transaction") : q->result.error(),
                                 "a write committed in the same group ended its transaction");
        break;
      }
    }
    if (lost) return util::Fail(*lost);
    return tx.CommitRC();
  });
  // A transaction that never began ran no body: every write of the group
  // gets its error, rather than going back in line to meet it again.
  if (!commit && ran == 0) {
    for (Request* q : group) q->result = util::Fail(commit.error());
    ran = group.size();
  }
  std::lock_guard g(mu_);
  ++counts_.groups;
  counts_.writes += ran;
  for (size_t i = 0; i < ran; ++i) {
    Request* q = group[i];
    // A write whose own body succeeded is kept only with the group's
    // commit.
    if (!commit && q->result && !q->raised) q->result = util::Fail(commit.error());
    q->done = true;
  }
  if (!commit) logctl::Errorf("committing %d writes of the sensor store together: %v", ran, commit.error());
  return ran;
}

size_t GroupCommit::Queued() const {
  std::lock_guard g(mu_);
  return waiting_.size();
}

GroupCommit::Counts GroupCommit::Taken() const {
  std::lock_guard g(mu_);
  return counts_;
}

}  // namespace tavrin::sensordb
