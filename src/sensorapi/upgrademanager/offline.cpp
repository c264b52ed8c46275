/*
 * Runs queued sensor updates a few at a time and follows each to its end. Start loads the stored
 * records, refills the queue and launches a loop; each Tick compares the records with what the
 * sensors report, then hands waiting uids to a trigger pool, unless too many have failed. Writes
 * to one sensor's record are made under its lock from cm_.Locks(), the queue and the sets are
 * guarded by mu_, and each UpdateItem has its own mutex. Stop ends the loop before the pools it
 * posts to.
 */
#include "sensorapi/upgrademanager/offline.h"

#include <algorithm>
#include <condition_variable>

#include "domain/config.h"
#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/util/timestamp.h"
#include "metrics/gatherer.h"
#include "sensorapi/configuration/manager.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::upgrademanager {

using domain::SensorUpdating;
using domain::UpdateStatus;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {

// InProgress counts here even after the download itself is done; reconcileOne draws the narrower
// line when it decides who holds a slot.
bool downloading(UpdateStatus s) { return s == UpdateStatus::InProgress || s == UpdateStatus::InDownloading; }
bool failedStatus(UpdateStatus s) { return s == UpdateStatus::Failed || s == UpdateStatus::DownloadTimeout; }
double seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Adapts a configuration::Manager to the ConfigManager interface. It keeps a reference, so the
// manager must outlive it.
class overManager final : public ConfigManager {
 public:
  explicit overManager(configuration::Manager& m) : m_(m) {}
  metrics::Registry* MetricsRegistry() override {
    // With no gatherer there is no registry, and the upgrade manager then runs without metrics.
    auto* g = m_.MetricsGatherer();
    return g ? g->Registry().get() : nullptr;
  }
  void SetUpdateManager(configuration::UpgradeQueue* q) override { m_.Updates().SetUpdateManager(q); }
  void UnsetUpdateManager(configuration::UpgradeQueue* q) override { m_.Updates().UnsetUpdateManager(q); }
  configuration::UpdatingResult GetUpdating(const std::string& uid) override {
    // The caller passes no user context, so one is made here under the upgrade manager's own user
    // name.
    auto ctx = apidclient::NewUserContext(std::string(configuration::UpgradeManagerUser));
    return m_.Updates().GetUpdating(ctx.get(), uid);
  }
  util::Status TriggerSoftwareUpdate(const std::string& uid, bool respectPolicy) override {
    return m_.Updates().TriggerSoftwareUpdate(uid, respectPolicy);
  }
  configuration::RecordLocks& Locks() override { return m_.Updates().Locks(); }

 private:
  configuration::Manager& m_;
};

}  // namespace

std::unique_ptr<ConfigManager> OverConfigurationManager(configuration::Manager& m) {
  return std::make_unique<overManager>(m);
}

// ---- construction and start

OfflineUpgradeManager::OfflineUpgradeManager(domain::SensorUpdatesRepo& updates, domain::SoftwareUpdateRepo& sensors,
                                             ConfigManager& cm, std::shared_ptr<vxsync::Channel<bool>> rawSaved,
                                             OfflineOptions options)
    : updates_(updates), sensors_(sensors), cm_(cm), options_(std::move(options)) {
  // Both defaults are filled before first use, so later code can call the clock and the throttle
  // without testing them.
  if (!options_.clock) options_.clock = timeapi::SystemClock();
  if (!options_.throttle) options_.throttle = [] { return serversettings::Get()->ThrottleSensorUpdates.Value(); };
  domain::UpgradeManagerConfig cfg;
  // No stored row is the normal case on a first start and is logged as such. Whichever way the
  // read ends, cfg goes on to ApplyDefaults.
  if (auto stored = sensors_.GetUpgradeManagerConfig()) {
    cfg = *stored;
  } else if (stored.error().Is(sql::ErrNoRows)) {
    logctl::Debugf("no existing upgrade manager config, using defaults");
  } else {
    logctl::Errorf("NewOfflineUpgradeManager:GetUpgradeManagerConfig error: %v", stored.error());
  }
  // Written back when ApplyDefaults returns true. A failed write is logged and the values still
  // apply in memory.
  if (cfg.ApplyDefaults())
    if (auto st = sensors_.UpdateUpgradeManagerConfig(cfg.PollInterval, cfg.DownloadTimeout, cfg.MaxConcurrent,
                                                      cfg.FailureThreshold);
        !st)
      logctl::Errorf("NewOfflineUpgradeManager:UpdateUpgradeManager error: %v", st.error());
  // The baseline for later changes: enabling or disabling does something only when the setting
  // differs from this remembered value.
  throttleUpdate_ = options_.throttle();
  pollInterval_ = std::chrono::minutes(cfg.PollInterval);
  downloadTimeout_ = std::chrono::minutes(cfg.DownloadTimeout);
  maxConcurrent_ = cfg.MaxConcurrent;
  failureThreshold_ = cfg.FailureThreshold;
  // Metrics are optional: without a registry, or when registration fails, metrics_ stays null, and
  // each use below tests it.
  if (auto* registry = cm_.MetricsRegistry()) {
    auto m = UpgradeMetrics::NewMetric(*registry, std::move(rawSaved));
    if (!m) {
      logctl::Warnf("Failed to register upgrade manager metrics: %v", m.error());
    } else {
      metrics_ = std::move(*m);
      logctl::Infof("Upgrade manager metrics registered successfully");
    }
  }
  // The route's bound of concurrent downloads: a later raise of the setting
  // still finds a thread for each start it allows.
  triggers_ = std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, options_.triggerThreads), 4096,
                                                     "upgrade-triggers");
  // Each pool gets at least one thread even if its option is 0. They are kept apart because a
  // trigger can sleep between retries, and those sleeps must not hold up the reads a pass waits
  // for.
  readers_ =
      std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, options_.reconcileThreads), 1 << 16, "upgrade-reads");
  // Done last: from here on the configuration manager can call in, so the members have to be
  // complete.
  cm_.SetUpdateManager(this);
}

