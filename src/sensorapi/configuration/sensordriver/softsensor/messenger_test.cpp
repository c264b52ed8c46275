// The software-sensor messenger on a loopback web server: refusals in the
// order they are checked, admission spacing, registration, replacement of a
// reconnected instance and disconnection, against the simulated sensor.
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <future>
#include <random>

#include <boost/asio/post.hpp>

#include "domain/fake/fake.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/io.h"
#include "lib/vxsync/pool.h"
#include "testing/logcapture.h"
#include "testing/rawclient.h"
#include "testing/sensorsim/softsensor.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"
#include "web/websocket.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {
namespace {

using testing::sensorsim::FakeSensorAPI;

constexpr auto kLong = std::chrono::seconds(30);

// Runs one messenger on a real loopback server, with a fake store and simulated sensors. The
// handlers set by Track run on pool threads, so connected_ and disconnected_ are filled under mu_.
class SoftMessengerTest : public ::testing::Test {
 protected:
  explicit SoftMessengerTest(size_t io_threads = 4) : io_{io_threads} {}
  void SetUp() override {
    io_.Start();
    db_.With([](auto& s) {
      domain::SensorCatalogItem one;
      one.UID = "uid-1";
      one.Name = "one";
      s.paired_sensors["tok1"] = one;
      domain::SensorCatalogItem nameless;
      // A paired token whose record has an empty UID, to reach the 500 refusal.
      s.paired_sensors["nouid"] = nameless;
    });
    // At 200 admissions a second the turns are 5 ms apart, so a test's few dials hardly wait.
    auto m = NewMessenger("/tavrin/v1/internal/softsensor/websocket", "pw", 20000, 200, &db_, handlers_);
    ASSERT_TRUE(m);
    messenger_ = std::move(*m);
    messenger_->ConfigureServerHandler(&app_);
    web_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto l = web_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + l->Address();
    api_->SetPassword("pw");
  }
  // The peers and the messenger are closed while the pools still run, because the drivers leave
  // the map only through callbacks there; the loop gives them up to 30 s (3000 times 10 ms). A
  // test may already have destroyed the messenger, hence the null checks.
  void TearDown() override {
    for (auto& p : peers_) p->Close();
    if (messenger_) messenger_->Stop();
    for (int i = 0; i < 3000 && messenger_ && !messenger_->Drivers().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    web_->Close();
    // No handler may run once the fixture's members are gone.
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  // Records every connect and disconnect as it is told, so a driver reported twice appears twice
  // in disconnected_.
  void Track() {
    messenger_->SetOnConnect([this](const SensorDriverPtr& d) {
      std::lock_guard g(mu_);
      connected_.push_back(d);
      cv_.notify_all();
    });
    messenger_->SetOnDisconnect([this](const SensorDriverPtr& d) {
      std::lock_guard g(mu_);
      disconnected_.push_back(d);
      cv_.notify_all();
    });
  }
  // Waits for p, which runs with mu_ held; false means that kLong passed. p must not call Drivers:
  // addDriver runs the older driver's disconnect handler under the messenger's lock, and that
  // handler waits for this mu_, so the two could block each other.
  template <class P>
  bool WaitUntil(P p) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kLong, p);
  }
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> Dial(std::string token, std::string instance) {
    testing::sensorsim::SoftDial d;
    d.url = "ws" + base_.substr(4) + "/tavrin/v1/internal/softsensor/websocket";
    d.token = std::move(token);
    d.instance_id = std::move(instance);
    auto p = testing::sensorsim::DialSoftSensor(io_, d, api_);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    peers_.push_back(*p);
    return *p;
  }
  util::Result<web::ClientResponse> Get(const std::string& query) {
    return web::Fetch(io_, "GET", base_ + "/tavrin/v1/internal/softsensor/websocket" + query);
  }

