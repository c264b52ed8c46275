#include "sensorapi/configuration/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/util/gofmt.h"
#include "lib/webctx/testsupport/identity.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "metrics/gatherer.h"
#include "metrics/registry.h"
#include "security/commoncriteria/commoncriteria.h"
#include "sensordb/helpers.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/infoconst.h"
#include "sensorapi/configuration/testsupport/changelock.h"
#include "sensorapi/configuration/testsupport/auditfile.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "serversettings/serversettings.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration {
namespace {

using namespace std::chrono_literals;
using testsupport::Kind;

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The manager over one simulated sensor of each kind on loopback TLS, with
// a short interval and every poll counted.
class ManagerTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    // The manager records the sensor itself.
    db_->Exec("DELETE FROM ResourceTenant");
    db_->Exec("DELETE FROM Sensor");
    driver_->SetConnProps(std::any{});
    api_->UseModel(testing::sensorsim::SensorModel::Typical(20, 10));
  }
  void TearDown() override {
    if (mgr_) mgr_->Stop();
    mgr_.reset();
    for (auto& p : peers_) p->Close();
    SensorLinkTest::TearDown();
  }
  void Make(std::chrono::milliseconds interval, size_t threads = 2) {
    ManagerOptions o;
    o.sensorQueryInterval = interval;
    o.threads = threads;
    o.pingDelay = pingDelay_;
    o.onSensorQueryIntervalFunc = [this](Manager& m, const SensorDriverPtr& d) {
      // A holder that never completes its synchronisation keeps the
      // election open.
      if (!(passiveHolder_ && d == driver_)) m.onSensorQueryInterval(d);
      std::lock_guard lock(mu_);
      ++pollsOf_[d.get()];
      ++polls_;
    };
    mgr_ = std::make_unique<Manager>(*db_, nullptr, io_, handlers_, std::move(o));
  }

  int PollsOf(const SensorDriverPtr& d) {
    std::lock_guard lock(mu_);
    return pollsOf_[d.get()];
  }
  // Another instance of the software sensor: `instance` "i0" is the same
  // instance again (a reconnect), any other a second instance.
  SensorDriverPtr DialInstance(const std::string& instance) {
    auto dial = server_.SoftDialFor(0);
    dial.instance_id = instance;
    const auto before = server_.Drivers();
    auto peer = testing::sensorsim::DialSoftSensor(io_, dial, api_);
    EXPECT_TRUE(peer) << peer.error().Message();
    if (!peer) return nullptr;
    peers_.push_back(*peer);
    SensorDriverPtr found;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& d : server_.Drivers())
        if (std::find(before.begin(), before.end(), d) == before.end()) found = d;
      return found != nullptr;
    }));
    return found;
  }

  std::mutex mu_;
  std::chrono::milliseconds pingDelay_ = 50ms;
  bool passiveHolder_ = false;
  std::map<const SensorDriver*, int> pollsOf_;
  std::atomic<int> polls_{0};
  std::vector<std::shared_ptr<testing::sensorsim::SoftSensorPeer>> peers_;
  std::unique_ptr<Manager> mgr_;
};

TEST_P(ManagerTest, ConnectRecordsBySystemPollsAtOnceThenEveryInterval) {
  Make(300ms);
  testing::LogCapture logs(logctl::Level::INFO);
  mgr_->OnSensorConnect(driver_);
  const std::string uid = driver_->RemoteIdentity();
  ASSERT_TRUE(mgr_->IsConnected(uid));
  ASSERT_TRUE(Eventually([&] { return polls_ >= 1; }));

  auto sensor = db_->GetSensorByUID(uid);
  ASSERT_TRUE(sensor) << sensor.error().Message();
  EXPECT_EQ(sensor->CreatedBy, "SYSTEM");
  EXPECT_EQ(sensor->UpdatedBy, "SYSTEM");
  auto tenant = db_->GetSensorTenantIDByUID(uid);
  ASSERT_TRUE(tenant) << tenant.error().Message();
  EXPECT_EQ(*tenant, "");
  EXPECT_NE(sensor->LastPingAt, util::TimePoint{});

  auto props = mgr_->GetConnectionProperties(uid);
  ASSERT_NE(props, nullptr);
  {
    std::shared_lock lock(props->Lock);
    EXPECT_EQ(props->SensorDatabaseID, sensor->ID);
    // The connect marked the first cycle to apply; it took the request.
    EXPECT_FALSE(props->configurationApplyRequested);
    ASSERT_NE(props->ApplyStatusProperties, nullptr);
    EXPECT_EQ(props->ApplyStatusProperties->ConfigurationApplyStatus, ApplyStatusSuccess)
        << props->ApplyStatusProperties->String();
    EXPECT_TRUE(props->LiveConfigurationQueryStatus);
    EXPECT_EQ(props->Live().ValueAsString("tavrin.invocation_id")->first, "inv-1");
    EXPECT_FALSE(props->updateInProgress);
    // What the sensor reports reaches its record.
    EXPECT_TRUE(props->InformationQueryStatus);
    EXPECT_FALSE(props->Information.empty());
    for (const auto& key : props->Information.SortedKeys())
      EXPECT_EQ(sensor->Information.ValueAsString(key)->first, props->Information.ValueAsString(key)->first) << key;
  }

  // The interval runs from the end of the first poll on.
  ASSERT_TRUE(Eventually([&] { return polls_ >= 4; }, 10s));
  EXPECT_EQ(logs.Matching("Updating sensor extended health properties for sensor: " + uid).size(), 1u)
      << "an unchanged report is not written again";

  mgr_->OnSensorDisconnect(driver_);
  EXPECT_FALSE(mgr_->IsConnected(uid));
  EXPECT_EQ(mgr_->Connected().Count(uid), 0u);
  EXPECT_EQ(GetConnProps(driver_.get()), nullptr);
  std::this_thread::sleep_for(400ms);  // a poll already queued may still end
  const int after = polls_;
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(polls_, after) << "no timed poll after the disconnect";
}

