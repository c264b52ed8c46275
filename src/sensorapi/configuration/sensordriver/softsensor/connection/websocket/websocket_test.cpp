// Conn over a websocket pair held in memory; the test plays the sensor on
// the other end.
#include "sensorapi/configuration/sensordriver/softsensor/connection/websocket/websocket.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "lib/messaging/testsupport/memsocket.h"
#include "lib/vxsync/io.h"
#include "lib/vxsync/pool.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection::websocket {
namespace {

using messaging::wshttp::Incoming;
using messaging::wshttp::MessageKind;

// The fixture holds both ends of the pair and a running read loop. The loop's end callback fulfils
// ended_, and a promise can be fulfilled once, so the tests rely on that callback running a single
// time per connection.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.Start();
    auto [a, b] = messaging::testsupport::NewMemSocketPair(io_);
    peer_ = std::move(b);
    conn_ = std::make_shared<Conn>("inst-1", "uid-1", std::move(a));
    // The callback captures the fixture, so the fixture must outlive the loop.
    conn_->ReadLoop([this] { ended_.set_value(); });
  }
  void TearDown() override {
    (void)conn_->Close();
    ended_f_.wait();  // the loop's last callback has run
    (void)peer_->Close();
  }

  // Turns the asynchronous read into a blocking one. The callback writes to a promise on this
  // stack frame, which stays alive because get() holds the frame until the callback has run. Call
  // it from the test thread: on a pool thread it would block a thread the read may need.
  util::Result<Incoming> PeerRead() {
    std::promise<util::Result<Incoming>> p;
    auto f = p.get_future();
    peer_->AsyncRead([&p](util::Result<Incoming> in) { p.set_value(std::move(in)); });
    return f.get();
  }
  void PeerSend(MessageKind kind, std::string data) {
    std::promise<util::Status> p;
    auto f = p.get_future();
    peer_->AsyncWrite(kind, std::move(data), true, [&p](util::Status st) { p.set_value(std::move(st)); });
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(f.get());
  }
  void Respond(uint64_t id, int status, std::string body) {
    protocol::Response r;
    r.MessageID = id;
    r.StatusCode = status;
    r.body = protocol::BodyOf(std::move(body));
    PeerSend(MessageKind::Binary, *protocol::ReadBody(*r.Encode()));
  }
  // wait_for does not consume the future, so TearDown can wait on it again.
  bool Ended() { return ended_f_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  // Declared first and so destroyed last, after both ends that run on it.
  vxsync::IoPool io_{2};
  std::unique_ptr<messaging::testsupport::MemSocket> peer_;
  std::shared_ptr<Conn> conn_;
  std::promise<void> ended_;
  std::future<void> ended_f_ = ended_.get_future();
};

constexpr auto kWait = std::chrono::seconds(20);