  // Destruction runs from the bottom up: web_ goes before messenger_, whose route it serves, and
  // messenger_ before db_ and handlers_, which it only refers to.
  vxsync::IoPool io_;
  vxsync::BlockingPool handlers_{16, 1024};
  domain::fake::FakeStore db_;
  web::App app_;
  std::unique_ptr<SoftMessenger> messenger_;
  std::unique_ptr<web::Server> web_;
  std::string base_;
  std::shared_ptr<FakeSensorAPI> api_ = std::make_shared<FakeSensorAPI>();
  std::vector<std::shared_ptr<testing::sensorsim::SoftSensorPeer>> peers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SensorDriverPtr> connected_, disconnected_;
};

TEST(SoftMessengerSettingsTest, NewMessengerChecksInOrder) {
  vxsync::BlockingPool pool{1, 1};
  domain::fake::FakeStore db;
  struct Case {
    std::string endpoint, password;
    int64_t timeout;
    domain::SoftSensorRepo* db;
    std::string want;
  };
  // Each row mends one more setting than the row before, so the message shows which check comes
  // first: the first row has all four wrong, the last only the database.
  const std::vector<Case> cases = {
      {"", "", 0, nullptr, "endpoint must not be empty"},
      {"/ws", "", 0, nullptr, "replyTimeout must be positive"},
      {"/ws", "", 1, nullptr, "sensor password must not be empty"},
      {"/ws", "pw", 1, nullptr, "database object must not be nil"},
  };
  for (const auto& c : cases) {
    auto m = NewMessenger(c.endpoint, c.password, c.timeout, 25, c.db, pool);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
  }
  EXPECT_TRUE(NewMessenger("/ws", "pw", 1, 25, &db, pool));

  messaging::Config c;
  c.CommunityString = "community";
  testing::LogCapture logs;
  EXPECT_EQ(SoftMessenger::APIPassword(c), "community");
  EXPECT_EQ(logs.Matching("soft-sensor-api-password is not set").size(), 1u);
  c.SoftSensorAPIPassword = "own";
  EXPECT_EQ(SoftMessenger::APIPassword(c), "own");
}

TEST(SoftRateLimiterTest, AdmissionsComeOneIntervalApartAndLateOnesAreRefusedAtOnce) {
  const auto t0 = RateLimiter::Clock::now();
  RateLimiter limiter(25, t0);
  std::vector<RateLimiter::Clock::duration> waits;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    // Every request carries the same t0, so no time passes for the limiter: an admitted request i
    // is given a wait of i times 40 ms (1 s / 25).
    auto w = limiter.Reserve(t0, kAdmissionWait);
    if (w)
      waits.push_back(*w);
    else
      ++refused;
  }
  // 5000 / 40 is 125, and the wait of exactly 5 s is still allowed, so i from 0 to 125 gets in;
  // the other 74 of 200 do not.
  ASSERT_EQ(waits.size(), 126u);  // 0, 40 ms, ... 5 s
  EXPECT_EQ(refused, 74);
  for (size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waits[i]).count(), static_cast<int64_t>(i) * 40);
  // Refusals reserve nothing: once the backlog has passed, the next request
  // is admitted at once.
  auto later = limiter.Reserve(t0 + std::chrono::seconds(6), kAdmissionWait);
  // The last turn given was at 5 s, so at 6 s the queue is past. Had the 74 refusals taken turns,
  // it would reach to 8 s and this wait would be about 2 s.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->count(), 0);
}

TEST_F(SoftMessengerTest, RefusalsInTheOrderTheyAreChecked) {
  testing::LogCapture logs;
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The rows follow the order of the checks. "a-b" fails to parse as a token and gets 400, while
  // "nosuch" parses but is not paired and gets 403; the last row passes everything up to the
  // upgrade.
  const std::vector<Case> cases = {
      {"?token=tok1&apiVersion=2", 400, "{}\n"},
      {"?token=tok1&id=&apiVersion=2", 400, "{}\n"},
      {"?token=a-b&id=1&apiVersion=2", 400, "{}\n"},
      {"?token=tok1&id=1", 400, "{}\n"},
      {"?token=tok1&id=1&apiVersion=02", 403, "\"unsupported API version\"\n"},
      {"?token=tok1&id=1&apiVersion=2.0", 403, "\"unsupported API version\"\n"},
      {"?token=nosuch&id=1&apiVersion=2", 403, "\"invalid authentication token\"\n"},
      {"?token=nouid&id=1&apiVersion=2", 500, "\"invalid sensor record\"\n"},
      {"?token=tok1&id=1&apiVersion=2", 426, "{}\n"},  // a plain GET, no upgrade
  };
  for (const auto& c : cases) {
    auto r = Get(c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
  }
  // The captured lines cover all the requests above: neither a paired nor an unknown token may
  // show up in the log.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("tok1"), std::string::npos) << line;
    EXPECT_EQ(line.find("nosuch"), std::string::npos) << line;
  }
  EXPECT_TRUE(messenger_->Drivers().empty());
}