OfflineUpgradeManager::~OfflineUpgradeManager() { Stop(); }

void OfflineUpgradeManager::Stop() {
  {
    std::lock_guard l(lifeMu_);
    // Makes a second call, such as the destructor's, do nothing. Start looks at the same flag, so
    // once it is set loop_ is no longer assigned and can be used below without the lock.
    if (ended_) return;
    ended_ = true;
  }
  // First: a stopped manager, or one destroyed after a failed start, is
  // never reached through the configuration manager.
  cm_.UnsetUpdateManager(this);
  // The loop posts work to both pools and waits for the readers, so it has to end while they still
  // run.
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // Trigger waits end at once; their remaining store writes finish here.
  triggers_->Stop();
  readers_->Stop();
}

// Fails only if the records can't be read for the in-memory map; the other store errors are logged
// and passed over. The order counts: the one-time restoration comes before the map is loaded, and
// the map before the queue and the failure check.
util::Status OfflineUpgradeManager::Start() {
  logctl::Infof("UpgradeManger start");
  if (auto st = sensors_.ClearImageUpdateTrigger(); !st) logctl::Debugf("ClearTriggers err: %v", st.error());
  auto marker = updates_.GetSensorUpdateSyncStatus();
  // A failed read of the marker counts as not yet synced. Going through the restoration again is
  // bounded, since it skips records that are no longer Idle.
  if (!marker || marker->empty()) {
    // One-time restoration of the records from the sensor rows.
    if (auto all = updates_.GetSensorsUpdateStatus(domain::TenantFilter{}); !all) {
      logctl::Warnf("Failed to get all sensor update status: %v", all.error());
    } else {
      for (auto& r : *all) {
        if (r.UpdateStatus != UpdateStatus::Idle) continue;
        auto sensor = sensors_.GetSensorByUID(r.UID);
        if (!sensor) {
          logctl::Warnf("GetSensorByUID gets error: uid = %v, err = %v", r.UID, sensor.error());
          continue;
        }
        r.UpdateStatus = sensor->ImageUpdateStatus;
        r.IsOfflineUpdate = sensor->UpdatesViaTavrin;
        // processOneSensor measures how long ago an update began from UpdateStartAt, so a running
        // update needs one. The real start isn't recorded, and now gives the update a full
        // time-out.
        if (downloading(r.UpdateStatus) && r.UpdateStartAt.empty()) r.UpdateStartAt = util::FormatRFC3339(now());
        auto hold = cm_.Locks().Lock(r.UID);
        if (auto st = updates_.UpdateSensorUpdateStatus(r.UID, r); !st)
          logctl::Warnf("UpdateSensorUpdateStatus failed: uid = %v err = %v", r.UID, st.error());
      }
      if (auto st = updates_.InitSensorUpdateSync("synced"); !st)
        logctl::Warnf("RestoreSensorUpdateFailed %v", st.error());
    }
  }
  // Read afresh so that the map shows the statuses just restored.
  auto all = updates_.GetSensorsUpdateStatus(domain::TenantFilter{});
  if (!all) return util::Fail(util::Errorf("UpgradeManager:Start:GetSensorsUpdateStatus error: %v", all.error()));
  {
    std::unique_lock l(mu_);
    for (const auto& r : *all) {
      auto item = std::make_shared<UpdateItem>(r.UID);
      item->updating = r;
      item->updateStatus = r.UpdateStatus;
      item->isOfflineUpdate = r.IsOfflineUpdate;
      updateItems_[r.UID] = item;
      // Online failures are the sensors' own business, as in every pass.
      if (failedStatus(r.UpdateStatus) && r.IsOfflineUpdate) failedUIDs_.insert(r.UID);
      // Gives updates still running from before the stop their slots. The set holds until the
      // first pass that can read the store rebuilds it.
      if (downloading(r.UpdateStatus)) downloadingUIDs_[r.UID] = true;
    }
  }
  // The three waiting statuses are treated differently: InQueue goes straight back in line, Paused
  // is enqueued anew, and Available has to pass the checks on its sensor first.
  if (auto waiting =
          updates_.GetSensorUpdateQueuedItems({UpdateStatus::Available, UpdateStatus::InQueue, UpdateStatus::Paused});
      !waiting) {
    logctl::Debugf("UpgradeManager:Start:getSensorUpdateQueuedItems UpdateAvailable error: %v", waiting.error());
  } else {
    for (const auto& r : *waiting) {
      if (r.UpdateStatus == UpdateStatus::InQueue) {
        // Queued before the stop: back in line in the order they came.
        pushQueue(r.UID);
        continue;
      }
      if (r.UpdateStatus == UpdateStatus::Available) {
        auto sensor = sensors_.GetSensorByUID(r.UID);
        if (!sensor) {
          logctl::Debugf("retrieve sensor info error: %v", sensor.error());
          continue;
        }
        // An unset UpdatesAuto counts as off.
        if (!sensor->UpdatesAuto.value_or(false)) continue;
        // Bound to an upgrade schedule: its window queues it, so a restart
        // never starts it outside the window.
        if (sensor->ScheduleUpdate) continue;
      }
      if (auto st = EnqueueUpdate(r.UID); !st) {
        // EnqueueUpdate gives this error when the store answered but left the record in a status
        // other than InQueue. It then counts towards the threshold, while a plain store error
        // doesn't.
        if (st.error().Is(domain::ErrUpgradeFailed)) {
          std::unique_lock l(mu_);
          failedUIDs_.insert(r.UID);
        }
        logctl::Debugf("EnqueueUpdate error: %v", st.error());
      }
    }
  }
  // Enough old failures make the manager start in the stopped state: the loop still runs and
  // reconciles, but Tick doesn't dispatch.
  if (checkFailed()) {
    setStopped();
    if (auto st = sensors_.SetSensorToPaused(); !st)
      logctl::Debugf("UpgradeManager:Start:setSensorToPaused error: %v", st.error());
  }
  logctl::Debugf("Failed UIDs at OfflineUpgradeManager startup: %v", FailedUIDs());
  std::lock_guard l(lifeMu_);
  // Stop may have run while the records were loading; a loop launched now would work with stopped
  // pools.
  if (ended_) return util::Ok();
  loop_ = std::jthread([this](std::stop_token st) { run(st); });
  return util::Ok();
}

