// The upgrade schedule manager (UpgradeScheduleManager): opens the upgrade
// windows of the stored schedules, hands each due sensor to the update queue
// (the facade, as UpdateEnqueuer), follows every open window until its
// sensors are done and answers the operators' status and retry questions.
//
// A schedule's occurrence opens a window over the sensors of its policies'
// groups that update automatically, on schedule, and have an update
// available (status 2); with a global-policy schedule only that schedule's
// occurrences open windows, over every grouped sensor so waiting. A "strict"
// window takes back, at its end, the sensors still waiting in the queue; a
// "complete_all" one lasts until every sensor finished. Every monitor pass
// (60 s) reads each followed sensor's status, writes the window's counts and
// decides its end and result.
//
// Threads: one loop thread sleeping on the injected clock until the first
// of the next occurrence, the earliest strict end and the next monitor pass;
// a change notice or Stop wakes it. The operator operations run on the
// callers' threads. A count of a window's sensors (the monitor's, a status
// reply's) reads up to `readThreads` sensors at once on the manager's own
// pool, whatever the number of sensors. Stop ends the loop and the pool;
// nothing of the manager writes to the store after it returns (a count
// asked later reads on its caller's thread).
//
// Locks: `mu_` guards the schedule map, the policy map, the next actives,
// the pending changes and the running flag; each schedule's own lock guards
// its window state; an item's own lock guards the item. Only one nesting:
// `mu_` then a schedule's lock (the policy lookups). Store calls are made
// with neither held, except the policy result write, made under the
// schedule's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/config/rrule.h"
#include "lib/timeapi/clock.h"
#include "lib/util/error.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/upgrademanager/facade.h"

namespace tavrin::sensorapi::upgrademanager {

// The class of an update status in a window's counts: 0, 1 and 10 succeed,
// 4 and 6 run, 7 and 9 failed, every other code is incomplete.
enum class StatusClass { Success, Running, Failure, Incomplete };
StatusClass ClassOf(domain::UpdateStatus s);

struct StatusCount {
  int64_t total = 0, success = 0, running = 0, failure = 0, incomplete = 0;
  void Add(domain::UpdateStatus s);
  bool operator==(const StatusCount&) const = default;
};

// The window result of a count: "none", "success", "failed",
// "partial_success", "running" or "incomplete", in that order of checks.
domain::WindowResultStatus ResultOf(const StatusCount& c, bool stillRunning);

// Whether the sensors of a count still move: one runs, or the window has not
// reached its strict end and one is still waiting.
bool StillRunning(const StatusCount& c, bool stopped);

struct ScheduleOptions {
  std::shared_ptr<timeapi::Clock> clock;  // none: the system's
  // The stripes every change of an update record holds (the configuration
  // manager's); none takes no stripe.
  configuration::RecordLocks* locks = nullptr;
  std::chrono::nanoseconds monitorInterval = std::chrono::seconds(60);
  // Sensors whose status a count reads at once.
  size_t readThreads = 32;
};

// What tests and the benchmark see of one schedule's entry.
struct ScheduleView {
  bool active = false, running = false, stopped = false;
  domain::ScheduleMode mode = domain::ScheduleMode::Strict;
  int64_t currentRunID = 0;
  util::TimePoint startedAt{};
  std::optional<util::TimePoint> endAt;
  std::vector<std::string> uids;  // sorted
  std::map<int64_t, domain::WindowResultStatus> policies;
  std::map<int64_t, bool> policiesStopped;
};

class UpgradeScheduleManager final : public ScheduleManager {
 public:
  UpgradeScheduleManager(domain::DBRepo& db, UpdateEnqueuer& enqueuer, UpgradeMetrics* metrics,
                         ScheduleOptions options = {});
  ~UpgradeScheduleManager() override;  // Stop()
  UpgradeScheduleManager(const UpgradeScheduleManager&) = delete;
  UpgradeScheduleManager& operator=(const UpgradeScheduleManager&) = delete;

  // Loads the schedules and the policy map, restores the windows left open
  // and starts the loop; fails only when the schedules or the policy map
  // cannot be read. A second call does nothing.
  util::Status Start() override;
  // Ends the loop and waits for it. Idempotent.
  void Stop() override;

  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<domain::WindowResultStatus>& statuses) override;
  // ErrNotFound when the policy cannot be read.
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t policyID) override;
  // Moves the policy's failed (7) sensors back to available and queues them
  // again; fails only when the move fails.
  util::Status RetryFailedScheduleUpdates(int64_t policyID) override;
  // The schedule was created, changed or deleted: the loop rereads it.
  util::Status ScheduleChangeNotify(int64_t scheduleID) override;

  // ---- the loop's monitor pass (tests and the benchmark run it too)
  void MonitorActiveSchedules();
  std::optional<ScheduleView> View(int64_t scheduleID) const;
  // The schedules of the latest next-active computation.
  std::vector<int64_t> NextActives() const;

 private:
  struct schedule;
  struct policyState;
  struct endItem {
    int64_t scheduleID = 0;
    std::set<int64_t> policyIDs;
    std::vector<std::string> uids;
    util::TimePoint end{};
    uint64_t window = 0;  // the schedule's window it ends
  };
  struct endLater {
    bool operator()(const endItem& a, const endItem& b) const { return a.end > b.end; }
  };
  using endHeap = std::vector<endItem>;  // a min-heap by end (endLater)
  struct updateSensor {
    int64_t scheduleID = 0;
    std::string uid;
    bool isOfflineUpdate = false;
    int64_t policyID = 0;
    util::TimePoint lastUpdateAt{};
  };
  using schedulePtr = std::shared_ptr<schedule>;

  void run(std::stop_token st, endHeap heap);
  std::optional<util::TimePoint> recomputeNextActiveTimeLocked(util::TimePoint now);
  void onActiveTick(util::TimePoint now, endHeap& heap);
  void onWindowEnd(const std::vector<endItem>& ended);
  void applyChanges(const std::set<int64_t>& ids);
  util::Result<std::vector<updateSensor>> getUpdateSensors(int64_t scheduleID, bool global);
  // The schedule of the global policy; 0 when the global policy has none.
  util::Result<int64_t> globalScheduleID();
  std::optional<domain::UpgradeScheduleRunState> checkAndUpdateScheduleStatus(schedule& s);
  StatusCount countUpdateItemStatuses(const std::vector<UpdateItemPtr>& items);
  // One sensor's status refreshed from its report or its record; none when
  // neither can be read.
  std::optional<domain::UpdateStatus> refreshItem(UpdateItem& item);
  schedulePtr find(int64_t id) const;
  std::unique_lock<std::mutex> stripe(const std::string& uid);
  util::TimePoint now() const { return options_.clock->Now(); }

  domain::DBRepo& db_;
  UpdateEnqueuer& enqueuer_;
  UpgradeMetrics* metrics_;
  ScheduleOptions options_;

  mutable std::shared_mutex mu_;
  std::map<int64_t, schedulePtr> scheduleMap_;
  std::vector<int64_t> nextActives_;
  std::map<int64_t, int64_t> policyScheduleMap_;
  std::set<int64_t> pendingScheduleIDs_;
  bool signalled_ = false;
  bool running_ = false;
  // Raised by a change notice: the loop's current sleep ends.
  std::stop_source wake_;

  std::unique_ptr<vxsync::BlockingPool> readers_;
  std::mutex lifeMu_;
  std::jthread loop_;
};

}  // namespace tavrin::sensorapi::upgrademanager
