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
#include "pkg/queue/testsupport/rawbroker.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::pkg::queue {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeApplier;
using testsupport::FakeSensors;
using testsupport::RawBroker;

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
  // Both workers are taken: nothing more is processed.
  EXPECT_EQ(applier->CallCount(), 2u);
  applier->Release();
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 6; }));
  EXPECT_LE(applier->MaxRunning(), 2);
  EXPECT_EQ(Sensor(*q, "drop"), 0u);
  EXPECT_EQ(Sensor(*q, "nak"), 0u);
}

// An event whose processing outlasts the consumer's ack wait, and one
// fetched behind it, are each processed once: both keep telling the broker
// they are in hand, so it never gives them out a second time (a long policy
// job would otherwise recompute and apply all its sensors again).
TEST_F(QueueTest, EventsHeldLongerThanTheAckWaitAreProcessedOnce) {
  auto q = Start(Config(R"({"sensor-events-config":{"max-retry-per-msg":10,"max-number-workers":1}})"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->InitConnection());
  RawBroker raw(dir.path(), q->BrokerPort());
  ASSERT_EQ(raw.AddDurable("SENSOR_EVENTS", "consumer", "sensor_apply", 1'000'000'000), NATS_OK);  // 1 s
  applier->Hold();
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("slow", kBob), false));
  ASSERT_TRUE(q->Publish(*NewSensorApplyEvent("behind", kBob), false));
  ASSERT_TRUE(applier->WaitRunning(1));
  std::this_thread::sleep_for(4s);  // four ack waits
  applier->Release();
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") >= 2; }));
  std::this_thread::sleep_for(1500ms);  // a second delivery would have come by now
  EXPECT_EQ(applier->CallsFor("slow"), 1u);
  EXPECT_EQ(applier->CallsFor("behind"), 1u);
  EXPECT_EQ(Sensor(*q, "ack"), 2u);
  EXPECT_EQ(raw.AckPending("SENSOR_EVENTS", "consumer"), 0);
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

TEST_F(QueueTest, StreamsAreMadeOnceAtConnectionAndKeptAcrossStarts) {
  {
    tavrin::testing::LogCapture logs(logctl::Level::INFO);
    auto q = Start();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Publish(*NewPolicyUpdateEvent({1}, kBob), false));
    ASSERT_TRUE(q->Publish(*NewPolicyUpdateEvent({2}, kBob), false));
    EXPECT_EQ(logs.Matching("stream added POLICY_EVENTS").size(), 1u);
    EXPECT_EQ(logs.Matching("stream added SENSOR_EVENTS").size(), 1u);
    EXPECT_EQ(Policy(*q, "pub"), 2u);
  }
  tavrin::testing::LogCapture logs(logctl::Level::INFO);
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Policy(*q, "ack") == 2; }));
  EXPECT_TRUE(logs.Matching("stream added").empty());
}

bool Empty(const RawBroker::State& s) { return s.found && s.msgs == 0; }

uint64_t DiskBytes(const std::filesystem::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

// Handled events leave the broker's store: after 100,000 of them the stream
// holds nothing and its files are no larger than after the first thousand
// (with one block's slack), where a stream keeping them would hold them all.
TEST_F(QueueTest, HandledEventsLeaveTheStoreSoItStaysFlat) {
  auto q = Start(Config(R"({"sensor-events-config":{"max-retry-per-msg":10,"max-number-workers":8}})"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  RawBroker raw(dir.path(), q->BrokerPort());
  ASSERT_EQ(raw.Error(), "");
  auto store = dir.path() / "queue";
  uint64_t sent = 0, after_first = 0, published_bytes = 0;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 1000; ++i) {
      auto e = NewSensorApplyEvent("sensor-" + std::to_string(sent), kBob);
      published_bytes += e->Serialize()->size();
      ASSERT_TRUE(q->Publish(*e, true));
      ++sent;
    }
    ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == sent; }))
        << Sensor(*q, "ack");
    if (round == 0) {
      ASSERT_TRUE(tavrin::testing::Eventually([&] { return Empty(raw.Stream("SENSOR_EVENTS")); }));
      after_first = DiskBytes(store);
    }
  }
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Empty(raw.Stream("SENSOR_EVENTS")); }));
  auto state = raw.Stream("SENSOR_EVENTS");
  ASSERT_TRUE(state.found);
  EXPECT_EQ(state.bytes, 0u);
  EXPECT_EQ(state.retention, js_WorkQueuePolicy);
  uint64_t after_all = DiskBytes(store);
  EXPECT_LT(after_all, after_first + 9u * 1024 * 1024) << "first thousand " << after_first;
  EXPECT_LT(after_all, published_bytes / 2);
  EXPECT_EQ(Sensor(*q, "nak") + Sensor(*q, "drop"), 0u);
}