// The writes of a first contact go one at a time, each a commit every
// other writer waits behind. What the sensor reports about itself goes
// into the write that ends the cycle, not into one of its own after it:
// nothing of the contact is written outside the cycle's steps, and the
// stored result is the whole contact. The sensor is recorded beforehand in
// a group with a policy, so that its desired state comes from the policy
// and the end of the cycle has its last-known state to store as well.
TEST_P(ManagerTest, AFirstContactWritesTheSensorsReportWithTheEndOfItsCycle) {
  pingDelay_ = 1h;  // the ping batch writes later, on its own
  const std::string key = "zeek.tuning.param_0003";
  db_->Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    sensordb::addJSONParametersByID(tx, *db_->GetCrypter(), sensordb::ParameterTable::PolicyConfig, 1, "op",
                                    JSONObject{{key, "from-policy"}});
    tx.Commit();
    return util::Ok();
  }));
  domain::SensorCatalogItem recorded;
  recorded.UID = driver_->RemoteIdentity();
  recorded.CreatedBy = recorded.UpdatedBy = "SYSTEM";
  recorded.TenantID = std::string();
  recorded.GroupID = 1;
  ASSERT_TRUE(db_->CreateSensor(recorded));
  Make(0ms);
  auto& lock = db_->DataConsistencyMutex();
  const auto steps0 = mgr_->StepTotals().Take();
  const uint64_t before = lock.WritesEnded();
  mgr_->OnSensorConnect(driver_);
  const std::string uid = driver_->RemoteIdentity();
  auto cycles = [&] {
    const auto d = mgr_->StepTotals().Take().Since(steps0);
    return d.cycles[CycleStepTotals::kPoll] + d.cycles[CycleStepTotals::kApply];
  };
  ASSERT_TRUE(Eventually([&] { return cycles() >= 1; }));
  const uint64_t written = lock.WritesEnded() - before;
  const auto d = mgr_->StepTotals().Take().Since(steps0);
  uint64_t inSteps = 0, atTheEnd = 0;
  std::string perStep;
  for (size_t k = 0; k < kCycleKinds; ++k)
    for (size_t p = 0; p < kPassKinds; ++p)
      for (size_t i = 0; i < kCycleSteps; ++i) {
        const uint64_t holds = d.steps[k][p][i].write_holds;
        if (holds == 0) continue;
        inSteps += holds;
        if (static_cast<CycleStep>(i) == CycleStep::endWrites) atTheEnd += holds;
        perStep += util::Sprintf(" %v=%d", CycleStepName(static_cast<CycleStep>(i)), holds);
      }
  EXPECT_EQ(cycles(), 1u);
  EXPECT_EQ(atTheEnd, 1u) << perStep;
  EXPECT_EQ(written, inSteps) << "the cycle's steps:" << perStep;

  auto sensor = db_->GetSensorByUID(uid);
  ASSERT_TRUE(sensor) << sensor.error().Message();
  auto props = mgr_->GetConnectionProperties(uid);
  ASSERT_NE(props, nullptr);
  std::shared_lock held(props->Lock);
  ASSERT_TRUE(props->InformationQueryStatus);
  EXPECT_EQ(sensor->Name, props->infoString("name", sensor->Name));
  EXPECT_TRUE(sensor->Information.Equals(infoconst::InfoBase().Merge(props->Information)));
  auto known = db_->GetSensorConfigurationBySensorID(sensor->ID);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_TRUE(known->Equals(props->Live())) << "the last-known state is what the sensor runs";
  auto desired = getDesiredStateForSensor(*db_, sensor->ID);
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->AsString(key), "from-policy");
  int64_t flagged = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM SensorDesiredConfigStatus WHERE ApplyingCalculateDesiredState = 1 "
                            "AND SensorID = ?",
                            {sensor->ID})
                  .Scan(flagged));
  EXPECT_EQ(flagged, 0) << "the applying flag is cleared";
}

TEST_P(ManagerTest, SecondDisconnectOfAReplacedDriverChangesNothing) {
  Make(0ms);
  mgr_->OnSensorConnect(driver_);
  ASSERT_TRUE(Eventually([&] { return polls_ >= 1; }));
  testing::LogCapture logs(logctl::Level::INFO);
  mgr_->OnSensorDisconnect(driver_);
  mgr_->OnSensorDisconnect(driver_);
  EXPECT_EQ(logs.Matching("Stop polling an unconnected sensor: " + driver_->RemoteIdentity()).size(), 1u);
  EXPECT_FALSE(mgr_->IsConnected(driver_->RemoteIdentity()));
}

TEST_P(ManagerTest, TimerThatFindsTheDriverGoneEndsTheLoopWithAWarning) {
  Make(200ms);
  testing::LogCapture logs(logctl::Level::INFO);
  mgr_->OnSensorConnect(driver_);
  ASSERT_TRUE(Eventually([&] { return polls_ >= 1; }));
  // Gone from the set while its polling was never stopped.
  mgr_->Connected().Remove(driver_.get());
  ASSERT_TRUE(logs.WaitFor("periodic poll detected a disconnect on sensor: " + driver_->RemoteIdentity(), 1));
  const int after = polls_;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(polls_, after);
  EXPECT_EQ(logs.Matching("periodic poll detected a disconnect").size(), 1u);
}

TEST_P(ManagerTest, PollOfAConnectionWhoseCycleRunsReturnsAtOnceButStillPings) {
  Make(0ms);
  mgr_->OnSensorConnect(driver_);
  ASSERT_TRUE(Eventually([&] { return polls_ >= 1; }));
  auto props = GetConnProps(driver_.get());
  ASSERT_NE(props, nullptr);
  {
    std::unique_lock lock(props->Lock);
    props->updateInProgress = true;
  }
  api_->ClearRequests();
  testing::LogCapture logs(logctl::Level::INFO);
  mgr_->onSensorQueryInterval(driver_);
  EXPECT_EQ(logs.Matching("Skipping metrics update due to an update in progress on sensor").size(), 1u);
  EXPECT_TRUE(Requests().empty()) << "nothing fetched";
  auto storedPing = [&] {
    auto sensor = db_->GetSensorByUID(driver_->RemoteIdentity());
    EXPECT_TRUE(sensor);
    return sensor ? std::chrono::time_point_cast<std::chrono::seconds>(sensor->LastPingAt) : std::chrono::sys_seconds{};
  };
  const auto polled = std::chrono::time_point_cast<std::chrono::seconds>(props->LastPolled);
  EXPECT_TRUE(Eventually([&] { return storedPing() == polled; })) << "the ping is stored after its short delay";
}

TEST_P(ManagerTest, StopStoresThePingsStillWaitingForTheirBatch) {
  pingDelay_ = 1h;
  Make(0ms);
  mgr_->OnSensorConnect(driver_);
  ASSERT_TRUE(Eventually([&] { return polls_ >= 1; }));
  auto props = GetConnProps(driver_.get());
  ASSERT_NE(props, nullptr);
  mgr_->onSensorQueryInterval(driver_);
  util::TimePoint polled;
  {
    std::shared_lock lock(props->Lock);
    polled = props->LastPolled;
  }
  mgr_->Stop();
  auto sensor = db_->GetSensorByUID(driver_->RemoteIdentity());
  ASSERT_TRUE(sensor) << sensor.error().Message();
  EXPECT_EQ(sensor->LastPingAt, polled) << "the last poll's own time, stored before the store closes";
}

TEST_P(ManagerTest, StopEndsTimersAndLaterConnectsDoNothing) {
  Make(100ms, 1);
  mgr_->OnSensorConnect(driver_);
  ASSERT_TRUE(Eventually([&] { return polls_ >= 2; }));
  mgr_->Stop();
  const int after = polls_;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(polls_, after);
  EXPECT_EQ(mgr_->QueuedPolls(), 0u);
  EXPECT_EQ(mgr_->RunningPolls(), 0u);
}