// ---- the loop

void OfflineUpgradeManager::run(std::stop_token st) {
  logctl::Debugf("UpgradeManger ticker start");
  nanoseconds period = PollInterval();
  // The first tick comes a full period after the start, not at once.
  util::TimePoint next = now() + period;
  while (!st.stop_requested()) {
    // A new source for each wait, because a stop request can't be taken back. It is published as
    // wake_ under mu_, where UpdateConfig finds it.
    std::stop_source wake;
    {
      std::unique_lock l(mu_);
      wake_ = wake;
    }
    bool reached;
    {
      // Joins the two reasons to wake early, the end of the loop and a changed interval, into the
      // one token the clock watches.
      std::stop_callback cut(st, [&wake] { wake.request_stop(); });
      reached = options_.clock->SleepUntil(next, wake.get_token());
    }
    if (st.stop_requested()) break;
    // Woken by UpdateConfig and not by the stop. A new interval counts from now: a change from 10
    // to 2 minutes puts the next tick 2 minutes ahead. If the interval is the same, the planned
    // time stands.
    if (!reached) {
      const nanoseconds p = PollInterval();
      if (p != period) {
        period = p;
        next = now() + period;
        logctl::Debugf("OfflineUpgradeManager: pollInterval updated to %s", period);
      }
      continue;
    }
    Tick();
    next += period;
    // Ticks keep to the planned beat, however long one takes, but missed beats are not made up.
    // With a 5 minute period, a tick planned for 10:00 that ends at 10:07 would leave 10:05 as the
    // next, already past, so it becomes 10:12.
    if (const auto t = now(); next <= t) next = t + period;
  }
  logctl::Infof("OfflineUpgradeManager stopped");
}

void OfflineUpgradeManager::Tick() {
  logctl::Debugf("start ticker");
  // Comes first because it rebuilds the downloading and failed sets, from which the two values
  // below are worked out.
  CheckSensorUpdateStatus();
  const int64_t n = AvailableDownload();
  const bool failed = checkFailed();
  logctl::Debugf("availableDownload %v failed %v", n, failed);
  if (failed) {
    // The stopped state sticks: a later pass that finds fewer failures doesn't lift it,
    // ResumeOfflineUpdate does.
    setStopped();
    if (auto st = sensors_.SetSensorToPaused(); !st) logctl::Debugf("set sensor to paused error: %v", st.error());
    return;
  }
  if (!Stopped() && n > 0) dispatch();
}

void OfflineUpgradeManager::dispatch() {
  // At most the configured concurrency per tick, however many are queued.
  for (;;) {
    // Worked out anew each round, as each uid taken uses up a slot. With a limit of 5 and 3 busy,
    // two uids are taken and the third round returns.
    const int64_t n = AvailableDownload();
    logctl::Debugf("not in queue available download %v", n);
    if (n < 1) return;
    std::string uid;
    {
      std::unique_lock l(mu_);
      if (queue_.empty()) return;
      uid = std::move(queue_.front());
      queue_.pop_front();
      inQueue_.erase(uid);
      // Marked under the same lock that takes it off the queue, so at no moment is the sensor
      // neither waiting nor counted.
      downloadingUIDs_[uid] = true;
    }
    logctl::Debugf("channel %v %v", uid, true);
    if (!triggers_->TryPost([this, uid] { (void)TriggerUpdate(uid, triggers_->StopToken()); })) {
      // The slot is given back. The stored record hasn't been touched and still says InQueue, so
      // the next Start puts the sensor in line again.
      decrementDownloadingCount(uid);
      return;  // stopping
    }
  }
}

int64_t OfflineUpgradeManager::AvailableDownload() const {
  std::shared_lock l(mu_);
  logctl::Debugf("m.downloadingUIDs %v", downloadingUIDs_);
  int64_t busy = 0;
  for (const auto& [uid, on] : downloadingUIDs_)
    if (on) ++busy;
  // Can fall below zero when the limit is lowered during downloads: a limit of 2 with 3 busy gives
  // -1. Callers therefore test for less than 1, not for 0.
  return maxConcurrent_ - busy;
}

bool OfflineUpgradeManager::Stopped() const {
  std::shared_lock l(mu_);
  return stopped_;
}

bool OfflineUpgradeManager::checkFailed() const {
  std::shared_lock l(mu_);
  // Counts distinct sensors, and reaching the threshold is enough: with a threshold of 3, the
  // third failed sensor stops the manager.
  return static_cast<int64_t>(failedUIDs_.size()) >= failureThreshold_;
}

void OfflineUpgradeManager::setStopped() {
  std::unique_lock l(mu_);
  // The time the manager stopped, not that of the latest tick that found
  // it stopped.
  if (!stopped_) stoppedAt_ = now();
  stopped_ = true;
}

