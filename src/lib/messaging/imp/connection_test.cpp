#include "lib/messaging/imp/connection.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/messaging/testsupport/memsocket.h"
#include "lib/vxsync/pool.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::messaging::imp {
namespace {

using testsupport::MemSocket;

// Records what a connection hands its owner; topic messages go to `on_topic`
// when set.
class Owner : public ConnectionOwner {
 public:
  std::function<void(const ConnectionPtr&, Message)> on_topic;

  void InvokeTopicHandler(const ConnectionPtr& c, Message m) override {
    if (on_topic) return on_topic(c, std::move(m));
    std::lock_guard g(mu_);
    topics_.push_back(std::move(m));
    cv_.notify_all();
  }
  void OnDisconnect(const ConnectionPtr&) override {
    std::lock_guard g(mu_);
    ++disconnects_;
    cv_.notify_all();
  }
  void OnPing(const ConnectionPtr&) override {
    std::lock_guard g(mu_);
    ++pings_;
    cv_.notify_all();
  }
  void AnswerChallenge(const LinkConnectionPtr&, Message) override {}

  // Waits (a bound only a hang reaches) for n topic messages.
  std::vector<Message> WaitTopics(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return topics_.size() >= n; });
    return topics_;
  }
  size_t TopicCount() {
    std::lock_guard g(mu_);
    return topics_.size();
  }
  bool WaitPings(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pings_ >= n; });
  }
  int Disconnects() {
    std::lock_guard g(mu_);
    return disconnects_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> topics_;
  int disconnects_ = 0, pings_ = 0;
};

// A server-side and a client-side connection joined in memory. Both are
// marked authenticated unless told otherwise, so topic messages reach the
// owners.
struct Link {
  vxsync::IoPool io{2};
  vxsync::BlockingPool pool{8, 256};
  Owner server_owner, client_owner;
  // The owners outlive the connections here.
  std::shared_ptr<Lifetime> server_life = std::make_shared<Lifetime>(), client_life = std::make_shared<Lifetime>();
  MemSocket* server_sock = nullptr;
  MemSocket* client_sock = nullptr;
  LinkConnectionPtr server, client;
  std::promise<void> server_ended, client_ended;
  std::future<void> server_done = server_ended.get_future(), client_done = client_ended.get_future();
  bool started = false;

  explicit Link(ConnectionOptions so = {}, bool authenticated = true) {
    io.Start();
    auto [a, b] = testsupport::NewMemSocketPair(io);
    server_sock = a.get();
    client_sock = b.get();
    so.remote_identity = "s1";
    server = NewConnection(io, pool, std::move(a), so, &server_owner, server_life);
    ConnectionOptions co;
    co.remote_identity = "server";
    co.local_identity = "s1";
    co.is_client = true;
    client = NewConnection(io, pool, std::move(b), co, &client_owner, client_life);
    if (authenticated) {
      server->SetAuthenticated(true);
      client->SetAuthenticated(true);
    }
  }
  void Start() {
    started = true;
    server->Start([this] { server_ended.set_value(); });
    client->Start([this] { client_ended.set_value(); });
  }
  void WaitServerEnded() { ASSERT_EQ(server_done.wait_for(std::chrono::seconds(20)), std::future_status::ready); }
  ~Link() {
    server->Close();
    client->Close();
    if (started) {
      server_done.wait_for(std::chrono::seconds(20));
      client_done.wait_for(std::chrono::seconds(20));
    }
    pool.Stop();
    io.Stop();
    io.Join();
  }
};

Message Topic(std::string topic, std::string body = "") {
  Message m;
  m.Topic = std::move(topic);
  m.Body = std::move(body);
  return m;
}

Message ReplyTo(const Message& to, std::string body) {
  Message m;
  m.ReplyingTo = to.MessageID;
  m.Body = std::move(body);
  return m;
}