// Instances of one software sensor under one uid.
class ManagerSoftTest : public ManagerTest {};

TEST_P(ManagerSoftTest, SecondInstanceWaitsForTheElectionWithoutBlockingItsHandler) {
  struct Case {
    const char* name;
    bool holderCompletes;  // else the holder disconnects
    // A second instance that takes over the election completes it with its
    // own first synchronisation: auto-scaling mode as well.
    bool wantAutoScaling;
  };
  for (const Case& c :
       {Case{"holder completes its synchronisation", true, true}, Case{"holder disconnects first", false, true}}) {
    SCOPED_TRACE(c.name);
    passiveHolder_ = true;
    Make(0ms);
    mgr_->OnSensorConnect(driver_);
    ASSERT_TRUE(Eventually([&] { return PollsOf(driver_) >= 1; }));
    auto second = DialInstance("i" + std::to_string(peers_.size() + 1));
    ASSERT_NE(second, nullptr);
    mgr_->OnSensorConnect(second);  // returns: the election is a continuation
    EXPECT_EQ(mgr_->Connected().Count(driver_->RemoteIdentity()), 2u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(PollsOf(second), 0) << "no poll before the election is settled";

    if (c.holderCompletes) {
      EXPECT_TRUE(mgr_->Connected().AutoScalingEnable(*driver_));
    } else {
      mgr_->OnSensorDisconnect(driver_);
    }
    ASSERT_TRUE(Eventually([&] { return PollsOf(second) >= 1; }));
    auto props = GetConnProps(second.get());
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->AutoScalingMode, c.wantAutoScaling);

    mgr_->OnSensorDisconnect(second);
    mgr_->OnSensorDisconnect(driver_);
    EXPECT_FALSE(mgr_->IsConnected(driver_->RemoteIdentity()));
    mgr_->Stop();
    mgr_.reset();
  }
}

// The replaced connection held the election: the new one must not wait for
// it.
TEST_P(ManagerSoftTest, ReconnectOfTheSameInstanceReplacesItAndStopsTheOldPolling) {
  Make(200ms);
  mgr_->OnSensorConnect(driver_);
  ASSERT_TRUE(Eventually([&] { return PollsOf(driver_) >= 1; }));
  auto again = DialInstance("i0");
  ASSERT_NE(again, nullptr);
  mgr_->OnSensorConnect(again);
  const std::string uid = driver_->RemoteIdentity();
  EXPECT_EQ(mgr_->Connected().Count(uid), 1u);
  EXPECT_EQ(mgr_->Connected().Get(uid), again);
  EXPECT_TRUE(mgr_->Connected().Reconnected(driver_.get()));
  EXPECT_EQ(GetConnProps(driver_.get()), nullptr) << "the old record is detached";
  ASSERT_TRUE(Eventually([&] { return PollsOf(again) >= 2; }));
  const int old = PollsOf(driver_);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(PollsOf(driver_), old);
  // The replaced driver's own disconnect finds nothing to change.
  mgr_->OnSensorDisconnect(driver_);
  EXPECT_TRUE(mgr_->IsConnected(uid));
}

// ---- the fetch-and-apply cycle

// A fetch that can be held at its start, and that can lay a new apply
// request or a failure into the pass it serves.
class gatedFetcher final : public fetcher {
 public:
  std::shared_ptr<fetchData> Fetch(const RemoteUserContext* ctx, SensorDriver& d, sensorHealth* health) override {
    return gated(d, [&] { return real.Fetch(ctx, d, health); });
  }
  std::shared_ptr<fetchData> FetchAfterApply(const RemoteUserContext* ctx, SensorDriver& d, sensorHealth* health,
                                             const fetchData& applied) override {
    return gated(d, [&] { return real.FetchAfterApply(ctx, d, health, applied); });
  }
  template <class F>
  std::shared_ptr<fetchData> gated(SensorDriver& d, F fetch) {
    {
      std::unique_lock lock(mu);
      if (throwNext) {
        throwNext = false;
        throw std::runtime_error("fetch exploded");
      }
    }
    if (!gateAfter) Gate();
    auto fd = fetch();
    if (gateAfter) Gate();
    if (requestOnce.exchange(false))
      if (auto c = GetConnProps(&d)) c->configurationApplyRequested = true;
    return fd;
  }
  // Counts the call and waits while held.
  void Gate() {
    std::unique_lock lock(mu);
    ++calls;
    entered.notify_all();
    released.wait(lock, [&] { return open; });
  }
  void Hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    released.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return entered.wait_for(lock, 20s, [&] { return calls >= n; });
  }

  realFetcher real;
  std::mutex mu;
  std::condition_variable entered, released;
  bool open = true;
  bool gateAfter = false;  // the gate is after the real fetch, not before
  bool throwNext = false;
  int calls = 0;
  std::atomic<bool> requestOnce{false};
};

// The digest as the real one decides, with a software update made due.
class updateDueDigester final : public digester {
 public:
  explicit updateDueDigester(domain::SensorMetadataRepo& db) : real(db, nullptr) {}
  sensorWork Digest(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd) override {
    auto w = real.Digest(ctx, c, fd);
    w.triggerSoftwareUpdate = due.load();
    return w;
  }
  realDigester real;
  std::atomic<bool> due{false};
};