TEST_F(SoftMessengerTest, ACrossOriginUpgradeIsRefused) {
  auto conn = web::ClientConn::Dial(io_, base_);
  ASSERT_TRUE(conn);
  web::ClientRequest req;
  req.target = "/tavrin/v1/internal/softsensor/websocket?token=tok1&id=1&apiVersion=2";
  req.headers.Set("Connection", "Upgrade");
  req.headers.Set("Upgrade", "websocket");
  req.headers.Set("Sec-WebSocket-Version", "13");
  req.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  // The token is paired and the request asks for a websocket upgrade, so the foreign origin is
  // what should cause the 426.
  req.headers.Set("Origin", "https://elsewhere.example");
  auto r = (*conn)->Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 426);
}

// One admission a second and no wait: a known token takes the admission,
// the next is refused; a request with an unknown token is refused for it at
// once, takes no admission and is never told of the rate.
TEST_F(SoftMessengerTest, UnknownTokensTakeNoAdmissionAndLateRequestsAreRefused) {
  auto m = NewMessenger("/other", "pw", 20000, 1, &db_, handlers_);
  ASSERT_TRUE(m);
  (*m)->SetAdmissionWait(std::chrono::milliseconds(0));
  (*m)->ConfigureServerHandler(&app_);
  struct Step {
    std::string token;
    int status;
    std::string body;
  };
  // The order carries the proof. Had a "nosuch" request taken the admission, the first "tok1"
  // would get 500 instead of 426; that plain GET does use it up, so the next "tok1" is refused.
  // The last "nosuch" still gets 403, as the token is looked up before the rate. The two "tok1"
  // steps must fall within one second.
  const std::vector<Step> steps = {
      {"nosuch", 403, "\"invalid authentication token\"\n"},
      {"nosuch", 403, "\"invalid authentication token\"\n"},
      {"tok1", 426, "{}\n"},  // admitted (a plain GET, so no upgrade)
      {"tok1", 500, "\"rate limit exceeded\"\n"},
      {"nosuch", 403, "\"invalid authentication token\"\n"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto r = web::Fetch(io_, "GET", base_ + "/other?token=" + steps[i].token + "&id=1&apiVersion=2");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, steps[i].status) << i;
    EXPECT_EQ(r->body, steps[i].body) << i;
  }
}

