// The TLS stream's own edges: records that arrive in pieces, a peer gone in
// the middle of one, reads and writes of one stream at once, large writes,
// failed verification, and the record buffers given back while idle.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/netstream/anystream.h"
#include "lib/netstream/recordpool.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::netstream::tls_test {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Side = asio::ssl::stream_base;

struct Contexts {
  explicit Contexts(bool trusted = true) {
    auto cert = testing::MakeSelfSignedCert(dir.path());
    server.use_certificate_chain_file(cert.cert.string());
    server.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    if (trusted) {
      client.load_verify_file(cert.cert.string());
    } else {
      auto other = testing::MakeSelfSignedCert(dir.path(), "other");
      client.load_verify_file(other.cert.string());
    }
    client.set_verify_mode(asio::ssl::verify_peer);
  }
  testing::TempDir dir;
  asio::ssl::context server{asio::ssl::context::tls_server}, client{asio::ssl::context::tls_client};
};

// Bytes that tell their offset, so that a lost or moved piece shows.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

// A client and a server TLS stream joined through a relay that passes on
// at most `piece` bytes at a time each way, so that every record (and the
// handshake's) reaches the other side in pieces, and the end of one side's
// data as the end of the other's; with `cut_at` set, the relay closes both
// sides once that many bytes went from client to server.
class TlsStreamTest : public ::testing::Test {
 protected:
  void Join(Contexts& tls, size_t piece) {
    Local::socket c(ioc_), rc(ioc_), rs(ioc_), s(ioc_);
    asio::local::connect_pair(c, rc);
    asio::local::connect_pair(rs, s);
    rc_.emplace(std::move(rc));
    rs_.emplace(std::move(rs));
    client_.emplace(AnyStream::Tls(AnyStream::Unix(std::move(c)), tls.client));
    server_.emplace(AnyStream::Tls(AnyStream::Unix(std::move(s)), tls.server));
    Spawn(Pump(*rc_, *rs_, piece, true));
    Spawn(Pump(*rs_, *rc_, piece, false));
  }
  asio::awaitable<void> Pump(Local::socket& from, Local::socket& to, size_t piece, bool upward) {
    std::array<char, 64 * 1024> buf;
    ErrorCode ignore;
    for (;;) {
      const bool cut = upward && cut_at_ && *cut_at_ == up_;
      if (cut) break;
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), std::min(piece, buf.size())), kTuple);
      if (ec) {
        // The end of one side's data passes on as the end of the other's.
        to.shutdown(asio::socket_base::shutdown_send, ignore);
        co_return;
      }
      if (upward && cut_at_) n = std::min(n, *cut_at_ - up_);
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
      if (upward) up_ += n;
    }
    from.close(ignore);
    to.close(ignore);
  }
  template <class A>
  void Spawn(A a) {
    asio::co_spawn(ioc_, std::move(a), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // Lets the other side's completions run; a bounded number of turns.
  asio::awaitable<void> Settle() {
    for (int i = 0; i < 64 && detail::RecordPool::InUse() > 0; ++i) co_await asio::post(ioc_, asio::use_awaitable);
  }

  asio::io_context ioc_;
  std::optional<Local::socket> rc_, rs_;
  std::optional<AnyStream> client_, server_;
  std::optional<size_t> cut_at_;
  size_t up_ = 0;
};

TEST_F(TlsStreamTest, RecordsInPiecesArriveWholeEitherWay) {
  // A record header split, and more than a small read takes.
  for (const size_t piece : {size_t{3}, size_t{1500}}) {
    SCOPED_TRACE(piece);
    Contexts tls;
    Join(tls, piece);
    const std::string up = Pattern(40000, 1), down = Pattern(20000, 2);
    std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
    Spawn([&]() -> asio::awaitable<void> {
      auto [ec] = co_await server_->AsyncHandshake(Side::server, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      auto [rec, n] = co_await asio::async_read(*server_, asio::buffer(got_up), kTuple);
      EXPECT_FALSE(rec) << rec.message();
      auto [wec, m] = co_await asio::async_write(*server_, asio::buffer(down), kTuple);
      EXPECT_FALSE(wec) << wec.message();
      auto [sec] = co_await server_->AsyncShutdown(kTuple);
      EXPECT_FALSE(sec) << sec.message();
      server_->Close();  // ends the relay
    });
    Spawn([&]() -> asio::awaitable<void> {
      auto [ec] = co_await client_->AsyncHandshake(Side::client, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      auto [wec, m] = co_await asio::async_write(*client_, asio::buffer(up), kTuple);
      EXPECT_FALSE(wec) << wec.message();
      auto [rec, n] = co_await asio::async_read(*client_, asio::buffer(got_down), kTuple);
      EXPECT_FALSE(rec) << rec.message();
      // The server's close_notify, also in pieces, ends the stream cleanly.
      std::array<char, 8> more;
      auto [eec, k] = co_await client_->async_read_some(asio::buffer(more), kTuple);
      EXPECT_EQ(eec, asio::error::eof) << eec.message();
      auto [sec] = co_await client_->AsyncShutdown(kTuple);
      EXPECT_FALSE(sec) << sec.message();
      client_->Close();
    });
    ioc_.run();
    ioc_.restart();
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    EXPECT_EQ(detail::RecordPool::InUse(), 0u);
  }
}

TEST_F(TlsStreamTest, APeerGoneWithoutCloseNotifyIsATruncatedStream) {
  struct Case {
    const char* name;
    size_t into_record;  // bytes of the data record that reach the server; 0: the whole message
  };
  for (const Case& c : {Case{"mid-record", 10}, Case{"between records", 0}}) {
    SCOPED_TRACE(c.name);
    Contexts tls;
    cut_at_.reset();
    up_ = 0;
    Join(tls, 1 << 16);
    const std::string msg = Pattern(5000, 3);
    std::string got(msg.size(), '\0');
    ErrorCode read_ec;
    size_t read_n = 0;
    Spawn([&]() -> asio::awaitable<void> {
      auto [ec] = co_await server_->AsyncHandshake(Side::server, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      // Once the client reads this, every byte of its handshake went by.
      co_await asio::async_write(*server_, asio::buffer(std::string_view("g")), kTuple);
      std::tie(read_ec, read_n) = co_await asio::async_read(*server_, asio::buffer(got), kTuple);
      if (c.into_record == 0) {
        // The whole message, then the end without close_notify.
        EXPECT_FALSE(read_ec) << read_ec.message();
        std::array<char, 8> more;
        std::tie(read_ec, read_n) = co_await server_->async_read_some(asio::buffer(more), kTuple);
      }
      server_->Close();
    });
    Spawn([&]() -> asio::awaitable<void> {
      auto [ec] = co_await client_->AsyncHandshake(Side::client, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      std::array<char, 1> go;
      co_await asio::async_read(*client_, asio::buffer(go), kTuple);
      if (c.into_record > 0) cut_at_ = up_ + c.into_record;
      auto [wec, m] = co_await asio::async_write(*client_, asio::buffer(msg), kTuple);
      if (c.into_record == 0) {
        EXPECT_FALSE(wec) << wec.message();
        client_->Shutdown(asio::socket_base::shutdown_send);
        // Until the server is gone.
        std::array<char, 8> rest;
        co_await client_->async_read_some(asio::buffer(rest), kTuple);
      }
      client_->Close();
    });
    ioc_.run();
    ioc_.restart();
    EXPECT_EQ(read_ec, asio::ssl::error::stream_truncated) << read_ec.message();
    EXPECT_EQ(read_n, 0u);
    if (c.into_record == 0) {
      EXPECT_TRUE(got == msg);
    }
    EXPECT_EQ(detail::RecordPool::InUse(), 0u);
  }
}

TEST_F(TlsStreamTest, BothSidesReadAndWriteAtOnce) {
  // Each side writes more than the sockets hold before reading any: only
  // a read pending beside the write lets either write end.
  Contexts tls;
  Join(tls, 1 << 16);
  const std::string a = Pattern(3 << 20, 4), b = Pattern((2 << 20) + 12345, 5);
  std::string got_a(a.size(), '\0'), got_b(b.size(), '\0');
  int done = 0;
  auto both = [&](AnyStream& s, Side::handshake_type t, const std::string& out, std::string& in) {
    Spawn([&, t]() -> asio::awaitable<void> {
      auto [ec] = co_await s.AsyncHandshake(t, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      Spawn([&]() -> asio::awaitable<void> {
        auto [rec, n] = co_await asio::async_read(s, asio::buffer(in), kTuple);
        EXPECT_FALSE(rec) << rec.message();
        if (++done == 4) {
          server_->Close();  // ends the relay
          client_->Close();
        }
      });
      // Large pieces through write_some and the rest at once.
      const size_t half = out.size() / 2;
      auto [w1, n1] = co_await asio::async_write(s, asio::buffer(out.data(), half), kTuple);
      EXPECT_FALSE(w1) << w1.message();
      auto [w2, n2] = co_await s.AsyncWriteAll(asio::buffer(out.data() + half, out.size() - half), kTuple);
      EXPECT_FALSE(w2) << w2.message();
      EXPECT_EQ(n2, out.size() - half);
      if (++done == 4) {
        server_->Close();
        client_->Close();
      }
    });
  };
  both(*server_, Side::server, a, got_b);
  both(*client_, Side::client, b, got_a);
  ioc_.run();
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

TEST_F(TlsStreamTest, IdleStreamsHoldNoRecordBuffer) {
  Contexts tls;
  Join(tls, 1 << 16);
  // A small message and one of many records, each answered; then both
  // sides wait for the peer with a read pending.
  const std::string big = Pattern(100000, 6);
  std::string small_in(5, '\0'), big_in(big.size(), '\0');
  size_t idle_in_use = 99;
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec] = co_await server_->AsyncHandshake(Side::server, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    co_await asio::async_read(*server_, asio::buffer(small_in), kTuple);
    co_await asio::async_read(*server_, asio::buffer(big_in), kTuple);
    co_await asio::async_write(*server_, asio::buffer(big), kTuple);
    std::array<char, 16> more;
    auto [rec, n] = co_await server_->async_read_some(asio::buffer(more), kTuple);
    EXPECT_EQ(rec, asio::error::eof) << rec.message();
    co_await server_->AsyncShutdown(kTuple);
    server_->Close();  // ends the relay
  });
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec] = co_await client_->AsyncHandshake(Side::client, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    co_await asio::async_write(*client_, asio::buffer(std::string_view("hello")), kTuple);
    co_await asio::async_write(*client_, asio::buffer(big), kTuple);
    std::string back(big.size(), '\0');
    co_await asio::async_read(*client_, asio::buffer(back), kTuple);
    EXPECT_TRUE(back == big);
    co_await Settle();
    idle_in_use = detail::RecordPool::InUse();
    co_await client_->AsyncShutdown(kTuple);
    client_->Close();
  });
  ioc_.run();
  EXPECT_EQ(small_in, "hello");
  EXPECT_TRUE(big_in == big);
  EXPECT_EQ(idle_in_use, 0u) << "buffers held with both sides idle";
}

TEST_F(TlsStreamTest, AnUntrustedServerFailsBothHandshakes) {
  Contexts tls(false);
  Join(tls, 1 << 16);
  ErrorCode client_ec, server_ec;
  Spawn([&]() -> asio::awaitable<void> {
    std::tie(server_ec) = co_await server_->AsyncHandshake(Side::server, kTuple);
    server_->Close();
  });
  Spawn([&]() -> asio::awaitable<void> {
    std::tie(client_ec) = co_await client_->AsyncHandshake(Side::client, kTuple);
    client_->Close();
  });
  ioc_.run();
  EXPECT_EQ(client_ec.category(), asio::error::get_ssl_category()) << client_ec.message();
  EXPECT_NE(client_ec.message().find("certificate verify failed"), std::string::npos) << client_ec.message();
  // The client's alert reached the server before the socket closed.
  EXPECT_EQ(server_ec.category(), asio::error::get_ssl_category()) << server_ec.message();
  EXPECT_EQ(detail::RecordPool::InUse(), 0u);
}

TEST_F(TlsStreamTest, EmptyOperationsCompleteAtOnceWithoutTheSocket) {
  Contexts tls;
  Join(tls, 1 << 16);
  int done = 0;
  bool inline_completion = false;
  client_->async_read_some(asio::mutable_buffer(), [&](ErrorCode ec, size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    ++done;
  });
  client_->async_write_some(asio::const_buffer(), [&](ErrorCode ec, size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    ++done;
  });
  inline_completion = done > 0;
  rc_->close();
  rs_->close();
  ioc_.run();
  EXPECT_FALSE(inline_completion);
  EXPECT_EQ(done, 2);
}

// An io_context destroyed while a write waits inside the stream for the
// socket to take its records (the peer reads nothing) and a read waits for
// the peer: the callers' frames, which own the streams, end with the
// context instead of keeping each other alive through the waiting
// operations.
TEST(TlsStreamEnd, OperationsWaitingWhenTheContextGoesEndWithIt) {
  Contexts tls;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  bool writing = false;
  {
    asio::io_context ioc;
    Local::socket c(ioc), s(ioc);
    asio::local::connect_pair(c, s);
    auto client = std::make_shared<AnyStream>(AnyStream::Tls(AnyStream::Unix(std::move(c)), tls.client));
    auto server = std::make_shared<AnyStream>(AnyStream::Tls(AnyStream::Unix(std::move(s)), tls.server));
    asio::co_spawn(
        ioc,
        [server, token]() -> asio::awaitable<void> {
          co_await server->AsyncHandshake(Side::server, kTuple);
          std::array<char, 16> buf;
          co_await server->async_read_some(asio::buffer(buf), kTuple);  // never answered
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [client, token, &writing]() -> asio::awaitable<void> {
          auto [ec] = co_await client->AsyncHandshake(Side::client, kTuple);
          if (ec) co_return;
          const std::string big = Pattern(32 << 20, 7);
          writing = true;
          co_await asio::async_write(*client, asio::buffer(big), kTuple);  // never taken whole
        },
        asio::detached);
    token.reset();
    while (!writing && ioc.run_one() > 0) {
    }
    ASSERT_TRUE(writing);
    // Let the write fill the socket and wait there.
    for (int i = 0; i < 1000 && ioc.poll() > 0; ++i) {
    }
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired()) << "the frames outlived their io_context";
}

}  // namespace
}  // namespace tavrin::netstream::tls_test
