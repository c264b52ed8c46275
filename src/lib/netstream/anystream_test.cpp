#include "lib/netstream/anystream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::netstream {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Two connected unix-socket streams on one io_context; Run drives the
// coroutines given to Spawn until they are done.
class AnyStreamTest : public ::testing::Test {
 protected:
  AnyStreamTest() {
    Local::socket a(ioc_), b(ioc_);
    asio::local::connect_pair(a, b);
    a_ = AnyStream::Unix(std::move(a));
    b_ = AnyStream::Unix(std::move(b));
  }
  template <class F>
  void Spawn(F f) {
    asio::co_spawn(ioc_, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void Run() { ioc_.run(); }

  asio::io_context ioc_;
  std::optional<AnyStream> a_, b_;
};

// A server and a client TLS context on one self-signed certificate, the
// client verifying the server's.
struct TlsContexts {
  TlsContexts() {
    auto cert = testing::MakeSelfSignedCert(dir.path());
    server.use_certificate_chain_file(cert.cert.string());
    server.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    client.load_verify_file(cert.cert.string());
    client.set_verify_mode(asio::ssl::verify_peer);
  }
  testing::TempDir dir;
  asio::ssl::context server{asio::ssl::context::tls_server}, client{asio::ssl::context::tls_client};
};

TEST_F(AnyStreamTest, ScatteredBuffersBeyondTheLimitArriveWhole) {
  // More buffers than one operation carries, empty ones among them: the
  // composed read and write go on with the rest until every byte is moved.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "piece-" + std::to_string(i) + ";";
  std::vector<asio::const_buffer> out;
  for (size_t off = 0; off < text.size(); off += 7) {
    out.push_back(asio::buffer(text.data() + off, std::min<size_t>(7, text.size() - off)));
    out.push_back(asio::const_buffer());
  }
  std::string got(text.size(), '\0');
  std::vector<asio::mutable_buffer> in;
  for (size_t off = 0; off < got.size(); off += 5) {
    in.push_back(asio::mutable_buffer());
    in.push_back(asio::buffer(got.data() + off, std::min<size_t>(5, got.size() - off)));
  }
  ASSERT_GT(out.size(), 2 * MutableBuffers::kMax);
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*a_, out, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, text.size());
  });
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read(*b_, in, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, text.size());
  });
  Run();
  EXPECT_EQ(got, text);
}

TEST_F(AnyStreamTest, ExpiryFailsThePendingReadAndClosesTheSocket) {
  Spawn([&]() -> asio::awaitable<void> {
    a_->ExpiresAfter(std::chrono::milliseconds(20));
    std::array<char, 16> buf;
    auto [ec, n] = co_await a_->async_read_some(asio::buffer(buf), kTuple);
    EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
    EXPECT_FALSE(a_->IsOpen());
  });
  Run();
}

TEST_F(AnyStreamTest, ClearedExpiriesLetOperationsWaitAndASetOneStillCuts) {
  // A stream whose expiry was cleared reads and writes past the moment the
  // old one named; an expiry set again afterwards still fails the read it
  // guards, under every way of setting one.
  using namespace std::chrono_literals;
  enum class Set { kAfter, kAt };
  for (Set set : {Set::kAfter, Set::kAt}) {
    SCOPED_TRACE(set == Set::kAfter ? "ExpiresAfter" : "ExpiresAt");
    Local::socket a(ioc_), b(ioc_);
    asio::local::connect_pair(a, b);
    a_ = AnyStream::Unix(std::move(a));
    b_ = AnyStream::Unix(std::move(b));
    auto expire = [&](std::chrono::milliseconds d) {
      if (set == Set::kAfter)
        a_->ExpiresAfter(d);
      else
        a_->ExpiresAt(std::chrono::steady_clock::now() + d);
    };
    bool cut = false;
    Spawn([&]() -> asio::awaitable<void> {
      expire(10ms);
      a_->ExpiresNever();
      asio::steady_timer late(ioc_, 50ms);
      co_await late.async_wait(kTuple);
      auto [wec, wn] = co_await asio::async_write(*a_, asio::buffer(std::string_view("ping")), kTuple);
      EXPECT_FALSE(wec) << wec.message();
      std::array<char, 4> got{};
      auto [rec, rn] = co_await asio::async_read(*a_, asio::buffer(got), kTuple);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(std::string_view(got.data(), rn), "pong");
      expire(20ms);
      auto [tec, tn] = co_await a_->async_read_some(asio::buffer(got), kTuple);
      EXPECT_EQ(tec, boost::beast::error::timeout) << tec.message();
      EXPECT_FALSE(a_->IsOpen());
      cut = true;
    });
    Spawn([&]() -> asio::awaitable<void> {
      std::array<char, 4> got{};
      auto [ec, n] = co_await asio::async_read(*b_, asio::buffer(got), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string_view(got.data(), n), "ping");
      co_await asio::async_write(*b_, asio::buffer(std::string_view("pong")), kTuple);
      // This end stays open: its read ends only when the expiry closes the
      // other end.
      auto [eec, en] = co_await b_->async_read_some(asio::buffer(got), kTuple);
      EXPECT_EQ(eec, asio::error::eof) << eec.message();
    });
    // Bounded: with the second expiry lost both reads would wait for ever.
    ioc_.run_for(10s);
    EXPECT_TRUE(cut);
    ioc_.restart();
  }
}

