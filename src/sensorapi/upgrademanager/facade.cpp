/*
 * Routes each call to one of two managers it owns, or, for an online update, straight to the
 * configuration manager. NewManager builds from the bottom up: the offline manager is started, the
 * schedules are made over the facade and started, and then the throttle setting is followed. Stop
 * goes the other way, cutting off the settings handler first. Handler and facade share a small
 * locked target, so a setting change that comes after the facade's end finds nothing to call.
 */
#include "sensorapi/upgrademanager/facade.h"

#include "lib/logctl/logctl.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::upgrademanager {

namespace {

// The schedules until the schedule manager is built: nothing scheduled,
// nothing to retry.
class noSchedules final : public ScheduleManager {
 public:
  util::Status Start() override { return util::Ok(); }
  void Stop() override {}
  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<domain::WindowResultStatus>&) override {
    return std::vector<domain::UpgradeScheduleWindowStatusResult>{};
  }
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t policyID) override {
    domain::UpgradeScheduleWindowStatusResult r;
    // The id is echoed and the rest stays at its defaults, so a policy unknown to the server is
    // answered in the same way as a known one.
    r.PolicyID = policyID;
    return r;
  }
  util::Status RetryFailedScheduleUpdates(int64_t) override { return util::Ok(); }
  util::Status ScheduleChangeNotify(int64_t) override { return util::Ok(); }
};

}  // namespace

// cm is kept by reference, so the configuration manager has to outlive the facade.
Manager::Manager(std::unique_ptr<OfflineUpgradeManager> offline, ConfigManager& cm)
    : cm_(cm), offline_(std::move(offline)) {}

std::unique_ptr<Manager> Manager::NewManager(domain::SensorUpdatesRepo* updates, domain::SoftwareUpdateRepo* sensors,
                                             ConfigManager* cm, std::shared_ptr<vxsync::Channel<bool>> rawSaved,
                                             ManagerOptions options) {
  if (!updates || !sensors || !cm) return nullptr;
  auto offline =
      std::make_unique<OfflineUpgradeManager>(*updates, *sensors, *cm, std::move(rawSaved), std::move(options.offline));
  // Started before any schedule exists, so a schedule that enqueues from its own Start meets a
  // queue already loaded from the store.
  if (auto st = offline->Start(); !st) {
    logctl::Errorf("NewManager:Start: %v", st.error());
    // Registered with the configuration manager, but stopped: a queue whose
    // loop never runs would take sensors and never start them.
    offline->Stop();
    return nullptr;
  }
  // Plain new, because the constructor is private and std::make_unique can't reach it.
  std::unique_ptr<Manager> m(new Manager(std::move(offline), *cm));
  // schedules_ is still null while the factory runs. The factory sees the facade as an
  // UpdateEnqueuer, whose two calls need just offline_ and cm_, and both are set by now.
  m->schedules_ = options.schedules ? options.schedules(*m, m->offline_->GetMetrics()) : nullptr;
  // Covers a missing factory as well as one that returned nothing, so the forwarding calls below
  // needn't test schedules_.
  if (!m->schedules_) m->schedules_ = std::make_unique<noSchedules>();
  if (auto st = m->schedules_->Start(); !st) {
    logctl::Errorf("NewManager:Start: %v", st.error());
    // The return then destroys m, whose destructor calls Stop once more: a ScheduleManager must
    // bear Stop after a failed Start, and more than once.
    m->Stop();
    return nullptr;
  }
  m->handler_->offline = m->offline_.get();
  auto& settings = options.settings ? *options.settings : serversettings::Global();
  // The handler holds the shared target and not the facade, as the settings may keep it longer
  // than the facade lives. It keeps the lock for the whole update, which is what makes Stop wait
  // for it.
  settings.OnThrottleUpdatesChange([target = m->handler_](std::shared_ptr<const apidclient::RemoteUserContext>) {
    std::lock_guard l(target->mu);
    if (!target->offline) return;
    if (auto st = target->offline->UpdateThrottleSensorUpdates(); !st)
      logctl::Warnf("OnThrottleUpdatesChange: %v", st.error());
  });
  return m;
}

Manager::~Manager() { Stop(); }