class CycleTest : public ManagerTest {
 protected:
  // The manager, connected and through its first cycle, with no periodic
  // polling: every later cycle is the test's.
  // `shape` changes the sensor the manager first meets.
  void Connect(std::function<void(ManagerOptions&)> adjust = nullptr,
               std::function<void(testing::sensorsim::SensorModel&)> shape = nullptr) {
    ManagerOptions o;
    o.sensorQueryInterval = 0ms;
    o.threads = 2;
    o.reapplyWait = 300ms;
    o.poller = fetch_;
    o.onSensorQueryIntervalFunc = [this](Manager& m, const SensorDriverPtr& d) {
      m.onSensorQueryInterval(d);
      ++polls_;
    };
    if (adjust) adjust(o);
    // Every file the sensor lists is served: no sensor error in a clean
    // poll.
    auto model = testing::sensorsim::SensorModel::Typical(20, 10);
    model.inputs = "[]";
    if (shape) shape(model);
    api_->UseModel(std::move(model));
    mgr_ = std::make_unique<Manager>(*db_, gatherer_.get(), io_, handlers_, std::move(o));
    mgr_->OnSensorConnect(driver_);
    ASSERT_TRUE(Eventually([&] { return polls_ >= 1 && Idle(); }));
    props_ = GetConnProps(driver_.get());
    ASSERT_NE(props_, nullptr);
    EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusSuccess) << Status().String();
  }
  bool Idle() {
    auto p = GetConnProps(driver_.get());
    if (!p) return false;
    std::shared_lock lock(p->Lock);
    return !p->updateInProgress;
  }
  ApplyStatusProps Status() {
    std::shared_lock lock(props_->Lock);
    return props_->ApplyStatusProperties ? *props_->ApplyStatusProperties : ApplyStatusProps{};
  }
  // One cycle run on the test's thread (it may end on a cycle thread).
  bool Cycle(bool request) {
    if (request) props_->configurationApplyRequested = true;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    mgr_->fetchMetricsAndApplyConfiguration(fetchMetricsSession{}, driver_,
                                            [done](bool ran) { done->set_value(ran); });
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.valid() && result.get();
  }
  // The desired state changed as an operator's edit leaves it.
  void Desire(const JSONObject& changes) {
    auto desired = getDesiredStateForSensor(*db_, props_->SensorDatabaseID);
    ASSERT_TRUE(desired);
    JSONObject next = desired->Copy();
    for (const auto& [k, v] : changes) next.Set(k, v);
    ASSERT_TRUE(db_->ReplaceDesiredConfig(driver_->RemoteIdentity(), next));
  }
  int Puts() {
    int n = 0;
    for (const auto& r : Requests())
      if ((r.method == "PUT" || r.method == "POST") && r.path == "/api/configuration") ++n;
    return n;
  }
  std::string Live(const std::string& key) { return api_->Configuration().AsString(key); }

  std::shared_ptr<gatedFetcher> fetch_ = std::make_shared<gatedFetcher>();
  testsupport::AuditFile audit_;
  std::unique_ptr<metrics::Gatherer> gatherer_;  // none unless a test makes one
};

TEST_P(CycleTest, ApplyingTimeGaugeIsSetByTheFirstFullCycleAndClearedByTheRawSave) {
  auto g = metrics::NewGatherer(db_.get(), domain::MetricsConfig{});
  ASSERT_TRUE(g) << g.error().Message();
  gatherer_ = std::move(*g);
  auto saved = std::make_shared<vxsync::Channel<bool>>(1);
  Connect([&](ManagerOptions& o) { o.rawSaved = saved; });
  auto gauge = mgr_->ApplyingTimeGauge();
  ASSERT_NE(gauge, nullptr);
  saved->TryOffer(true);
  ASSERT_TRUE(Eventually([&] { return gauge->Size() == 0; }));
  const std::string uid = driver_->RemoteIdentity();
  // A desired state computed for the sensor marks it as applying.
  ASSERT_TRUE(db_->UpdateSensorDesiredState(uid, "alice"));
  EXPECT_TRUE(Cycle(true));
  EXPECT_EQ(gauge->Size(), 1u);
  auto text = gatherer_->Registry()->WriteText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("tavrin_sensor_applying_time{uid=\"" + uid + "\"}"), std::string::npos) << *text;
  EXPECT_TRUE(Cycle(false));
  EXPECT_EQ(gauge->Size(), 1u) << "set once: the flag was cleared";
  saved->TryOffer(true);
  EXPECT_TRUE(Eventually([&] { return gauge->Size() == 0; }));
}

// A sensor that connects again brings its schema, and its desired state is
// recomputed with it: a policy its group got meanwhile reaches it in that
// first cycle.
TEST_P(CycleTest, AConnectBringsInThePolicyItsGroupGotMeanwhile) {
  Connect([](ManagerOptions& o) { o.pingDelay = 1h; });
  ASSERT_TRUE(Cycle(false));
  // What the record of a new connection asks for again.
  auto connectedAgain = [&] {
    std::unique_lock lock(props_->Lock);
    props_->exporterMetaNeeded = props_->metadataNeeded = props_->packagesMetaNeeded = props_->zpcapSchemaNeeded =
        props_->reconcileMetadata = true;
  };
  auto& lock = db_->DataConsistencyMutex();
  const std::string key = "zeek.tuning.param_0003";
  db_->Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  db_->Exec("UPDATE Sensor SET GroupID = 1 WHERE ID = ?", {props_->SensorDatabaseID});
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    sensordb::addJSONParametersByID(tx, *db_->GetCrypter(), sensordb::ParameterTable::PolicyConfig, 1, "op",
                                    JSONObject{{key, "from-policy"}});
    tx.Commit();
    return util::Ok();
  }));
  connectedAgain();
  const uint64_t before = lock.WritesEnded();
  EXPECT_TRUE(Cycle(true));
  EXPECT_GT(lock.WritesEnded(), before);
  auto desired = getDesiredStateForSensor(*db_, props_->SensorDatabaseID);
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->AsString(key), "from-policy");
  EXPECT_EQ(Live(key), "from-policy") << "and applied in the same cycle";
}

TEST_P(CycleTest, PassivePollShowsWhatIsPendingAndARequestAppliesIt) {
  struct Case {
    const char* name;
    JSONObject changes;
    std::string pending;
  };
  const Case cases[] = {
      {"one value", JSONObject{{"zeek.tuning.param_0003", "tuned"}}, "Will apply 1 configuration property."},
      {"three values",
       JSONObject{{"zeek.tuning.param_0004", "a"}, {"zeek.tuning.param_0005", "b"}, {"zeek.tuning.param_0006", "c"}},
       "Will update 3 configuration configuration properties."},
  };
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desire(c.changes);
    api_->ClearRequests();
    EXPECT_TRUE(Cycle(false));
    EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusPending);
    EXPECT_EQ(Status().ConfigurationErrorMessage, c.pending);
    EXPECT_EQ(Puts(), 0) << "a passive poll pushes nothing";

    testing::LogCapture logs(logctl::Level::DEBUG);
    auto user = apidclient::SimpleRemoteUserContext("", "local", "192.0.2.7:1", "req-1", "alice");
    auto out = mgr_->ApplyToSensor(user, driver_->RemoteIdentity());
    EXPECT_EQ(out.status, ApplyStatusInProgress);
    EXPECT_FALSE(out.err);
    ASSERT_TRUE(Eventually([&] { return Idle() && Status().ConfigurationApplyStatus == ApplyStatusSuccess; }))
        << Status().String();
    for (const auto& k : c.changes.SortedKeys()) EXPECT_EQ(Live(k), c.changes.AsString(k)) << k;
    EXPECT_EQ(Puts(), 1);
    EXPECT_EQ(logs.Matching("Apply not needed. Exiting.").size(), 1u) << "the second pass finds nothing left";
    EXPECT_EQ(logs.Matching("Using provided requestId=req-1").size(), 2u);
  }
  size_t syncs = 0;
  for (const auto& r : audit_.Records()) {
    if (vxjson::MustEncode(vxjson::JSONValue(r)).find("SensorConfigSync") == std::string::npos) continue;
    ++syncs;
    EXPECT_EQ(r.AsObject("audit_event").AsString("outcome"), "success");
  }
  EXPECT_EQ(syncs, 2u) << "one audit record per applying pass";
}

