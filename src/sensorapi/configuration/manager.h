// The configuration manager: the one process-wide object that knows which
// sensors are connected, records each one at connect, polls it at once and
// then every query interval, and drops it at disconnect.
//
// Nothing here owns a thread per sensor. Connect handlers run on the
// messengers' handler pools and only record, register and queue; the
// interval of each connection is an Asio timer on the link's I/O pool that
// only queues the next poll; polls run on one bounded pool of "threads"
// threads behind a FIFO of waiting polls (at most one waiting per
// connection), which is the limit of concurrent cycles across all sensors.
// Cycles that carry an apply request wait in a lane of their own that the
// threads empty first, so a change reaches its sensors before the routine
// polls that were waiting when it came.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/repo.h"
#include "domain/services.h"
#include "lib/messaging/messenger.h"
#include "lib/vxsync/channel.h"
#include "lib/vxsync/lifetime.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/cyclesteps.h"
#include "sensorapi/configuration/digester.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/fetcher.h"
#include "sensorapi/configuration/limits.h"
#include "sensorapi/configuration/offlineimages.h"
#include "sensorapi/configuration/pingbatch.h"
#include "sensorapi/configuration/syncstate.h"
#include "sensorapi/configuration/updates.h"

namespace tavrin::metrics {
class Gatherer;
}
namespace tavrin::httpforwarder {
class Server;
}
namespace tavrin::sensordb {
class SensorDB;
}
namespace tavrin::security::commoncriteria {
class LockHolder;
}
namespace tavrin::metrics {
template <class T>
class Vec;
class Gauge;
}  // namespace tavrin::metrics
namespace tavrin::webctx {
class Context;
}

namespace tavrin::sensorapi::configuration {

// The identity under which the one sensor of single-sensor mode connects.
inline constexpr std::string_view SingleSensorIdentity = "local";

// The set of connected sensor drivers by uid. A uid is listed exactly while
// at least one of its drivers is connected. No operation calls out to a
// sensor while holding the lock.
class ConnectedSensors final : public autoScalingElection {
 public:
  // The election's answer for one waiting instance: whether its sensor runs
  // in auto-scaling mode. Called once, possibly on another thread (the one
  // that settled the election); it must not block.
  using ElectionDone = std::move_only_function<void(bool)>;

  // Registers the driver. An equivalent driver already listed is replaced in
  // place and returned (its polling is the caller's to stop); the same
  // driver twice, or a new instance, returns none.
  SensorDriverPtr Add(const SensorDriverPtr& d);
  void Remove(const SensorDriver* d);
  SensorDriverPtr Get(std::string_view uid) const;
  std::vector<SensorDriverPtr> GetAll(std::string_view uid) const;
  size_t Count(std::string_view uid) const;
  bool IsConnected(std::string_view uid) const;
  bool Contains(const SensorDriver* d) const;
  // Whether a newer equivalent connection has taken this driver's place.
  bool Reconnected(const SensorDriver* d) const;
  // The election of an auto-scaling sensor's instances, without a waiting
  // thread: `done` runs at once when the answer is known (no auto-scaling
  // support, no entry, the election closed, or the token free), else when
  // the holder disconnects (the next waiter takes the token) or completes
  // its synchronisation (every waiter is told true).
  void AutoScalingMode(const SensorDriverPtr& d, ElectionDone done);
  bool AutoScalingEnable(SensorDriver& d) override;

 private:
  struct Waiter {
    SensorDriverPtr driver;
    ElectionDone done;
  };
  struct SensorState {
    bool election = false;  // the first driver supports auto-scaling
    bool token = false;     // the election's token is free
    bool closed = false;    // the election is over: auto-scaling mode
    const SensorDriver* first = nullptr;
    std::vector<SensorDriverPtr> instances;
    std::deque<Waiter> waiting;
  };
  // Hands a free token to the first waiter still connected; the answers to
  // give once the lock is released go into `out`.
  static void handOver(SensorState& s, std::vector<std::pair<ElectionDone, bool>>& out);
  static bool contains(const SensorState& s, const SensorDriver* d);