// The admission's wait holds no thread of the web server's handlers: with
// one handler thread and a sensor waiting 20 s for its turn, another
// request is answered at once and the waiting sensor has no reply yet.
TEST_F(SoftMessengerTest, AnAdmissionWaitHoldsNoHandlerThread) {
  vxsync::BlockingPool one{1, 64, "one-handler"};
  // One admission every 20 s; the first is at once.
  SoftMessenger m("/slow", "pw", std::chrono::milliseconds(20000), 0.05, &db_, handlers_);
  // Must exceed the 20 s between turns: with the default 5 s the second sensor would be refused
  // instead of left waiting.
  m.SetAdmissionWait(std::chrono::seconds(30));
  web::App app;
  m.ConfigureServerHandler(&app);
  app.GET("/probe", [](webctx::Context& c) { return c.String(200, "here"); });
  web::ServerOptions o;
  o.handler_pool = &one;
  web::Server srv(io_, app.AsHandler(), o);
  auto l = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string upgrade =
      "GET /slow?token=tok1&id=%s&apiVersion=2 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  testing::RawClient first(l->Port()), second(l->Port());
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first.Send(util::Sprintf(upgrade, "a", l->Port())));
  EXPECT_TRUE(first.ReadHead().starts_with("HTTP/1.1 101")) << "the first is admitted at once";
  ASSERT_TRUE(second.Send(util::Sprintf(upgrade, "b", l->Port())));
  web::ClientOptions generous;
  // Shorter than the 20 s turn: a probe stuck behind the waiting admission fails here rather than
  // passing late.
  generous.timeout = std::chrono::seconds(10);
  auto probe = web::Fetch(io_, "GET", "http://" + l->Address() + "/probe", generous);
  ASSERT_TRUE(probe) << "the only handler thread is held by the waiting admission: " << probe.error().Message();
  EXPECT_EQ(probe->status, 200);
  std::string got;
  // Open and silent together show that the request is waiting; a refusal would have left bytes in
  // got.
  EXPECT_FALSE(second.ClosedByServer(got));
  EXPECT_EQ(got, "") << "the second is answered only at its turn";
  first.Close();
  second.Close();
  srv.Close();
}

TEST_F(SoftMessengerTest, ConnectedSensorsAreDriversUntilTheyGoAway) {
  Track();
  auto peer = Dial("tok1", "inst-1");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(WaitUntil([&] { return connected_.size() == 1; }));
  auto d = connected_[0];
  EXPECT_EQ(d->RemoteIdentity(), "uid-1");
  auto r = d->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into());
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(messenger_->Drivers("uid-1").size(), 1u);

  peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return disconnected_.size() == 1; }));
  EXPECT_EQ(disconnected_[0], d);
  // The disconnect handler is told before deleteDriver runs, so the entry can outlast the wait
  // above for a moment.
  for (int i = 0; i < 1000 && !messenger_->Drivers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(messenger_->Drivers().empty());
  // The test still holds the driver after its removal; its calls now fail with ErrNotConnected.
  EXPECT_TRUE(d->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into()).error->Is(messaging::ErrNotConnected));
}

