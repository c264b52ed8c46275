/*
 * Keeps the live sensor connections and decides when each one is polled. ConnectedSensors groups
 * connections by identity and elects one instance of an auto-scaling sensor to go first while the
 * others wait. Manager records a new connection in the database, settles that election and then
 * starts polling: timers put ticks into a queue, change requests go into a faster lane, and a
 * bounded number of cycle threads empty both. queueMu_ guards the lanes and counters, and each
 * timer has its own mu; the methods here take these one after the other, never nested. Stop must
 * run before the members it drains are destroyed.
 */
#include "sensorapi/configuration/manager.h"

#include <boost/asio/steady_timer.hpp>

#include "security/commoncriteria/commoncriteria.h"
#include "sensorapi/configuration/cycle.h"
#include "sensordb/sensordb.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sql.h"
#include "lib/vxsync/io.h"
#include "lib/vxsync/reentrant.h"
#include "lib/vxexception/vxexception.h"
#include "metrics/registry.h"
#include "metrics/gatherer.h"
#include "sensorapi/configuration/infoconst.h"
#include "sensorapi/configuration/sensordriver/classicsensor/classicsensor.h"

namespace tavrin::sensorapi::configuration {

namespace classic = sensordriver::classicsensor;

namespace {
std::atomic<Manager*> theCfgMgr{nullptr};
}  // namespace

Manager* TheCfgMgr() { return theCfgMgr.load(); }
void SetTheCfgMgr(Manager* m) { theCfgMgr.store(m); }

// ---- ConnectedSensors

bool ConnectedSensors::contains(const SensorState& s, const SensorDriver* d) {
  // Compares addresses, so an equivalent but different connection does not count. The caller must
  // hold mux_.
  for (const auto& i : s.instances)
    if (i.get() == d) return true;
  return false;
}

// Returns the equivalent connection that d has replaced, so that the caller can stop its polling.
// Null means that nothing was replaced, that d was null, or that this very connection was already
// listed.
SensorDriverPtr ConnectedSensors::Add(const SensorDriverPtr& d) {
  if (!d) return nullptr;
  SensorDriverPtr replaced;
  std::vector<std::pair<ElectionDone, bool>> answers;
  {
    std::unique_lock lock(mux_);
    auto [it, created] = conn_.try_emplace(d->RemoteIdentity());
    auto& s = it->second;
    for (auto& i : s.instances) {
      if (i.get() == d.get()) return nullptr;
      if (i->Equivalent(d.get())) {
        replaced = std::exchange(i, d);
        break;
      }
    }
    if (!replaced) {
      // An election opens only with the entry itself, when its first connection supports auto
      // scaling. The token is free at that point; the connection takes it later through
      // AutoScalingMode.
      if (created && d->SupportsAutoScaling()) s.election = s.token = true;
      s.instances.push_back(d);
    } else if (s.election && !s.closed && s.first == replaced.get()) {
      // The replaced connection held the election: its token comes back,
      // or the new connection of that instance, and every other waiter,
      // would wait for a holder that is gone.
      s.first = nullptr;
      s.token = true;
      handOver(s, answers);
    }
  }
  // Election callbacks run after the lock is released, since they may start polling or come back
  // into this class, and mux_ is not recursive.
  for (auto& [done, mode] : answers) done(mode);
  return replaced;
}

// Passes a free token to the first waiter that is still connected; the caller must hold mux_
// exclusively and call the collected answers after unlocking. With A gone and B and C connected,
// the queue A, B, C answers A and B with false, makes B the holder and leaves C waiting.
void ConnectedSensors::handOver(SensorState& s, std::vector<std::pair<ElectionDone, bool>>& out) {
  while (s.token && !s.waiting.empty()) {
    auto w = std::move(s.waiting.front());
    s.waiting.pop_front();
    if (!contains(s, w.driver.get())) {
      // Gone while waiting: it holds nothing, and its answer no longer matters.
      out.emplace_back(std::move(w.done), false);
      continue;
    }
    s.token = false;
    s.first = w.driver.get();
    out.emplace_back(std::move(w.done), false);
  }
}

void ConnectedSensors::Remove(const SensorDriver* d) {
  if (!d) return;
  std::vector<std::pair<ElectionDone, bool>> answers;
  {
    std::unique_lock lock(mux_);
    auto it = conn_.find(d->RemoteIdentity());
    if (it == conn_.end()) return;
    auto& s = it->second;
    auto pos = std::find_if(s.instances.begin(), s.instances.end(), [d](const auto& i) { return i.get() == d; });
    if (pos == s.instances.end()) return;
    if (s.instances.size() == 1) {
      // The election ends with the entry: whoever still waits is released
      // as a closed election answers.
      for (auto& w : s.waiting) answers.emplace_back(std::move(w.done), true);
      conn_.erase(it);
    } else {
      *pos = std::move(s.instances.back());
      s.instances.pop_back();
      if (s.election && !s.closed && s.first == d) {
        s.first = nullptr;
        s.token = true;
        handOver(s, answers);
      }
    }
  }
  for (auto& [done, mode] : answers) done(mode);
}

SensorDriverPtr ConnectedSensors::Get(std::string_view uid) const {
  std::shared_lock lock(mux_);
  auto it = conn_.find(uid);
  // front() is valid because an entry never stays without instances: Add puts one into each entry
  // it creates, and Remove erases the entry together with its last one.
  return it == conn_.end() ? nullptr : it->second.instances.front();
}

std::vector<SensorDriverPtr> ConnectedSensors::GetAll(std::string_view uid) const {
  std::shared_lock lock(mux_);
  auto it = conn_.find(uid);
  return it == conn_.end() ? std::vector<SensorDriverPtr>{} : it->second.instances;
}

size_t ConnectedSensors::Count(std::string_view uid) const {
  std::shared_lock lock(mux_);
  auto it = conn_.find(uid);
  return it == conn_.end() ? 0 : it->second.instances.size();
}

bool ConnectedSensors::IsConnected(std::string_view uid) const {
  std::shared_lock lock(mux_);
  return conn_.contains(uid);
}

bool ConnectedSensors::Contains(const SensorDriver* d) const {
  if (!d) return false;
  std::shared_lock lock(mux_);
  auto it = conn_.find(d->RemoteIdentity());
  return it != conn_.end() && contains(it->second, d);
}

// The first instance that is d itself or equivalent to it decides. The answer is true when another
// connection of the same instance has taken the place of d.
bool ConnectedSensors::Reconnected(const SensorDriver* d) const {
  if (!d) return false;
  std::shared_lock lock(mux_);
  auto it = conn_.find(d->RemoteIdentity());
  if (it == conn_.end()) return false;
  for (const auto& i : it->second.instances) {
    if (i.get() == d) return false;
    if (i->Equivalent(d)) return true;
  }
  return false;
}

// Calls done at once with false when there is no election or the token is free, and with true when
// the election is closed. Otherwise done is kept and called later, on the thread whose Add, Remove
// or AutoScalingEnable settles it. With A, B and C arriving in turn, A gets false at once, and B
// and C wait until A enables auto scaling or goes away.
void ConnectedSensors::AutoScalingMode(const SensorDriverPtr& d, ElectionDone done) {
  if (!d || !d->SupportsAutoScaling()) return done(false);
  std::optional<bool> answer;
  {
    std::unique_lock lock(mux_);
    auto it = conn_.find(d->RemoteIdentity());
    if (it == conn_.end() || !it->second.election) {
      answer = false;
    } else if (auto& s = it->second; s.closed) {
      answer = true;
    } else if (s.token) {
      // A connection that has already been removed must not take the token: Remove gives it back
      // only for a listed instance, so the waiters behind it would never be answered.
      if (contains(s, d.get())) {
        s.token = false;
        s.first = d.get();
      }
      answer = false;
    } else {
      s.waiting.push_back(Waiter{d, std::move(done)});
    }
  }
  // done is moved away only in the branch that leaves answer empty, so it is still usable here.
  if (answer) done(*answer);
}

// Only the current holder closes the election and releases the waiters with true. Any other
// auto-scaling driver changes nothing here but still gets true as the return value.
bool ConnectedSensors::AutoScalingEnable(SensorDriver& d) {
  if (!d.SupportsAutoScaling()) return false;
  std::vector<ElectionDone> released;
  {
    std::unique_lock lock(mux_);
    auto it = conn_.find(d.RemoteIdentity());
    if (it != conn_.end() && it->second.election && !it->second.closed && it->second.first == &d) {
      auto& s = it->second;
      s.closed = true;
      s.first = nullptr;
      for (auto& w : s.waiting) released.push_back(std::move(w.done));
      s.waiting.clear();
    }
  }
  for (auto& done : released) done(true);
  return true;
}

// ---- Manager

Manager::Manager(sensordb::SensorDB& db, metrics::Gatherer* gatherer, vxsync::IoPool& io, vxsync::Executor& handlers,
                 ManagerOptions options)
    : db_(db),
      gatherer_(gatherer),
      io_(io),
      handlers_(handlers),
      options_(std::move(options)),
      poller_(options_.poller ? options_.poller : std::make_shared<realFetcher>()),
      analyzer_(options_.analyzer),
      cycles_(std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, options_.threads), 1 << 16, "cycles")),
      pings_(io, handlers, [&db](const PingBatch::Pings& p) { return db.UpdateLastPingsAt(p); }, options_.pingDelay) {
  SoftwareUpdates::Options u;
  u.connection = [this](std::string_view uid) { return GetConnectionProperties(uid); };
  updates_ = std::make_unique<SoftwareUpdates>(db_, db_, std::move(u));
  offline_ = std::make_unique<OfflineImages>(db_, updates_->Locks());
  if (!options_.applySoftwareUpdate)
    options_.applySoftwareUpdate = [u = updates_.get()](const RemoteUserContext* ctx, const std::string& uid,
                                                        ConnectionProperties& c, bool viaTavrin) {
      return u->applySoftwareUpdate(ctx, uid, c, viaTavrin);
    };
  // The default analyzer takes updates_, so it can be made only after that object exists.
  if (!analyzer_) analyzer_ = std::make_shared<realDigester>(db_, updates_.get());
  Manager* none = nullptr;
  // The first manager becomes the process-wide one; a further manager leaves the pointer alone,
  // and the destructor clears it only if it points to the manager being destroyed.
  theCfgMgr.compare_exchange_strong(none, this);
  if (gatherer_ && gatherer_->Registry()) {
    metrics::Opts o;
    o.Namespace = "tavrin";
    o.Name = "sensor_applying_time";
    o.Help = "time for tavrin applying sensor desired config in seconds";
    applyingTime_ = metrics::NewGaugeVec(std::move(o), {"uid"});
    (void)gatherer_->Registry()->Register(applyingTime_);
  }
  if (applyingTime_ && options_.rawSaved) {
    // Each raw save of the metrics store has taken the gauge's values: the
    // next save starts from none.
    gaugeReset_ = std::jthread([gauge = applyingTime_, ch = options_.rawSaved](std::stop_token st) {
      while (ch->Receive(st)) gauge->Reset();
    });
  }
}

