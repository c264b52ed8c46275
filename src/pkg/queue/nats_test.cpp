#include "pkg/queue/nats.h"

#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/vxsync/eventbus.h"
#include "pkg/queue/events.h"
#include "pkg/queue/testsupport/fakes.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::pkg::queue {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeApplier;
using testsupport::FakeSensors;

const apidclient::SimpleRemoteUserContext kBob("", "local", "127.0.0.1:4000", "req-9", "bob");

// A server's queue in a temporary data directory, against the real broker.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindBrokerProgram().empty()) {
      if (tavrin::testing::PeersRequired()) FAIL() << "nats-server is required";
      GTEST_SKIP() << "nats-server not installed";
    }
    db = std::make_shared<FakeSensors>();
    applier = std::make_shared<FakeApplier>();
    reset = bus.Subscribe();  // as start-up subscribes the queue to the metrics store's signal
  }

  NatsServiceConfig Config(std::string json = "{}") {
    NatsServiceConfig c;
    EXPECT_TRUE(vxjson::Decode(json, c));
    EXPECT_TRUE(c.Validate(dir.path().string()));
    c.Logging = false;
    return c;
  }

  std::unique_ptr<NatsClient> Start(const NatsServiceConfig& c) {
    auto client = NatsClient::NewNatsClientWithEmbededServer(c, &registry, db, applier, reset);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return nullptr;
    return std::move(*client);
  }
  std::unique_ptr<NatsClient> Start() { return Start(Config()); }

  uint64_t Count(NatsClient& c, std::string_view ns, std::string_view subject, const char* type) {
    return c.MessageCounter()->Value({std::string(ns), std::string(subject), type});
  }
  uint64_t Sensor(NatsClient& c, const char* type) { return Count(c, kSensorNamespace, kSensorSubject, type); }
  uint64_t Policy(NatsClient& c, const char* type) { return Count(c, kPolicyNamespace, kPolicySubject, type); }

  tavrin::testing::TempDir dir;
  counters::MemoryRegistry registry;
  std::shared_ptr<FakeSensors> db;
  std::shared_ptr<FakeApplier> applier;
  vxsync::MultiSubsEventBus bus;
  std::shared_ptr<vxsync::Channel<bool>> reset;
};

TEST_F(QueueTest, PublishesAndConsumesBothStreams) {
  db->by_policy = {{4, {"p1", "p2"}}};
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(q->Publish(*NewPolicyUpdateEvent({4}, kBob), true));
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("s1", kBob), true));
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("s2", kBob), false));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Policy(*q, "ack") == 1 && Sensor(*q, "ack") == 2; }));
  EXPECT_EQ(Policy(*q, "pub"), 1u);
  EXPECT_EQ(Sensor(*q, "pub"), 2u);
  EXPECT_EQ(applier->CallsFor("p1") + applier->CallsFor("p2") + applier->CallsFor("s1") + applier->CallsFor("s2"), 4u);
  for (auto& c : applier->Calls()) EXPECT_EQ(c.user, kBob);
  EXPECT_EQ(db->Recomputed().size(), 2u);  // only the policy update recomputes
  // The counter vector is the registry's.
  EXPECT_EQ(registry.Find("tavrin_async_queue_msg_count"), q->MessageCounter());
}

TEST_F(QueueTest, FailingEventIsRedeliveredUpToTheLimitThenDropped) {
  applier->failing = {"bad"};
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("bad", kBob), true));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "drop") == 1; }));
  EXPECT_EQ(Sensor(*q, "nak"), 10u);
  EXPECT_EQ(Sensor(*q, "ack"), 0u);
  EXPECT_EQ(applier->CallsFor("bad"), 10u);
}

// Processing that throws fails its event like an error: it is sent again up
// to the limit, and its worker slot is free for the next, so more throwing
// events than slots do not stop the stream.
TEST_F(QueueTest, ThrowingProcessingFailsItsEventAndFreesItsSlot) {
  applier->throwing = {"boom-1", "boom-2", "boom-3"};
  tavrin::testing::LogCapture logs(logctl::Level::ERROR);
  auto q = Start(Config(R"({"sensor-events-config":{"max-retry-per-msg":2,"max-number-workers":2}})"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  for (const char* uid : {"boom-1", "boom-2", "boom-3", "s1", "s2"})
    ASSERT_TRUE(q->Publish(*NewSensorApplyEvent(uid, kBob), false));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 2 && Sensor(*q, "drop") == 3; }));
  EXPECT_EQ(Sensor(*q, "nak"), 6u);
  EXPECT_EQ(applier->CallsFor("boom-1"), 2u);
  EXPECT_EQ(applier->CallsFor("s1"), 1u);
  EXPECT_EQ(logs.Matching("processing failed: applier exploded for boom-1").size(), 2u);
}