void OfflineUpgradeManager::incrementDownloadingCount(const std::string& uid) {
  // Slots are kept as uids and not as a number, so marking a sensor twice takes one slot and
  // releasing one that holds none changes nothing.
  std::unique_lock l(mu_);
  downloadingUIDs_[uid] = true;
}

void OfflineUpgradeManager::decrementDownloadingCount(const std::string& uid) {
  std::unique_lock l(mu_);
  downloadingUIDs_.erase(uid);
}

std::vector<std::string> OfflineUpgradeManager::Queued() const {
  std::shared_lock l(mu_);
  return {queue_.begin(), queue_.end()};
}

std::set<std::string> OfflineUpgradeManager::FailedUIDs() const {
  std::shared_lock l(mu_);
  return failedUIDs_;
}

nanoseconds OfflineUpgradeManager::PollInterval() const {
  std::shared_lock l(mu_);
  return pollInterval_;
}

nanoseconds OfflineUpgradeManager::DownloadTimeout() const {
  std::shared_lock l(mu_);
  return downloadTimeout_;
}

nanoseconds OfflineUpgradeManager::GetTriggerTimeout() { return triggerTimeout_; }

// ---- queue and trigger

void OfflineUpgradeManager::pushQueue(const std::string& uid) {
  // inQueue_ mirrors queue_ and changes under the same lock. dispatch removes a uid from both,
  // after which it can be queued again.
  std::unique_lock l(mu_);
  // One entry per uid: the queue never waits, and never holds a sensor twice.
  if (inQueue_.insert(uid).second) queue_.push_back(uid);
}

util::Result<SensorUpdating> OfflineUpgradeManager::queueAction(const std::string& uid,
                                                                domain::SensorUpdateQueuedAction a) {
  // The record lock keeps this step from mixing with a reset or a pass that is writing the same
  // sensor. Callers read the outcome from the record returned.
  auto hold = cm_.Locks().Lock(uid);
  return updates_.UpdateSensorUpdateQueuedItem(uid, a, std::nullopt);
}

util::Status OfflineUpgradeManager::EnqueueUpdate(const std::string& uid) {
  logctl::Debugf("OfflineUpdate EnqueueUpdate %v", uid);
  auto r = queueAction(uid, domain::UpdateActionEnqueue);
  if (!r) {
    logctl::Warnf("EnqueueUpdate db error uid: %v status: %v  err: %v", uid, 0, r.error());
    return util::Fail(r.error());
  }
  // The store comes first and the in-memory queue second. A record the store left in another
  // status doesn't enter the queue, and the caller gets ErrUpgradeFailed instead.
  if (r->UpdateStatus == UpdateStatus::InQueue) {
    pushQueue(uid);
    return util::Ok();
  }
  logctl::Warnf("EnqueueUpdate db error uid: %v status: %v ", uid, static_cast<int>(r->UpdateStatus));
  return util::Fail(domain::ErrUpgradeFailed);
}

void OfflineUpgradeManager::updateItem(const std::string& uid, const SensorUpdating& r) {
  std::unique_lock l(mu_);
  // A reference to the map's slot: for a new uid it is null here and is filled below, all under
  // mu_.
  auto& item = updateItems_[uid];
  if (item) {
    item->setUpdating(r);
    return;
  }
  item = std::make_shared<UpdateItem>(uid);
  item->updating = r;
  item->updateStatus = r.UpdateStatus;
}

UpdateItemPtr OfflineUpgradeManager::LookupUpdateItem(const std::string& uid) const {
  std::shared_lock l(mu_);
  auto it = updateItems_.find(uid);
  return it == updateItems_.end() ? nullptr : it->second;
}