// The pass after an apply asks the sensor again for what the push can have
// changed, so a push the sensor answered but did not take ends "pending",
// never "success"; what no push changes (metrics, services) it does not ask
// again. The end of the cycle stores the last known state and clears the
// applying flag in one write hold.
TEST_P(CycleTest, ThePassAfterAnApplyChecksWhatTheSensorHoldsNow) {
  const std::string key = "zeek.tuning.param_0003";
  struct Case {
    const char* name;
    bool taken;  // the sensor takes the pushed value
    std::string status, message;
  };
  const Case cases[] = {
      {"taken", true, std::string(ApplyStatusSuccess), ""},
      {"answered but not taken", false, std::string(ApplyStatusPending), "Will apply 1 configuration property."},
  };
  Connect();
  const std::string uid = driver_->RemoteIdentity();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.taken)
      for (const char* method : {"PUT", "POST"}) Script(method, "/api/configuration", {{200, {}, "{}"}});
    // A recomputed state waits to be applied, then an operator's edit.
    ASSERT_TRUE(db_->UpdateSensorDesiredState(uid, "alice"));
    const std::string value = "tuned-" + std::to_string(++round);
    Desire(JSONObject{{key, value}});
    api_->ClearRequests();
    testing::LogCapture logs(logctl::Level::DEBUG);
    const auto before = mgr_->StepTotals().Take();
    EXPECT_TRUE(Cycle(true));
    const auto d = mgr_->StepTotals().Take().Since(before);

    EXPECT_EQ(Status().ConfigurationApplyStatus, c.status) << Status().String();
    EXPECT_EQ(Status().ConfigurationErrorMessage, c.message);
    EXPECT_EQ(Puts(), 1) << "the check pushes nothing";
    EXPECT_EQ(Live(key) == value, c.taken);
    EXPECT_EQ(logs.Matching("Apply not needed. Exiting.").size(), c.taken ? 1u : 0u);
    size_t configReads = 0, metricReads = 0;
    for (const auto& r : Requests()) {
      if (r.method != "GET") continue;
      configReads += r.path == "/api/configuration";
      metricReads += r.path == "/api/metrics/current";
    }
    EXPECT_EQ(configReads, 2u) << "the apply's pass and the check";
    EXPECT_EQ(metricReads, 1u) << "the check takes the apply's pass's metrics";

    ASSERT_EQ(d.cycles[CycleStepTotals::kApply], 1u);
    EXPECT_EQ(d.passes[CycleStepTotals::kApply][1], 1u) << "one check after the push";
    EXPECT_EQ(d.steps[CycleStepTotals::kApply][1][static_cast<size_t>(CycleStep::endWrites)].write_holds, 1u)
        << "the last known state and the cleared flag in one write";
    EXPECT_FALSE(db_->UnsetSensorDesiredStateFlag(uid, "test").value()) << "the flag was cleared";
    EXPECT_EQ(db_->GetSensorConfigurationByUID(uid)->AsString(key), Live(key)) << "the last known state stored";
    // Between cycles only the live configuration stays, not the answer it was made from as well.
    auto props = GetConnProps(driver_.get());
    ASSERT_TRUE(props);
    EXPECT_TRUE(props->RawLiveConfiguration.empty());
    EXPECT_EQ(props->Live().AsString(key), Live(key));
    // And that one packed: no tree of it is held until a cycle takes it.
    EXPECT_TRUE(props->LiveConfiguration.IsAbsent());
    EXPECT_FALSE(props->keptLive.IsAbsent());
  }
}

TEST_P(CycleTest, BlockedKeyIsNeitherPendingNorPushed) {
  Connect([](ManagerOptions& o) { o.blockList = {"zeek.tuning.param_0002"}; });
  Desire(JSONObject{{"zeek.tuning.param_0002", "blocked"}, {"zeek.tuning.param_0007", "open"}});
  EXPECT_TRUE(Cycle(false));
  EXPECT_EQ(Status().ConfigurationErrorMessage, "Will apply 1 configuration property.");
  EXPECT_TRUE(Cycle(true));
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusSuccess) << Status().String();
  EXPECT_EQ(Live("zeek.tuning.param_0007"), "open");
  EXPECT_EQ(Live("zeek.tuning.param_0002"), "value-2");
}

TEST_P(CycleTest, FailedApplyStaysFailedThroughACleanPassivePoll) {
  Connect();
  Desire(JSONObject{{"zeek.tuning.param_0003", "tuned"}});
  // An appliance takes a PUT, a software sensor a POST.
  for (const char* method : {"PUT", "POST"})
    Script(method, "/api/configuration",
           {testing::sensorsim::Reply::JSON(500, R"({"title":"Refused","description":"no"})")});
  EXPECT_TRUE(Cycle(true));
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusFailed) << Status().String();
  const auto message = Status().ConfigurationErrorMessage;
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(Cycle(false));
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusFailed) << "a passive poll keeps the failure";
  EXPECT_EQ(Status().ConfigurationErrorMessage, message);
}

TEST_P(CycleTest, MigratingSensorEndsTheCycleWithItsState) {
  Connect();
  Script("GET", "/api/system/status/services",
         {testing::sensorsim::Reply::JSON(
             200, R"([{"id":"sensor_implementation","name":"Migrating to Native","status":"running"}])")});
  Script("GET", "/api/v2/system/status/services",
         {testing::sensorsim::Reply::JSON(
             200, R"([{"id":"sensor_implementation","name":"Migrating to Native","status":"running"}])")});
  api_->ClearRequests();
  EXPECT_TRUE(Cycle(true));
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusMigrating);
  EXPECT_EQ(Status().ConfigurationDiagnostics, "Migrating to Native");
  for (const auto& r : Requests()) {
    EXPECT_NE(r.path, "/api/authentication/banner/pre-login");
    EXPECT_NE(r.path, "/api/bro/packages");
    EXPECT_NE(r.path, "/api/metrics/current");
  }
}

TEST_P(CycleTest, RequestDuringAPassParksTheCycleOffItsThread) {
  Connect([](ManagerOptions& o) { o.threads = 1; });
  Desire(JSONObject{{"zeek.tuning.param_0003", "tuned"}});
  testing::LogCapture logs(logctl::Level::DEBUG);
  fetch_->requestOnce = true;
  auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-2", "alice");
  EXPECT_EQ(mgr_->ApplyToSensor(user, driver_->RemoteIdentity()).status, ApplyStatusInProgress);
  ASSERT_TRUE(Eventually([&] { return mgr_->ParkedCycles() == 1; }));
  // The only cycle thread is free while the cycle waits.
  EXPECT_TRUE(Eventually([&] { return mgr_->RunningPolls() == 0; }));
  EXPECT_EQ(Puts(), 0) << "nothing is applied before the wait";
  ASSERT_TRUE(Eventually([&] { return Idle() && Status().ConfigurationApplyStatus == ApplyStatusSuccess; }));
  EXPECT_EQ(logs.Matching("re-applying configuration due to concurrent changes").size(), 1u);
  EXPECT_EQ(Live("zeek.tuning.param_0003"), "tuned");
  EXPECT_EQ(Puts(), 1);
  EXPECT_EQ(mgr_->ParkedCycles(), 0u);
}

