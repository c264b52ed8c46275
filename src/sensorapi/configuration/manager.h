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
#include <vector>

#include "domain/repo.h"
#include "lib/messaging/messenger.h"
#include "lib/vxsync/lifetime.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/digester.h"
#include "sensorapi/configuration/fetcher.h"
#include "sensorapi/configuration/syncstate.h"

namespace tavrin::metrics {
class Gatherer;
}
namespace tavrin::httpforwarder {
class Server;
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
  // The link's "threads": polls running at once across all sensors.
  size_t threads = 10;
  // Stand-ins for the fetch and the digest; none means the real ones.
  std::shared_ptr<fetcher> poller;
  std::shared_ptr<digester> analyzer;
  // The per-tick poll; none means the standard poll.
  std::function<void(class Manager&, const SensorDriverPtr&)> onSensorQueryIntervalFunc;
};

class Manager {
 public:
  // `io` carries the interval timers and the appliance start-up waits,
  // `handlers` the appliance connects (which block on the database);
  // `gatherer` may be none (no metrics polling, as in single-sensor mode).
  // Both pools and `db` must outlive Stop.
  Manager(domain::DBRepo& db, domain::SensorMetadataRepo* meta, metrics::Gatherer* gatherer, vxsync::IoPool& io,
          vxsync::Executor& handlers, ManagerOptions options);
  ~Manager();  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Timers off, election waits cut, queued polls dropped, running polls
  // waited for; connect and disconnect callbacks arriving later do nothing.
  // Idempotent. Call after the messengers have stopped.
  void Stop();

  void SetForwarder(const httpforwarder::Server* f) { httpForwarder_ = f; }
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
  domain::DBRepo& SensorDB() const { return db_; }
  metrics::Gatherer* MetricsGatherer() const { return gatherer_; }
  ConnectedSensors& Connected() { return connected_; }

  // The standard per-tick poll: one fetch-and-digest cycle, then the sensor
  // record's ping time and reported fields.
  void onSensorQueryInterval(const SensorDriverPtr& d);
  // One cycle of one connection: false when it did nothing (no record, or
  // a cycle of that connection already running).
  bool fetchMetricsAndApplyConfiguration(const RemoteUserContext* ctx, const SensorDriverPtr& d);

  // Polls queued but not yet running, and polls running (for tests and the
  // scale benchmark).
  size_t QueuedPolls() const;
  size_t RunningPolls() const;

  struct pollTimer;

 private:
  void startPolling(const SensorDriverPtr& d, bool gatherMetrics);
  void stopPolling(SensorDriver& d);
  void armTimer(const std::shared_ptr<pollTimer>& t);
  // Queues one poll of the connection unless one is already waiting.
  void queuePoll(const std::shared_ptr<pollTimer>& t);
  void runQueue();
  void onClassicSensorConnect(const messaging::ConnectionPtr& c);
  void onClassicSensorDisconnect(const messaging::ConnectionPtr& c);

  domain::DBRepo& db_;
  metrics::Gatherer* gatherer_;
  vxsync::IoPool& io_;
  vxsync::Executor& handlers_;
  ManagerOptions options_;
  std::shared_ptr<fetcher> poller_;
  std::shared_ptr<digester> analyzer_;
  const httpforwarder::Server* httpForwarder_ = nullptr;
  ConnectedSensors connected_;

  // The FIFO in front of the cycle pool.
  mutable std::mutex queueMu_;
  std::deque<std::shared_ptr<pollTimer>> waiting_;
  size_t running_ = 0;
  bool stopped_ = false;
  std::set<std::shared_ptr<pollTimer>> timers_;
  std::unique_ptr<vxsync::BlockingPool> cycles_;
  vxsync::Lifetime life_;
};

// The process-wide manager (the first one made); none before start-up's
// step 16 and after its release.
Manager* TheCfgMgr();
void SetTheCfgMgr(Manager* m);

}  // namespace tavrin::sensorapi::configuration