// Runs on a trigger thread with the slot already taken by dispatch. Each way out before the sensor
// has accepted the start gives the slot back. Once it has, the slot is kept, unless the record
// already says Failed, until a pass rebuilds the set from the sensors' state.
util::Status OfflineUpgradeManager::TriggerUpdate(const std::string& uid, std::stop_token stop) {
  if (stop.stop_requested()) {
    // Queued on the pool when the stop came: the store may be closing.
    decrementDownloadingCount(uid);
    return util::Fail(util::Error("trigger abandoned: stopping"));
  }
  auto first = queueAction(uid, domain::UpdateActionTriggering);
  if (!first) {
    // Also a sensor moved out of the queue after it was queued.
    logctl::Debugf("update sensor update queued item error: %v", first.error());
    decrementDownloadingCount(uid);
    if (auto item = LookupUpdateItem(uid))
      if (auto cur = updates_.GetSensorUpdateStatus(uid)) item->setUpdating(*cur);
    return util::Fail(first.error());
  }
  if (auto at = util::ParseRFC3339(first->EnqueuedAt); !at) {
    logctl::Debugf("parse enqueued at error: %v", at.error());
  } else if (metrics_) {
    // Time spent in line, from the enqueueing to this first take-out; later retries don't add to
    // it.
    metrics_->ObserveQueuedDuration(uid, seconds(now() - *at));
  }
  auto sensor = sensors_.GetSensorByUID(uid);
  if (!sensor) {
    logctl::Debugf("get sensor error: %v", sensor.error());
    decrementDownloadingCount(uid);
    return util::Fail(sensor.error());
  }
  std::optional<util::Error> last;
  bool started = false;
  // The first attempt uses the Triggering step already made above; each later one has to make it
  // again.
  for (int attempt = 1; attempt <= maxRetries_ && !started; ++attempt) {
    if (attempt > 1) {
      // The retry action put the record back in line; the start takes it
      // out again, or the sensor left the queue meanwhile.
      if (auto again = queueAction(uid, domain::UpdateActionTriggering); !again) {
        logctl::Debugf("update sensor update queued item error: %v", again.error());
        decrementDownloadingCount(uid);
        return util::Fail(again.error());
      }
    }
    // A sensor bound to a schedule is triggered with its policy respected, the others without.
    auto st = cm_.TriggerSoftwareUpdate(uid, sensor->ScheduleUpdate);
    // The sensor took the start although its record could not be written:
    // it updates, and a second start would be a second update.
    if (st || st.error().Is(configuration::ErrTriggerNotRecorded)) {
      started = true;
      break;
    }
    // Set by each failed attempt, so the *last used after the loop relies on maxRetries_ being at
    // least 1.
    last = st.error();
    (void)queueAction(uid, domain::UpdateActionRetry);
    // Waits between attempts but not after the last: three attempts would mean two waits. A stop
    // cuts the wait and leaves the record in line, where the next Start finds it.
    if (attempt < maxRetries_ && !options_.clock->SleepUntil(now() + options_.retryDelay, stop)) {
      decrementDownloadingCount(uid);
      return util::Fail(util::Error("trigger abandoned: stopping"));
    }
  }
  if (!started) {
    // Failed for good. failedUIDs_ isn't touched here; the next pass finds the failed record and
    // counts it.
    auto failed = queueAction(uid, domain::UpdateActionFail);
    if (failed) updateItem(uid, *failed);
    decrementDownloadingCount(uid);
    logctl::Warnf("Failed Offline Update sensorUID: %v err:%v", uid, *last);
    return util::Fail(util::Errorf("trigger software update failed after %d attempts: %w", maxRetries_, *last));
  }
  auto item = LookupUpdateItem(uid);
  // The update runs even with no item to show it; the next pass makes one from the record.
  if (!item) return util::Ok();
  SensorUpdating live;
  // The sensor's own progress is preferred, and the stored record steps in when that can't be
  // read.
  if (auto l = cm_.GetUpdating(uid); !l.err) {
    live = std::move(l.record);
  } else if (auto s = updates_.GetSensorUpdateStatus(uid)) {
    live = std::move(*s);
  } else {
    logctl::Warnf("triggerUpdate GetSensorUpdateStatus error uid: %v err:%v", uid, s.error());
    return util::Fail(s.error());
  }
  {
    std::unique_lock l(item->mu);
    // Copies the status alone and leaves the other fields for the next pass to compare. startedAt
    // is what reconcileOne later measures the duration from, so a missing start time is replaced
    // by now.
    item->updating.UpdateStatus = live.UpdateStatus;
    const auto at = util::ParseTimestamp(live.UpdateStartAt);
    item->startedAt = at.IsZero() ? now() : at.time;
  }
  // The start was accepted, yet the update has already failed, so it must not hold a slot.
  if (live.UpdateStatus == UpdateStatus::Failed) decrementDownloadingCount(uid);
  logctl::Infof("Start Offline Update sensorUID: %s", uid);
  return util::Ok();
}

// ---- the reconciliation pass

std::pair<UpdateItemPtr, SensorUpdating> OfflineUpgradeManager::getOrCreateUpdateItem(const SensorUpdating& S) {
  UpdateItemPtr item;
  {
    std::unique_lock l(mu_);
    // The first sight of a sensor makes its item from the stored record, so in that pass the
    // earlier state and the stored one are the same.
    auto& slot = updateItems_[S.UID];
    if (!slot) {
      slot = std::make_shared<UpdateItem>(S.UID);
      if (auto at = util::ParseRFC3339(S.EnqueuedAt)) slot->enqueuedAt = *at;
      slot->updating = S;
      slot->isOfflineUpdate = S.IsOfflineUpdate;
      slot->updateStatus = S.UpdateStatus;
    }
    item = slot;
  }
  std::unique_lock l(item->mu);
  item->active = true;
  // The state is returned as a copy taken under the item's lock, so the sensor can then be asked
  // without holding any lock.
  return {item, item->updating};
}