// At a few thousand sensors every connection's next poll already waits in
// the FIFO when an apply request comes. The request's own cycle went behind
// all of them, and by its turn the waiting poll had done the apply without
// the requester's context, so the request cost a second full cycle for
// nothing. The request now rides on the waiting poll; a request queued
// while no poll waits stands for the next one, so a tick coming due behind
// it queues no second fetch, and polling goes on once it has run.
TEST_P(CycleTest, ARequestAndThePollOfItsConnectionShareOneQueuedCycle) {
  // Shared with the hook, which the interval keeps calling until the
  // manager stops after the test's body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool holdNext = false, held = false, busy = true;
    void Free() {
      {
        std::lock_guard lock(mu);
        busy = false;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // However the body ends, the held thread goes on (the stop waits for it).
  const std::shared_ptr<void> free(nullptr, [gate](void*) { gate->Free(); });
  static constexpr auto kInterval = 500ms;
  Connect([this, gate](ManagerOptions& o) {
    o.threads = 1;
    o.sensorQueryInterval = kInterval;
    o.onSensorQueryIntervalFunc = [this, gate](Manager& m, const SensorDriverPtr& d) {
      {
        // The only cycle thread kept busy, as by other sensors' polls.
        std::unique_lock lock(gate->mu);
        if (std::exchange(gate->holdNext, false)) {
          gate->held = true;
          gate->cv.notify_all();
          gate->cv.wait(lock, [&] { return !gate->busy; });
          return;
        }
      }
      m.onSensorQueryInterval(d);
      ++polls_;
    };
  });
  struct Case {
    const char* name;
    bool pollWaits;  // the connection's next tick already queued at the request
    const char* key;
  };
  const Case cases[] = {
      {"a poll waits", true, "zeek.tuning.param_0003"},
      {"no poll waits yet", false, "zeek.tuning.param_0004"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desire(JSONObject{{c.key, "tuned"}});
    {
      std::unique_lock lock(gate->mu);
      gate->busy = true;
      gate->held = false;
      gate->holdNext = true;
      ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->held; }));
    }
    if (c.pollWaits) {
      ASSERT_TRUE(Eventually([&] { return mgr_->QueuedPolls() == 1; })) << "the next tick waits";
    }
    testing::LogCapture logs(logctl::Level::DEBUG);
    api_->ClearRequests();
    const std::string id = "req-" + std::to_string(++n);
    auto user = apidclient::SimpleRemoteUserContext("", "local", "", id, "alice");
    EXPECT_EQ(mgr_->ApplyToSensor(user, driver_->RemoteIdentity()).status, ApplyStatusInProgress);
    EXPECT_EQ(mgr_->QueuedPolls(), 1u) << "one queued cycle for the request and the poll";
    // Ticks coming due meanwhile queue nothing more.
    std::this_thread::sleep_for(3 * kInterval);
    EXPECT_EQ(mgr_->QueuedPolls(), 1u) << "one queued cycle for the request and the poll";
    gate->Free();
    ASSERT_TRUE(Eventually([&] { return Idle() && Live(c.key) == "tuned"; }));
    ASSERT_TRUE(Eventually([&] { return Status().ConfigurationApplyStatus == ApplyStatusSuccess; }))
        << Status().String();
    EXPECT_EQ(Puts(), 1);
    EXPECT_EQ(logs.Matching("Using provided requestId=" + id).size(), 2u)
        << "the applying pass and the pass that checks it run in the requester's context, and no other cycle";
    const int before = polls_;
    EXPECT_TRUE(Eventually([&] { return polls_ > before; })) << "the connection is polled again";
  }
}

TEST_P(CycleTest, StopEndsAParkedCycle) {
  Connect([](ManagerOptions& o) { o.reapplyWait = 1h; });
  fetch_->requestOnce = true;
  auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-3", "alice");
  mgr_->ApplyToSensor(user, driver_->RemoteIdentity());
  ASSERT_TRUE(Eventually([&] { return mgr_->ParkedCycles() == 1; }));
  mgr_->Stop();
  EXPECT_EQ(mgr_->ParkedCycles(), 0u);
  EXPECT_TRUE(Idle()) << "the parked cycle's finishing steps ran";
}

TEST_P(CycleTest, SoftwareUpdateIsStartedOncePerCycle) {
  struct Case {
    const char* name;
    bool startSucceeds;
    const char* key;
  };
  for (const Case& c : {Case{"start succeeds", true, "zeek.tuning.param_0003"},
                        Case{"start fails", false, "zeek.tuning.param_0008"}}) {
    SCOPED_TRACE(c.name);
    auto digest = std::make_shared<updateDueDigester>(*db_);
    std::atomic<int> starts{0};
    Connect([&](ManagerOptions& o) {
      o.analyzer = digest;
      o.applySoftwareUpdate = [&](const RemoteUserContext*, const std::string&, ConnectionProperties&, bool) {
        ++starts;
        return c.startSucceeds ? util::Status{} : util::Fail(util::Error::Sentinel("trigger refused"));
      };
    });
    Desire(JSONObject{{c.key, "tuned"}});
    api_->ClearRequests();
    digest->due = true;
    EXPECT_TRUE(Cycle(true));
    EXPECT_EQ(starts, 1) << "one start in a cycle, however it went";
    EXPECT_EQ(Puts(), 0) << "an update pass applies nothing else";
    EXPECT_TRUE(props_->configurationApplyRequested) << "the request stays for the next cycle";
    EXPECT_TRUE(Cycle(false));
    EXPECT_EQ(starts, 2) << "the next cycle tries again";
    digest->due = false;
    EXPECT_TRUE(Cycle(false));
    EXPECT_EQ(Live(c.key), "tuned") << "the cycle after the update applies the rest";
    mgr_->OnSensorDisconnect(driver_);
    mgr_->Stop();
    mgr_.reset();
    polls_ = 0;
  }
}

TEST_P(CycleTest, FaultInACycleIsLoggedAndItsFinishingStepsRun) {
  Connect();
  testing::LogCapture logs(logctl::Level::ERROR);
  fetch_->throwNext = true;
  EXPECT_FALSE(Cycle(true));
  ASSERT_EQ(logs.Matching("[PANIC RECOVER]: fetch exploded").size(), 1u);
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(Cycle(false)) << "the next cycle runs";
}

// Instances of one software sensor: a reconnect of the same instance.
class CycleSoftTest : public CycleTest {};

