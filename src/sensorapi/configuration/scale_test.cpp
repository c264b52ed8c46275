// The configuration manager over hundreds of simulated sensors: every one
// is recorded, polled and, after one apply request, updated, on the
// manager's fixed pools (no thread per sensor); the change lock of
// common-criteria mode lets another user's change through between applies
// while a thousand sensors keep ticking; and a change goes ahead of the
// polls waiting for a cycle thread. Time-outs are generous and
// nothing is timed: a loaded machine only makes it slower.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/apidclient/usercontext.h"
#include "lib/webctx/testsupport/identity.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/commoncriteria/commoncriteria.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/testsupport/changelock.h"
#include "sensorapi/configuration/testsupport/shutdown.h"
#include "sensorapi/configuration/fetcher.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/sensordriver/classicsensor/classicsensor.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/serversettings.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::configuration {
namespace {

using namespace std::chrono_literals;
namespace sim = testing::sensorsim;

constexpr auto kLong = std::chrono::seconds(900);
constexpr const char* kKey = "zeek.tuning.param_0003";
constexpr int kCycleThreads = 20;

// Polls until `f` holds; false only once a bound that a hang reaches has
// passed (hundreds of sensors are slow under the sanitizers).
template <class F>
bool WaitLong(F f, std::chrono::seconds limit = kLong) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A small sensor whose every listed file is served: no sensor error in a
// clean poll.
std::shared_ptr<sim::FakeSensorAPI> NewSensorAPI(bool soft) {
  auto api = std::make_shared<sim::FakeSensorAPI>();
  auto model = sim::SensorModel::Typical(20, 10);
  model.inputs = "[]";
  api->UseModel(std::move(model));
  if (soft) api->SetPassword(std::string(sim::kSoftPassword));
  return api;
}

bool Idle(Manager& m, const std::string& uid) {
  auto p = m.GetConnectionProperties(uid);
  if (!p) return false;
  std::shared_lock lock(p->Lock);
  return !p->updateInProgress && !p->configurationApplyRequested;
}

std::string StatusOf(Manager& m, const std::string& uid) {
  auto p = m.GetConnectionProperties(uid);
  if (!p) return "not connected";
  std::shared_lock lock(p->Lock);
  return p->ApplyStatusProperties ? p->ApplyStatusProperties->ConfigurationApplyStatus : "none";
}

// Waits until every sensor of `uids` has been seen passing `done` once:
// with hundreds ticking, some are always in a cycle, so all of them are
// never idle at one moment.
template <class F>
bool EachOnce(const std::vector<std::string>& uids, F done) {
  std::set<std::string> left(uids.begin(), uids.end());
  return WaitLong([&] {
    std::erase_if(left, [&](const std::string& uid) { return done(uid); });
    return left.empty();
  });
}

// Every poll the manager runs, counted per sensor.
struct PollCount {
  std::mutex mu;
  std::map<std::string, int> of;
  int64_t total = 0;
  void Add(const std::string& uid) {
    std::lock_guard g(mu);
    ++of[uid];
    ++total;
  }
  size_t Sensors() {
    std::lock_guard g(mu);
    return of.size();
  }
  int64_t Total() {
    std::lock_guard g(mu);
    return total;
  }
};

// The sensor's desired state with one value changed, as an operator's edit
// leaves it.
void Desire(sensordb::SensorDB& db, Manager& m, const std::string& uid, const std::string& value) {
  auto p = m.GetConnectionProperties(uid);
  ASSERT_NE(p, nullptr) << uid;
  auto desired = getDesiredStateForSensor(db, p->SensorDatabaseID);
  ASSERT_TRUE(desired) << uid;
  JSONObject next = desired->Copy();
  next.Set(kKey, value);
  ASSERT_TRUE(db.ReplaceDesiredConfig(uid, next)) << uid;
}

// 500 appliances and 200 software sensors over loopback TLS, the manager
// taking the links' connects as the server wires it.
class ManagerLinkScaleTest : public ::testing::Test {
 protected:
  static constexpr int kAppliances = 500;
  static constexpr int kSoftSensors = 200;