TEST(Connection, ConcurrentCallersGetTheirOwnRepliesOutOfOrder) {
  Link link;
  // The sensor answers the second request first.
  std::mutex mu;
  std::vector<Message> got;
  link.client_owner.on_topic = [&](const ConnectionPtr& c, Message m) {
    std::vector<Message> both;
    {
      std::lock_guard g(mu);
      got.push_back(std::move(m));
      if (got.size() < 2) return;
      both = got;
    }
    std::sort(both.begin(), both.end(), [](const Message& a, const Message& b) { return a.MessageID < b.MessageID; });
    ASSERT_TRUE(c->SendMessage(ReplyTo(both[1], "answer " + both[1].Topic)));
    ASSERT_TRUE(c->SendMessage(ReplyTo(both[0], "answer " + both[0].Topic)));
  };
  link.Start();
  auto a = std::async(std::launch::async, [&] { return link.server->SendMessageWithReply(Topic("a")); });
  auto b = std::async(std::launch::async, [&] { return link.server->SendMessageWithReply(Topic("b")); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_EQ(ra->Body, "answer a");
  EXPECT_EQ(rb->Body, "answer b");
  // The first id a connection hands out is 2.
  std::vector<uint64_t> ids = {got[0].MessageID, got[1].MessageID};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(link.server->String(), "s1; pending_replies=0");
}

TEST(Connection, LateReplyFindsNoWaiter) {
  testing::LogCapture logs;
  ConnectionOptions so;
  so.reply_timeout_ms = 50;
  Link link(so);
  std::promise<Message> held;
  link.client_owner.on_topic = [&](const ConnectionPtr&, Message m) { held.set_value(std::move(m)); };
  link.Start();
  auto r = link.server->SendMessageWithReply(Topic("slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeoutExceeded));
  EXPECT_EQ(logs.Matching("Timeout exceeded waiting for replyTo 2").size(), 1u);
  auto m = held.get_future().get();
  ASSERT_TRUE(link.client->SendMessage(ReplyTo(m, "late")));
  EXPECT_TRUE(logs.WaitFor("replyTo 2 but no waiters", 1));
  // The connection goes on.
  link.client_owner.on_topic = [](const ConnectionPtr& c, Message m) { (void)c->SendMessage(ReplyTo(m, "ok")); };
  auto again = link.server->SendMessageWithReply(Topic("fast"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "ok");
}

TEST(Connection, TheQueueHoldsAtMost1024Writes) {
  testing::LogCapture logs;
  Link link;  // not started: nothing leaves the queue
  for (int i = 0; i < 1024; ++i) link.server->AsyncSendMessage(Topic("q"), [](util::Status) {});
  std::promise<util::Status> last;
  link.server->AsyncSendMessage(Topic("q"), [&](util::Status st) { last.set_value(std::move(st)); });
  auto st = last.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClosedSocket));
  EXPECT_EQ(logs.Matching("Write queue full. Message dropped 1026").size(), 1u);
}

TEST(Connection, WriteGivenUpBeforeItBeganIsNeverWritten) {
  ConnectionOptions so;
  so.write_timeout_ms = 200;
  Link link(so);
  link.server_sock->StallWrites(true);
  link.Start();
  std::promise<util::Status> first, second;
  link.server->AsyncSendMessage(Topic("first"), [&](util::Status st) { first.set_value(std::move(st)); });
  auto f = first.get_future();
  // The writer holds "first" (messages queued together leave together, so
  // "second" is sent once "first" is in the socket); "second" waits behind
  // it until its sender gives up.
  ASSERT_TRUE(::tavrin::testing::Eventually([&] { return link.server_sock->StalledWrites() == 1; }));
  link.server->AsyncSendMessage(Topic("second"), [&](util::Status st) { second.set_value(std::move(st)); });
  auto s = second.get_future().get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTimeoutExceeded));
  auto fs = f.get();
  ASSERT_FALSE(fs);
  EXPECT_TRUE(fs.error().Is(ErrTimeoutExceeded));  // its writing had begun: it still goes out

  link.server_sock->StallWrites(false);
  ASSERT_TRUE(link.server->SendMessage(Topic("third")));
  // Each topic message reaches the owner as a task of its own on the
  // handler pool, so two can arrive in either order: what counts is which
  // were delivered. A written "second" would have been read before "third"
  // and its task posted before that one; stopping the pool runs every task
  // already posted, so by then it would have been counted.
  ASSERT_EQ(link.client_owner.WaitTopics(2).size(), 2u);
  link.pool.Stop();
  std::vector<std::string> delivered;
  for (const auto& m : link.client_owner.WaitTopics(2)) delivered.push_back(m.Topic);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "third"}));
}