OfflineUpgradeManager::processed OfflineUpgradeManager::processOneSensor(const SensorUpdating& P,
                                                                         const SensorUpdating& S, util::TimePoint t,
                                                                         nanoseconds timeout) {
  // Weighs three views of one sensor: P is the item before this pass, S the record just read from
  // the store, and L what the sensor reports now. The result goes into R, and changed says whether
  // the caller must write it.
  processed out;
  out.R = P;
  auto got = cm_.GetUpdating(S.UID);
  out.version = got.version;
  out.connected = got.connected;
  SensorUpdating L = std::move(got.record);
  if (!got.connected) {
    out.R = S;
    // With no contact the stored record stands, and a sensor that is neither updating nor failed
    // needs nothing more.
    if (!downloading(S.UpdateStatus) && !failedStatus(S.UpdateStatus)) return out;
  }
  // One view that shows an update is enough to go on, so an update the store knows but the sensor
  // has ended is still brought to a close.
  if (!(downloading(S.UpdateStatus) || downloading(P.UpdateStatus) || L.Updating)) {
    // No update under way.
    out.failed = P.IsOfflineUpdate && failedStatus(out.R.UpdateStatus);
    // Replaced only now, since the failed test above needs the earlier value: P for a connected
    // sensor, S for one out of contact.
    out.R = S;
    return out;
  }
  const util::TimePoint t1 = util::ParseTimestamp(S.Timestamp).time;
  const util::TimePoint t2 = util::ParseTimestamp(P.UpdateStartAt).time;
  const bool timedOut9 = [&] {
    if (got.err || !got.connected) {
      L = S;
      // Both the record's last change and the start must be older than the time-out. With 60
      // minutes allowed, an update begun 90 minutes ago whose record changed 20 minutes ago is
      // still waited for.
      if (t - t1 > timeout && t - t2 > timeout) {
        L.UpdateStatus = UpdateStatus::Failed;
        L.Updating = false;
        L.IsError = true;
        L.ErrorMessage = "Timeout: Unable to connect to sensor";
        logctl::Warnf("Sensor update set to Failed state (connection timeout): uid=%s", S.UID);
        L.Timestamp = util::FormatRFC3339(t);
        out.failed = S.IsOfflineUpdate;
      }
      return false;
    }
    if (!L.Updating) return false;
    auto at = util::ParseRFC3339(L.Timestamp);
    // Measured from the last reported progress, not from the start, so a slow update that keeps
    // reporting isn't cut off. A timestamp that can't be parsed causes no time-out here.
    if (!at || t - *at <= timeout) return false;
    // Version 2 with the download unfinished ends as DownloadTimeout; any other late update ends
    // as Failed.
    const bool nine = got.version == 2 && !L.DoneDownloading;
    L.UpdateStatus = nine ? UpdateStatus::DownloadTimeout : UpdateStatus::Failed;
    L.Updating = false;
    L.IsError = true;
    // A message the sensor gave is kept together with its timestamp; the general text is for a
    // silent time-out.
    if (L.ErrorMessage.empty()) {
      L.ErrorMessage = "Timeout: Unable to complete update in time";
      L.Timestamp = util::FormatRFC3339(t);
    }
    logctl::Warnf("Sensor update set to Failed state (update timeout): uid=%s", L.UID);
    out.failed = S.IsOfflineUpdate;
    return nine;
  }();
  // The flags are compared with the previous pass, but the timestamp with the stored record, so
  // progress not yet stored is written even when no flag moved.
  const bool changed = L.Updating != P.Updating || L.DoneDownloading != P.DoneDownloading || L.IsError != P.IsError ||
                       L.Timestamp != S.Timestamp;
  if (!changed) return out;
  if (!L.Updating) {
    // A failure the progress read found (the system unchanged after the
    // update) is kept as one, as is a time-out found here.
    if (L.IsError || failedStatus(L.UpdateStatus)) {
      L.UpdateStatus = timedOut9 || L.UpdateStatus == UpdateStatus::DownloadTimeout ? UpdateStatus::DownloadTimeout
                                                                                    : UpdateStatus::Failed;
      L.IsError = true;
      if (S.IsOfflineUpdate) out.failed = true;
    } else {
      // Ended with neither an error flag nor a failed status, which is what counts as success.
      L.UpdateStatus = UpdateStatus::Completed;
      if (metrics_) metrics_->IncrementSuccessCount(S.UID);
    }
  }
  // Counted when the error is new against the previous pass, so a failed sensor doesn't raise the
  // count again in each one.
  if (L.IsError != P.IsError && failedStatus(L.UpdateStatus) && metrics_) metrics_->IncrementFailureCount(S.UID);
  out.R = std::move(L);
  out.changed = true;
  return out;
}

OfflineUpgradeManager::sensorOutcome OfflineUpgradeManager::reconcileOne(const SensorUpdating& S, util::TimePoint t,
                                                                         nanoseconds timeout) {
  auto [item, P] = getOrCreateUpdateItem(S);
  auto p = processOneSensor(P, S, t, timeout);
  std::optional<nanoseconds> took;
  {
    std::unique_lock l(item->mu);
    // Looks for the step into an end status, not for the status itself, so one update reports one
    // duration. DownloadTimeout doesn't count as an end here.
    const bool ended = (P.UpdateStatus != UpdateStatus::Completed && p.R.UpdateStatus == UpdateStatus::Completed) ||
                       (P.UpdateStatus != UpdateStatus::Failed && p.R.UpdateStatus == UpdateStatus::Failed);
    // TriggerUpdate sets startedAt. An update it didn't start, such as one loaded at Start, has
    // none and reports no duration.
    if (item->startedAt != util::TimePoint{} && ended) took = t - item->startedAt;
    item->updating = p.R;
    item->apiVersion = p.version;
    item->isOfflineUpdate = p.R.IsOfflineUpdate;
    item->connected = p.connected;
    // Marks the item as met in this pass; CheckSensorUpdateStatus compares it with the same t.
    item->lastUpdateAt = t;
  }
  if (took && metrics_) metrics_->ObserveUpdateDuration(S.UID, seconds(*took));
  sensorOutcome o;
  // Active means using one of the download slots. An update in progress with its download done
  // frees the slot, although it isn't finished.
  o.active = p.R.UpdateStatus == UpdateStatus::Triggering ||
             (p.R.UpdateStatus == UpdateStatus::InProgress && !p.R.DoneDownloading) ||
             p.R.UpdateStatus == UpdateStatus::InDownloading;
  o.failed = p.failed && S.IsOfflineUpdate;
  if (p.changed) {
    // One hold covers both writes, the update record and the sensor's row, so no other holder of
    // the lock comes between them.
    auto hold = cm_.Locks().Lock(S.UID);
    if (auto st = updates_.UpdateSensorUpdateStatus(S.UID, p.R); !st)
      logctl::Debugf("updateSensorUpdateStatus error: %v", st.error());
    if (auto st = sensors_.UpdateSensorImageStatus(S.UID, p.R.UpdateStatus, false, std::nullopt); !st)
      logctl::Debugf("updateSensorImageStatus error: %v", st.error());
  }
  return o;
}

