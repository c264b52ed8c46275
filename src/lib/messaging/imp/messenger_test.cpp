/*
 * Runs the messenger against in-memory socket pairs, with no network between the two ends. A
 * fixture owns the I/O pool, the handler pool and a messenger in the server's role, and records
 * its connect and disconnect callbacks under one mutex. A scripted peer holds the other end of a
 * pair and plays its half of the exchange frame by frame; a helper strings those frames into a
 * full authentication. The tests then look at the connection table, the log, the callbacks and the
 * socket's state. Work runs on pool threads, so a test first waits for a promise, a log line or a
 * connect count and asserts afterwards.
 */
#include "lib/messaging/imp/messenger.h"

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "lib/messaging/imp/auth.h"
#include "lib/messaging/testsupport/memsocket.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxsync/io.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "web/router.h"

namespace tavrin::messaging::imp {
namespace {

TEST(ChallengeResponse, KnownVectorAndChallenges) {
  // SHA-256 of 00000003 "abc" 00000002 "s1" 00000006 "secret", in Base64.
  EXPECT_EQ(calculateChallengeResponse("s1", "abc", "secret"), "CK7zPHV/e5YHwKgjqJtA+VX04OdeR1JF7j+TZreNmum=");
  // The identity is part of the hash, so a response computed for one sensor doesn't fit another
  // with the same challenge and secret.
  EXPECT_NE(calculateChallengeResponse("s2", "abc", "secret"), calculateChallengeResponse("s1", "abc", "secret"));
  auto a = generateChallenge();
  auto b = generateChallenge();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 172u);
  EXPECT_NE(*a, *b);
}

TEST(ChallengeResponse, TheResponseNeverReachesTheLog) {
  testing::LogCapture logs;
  std::string r = calculateChallengeResponse("s1", "abc", "hunter2-xyz");
  // Computing a response must log something, otherwise the loop below would pass without having
  // checked a line.
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find(r), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

// Blocking reads and writes of frames on one end of a memory socket: the
// sensor of a test, scripted step by step.
class RawPeer {
 public:
  // The constructor takes over one end of a pair; the other end belongs to the messenger under
  // test. Read and Send block the calling thread until the socket's callback has run, so they
  // belong on the test's thread and not on an I/O thread.
  explicit RawPeer(std::unique_ptr<testsupport::MemSocket> ws) : ws_(std::move(ws)) {}
  util::Result<Message> Read() {
    std::promise<util::Result<wshttp::Incoming>> p;
    // The callback may refer to the local promise because get() below holds this frame until the
    // result is set. A closed socket arrives here as an error, which tests use to see that the
    // messenger hung up.
    ws_->AsyncRead([&](util::Result<wshttp::Incoming> r) { p.set_value(std::move(r)); });
    auto in = p.get_future().get();
    if (!in) return std::unexpected(in.error());
    return DecodeMessagePayload(std::move(in->data));
  }
  // A failed ASSERT returns from Write alone, so the test is marked as failed but its body carries
  // on. Use Send where the write is allowed to fail.
  void Write(Message m) { ASSERT_TRUE(Send(std::move(m))); }
  // A write that may meet a closed socket.
  util::Status Send(Message m) {
    // Overwrites whatever id the caller's message carried. With id_ starting at 100 the frames of
    // a peer go out as 101, 102 and so on, so two messages of one peer don't share an id.
    m.MessageID = ++id_;
    std::promise<util::Status> p;
    ws_->AsyncWrite(wshttp::MessageKind::Binary, EncodeMessagePayload(m), true,
                    [&](util::Status st) { p.set_value(std::move(st)); });
    return p.get_future().get();
  }
  bool Closed() const { return ws_->IsClosed(); }

 private:
  std::unique_ptr<testsupport::MemSocket> ws_;
  uint64_t id_ = 100;
};

// Members are destroyed in reverse order of declaration, so the messenger goes before the two
// pools it refers to, and the temporary directory with the socket path goes last.
struct Fixture {
  testing::TempDir dir;
  // The constructor's own initialiser for io takes precedence over this 2; its default argument
  // happens to be the same number.
  vxsync::IoPool io{2};
  vxsync::BlockingPool pool{8, 256};
  std::unique_ptr<AppMessenger> server;
  std::mutex mu;
  std::condition_variable cv;
  // Holds connections in the order their connect callbacks ran, so [0] is the first sensor and [1]
  // the one that came after it. Callbacks append on other threads, hence the mutex.
  std::vector<ConnectionPtr> connected;
  int disconnects = 0;

  // The socket path lies in the fixture's own temporary directory, so fixtures don't share an
  // address. A second messenger built from the same block has the same settings, and with the same
  // secret the two can authenticate each other.
  Config Block(std::string secret) {
    Config c;
    c.CommunityString = std::move(secret);
    c.HTTPOptions.BindAddress = "unix:" + (dir / "link.sock").string();
    return c;
  }

  explicit Fixture(size_t io_threads = 2) : io{io_threads} {
    io.Start();
    auto m = NewMessenger(Block("secret"), false, io, pool);
    // EXPECT and not ASSERT, because ASSERT contains a return statement that a constructor can't
    // have.
    EXPECT_TRUE(m);
    server = std::move(*m);
    // Both callbacks are set before a test can call Dial, so no connection goes unrecorded. They
    // lock mu, so a test must not hold it while waiting for the messenger.
    server->SetOnConnect([this](const ConnectionPtr& c) {
      std::lock_guard g(mu);
      connected.push_back(c);
      cv.notify_all();
    });
    server->SetOnDisconnect([this](const ConnectionPtr&) {
      std::lock_guard g(mu);
      ++disconnects;
      cv.notify_all();
    });
  }
  ~Fixture() {
    // Tests that destroy the messenger themselves leave this pointer null. Otherwise it is stopped
    // first, while both pools still run, and its destructor follows once the pools have stopped.
    if (server) server->Stop();
    pool.Stop();
    io.Stop();
    io.Join();
  }

  bool WaitConnected(size_t n) {
    std::unique_lock l(mu);
    // The predicate is checked before sleeping, so a connect that happened earlier still counts.
    // The result is false when fewer than n connections came within 20 seconds.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return connected.size() >= n; });
  }
  size_t Connected() {
    std::lock_guard g(mu);
    return connected.size();
  }

  // A sensor connection of the identity, accepted by the server.
  std::unique_ptr<RawPeer> Dial(std::string identity) {
    // End a goes to the messenger and end b to the caller. This bypasses the web handler and the
    // upgrade. On return the sensor isn't authenticated yet: the first frame for the peer to read
    // is the server's challenge.
    auto [a, b] = testsupport::NewMemSocketPair(io);
    auto ch = generateChallenge();
    server->Accept(std::move(identity), *ch, std::move(a));
    return std::make_unique<RawPeer>(std::move(b));
  }
};

// The sensor's half of a successful exchange; returns the server's final
// acknowledgement.
util::Result<Message> Authenticate(RawPeer& p, const std::string& identity, const std::string& secret,
                                   bool ack = true) {
  // The sequence is: read the server's challenge, answer it with a challenge of our own, read the
  // server's answer, acknowledge it, read the final acknowledgement. Each reply is built from the
  // message it answers, so the steps can't be reordered.
  auto challenge = p.Read();
  if (!challenge) return challenge;
  EXPECT_EQ(challenge->Topic, kAuthenticationTopic);
  serverChallengeMessage sc;
  EXPECT_TRUE(challenge->UnmarshalMsgJSON(sc));
  // In milliseconds: 600000 is the 600 s reply time-out that the destruction tests must not wait
  // out.
  EXPECT_EQ(sc.Timeout, 600000);
  const std::string mine = "client-challenge-text";
  p.Write(NewJSONReplyMessage(*challenge, clientResponseAndChallengeMessage{
                                              calculateChallengeResponse(identity, sc.ServerChallenge, secret), mine}));
  // With a wrong secret the server closes instead of answering, so the caller gets the read error
  // from here.
  auto response = p.Read();
  if (!response) return response;
  serverResponseMessage sr;
  EXPECT_TRUE(response->UnmarshalMsgJSON(sr));
  // The server proves the secret over the sensor's challenge, but with the sensor's identity, not
  // one of its own. Both directions therefore hash the same identity and differ in the challenge.
  EXPECT_EQ(sr.ServerResponse, calculateChallengeResponse(identity, mine, secret));
  p.Write(NewJSONReplyMessage(*response, authFlowAckMessage{ack}));
  if (!ack) return util::Fail("no ack");
  return p.Read();
}

TEST(Messenger, SensorAuthenticatesAndIsListed) {
  Fixture f;
  auto peer = f.Dial("s1");
  auto done = Authenticate(*peer, "s1", "secret");
  ASSERT_TRUE(done) << done.error().Message();
  authFlowAckMessage a;
  ASSERT_TRUE(done->UnmarshalMsgJSON(a));
  EXPECT_TRUE(a.AuthSuccess);
  // The final acknowledgement can reach the peer before the connect callback has run, so the table
  // and f.connected are looked at only after this wait.
  ASSERT_TRUE(f.WaitConnected(1));
  EXPECT_TRUE(f.server->IsConnected("s1"));
  EXPECT_EQ(f.server->GetRemoteIdentities(), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(f.server->GetConnection("s1"), f.connected[0]);
  EXPECT_TRUE(f.connected[0]->InConnectionList());

  // Capturing starts here so that the count below covers just this one lookup.
  testing::LogCapture logs;
  EXPECT_FALSE(f.server->GetConnectionProperty("s1", "unset"));
  EXPECT_EQ(logs.Matching("attempt to lookup nonexistent property: unset").size(), 1u);
  f.connected[0]->SetProperty("k", 5);
  // The value is kept as a std::any, and the cast must name the exact stored type: the literal 5
  // is an int, and any_cast to long would throw.
  EXPECT_EQ(std::any_cast<int>(*f.server->GetConnectionProperty("s1", "k")), 5);

  auto unknown = f.server->SendMessage("nobody", Message{});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNotConnected));
  EXPECT_TRUE(f.server->SendMessageWithReply("nobody", Message{}).error().Is(ErrNotConnected));

  // Topic messages of the authenticated sensor reach their handler.
  std::promise<std::string> got;
  // The handler runs on a pool thread; the promise carries its result back, and get() below keeps
  // the test waiting until the message has arrived.
  f.server->AddTopicHandler("/v1/configuration-change-detected", [&](const ConnectionPtr& c, Message m) {
    got.set_value(c->RemoteIdentity() + " " + m.Body);
  });
  Message change;
  change.Topic = "/v1/configuration-change-detected";
  change.Body = "changed";
  peer->Write(change);
  EXPECT_EQ(got.get_future().get(), "s1 changed");
}

// The two cases fail at different points: a wrong secret at the server's first check, a negative
// acknowledgement only after the server has already sent its own response.
TEST(Messenger, FailedAuthenticationClosesAndNeverLists) {
  struct Case {
    std::string name;
    std::string secret;
    bool ack;
    std::string log;
  };
  std::vector<Case> cases = {
      {"wrong community string", "wrong", true,
       "auth failure during sensor connect: remote identity or community string mismatch"},
      {"negative acknowledgement", "secret", false, "auth ack not successful"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture logs;
    Fixture f;
    auto peer = f.Dial("s1");
    auto challenge = peer->Read();
    ASSERT_TRUE(challenge);
    serverChallengeMessage sc;
    ASSERT_TRUE(challenge->UnmarshalMsgJSON(sc));
    peer->Write(NewJSONReplyMessage(
        *challenge,
        clientResponseAndChallengeMessage{calculateChallengeResponse("s1", sc.ServerChallenge, k.secret), "c"}));
    // Which frame comes next tells the cases apart: the wrong secret meets a closed socket, the
    // right one gets the server's response and then refuses it.
    auto next = peer->Read();
    if (k.secret != "secret") {
      // No "server-response": the connection is closed instead.
      EXPECT_FALSE(next);
    } else {
      ASSERT_TRUE(next);
      peer->Write(NewJSONReplyMessage(*next, authFlowAckMessage{false}));
      EXPECT_FALSE(peer->Read());
    }
    EXPECT_TRUE(logs.WaitFor(k.log, 1));
    EXPECT_TRUE(peer->Closed());
    EXPECT_FALSE(f.server->IsConnected("s1"));
    // Zero here means the connect callback didn't run either, so a failed sensor is announced to
    // nobody.
    EXPECT_EQ(f.Connected(), 0u);
  }
}

TEST(Messenger, UnauthenticatedTopicMessagesAreDropped) {
  testing::LogCapture logs;
  Fixture f;
  std::atomic<int> handled{0};
  f.server->AddTopicHandler("t", [&](const ConnectionPtr&, Message) { ++handled; });
  auto peer = f.Dial("s1");
  ASSERT_TRUE(peer->Read());  // the challenge
  Message early;
  early.Topic = "t";
  peer->Write(early);
  // The log line shows that the early message has been dealt with. Checking the counter before it
  // could pass merely because the message was still on its way.
  EXPECT_TRUE(logs.WaitFor("Server dropping message from unauthenticated client", 1));
  EXPECT_EQ(handled.load(), 0);
}

// The table holds one connection per identity and the newest wins.
TEST(Messenger, SecondConnectionReplacesTheFirst) {
  testing::LogCapture logs;
  Fixture f;
  auto first = f.Dial("s1");
  ASSERT_TRUE(Authenticate(*first, "s1", "secret"));
  ASSERT_TRUE(f.WaitConnected(1));
  auto second = f.Dial("s1");
  ASSERT_TRUE(Authenticate(*second, "s1", "secret"));
  ASSERT_TRUE(f.WaitConnected(2));
  // Matching looks at the lines logged so far without waiting, so the replacement has to be logged
  // before the second connect callback runs.
  EXPECT_EQ(logs.Matching("A connection already exists for s1. Closing older, existing connection.").size(), 1u);
  // The older one is closed; its end leaves the newer entry alone.
  EXPECT_FALSE(first->Read());
  EXPECT_TRUE(logs.WaitFor("Done processing messages for s1", 1));
  {
    // Waits for the older connection's disconnect callback, so that its clean-up has had its
    // chance to touch the table before the entry is checked.
    std::unique_lock l(f.mu);
    f.cv.wait_for(l, std::chrono::seconds(20), [&] { return f.disconnects >= 1; });
  }
  // Clean-up that removed by identity alone would take out the newer connection here, since both
  // are listed as s1.
  EXPECT_EQ(f.server->GetConnection("s1"), f.connected[1]);
  EXPECT_FALSE(f.connected[0]->InConnectionList());
  EXPECT_TRUE(f.connected[1]->InConnectionList());
}

// Two messengers talk to each other, one in each role, over a memory pair that the replaced
// dialler creates.
TEST(Messenger, DiallingSideAnswersTheChallenge) {
  Fixture f;
  auto m = NewMessenger(f.Block("secret"), false, f.io, f.pool);
  ASSERT_TRUE(m);
  auto& sensor = **m;
  std::promise<void> sensor_connected;
  // A promise can be set once, so a second connect callback would throw; this test expects exactly
  // one dial to succeed.
  sensor.SetOnConnect([&](const ConnectionPtr&) { sensor_connected.set_value(); });
  sensor.AddTopicHandler("/echo", [](const ConnectionPtr& c, Message m) {
    (void)c->SendMessage(NewJSONReplyMessage(m, std::string("echo:") + m.Body));
  });
  sensor.SetNewClientSocket([&](const wshttp::Config&) -> util::Result<Dialled> {
    auto [a, b] = testsupport::NewMemSocketPair(f.io);
    // The identity given to Accept and the one returned with the dialled socket must be equal,
    // because each side hashes its own copy into the responses.
    f.server->Accept("s1", *generateChallenge(), std::move(a));
    return Dialled{std::move(b), "s1"};
  });
  std::vector<std::chrono::milliseconds> pauses;
  sensor.SetSleep([&](std::chrono::milliseconds d) { pauses.push_back(d); });
  // ListenToServer blocks until the messenger is stopped, so it gets a thread of its own.
  auto run = std::async(std::launch::async, [&] { return sensor.ListenToServer("server"); });
  ASSERT_TRUE(f.WaitConnected(1));
  // Each side finishes the exchange in its own time, so the test waits for the server's callback
  // above and for the sensor's here.
  sensor_connected.get_future().get();
  EXPECT_TRUE(sensor.IsConnected("server"));

  Message ask;
  ask.Topic = "/echo";
  ask.Body = "hi";
  auto r = f.server->SendMessageWithReply("s1", ask);
  ASSERT_TRUE(r) << r.error().Message();
  // The reply body is JSON: the text echo:hi comes back in quotes and with the encoder's trailing
  // newline.
  EXPECT_EQ(r->Body, "\"echo:hi\"\n");

  sensor.Stop();
  // ListenToServer must have returned before the sensor is destroyed at the end of the scope;
  // get() ensures that and checks that Stop counts as a normal end.
  EXPECT_TRUE(run.get());
}

TEST(Messenger, DiallingAgainAfterFailures) {
  struct Case {
    std::string name;
    util::Error failure;
    bool hint;
  };
  // Both failures lead to a redial. The first carries ErrServerNameMismatch as a cause, and that
  // alone should add the configuration hint to the log line.
  std::vector<Case> cases = {
      {"name mismatch", util::Error::WithCauses("websocket: TLS handshake: x", {wshttp::ErrServerNameMismatch}), true},
      {"refused", util::Error("websocket: dial: Connection refused"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture logs;
    Fixture f;
    auto m = NewMessenger(f.Block("secret"), false, f.io, f.pool);
    ASSERT_TRUE(m);
    auto& sensor = **m;
    int dials = 0;
    sensor.SetNewClientSocket([&](const wshttp::Config&) -> util::Result<Dialled> {
      ++dials;
      return util::Fail(k.failure);
    });
    std::vector<std::chrono::milliseconds> pauses;
    sensor.SetSleep([&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      // Stopping from inside the second pause ends the loop: dial, pause, dial, pause, stop. That
      // gives the two dials, two pauses and two log lines expected below, and the test takes no
      // real waiting time.
      if (pauses.size() == 2) sensor.Stop();
    });
    EXPECT_TRUE(sensor.ListenToServer("server"));
    EXPECT_EQ(dials, 2);
    // Two equal pauses of 15 s: the delay doesn't grow from the first failure to the second.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(15000))));
    auto lines = logs.Matching("Connection unexpectedly closed (" + k.failure.Message() + ").");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("clear tavrin.server_sslname") != std::string::npos, k.hint) << lines[0];
    EXPECT_EQ(logs.Matching("Opening connection to unix:").size(), 2u);
  }
}

// Sends three requests through the registered route, swapping the identity and upgrade functions
// between them; each request ends one stage further than the one before.
TEST(Messenger, AcceptingHandler) {
  using webctx::testsupport::MemoryContext;
  Fixture f;
  web::App app;
  f.server->ConfigureServerHandler(app);
  auto serve = [&](MemoryContext& c) { ASSERT_TRUE(app.AsHandler()(c)); };

  // No identity: 401 before any upgrade (no TLS connection behind an
  // in-memory request outside single-sensor mode).
  bool upgraded = false;
  f.server->SetUpgradeFunc([&](webctx::Context&, auto) -> util::Status {
    upgraded = true;
    return util::Ok();
  });
  f.server->SetIdentityFunc([](const wshttp::Config&, webctx::Context&) -> util::Result<std::string> {
    return util::Fail(wshttp::ErrNoIdentity);
  });
  MemoryContext anonymous("GET", "/tavrin/v1/internal/websocket");
  serve(anonymous);
  EXPECT_EQ(anonymous.ResponseStatus(), 401);
  EXPECT_EQ(anonymous.Body(),
            "{\"message\":\"Can not determine remote identity\",\"title\":\"Can not determine remote identity\"}\n");
  // An unidentified sensor must be refused before the upgrade, while a plain HTTP status can still
  // be sent.
  EXPECT_FALSE(upgraded);

  // A failed upgrade: 500 with the generic text.
  f.server->SetIdentityFunc(
      [](const wshttp::Config&, webctx::Context&) -> util::Result<std::string> { return std::string("s1"); });
  f.server->SetUpgradeFunc(
      [](webctx::Context&, auto) -> util::Status { return util::Fail("websocket: not a websocket handshake"); });
  MemoryContext broken("GET", "/tavrin/v1/internal/websocket");
  serve(broken);
  EXPECT_EQ(broken.ResponseStatus(), 500);
  EXPECT_NE(broken.Body().find("An error occurred. Check the application logs for details."), std::string::npos);

  // The hand-off: the handler returns before the socket is there; the
  // exchange then runs on its own.
  std::move_only_function<void(util::Result<std::unique_ptr<wshttp::WebSocket>>)> later;
  f.server->SetUpgradeFunc([&](webctx::Context&, auto done) -> util::Status {
    // Keeps the completion callback instead of calling it, so the request ends while the upgrade
    // is still pending.
    later = std::move(done);
    return util::Ok();
  });
  MemoryContext good("GET", "/tavrin/v1/internal/websocket");
  serve(good);
  ASSERT_TRUE(later);
  auto [a, b] = testsupport::NewMemSocketPair(f.io);
  // Completes the upgrade by hand; from here the server's side of the exchange starts and the peer
  // can read its challenge.
  later(std::move(a));
  RawPeer peer(std::move(b));
  ASSERT_TRUE(Authenticate(peer, "s1", "secret"));
  ASSERT_TRUE(f.WaitConnected(1));
  EXPECT_TRUE(f.server->IsConnected("s1"));
}

// The exchanges are coroutines that outlive a destroyed messenger: what
// reaches them afterwards finds the connection closed, and the destructor
// does not wait out the reply time-out (600 s here).
TEST(Messenger, DestroyedWhileAnAuthenticationWaits) {
  struct Case {
    std::string name;
    bool dialling;  // the messenger's side of the exchange
  };
  std::vector<Case> cases = {
      {"accepting, the sensor not answering the challenge", false},
      {"dialling, the server not answering the response", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    std::unique_ptr<AppMessenger> sensor;
    std::unique_ptr<RawPeer> peer;
    std::promise<void> ended;
    Message late;  // what the silent peer sends once the messenger is gone
    if (!k.dialling) {
      peer = f.Dial("s1");
      auto challenge = peer->Read();
      ASSERT_TRUE(challenge);
      serverChallengeMessage sc;
      ASSERT_TRUE(challenge->UnmarshalMsgJSON(sc));
      // The correct answer, kept back for now: a live messenger would accept it, so its having no
      // effect later is due to the destruction.
      late = NewJSONReplyMessage(*challenge, clientResponseAndChallengeMessage{
                                                 calculateChallengeResponse("s1", sc.ServerChallenge, "secret"), "c"});
    } else {
      auto m = NewMessenger(f.Block("secret"), false, f.io, f.pool);
      ASSERT_TRUE(m);
      sensor = std::move(*m);
      sensor->SetNewClientSocket([&](const wshttp::Config&) -> util::Result<Dialled> {
        auto [a, b] = testsupport::NewMemSocketPair(f.io);
        // The peer plays the server here and keeps end a. The dial runs on the thread that calls
        // ConnectOnce, so peer is set by the time that call returns.
        peer = std::make_unique<RawPeer>(std::move(a));
        return Dialled{std::move(b), "s1"};
      });
      ASSERT_TRUE(sensor->ConnectOnce("server", [&] { ended.set_value(); }));
      peer->Write(NewJSONMessage(std::string(kAuthenticationTopic), serverChallengeMessage{"server-challenge", 600000}));
      auto answer = peer->Read();
      ASSERT_TRUE(answer);
      late = NewJSONReplyMessage(*answer, serverResponseMessage{"any"});
    }
    // A reference to the owning pointer, so the reset below destroys the messenger under test. In
    // the accepting case that leaves f.server null for the fixture's destructor.
    auto& doomed = k.dialling ? sensor : f.server;
    const auto t0 = std::chrono::steady_clock::now();
    doomed.reset();
    // The 10 s bound leaves room for a slow machine and is still far below the 600 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    (void)peer->Send(late);
    EXPECT_FALSE(peer->Read());
    EXPECT_TRUE(peer->Closed());
    // The caller's end callback still runs, after the messenger's part.
    if (k.dialling) {
      EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
  }
}

// The messenger destroyed from its own callbacks, as an owner of many
// dialling messengers does when a connection ends: the destructor must not
// wait for the callback that called it.
TEST(Messenger, DestroyedFromItsOwnCallback) {
  struct Case {
    std::string name;
    bool topic;  // from a topic handler, else from the connect callback
  };
  std::vector<Case> cases = {{"connect callback", false}, {"topic handler", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    std::promise<void> destroyed;
    auto destroy = [&](const ConnectionPtr&) {
      // Runs inside a callback of the messenger being destroyed. A destructor that waited for this
      // callback too would never return, and the promise below would stay unset.
      f.server.reset();
      destroyed.set_value();
    };
    if (k.topic) {
      f.server->AddTopicHandler("t", [destroy](const ConnectionPtr& c, Message) { destroy(c); });
    } else {
      // Takes the place of the fixture's connect callback, so f.connected stays empty in this case
      // and the test waits on the promise instead.
      f.server->SetOnConnect(destroy);
    }
    auto peer = f.Dial("s1");
    ASSERT_TRUE(Authenticate(*peer, "s1", "secret"));
    if (k.topic) {
      Message m;
      m.Topic = "t";
      peer->Write(m);
    }
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(peer->Read());
  }
}

// A handler still running elsewhere keeps the messenger whole: the
// destructor returns only after it.
// An authenticated sensor "s1" that has sent one message of the topic;
// none when it could not connect.
std::unique_ptr<RawPeer> SensorSendingTopic(Fixture& f, const std::string& topic) {
  auto peer = f.Dial("s1");
  // ASSERT can't be used in a function that returns a value, so failure is reported as a null
  // pointer for the caller to assert on.
  if (!Authenticate(*peer, "s1", "secret") || !f.WaitConnected(1)) return nullptr;
  Message m;
  m.Topic = topic;
  peer->Write(m);
  return peer;
}

// Destroyed on the only I/O thread while a handler blocks sending on its
// connection: the close fails the send at once on the closing thread, so
// the destruction's wait for the handler ends.
TEST(Messenger, DestroyedOnTheOnlyIOThreadWhileAHandlerBlocksSending) {
  // With a single I/O thread, the destructor posted below occupies the one thread that could
  // complete socket work, so the blocked send can't rely on another thread to end it.
  Fixture f(1);
  std::promise<void> entered;
  std::promise<util::Result<Message>> sent;
  f.server->AddTopicHandler("t", [&](const ConnectionPtr& c, Message) {
    entered.set_value();
    Message ask;
    ask.Topic = "question";
    sent.set_value(c->SendMessageWithReply(std::move(ask)));
  });
  auto peer = SensorSendingTopic(f, "t");
  ASSERT_NE(peer, nullptr);
  entered.get_future().wait();
  // Once the question has arrived, the handler is known to be blocked waiting for the reply.
  auto question = peer->Read();  // it never answers
  ASSERT_TRUE(question);
  EXPECT_EQ(question->Topic, "question");
  std::promise<void> destroyed;
  boost::asio::post(f.io.Context(), [&] {
    f.server.reset();
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = sent.get_future().get();
  ASSERT_FALSE(r);
  // The send must report the closed socket, which shows that the close ended it and not a
  // time-out.
  EXPECT_TRUE(r.error().Is(ErrClosedSocket)) << r.error().Message();
}

TEST(Messenger, DestructionWaitsForARunningHandler) {
  Fixture f;
  // unique_ptr::reset clears the pointer before it runs the destructor, so f.server is already
  // null while the handler is finishing. The handler reaches the messenger through this raw
  // pointer instead.
  AppMessenger* server = f.server.get();
  std::promise<void> entered, release;
  server->AddTopicHandler("t", [&](const ConnectionPtr&, Message) {
    entered.set_value();
    release.get_future().wait();
    // Stopped but not gone yet (the sanitizer reports this otherwise).
    (void)server->GetRemoteIdentities();
  });
  auto peer = SensorSendingTopic(f, "t");
  ASSERT_NE(peer, nullptr);
  entered.get_future().wait();
  // Destroys on another thread, because the destructor blocks until the test releases the handler
  // further down.
  auto destroying = std::async(std::launch::async, [&] { f.server.reset(); });
  // A time-out is the wanted result: after 300 ms the destructor must still be waiting for the
  // handler.
  EXPECT_EQ(destroying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(destroying.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace tavrin::messaging::imp
