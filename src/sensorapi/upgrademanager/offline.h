// The offline upgrade manager (OfflineUpgradeManager): the queue and
// throttle of the sensors that download their update image from this
// server. A sensor enters the queue when its offline update starts while
// "throttle_sensor_updates.enable" is on; every poll interval the loop
// reconciles every sensor's update record with the sensor's own report,
// counts the free download slots and starts that many queued sensors, each
// tried up to three times 30 s apart. Once as many offline updates have
// failed as the threshold allows, it stops dispatching and pauses the queue
// until an operator resumes it.
//
// Threads: the loop is one thread sleeping on the injected clock; triggers
// run on a pool of the configured concurrency (a tick dispatches at most
// that many); a reconciliation pass reads up to 32 sensors at once on its
// own pool of 32, each sensor's steps in order. None of them grows with the
// number of sensors. Stop ends the loop, cuts the waits and joins the
// triggers; nothing writes to the store after it.
//
// Locks: `mu_` guards the maps, the settings, the flags and the queue; an
// item's own lock guards the item; the manager's lock may be held while an
// item's is taken, never the reverse. A sensor's update record is changed
// under its stripe of the configuration manager's RecordLocks, never under
// `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "lib/timeapi/clock.h"
#include "lib/util/error.h"
#include "lib/vxsync/channel.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/updates.h"
#include "sensorapi/upgrademanager/metrics.h"

namespace tavrin::metrics {
class Registry;
}
namespace tavrin::sensorapi::configuration {
class Manager;
}

namespace tavrin::sensorapi::upgrademanager {

// What the upgrade managers need of the configuration manager.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // The metrics registry; none without a metrics gatherer.
  virtual metrics::Registry* MetricsRegistry() = 0;
  virtual void SetUpdateManager(configuration::UpgradeQueue* m) = 0;
  // Forgets `m` when it is the one set, after the calls into it under way.
  virtual void UnsetUpdateManager(configuration::UpgradeQueue* m) = 0;
  // Asked with no user context.
  virtual configuration::UpdatingResult GetUpdating(const std::string& uid) = 0;
  virtual util::Status TriggerSoftwareUpdate(const std::string& uid, bool respectPolicy) = 0;
  // The stripes that every read-modify-write of an update record holds.
  virtual configuration::RecordLocks& Locks() = 0;
};

// Over the running configuration manager.
std::unique_ptr<ConfigManager> OverConfigurationManager(configuration::Manager& m);

// One sensor's update as the managers follow it.
struct UpdateItem {
  const std::string uid;
  mutable std::shared_mutex mu;
  util::TimePoint enqueuedAt{};
  util::TimePoint startedAt{};
  util::TimePoint endedAt{};
  domain::UpdateStatus updateStatus = domain::UpdateStatus::Idle;
  domain::SensorUpdating updating;
  bool isOfflineUpdate = false;
  int64_t apiVersion = 0;
  bool connected = false;
  util::TimePoint lastUpdateAt{};
  bool active = false;

  explicit UpdateItem(std::string u) : uid(std::move(u)) {}
  void setUpdating(const domain::SensorUpdating& r) {
    std::unique_lock l(mu);
    updating = r;
  }
  domain::SensorUpdating Updating() const {
    std::shared_lock l(mu);
    return updating;
  }
};
using UpdateItemPtr = std::shared_ptr<UpdateItem>;

struct OfflineOptions {
  std::shared_ptr<timeapi::Clock> clock;  // none: the system's
  // The wait between two trigger attempts.
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(30);
  // The effective value of "throttle_sensor_updates.enable"; none reads the
  // server settings.
  std::function<bool()> throttle;
  // Sensors a reconciliation pass reads at once.
  size_t reconcileThreads = 32;
  // Upgrades triggered at once.
  size_t triggerThreads = 15;
};

class OfflineUpgradeManager final : public configuration::UpgradeQueue {
 public:
  // Reads (and completes) the stored settings, makes the metrics when the
  // configuration manager has a registry, and registers itself with it.
  // Nothing runs before Start.
  OfflineUpgradeManager(domain::SensorUpdatesRepo& updates, domain::SoftwareUpdateRepo& sensors, ConfigManager& cm,
                        std::shared_ptr<vxsync::Channel<bool>> rawSaved, OfflineOptions options = {});
  ~OfflineUpgradeManager() override;  // Stop()
  OfflineUpgradeManager(const OfflineUpgradeManager&) = delete;
  OfflineUpgradeManager& operator=(const OfflineUpgradeManager&) = delete;

  // Restores and loads the queue state, then starts the loop; fails only
  // when the update records cannot be read.
  util::Status Start();
  // Unregistered from the configuration manager (no queued update reaches
  // it any more), loop ended, waits cut, triggers finished. Idempotent.
  void Stop();

  // ---- queue (configuration::UpgradeQueue)
  util::Status EnqueueUpdate(const std::string& uid) override;
  std::chrono::nanoseconds GetTriggerTimeout() override;