TEST_P(CycleSoftTest, CycleOfAReplacedConnectionWritesNothing) {
  Connect();
  const std::string uid = driver_->RemoteIdentity();
  auto before = db_->GetSensorConfigurationByUID(uid);
  ASSERT_TRUE(before);
  api_->SetConfiguration(api_->Configuration().Merge(JSONObject{{"zeek.tuning.param_0009", "changed-on-sensor"}}));
  // The fetch has read the sensor's change; a newer connection of the same
  // instance takes the uid before the cycle records it.
  fetch_->gateAfter = true;
  fetch_->Hold();
  const int calls = fetch_->Calls();
  std::promise<bool> done;
  auto result = done.get_future();
  std::thread t([&] {
    mgr_->fetchMetricsAndApplyConfiguration(fetchMetricsSession{}, driver_, [&](bool ran) { done.set_value(ran); });
  });
  ASSERT_TRUE(fetch_->WaitEntered(calls + 1));
  auto newer = DialInstance("i0");
  ASSERT_NE(newer, nullptr);
  mgr_->Connected().Add(newer);
  ASSERT_TRUE(mgr_->Connected().Reconnected(driver_.get()));
  fetch_->Release();
  t.join();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  auto after = db_->GetSensorConfigurationByUID(uid);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Equals(*before)) << "the stale connection's results are not stored";
  mgr_->Connected().Remove(newer.get());
}

// The sensor's own files and one pushed to it: the input file it holds is
// fetched and recorded with a clean poll; a CA bundle stored on the server
// and desired goes out once, comes back in the sensor's list and is known
// from then on.
TEST_P(CycleTest, AnInputFileTheSensorHoldsIsRecordedAndACABundleGoesOutOnce) {
  Connect();
  api_->UseModel(testing::sensorsim::SensorModel::Typical(20, 10));  // listing "hosts.tsv"
  EXPECT_TRUE(Cycle(false));
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusSuccess) << Status().String();
  const std::string uid = driver_->RemoteIdentity();
  auto hosts = db_->GetSensorFileInfo("input", "hosts.tsv", uid);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_TRUE(*hosts) << "the sensor's input file is recorded";
  EXPECT_TRUE((*hosts)->FileID && *(*hosts)->FileID != 0);

  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  const auto bundle = AddFile("ca-bundles", "corp", pem);
  ASSERT_NE(bundle.ID, 0);
  Desire(JSONObject{{"ca-bundle-file-id.corp", std::to_string(bundle.ID)}});
  api_->ClearRequests();
  EXPECT_TRUE(Cycle(true));
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusSuccess) << Status().String();
  EXPECT_EQ(api_->Count("PUT", "/api/ssl/ca-bundles/corp"), 1u);
  EXPECT_EQ(api_->CABundles(), (std::map<std::string, std::string>{{"corp", pem}}));
  auto listed = db_->GetSensorFileInfo("ca-bundles", "corp", uid);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->FileID.value_or(0), bundle.ID);
  api_->ClearRequests();
  EXPECT_TRUE(Cycle(true));
  EXPECT_EQ(api_->Count("PUT", "/api/ssl/ca-bundles/corp"), 0u) << "the sensor holds it now";
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusSuccess) << Status().String();
}

// A sensor that runs neither YARA nor Suricata, and a desired state that
// switches both on, names a YARA rule set and adds a Suricata value the
// sensor does not report yet: while the sensor reports a feature off, its
// additions are held back; once it reports the feature on they go out, the
// rule set as an upload of its own.
TEST_P(CycleTest, AdditionsOfAFeatureWaitUntilTheSensorRunsIt) {
  // The software sensor sends every value as text, its driver types it by
  // the schema; an appliance sends the JSON type.
  auto flag = [this](bool on) { return Soft() ? vxjson::JSONValue(on ? "true" : "false") : vxjson::JSONValue(on); };
  Connect(nullptr, [&](testing::sensorsim::SensorModel& m) {
    m.metadata.insert(m.metadata.size() - 2,
                      R"(,"vantrel.yara.enable":{"type":"boolean"},"suricata.enable":{"type":"boolean"},)"
                      R"("suricata.tuning.mode":{"type":"string"})");
    m.configuration.Set("vantrel.yara.enable", flag(false));
    m.configuration.Set("suricata.enable", flag(false));
    // A platform whose YARA endpoints are known without asking.
    const std::string appliance = R"("platform.type":"appliance")";
    m.information.replace(m.information.find(appliance), appliance.size(), R"("platform.type":"NGS")");
  });
  const std::string ruleText = "rule corp { condition: true }\n";
  const auto rules = AddFile("yara", "corp.yar", ruleText);
  ASSERT_NE(rules.ID, 0);
  // The rule set cannot be read back while the sensor's YARA engine is
  // down: the live configuration has no "yara-file-id" at all.
  const auto down = testing::sensorsim::Reply::JSON(500, R"({"message":"yara engine is not running"})");
  Script("GET", "/api/yara/ruleset", {down});
  Script("POST", "/api/yara/ruleset", {testing::sensorsim::Reply::JSON(200, "{}")});
  auto uploads = [&] {
    std::vector<testsupport::Seen> out;
    for (auto& r : Requests())
      if (r.path == "/api/yara/ruleset" && r.method != "GET") out.push_back(std::move(r));
    return out;
  };
  auto written = [&](const std::string& key) {
    for (const auto& r : Requests())
      if ((r.method == "PUT" || r.method == "POST") && r.path == "/api/configuration" &&
          r.body.find("\"" + key + "\"") != std::string::npos)
        return true;
    return false;
  };
  Desire(JSONObject{{"vantrel.yara.enable", vxjson::JSONValue(true)},
                    {"suricata.enable", vxjson::JSONValue(true)},
                    {"yara-file-id", std::to_string(rules.ID)},
                    {"suricata.tuning.mode", "strict"}});
  {
    testing::LogCapture logs(logctl::Level::INFO);
    api_->ClearRequests();
    EXPECT_TRUE(Cycle(true));
    EXPECT_FALSE(logs.Matching("Deleting yara file addition yara-file-id").empty());
    EXPECT_FALSE(logs.Matching("Deleting suricata addition suricata.tuning.mode").empty());
    EXPECT_TRUE(uploads().empty()) << "no rule set while the sensor has YARA off";
    EXPECT_FALSE(written("suricata.tuning.mode"));
    EXPECT_TRUE(written("vantrel.yara.enable") && written("suricata.enable")) << "the switches themselves go out";
  }

  // The sensor runs both now; once it holds the rule set it reports it.
  api_->SetConfiguration(
      api_->Configuration().Merge(JSONObject{{"vantrel.yara.enable", flag(true)}, {"suricata.enable", flag(true)}}));
  const std::string held = util::Sprintf(R"({"name":"corp.yar","sha256":"%s","size":%d})", rules.Hash, ruleText.size());
  Script("GET", "/api/yara/ruleset", {down, testing::sensorsim::Reply::JSON(200, held)});
  {
    testing::LogCapture logs(logctl::Level::INFO);
    api_->ClearRequests();
    EXPECT_TRUE(Cycle(true));
    EXPECT_TRUE(logs.Matching("Deleting yara file addition").empty());
    EXPECT_TRUE(logs.Matching("Deleting suricata addition").empty());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_NE(sent[0].body.find(ruleText), std::string::npos) << sent[0].body;
    EXPECT_NE(sent[0].body.find("filename=\"corp.yar\""), std::string::npos) << sent[0].body;
    EXPECT_EQ(Live("suricata.tuning.mode"), "strict");
    EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusSuccess) << Status().String();
  }
}

