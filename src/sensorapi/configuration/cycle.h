// The manager's inner records of polling and cycles, shared by its source
// files (not part of its interface): one connection's interval timer, one
// cycle with its working values, and one entry of the FIFO in front of the
// cycle threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "lib/vxsync/reentrant.h"
#include "metrics/gatherer.h"
#include "sensorapi/configuration/cyclesteps.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/health.h"
#include "sensorapi/configuration/manager.h"

namespace tavrin::sensorapi::configuration {

// One connection's polling: its interval timer and gatherer loop. The timer
// is touched only under `mu`, from the I/O thread of its handler or from the
// thread that stops it.
struct Manager::pollTimer {
  std::mutex mu;
  std::unique_ptr<boost::asio::steady_timer> timer;
  uint64_t generation = 0;
  bool stopped = false;
  bool armed = false;  // the interval runs (from the end of the first poll on)
  std::shared_ptr<metrics::GatherLoop> gather;
  SensorDriverPtr driver;  // cleared at stop
  std::atomic<bool> queued{false};
  // The tick's entry while it waits in the FIFO (under the manager's
  // queueMu_): an apply request of the connection rides on it.
  std::weak_ptr<queueItem> waiting;
  // The request session the running tick took from its entry; set and
  // taken on the cycle thread that runs the tick.
  std::optional<fetchMetricsSession> request;
};

// One fetch-and-apply cycle of one connection, from its start to its
// finishing steps, possibly across a parked wait.
struct Manager::cycleRun {
  fetchMetricsSession session;
  SensorDriverPtr driver;
  ConnectionPropertiesPtr props;
  std::string uid;
  bool single = false;
  std::function<void(bool)> done;
  std::unique_ptr<vxsync::ReentrantLocker> locker;
  // Set once updateInProgress is set: the finishing steps are then due.
  bool started = false;
  bool resumed = false;
  bool result = false;
  bool inProgressSent = false;
  bool updateTried = false;
  int requests = 0;
  std::shared_ptr<ApplyStatusProps> status;
  domain::SensorServicesHealth services;
  sensorHealth health;
  // The status records of the applying passes, audited at the end.
  std::vector<std::shared_ptr<ApplyStatusProps>> audits;
  std::string lastUser;
  // Change-lock holds of requests that found this cycle running (under
  // the connection's lock); those before `handedTaken` came before the
  // last pass that took a request.
  std::vector<std::unique_ptr<security::commoncriteria::LockHolder>> handed;
  size_t handedTaken = 0;
  std::mutex timerMu;
  std::unique_ptr<boost::asio::steady_timer> timer;
  CycleStepSample steps;
  // The fetch record of the pass that pushed, for the pass that checks it.
  std::shared_ptr<fetchData> appliedFetch;
  // A tick's read of the sensor record, taken before the cycle began: the
  // end of the passes writes what the sensor reports about itself where it
  // differs. Unset for the cycles of apply requests.
  std::optional<domain::SensorCatalogItem> tickSensor;
  // The same read with the store's write count before it: the cycle's
  // first read of the record (SensorRecordOf) once the cycle has begun.
  std::optional<ConnectionProperties::SensorRead> tickRead;
};

struct Manager::queueItem {
  std::shared_ptr<pollTimer> tick;
  // An apply request that joined this waiting tick: the tick's cycle runs
  // with its user and change-lock hold.
  std::optional<fetchMetricsSession> request;
  std::shared_ptr<cycleRun> cycle;
  // A requested cycle standing for its connection's next poll while it
  // waits: it holds the timer's `queued` mark, so a tick coming due then
  // is not queued behind it for a second full fetch.
  std::shared_ptr<pollTimer> standsFor;
  std::chrono::steady_clock::time_point queued{};  // when it joined the FIFO
  // Taken by a cycle thread (under the queue's lock): a tick a request
  // joined also waits in the lane of requests, and the copy left behind in
  // the FIFO is skipped.
  bool taken = false;
};

// The changes a pass pushes: the delta's changed and added values (an
// added value wins), without the blocked keys.
JSONObject pendingChanges(const SensorDelta& d, const std::set<std::string, std::less<>>& blockList);

}  // namespace tavrin::sensorapi::configuration