TEST_F(ConnTest, RequestsGoOutAsFramesAndResponsesFindTheirWaiters) {
  EXPECT_EQ(conn_->NextMessageID(), 1u);
  EXPECT_EQ(conn_->NextMessageID(), 2u);
  protocol::Request req;
  req.MessageID = 2;
  req.URL = "/api/version";
  req.Method = "POST";
  req.body = protocol::BodyOf(std::string(200 * 1024, 'x'));  // several pieces of one message
  auto ch1 = conn_->SetReplyChannel(1);
  auto ch2 = conn_->SetReplyChannel(2);
  ASSERT_TRUE(conn_->Write(req));
  auto in = PeerRead();
  ASSERT_TRUE(in);
  protocol::Request got;
  ASSERT_TRUE(got.Decode(std::make_shared<fileapi::StringReader>(in->data)));
  EXPECT_EQ(got.MessageID, 2u);
  EXPECT_EQ(*protocol::ReadBody(got.body), std::string(200 * 1024, 'x'));

  // The replies come in the reverse order of their IDs, so matching them by arrival would hand
  // each waiter the wrong one.
  Respond(2, 201, "two");
  // A text message must neither end the loop nor reach a waiter; the reply to 1, sent after it,
  // shows that the loop went on.
  PeerSend(MessageKind::Text, "ignored");
  Respond(1, 200, "one");
  auto r2 = ch2->Wait(kWait);
  auto r1 = ch1->Wait(kWait);
  ASSERT_EQ(r2.outcome, ReplyChannel::Outcome::Reply);
  ASSERT_EQ(r1.outcome, ReplyChannel::Outcome::Reply);
  EXPECT_EQ(r2.response->StatusCode, 201);
  EXPECT_EQ(*protocol::ReadBody(r1.response->body), "one");
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(ConnTest, UnclaimedAndRepeatedResponsesAreDroppedWithoutStalling) {
  auto gone = conn_->SetReplyChannel(5);
  conn_->ClearReplyChannel(5);
  auto held = conn_->SetReplyChannel(6);
  auto later = conn_->SetReplyChannel(7);
  Respond(5, 200, "nobody waits");
  Respond(6, 200, "first");
  Respond(6, 500, "second, dropped");
  // Sent last, so its arrival shows that the three responses before it have been through the loop.
  Respond(7, 200, "after");
  auto r7 = later->Wait(kWait);
  ASSERT_EQ(r7.outcome, ReplyChannel::Outcome::Reply) << "the loop goes on past both";
  auto r6 = held->Wait(kWait);
  ASSERT_EQ(r6.outcome, ReplyChannel::Outcome::Reply);
  EXPECT_EQ(r6.response->StatusCode, 200);
  // The response to 5 was handled before the one to 7, so a wait of one millisecond is enough to
  // show that the cleared channel got nothing.
  EXPECT_EQ(gone->Wait(std::chrono::milliseconds(1)).outcome, ReplyChannel::Outcome::Timeout);
}

TEST_F(ConnTest, CloseWakesEveryWaiter) {
  std::vector<ReplyChannelPtr> chans;
  for (uint64_t id = 1; id <= 3; ++id) chans.push_back(conn_->SetReplyChannel(id));
  std::vector<std::future<ReplyChannel::Outcome>> waits;
  // A thread may reach Wait before or after the close below; both orders have to end as Closed.
  for (auto& ch : chans) waits.push_back(std::async(std::launch::async, [ch] { return ch->Wait(kWait).outcome; }));
  (void)conn_->Close();
  for (auto& w : waits) EXPECT_EQ(w.get(), ReplyChannel::Outcome::Closed);
  EXPECT_TRUE(conn_->Closed());
  EXPECT_TRUE(Ended());
}

TEST_F(ConnTest, ABrokenFrameEndsTheConnection) {
  auto ch = conn_->SetReplyChannel(1);
  // The length is given because the literal holds NUL bytes, at the first of which a plain C
  // string would end.
  PeerSend(MessageKind::Binary, std::string("\x02\x00\x00\x00\x02{}", 7));
  EXPECT_TRUE(Ended());
  EXPECT_TRUE(conn_->Closed());
  EXPECT_EQ(ch->Wait(kWait).outcome, ReplyChannel::Outcome::Closed);
  protocol::Request req;
  EXPECT_FALSE(conn_->Write(req)) << "writes fail on the closed websocket";
}

// The peer has stopped reading, so a write never completes, and the close
// comes from the only I/O thread, which then waits for the writer (as a
// messenger ending there waits for its handlers): the close itself fails
// the write, and a write after it fails at once.
TEST(ConnClose, CutsAWriteToAPeerThatStoppedReadingFromTheOnlyIOThread) {
  vxsync::IoPool io{1};
  io.Start();
  auto [a, peer] = messaging::testsupport::NewMemSocketPair(io);
  // Has to come before the move into Conn, after which the test has no handle on this end.
  a->StallWrites(true);
  auto conn = std::make_shared<Conn>("inst-1", "uid-1", std::move(a));
  protocol::Request req;
  req.MessageID = conn->NextMessageID();
  req.URL = "/api/configuration";
  req.Method = "PUT";
  req.body = protocol::BodyOf(std::string(300 * 1024, 'x'));
  std::promise<void> writing;
  auto writer = std::async(std::launch::async, [&] {
    writing.set_value();
    return conn->Write(req);
  });
  // This shows that the writer thread has started, not that it is inside Write. If the close wins
  // the race, the write must fail with the same error.
  writing.get_future().wait();
  std::promise<util::Status> written;
  boost::asio::post(io.Context(), [&] {
    (void)conn->Close();
    written.set_value(writer.get());  // holds the only I/O thread
  });
  auto f = written.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "the close left the write waiting";
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(messaging::wshttp::ErrSocketClosed)) << st.error().Message();
  auto again = conn->Write(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(messaging::wshttp::ErrSocketClosed)) << again.error().Message();
  conn.reset();
  (void)peer->Close();
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection::websocket