TEST_F(AnyStreamTest, PlainStreamsRefuseTlsAndConnectOfTheOtherProtocol) {
  EXPECT_FALSE(a_->IsTls());
  EXPECT_EQ(a_->NativeSsl(), nullptr);
  Spawn([&]() -> asio::awaitable<void> {
    auto [hec] = co_await a_->AsyncHandshake(asio::ssl::stream_base::client, kTuple);
    EXPECT_EQ(hec, asio::error::operation_not_supported);
    asio::ip::tcp::resolver::results_type none;
    auto [cec, ep] = co_await a_->AsyncConnect(none, kTuple);
    EXPECT_EQ(cec, asio::error::operation_not_supported);
    // Shutting a plain stream's TLS down has nothing to do.
    auto [sec] = co_await a_->AsyncShutdown(kTuple);
    EXPECT_FALSE(sec);
  });
  Run();
}

// Whether Nagle's algorithm is off on the socket `fd`.
bool NagleOff(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  return on != 0;
}

TEST_F(AnyStreamTest, NoDelayReachesTheTcpSocketUnderEachKind) {
  asio::ip::tcp::acceptor acc(ioc_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS over TCP" : "plain TCP");
    asio::ip::tcp::socket dialed(ioc_);
    dialed.connect(acc.local_endpoint());
    asio::ip::tcp::socket peer = acc.accept();
    const int fd = dialed.native_handle();
    ASSERT_FALSE(NagleOff(fd)) << "a new socket starts with it on";
    AnyStream s = AnyStream::Tcp(std::move(dialed));
    if (tls) s = AnyStream::Tls(std::move(s), ctx);
    s.NoDelay();
    EXPECT_TRUE(NagleOff(fd));
  }
  a_->NoDelay();  // a unix socket has nothing to turn off and does not fail
  EXPECT_TRUE(a_->IsOpen());
}

TEST_F(AnyStreamTest, TlsOverUnixSocketsCarriesDataAndCloseNotify) {
  TlsContexts tls;
  AnyStream server = AnyStream::Tls(std::move(*a_), tls.server);
  AnyStream client = AnyStream::Tls(std::move(*b_), tls.client);
  EXPECT_TRUE(server.IsTls());
  ASSERT_NE(client.NativeSsl(), nullptr);

  std::string got(5, '\0');
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec] = co_await server.AsyncHandshake(asio::ssl::stream_base::server, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    auto [rec, n] = co_await asio::async_read(server, asio::buffer(got), kTuple);
    EXPECT_FALSE(rec) << rec.message();
    // The client's close_notify ends the stream.
    std::array<char, 8> more;
    auto [eec, m] = co_await server.async_read_some(asio::buffer(more), kTuple);
    EXPECT_EQ(eec, asio::error::eof) << eec.message();
    auto [sec] = co_await server.AsyncShutdown(kTuple);
    EXPECT_FALSE(sec) << sec.message();
  });
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec] = co_await client.AsyncHandshake(asio::ssl::stream_base::client, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(std::string_view("hello")), kTuple);
    EXPECT_FALSE(wec) << wec.message();
    // Sends close_notify and completes with the server's.
    client.ExpiresAfter(std::chrono::seconds(30));
    auto [sec] = co_await client.AsyncShutdown(kTuple);
    EXPECT_FALSE(sec) << sec.message();
  });
  Run();
  EXPECT_EQ(got, "hello");
}