  void SetUp() override {
    sim::RaiseFileLimit();
    io_.Start();
    ASSERT_TRUE(server_.Start());
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    ASSERT_NE(db_, nullptr);
    ManagerOptions o;
    o.sensorQueryInterval = 20s;
    o.threads = kCycleThreads;
    o.onSensorQueryIntervalFunc = [this](Manager& m, const SensorDriverPtr& d) {
      m.onSensorQueryInterval(d);
      polls_.Add(d->RemoteIdentity());
    };
    mgr_ = std::make_unique<Manager>(*db_, nullptr, io_, handlers_, std::move(o));
    mgr_->SetupClassicSensors(server_.ApplianceMessenger());
    mgr_->SetupSoftSensors(server_.SoftMessenger());
    agent_ = std::make_unique<sim::ApplianceAgent>(server_.ApplianceLink(), io_, handlers_);
    server_.PairSoftSensors(kSoftSensors);
    for (int i = 0; i < kAppliances; ++i) apis_["app-" + std::to_string(i)] = NewSensorAPI(false);
    for (int i = 0; i < kSoftSensors; ++i) apis_["soft-" + std::to_string(i)] = NewSensorAPI(true);
  }
  void TearDown() override {
    for (auto& p : soft_) p->Close();
    if (agent_) agent_->Stop();
    server_.Stop();
    // Every disconnect reaches the manager: nothing of a sensor is left.
    if (mgr_) {
      EXPECT_TRUE(WaitLong(
          [&] {
            for (const auto& [uid, api] : apis_)
              if (mgr_->IsConnected(uid)) return false;
            return true;
          },
          120s));
      for (const auto& [uid, api] : apis_) EXPECT_EQ(mgr_->GetConnectionProperties(uid), nullptr) << uid;
    }
    // Destroyed only when no callback of the links can reach it.
    testsupport::StopManagerAndPools(mgr_, handlers_, io_, db_.get());
  }

  // Connects appliances [from_a, to_a) and software sensors [from_s, to_s)
  // from a few dialling threads; each has had its first cycle.
  void Connect(int from_a, int to_a, int from_s, int to_s) {
    ASSERT_EQ(sim::DialSensors(server_, *agent_, io_, {from_a, to_a}, {from_s, to_s},
                               [&](const std::string& uid) { return apis_.at(uid); }, soft_),
              0);
    const size_t want = static_cast<size_t>(to_a + to_s);
    ASSERT_TRUE(WaitLong([&] { return polls_.Sensors() >= want; })) << polls_.Sensors() << " sensors polled";
    std::vector<std::string> uids;
    for (int i = from_a; i < to_a; ++i) uids.push_back("app-" + std::to_string(i));
    for (int i = from_s; i < to_s; ++i) uids.push_back("soft-" + std::to_string(i));
    ASSERT_TRUE(EachOnce(uids, [&](const std::string& uid) { return Idle(*mgr_, uid); }));
  }