domain::DBRepo& Manager::SensorDB() const { return db_; }

Manager::~Manager() {
  Stop();
  life_.End();
  Manager* self = this;
  theCfgMgr.compare_exchange_strong(self, nullptr);
}

// Takes everything out of the shared state under queueMu_ and winds it down after unlocking, since
// finishing cycles and stopping timers take other locks. Setting stopped_ in the same step means
// that push and startPolling add nothing afterwards. A second call returns at once.
void Manager::Stop() {
  std::set<std::shared_ptr<pollTimer>> timers;
  std::set<std::shared_ptr<cycleRun>> parked;
  std::vector<std::shared_ptr<queueItem>> waiting;
  {
    std::lock_guard lock(queueMu_);
    if (stopped_) return;
    stopped_ = true;
    while (auto item = takeNext()) waiting.push_back(std::move(item));
    waiting_.clear();
    timers.swap(timers_);
    parked.swap(parked_);
  }
  if (gaugeReset_.joinable()) {
    gaugeReset_.request_stop();
    gaugeReset_.join();
  }
  // Parked cycles and cycles queued after a wait end here: their finishing
  // steps clear the connection's in-progress mark and release their holds.
  for (const auto& r : parked) {
    {
      std::lock_guard tl(r->timerMu);
      if (r->timer) r->timer->cancel();
    }
    finish(*r);
  }
  // Only cycles that had begun are finished; ticks and cycles that have not started are dropped
  // with the list.
  for (const auto& item : waiting)
    if (item->cycle && item->cycle->started) finish(*item->cycle);
  waiting.clear();
  for (const auto& t : timers) {
    std::lock_guard lock(t->mu);
    t->stopped = true;
    t->timer.reset();
    // A gatherer loop holds its driver, whose record holds this timer:
    // the loop goes, or the three keep each other alive.
    if (t->gather) t->gather->Stop();
    t->gather.reset();
    t->driver.reset();
  }
  // Running polls end (a blocked sensor call ends with its closed link);
  // nothing new starts.
  cycles_->Stop();
  // Their last pings reach the store before it closes.
  pings_.Stop();
}