TEST(Connection, WritesQueuedBehindAWriteLeaveTogetherInTheirOrder) {
  Link link;
  link.server_sock->StallWrites(true);
  link.server->Start([&] { link.server_ended.set_value(); });
  std::vector<std::promise<util::Status>> sent(5);
  auto send = [&](size_t i) {
    link.server->AsyncSendMessage(Topic("t" + std::to_string(i), std::string(i * 100, 'x')),
                                  [&sent, i](util::Status st) { sent[i].set_value(std::move(st)); });
  };
  send(0);
  ASSERT_TRUE(::tavrin::testing::Eventually([&] { return link.server_sock->StalledWrites() == 1; }));
  for (size_t i = 1; i < sent.size(); ++i) send(i);
  link.server_sock->StallWrites(false);
  for (auto& p : sent) {
    auto st = p.get_future().get();
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The first write alone, the four queued behind it in one more.
  EXPECT_EQ(link.server_sock->WriteCalls(), 2u);
  // On the wire, whole and in the order sent.
  for (size_t i = 0; i < sent.size(); ++i) {
    std::promise<util::Result<wshttp::Incoming>> in;
    link.client_sock->AsyncRead([&](util::Result<wshttp::Incoming> r) { in.set_value(std::move(r)); });
    auto got = in.get_future().get();
    ASSERT_TRUE(got) << got.error().Message();
    auto m = DecodeMessagePayload(std::move(got->data));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Topic, "t" + std::to_string(i));
    EXPECT_EQ(m->Body, std::string(i * 100, 'x'));
  }
  link.client->Start([&] { link.client_ended.set_value(); });
  link.started = true;
}

// A run of queued writes that the socket fails: every send of the run
// hears of the failure, none of them success.
TEST(Connection, WriteRunTheSocketFailsFailsEverySendOfIt) {
  testing::LogCapture logs;
  Link link;
  link.server_sock->StallWrites(true);
  link.server->Start([&] { link.server_ended.set_value(); });
  std::vector<std::promise<util::Status>> sent(5);
  // Queued from the connection's own executor, so the writer finds all of
  // them at once when it next looks: one run.
  std::promise<void> queued;
  link.server->Post([&] {
    for (size_t i = 0; i < sent.size(); ++i)
      link.server->AsyncSendMessage(Topic("t" + std::to_string(i)),
                                    [&sent, i](util::Status st) { sent[i].set_value(std::move(st)); });
    queued.set_value();
  });
  queued.get_future().get();
  ASSERT_TRUE(::tavrin::testing::Eventually([&] { return link.server_sock->StalledWrites() == sent.size(); }));
  EXPECT_EQ(link.server_sock->WriteCalls(), 1u);
  (void)link.client_sock->Close();
  for (size_t i = 0; i < sent.size(); ++i) {
    auto f = sent[i].get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    auto st = f.get();
    EXPECT_FALSE(st) << i;
  }
  link.WaitServerEnded();
  link.client->Start([&] { link.client_ended.set_value(); });
  link.started = true;
}