TEST_P(CycleTest, ApplyRequestsAnswerAtOnce) {
  Connect();
  const std::string uid = driver_->RemoteIdentity();
  db_->Exec("INSERT INTO Sensor (ID, UID) VALUES (0, '0-offline')");
  db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '0', '')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name) VALUES (7, 'g7'), (8, 'empty')");
  db_->Exec("UPDATE Sensor SET GroupID = 7");
  auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-4", "alice");
  struct Case {
    const char* name;
    std::function<ApplyOutcome()> call;
    std::string status;
    bool err;
  };
  const Case cases[] = {
      {"unknown sensor", [&] { return mgr_->ApplyToSensor(user, "nobody"); }, "unknown", true},
      {"sensor not connected", [&] { return mgr_->ApplyToSensor(user, "0-offline"); }, "pending", false},
      {"connected sensor", [&] { return mgr_->ApplyToSensor(user, uid); }, "inprogress", false},
      {"group whose first sensor is offline", [&] { return mgr_->ApplyToGroup(user, 7); }, "pending", false},
      {"group without sensors", [&] { return mgr_->ApplyToGroup(user, 8); }, "success", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.call();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.err.has_value(), c.err) << (out.err ? out.err->Message() : "");
    ASSERT_TRUE(Eventually([&] { return Idle(); }));
  }
  auto missing = mgr_->ApplyConfigurationToSensor(user, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "sensor nobody not found: not found");

  mgr_->SetSensorUIDsSource([] { return util::Result<domain::UIDList>(util::Fail(util::Error::Sentinel("db down"))); });
  auto all = mgr_->ApplyToAllSensors(user);
  EXPECT_EQ(all.status, "unknown") << "nothing was started";
  ASSERT_TRUE(all.err);
  EXPECT_EQ(all.err->Message(), "ApplyConfigurationToAllSensors: db down");
}

TEST_P(CycleTest, RefreshShowsInProgressOnlyOverASuccess) {
  Connect();
  const std::string uid = driver_->RemoteIdentity();
  const int calls = fetch_->Calls();
  fetch_->Hold();
  mgr_->BeginRefreshSensorMetrics(nullptr, uid, true);
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusInProgress) << "shown until the cycle stores its outcome";
  ASSERT_TRUE(fetch_->WaitEntered(calls + 1));
  EXPECT_FALSE(props_->configurationApplyRequested) << "a refresh asks for no apply";
  fetch_->Release();
  ASSERT_TRUE(Eventually([&] { return Idle() && Status().ConfigurationApplyStatus == ApplyStatusSuccess; }));

  {
    std::unique_lock lock(props_->Lock);
    props_->ApplyStatusProperties->ConfigurationApplyStatus = std::string(ApplyStatusFailed);
  }
  mgr_->BeginRefreshSensorMetrics(nullptr, uid, true);
  EXPECT_EQ(Status().ConfigurationApplyStatus, ApplyStatusFailed) << "a failure stays visible";
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  mgr_->BeginRefreshSensorMetrics(nullptr, "nobody", true);  // not connected: nothing to do
}

TEST_P(CycleTest, AutoScalingPropertiesAndForwardWithoutSensor) {
  Connect();
  auto props = mgr_->GetAutoScalingProperties(driver_->RemoteIdentity());
  EXPECT_EQ(props.Capable, Soft());
  EXPECT_EQ(props.ConnectedInstances, 1);
  EXPECT_EQ(props.Properties.size(), Soft() ? 1u : 0u);
  EXPECT_EQ(mgr_->GetAutoScalingProperties("nobody").ConnectedInstances, 0);

  webctx::testsupport::MemoryContext req("GET", "/tavrin/v1/sensors/nobody/proxy/api/version");
  const apidclient::SimpleRemoteUserContext alice{"", "local", "127.0.0.1:1", "req-1", "alice"};
  EXPECT_TRUE(mgr_->HandleForward("nobody", "/api/version", req, alice, "read", nullptr));
  EXPECT_EQ(req.ResponseStatus(), 502);
  EXPECT_EQ(req.Body(), "{\"message\":\"Not connected to upstream sensor\",\"title\":\"Not connected to upstream sensor\"}\n");
}

// Common-criteria mode: the user whose change started an apply stays the
// current changer until the sensor is up to date.
TEST_P(CycleTest, ApplyHoldsTheChangeLockUntilItsCycleEnds) {
  testsupport::CommonCriteriaMode(true);
  Connect();
  Desire(JSONObject{{"zeek.tuning.param_0003", "tuned"}});
  const int before = fetch_->Calls();
  fetch_->Hold();
  auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-5", "alice");
  EXPECT_EQ(testsupport::ChangeAs("alice", [&] { mgr_->ApplyToSensor(user, driver_->RemoteIdentity()); }), 200);
  ASSERT_TRUE(fetch_->WaitEntered(before + 1));
  EXPECT_EQ(testsupport::ChangeAs("bob"), 409) << "alice's apply is still running";
  EXPECT_EQ(testsupport::ChangeAs("alice"), 200);
  fetch_->Release();
  ASSERT_TRUE(Eventually([&] { return Idle() && security::commoncriteria::CurrentState().held_count == 0; }));
  EXPECT_EQ(testsupport::ChangeAs("bob"), 200);
  // A passive poll takes no hold.
  const int calls = fetch_->Calls();
  fetch_->Hold();
  std::thread t([&] { Cycle(false); });
  ASSERT_TRUE(fetch_->WaitEntered(calls + 1));
  EXPECT_EQ(security::commoncriteria::CurrentState().held_count, 0);
  fetch_->Release();
  t.join();
  testsupport::CommonCriteriaMode(false);
}

INSTANTIATE_TEST_SUITE_P(SoftLink, CycleSoftTest, ::testing::Values(Kind::Soft), testsupport::KindName);
INSTANTIATE_TEST_SUITE_P(BothLinks, CycleTest, ::testing::Values(Kind::Appliance, Kind::Soft), testsupport::KindName);

INSTANTIATE_TEST_SUITE_P(SoftLink, ManagerSoftTest, ::testing::Values(Kind::Soft), testsupport::KindName);

INSTANTIATE_TEST_SUITE_P(BothLinks, ManagerTest, ::testing::Values(Kind::Appliance, Kind::Soft), testsupport::KindName);

}  // namespace
}  // namespace tavrin::sensorapi::configuration
