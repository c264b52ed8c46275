// The upgrade facade (Manager): the one object through which the rest of
// the server reaches sensor software upgrades. It owns the offline upgrade
// manager and the upgrade schedule manager, starts both, follows the
// throttle server setting, and offers the operators' operations
// (SensorUpdateManager) and the two the schedule manager needs
// (UpdateEnqueuer).
//
// Stop is the facade's release at server stop: it ends the offline loop,
// cuts its waits, finishes its triggers and stops the schedule manager, so
// nothing of it writes to the store once the store closes. A throttle change
// arriving after Stop does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/util/error.h"
#include "lib/vxsync/channel.h"
#include "sensorapi/upgrademanager/offline.h"

namespace tavrin::serversettings {
class ServerSettings;
}

namespace tavrin::sensorapi::upgrademanager {

// The operators' operations (the sensor-update and upgrade-schedule routes).
class SensorUpdateManager {
 public:
  virtual ~SensorUpdateManager() = default;
  virtual domain::UpdateManagerStatus GetOfflineManagerStatus() = 0;
  virtual util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<std::string>& statuses) = 0;
  virtual util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t policyID) = 0;
  virtual std::chrono::nanoseconds GetTriggerTimeout() = 0;
  virtual util::Result<domain::SensorUpdating> GetUpdateItem(const std::string& uid) = 0;
  virtual util::Result<std::vector<domain::SensorUpdating>> GetUpdateItems(
      const std::optional<std::string>& tenant) = 0;
  // GetUpdateItems for a caller that keeps what it makes of the list (see
  // SensorUpdatesRepo::ReadSensorsUpdateStatus); by default never stamped.
  virtual util::Result<domain::UpdateStatusRead> ReadUpdateItems(
      const std::optional<std::string>& tenant, const std::function<bool(int64_t)>& current);
  virtual util::Status ResetCompleted(const std::vector<std::string>& uids) = 0;
  virtual util::Status ResetUpdateError(const std::vector<std::string>& uids) = 0;
  virtual void ResumeOfflineUpdate() = 0;
  virtual util::Status RetryFailedScheduleUpdates(int64_t policyID) = 0;
  virtual util::Status ScheduleChangeNotify(int64_t scheduleID) = 0;
  // Applies the values at once; the error is that of storing them.
  virtual util::Status UpdateConfig(int64_t pollMinutes, int64_t downloadMinutes, int64_t maxConcurrent,
                                    int64_t failureThreshold) = 0;
  virtual util::Status UpdateThrottleSensorUpdates() = 0;
};

// What the schedule manager needs to start updates and read their progress.
class UpdateEnqueuer {
 public:
  virtual ~UpdateEnqueuer() = default;
  virtual util::Result<UpdateItemPtr> EnqueueUpdateWithUpdateItem(const std::string& uid, bool offline,
                                                                  bool respectPolicy) = 0;
  virtual configuration::UpdatingResult GetUpdating(const std::string& uid) = 0;
};

// The schedule manager as the facade holds it: its four operations, its
// start and its stop.
class ScheduleManager {
 public:
  virtual ~ScheduleManager() = default;
  virtual util::Status Start() = 0;
  virtual void Stop() = 0;
  virtual util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<domain::WindowResultStatus>& statuses) = 0;
  virtual util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t policyID) = 0;
  virtual util::Status RetryFailedScheduleUpdates(int64_t policyID) = 0;
  virtual util::Status ScheduleChangeNotify(int64_t scheduleID) = 0;
};

// Makes the schedule manager over the facade (as its UpdateEnqueuer) and the
// offline manager's metrics (may be none).
using ScheduleManagerFactory =
    std::function<std::unique_ptr<ScheduleManager>(UpdateEnqueuer& enqueuer, UpgradeMetrics* metrics)>;

struct ManagerOptions {
  OfflineOptions offline;
  // None: a manager with no schedules (idle answers, nothing started).
  ScheduleManagerFactory schedules;
  // Where the throttle change handler is registered; none: the server's.
  serversettings::ServerSettings* settings = nullptr;
};

class Manager final : public SensorUpdateManager, public UpdateEnqueuer {
 public:
  // None when a store or the configuration manager is missing or a start
  // fails ("NewManager:Start: %v"). The offline manager made before such a
  // failure is stopped again.
  static std::unique_ptr<Manager> NewManager(domain::SensorUpdatesRepo* updates, domain::SoftwareUpdateRepo* sensors,
                                             ConfigManager* cm, std::shared_ptr<vxsync::Channel<bool>> rawSaved,
                                             ManagerOptions options = {});
  ~Manager() override;  // Stop()

  void Stop();

  // ---- SensorUpdateManager
  domain::UpdateManagerStatus GetOfflineManagerStatus() override;
  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<std::string>& statuses) override;
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t policyID) override;
  std::chrono::nanoseconds GetTriggerTimeout() override;
  util::Result<domain::SensorUpdating> GetUpdateItem(const std::string& uid) override;
  util::Result<std::vector<domain::SensorUpdating>> GetUpdateItems(const std::optional<std::string>& tenant) override;
  util::Result<domain::UpdateStatusRead> ReadUpdateItems(
      const std::optional<std::string>& tenant, const std::function<bool(int64_t)>& current) override;
  util::Status ResetCompleted(const std::vector<std::string>& uids) override;
  util::Status ResetUpdateError(const std::vector<std::string>& uids) override;
  void ResumeOfflineUpdate() override;
  util::Status RetryFailedScheduleUpdates(int64_t policyID) override;
  util::Status ScheduleChangeNotify(int64_t scheduleID) override;
  util::Status UpdateConfig(int64_t pollMinutes, int64_t downloadMinutes, int64_t maxConcurrent,
                            int64_t failureThreshold) override;
  util::Status UpdateThrottleSensorUpdates() override;

  // ---- UpdateEnqueuer
  util::Result<UpdateItemPtr> EnqueueUpdateWithUpdateItem(const std::string& uid, bool offline,
                                                          bool respectPolicy) override;
  configuration::UpdatingResult GetUpdating(const std::string& uid) override;

  OfflineUpgradeManager& Offline() { return *offline_; }

 private:
  // What the settings' change handler reaches: cleared by Stop.
  struct handlerTarget {
    std::mutex mu;
    OfflineUpgradeManager* offline = nullptr;
  };
  Manager(std::unique_ptr<OfflineUpgradeManager> offline, ConfigManager& cm);

  ConfigManager& cm_;
  std::unique_ptr<OfflineUpgradeManager> offline_;
  std::unique_ptr<ScheduleManager> schedules_;
  std::shared_ptr<handlerTarget> handler_ = std::make_shared<handlerTarget>();
};

}  // namespace tavrin::sensorapi::upgrademanager