  // ---- operator operations
  domain::UpdateManagerStatus GetOfflineManagerStatus();
  void ResumeOfflineUpdate();
  util::Status ResetUpdateError(const std::vector<std::string>& uids);
  util::Status ResetCompleted(const std::vector<std::string>& uids);
  util::Result<std::vector<domain::SensorUpdating>> GetUpdateItems(const std::optional<std::string>& tenant);
  // GetUpdateItems through the store's ReadSensorsUpdateStatus: none read
  // when `current` finds the caller's copy of that version of it current.
  util::Result<domain::UpdateStatusRead> ReadUpdateItems(const std::optional<std::string>& tenant,
                                                         const std::function<bool(int64_t)>& current);
  util::Result<domain::SensorUpdating> GetUpdateItem(const std::string& uid);
  // Values of 0 or below leave their setting as it is. The new values apply
  // at once; the error is that of storing them (they are then lost at the
  // next start), so the caller does not report them as kept.
  util::Status UpdateConfig(int64_t pollMinutes, int64_t downloadMinutes, int64_t maxConcurrent,
                            int64_t failureThreshold);
  util::Status UpdateThrottleSensorUpdates();
  configuration::UpdatingResult GetUpdating(const std::string& uid);
  UpgradeMetrics* GetMetrics() { return metrics_.get(); }
  std::chrono::nanoseconds PollInterval() const;
  std::chrono::nanoseconds DownloadTimeout() const;

  // ---- the loop's steps (run by the loop; tests and the benchmark drive them)
  void Tick();
  // One reconciliation pass: the number of sensors occupying a slot.
  size_t CheckSensorUpdateStatus();
  // The trigger task of one dispatched sensor.
  util::Status TriggerUpdate(const std::string& uid, std::stop_token stop = {});
  UpdateItemPtr LookupUpdateItem(const std::string& uid) const;
  int64_t AvailableDownload() const;
  bool Stopped() const;
  std::vector<std::string> Queued() const;
  std::set<std::string> FailedUIDs() const;

 private:
  struct sensorOutcome {
    bool active = false, failed = false;
  };
  struct processed {
    domain::SensorUpdating R;
    int64_t version = 0;
    bool failed = false, changed = false, connected = false;
  };
  void run(std::stop_token st);
  void dispatch();
  sensorOutcome reconcileOne(const domain::SensorUpdating& S, util::TimePoint now, std::chrono::nanoseconds timeout);
  processed processOneSensor(const domain::SensorUpdating& P, const domain::SensorUpdating& S, util::TimePoint now,
                             std::chrono::nanoseconds timeout);
  std::pair<UpdateItemPtr, domain::SensorUpdating> getOrCreateUpdateItem(const domain::SensorUpdating& S);
  void updateItem(const std::string& uid, const domain::SensorUpdating& r);
  // The stored record reset to idle, under its stripe.
  util::Result<domain::SensorUpdating> resetRecord(const std::string& uid);
  util::Result<domain::SensorUpdating> queueAction(const std::string& uid, domain::SensorUpdateQueuedAction a);
  void pushQueue(const std::string& uid);
  void setStopped();
  bool checkFailed() const;
  void incrementDownloadingCount(const std::string& uid);
  void decrementDownloadingCount(const std::string& uid);
  util::Status enableOfflineUpgradeManager();
  util::Status disableOfflineUpgradeManager();
  util::TimePoint now() const { return options_.clock->Now(); }

  domain::SensorUpdatesRepo& updates_;
  domain::SoftwareUpdateRepo& sensors_;
  ConfigManager& cm_;
  OfflineOptions options_;
  std::unique_ptr<UpgradeMetrics> metrics_;
  const int maxRetries_ = 3;
  const std::chrono::nanoseconds triggerTimeout_ = std::chrono::hours(1);

  mutable std::shared_mutex mu_;
  std::map<std::string, UpdateItemPtr> updateItems_;
  std::deque<std::string> queue_;
  std::set<std::string> inQueue_;
  int64_t maxConcurrent_ = 2;
  std::chrono::nanoseconds pollInterval_ = std::chrono::minutes(5);
  std::chrono::nanoseconds downloadTimeout_ = std::chrono::minutes(120);
  int64_t failureThreshold_ = 2;
  std::set<std::string> failedUIDs_;
  bool stopped_ = false;
  util::TimePoint stoppedAt_{};
  std::map<std::string, bool> downloadingUIDs_;
  bool throttleUpdate_ = false;
  // Raised by a new poll interval: the loop's sleep ends early.
  std::stop_source wake_;

  std::mutex lifeMu_;
  bool ended_ = false;
  std::unique_ptr<vxsync::BlockingPool> triggers_;
  std::unique_ptr<vxsync::BlockingPool> readers_;
  std::jthread loop_;
};

}  // namespace tavrin::sensorapi::upgrademanager
