// Which of the store's write holds changed nothing but one sensor's own
// rows. A poll's writes (what the sensor reported, its flags, its own
// desired values) change no other sensor's inputs, yet every write hold
// ends as one more write of the store lock; a reader that computed many
// sensors from one snapshot (the batched recompute) learns from this log
// which of them such writes can have made stale, instead of taking every
// ended write as a change to all of them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sensordb/storelock.h"

namespace tavrin::sensordb {

class OwnRowWrites {
 public:
  // How many noted holds are kept; a question about holds older than the
  // oldest kept one is answered "unknown".
  explicit OwnRowWrites(size_t keep = 65536) : keep_(keep) {}

  // Called by a writer under its write hold of `lock`: this hold changes
  // only rows of sensor `sensor_id` that are inputs of that sensor's own
  // desired state at most (its reported, desired or flag rows), no row
  // another sensor's computation reads and none of the store's in-memory
  // state. One hold may note several sensors.
  void Note(const StoreLock& lock, int64_t sensor_id);
  // The sensor id a hold notes that changes no sensor's inputs at all (no
  // sensor has it): the ping times of many sensors, written together, then
  // overtake no recompute and no cycle's reads.
  static constexpr int64_t kNoInputs = 0;

  // The sensors (ascending, each once) of the noted holds that ended after
  // the `after`-th ended hold and at or before the `upto`-th, if every hold
  // that ended in that span was noted or is one of the asker's
  // `unnoted_own` holds there; none if another hold ended there (it may
  // have changed anything) or the span reaches past the log's oldest entry.
  // The asker holds the write lock, or knows the `upto`-th hold has ended.
  std::optional<std::vector<int64_t>> OnlyOwnRowsBetween(uint64_t after, uint64_t upto, uint64_t unnoted_own) const;

  // Asked by the body of a one-sensor write of `sensor_id` under its
  // running hold of `lock`, the hold having noted that write last: whether
  // what the writer read of the sensor's rows after the `after`-th ended
  // hold is still what they hold, because every hold that ended since was
  // noted and none of them, nor an earlier write of the running hold,
  // noted this sensor. False when unknown (an unnoted hold, a span older
  // than the log, a running hold that noted nothing).
  bool UnwrittenSince(const StoreLock& lock, uint64_t after, int64_t sensor_id) const;

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  // (the number the hold ends as, its sensor), in order.
  std::deque<std::pair<uint64_t, int64_t>> log_;
  uint64_t forgotten_upto_ = 0;  // the newest hold dropped from the log
};

}  // namespace tavrin::sensordb