size_t Manager::QueuedPolls() const {
  std::lock_guard lock(queueMu_);
  return queued_;
}

size_t Manager::RunningPolls() const {
  std::lock_guard lock(queueMu_);
  return running_;
}

size_t Manager::ParkedCycles() const {
  std::lock_guard lock(queueMu_);
  return parked_.size();
}

void Manager::SetupClassicSensors(messaging::Messenger& m) {
  m.SetOnConnect([this](const messaging::ConnectionPtr& c) { onClassicSensorConnect(c); });
  m.SetOnDisconnect([this](const messaging::ConnectionPtr& c) { onClassicSensorDisconnect(c); });
  m.AddTopicHandler("/v1/configuration-change-detected", [](const messaging::ConnectionPtr& c, messaging::Message) {
    // A change made on an appliance is picked up by its next poll.
    logctl::Debugf("onSensorConfigurationChangeNotified %v", c->RemoteIdentity());
  });
}

void Manager::SetupSoftSensors(sensordriver::Messenger& m) {
  m.SetOnConnect([this](const SensorDriverPtr& d) { OnSensorConnect(d); });
  m.SetOnDisconnect([this](const SensorDriverPtr& d) { OnSensorDisconnect(d); });
}

void Manager::onClassicSensorConnect(const messaging::ConnectionPtr& c) {
  auto entry = life_.Enter();
  if (!entry) return;
  auto d = classic::ClassicSensor::New(httpForwarder_, c, io_);
  const std::string identity = c->RemoteIdentity();
  // The wait is timers on the I/O pool; the recording, which blocks on the
  // database, goes back to the handler pool.
  d->AsyncWaitForServices([this, d, identity](util::Status st) {
    if (!st) {
      logctl::Warnf("Sensor disconnected while establishing initial connection on sensor: %v", identity);
      return;
    }
    // This runs later than the connect itself, when the manager may already be ending, so it has
    // to enter again.
    auto entry = life_.Enter();
    if (!entry) return;
    if (auto posted = handlers_.Post([this, d] { OnSensorConnect(d); }); !posted)
      logctl::Warnf("Sensor connect of %v dropped: %v", identity, posted.error());
  });
}

