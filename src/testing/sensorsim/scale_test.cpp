// Hundreds of simulated sensors on both links over loopback TLS in one
// process: every one becomes a driver that carries calls, and the process
// does not grow a thread per sensor. Time-outs are generous and nothing is
// timed: a loaded two-core machine only makes it slower.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

namespace tavrin::testing::sensorsim {
namespace {

constexpr int kAppliances = 500;
constexpr int kSoftSensors = 200;
constexpr int kDialers = 4;

class SensorLinkScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseFileLimit();
    io_.Start();
    ASSERT_TRUE(server_.Start());
    agent_ = std::make_unique<ApplianceAgent>(server_.ApplianceLink(), io_, handlers_);
    server_.PairSoftSensors(kSoftSensors);
    soft_api_->SetPassword(std::string(kSoftPassword));
  }
  void TearDown() override {
    for (auto& p : soft_) p->Close();
    agent_->Stop();
    server_.Stop();
    for (int i = 0; i < 6000 && server_.Connected() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  // Connects appliances [from_a, to_a) and software sensors [from_s, to_s)
  // from a fixed set of dialling threads.
  void Connect(int from_a, int to_a, int from_s, int to_s) {
    const int failures = DialSensors(
        server_, *agent_, io_, {from_a, to_a}, {from_s, to_s},
        [&](const std::string& uid) { return uid.starts_with("app-") ? api_ : soft_api_; }, soft_);
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(server_.WaitConnected(static_cast<size_t>(to_a + to_s), std::chrono::seconds(600)))
        << server_.Connected() << " connected";
  }

  // One call through every driver.
  void CallAll() {
    auto drivers = server_.Drivers();
    std::atomic<size_t> next{0}, bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kDialers; ++t)
      callers.emplace_back([&] {
        for (size_t i; (i = next++) < drivers.size();) {
          auto r = drivers[i]->GetURL(nullptr, sensorapi::configuration::sensordriver::URL{"/api/version", ""}, nullptr,
                                      sensorapi::configuration::sensordriver::Into());
          if (r.error || !r.response || r.response->StatusCode != 200) ++bad;
        }
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0u);
  }

  TempDir dir_;
  vxsync::IoPool io_{4};
  vxsync::BlockingPool handlers_{32, 1 << 16};
  LinkServer server_{io_, handlers_, dir_.path(), 200};
  std::unique_ptr<ApplianceAgent> agent_;
  std::shared_ptr<FakeSensorAPI> api_ = std::make_shared<FakeSensorAPI>();       // the appliances'
  std::shared_ptr<FakeSensorAPI> soft_api_ = std::make_shared<FakeSensorAPI>();  // with an API password
  std::vector<std::shared_ptr<SoftSensorPeer>> soft_;
};

TEST_F(SensorLinkScaleTest, ThreadCountStaysFlatAsSensorsConnect) {
  Connect(0, 50, 0, 20);
  CallAll();
  const int warm = ThreadCount();
  // The handler pool starts threads as work needs them, up to its bound:
  // what it may still add.
  const int room = static_cast<int>(handlers_.Threads() - handlers_.Running());
  Connect(50, kAppliances, 20, kSoftSensors);
  CallAll();
  const int full = ThreadCount();
  EXPECT_EQ(server_.Connected(), static_cast<size_t>(kAppliances + kSoftSensors));
  EXPECT_EQ(agent_->Live(), static_cast<size_t>(kAppliances));
  // Fourteen times the sensors; the pools are bounded, so the threads are not.
  EXPECT_LE(full, warm + room + 2) << "threads with 70 sensors: " << warm << ", with 700: " << full;
}

}  // namespace
}  // namespace tavrin::testing::sensorsim