// A server's TLS stream moved to another context after its handshake, as
// the web server moves a connection from the handshake threads to its I/O
// thread: what the client sent right behind its handshake, before the move,
// arrives, and both ways go on over the moved socket.
TEST_F(AnyStreamTest, RebindMovesATlsSessionToAnotherContext) {
  TlsContexts tls;
  asio::io_context other;
  auto busy = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  asio::ip::tcp::acceptor acc(ioc_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket dialed(ioc_);
  dialed.connect(acc.local_endpoint());
  AnyStream server = AnyStream::Tls(AnyStream::Tcp(acc.accept()), tls.server);
  AnyStream client = AnyStream::Tls(AnyStream::Tcp(std::move(dialed)), tls.client);

  std::string early(5, '\0'), reply(4, '\0');
  bool moved_served = false;
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec] = co_await server.AsyncHandshake(asio::ssl::stream_base::server, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    // Wait for the client's early bytes to reach the socket or the session.
    asio::steady_timer pause(ioc_, std::chrono::milliseconds(50));
    co_await pause.async_wait(kTuple);
    EXPECT_FALSE(server.Rebind(other.get_executor()));
    EXPECT_TRUE(server.get_executor() == asio::any_io_executor(other.get_executor()));
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          auto [rec, n] = co_await asio::async_read(server, asio::buffer(early), kTuple);
          EXPECT_FALSE(rec) << rec.message();
          auto [wec, m] = co_await asio::async_write(server, asio::buffer(std::string_view("pong")), kTuple);
          EXPECT_FALSE(wec) << wec.message();
          moved_served = true;
        },
        asio::detached);
  });
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec] = co_await client.AsyncHandshake(asio::ssl::stream_base::client, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(std::string_view("early")), kTuple);
    EXPECT_FALSE(wec) << wec.message();
    client.ExpiresAfter(std::chrono::seconds(30));
    auto [rec, m] = co_await asio::async_read(client, asio::buffer(reply), kTuple);
    EXPECT_FALSE(rec) << rec.message();
  });
  Run();
  busy.reset();
  other_thread.join();
  EXPECT_EQ(early, "early");
  EXPECT_EQ(reply, "pong");
  EXPECT_TRUE(moved_served);
  // A unix socket is not moved, and says so.
  EXPECT_EQ(a_->Rebind(other.get_executor()), asio::error::operation_not_supported);
}

// A reply's pieces as the web server writes them: a short head, a body of
// many records (more than a socket buffer holds, so the write waits for the
// reader) and a tail, each byte telling its offset.
std::vector<std::string> ReplyPieces() {
  std::vector<std::string> pieces{std::string(300, '\0'), std::string(1 << 20, '\0'), std::string(5000, '\0')};
  size_t at = 0;
  for (auto& p : pieces)
    for (char& ch : p) ch = static_cast<char>('a' + (at++ * 7) % 26);
  return pieces;
}