void Manager::onClassicSensorDisconnect(const messaging::ConnectionPtr& c) {
  if (auto d = classic::ClassicSensor::GetDriver(c)) OnSensorDisconnect(d);
}

// Makes sure that the sensor has a database row, attaches the connection properties, lists the
// connection and starts polling once the election answers. A failed lookup or insert closes the
// connection before it is listed, so nothing has to be undone.
void Manager::OnSensorConnect(const SensorDriverPtr& d) {
  auto entry = life_.Enter();
  if (!entry || !d) return;
  const std::string uid = d->RemoteIdentity();
  logctl::Infof("OnSensorConnect (UID: %q)", uid);
  auto props = NewConnectionProps(d.get());
  props->configurationApplyRequested = true;

  auto id = db_.GetSensorID(uid);
  if (!id && id.error().Is(sql::ErrNoRows)) {
    logctl::Debugf("Creating new DB sensor");
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.CreatedBy = s.UpdatedBy = "SYSTEM";
    s.TenantID = std::string();
    if (auto st = db_.CreateSensor(s); !st) {
      logctl::Errorf("Failed to write sensor data to database on sensor: %v, err: %v", uid, st.error());
      d->Close();
      return;
    }
    // The new row's id is read from the item after CreateSensor has succeeded.
    id = s.ID;
  } else if (!id) {
    logctl::Errorf("Failed to read sensor data to database on sensor: %v, err: %v", uid, id.error());
    d->Close();
    return;
  }
  props->SensorDatabaseID = *id;
  props->storeWrites = [lock = &db_.DataConsistencyMutex()] { return lock->WritesEnded(); };
  props->storeOnlyOthersWrote = [db = &db_](uint64_t after, uint64_t upto, int64_t sensor) {
    return db->OnlyOtherSensorsRowsWritten(after, upto, sensor);
  };
  // The properties must be attached before the connection is listed and polled: startPolling gives
  // up on a driver without them.
  d->SetConnProps(props);

  if (uid == SingleSensorIdentity) {
    if (auto st = db_.DeleteSensorConfigByUID(uid); !st)
      logctl::Infof("Failed to delete sensor config on sensor: %v, err: %v", uid, st.error());
  } else if (auto last = db_.GetSensorConfigurationByUID(uid); !last) {
    logctl::Infof("unable to load last known config, using empty InvocationID: %v", last.error());
  } else {
    auto inv = last->ValueAsString("tavrin.invocation_id");
    // A stored configuration without this value counts like a missing one: the invocation id is
    // empty.
    props->InvocationID = inv ? inv->first : std::string();
    logctl::Debugf("initialConnection setting invocationID to: %v", props->InvocationID);
  }

  if (auto old = connected_.Add(d)) {
    logctl::Infof("Stop polling existing connection to sensor: %v", uid);
    stopPolling(*old);
  }
  // A second instance of an auto-scaling sensor starts polling once the
  // election is settled; its handler does not wait for that.
  const bool gather = uid != SingleSensorIdentity;
  connected_.AutoScalingMode(d, [this, d, props, gather](bool mode) {
    auto entry = life_.Enter();
    if (!entry) return;
    {
      std::unique_lock lock(props->Lock);
      // The mode is set before startPolling, so the first poll already sees the outcome of the
      // election.
      props->AutoScalingMode = mode;
    }
    startPolling(d, gather);
  });
}