size_t OfflineUpgradeManager::CheckSensorUpdateStatus() {
  const nanoseconds timeout = DownloadTimeout();
  auto all = updates_.GetSensorsUpdateStatus(domain::TenantFilter{});
  if (!all) {
    logctl::Debugf("GetAllSensorUpdateStatus error: %v", all.error());
    // The downloading and failed sets stay as the last good pass left them, so a store error frees
    // no slot and forgets no failure.
    return 0;
  }
  // One time for all sensors, so they are judged alike, and it doubles as the mark of this pass.
  const util::TimePoint t = now();
  // Each sensor's steps in order, up to the pool's size of sensors at once;
  // the sets are then built in the order read, as one walk would.
  std::vector<sensorOutcome> outcomes(all->size());
  std::mutex doneMu;
  std::condition_variable doneCv;
  size_t left = all->size();
  for (size_t i = 0; i < all->size(); ++i) {
    // Captures this function's locals by reference, so the function must not return before left
    // reaches 0. Each job writes its own element of outcomes and needs no lock for that.
    auto work = [&, i] {
      outcomes[i] = reconcileOne((*all)[i], t, timeout);
      std::lock_guard g(doneMu);
      // Notified with doneMu still held: the waiter can't go on and destroy the condition variable
      // while it is in use.
      if (--left == 0) doneCv.notify_all();
    };
    if (!readers_->Post(work)) {
      // A job the pool refuses is done on this thread, so left still gets down to 0 and the wait
      // below ends.
      work();
    }
  }
  {
    std::unique_lock g(doneMu);
    doneCv.wait(g, [&] { return left == 0; });
  }
  std::map<std::string, bool> active;
  std::set<std::string> failed;
  for (size_t i = 0; i < all->size(); ++i) {
    if (outcomes[i].active) active[(*all)[i].UID] = true;
    if (outcomes[i].failed) failed.insert((*all)[i].UID);
  }
  // mu_ is taken before an item's mutex. Keep to this order elsewhere, as the reverse could
  // deadlock with this pass.
  std::unique_lock l(mu_);
  for (auto& [uid, item] : updateItems_) {
    std::unique_lock il(item->mu);
    // Items this pass didn't meet, such as those whose record is gone, stay in the map but no
    // longer count as active.
    if (item->lastUpdateAt != t) item->active = false;
  }
  // Both sets are replaced whole and not merged: finished sensors give up their slots, and
  // failures that were reset stop counting.
  downloadingUIDs_ = active;
  failedUIDs_ = failed;
  if (!failed.empty()) logctl::Debugf("checkSensorUpdateStatus: failed UIDs%v", failed);
  if (metrics_) {
    metrics_->SetActiveCount(active);
    // Holds an entry for each item, true or false, so a sensor that has left the queue has its
    // gauge set to 0.
    std::map<std::string, bool> queued;
    for (const auto& [uid, item] : updateItems_) {
      std::shared_lock il(item->mu);
      queued[uid] = item->updating.UpdateStatus == UpdateStatus::InQueue && item->isOfflineUpdate;
    }
    metrics_->SetQueuedCount(queued);
  }
  return active.size();
}

// ---- operator operations

domain::UpdateManagerStatus OfflineUpgradeManager::GetOfflineManagerStatus() {
  int64_t count = 0;
  if (auto n = updates_.CountFailedOfflineUpdates()) {
    count = *n;
  } else {
    logctl::Warnf("CountFailedOfflineUpdates: %v", n.error());
    // If the store can't count, the failures found by the last pass stand in.
    count = static_cast<int64_t>(FailedUIDs().size());
  }
  // Taken after the count, because FailedUIDs locks mu_ itself and a thread must not lock it
  // twice.
  std::shared_lock l(mu_);
  domain::UpdateManagerStatus s;
  if (stopped_) {
    s.Status = "UpdateStopped";
    s.StoppedAt = util::FormatRFC3339(stoppedAt_);
    s.StoppedReason = "failure_threshold_reached";
  } else {
    s.Status = "UpdateRunning";
  }
  s.FailureThreshold = failureThreshold_;
  s.FailedCount = count;
  s.PollInterval = duration_cast<std::chrono::minutes>(pollInterval_).count();
  s.DownloadTimeout = duration_cast<std::chrono::minutes>(downloadTimeout_).count();
  s.MaxConcurrent = maxConcurrent_;
  return s;
}

void OfflineUpgradeManager::ResumeOfflineUpdate() {
  {
    std::unique_lock l(mu_);
    // Lifts the stop but leaves failedUIDs_ alone: if the next pass still finds enough failures,
    // Tick stops the manager again.
    stopped_ = false;
    stoppedAt_ = {};
  }
  (void)sensors_.SetSensorToInQueue();
}

util::Status OfflineUpgradeManager::UpdateThrottleSensorUpdates() {
  // Reads the setting at each call, so callers report just that it changed, not its value.
  if (options_.throttle()) {
    logctl::Debugf("enableOfflineUpgradeManager");
    return enableOfflineUpgradeManager();
  }
  logctl::Debugf("disableOfflineUpgradeManager");
  return disableOfflineUpgradeManager();
}

util::Status OfflineUpgradeManager::enableOfflineUpgradeManager() {
  {
    std::unique_lock l(mu_);
    // Already on, so nothing is reset; a repeated notice has no effect.
    if (throttleUpdate_) return util::Ok();
    throttleUpdate_ = true;
  }
  auto reset = updates_.ResetUpdateFailedState();
  if (!reset) logctl::Debugf("enableOfflineUpgradeManager ResetUpdateFailedState error: %v", reset.error());
  // Comes after the failures are reset, so that the next pass doesn't count them and stop again.
  // It runs even if the reset failed, and that error is still returned.
  ResumeOfflineUpdate();
  return reset;
}