// The messenger destroyed while its connections still run on the I/O
// pool: their ends come after it is gone and reach nothing of it.
TEST_F(SoftMessengerTest, ConnectionsEndingAfterTheMessengerIsGoneReachNothing) {
  // gone is set only after the destructor has returned, so disconnects told while it runs are
  // allowed and late marks only those after it.
  std::atomic<bool> gone{false}, late{false};
  std::atomic<int> connected{0};
  messenger_->SetOnConnect([&](const SensorDriverPtr&) { ++connected; });
  messenger_->SetOnDisconnect([&](const SensorDriverPtr&) {
    if (gone) late = true;
  });
  std::vector<std::shared_ptr<testing::sensorsim::SoftSensorPeer>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(Dial("tok1", "inst-" + std::to_string(i)));
  for (int i = 0; i < 3000 && connected < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(connected, 4);
  messenger_.reset();
  gone = true;
  for (auto& p : peers)
    for (int i = 0; i < 3000 && !p->Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& p : peers) EXPECT_TRUE(p->Ended());
  // The connections' last callbacks have had their turn on the pools.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A callback that must not come cannot be waited for, so a fixed pause stands in before this
  // check.
  EXPECT_FALSE(late);
}

TEST_F(SoftMessengerTest, AReconnectedInstanceReplacesTheOlderDriver) {
  Track();
  ASSERT_TRUE(Dial("tok1", "inst-1"));
  ASSERT_TRUE(WaitUntil([&] { return connected_.size() == 1; }));
  ASSERT_TRUE(Dial("tok1", "inst-1"));
  // Two disconnects for two connects, both of the older driver: addDriver reports it at
  // replacement, and the end of its read loop reports it again.
  ASSERT_TRUE(WaitUntil([&] { return connected_.size() == 2 && disconnected_.size() == 2; }));
  EXPECT_EQ(disconnected_[0], connected_[0]);
  EXPECT_EQ(disconnected_[1], connected_[0]) << "told again when its read loop ended";
  // By now the older driver's own removal may or may not have run; either way exactly the newer
  // one is left, as deleteDriver compares pointers.
  auto left = messenger_->Drivers("uid-1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(SensorDriverPtr(left[0]), connected_[1]);
}

TEST_F(SoftMessengerTest, InstancesOfOneUidLiveSideBySide) {
  Track();
  auto a = Dial("tok1", "inst-a");
  ASSERT_TRUE(Dial("tok1", "inst-b"));
  ASSERT_TRUE(WaitUntil([&] { return connected_.size() == 2; }));
  EXPECT_EQ(messenger_->Drivers("uid-1").size(), 2u);
  EXPECT_FALSE(connected_[0]->Equivalent(connected_[1].get()));
  a->Close();
  ASSERT_TRUE(WaitUntil([&] { return disconnected_.size() == 1; }));
  for (int i = 0; i < 1000 && messenger_->Drivers().size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto left = messenger_->Drivers("uid-1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Conn()->InstanceID(), "inst-b");
}

TEST_F(SoftMessengerTest, WithoutHandlersConnectionsComeAndGo) {
  auto p = Dial("tok1", "inst-1");
  ASSERT_TRUE(p);
  for (int i = 0; i < 1000 && messenger_->Drivers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(messenger_->Drivers().size(), 1u);
  p->Close();
  for (int i = 0; i < 1000 && !messenger_->Drivers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(messenger_->Drivers().empty());
}

// With a single I/O thread, code that blocks it while waiting for other I/O work hangs, which four
// threads could hide.
class SoftMessengerOneIOThreadTest : public SoftMessengerTest {
 protected:
  SoftMessengerOneIOThreadTest() : SoftMessengerTest(1) {}
};

// A sensor that never reads: the connect handler's request fills the
// socket buffers and its write waits for good. The messenger destroyed on
// the only I/O thread closes the connection and then waits for that
// handler; the close must fail the write there, not through the I/O
// thread it holds.
TEST_F(SoftMessengerOneIOThreadTest, DestroyedOnTheOnlyIOThreadWhileAHandlerWritesToAPeerThatNeverReads) {
  std::promise<void> writing;
  std::promise<util::Status> written;
  messenger_->SetOnConnect([&](const SensorDriverPtr& sd) {
    auto d = std::dynamic_pointer_cast<Driver>(sd);
    ASSERT_TRUE(d);
    // Beyond every socket buffer on the way, even compressed.
    std::string body(32 << 20, '\0');
    // Random bytes do not compress, and the fixed seed gives the same body on each run. 32 << 20
    // is 33554432 bytes, a multiple of 8, so the loop fills all of it.
    std::mt19937_64 rnd(7);
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
      const uint64_t v = rnd();
      std::memcpy(body.data() + i, &v, 8);
    }
    protocol::Request req;
    req.MessageID = d->Conn()->NextMessageID();
    req.URL = "/api/files";
    req.Method = "PUT";
    req.body = protocol::BodyOf(std::move(body));
    // Signalled before Write, since Write is expected to stay blocked until the messenger closes
    // the socket.
    writing.set_value();
    written.set_value(d->Conn()->Write(req));
  });
  // The raw peer: handshake done, nothing ever read.
  auto peer = web::DialWebSocket(io_, "ws" + base_.substr(4) + "/tavrin/v1/internal/softsensor/websocket?token=tok1&id=i1&apiVersion=2");
  ASSERT_TRUE(peer) << peer.error().Message();
  writing.get_future().wait();
  std::promise<void> destroyed;
  // The destructor runs on the one I/O thread and holds it until the handler has left, so nothing
  // posted to the I/O pool can help to end the write.
  boost::asio::post(io_.Context(), [&] {
    messenger_.reset();
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(kLong), std::future_status::ready) << "the handler's write was never cut";
  // The destructor has waited for the handler, so its result is at hand; the error must name the
  // local close, not a failure of the network.
  auto st = written.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(messaging::wshttp::ErrSocketClosed)) << st.error().Message();
  (*peer)->Abort();
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