// A store from before work-queue retention: its stream kept handled events.
// At the next start the events past the consumer's acknowledgement floor
// are kept and delivered, the handled ones are gone for good.
TEST_F(QueueTest, AStreamKeepingHandledEventsMovesToWorkQueueRetention) {
  int port = 0;
  {
    auto q = Start();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->InitConnection());
    port = q->BrokerPort();
    RawBroker raw(dir.path(), port);
    ASSERT_EQ(raw.Error(), "");
    ASSERT_EQ(js_DeleteStream(raw.js(), "SENSOR_EVENTS", nullptr, nullptr), NATS_OK);
    ASSERT_EQ(raw.AddStream("SENSOR_EVENTS", "sensor_apply", js_LimitsPolicy), NATS_OK);
    ASSERT_EQ(raw.AddDurable("SENSOR_EVENTS", "consumer", "sensor_apply"), NATS_OK);
    for (const char* uid : {"handled", "waiting-1", "waiting-2"}) {
      auto body = NewSensorApplyEvent(uid, kBob)->Serialize();
      ASSERT_EQ(js_Publish(nullptr, raw.js(), "sensor_apply", body->data(), static_cast<int>(body->size()), nullptr,
                           nullptr),
                NATS_OK);
    }
    // The earlier server handled the first one.
    natsSubscription* sub = nullptr;
    ASSERT_EQ(raw.PullSubscribe(&sub, "SENSOR_EVENTS", "consumer", "sensor_apply"), NATS_OK);
    natsMsgList list{};
    ASSERT_EQ(natsSubscription_Fetch(&list, sub, 1, 5000, nullptr), NATS_OK);
    ASSERT_EQ(list.Count, 1);
    EXPECT_EQ(natsMsg_AckSync(list.Msgs[0], nullptr, nullptr), NATS_OK);
    natsMsgList_Destroy(&list);
    natsSubscription_Destroy(sub);
    EXPECT_EQ(raw.Stream("SENSOR_EVENTS").msgs, 3u);
  }
  tavrin::testing::LogCapture logs(logctl::Level::INFO);
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") == 2; }));
  EXPECT_EQ(applier->CallsFor("waiting-1"), 1u);
  EXPECT_EQ(applier->CallsFor("waiting-2"), 1u);
  EXPECT_EQ(applier->CallsFor("handled"), 0u);
  EXPECT_EQ(logs.Matching("stream SENSOR_EVENTS moved to work-queue retention; 2 unhandled events kept").size(), 1u);
  RawBroker raw(dir.path(), q->BrokerPort());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Empty(raw.Stream("SENSOR_EVENTS")); }));
  EXPECT_EQ(raw.Stream("SENSOR_EVENTS").retention, js_WorkQueuePolicy);
}

// The process killed (-9) while it holds fetched events, one of them being
// processed and the others waiting for a worker: none was acknowledged, so
// the next start receives all of them again. The consumer's ack wait is made
// short here so that the broker gives them out again at once.
constexpr const char* kKillDirVariable = "TAVRIN_QUEUE_TEST_KILLED_IN";

TEST_F(QueueTest, EventsFetchedByAKilledServerAreDeliveredAgain) {
  {
    auto q = Start();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->InitConnection());
    RawBroker raw(dir.path(), q->BrokerPort());
    ASSERT_EQ(raw.AddDurable("SENSOR_EVENTS", "consumer", "sensor_apply", 1'000'000'000), NATS_OK);  // 1 s
    for (const char* uid : {"held", "waiting-1", "waiting-2"})
      ASSERT_TRUE(q->Publish(*NewSensorApplyEvent(uid, kBob), false));
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The killed process cannot remove its own temporary folder: it makes it
  // inside this test's, which goes with this test.
  const auto child_tmp = dir.path() / "killed-tmp";
  std::filesystem::create_directories(child_tmp);
  auto run = tavrin::testing::RunShell("TMPDIR='" + child_tmp.string() + "' " + std::string(kKillDirVariable) +
                                       "='" + dir.path().string() + "' '" + self.string() +
                                       "' --gtest_also_run_disabled_tests --gtest_filter=QueueTest.DISABLED_KilledWhileHandling 2>&1");
  ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.output;
  // Its broker ends with it; the next one must not share the store with it.
  for (auto& e : std::filesystem::directory_iterator(dir.path() / "queue" / "ports")) {
    pid_t old = std::atoi(e.path().stem().string().substr(e.path().stem().string().rfind('_') + 1).c_str());
    ASSERT_GT(old, 0);
    ASSERT_TRUE(tavrin::testing::Eventually([&] { return ::kill(old, 0) != 0; }));
  }
  auto q = Start();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return Sensor(*q, "ack") >= 3; }));
  for (const char* uid : {"held", "waiting-1", "waiting-2"}) EXPECT_GE(applier->CallsFor(uid), 1u) << uid;
}

// The killed process of the test above, which runs it (disabled in every
// other run).
TEST_F(QueueTest, DISABLED_KilledWhileHandling) {
  const char* in = std::getenv(kKillDirVariable);
  if (!in) GTEST_SKIP() << "run by EventsFetchedByAKilledServerAreDeliveredAgain";
  NatsServiceConfig c;
  ASSERT_TRUE(vxjson::Decode(R"({"sensor-events-config":{"max-retry-per-msg":10,"max-number-workers":1}})", c));
  ASSERT_TRUE(c.Validate(in));
  c.Logging = false;
  applier->Hold();
  auto q = Start(c);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Subscribe());
  ASSERT_TRUE(applier->WaitRunning(1));
  // All three are in hand: none is waiting on the broker any more.
  RawBroker raw(in, q->BrokerPort());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return raw.AckPending("SENSOR_EVENTS", "consumer") == 3; }));
  ::raise(SIGKILL);
}

}  // namespace
}  // namespace tavrin::pkg::queue