TEST(Connection, ReplyTimeOutsEndOnlyTheCallsLeftUnanswered) {
  testing::LogCapture logs;
  ConnectionOptions so;
  so.reply_timeout_ms = 500;
  Link link(so);
  // The sensor answers only "answered"; the others wait out their time.
  link.client_owner.on_topic = [](const ConnectionPtr& c, Message m) {
    if (m.Topic == "answered") (void)c->SendMessage(ReplyTo(m, "ok"));
  };
  link.Start();
  auto call = [&](const char* topic) {
    return std::async(std::launch::async, [&link, topic] { return link.server->SendMessageWithReply(Topic(topic)); });
  };
  // A call whose time-out never comes fails here instead of hanging: the
  // close releases it.
  auto outcome = [&](std::future<util::Result<Message>>& f) -> std::optional<util::Result<Message>> {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      link.server->Close();
      return std::nullopt;
    }
    return f.get();
  };
  std::vector<std::future<util::Result<Message>>> calls;
  for (const char* topic : {"left1", "answered", "left2", "left3"}) {
    calls.push_back(call(topic));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // their time-outs fall apart
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    auto r = outcome(calls[i]);
    ASSERT_TRUE(r) << "call " << i << " never ended";
    if (i == 1) {
      ASSERT_TRUE(*r) << r->error().Message();
      EXPECT_EQ((*r)->Body, "ok");
    } else {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().Is(ErrTimeoutExceeded)) << r->error().Message();
    }
  }
  EXPECT_EQ(logs.Matching("Timeout exceeded waiting for replyTo").size(), 3u);
  // A later call gets its time-out too, from the same timer armed again.
  auto later = call("left4");
  auto again = outcome(later);
  ASSERT_TRUE(again) << "a later call's time-out never came";
  ASSERT_FALSE(*again);
  EXPECT_TRUE(again->error().Is(ErrTimeoutExceeded));
  EXPECT_EQ(link.server->String(), "s1; pending_replies=0");
}

TEST(Connection, DyingSocketWakesEveryWaiter) {
  testing::LogCapture logs;
  Link link;
  link.server->SetDidConnect(true);
  link.Start();
  std::vector<std::future<util::Result<Message>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return link.server->SendMessageWithReply(Topic("q")); }));
  ASSERT_EQ(link.client_owner.WaitTopics(3).size(), 3u);
  link.client_sock->Close();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosedSocket)) << r.error().Message();
  }
  link.WaitServerEnded();
  EXPECT_EQ(link.server_owner.Disconnects(), 1);
  auto later = link.server->SendMessage(Topic("late"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrClosedSocket));
  EXPECT_EQ(logs.Matching("Failed to get reply message nil").size(), 3u);
}

TEST(Connection, PongsKeepTheLinkAndTheirAbsenceDropsIt) {
  testing::LogCapture logs;
  ConnectionOptions so;
  so.timeout_ms = 1000;  // pings every 500 ms
  Link link(so);
  link.server->SetInConnectionList(true);
  link.Start();
  // A listed connection reports its pongs.
  EXPECT_TRUE(link.server_owner.WaitPings(2));
  // The sensor stops answering: the server drops it after "timeout".
  link.client_sock->SetAutoPong(false);
  link.WaitServerEnded();
  EXPECT_EQ(logs.Matching("NextReader failed: websocket: read: i/o timeout").size(), 1u);
  EXPECT_EQ(link.server_owner.Disconnects(), 0);  // it never connected
}

// A stream that notes its closing.
class Stream : public fileapi::ReadCloser {
 public:
  explicit Stream(std::string s) : r_(std::move(s)) {}
  util::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  util::Status Close() override { return util::Ok(); }

 private:
  fileapi::StringReader r_;
};

TEST(Connection, InboundStreamHoldsTheReaderUntilClosed) {
  testing::LogCapture logs;
  Link link;
  link.Start();
  // A reply nobody waits for: dropped with its stream closed, so reading
  // goes on.
  Message orphan = ReplyTo(Topic("x"), "");
  orphan.ReplyingTo = 99;
  orphan.Stream = std::make_shared<Stream>("lost");
  ASSERT_TRUE(link.client->SendMessage(std::move(orphan)));
  // A text message is skipped.
  link.client_sock->SendText("not a frame");

  Message streamed = Topic("with-stream", "b");
  streamed.Stream = std::make_shared<Stream>("xyz");
  ASSERT_TRUE(link.client->SendMessage(std::move(streamed)));
  ASSERT_TRUE(link.client->SendMessage(Topic("after")));
  auto first = link.server_owner.WaitTopics(1);
  ASSERT_EQ(first[0].Topic, "with-stream");
  EXPECT_EQ(logs.Matching("replyTo 99 but no waiters").size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(link.server_owner.TopicCount(), 1u);  // held back behind the stream
  auto bytes = fileapi::ReadAll(*first[0].Stream);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "xyz");
  ASSERT_TRUE(first[0].Stream->Close());
  auto both = link.server_owner.WaitTopics(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].Topic, "after");
}

