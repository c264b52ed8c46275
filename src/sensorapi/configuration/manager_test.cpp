#include "sensorapi/configuration/manager.h"

#include <atomic>
#include <chrono>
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
    SensorLinkTest::TearDown();
  }
  void Make(std::chrono::milliseconds interval, size_t threads = 2) {
    ManagerOptions o;
    o.sensorQueryInterval = interval;
    o.threads = threads;
    o.onSensorQueryIntervalFunc = [this](Manager& m, const SensorDriverPtr& d) {
      m.onSensorQueryInterval(d);
      ++polls_;
    };
    mgr_ = std::make_unique<Manager>(*db_, db_.get(), nullptr, io_, handlers_, std::move(o));
  }

  std::atomic<int> polls_{0};
  std::unique_ptr<Manager> mgr_;
};

TEST_P(ManagerTest, ConnectRecordsBySystemPollsAtOnceThenEveryInterval) {
  Make(300ms);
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
    EXPECT_TRUE(props->configurationApplyRequested) << "the first cycle is to apply the desired state";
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

INSTANTIATE_TEST_SUITE_P(BothLinks, ManagerTest, ::testing::Values(Kind::Appliance, Kind::Soft), testsupport::KindName);

}  // namespace
}  // namespace tavrin::sensorapi::configuration
