// Each answer a simulated sensor writes on either link adds its times once,
// and a scripted delay counts as the sensor's own time, so a benchmark can
// tell the simulators' part of a round trip from the server's.
#include "testing/sensorsim/replytimes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

namespace tavrin::testing::sensorsim {
namespace {

using namespace std::chrono_literals;
namespace sd = sensorapi::configuration::sensordriver;

class ReplyTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.Start();
    ASSERT_TRUE(server_.Start());
    agent_ = std::make_unique<ApplianceAgent>(server_.ApplianceLink(), io_, handlers_);
    server_.PairSoftSensors(1);
    ASSERT_EQ(DialSensors(server_, *agent_, io_, {0, 1}, {0, 1}, [&](const std::string&) { return api_; }, peers_), 0);
    ASSERT_TRUE(server_.WaitConnected(2, std::chrono::seconds(60)));
  }
  void TearDown() override {
    for (auto& p : peers_) p->Close();
    agent_->Stop();
    server_.Stop();
    for (int i = 0; i < 6000 && server_.Connected() > 0; ++i) std::this_thread::sleep_for(10ms);
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  sd::SensorDriverPtr Driver(bool soft) {
    for (const auto& d : server_.Drivers())
      if (d->RemoteIdentity().starts_with(soft ? "soft-" : "app-")) return d;
    return nullptr;
  }

  TempDir dir_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{4, 1 << 10};
  LinkServer server_{io_, handlers_, dir_.path()};
  std::unique_ptr<ApplianceAgent> agent_;
  std::shared_ptr<FakeSensorAPI> api_ = std::make_shared<FakeSensorAPI>();
  std::vector<std::shared_ptr<SoftSensorPeer>> peers_;
};

TEST_F(ReplyTimesTest, EachAnswerWrittenCountsOnceWithItsDelayAsTheSensorsTime) {
  struct Case {
    const char* name;
    bool soft;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"appliance, at once", false, 0ms},
      {"appliance, delayed", false, 80ms},
      {"software sensor, at once", true, 0ms},
      {"software sensor, delayed", true, 80ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::JSON(200, "{\"version\":\"5.0.0\"}\n");
    r.delay = c.delay;
    api_->Script("GET", "/api/version", {r});
    auto d = Driver(c.soft);
    ASSERT_NE(d, nullptr);
    ResetReplyTimeMaxima();
    api_->ClearRequests();
    const ReplyTimes before = TakeReplyTimes();
    constexpr int kCalls = 3;
    for (int i = 0; i < kCalls; ++i) {
      auto got = d->GetURL(nullptr, sd::URL{"/api/version", ""}, nullptr, sd::Into());
      ASSERT_FALSE(got.error) << got.error->Message();
      ASSERT_TRUE(got.response);
      EXPECT_EQ(got.response->StatusCode, 200);
    }
    // Every request the sensor was sent (a first call may log in first)
    // is answered once. The driver has the reply once the sensor's write is
    // on the wire; the sensor notes it when its link reports the write, a
    // moment later.
    const uint64_t asked = api_->Requests().size();
    EXPECT_GE(asked, static_cast<uint64_t>(kCalls));
    ReplyTimes got = TakeReplyTimes().Since(before);
    for (int i = 0; i < 500 && got.replies < asked; ++i) {
      std::this_thread::sleep_for(10ms);
      got = TakeReplyTimes().Since(before);
    }
    EXPECT_EQ(got.replies, asked);
    EXPECT_GE(got.service_max_ns, static_cast<uint64_t>(std::chrono::nanoseconds(c.delay).count()));
    EXPECT_GE(got.service_ns, kCalls * static_cast<uint64_t>(std::chrono::nanoseconds(c.delay).count()));
  }
}

}  // namespace
}  // namespace tavrin::testing::sensorsim