TEST(Connection, BeforeAuthentication) {
  testing::LogCapture logs;
  Link link({}, /*authenticated=*/false);
  link.client->SetAuthenticated(true);
  link.Start();
  ASSERT_TRUE(link.client->SendMessage(Topic("early")));
  EXPECT_TRUE(logs.WaitFor("Server dropping message from unauthenticated client", 1));
  EXPECT_EQ(link.server_owner.TopicCount(), 0u);
  // Frames are small before authentication: a larger one ends the link.
  (void)link.client->SendMessage(Topic("big", std::string(kUnauthenticatedReadLimit + 1, 'x')));
  link.WaitServerEnded();
  EXPECT_TRUE(link.server_sock->IsClosed());
}

TEST(Connection, LargeMessagesAfterAuthentication) {
  Link link;
  link.Start();
  std::string body(3 * 64 * 1024 + 17, 'y');
  Message m = Topic("big", body);
  m.Stream = std::make_shared<Stream>(std::string(200000, 'z'));
  ASSERT_TRUE(link.client->SendMessage(std::move(m)));
  auto got = link.server_owner.WaitTopics(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, body);
  auto rest = fileapi::ReadAll(*got[0].Stream);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 200000u);
  (void)got[0].Stream->Close();
}

// The I/O pool can shut down before a closed connection has cleaned up: its
// reader's last completion is then destroyed unrun. What the connection
// holds must go with it, callbacks that hold the connection included (the
// messenger's end callback does), or connection, socket and all leak.
TEST(Connection, ReleasedWhenThePoolShutsDownBeforeItsEnd) {
  // Each case holds the connection from one callback only.
  struct Case {
    std::string name;
    bool end_holds;      // the end callback
    bool reply_pending;  // a reply waiter's
    bool write_queued;   // a queued write's, behind a stalled one
  };
  std::vector<Case> cases = {
      {"the end callback", true, false, false},
      {"a reply awaited", false, true, false},
      {"a write queued", false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::weak_ptr<LinkConnection> gone;
    {
      vxsync::IoPool io{1};
      vxsync::BlockingPool pool{1, 16};
      Owner owner;
      auto life = std::make_shared<Lifetime>();
      io.Start();
      auto [a, peer] = testsupport::NewMemSocketPair(io);
      MemSocket* sock = a.get();
      auto conn = NewConnection(io, pool, std::move(a), {}, &owner, life);
      conn->SetAuthenticated(true);
      if (k.end_holds) {
        conn->Start([conn] {});
      } else {
        conn->Start([] {});
      }
      gone = conn;
      // The reader has read once: it is parked on the next read or about to.
      std::promise<util::Status> written;
      peer->AsyncWrite(wshttp::MessageKind::Binary, EncodeMessagePayload(Topic("t")), true,
                       [&](util::Status st) { written.set_value(std::move(st)); });
      ASSERT_TRUE(written.get_future().get());
      ASSERT_EQ(owner.WaitTopics(1).size(), 1u);
      if (k.reply_pending) conn->AsyncSendMessageWithReply(Topic("ask"), [conn](util::Result<Message>) {});
      if (k.write_queued) {
        sock->StallWrites(true);
        conn->AsyncSendMessage(Topic("held"), [conn](util::Status) {});
        conn->AsyncSendMessage(Topic("queued"), [conn](util::Status) {});
      }
      io.Stop();
      io.Join();
      // Closed with the pool stopped: nothing of the connection runs again.
      conn->Close();
      (void)peer->Close();
      conn.reset();
    }  // the pool's context destroys what it still holds
    EXPECT_TRUE(gone.expired());
  }
}

TEST(Connection, PingPeriod) {
  EXPECT_EQ(PingPeriodMS(239000), 59000);
  EXPECT_EQ(PingPeriodMS(20000), 10000);
  EXPECT_EQ(PingPeriodMS(1001), 500);
}

}  // namespace
}  // namespace tavrin::messaging::imp
