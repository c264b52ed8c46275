// The sensors' last-ping times, written to the store in batches. Every poll
// of every sensor ends with its ping time; written one by one, each took the
// store-wide write lock and a commit of its own, so at thousands of sensors
// the polls spent their time queued behind each other's pings. Here a poll
// only notes its time; one write a little later stores the times of every
// sensor polled meanwhile.
//
// What readers see of a ping lags the poll by at most the delay (plus the
// wait for a free thread of `blocking`). Stop writes what is still noted,
// on the calling thread, so that nothing is lost when the store closes next.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxsync/pool.h"

namespace tavrin::sensorapi::configuration {

class PingBatch {
 public:
  using Pings = std::vector<std::pair<std::string, util::TimePoint>>;
  // Stores one batch, each uid once; a failure is logged and that batch
  // dropped (the next poll of each sensor notes a newer time anyway).
  using Writer = std::function<util::Status(const Pings&)>;

  // The delay's timer runs on `io`, the write on `blocking`. Both, and
  // whatever `write` reaches, must outlive Stop.
  PingBatch(vxsync::IoPool& io, vxsync::Executor& blocking, Writer write, std::chrono::milliseconds delay);
  ~PingBatch();  // Stop()
  PingBatch(const PingBatch&) = delete;
  PingBatch& operator=(const PingBatch&) = delete;

  // Notes the uid's ping; a later note of the same uid replaces it. After
  // Stop the ping is written at once on the calling thread.
  void Record(const std::string& uid, util::TimePoint at);
  // The timer off; every ping noted so far written before it returns (after
  // a write already under way). Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::sensorapi::configuration