void Manager::Stop() {
  {
    // Waits for a change handler still running.
    std::lock_guard l(handler_->mu);
    handler_->offline = nullptr;
  }
  // Schedules end before the offline manager because they enqueue into it through the facade.
  if (schedules_) schedules_->Stop();
  offline_->Stop();
}

domain::UpdateManagerStatus Manager::GetOfflineManagerStatus() { return offline_->GetOfflineManagerStatus(); }

util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> Manager::GetStatusByPolicy(
    const std::vector<std::string>& statuses) {
  // The texts are passed on as statuses with no check here that they are known ones.
  std::vector<domain::WindowResultStatus> wanted(statuses.begin(), statuses.end());
  return schedules_->GetStatusByPolicy(wanted);
}

util::Result<domain::UpgradeScheduleWindowStatusResult> Manager::GetStatusByPolicyID(int64_t policyID) {
  return schedules_->GetStatusByPolicyID(policyID);
}

std::chrono::nanoseconds Manager::GetTriggerTimeout() { return offline_->GetTriggerTimeout(); }

util::Result<domain::SensorUpdating> Manager::GetUpdateItem(const std::string& uid) {
  return offline_->GetUpdateItem(uid);
}

util::Result<std::vector<domain::SensorUpdating>> Manager::GetUpdateItems(const std::optional<std::string>& tenant) {
  return offline_->GetUpdateItems(tenant);
}

// Built on GetUpdateItems, so an implementation without stamps needn't override it. The callback
// is not consulted and the list is given in full each time.
util::Result<domain::UpdateStatusRead> SensorUpdateManager::ReadUpdateItems(
    const std::optional<std::string>& tenant, const std::function<bool(int64_t)>&) {
  auto list = GetUpdateItems(tenant);
  if (!list) return util::Fail(list.error());
  return domain::UpdateStatusRead{std::move(*list), false};
}

util::Result<domain::UpdateStatusRead> Manager::ReadUpdateItems(
    const std::optional<std::string>& tenant, const std::function<bool(int64_t)>& current) {
  return offline_->ReadUpdateItems(tenant, current);
}

util::Status Manager::ResetCompleted(const std::vector<std::string>& uids) { return offline_->ResetCompleted(uids); }
util::Status Manager::ResetUpdateError(const std::vector<std::string>& uids) {
  return offline_->ResetUpdateError(uids);
}
void Manager::ResumeOfflineUpdate() { offline_->ResumeOfflineUpdate(); }
util::Status Manager::RetryFailedScheduleUpdates(int64_t policyID) {
  return schedules_->RetryFailedScheduleUpdates(policyID);
}
util::Status Manager::ScheduleChangeNotify(int64_t scheduleID) { return schedules_->ScheduleChangeNotify(scheduleID); }
util::Status Manager::UpdateConfig(int64_t pollMinutes, int64_t downloadMinutes, int64_t maxConcurrent,
                                   int64_t failureThreshold) {
  return offline_->UpdateConfig(pollMinutes, downloadMinutes, maxConcurrent, failureThreshold);
}
util::Status Manager::UpdateThrottleSensorUpdates() { return offline_->UpdateThrottleSensorUpdates(); }

// The offline way queues the sensor and returns the shared item through which its progress can be
// followed; the online way triggers the sensor now and returns an empty pointer. The offline
// lookup can come back empty too, for a sensor no pass has met yet, so callers must test the
// pointer even on success. respectPolicy has a say in the online way alone.
util::Result<UpdateItemPtr> Manager::EnqueueUpdateWithUpdateItem(const std::string& uid, bool offline,
                                                                 bool respectPolicy) {
  if (offline) {
    logctl::Debugf("EnqueueUpdateWithUpdateItem %v", uid);
    if (auto st = offline_->EnqueueUpdate(uid); !st) return util::Fail(st.error());
    return offline_->LookupUpdateItem(uid);
  }
  if (auto st = cm_.TriggerSoftwareUpdate(uid, respectPolicy); !st) return util::Fail(st.error());
  return UpdateItemPtr{};
}

configuration::UpdatingResult Manager::GetUpdating(const std::string& uid) { return offline_->GetUpdating(uid); }

}  // namespace tavrin::sensorapi::upgrademanager