TEST_F(AnyStreamTest, WriteAllCarriesEveryByteAndLeavesTheStreamUsable) {
  TlsContexts tls;
  const auto pieces = ReplyPieces();
  std::string whole;
  for (const auto& p : pieces) whole += p;
  for (const bool over_tls : {true, false}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    Local::socket a(ioc_), b(ioc_);
    asio::local::connect_pair(a, b);
    AnyStream server = AnyStream::Unix(std::move(a)), client = AnyStream::Unix(std::move(b));
    if (over_tls) {
      server = AnyStream::Tls(std::move(server), tls.server);
      client = AnyStream::Tls(std::move(client), tls.client);
    }
    std::string got(2 * whole.size() + 5, '\0');
    std::string asked(4, '\0'), answered(2, '\0');
    Spawn([&]() -> asio::awaitable<void> {
      if (over_tls) {
        auto [ec] = co_await server.AsyncHandshake(asio::ssl::stream_base::server, kTuple);
        EXPECT_FALSE(ec) << ec.message();
      }
      // A request read, then two replies written whole, an ordinary write
      // between them, and the next request read and answered the
      // ordinary way: the session carries on after the records made at once.
      auto [rec, rn] = co_await asio::async_read(server, asio::buffer(asked), kTuple);
      EXPECT_FALSE(rec) << rec.message();
      const std::array<asio::const_buffer, 4> out{asio::buffer(pieces[0]), asio::const_buffer(),
                                                  asio::buffer(pieces[1]), asio::buffer(pieces[2])};
      auto [w1, n1] = co_await server.AsyncWriteAll(out, kTuple);
      EXPECT_FALSE(w1) << w1.message();
      EXPECT_EQ(n1, whole.size());
      auto [w2, n2] = co_await asio::async_write(server, asio::buffer(std::string_view("|||||")), kTuple);
      EXPECT_FALSE(w2) << w2.message();
      auto [w3, n3] = co_await server.AsyncWriteAll(asio::buffer(whole), kTuple);
      EXPECT_FALSE(w3) << w3.message();
      EXPECT_EQ(n3, whole.size());
      auto [r2, m2] = co_await asio::async_read(server, asio::buffer(answered), kTuple);
      EXPECT_FALSE(r2) << r2.message();
      auto [w4, n4] = co_await asio::async_write(server, asio::buffer(std::string_view("ok")), kTuple);
      EXPECT_FALSE(w4) << w4.message();
    });
    std::string last(2, '\0');
    Spawn([&]() -> asio::awaitable<void> {
      if (over_tls) {
        auto [ec] = co_await client.AsyncHandshake(asio::ssl::stream_base::client, kTuple);
        EXPECT_FALSE(ec) << ec.message();
      }
      auto [w1, n1] = co_await asio::async_write(client, asio::buffer(std::string_view("GET ")), kTuple);
      EXPECT_FALSE(w1) << w1.message();
      auto [r1, m1] = co_await asio::async_read(client, asio::buffer(got), kTuple);
      EXPECT_FALSE(r1) << r1.message();
      auto [w2, n2] = co_await asio::async_write(client, asio::buffer(std::string_view("hi")), kTuple);
      EXPECT_FALSE(w2) << w2.message();
      auto [r2, m2] = co_await asio::async_read(client, asio::buffer(last), kTuple);
      EXPECT_FALSE(r2) << r2.message();
    });
    Run();
    ioc_.restart();
    EXPECT_EQ(asked, "GET ");
    EXPECT_EQ(answered, "hi");
    EXPECT_EQ(last, "ok");
    ASSERT_EQ(got.size(), 2 * whole.size() + 5);
    EXPECT_TRUE(got.substr(0, whole.size()) == whole) << "the first reply differs";
    EXPECT_EQ(got.substr(whole.size(), 5), "|||||");
    EXPECT_TRUE(got.substr(whole.size() + 5) == whole) << "the second reply differs";
  }
}

TEST_F(AnyStreamTest, WriteAllRefusesMoreBuffersThanItCarries) {
  // Cutting the list as a single write may do would lose the rest here.
  std::vector<std::string> parts(ConstBuffers::kMax + 1, "x");
  std::vector<asio::const_buffer> out;
  for (const auto& p : parts) out.push_back(asio::buffer(p));
  ErrorCode got;
  size_t n = 1;
  Spawn([&]() -> asio::awaitable<void> { std::tie(got, n) = co_await a_->AsyncWriteAll(out, kTuple); });
  Run();
  EXPECT_EQ(got, asio::error::invalid_argument);
  EXPECT_EQ(n, 0u);
  a_->Close();
  std::array<char, 4> rest;
  ErrorCode ec;
  b_->async_read_some(asio::buffer(rest), [&](ErrorCode e, size_t) { ec = e; });
  ioc_.restart();
  Run();
  EXPECT_EQ(ec, asio::error::eof) << "nothing was written";
}

}  // namespace
}  // namespace tavrin::netstream