  testing::TempDir dir_;
  vxsync::IoPool io_{4};
  vxsync::BlockingPool handlers_{32, 1 << 16};
  sim::LinkServer server_{io_, handlers_, dir_ / "link", 200};
  std::unique_ptr<sensordb::SensorDB> db_;
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<sim::ApplianceAgent> agent_;
  std::map<std::string, std::shared_ptr<sim::FakeSensorAPI>> apis_;
  std::vector<std::shared_ptr<sim::SoftSensorPeer>> soft_;
  PollCount polls_;
};

TEST_F(ManagerLinkScaleTest, EverySensorIsPolledAndAppliedOnThreadsThatStayFlat) {
  Connect(0, 50, 0, 20);
  const int warm = sim::ThreadCount();
  // The pools start threads as work needs them, up to their bounds: what
  // the handler pool and the manager's 20 cycle threads may still add.
  const int room = static_cast<int>(handlers_.Threads() - handlers_.Running()) + kCycleThreads;
  Connect(50, kAppliances, 20, kSoftSensors);
  EXPECT_EQ(polls_.Sensors(), apis_.size());
  for (const auto& [uid, api] : apis_) {
    auto sensor = db_->GetSensorByUID(uid);
    ASSERT_TRUE(sensor) << uid << ": " << sensor.error().Message();
    EXPECT_EQ(sensor->CreatedBy, "SYSTEM") << uid;
    api->ClearRequests();
  }

  for (const auto& [uid, api] : apis_) Desire(*db_, *mgr_, uid, "scaled");
  auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-scale", "alice");
  auto out = mgr_->ApplyToAllSensors(user);
  EXPECT_FALSE(out.err) << out.err->Message();
  EXPECT_EQ(out.status, ApplyStatusInProgress);
  std::vector<std::string> uids;
  for (const auto& [uid, api] : apis_) uids.push_back(uid);
  ASSERT_TRUE(EachOnce(uids, [&](const std::string& uid) {
    return apis_.at(uid)->Configuration().AsString(kKey) == "scaled" && Idle(*mgr_, uid) &&
           StatusOf(*mgr_, uid) == ApplyStatusSuccess;
  }));
  const int full = sim::ThreadCount();
  for (const auto& [uid, api] : apis_) {
    EXPECT_EQ(api->Count("PUT", "/api/configuration") + api->Count("POST", "/api/configuration/"), 1u)
        << uid << ": one update each";
  }
  // Ten times the sensors; the pools are bounded, so the threads are not.
  EXPECT_LE(full, warm + room + 2) << "threads with 70 sensors: " << warm << ", with 700: " << full;
}

// A fetch that holds one sensor's cycle at its start while armed; every
// other sensor's goes straight through.
class holdOne final : public fetcher {
 public:
  std::shared_ptr<fetchData> Fetch(const RemoteUserContext* ctx, SensorDriver& d, sensorHealth* health) override {
    if (d.RemoteIdentity() == uid) {
      std::unique_lock lock(mu);
      if (armed) {
        armed = false;
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
      }
    }
    return real.Fetch(ctx, d, health);
  }
  void Arm() {
    std::lock_guard lock(mu);
    armed = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLong, [&] { return held; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }

  const std::string uid = "cc-0";
  realFetcher real;
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, held = false;
};

// `n` sensors "cc-0" ... on in-memory link connections, the manager over
// them with the real cycle, its fetch the holdOne of "cc-0", every poll
// counted; `tune` sets the rest of the manager's options (and may wrap the
// counting hook it finds there).
struct LoopFleet {
  LoopFleet(int n, size_t ioThreads, const std::function<void(ManagerOptions&)>& tune) : io(ioThreads) {
    io.Start();
    db = sensordb::testsupport::OpenFreshStore(dir, sensordb::testsupport::StoreConfig(dir),
                                               sensordb::testsupport::StoreOptions());
    if (!db) return;
    ManagerOptions o;
    o.poller = hold;
    o.onSensorQueryIntervalFunc = [this](Manager& m, const SensorDriverPtr& d) {
      m.onSensorQueryInterval(d);
      polls.Add(d->RemoteIdentity());
    };
    tune(o);
    mgr = std::make_unique<Manager>(*db, nullptr, io, handlers, std::move(o));
    for (int i = 0; i < n; ++i) {
      uids.push_back("cc-" + std::to_string(i));
      apis[uids.back()] = NewSensorAPI(false);
      drivers.push_back(sensordriver::classicsensor::ClassicSensor::New(
          nullptr, sim::NewLoopConnection(apis[uids.back()], uids.back(), io), io));
      mgr->OnSensorConnect(drivers.back());
    }
  }
  ~LoopFleet() {
    // A test that ended early may still hold a cycle, which the stop
    // would wait for.
    hold->Release();
    if (!mgr) return;
    for (const auto& d : drivers) mgr->OnSensorDisconnect(d);
    testsupport::StopManagerAndPools(mgr, handlers, io, db.get());
  }