TEST_F(QueueTest, MaxRetryZeroDropsWithoutProcessing) {
  auto q = Start(Config(R"({"sensor-events-config":{"max-retry-per-msg":0,"max-number-workers":2}})"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("s1", kBob), true));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "drop") == 1; }));
  EXPECT_EQ(applier->CallCount(), 0u);
}

TEST_F(QueueTest, BusyWorkerSlotsHoldBackDeliveryAndDropNothing) {
  auto q = Start(Config(R"({"sensor-events-config":{"max-retry-per-msg":10,"max-number-workers":2}})"));
  ASSERT_TRUE(q);
  applier->Hold();
  ASSERT_TRUE(q->Subscribe());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("s" + std::to_string(i), kBob), false));
  ASSERT_TRUE(applier->WaitRunning(2));
  // Both slots are taken: the stream hands out nothing more.
  EXPECT_EQ(applier->CallCount(), 2u);
  applier->Release();
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 6; }));
  EXPECT_LE(applier->MaxRunning(), 2);
  EXPECT_EQ(Sensor(*q, "drop"), 0u);
  EXPECT_EQ(Sensor(*q, "nak"), 0u);
}

TEST_F(QueueTest, UnacknowledgedEventsSurviveARestartOfClientAndServer) {
  {
    auto q = Start();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->InitConnection());
    ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("early-1", kBob), false));
    ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("early-2", kBob), true));
    q->Close();  // stops the broker too; nothing consumed yet
  }
  {
    auto q = Start();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Subscribe());
    ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 2; }));
    EXPECT_EQ(applier->CallsFor("early-1"), 1u);
    EXPECT_EQ(applier->CallsFor("early-2"), 1u);
  }
  // Acknowledged events are not delivered again.
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("late", kBob), true));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return applier->CallsFor("late") == 1; }));
  EXPECT_EQ(applier->CallCount(), 3u);
}

TEST_F(QueueTest, ABrokerThatDiesIsStartedAgainAndKeepsItsEvents) {
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->InitConnection());
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("before", kBob), false));
  pid_t first = q->BrokerPid();
  int port = q->BrokerPort();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return q->BrokerPid() > 0 && q->BrokerPid() != first; }));
  EXPECT_EQ(q->BrokerPort(), port);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return applier->CallsFor("before") == 1; }));
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("after", kBob), false));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return applier->CallsFor("after") == 1; }));
}

TEST_F(QueueTest, CountersResetOnTheMetricsSignal) {
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("s1", kBob), true));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 1; }));
  bus.Publish();
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return q->MessageCounter()->Snapshot().empty(); }));
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("s2", kBob), true));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 1; }));
  EXPECT_EQ(Sensor(*q, "pub"), 1u);
}

TEST_F(QueueTest, BrokerListensOnLoopbackAndRequiresItsToken) {
  struct Case {
    const char* name;
    bool is_private;
  } cases[] = {{"private", true}, {"fixed port", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tavrin::testing::TempDir data;
    int fixed = tavrin::testing::FreePort();
    NatsServiceConfig c;
    c.Private = tc.is_private;
    c.Port = fixed;
    ASSERT_TRUE(c.Validate(data.path().string()));
    tavrin::testing::LogCapture logs(logctl::Level::DEBUG);
    auto q = Start(c);  // with the broker's own logging on
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Subscribe());
    if (!tc.is_private) {
      EXPECT_EQ(q->BrokerPort(), fixed);
    }

    auto conf = data.path() / "queue" / "nats-server.conf";
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = tavrin::testing::ReadFile(conf);
    auto at = text.find("token: \"");
    ASSERT_NE(at, std::string::npos);
    std::string token = text.substr(at + 8, text.find('"', at + 8) - at - 8);
    ASSERT_EQ(token.size(), 48u);

    auto url = "nats://127.0.0.1:" + std::to_string(q->BrokerPort());
    natsConnection* nc = nullptr;
    EXPECT_NE(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);  // no token: refused
    if (nc) natsConnection_Destroy(nc);
    nc = nullptr;
    auto with_token = "nats://" + token + "@127.0.0.1:" + std::to_string(q->BrokerPort());
    EXPECT_EQ(natsConnection_ConnectTo(&nc, with_token.c_str()), NATS_OK);
    if (nc) natsConnection_Destroy(nc);

    EXPECT_FALSE(logs.Matching("nats-server: ").empty());  // the broker's lines reach the log
    EXPECT_TRUE(logs.Matching(token).empty());
    q->Close();
  }
}

TEST_F(QueueTest, StreamCreationIsRepeatedPerEventAndSucceeds) {
  tavrin::testing::LogCapture logs(logctl::Level::INFO);
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Publish(*NewPolicyUpdateEvent({1}, kBob), false));
  ASSERT_TRUE(q->Publish(*NewPolicyUpdateEvent({2}, kBob), false));
  EXPECT_EQ(logs.Matching("stream added POLICY_EVENTS").size(), 2u);
  EXPECT_EQ(Policy(*q, "pub"), 2u);
}

}  // namespace
}  // namespace tavrin::pkg::queue
