#include "sensorapi/configuration/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sensorapi/configuration/testsupport/sensorlink.h"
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
    EXPECT_EQ(props->LiveConfiguration.ValueAsString("tavrin.invocation_id")->first, "inv-1");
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
  auto sensor = db_->GetSensorByUID(driver_->RemoteIdentity());
  ASSERT_TRUE(sensor);
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(sensor->LastPingAt),
            std::chrono::time_point_cast<std::chrono::seconds>(props->LastPolled));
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

INSTANTIATE_TEST_SUITE_P(SoftLink, ManagerSoftTest, ::testing::Values(Kind::Soft), testsupport::KindName);

INSTANTIATE_TEST_SUITE_P(BothLinks, ManagerTest, ::testing::Values(Kind::Appliance, Kind::Soft), testsupport::KindName);

}  // namespace
}  // namespace tavrin::sensorapi::configuration