void Manager::OnSensorDisconnect(const SensorDriverPtr& d) {
  if (!d) return;
  logctl::Infof("OnSensorDisconnect on sensor: %v", d->RemoteIdentity());
  stopPolling(*d);
  // Remove looks for this exact pointer. When a late disconnect arrives for a connection that was
  // already replaced, the replacement stays listed.
  connected_.Remove(d.get());
}

void Manager::startPolling(const SensorDriverPtr& d, bool gatherMetrics) {
  auto props = GetConnProps(d.get());
  if (!props) {
    logctl::Warnf("polling an unconnected sensor: %s", d->RemoteIdentity());
    return;
  }
  auto t = std::make_shared<pollTimer>();
  t->driver = d;
  {
    std::lock_guard lock(queueMu_);
    // Checking stopped_ and inserting the timer under one lock leaves no gap: either Stop finds
    // the timer in timers_, or polling does not start.
    if (stopped_) return;
    timers_.insert(t);
  }
  {
    std::lock_guard lock(t->mu);
    t->timer = std::make_unique<boost::asio::steady_timer>(io_.Context());
    if (gatherMetrics && gatherer_) t->gather = gatherer_->Gather(d);
  }
  {
    std::unique_lock lock(props->Lock);
    props->poll = t;
  }
  // The first poll is queued right away; runQueue arms the interval timer when that poll has
  // ended.
  queuePoll(t);
}

void Manager::stopPolling(SensorDriver& d) {
  auto props = GetConnProps(&d);
  if (!props) {
    logctl::Infof("Stop polling an unconnected sensor: %s", d.RemoteIdentity());
    return;
  }
  std::shared_ptr<pollTimer> t;
  {
    std::unique_lock lock(props->Lock);
    // The cast from an rvalue leaves props->poll empty, so a change request arriving from now on
    // finds no timer to join.
    t = std::static_pointer_cast<pollTimer>(std::move(props->poll));
  }
  props->polledCh.Close();
  if (t) {
    {
      std::lock_guard lock(t->mu);
      // Setting stopped and dropping the timer and driver under mu lets a timer callback or a
      // cycle thread that still holds t notice the stop and leave.
      t->stopped = true;
      t->timer.reset();
      if (t->gather) t->gather->Stop();
      t->gather.reset();
      t->driver.reset();
    }
    std::lock_guard lock(queueMu_);
    timers_.erase(t);
  }
  d.SetConnProps(std::any{});
}