util::Status OfflineUpgradeManager::disableOfflineUpgradeManager() {
  {
    std::unique_lock l(mu_);
    if (!throttleUpdate_) return util::Ok();
    throttleUpdate_ = false;
  }
  // queue_ keeps these uids. When dispatch reaches one, its Triggering step is refused, because
  // the record has left the queue, and the slot is given back.
  auto moved = updates_.MoveSensorsInQueueToIdle();
  if (!moved) logctl::Debugf("disableOfflineUpgradeManager: MoveSensorsInQueueToIdle error: %v", moved.error());
  return moved;
}

util::Status OfflineUpgradeManager::UpdateConfig(int64_t pollMinutes, int64_t downloadMinutes,
                                                 int64_t maxConcurrent, int64_t failureThreshold) {
  // A value of 0 or less leaves its setting as it is: (0, 0, 5, 0) changes the concurrency to 5
  // and stores the other three unchanged. The lock is held through the store write, so two calls
  // can't store their values in the wrong order.
  std::unique_lock l(mu_);
  if (pollMinutes > 0) {
    pollInterval_ = std::chrono::minutes(pollMinutes);
    // Wakes the loop from its present wait, so a shorter interval needn't sit out the old one.
    wake_.request_stop();
  }
  if (downloadMinutes > 0) downloadTimeout_ = std::chrono::minutes(downloadMinutes);
  if (maxConcurrent > 0) maxConcurrent_ = maxConcurrent;
  if (failureThreshold > 0) failureThreshold_ = failureThreshold;
  if (auto st = sensors_.UpdateUpgradeManagerConfig(duration_cast<std::chrono::minutes>(pollInterval_).count(),
                                                    duration_cast<std::chrono::minutes>(downloadTimeout_).count(),
                                                    maxConcurrent_, failureThreshold_);
      !st) {
    // The new values stay in force in memory although they could not be stored; after a restart
    // the stored ones apply.
    logctl::Errorf("update upgrade manager config error: %v", st.error());
    return st;
  }
  return util::Ok();
}

util::Result<SensorUpdating> OfflineUpgradeManager::resetRecord(const std::string& uid) {
  // Held from the read to the write, so a change made by another holder of the lock isn't
  // overwritten with old fields.
  auto hold = cm_.Locks().Lock(uid);
  auto got = updates_.GetSensorUpdateStatus(uid);
  if (!got) return util::Fail(util::Errorf("get sensor update status error for %s: %v", uid, got.error()));
  SensorUpdating r = std::move(*got);
  // Back to idle whatever it was; everything else stays.
  r.UpdateStatus = UpdateStatus::Idle;
  r.Updating = false;
  r.DoneDownloading = false;
  r.IsError = false;
  r.ErrorMessage.clear();
  if (auto st = updates_.UpdateSensorUpdateStatus(uid, r); !st)
    return util::Fail(util::Errorf("update sensor update status error for %s: %v", uid, st.error()));
  return r;
}

util::Status OfflineUpgradeManager::ResetUpdateError(const std::vector<std::string>& uids) {
  for (const auto& uid : uids) {
    auto r = resetRecord(uid);
    // Stops at the first uid that fails; those before it stay reset.
    if (!r) return util::Fail(r.error());
    updateItem(uid, *r);
  }
  return util::Ok();
}

util::Status OfflineUpgradeManager::ResetCompleted(const std::vector<std::string>& uids) {
  // An empty list is an error here, whereas ResetUpdateError accepts it and does nothing.
  if (uids.empty()) return util::Fail(domain::ErrBadRequest);
  for (const auto& uid : uids) {
    auto r = resetRecord(uid);
    if (!r) return util::Fail(r.error());
    // Updates an item that exists but makes none, unlike updateItem in ResetUpdateError.
    if (auto item = LookupUpdateItem(uid)) item->setUpdating(*r);
  }
  return util::Ok();
}

namespace {

void normalizeTimestamp(SensorUpdating& r) {
  if (r.Timestamp.empty()) return;
  const auto t = util::ParseTimestamp(r.Timestamp);
  // Brings the timestamp to RFC 3339. A text that yields no time becomes empty, so callers don't
  // get an unreadable one.
  r.Timestamp = t.IsZero() ? "" : util::FormatRFC3339(t.time);
}

}  // namespace

util::Result<std::vector<SensorUpdating>> OfflineUpgradeManager::GetUpdateItems(
    const std::optional<std::string>& tenant) {
  auto all = updates_.GetSensorsUpdateStatus(tenant);
  if (!all) return all;
  // Changes the returned copies alone; the stored timestamps stay as they are.
  for (auto& r : *all) normalizeTimestamp(r);
  return all;
}

util::Result<domain::UpdateStatusRead> OfflineUpgradeManager::ReadUpdateItems(
    const std::optional<std::string>& tenant, const std::function<bool(int64_t)>& current) {
  auto read = updates_.ReadSensorsUpdateStatus(tenant, current);
  // A successful read may carry no list, and then there is nothing to normalize.
  if (read && read->list)
    for (auto& r : *read->list) normalizeTimestamp(r);
  return read;
}

util::Result<SensorUpdating> OfflineUpgradeManager::GetUpdateItem(const std::string& uid) {
  auto r = updates_.GetSensorUpdateStatus(uid);
  if (!r) return r;
  normalizeTimestamp(*r);
  return r;
}

configuration::UpdatingResult OfflineUpgradeManager::GetUpdating(const std::string& uid) {
  // Asks the configuration manager and not updateItems_, so the answer can be newer than the last
  // pass.
  return cm_.GetUpdating(uid);
}

}  // namespace tavrin::sensorapi::upgrademanager