  mutable std::shared_mutex mux_;
  std::map<std::string, SensorState, std::less<>> conn_;
};

struct ManagerOptions {
  // The poll interval; 0 or less turns periodic polling off (the first poll
  // at connect still runs).
  std::chrono::milliseconds sensorQueryInterval{300000};
  // The link's "threads": cycles running at once across all sensors.
  size_t threads = 10;
  // How long a cycle that met a new apply request in the middle of a pass
  // waits before it fetches again, so that edits made one after the other
  // go out together. The cycle gives its thread back while it waits.
  std::chrono::milliseconds reapplyWait{20000};
  // How long a poll's ping time may wait to be stored with those of the
  // other sensors polled meanwhile (pingbatch.h).
  std::chrono::milliseconds pingDelay{1000};
  // Stand-ins for the fetch and the digest; none means the real ones.
  std::shared_ptr<fetcher> poller;
  std::shared_ptr<digester> analyzer;
  // The per-tick poll; none means the standard poll.
  std::function<void(class Manager&, const SensorDriverPtr&)> onSensorQueryIntervalFunc;
  // Told, on the cycle thread, how long each poll or cycle waited in the
  // FIFO for a free cycle thread; none means the wait is not measured.
  std::function<void(std::chrono::nanoseconds)> onSlotWait;
  // The Zeek bundle store; none means no bundle is ever pushed.
  brobundle::Manager* bundles = nullptr;
  // The metric limits and suppressed alarms, completed by validate.
  HealthSettings health;
  // Configuration keys never pushed to a sensor (TAVRIN_BLOCKLIST).
  std::set<std::string, std::less<>> blockList;
  // The server settings of the "sensor" group (every desired state carries
  // them) and the login banner settings; none means none set.
  std::function<JSONObject()> sensorSettings;
  std::function<BannerSettings()> banner;
  // Single-sensor mode: the sensor's own configuration carries the server
  // settings of the "morsk" group; loaded once per connection.
  std::function<void(const JSONObject& liveConfig)> loadServerSettings;
  // Starts a software update the digest found due; none means the
  // manager's own SoftwareUpdates.
  std::function<util::Status(const RemoteUserContext* ctx, const std::string& uid, ConnectionProperties& c,
                             bool viaTavrin)>
      applySoftwareUpdate;
  // One signal after each raw save of the metrics store: the applying-time
  // gauge loses all its series on it.
  std::shared_ptr<vxsync::Channel<bool>> rawSaved;
};

// Who started a cycle: the user's context (none: the cycle makes one from
// the sensor record's last updater) and the change-lock hold of
// common-criteria mode, released at the cycle's end.
struct fetchMetricsSession {
  std::shared_ptr<const RemoteUserContext> ctx;
  std::unique_ptr<security::commoncriteria::LockHolder> changeLock;
  fetchMetricsSession();
  fetchMetricsSession(std::shared_ptr<const RemoteUserContext> c,
                      std::unique_ptr<security::commoncriteria::LockHolder> hold);
  fetchMetricsSession(fetchMetricsSession&&) noexcept;
  fetchMetricsSession& operator=(fetchMetricsSession&&) noexcept;
  ~fetchMetricsSession();  // End()
  void End();
};

// The answer of an apply request: its status ("inprogress", "pending",
// "success", "unknown") and the first error met.
struct ApplyOutcome {
  std::string status;
  std::optional<util::Error> err;
};

// What GetAutoScalingProperties reports of one uid.
struct AutoScalingProperties {
  bool Capable = false;
  int64_t ConnectedInstances = 0;
  std::vector<ConnectionPropertiesPtr> Properties;
};

class Manager final : public domain::ConfigurationManagerApplier {
 public:
  // `io` carries the interval timers and the appliance start-up waits,
  // `handlers` the appliance connects (which block on the database);
  // `gatherer` may be none (no metrics polling, as in single-sensor mode).
  // Both pools and `db` must outlive Stop.
  Manager(sensordb::SensorDB& db, metrics::Gatherer* gatherer, vxsync::IoPool& io, vxsync::Executor& handlers,
          ManagerOptions options);
  ~Manager() override;  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Timers off, election waits cut, queued polls and cycles dropped (their
  // finishing steps run), parked cycles ended, running cycles waited for;
  // connect and disconnect callbacks and apply requests arriving later do
  // nothing; the ping times still waiting stored. Idempotent. Call after
  // the messengers have stopped and before the store closes.
  void Stop();

  void SetForwarder(httpforwarder::Server* f) { httpForwarder_ = f; }
  void SetupClassicSensors(messaging::Messenger& m);
  void SetupSoftSensors(sensordriver::Messenger& m);

  void OnSensorConnect(const SensorDriverPtr& d);
  void OnSensorDisconnect(const SensorDriverPtr& d);

  // GET "/api/version" of the uid's sensor; the link's not-connected error
  // when it has no driver.
  httpforwarder::ForwardResult GetAPIVersion(const RemoteUserContext* ctx, std::string_view uid);
  ConnectionPropertiesPtr GetConnectionProperties(std::string_view uid) const;
  bool IsConnected(std::string_view uid) const { return connected_.IsConnected(uid); }
  void SendConfigurationInProgressMessage(std::string_view uid, bool start);
  domain::DBRepo& SensorDB() const;
  metrics::Gatherer* MetricsGatherer() const { return gatherer_; }
  // The software-update operations over the connected sensors.
  SoftwareUpdates& Updates() { return *updates_; }
  ConnectedSensors& Connected() { return connected_; }

  // ---- offline images (offlineimages.h)
  // The image manager, set at start-up outside single-sensor mode.
  void SetOfflineUpdateImageMgr(std::shared_ptr<offlineupdates::ImageMgr> m) { offline_->SetImageMgr(std::move(m)); }
  util::Result<domain::ImageMetadata> UploadOfflineUpdateImage(const std::string& name, fileapi::Reader& content,
                                                               bool enable) {
    return offline_->Upload(name, content, enable);
  }
  util::Result<domain::ImageMetadata> DeleteOfflineUpdateImage(const std::string& name) {
    return offline_->Delete(name);
  }
  // With the newly enabled image (none: no image enabled).
  void RefreshOfflineUpdateStatus(const std::optional<domain::ImageMetadata>& image) { offline_->Refresh(image); }
  AutoScalingProperties GetAutoScalingProperties(std::string_view uid) const;
  // Forwards the web request to the uid's sensor through the forwarder, on
  // behalf of `caller` (the request's session context); not connected: 502
  // "Not connected to upstream sensor".
  util::Status HandleForward(std::string_view uid, std::string_view path, webctx::Context& req,
                             const RemoteUserContext& caller, std::string_view accessLevel,
                             const metadata::MorskApidCommand* command);

  // ---- apply requests (they start cycles and return at once)
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const RemoteUserContext& user,
                                                                            const std::string& uid) override;
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const RemoteUserContext& user,
                                                                           int64_t group_id) override;
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const RemoteUserContext& user,
                                                                            int64_t policy_id) override;
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(const RemoteUserContext& user,
                                                                                    int64_t filter_id) override;
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const RemoteUserContext& user) override;
  // The same with the status kept beside the error.
  ApplyOutcome ApplyToSensor(const RemoteUserContext& user, const std::string& uid);
  ApplyOutcome ApplyToGroup(const RemoteUserContext& user, int64_t group_id);
  ApplyOutcome ApplyToAllSensors(const RemoteUserContext& user);
  void BeginRefreshSensorMetrics(const RemoteUserContext* user, std::string_view uid, bool markInProgress);
  // The source of every sensor uid for ApplyConfigurationToAllSensors;
  // none means the database's list.
  void SetSensorUIDsSource(std::function<util::Result<domain::UIDList>()> f) { getSensorUIDs_ = std::move(f); }

  // The standard per-tick poll: one fetch-and-apply cycle, then the sensor
  // record's ping time and reported fields.
  void onSensorQueryInterval(const SensorDriverPtr& d);
  // One cycle of one connection, run on the calling cycle thread until it
  // ends or parks for the re-apply wait (it then ends on another cycle
  // thread). `done` gets the result: false when it did nothing (no record,
  // or a cycle of that connection already running). The caller must be a
  // cycle thread or a test's own thread.
  void fetchMetricsAndApplyConfiguration(fetchMetricsSession session, const SensorDriverPtr& d,
                                         std::function<void(bool)> done = nullptr);
  // The same, queued for a cycle thread.
  void queueCycle(fetchMetricsSession session, const SensorDriverPtr& d, std::function<void(bool)> done = nullptr);

  // Polls and cycles queued but not yet running, running, and parked in
  // the re-apply wait (for tests and the scale benchmark).
  size_t QueuedPolls() const;
  size_t RunningPolls() const;
  size_t ParkedCycles() const;

  // The applying-time gauge ("tavrin_sensor_applying_time{uid}"); none
  // without a gatherer.
  const std::shared_ptr<metrics::Vec<metrics::Gauge>>& ApplyingTimeGauge() const { return applyingTime_; }
  // Where the cycles' time went, step by step (cyclesteps.h).
  const CycleStepTotals& StepTotals() const { return stepTotals_; }

  struct pollTimer;
  struct cycleRun;
  struct queueItem;

 private:
  void startPolling(const SensorDriverPtr& d, bool gatherMetrics);
  void stopPolling(SensorDriver& d);
  void armTimer(const std::shared_ptr<pollTimer>& t);
  // Queues one poll of the connection unless one is already waiting.
  void queuePoll(const std::shared_ptr<pollTimer>& t);
  // Hands an apply request's session to the connection's tick waiting in
  // the FIFO, which then runs the requested cycle where it stands; false
  // (the session untouched) when no tick waits or one already carries a
  // request. With every connection's next poll queued, as at a few
  // thousand sensors, a request's own cycle would wait behind all of them
  // and find its work done by the poll. Called with the connection's lock
  // held.
  bool joinWaitingTick(const ConnectionProperties& props, fetchMetricsSession& session);
  // An apply request's cycle: on the waiting tick, or queued standing for
  // the connection's next poll until it runs. Called with the connection's
  // lock held.
  void queueRequest(const ConnectionProperties& props, fetchMetricsSession session, const SensorDriverPtr& d);
  void runQueue();
  void push(std::shared_ptr<queueItem> item);
  // The next item to run, requests first; none when both lanes are empty.
  // Called with queueMu_ held.
  std::shared_ptr<queueItem> takeNext();
  // Runs the cycle's passes until it ends or parks.
  void runCycle(const std::shared_ptr<cycleRun>& r);
  // false: ended; true: parked (the timer queues it again).
  bool passes(cycleRun& r);
  void park(const std::shared_ptr<cycleRun>& r);
  void finish(cycleRun& r);
  void endPasses(cycleRun& r);
  void startCycle(const std::shared_ptr<cycleRun>& r);
  bool record(cycleRun& r, const fetchData& fd);
  util::Status bundleUpdates(SensorDelta& delta, ConnectionProperties& c, const std::string& uid,
                             const RemoteUserContext* ctx, SensorDriver& d, ApplyStatusProps& status);
  static bool timerArmed(const std::shared_ptr<pollTimer>& t);
  void tickDone(const SensorDriverPtr& d, util::TimePoint polled);
  bool startRequestedCycle(const SensorDriverPtr& d, const ConnectionPropertiesPtr& props,
                           const RemoteUserContext* user, bool setRequest, bool markInProgress);
  ApplyOutcome applyToUIDs(const RemoteUserContext& user,
                                                             const util::Result<domain::UIDList>& uids);
  void onClassicSensorConnect(const messaging::ConnectionPtr& c);
  void onClassicSensorDisconnect(const messaging::ConnectionPtr& c);

  sensordb::SensorDB& db_;
  metrics::Gatherer* gatherer_;
  vxsync::IoPool& io_;
  vxsync::Executor& handlers_;
  ManagerOptions options_;
  std::unique_ptr<SoftwareUpdates> updates_;
  std::unique_ptr<OfflineImages> offline_;
  std::shared_ptr<fetcher> poller_;
  std::shared_ptr<digester> analyzer_;
  httpforwarder::Server* httpForwarder_ = nullptr;
  ConnectedSensors connected_;

  std::function<util::Result<domain::UIDList>()> getSensorUIDs_;
  std::shared_ptr<metrics::Vec<metrics::Gauge>> applyingTime_;
  std::jthread gaugeReset_;

  // The FIFO of ticks in front of the cycle pool, and the lane of cycles
  // carrying a request (asked for, resumed after the re-apply wait, or a
  // waiting tick a request joined, which stays in the FIFO marked taken
  // once run) that the threads take first; `queued_` counts the items of
  // both not taken yet.
  mutable std::mutex queueMu_;
  std::deque<std::shared_ptr<queueItem>> waiting_;
  std::deque<std::shared_ptr<queueItem>> requested_;
  size_t queued_ = 0;
  size_t running_ = 0;
  bool stopped_ = false;
  std::set<std::shared_ptr<pollTimer>> timers_;
  std::set<std::shared_ptr<cycleRun>> parked_;
  std::unique_ptr<vxsync::BlockingPool> cycles_;
  // The ping times of the polls, stored a batch at a time on `handlers`.
  PingBatch pings_;
  CycleStepTotals stepTotals_;
  vxsync::Lifetime life_;
};

// The process-wide manager (the first one made); none before start-up's
// step 16 and after its release.
Manager* TheCfgMgr();
void SetTheCfgMgr(Manager* m);

}  // namespace tavrin::sensorapi::configuration