void Manager::armTimer(const std::shared_ptr<pollTimer>& t) {
  // An interval of zero or less turns periodic polling off; the first poll and requested cycles
  // still run.
  if (options_.sensorQueryInterval.count() <= 0) return;
  std::lock_guard lock(t->mu);
  if (t->stopped || !t->timer) return;
  t->armed = true;
  // Restarting a timer cancels its pending wait, but a callback already on its way with success
  // cannot be called back. If generation 1 is late after a restart made it 2, the comparison in
  // the callback drops it and no second chain of ticks arises.
  const uint64_t gen = ++t->generation;
  t->timer->expires_after(options_.sensorQueryInterval);
  t->timer->async_wait([this, t, gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto entry = life_.Enter();
    if (!entry) return;
    SensorDriverPtr d;
    {
      std::lock_guard lock(t->mu);
      if (t->stopped || gen != t->generation) return;
      // The driver is reset only together with stopped being set, so d is not null after the check
      // above.
      d = t->driver;
    }
    if (!connected_.Contains(d.get())) {
      logctl::Warnf("periodic poll detected a disconnect on sensor: %v", d->RemoteIdentity());
      std::lock_guard lock(t->mu);
      t->stopped = true;
      t->timer.reset();
      return;
    }
    queuePoll(t);
    armTimer(t);
  });
}

// Attaches a change to a tick that is still waiting, so that one cycle serves both. It fails when
// the connection has no timer or no waiting tick, or when that tick is taken or already carries a
// request. The session is moved from only on success, which lets queueRequest go on using it after
// a false.
bool Manager::joinWaitingTick(const ConnectionProperties& props, fetchMetricsSession& session) {
  auto t = std::static_pointer_cast<pollTimer>(props.poll);
  if (!t) return false;
  std::lock_guard lock(queueMu_);
  auto item = t->waiting.lock();
  if (!item || item->request || item->taken) return false;
  item->request = std::move(session);
  // The tick now carries a change: it runs ahead of the other ticks.
  requested_.push_back(std::move(item));
  return true;
}

void Manager::queueRequest(const ConnectionProperties& props, fetchMetricsSession session, const SensorDriverPtr& d) {
  if (joinWaitingTick(props, session)) return;
  auto r = std::make_shared<cycleRun>();
  r->session = std::move(session);
  r->driver = d;
  auto item = std::make_shared<queueItem>();
  item->cycle = std::move(r);
  // While this cycle waits it also stands for the periodic tick: with queued set, queuePoll adds
  // none. runQueue clears the mark when it takes the item. If the mark was already set, the cycle
  // goes in without it.
  if (auto t = std::static_pointer_cast<pollTimer>(props.poll); t && !t->queued.exchange(true))
    item->standsFor = std::move(t);
  push(std::move(item));
}

void Manager::queuePoll(const std::shared_ptr<pollTimer>& t) {
  // At most one tick per timer waits; an interval that ends while the mark is set is folded into
  // the waiting item.
  if (t->queued.exchange(true)) return;
  auto item = std::make_shared<queueItem>();
  item->tick = t;
  push(std::move(item));
}

void Manager::push(std::shared_ptr<queueItem> item) {
  bool start = false;
  {
    std::lock_guard lock(queueMu_);
    if (!stopped_) {
      if (options_.onSlotWait) item->queued = std::chrono::steady_clock::now();
      if (item->tick) item->tick->waiting = item;
      ++queued_;
      // Every cycle item comes of a request: asked for, a follow-up of
      // one, or resumed after its re-apply wait.
      (item->cycle ? requested_ : waiting_).push_back(std::move(item));
      // A new turn is posted only while fewer turns run than there are threads. With two threads,
      // the first two items start one turn each, and a third waits in its lane until a running
      // turn takes it.
      if (running_ < cycles_->Threads()) {
        ++running_;
        start = true;
      }
    }
  }
  // Moving the item into a lane leaves the pointer empty, so it is still set only when the stop
  // kept it out.
  if (item) {
    // Stopped: a cycle resumed from its wait in the middle of the stop
    // still owes its finishing steps (the links are closed by now, so its
    // last message fails at once).
    if (item->cycle && item->cycle->started) finish(*item->cycle);
    return;
  }
  if (!start) return;
  if (auto st = cycles_->Post([this] { runQueue(); }); !st) {
    // A turn that could not be posted gives its slot back, so that a later push may start one.
    std::lock_guard lock(queueMu_);
    --running_;
  }
}