  testing::TempDir dir;
  vxsync::IoPool io;
  vxsync::BlockingPool handlers{8, 1 << 12};
  std::unique_ptr<sensordb::SensorDB> db;
  std::shared_ptr<holdOne> hold = std::make_shared<holdOne>();
  PollCount polls;
  std::unique_ptr<Manager> mgr;
  std::vector<SensorDriverPtr> drivers;
  std::map<std::string, std::shared_ptr<sim::FakeSensorAPI>> apis;
  std::vector<std::string> uids;
};

// Common-criteria mode with a thousand sensors ticking (in-memory link
// connections, the real cycle): the ticks take no hold, so user B's change
// is refused only while user A's apply runs and passes between applies.
TEST(ManagerChangeLockScaleTest, AnotherUsersChangePassesBetweenAppliesWhileAThousandSensorsTick) {
  constexpr int kSensors = 1000;
  LoopFleet f(kSensors, 4, [](ManagerOptions& o) {
    o.sensorQueryInterval = 100ms;
    o.threads = 20;
    testsupport::CommonCriteriaMode(true);
  });
  ASSERT_NE(f.db, nullptr);
  auto& db = f.db;
  auto& mgr = f.mgr;
  auto& hold = f.hold;
  auto& polls = f.polls;
  auto& apis = f.apis;
  // Every first cycle (an apply of what the connect found) is over.
  ASSERT_TRUE(WaitLong([&] {
    return polls.Sensors() >= static_cast<size_t>(kSensors) &&
           security::commoncriteria::CurrentState().held_count == 0;
  }));

  auto alice = apidclient::SimpleRemoteUserContext("", "local", "", "req-cc", "alice");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string value = "round-" + std::to_string(round);
    Desire(*db, *mgr, hold->uid, value);
    hold->Arm();
    EXPECT_EQ(testsupport::ChangeAs("alice", [&] { EXPECT_FALSE(mgr->ApplyToSensor(alice, hold->uid).err); }), 200);
    ASSERT_TRUE(hold->WaitHeld());
    const int64_t ticked = polls.Total();
    EXPECT_EQ(testsupport::ChangeAs("bob"), 409) << "alice's apply is still running";
    // The others keep ticking meanwhile, and their ticks take no hold.
    ASSERT_TRUE(WaitLong([&] { return polls.Total() >= ticked + 100; }));
    EXPECT_EQ(testsupport::ChangeAs("bob"), 409);
    hold->Release();
    ASSERT_TRUE(WaitLong([&] {
      return apis[hold->uid]->Configuration().AsString(kKey) == value && Idle(*mgr, hold->uid) &&
             security::commoncriteria::CurrentState().held_count == 0;
    }));
    EXPECT_EQ(testsupport::ChangeAs("bob"), 200) << "between applies";
  }
  testsupport::CommonCriteriaMode(false);
}

// A change asked for while every connection's next poll already waits for
// the one cycle thread runs before those polls, not behind them: its tick
// leaves the FIFO for the lane of requests.
TEST(ManagerQueueTest, AnApplyRunsAheadOfThePollsWaitingWhenItCame) {
  constexpr int kSensors = 30;
  std::mutex mu;
  std::vector<std::string> order;  // the polls begun, in turn
  LoopFleet f(kSensors, 2, [&](ManagerOptions& o) {
    o.sensorQueryInterval = 100ms;
    o.threads = 1;
    o.onSensorQueryIntervalFunc = [&, counted = o.onSensorQueryIntervalFunc](Manager& m, const SensorDriverPtr& d) {
      {
        std::lock_guard g(mu);
        order.push_back(d->RemoteIdentity());
      }
      counted(m, d);
    };
  });
  ASSERT_NE(f.db, nullptr);
  Manager& mgr = *f.mgr;
  const auto& uids = f.uids;
  ASSERT_TRUE(WaitLong([&] { return f.polls.Sensors() >= static_cast<size_t>(kSensors); }));
  ASSERT_TRUE(EachOnce(uids, [&](const std::string& uid) { return Idle(mgr, uid); }));

  const std::string last = uids.back();
  Desire(*f.db, mgr, last, "ahead");
  // The only cycle thread held by the first sensor's poll while every
  // other sensor's next tick queues behind it.
  f.hold->Arm();
  ASSERT_TRUE(f.hold->WaitHeld());
  ASSERT_TRUE(WaitLong([&] { return mgr.QueuedPolls() >= static_cast<size_t>(kSensors - 1); }));
  {
    std::lock_guard g(mu);
    order.clear();
  }
  auto alice = apidclient::SimpleRemoteUserContext("", "local", "", "req-ahead", "alice");
  EXPECT_FALSE(mgr.ApplyToSensor(alice, last).err);
  f.hold->Release();
  ASSERT_TRUE(WaitLong([&] { return f.apis[last]->Configuration().AsString(kKey) == "ahead" && Idle(mgr, last); }));
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), last) << "the apply waited behind " << order.size() - 1 << " polls";
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