// One cycle thread's turn: it takes waiting polls and cycles in order until
// none is left, so a thread is never given back while work waits.
void Manager::runQueue() {
  for (;;) {
    std::shared_ptr<queueItem> item;
    {
      std::lock_guard lock(queueMu_);
      // Finding the lanes empty and giving up the slot happen under the same lock as push.
      // Otherwise an item could arrive in between, count on this turn and be left lying.
      if (!stopped_) item = takeNext();
      if (!item) {
        --running_;
        return;
      }
      if (item->tick) item->tick->waiting.reset();
      if (item->standsFor) item->standsFor->queued = false;
    }
    if (options_.onSlotWait) options_.onSlotWait(std::chrono::steady_clock::now() - item->queued);
    if (item->cycle) {
      auto r = std::move(item->cycle);
      if (r->started) {
        runCycle(r);
      } else {
        startCycle(r);
      }
      continue;
    }
    const auto t = std::move(item->tick);
    // Cleared before the poll starts, so an interval ending during a long poll queues the next
    // tick instead of being lost.
    t->queued = false;
    SensorDriverPtr d;
    {
      std::lock_guard lock(t->mu);
      if (!t->stopped) d = t->driver;
      // A request that joined the tick is this tick's cycle; a stopped
      // tick's ends here, giving its hold back.
      if (d && item->request) t->request = std::move(item->request);
    }
    if (!d) continue;
    // An exception leaving this loop would skip the decrement of running_, and the slot would stay
    // occupied.
    try {
      if (options_.onSensorQueryIntervalFunc) {
        options_.onSensorQueryIntervalFunc(*this, d);
      } else {
        onSensorQueryInterval(d);
      }
    } catch (const std::exception& e) {
      logctl::Errorf("[PANIC RECOVER]: %v", std::string(e.what()) + "\n" + vxexception::CurrentStack());
    } catch (...) {
      logctl::Errorf("[PANIC RECOVER]: %v", "unknown exception\n" + vxexception::CurrentStack());
    }
    // The interval of a connection starts when its first poll has ended;
    // later polls restart it as they begin.
    bool arm = false;
    {
      std::lock_guard lock(t->mu);
      arm = !t->armed && !t->stopped;
    }
    if (arm) armTimer(t);
  }
}

// Requests go before plain ticks; the caller must hold queueMu_. A tick joined by a request sits
// in both lanes but was counted once: the first lane hands it out and marks it taken, and the copy
// in the second is skipped without lowering queued_ again.
std::shared_ptr<Manager::queueItem> Manager::takeNext() {
  for (auto* lane : {&requested_, &waiting_}) {
    while (!lane->empty()) {
      auto item = std::move(lane->front());
      lane->pop_front();
      if (item->taken) continue;
      item->taken = true;
      --queued_;
      return item;
    }
  }
  return nullptr;
}

bool Manager::timerArmed(const std::shared_ptr<pollTimer>& t) {
  std::lock_guard lock(t->mu);
  return t->armed;
}

httpforwarder::ForwardResult Manager::GetAPIVersion(const RemoteUserContext* ctx, std::string_view uid) {
  // Get gives the first listed instance, so when several share a uid only that one is asked.
  auto d = connected_.Get(uid);
  if (!d) return {std::nullopt, messaging::ErrNotConnected};
  return d->GetURL(ctx, sensordriver::URL{"/api/version", ""}, nullptr, sensordriver::Into());
}

ConnectionPropertiesPtr Manager::GetConnectionProperties(std::string_view uid) const {
  return GetConnProps(connected_.Get(uid).get());
}

void Manager::SendConfigurationInProgressMessage(std::string_view uid, bool start) {
  auto d = connected_.Get(uid);
  // The message is dropped, not kept for a later connection.
  if (!d) {
    logctl::Debugf("SendConfigurationInProgressMessage(%v): not connected", uid);
    return;
  }
  d->SendConfigurationInProgressMessage(start);
}

}  // namespace tavrin::sensorapi::configuration
