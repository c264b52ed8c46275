#include "web/server.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "lib/fileapi/fileapi.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/websocket.h"

namespace tavrin::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs a command to its end: exit status and standard output.
std::pair<int, std::string> RunCmd(std::vector<std::string> args) {
  testing::ChildProcess p({.args = std::move(args)});
  int rc = p.Wait();
  return {rc, p.Stdout() + (rc != 0 ? "\nstderr: " + p.Stderr() : "")};
}

using testing::Gunzip;

// A raw TCP connection for byte-level tests.
class RawConn {
 public:
  // rcvbuf: a small receive buffer, for a client that falls behind a reply;
  // from: the loopback address it connects from.
  explicit RawConn(int port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Whether the last read met the peer's close (not the 5-second limit).
  bool Closed() const { return eof_; }
  void Send(std::string_view s) { (void)!::write(fd_, s.data(), s.size()); }
  // At least n bytes more unless the peer closes first (or 5 s pass).
  std::string ReadAtLeast(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      eof_ = got == 0;
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Everything until the peer closes (or 5 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      eof_ = n == 0;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
};

// A raw connection over TLS (the server's certificate is not checked), for
// clients that stop in the middle of a request.
class TlsConn {
 public:
  explicit TlsConn(int port, const char* from = nullptr)
      : tcp_(port, 0, from), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    // OpenSSL writes with write(2): a server that closed first must fail the
    // write, not end the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_set_fd(ssl_, tcp_.fd());
    ok_ = tcp_.ok() && SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  bool ok() const { return ok_; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      int n = SSL_write(ssl_, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)));
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the peer closes (or 5 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Whether the peer closed the connection (rather than the 5-second limit
  // ending the last read).
  bool Closed() const {
    char c;
    return ::recv(tcp_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  RawConn tcp_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool ok_ = false;
};

// Every case runs over an I/O pool of each layout: one context shared by its
// threads, and one context per thread (each connection kept on one thread).
class ServerTest : public ::testing::TestWithParam<vxsync::IoLayout> {
 protected:
  void SetUp() override {
    io_.Start();
    app_.GET("/json", [](Context& c) { return c.JSON(200, R"({"hello":"world"})"); });
    app_.POST("/echo", [](Context& c) -> util::Status {
      auto body = c.ReadAllBody();
      if (!body) return std::unexpected(body.error());
      c.ResponseHeaders().Set("X-Length", std::to_string(body->size()));
      return c.Blob(200, "application/octet-stream", *body);
    });
    app_.GET("/params/:id", [](Context& c) {
      return c.String(200, c.Param("id") + "|" + c.QueryParam("q") + "|" + c.Cookie("k").value_or("-"));
    });
    app_.GET("/stream", [](Context& c) -> util::Status {
      // 8 MiB in 64 KiB pieces, never held at once.
      std::string piece(64 * 1024, 'x');
      c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
      for (int i = 0; i < 128; ++i)
        if (auto st = c.Write(piece); !st) return st;
      return util::Ok();
    });
    app_.GET("/short", [](Context& c) -> util::Status {
      // Fails after 10 of the 100 bytes it announced.
      c.ResponseHeaders().Set("Content-Length", "100");
      c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
      if (auto st = c.Write(std::string(10, 's')); !st) return st;
      return util::Fail("the source failed");
    });
    app_.GET("/big-text", [](Context& c) { return c.Blob(200, "text/plain", std::string(100000, 'a')); });
    app_.GET("/tiny-text", [](Context& c) { return c.Blob(200, "text/plain", "small"); });
    app_.GET("/binary", [](Context& c) { return c.Blob(200, "application/octet-stream", std::string(100000, 'b')); });
    app_.GET("/conn", [](Context& c) {
      const ConnInfo* ci = Connection(c);
      std::string out = ci ? ci->transport : "none";
      if (ci && ci->tls) out += " " + ci->tls_version;
      if (ci && !ci->peer_chain.empty()) out += " cn=" + ci->peer_chain.front().common_name;
      if (ci && ci->peer_credentials) out += " uid=" + std::to_string(ci->peer_credentials->uid);
      return c.String(200, out);
    });
    app_.GET("/slow", [this](Context& c) {
      slow_started_.set_value();
      release_.get_future().wait();
      return c.String(200, "done");
    });
    app_.Use(Gzip({.min_size = 1024}));
    app_.Use(BodyLimit("1K", [](Context& c) { return c.Path() == "/echo"; }));
  }
  void TearDown() override {
    server_.reset();
    io_.Stop();
    io_.Join();
    handshakes_.Stop();
    handshakes_.Join();
  }
  Server& Srv(ServerOptions o = {}) {
    if (!server_) server_ = std::make_unique<Server>(io_, app_.AsHandler(), o);
    return *server_;
  }
  std::string Url(const Listener& l, std::string_view path) { return "http://" + l.Address() + std::string(path); }
  // The server over TLS on a certificate of its own, its routes added as
  // never blocking answered on the connection's thread, and a client
  // connection to it.
  void ServeTLS(std::optional<Listener>& l, std::unique_ptr<ClientConn>& conn) {
    auto cert = testing::MakeSelfSignedCert(cert_dir_.path(), "a");
    auto tls = NewServerTLS({.cert_file = cert.cert, .key_file = cert.key});
    ASSERT_TRUE(tls) << tls.error().Message();
    ServerOptions o;
    o.never_blocks = [this](const Context& c) { return app_.NeverBlocks(c); };
    auto listener = Srv(o).ListenTCP("127.0.0.1:0", *tls);
    ASSERT_TRUE(listener);
    l = *listener;
    auto ctls = NewClientTLS({.ca_files = {cert.cert.string()}});
    ASSERT_TRUE(ctls);
    auto dialled = ClientConn::Dial(io_, "https://127.0.0.1:" + std::to_string(l->Port()), {.tls = *ctls});
    ASSERT_TRUE(dialled) << dialled.error().Message();
    conn = std::move(*dialled);
  }

  // A TLS listener on a certificate of its own whose handshakes run on the
  // handshake threads, `total` in progress at most, `peer` of one address
  // with `peer_waiting` more of it waiting, a slow one giving back its
  // place after `slow_after`: its port in `port`.
  void ListenBoundedTLS(size_t total, size_t peer, size_t peer_waiting, std::chrono::milliseconds slow_after,
                        int& port) {
    ServerOptions o;
    o.max_handshakes = total;
    o.max_peer_handshakes = peer;
    o.max_peer_waiting = peer_waiting;
    o.handshake_slow_after = slow_after;
    auto cert = testing::MakeSelfSignedCert(cert_dir_.path(), "a");
    auto tls = NewServerTLS({.cert_file = cert.cert, .key_file = cert.key});
    ASSERT_TRUE(tls) << tls.error().Message();
    // On threads of their own: a connection moves to its I/O thread after.
    o.handshake_io = &handshakes_;
    handshakes_.Start();
    auto l = Srv(o).ListenTCP("127.0.0.1:0", *tls);
    ASSERT_TRUE(l);
    port = l->Port();
  }
  // The server's connections once there are `n` of them (or 5 s passed).
  size_t AwaitConnections(size_t n) {
    for (int i = 0; i < 500 && Srv().ActiveConnections() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Srv().ActiveConnections();
  }

  // The TLS handshakes' own threads of the servers that ask for them: made
  // first, so that they go after every connection.
  vxsync::IoPool handshakes_{1, "tls-handshakes"};
  vxsync::IoPool io_{4, "io", GetParam()};
  App app_;
  std::unique_ptr<Server> server_;
  std::promise<void> slow_started_, release_;
  testing::TempDir cert_dir_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, ServerTest,
                         ::testing::Values(vxsync::IoLayout::kShared, vxsync::IoLayout::kPerThread),
                         [](const auto& info) {
                           return info.param == vxsync::IoLayout::kShared ? "SharedContext" : "ContextPerThread";
                         });

TEST_P(ServerTest, OwnClientKeepAliveBodiesAndErrors) {
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  auto conn = ClientConn::Dial(io_, "http://" + l->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  struct Case {
    ClientRequest req;
    int status;
    std::string body;
  };
  std::string big(300000, 'z');
  std::vector<Case> cases = {
      {{.target = "/json"}, 200, R"({"hello":"world"})"},
      {{.target = "/params/a%20b?q=x+y", .headers = {{"Cookie", "k=v; other=1"}}}, 200, "a b|x y|v"},
      {{.method = "POST", .target = "/echo", .body = "hello"}, 200, "hello"},
      {{.method = "POST", .target = "/echo", .body = big, .chunked = true}, 200, big},
      {{.method = "POST", .target = "/json"}, 405, ""},
      {{.target = "/nothing"}, 404, ""},
  };
  for (const auto& tc : cases) {
    auto r = (*conn)->Do(tc.req);
    ASSERT_TRUE(r) << tc.req.target << ": " << r.error().Message();
    EXPECT_EQ(r->status, tc.status) << tc.req.target;
    if (!tc.body.empty()) {
      EXPECT_EQ(r->body, tc.body) << tc.req.target;
    }
    EXPECT_TRUE((*conn)->Open()) << "kept alive after " << tc.req.target;
  }
  // One connection carried all of them.
  EXPECT_EQ(Srv().ActiveConnections(), 1u);
}

TEST_P(ServerTest, LimitsAndMalformedInput) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  // As the body-limit middleware says, "/echo" streams, the rest is bounded
  // before it is read.
  o.body_limit = 1024;
  o.stream_body = [](const Context& c) { return c.Path() == "/echo"; };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  struct Case {
    std::string name, bytes, expect;
  };
  std::vector<Case> cases = {
      {"oversized headers", "GET /json HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"garbage", "\x16\x03\x01 not http\r\n\r\n", "HTTP/1.1 400"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
      {"missing host", "GET /json HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two hosts", "GET /json HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400"},
      {"two hosts, one empty", "GET /json HTTP/1.1\r\nHost: x\r\nHost:\r\n\r\n", "HTTP/1.1 400"},
      {"body over the limit", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413"},
      {"absolute form", "GET http://x/json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "{\"hello\":\"world\"}"},
      {"http/1.0", "GET /json HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
  };
  for (const auto& tc : cases) {
    RawConn c(l->Port());
    ASSERT_TRUE(c.ok());
    c.Send(tc.bytes);
    std::string got = c.ReadAll();
    EXPECT_THAT(got, HasSubstr(tc.expect)) << tc.name;
  }
  // Pipelined requests: the first is answered and the connection closes.
  RawConn c(l->Port());
  c.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\nGET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_EQ(got.find("HTTP/1.1 200"), got.rfind("HTTP/1.1 200")) << got;
}

// Lines longer than one header field can hold (64 KiB) yet within the
// head's limit, in the head or among a chunked body's trailer fields, are
// over the limits all the same: 431, then the connection closes. A line
// below that is served.
TEST_P(ServerTest, HeaderLinesPastWhatAFieldHoldsAre431) {
  ::signal(SIGPIPE, SIG_IGN);  // a server that closes first must fail a write, not end the binary
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string many_lines;
  for (int i = 0; i < 20; ++i) many_lines += "X-" + std::to_string(i) + ": " + std::string(60000, 'm') + "\r\n";
  const struct {
    std::string name, bytes, expect;
  } cases[] = {
      {"a value of 65,535 bytes", "GET /json HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a value of 900,000 bytes", "GET /json HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(900000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a name of 70,000 bytes", "GET /json HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431"},
      {"a head over 1 MiB in lines that fit", "GET /json HTTP/1.1\r\nHost: x\r\n" + many_lines + "\r\n",
       "HTTP/1.1 431"},
      {"a trailer field of 100,000 bytes",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
           std::string(100000, 't') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a value of 60,000 bytes",
       "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& tc : cases) {
    RawConn c(l->Port());
    ASSERT_TRUE(c.ok());
    c.Send(tc.bytes);
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with(tc.expect)) << tc.name << ": " << got.substr(0, 200);
    EXPECT_TRUE(c.Closed()) << tc.name << ": the server did not close";
  }
  // The server goes on serving.
  RawConn after(l->Port());
  after.Send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(after.ReadAll(), HasSubstr("HTTP/1.1 200"));
}

// A body streamed to its handler that stops coming is answered 408, as a
// buffered one is, whether its first bytes came with the head or not.
TEST_P(ServerTest, StalledStreamedBodiesAre408) {
  ServerOptions o;
  o.inactivity_timeout = std::chrono::milliseconds(300);
  o.stream_body = [](const Context& c) { return c.Path() == "/echo"; };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc";
  for (const std::string& sent : {head + "0123456789", head, chunked}) {
    RawConn c(l->Port());
    ASSERT_TRUE(c.ok());
    c.Send(sent);
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << sent << ": " << got;
    EXPECT_TRUE(c.Closed()) << sent;
  }
}

TEST_P(ServerTest, SlowClientsAreCutOff) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(300);
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  RawConn c(l->Port());
  c.Send("GET /json HTTP/1.1\r\nHost:");  // and nothing more
  EXPECT_EQ(c.ReadAll(), "");             // closed by the server, not by the 5 s read limit
  RawConn idle(l->Port());
  idle.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.ReadAll(), HasSubstr("HTTP/1.1 200"));  // then closed when idle
}

// A head that arrives in pieces is read on until it is whole, then answered;
// one whole in the first read, with its body behind it, is answered alike.
TEST_P(ServerTest, HeadsInPiecesAndWhole) {
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  for (const std::vector<std::string_view>& pieces :
       {std::vector<std::string_view>{"GET /json HTTP/1.1\r\nHo", "st: x\r\nConnection: close\r\n", "\r\n"},
        std::vector<std::string_view>{"G", "ET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r", "\n"}}) {
    RawConn c(l->Port());
    ASSERT_TRUE(c.ok());
    for (auto p : pieces) {
      c.Send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(c.ReadAll(), HasSubstr(R"({"hello":"world"})")) << pieces.front();
  }
  RawConn c(l->Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  std::string got = c.ReadAll();
  EXPECT_THAT(got, HasSubstr("X-Length: 5"));
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
}

// A kept-alive connection's deadline moves with each request: requests that
// keep coming, each well within the idle limit, are all answered on the one
// connection long after the first deadline would have passed.
TEST_P(ServerTest, AKeptAliveConnectionOutlivesItsFirstDeadline) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(1);
  o.idle_timeout = std::chrono::seconds(1);
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  RawConn c(l->Port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 12; ++i) {
    c.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.ReadAtLeast(1);
    while (!got.ends_with(R"({"hello":"world"})") && !c.Closed()) got += c.ReadAtLeast(1);
    ASSERT_THAT(got, HasSubstr("HTTP/1.1 200")) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(c.ReadAll(), "");  // then closed once idle
  EXPECT_TRUE(c.Closed());
}

// A reply the client stops reading is cut off once no byte moved for the
// inactivity limit, whether the connection's thread writes it (a
// never-blocking route) or a handler thread streams it.
TEST_P(ServerTest, AReplyTheClientStopsReadingIsCutOff) {
  const std::string big(32 << 20, 'r');
  app_.AddNeverBlocking("GET", "/inline/big", [&big](Context& c) { return c.Blob(200, "application/octet-stream", big); });
  ServerOptions o;
  o.inactivity_timeout = std::chrono::milliseconds(300);
  o.never_blocks = [this](const Context& c) { return app_.NeverBlocks(c); };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  for (std::string_view path : {"/inline/big", "/stream"}) {
    RawConn c(l->Port(), 16 * 1024);
    ASSERT_TRUE(c.ok());
    c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadAtLeast(4096), HasSubstr("HTTP/1.1 200")) << path;
    for (int i = 0; i < 1000 && Srv().ActiveConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Srv().ActiveConnections(), 0u) << path << ": the stalled reply still holds its connection";
  }
  auto ping = Fetch(io_, "GET", Url(*l, "/json"));
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);
}

// Bodies are read by the connection before a handler thread is taken: a
// client that stops half-way or trickles its body costs no handler, even
// with one handler thread for the whole server.
TEST_P(ServerTest, BodiesAreReadBeforeTheHandler) {
  testing::TempDir spool;
  std::atomic<int> handled{0};
  app_.POST("/twice", [&handled](Context& c) -> util::Status {
    ++handled;
    auto first = c.ReadAllBody();
    if (!first) return std::unexpected(first.error());
    if (!c.RewindBody()) return c.String(500, "no rewind");
    auto second = c.ReadAllBody();
    if (!second) return std::unexpected(second.error());
    return c.String(200, util::Sprintf("%d %d %t %d", first->size(), second->size(), *first == *second,
                                       c.BufferedBodySize().value_or(0)));
  });
  ServerOptions o;
  o.handler_threads = 1;
  o.inactivity_timeout = std::chrono::milliseconds(300);
  o.body_memory = 256;  // the fixture's body limit is 1K
  o.spool_dir = spool.path().string();
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);

  for (int i = 0; i < 8; ++i) {
    RawConn c(l->Port());
    c.Send(
        "POST /twice HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
        "{\"user\":\"ab\"");
  }  // closed half-way
  auto ping = Fetch(io_, "GET", Url(*l, "/json"));
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);

  {
    RawConn stalled(l->Port());
    stalled.Send("POST /twice HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_THAT(stalled.ReadAll(), HasSubstr("HTTP/1.1 408 Request Timeout"));
  }
  EXPECT_EQ(handled.load(), 0) << "no handler ran for a body that never came";

  // Small bodies stay in memory, larger ones go to a file nobody can open;
  // either way the handler reads them as often as it likes.
  for (size_t size : {size_t{0}, size_t{100}, size_t{256}, size_t{1000}}) {
    std::string body(size, 'q');
    for (size_t i = 0; i < size; i += 97) body[i] = static_cast<char>('a' + i % 26);
    auto r = Fetch(io_, "POST", Url(*l, "/twice"), {}, body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, util::Sprintf("%d %d true %d", size, size, size));
  }
  EXPECT_EQ(handled.load(), 4);
  EXPECT_TRUE(std::filesystem::is_empty(spool.path())) << "no body file left or ever named";

  // A client in the middle of its body does not hold the drain.
  RawConn half(l->Port());
  half.Send("POST /twice HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  for (int i = 0; i < 500 && Srv().ActiveConnections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Srv().Shutdown(std::chrono::seconds(30)));
}

TEST_P(ServerTest, StreamingAndCompression) {
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto conn = ClientConn::Dial(io_, "http://" + l->Address());
  ASSERT_TRUE(conn);
  auto r = (*conn)->Do({.target = "/stream"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->headers.Get("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(r->body.size(), 8u << 20);

  webctx::Headers gz{{"Accept-Encoding", "gzip, deflate"}};
  auto big = (*conn)->Do({.target = "/big-text", .headers = gz});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->headers.Get("Content-Encoding").value_or(""), "gzip");
  EXPECT_THAT(std::string(big->headers.Get("Vary").value_or("")), HasSubstr("Accept-Encoding"));
  EXPECT_EQ(Gunzip(big->body), std::string(100000, 'a'));
  EXPECT_LT(big->body.size(), 10000u);
  struct Case {
    std::string target;
    webctx::Headers headers;
  };
  for (const Case& tc : std::vector<Case>{{"/tiny-text", gz}, {"/binary", gz}, {"/big-text", {}}}) {
    auto plain = (*conn)->Do({.target = tc.target, .headers = tc.headers});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->headers.Has("Content-Encoding")) << tc.target;
  }
  // Streamed compressed reply.
  auto sgz = (*conn)->Do({.target = "/stream", .headers = {{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(sgz);
  EXPECT_FALSE(sgz->headers.Has("Content-Encoding"));  // octet-stream is not compressible
}

// Routes declared never blocking run on the connection's strand: they answer
// while the only handler thread is taken, and their replies (streamed in
// pieces, compressed, with a length) arrive whole.
TEST_P(ServerTest, NeverBlockingRoutesAnswerWhileTheHandlerPoolIsTaken) {
  app_.AddNeverBlocking("GET", "/inline/json", [](Context& c) { return c.JSON(200, R"({"inline":true})"); });
  app_.AddNeverBlocking("GET", "/inline/stream", [](Context& c) -> util::Status {
    std::string piece(64 * 1024, 'y');
    c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
    for (int i = 0; i < 64; ++i)
      if (auto st = c.Write(piece); !st) return st;
    return util::Ok();
  });
  app_.AddNeverBlocking("GET", "/inline/text", [](Context& c) { return c.Blob(200, "text/plain", std::string(200000, 't')); });
  // Waiting for its own connection's thread would never end: the upgrade is
  // refused instead.
  app_.AddNeverBlocking("GET", "/inline/upgrade", [](Context& c) {
    auto ws = UpgradeWebSocket(c, {});
    return c.String(200, ws ? "upgraded" : ws.error().Message());
  });
  ServerOptions o;
  o.handler_threads = 1;
  o.never_blocks = [this](const Context& c) { return app_.NeverBlocks(c); };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto inflight = std::async(std::launch::async, [&] { return Fetch(io_, "GET", Url(*l, "/slow")); });
  slow_started_.get_future().wait();

  auto json = Fetch(io_, "GET", Url(*l, "/inline/json"));
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, R"({"inline":true})");
  auto conn = ClientConn::Dial(io_, "http://" + l->Address());
  ASSERT_TRUE(conn);
  struct Case {
    std::string target;
    webctx::Headers headers;
    std::string body, encoding;
  };
  for (const Case& tc : std::vector<Case>{
           {"/inline/stream", {}, std::string(64 * 64 * 1024, 'y'), ""},
           {"/inline/text", {}, std::string(200000, 't'), ""},
           {"/inline/text", {{"Accept-Encoding", "gzip"}}, std::string(200000, 't'), "gzip"},
           {"/inline/upgrade",
            {{"Connection", "Upgrade"},
             {"Upgrade", "websocket"},
             {"Sec-WebSocket-Version", "13"},
             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
            "web: blocking call on an I/O thread",
            ""},
           {"/inline/json", {}, R"({"inline":true})", ""},  // the same connection, kept alive
       }) {
    auto r = (*conn)->Do({.target = tc.target, .headers = tc.headers});
    ASSERT_TRUE(r) << tc.target << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << tc.target;
    EXPECT_EQ(r->headers.Get("Content-Encoding").value_or(""), tc.encoding) << tc.target;
    EXPECT_EQ(tc.encoding.empty() ? r->body : Gunzip(r->body), tc.body) << tc.target;
  }
  release_.set_value();
  auto slow = inflight.get();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "done");
}

// Connections go to the least loaded I/O context: with one context per
// thread, the first four take one thread each, every request of a connection
// is served on its thread, and a new connection takes the thread a closed one
// gave up.
TEST_P(ServerTest, ConnectionsSpreadOverTheContextsAndStayOnTheirThread) {
  if (GetParam() != vxsync::IoLayout::kPerThread) GTEST_SKIP() << "only one context: nothing to spread";
  app_.AddNeverBlocking("GET", "/thread", [](Context& c) {
    return c.String(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  ServerOptions o;
  o.never_blocks = [this](const Context& c) { return app_.NeverBlocks(c); };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The thread one connection is served on, asked three times.
  auto thread_of = [](ClientConn& conn) -> std::string {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto r = conn.Do({.target = "/thread"});
      if (!r || r->status != 200) return "failed";
      seen.insert(r->body);
    }
    return seen.size() == 1 ? *seen.begin() : "moved between threads";
  };
  std::vector<std::unique_ptr<ClientConn>> conns;
  std::vector<std::string> threads;
  for (int i = 0; i < 4; ++i) {
    auto c = ClientConn::Dial(io_, "http://" + l->Address());
    ASSERT_TRUE(c) << c.error().Message();
    threads.push_back(thread_of(**c));
    conns.push_back(std::move(*c));
  }
  EXPECT_EQ(std::set<std::string>(threads.begin(), threads.end()).size(), 4u) << ::testing::PrintToString(threads);

  // The second connection ends; once the server has let it go, the next one
  // is served where it was.
  conns[1].reset();
  for (int i = 0; i < 500 && Srv().ActiveConnections() > 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Srv().ActiveConnections(), 3u);
  auto again = ClientConn::Dial(io_, "http://" + l->Address());
  ASSERT_TRUE(again);
  EXPECT_EQ(thread_of(**again), threads[1]);
}

// A reply that ends short of its own length closes the connection, so that
// the client sees a cut body at once instead of waiting for the rest.
TEST_P(ServerTest, AReplyShortOfItsLengthClosesTheConnection) {
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  RawConn raw(l->Port());
  ASSERT_TRUE(raw.ok());
  raw.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("Content-Length: 100\r\n"));
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(10, 's'))) << got;
  EXPECT_TRUE(raw.Closed());
}

// The cap on writing a reply counts from the reply's start, also for a reply
// the handler streams out before it returns.
TEST_P(ServerTest, StreamedReplyUnderAWriteCap) {
  ServerOptions o;
  o.write_timeout = std::chrono::seconds(30);
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto conn = ClientConn::Dial(io_, "http://" + l->Address());
  ASSERT_TRUE(conn);
  auto r = (*conn)->Do({.target = "/stream"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), 8u << 20);
}

// What happened to a reply's body reader, seen from the test.
struct BodyEvents {
  std::atomic<int> reads{0};
  std::atomic<bool> closed{false};
  std::promise<void> gone;
};

// Byte i of a generated body.
char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); }
std::string Pattern(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = PatternByte(i);
  return s;
}

// A body of `length` generated bytes that fails once `fail_at` bytes were
// given, and reports its reads, its close and its end.
class TrackedReader : public fileapi::ReadCloser {
 public:
  TrackedReader(uint64_t length, std::shared_ptr<BodyEvents> ev, std::optional<uint64_t> fail_at = {})
      : length_(length), fail_at_(fail_at), ev_(std::move(ev)) {}
  ~TrackedReader() override { ev_->gone.set_value(); }
  util::Result<size_t> Read(std::span<char> buf) override {
    ++ev_->reads;
    if (fail_at_ && pos_ >= *fail_at_) return util::Fail("the disk went away");
    uint64_t end = std::min(length_, fail_at_.value_or(length_));
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos_));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(pos_ + i);
    pos_ += n;
    return n;
  }
  util::Status Close() override {
    ev_->closed = true;
    return util::Ok();
  }

 private:
  uint64_t length_, pos_ = 0;
  std::optional<uint64_t> fail_at_;
  std::shared_ptr<BodyEvents> ev_;
};

uint64_t QueryNumber(Context& c, std::string_view name, uint64_t otherwise) {
  auto v = c.QueryParam(name);
  return v.empty() ? otherwise : std::stoull(v);
}

// The head of a raw reply and what followed it.
std::pair<std::string, std::string> SplitReply(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return {raw, ""};
  return {raw.substr(0, at + 4), raw.substr(at + 4)};
}

// A body handed over as a reader is sent by the connection after the
// handler: whole with its length and uncompressed, cut (and the connection
// closed) when the reader ends or fails early, not read for HEAD; the
// reader is closed and let go in every case.
TEST_P(ServerTest, ReaderBodiesArePulledByTheConnection) {
  std::mutex mu;
  std::vector<std::shared_ptr<BodyEvents>> events;
  app_.GET("/pull", [&](Context& c) {
    auto ev = std::make_shared<BodyEvents>();
    {
      std::lock_guard lk(mu);
      events.push_back(ev);
    }
    std::optional<uint64_t> fail;
    if (!c.QueryParam("fail").empty()) fail = QueryNumber(c, "fail", 0);
    c.ResponseHeaders().Set("Content-Type", "text/plain");
    return SendReader(c, 200, std::make_unique<TrackedReader>(QueryNumber(c, "n", 0), ev, fail),
                      QueryNumber(c, "size", 0));
  });
  // A reply already written refuses a reader, and lets the reader go.
  auto late = std::make_shared<BodyEvents>();
  std::optional<util::Status> late_result;
  app_.GET("/pull-after-write", [&](Context& c) -> util::Status {
    if (auto st = c.String(200, "written"); !st) return st;
    late_result = SendReader(c, 200, std::make_unique<TrackedReader>(10, late), 10);
    return util::Ok();
  });
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  struct Case {
    std::string name, request;
    uint64_t size;    // the announced length
    uint64_t sent;    // body bytes that arrive
    bool cut;         // the connection closes after them
    bool read;        // the reader was read at all
  };
  const std::string gz = "Accept-Encoding: gzip\r\n";
  std::vector<Case> cases = {
      {"whole", "GET /pull?n=300000&size=300000", 300000, 300000, false, true},
      {"a shorter length", "GET /pull?n=300000&size=1000", 1000, 1000, false, true},
      {"empty", "GET /pull?n=0&size=0", 0, 0, false, false},
      {"HEAD", "HEAD /pull?n=300000&size=300000", 300000, 0, false, false},
      {"ends early", "GET /pull?n=1000&size=5000", 5000, 1000, true, true},
      {"fails after two pieces", "GET /pull?n=300000&size=300000&fail=70000", 300000, 70000, true, true},
  };
  for (const auto& tc : cases) {
    RawConn c(l->Port());
    ASSERT_TRUE(c.ok());
    // The keep-alive case is told by what follows: a second request on the
    // same connection answered, or the connection gone.
    c.Send(tc.request + " HTTP/1.1\r\nHost: x\r\n" + gz + "\r\n");
    std::string raw = c.ReadAtLeast(1);
    while (raw.find("\r\n\r\n") == std::string::npos && !c.Closed()) raw += c.ReadAtLeast(1);
    auto [head, body] = SplitReply(raw);
    if (body.size() < tc.sent) body += c.ReadAtLeast(tc.sent - body.size());
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200")) << tc.name;
    EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(tc.size) + "\r\n")) << tc.name;
    EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Encoding"))) << tc.name;
    EXPECT_EQ(body, Pattern(tc.sent)) << tc.name;
    if (tc.cut) {
      EXPECT_EQ(c.ReadAll(), "") << tc.name;
      EXPECT_TRUE(c.Closed()) << tc.name << ": the connection stays after a cut reply";
    } else {
      c.Send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_THAT(c.ReadAll(), HasSubstr(R"({"hello":"world"})")) << tc.name << ": not kept alive";
    }
    std::shared_ptr<BodyEvents> ev;
    {
      std::lock_guard lk(mu);
      ASSERT_FALSE(events.empty()) << tc.name;
      ev = events.back();
    }
    ASSERT_EQ(ev->gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << tc.name;
    EXPECT_TRUE(ev->closed) << tc.name;
    EXPECT_EQ(ev->reads > 0, tc.read) << tc.name;
  }
  auto again = Fetch(io_, "GET", Url(*l, "/pull-after-write"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, "written");
  ASSERT_TRUE(late_result.has_value());
  EXPECT_TRUE(!*late_result && late_result->error().Is(webctx::ErrCommitted));
  EXPECT_EQ(late->gone.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(late->closed);
}

// A download pulled by the connection holds no handler thread: with one
// handler thread, other requests are answered while the client is behind,
// and the download goes on to the last byte while a request holds the
// thread.
TEST_P(ServerTest, APulledDownloadLeavesTheHandlerThreadFree) {
  testing::TempDir dir;
  const auto path = dir.path() / "image.bin";
  const std::string content = Pattern(16 << 20);
  {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  app_.GET("/file", [&](Context& c) -> util::Status {
    auto f = fileapi::Default()->Open(path.string());
    if (!f) return std::unexpected(f.error());
    c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
    return SendReader(c, 200, std::move(*f), content.size());
  });
  ServerOptions o;
  o.handler_threads = 1;
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  RawConn dl(l->Port(), 16 * 1024);
  ASSERT_TRUE(dl.ok());
  dl.Send("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = dl.ReadAtLeast(100000);  // then the client stops reading

  auto ping = Fetch(io_, "GET", Url(*l, "/json"), {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(ping) << "the only handler thread is held by the download: " << ping.error().Message();
  EXPECT_EQ(ping->status, 200);

  auto inflight = std::async(std::launch::async, [&] { return Fetch(io_, "GET", Url(*l, "/slow")); });
  slow_started_.get_future().wait();
  got += dl.ReadAll();
  EXPECT_TRUE(dl.Closed());
  auto [head, body] = SplitReply(got);
  EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(content.size()) + "\r\n"));
  EXPECT_TRUE(body == content) << "body of " << body.size() << " bytes differs from the file";
  release_.set_value();
  auto slow = inflight.get();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "done");
}

// A client that stops reading in the middle of a download and then closes
// its socket: the connection's write fails, the body is closed and let go,
// and the server goes on serving.
TEST_P(ServerTest, AClientThatStopsReadingThenClosesReleasesTheBody) {
  auto ev = std::make_shared<BodyEvents>();
  constexpr uint64_t kSize = uint64_t{1} << 30;
  app_.GET("/huge", [&](Context& c) { return SendReader(c, 200, std::make_unique<TrackedReader>(kSize, ev), kSize); });
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  {
    RawConn c(l->Port(), 16 * 1024);
    ASSERT_TRUE(c.ok());
    c.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadAtLeast(64 * 1024), HasSubstr("HTTP/1.1 200"));
    // The server fills the socket's buffers, then waits on the client.
    for (int i = 0; i < 1000 && ev->reads < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(ev->reads.load(), 3);
  }  // closed with unread bytes
  ASSERT_EQ(ev->gone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the body is still held after the client went away";
  EXPECT_TRUE(ev->closed);
  EXPECT_LT(static_cast<uint64_t>(ev->reads.load()) * kPullChunk, kSize) << "the whole body was read for no one";
  auto ping = Fetch(io_, "GET", Url(*l, "/json"));
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);
}

TEST_P(ServerTest, CurlPlainTLSWithClientCertificateAndUnixSocket) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  testing::TempDir dir;
  auto ca = testing::MakeCA(dir.path());
  auto srv_cert = testing::MakeSignedCert(dir.path(), "server", ca, "localhost", testing::CertUse::Server);
  auto cli_cert = testing::MakeSignedCert(dir.path(), "client", ca, "sensor-1", testing::CertUse::Client);
  auto tls = NewServerTLS({.cert_file = srv_cert.cert,
                           .key_file = srv_cert.key,
                           .client_auth = ClientAuth::RequireAndVerify,
                           .client_ca_files = {ca.cert.string()}});
  ASSERT_TRUE(tls) << tls.error().Message();
  auto plain = Srv().ListenTCP("127.0.0.1:0");
  auto secure = Srv().ListenTCP("127.0.0.1:0", *tls);
  auto sock = Srv().ListenUnix((dir / "web.sock").string(), 0600);
  ASSERT_TRUE(plain && secure && sock) << (sock ? "" : sock.error().Message());

  auto [rc1, out1] = RunCmd({"curl", "-sS", "--http1.1", Url(*plain, "/json")});
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(out1, R"({"hello":"world"})");
  auto [rc2, out2] = RunCmd({"curl", "-sS", "--cacert", ca.cert.string(), "--cert", cli_cert.cert.string(), "--key",
                             cli_cert.key.string(), "https://localhost:" + std::to_string(secure->Port()) + "/conn"});
  EXPECT_EQ(rc2, 0) << out2;
  EXPECT_THAT(out2, HasSubstr("tcp TLSv1.3 cn=sensor-1"));
  // Without the client certificate the handshake fails.
  auto [rc3, out3] = RunCmd(
      {"curl", "-sS", "--cacert", ca.cert.string(), "https://localhost:" + std::to_string(secure->Port()) + "/conn"});
  EXPECT_NE(rc3, 0);
  // TLS 1.1 is refused by the default limits.
  auto [rc4, out4] = RunCmd({"curl", "-sS", "--cacert", ca.cert.string(), "--cert", cli_cert.cert.string(), "--key",
                             cli_cert.key.string(), "--tls-max", "1.1",
                             "https://localhost:" + std::to_string(secure->Port()) + "/conn"});
  EXPECT_NE(rc4, 0);
  auto [rc5, out5] = RunCmd({"curl", "-sS", "--unix-socket", (dir / "web.sock").string(), "http://x/conn"});
  EXPECT_EQ(rc5, 0);
  EXPECT_EQ(out5, "unix uid=" + std::to_string(::getuid()));
  auto [rc6, out6] = RunCmd({"curl", "-sS", "--compressed", "-D", "-", Url(*plain, "/big-text")});
  EXPECT_THAT(out6, HasSubstr("Content-Encoding: gzip"));
  EXPECT_THAT(out6, HasSubstr(std::string(1000, 'a')));
  auto [rc7, out7] = RunCmd({"curl", "-sS", "-H", "Expect: 100-continue", "--data-binary", "@" + srv_cert.cert.string(),
                             Url(*plain, "/echo")});
  EXPECT_EQ(out7, testing::ReadFile(srv_cert.cert));
}

TEST_P(ServerTest, TLSLimitsAndKeyChecks) {
  testing::TempDir dir;
  auto a = testing::MakeSelfSignedCert(dir.path(), "a");
  auto b = testing::MakeSelfSignedCert(dir.path(), "b");
  auto mismatch = NewServerTLS({.cert_file = a.cert, .key_file = b.key});
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Message(), HasSubstr("does not match"));
  EXPECT_FALSE(NewServerTLS({.cert_file = a.cert, .key_file = a.key, .cipher_suites = {"TLS_NO_SUCH_SUITE"}}));
  auto tls = NewServerTLS({.cert_file = a.cert,
                           .key_file = a.key,
                           .max_version = TLSVersion::TLS12,
                           .cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}});
  ASSERT_TRUE(tls) << tls.error().Message();
  auto l = Srv().ListenTCP("127.0.0.1:0", *tls);
  ASSERT_TRUE(l);
  auto ctls = NewClientTLS({.ca_files = {a.cert.string()}});
  ASSERT_TRUE(ctls);
  auto r = Fetch(io_, "GET", "https://127.0.0.1:" + std::to_string(l->Port()) + "/conn", {.tls = *ctls});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "tcp TLSv1.2");
  // A client offering only other suites is refused.
  auto other = NewClientTLS({.ca_files = {a.cert.string()},
                             .max_version = TLSVersion::TLS12,
                             .cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(Fetch(io_, "GET", "https://127.0.0.1:" + std::to_string(l->Port()) + "/conn", {.tls = *other}));
  // A truncated handshake closes the connection and the server goes on.
  {
    RawConn c(l->Port());
    c.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  EXPECT_TRUE(Fetch(io_, "GET", "https://127.0.0.1:" + std::to_string(l->Port()) + "/conn", {.tls = *ctls}));
}

// The TLS handshakes in progress, at most two on the listener and one per
// peer address, with one more of an address waiting: connections that
// have begun no handshake (they send nothing) hold their places.
TEST_P(ServerTest, TLSHandshakesAreBoundedPerAddressAndListener) {
  // Stalled handshakes keep their places here (see the next test).
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenBoundedTLS(2, 1, 1, std::chrono::milliseconds(0), port));
  // A whole exchange over TLS from `from`.
  const auto get = [port](const char* from) {
    TlsConn c(port, from);
    if (!c.ok()) return std::string("no handshake");
    c.Send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.ReadAll();
  };
  const std::string hello = R"({"hello":"world"})";

  auto stalled = std::make_unique<RawConn>(port, 0, "127.0.0.1");
  ASSERT_EQ(AwaitConnections(1), 1u);
  // The address's next one is accepted and waits for the place.
  auto waiting = std::async(std::launch::async, get, "127.0.0.1");
  ASSERT_EQ(AwaitConnections(2), 2u);
  // One more of it is closed at once, without a handshake.
  {
    RawConn refused(port, 0, "127.0.0.1");
    EXPECT_EQ(refused.ReadAll(), "");
    EXPECT_TRUE(refused.Closed());
  }
  // Another address is not held back by them, and its connection, moved
  // after its handshake, knows its TLS session.
  EXPECT_THAT(get("127.0.0.2"), HasSubstr(hello));
  {
    TlsConn c(port, "127.0.0.2");
    ASSERT_TRUE(c.ok());
    c.Send("GET /conn HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), HasSubstr("tcp TLSv1.3"));
  }
  // Two handshakes in progress fill the listener: a new connection waits
  // for a place, whatever its address.
  RawConn other_stalled(port, 0, "127.0.0.3");
  ASSERT_EQ(AwaitConnections(3), 3u);
  auto backlog = std::async(std::launch::async, get, "127.0.0.4");
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(backlog.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The stalled handshake ends: its place goes to the first waiting
  // connection, its address's, and once that one's handshake is done, the
  // next one's turn comes.
  stalled.reset();
  EXPECT_THAT(waiting.get(), HasSubstr(hello));
  EXPECT_THAT(backlog.get(), HasSubstr(hello));
}

// Handshakes whose clients stall give back their places on the listener
// (their addresses' stay taken): with one place, two stalled connections
// of other addresses do not keep a client's from its handshake.
TEST_P(ServerTest, StalledTLSHandshakesGiveBackTheirListenerPlaces) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenBoundedTLS(1, 1, 1, std::chrono::milliseconds(20), port));
  RawConn first(port, 0, "127.0.0.2"), second(port, 0, "127.0.0.3");
  ASSERT_EQ(AwaitConnections(2), 2u);
  // Its address's own bound still holds: one more of the first address
  // waits, and the one after it is closed at once.
  RawConn waits(port, 0, "127.0.0.2");
  ASSERT_EQ(AwaitConnections(3), 3u);
  {
    RawConn refused(port, 0, "127.0.0.2");
    EXPECT_EQ(refused.ReadAll(), "");
    EXPECT_TRUE(refused.Closed());
  }
  TlsConn c(port, "127.0.0.4");
  ASSERT_TRUE(c.ok());
  c.Send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.ReadAll(), HasSubstr(R"({"hello":"world"})"));
}

// Replies over TLS of one record, of just more than one and of many, from
// the connection's thread and from a handler thread, each whole and in
// order on one kept-alive connection.
TEST_P(ServerTest, TLSRepliesOfManyRecordsArriveWhole) {
  app_.AddNeverBlocking("GET", "/inline/pattern/:n", [](Context& c) {
    return c.Blob(200, "application/octet-stream", Pattern(std::stoull(c.Param("n"))));
  });
  app_.GET("/pattern/:n", [](Context& c) {
    return c.Blob(200, "application/octet-stream", Pattern(std::stoull(c.Param("n"))));
  });
  std::optional<Listener> l;
  std::unique_ptr<ClientConn> conn;
  ASSERT_NO_FATAL_FAILURE(ServeTLS(l, conn));
  for (const char* route : {"/inline/pattern/", "/pattern/"})
    for (uint64_t n : {uint64_t{100}, uint64_t{16 * 1024}, uint64_t{16 * 1024 + 1}, uint64_t{300000}}) {
      auto r = conn->Do({.target = route + std::to_string(n)});
      ASSERT_TRUE(r) << route << n << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == Pattern(n)) << route << n << ": " << r->body.size() << " bytes differ";
    }
}

// A body made once and shared by every reply goes out from where it lies
// when it is the whole body, and is gathered like any write when other bytes
// come before or after it or the server compresses it; the same on the
// connection's thread and from a handler thread, over TLS.
TEST_P(ServerTest, SharedBodiesArriveWholeInEveryForm) {
  const auto big = std::make_shared<const std::string>(Pattern(300000));
  const auto small = std::make_shared<const std::string>(Pattern(100));
  auto shared = [&](Context& c) -> util::Status {
    const auto& body = c.QueryParam("size") == "small" ? small : big;
    c.ResponseHeaders().Set("Content-Type", c.QueryParam("type").empty() ? "application/octet-stream" : "text/plain");
    if (!c.QueryParam("before").empty())
      if (auto st = c.Write(c.QueryParam("before")); !st) return st;
    if (auto st = WriteShared(c, body); !st) return st;
    return c.Write(c.QueryParam("after"));
  };
  app_.AddNeverBlocking("GET", "/inline/shared", shared);
  app_.GET("/shared", shared);
  std::optional<Listener> l;
  std::unique_ptr<ClientConn> conn;
  ASSERT_NO_FATAL_FAILURE(ServeTLS(l, conn));
  struct Case {
    std::string query;
    bool gzip;
    std::string want;
    bool length;  // sent with its length (gathered beyond the write buffer: chunked)
  };
  const std::vector<Case> cases{
      {"", false, *big, true},
      {"size=small", false, *small, true},
      {"before=head-", false, "head-" + *big, false},
      {"after=-tail", false, *big + "-tail", false},
      {"size=small&before=a&after=b", false, "a" + *small + "b", true},
      {"type=text", true, *big, false},             // compressed by the server
      {"type=text&size=small", true, *small, true},  // under the size compression starts at
  };
  for (const char* route : {"/inline/shared", "/shared"})
    for (const auto& tc : cases) {
      const std::string target = std::string(route) + "?" + tc.query;
      webctx::Headers h;
      if (tc.gzip) h.Set("Accept-Encoding", "gzip");
      auto r = conn->Do({.target = target, .headers = h});
      ASSERT_TRUE(r) << target << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200) << target;
      const bool compressed = r->headers.Get("Content-Encoding").value_or("") == "gzip";
      EXPECT_EQ(compressed, tc.gzip && tc.want.size() >= 1024) << target;
      const std::string body = compressed ? Gunzip(r->body) : r->body;
      EXPECT_TRUE(body == tc.want) << target << ": " << body.size() << " bytes, " << tc.want.size() << " wanted";
      if (tc.length) {
        EXPECT_EQ(r->headers.Get("Content-Length").value_or(""), std::to_string(tc.want.size())) << target;
      }
      auto head = conn->Do({.method = "HEAD", .target = target});
      ASSERT_TRUE(head) << target << ": " << head.error().Message();
      EXPECT_EQ(head->headers.Get("Content-Length").value_or(""), std::to_string(tc.want.size())) << target;
      EXPECT_TRUE(head->body.empty()) << target;
    }

  // Requests sent before the reply are not served: the first is answered
  // whole, then the connection ends (read to its end here: nothing more).
  for (const char* route : {"/inline/shared", "/shared"}) {
    TlsConn raw(l->Port());
    ASSERT_TRUE(raw.ok());
    const std::string get = "GET " + std::string(route) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    raw.Send(get + get);
    auto [head, body] = SplitReply(raw.ReadAll());
    EXPECT_THAT(head, HasSubstr("Content-Length: 300000\r\n")) << route;
    EXPECT_TRUE(body == *big) << route << ": " << body.size() << " bytes";
  }
}

// A reply header cannot carry a line its handler did not mean: CR, LF and
// NUL in a value become blanks, a name that is not a token is left out.
TEST_P(ServerTest, ReplyHeadersCarryNoInjectedLines) {
  app_.GET("/headers", [](Context& c) {
    c.ResponseHeaders().Set("X-Value", std::string("a\r\nSet-Cookie: x=1\nb\0c", 22));
    c.ResponseHeaders().Set("X-Plain", "kept as it is");
    c.ResponseHeaders().Set("Bad Name", "dropped");
    c.ResponseHeaders().Set("X-Ends", "cut\r\n");
    return c.String(200, "ok");
  });
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  RawConn raw(l->Port());
  raw.Send("GET /headers HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto [head, body] = SplitReply(raw.ReadAll());
  EXPECT_THAT(head, HasSubstr("\r\nX-Value: a  Set-Cookie: x=1 b c\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Plain: kept as it is\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Ends: cut  \r\n"));
  EXPECT_THAT(head, Not(HasSubstr("\r\nSet-Cookie")));
  EXPECT_THAT(head, Not(HasSubstr("dropped")));
  EXPECT_EQ(body, "ok");
}

TEST_P(ServerTest, HeadersChangedAfterTheCommitAreNotSent) {
  // However a handler changes its reply's headers once they are committed
  // (set, added, removed; before its body, after it, after a flush), the
  // reply carries them as they were at the commit, on the handler pool and
  // on the connection's thread alike; middleware reading them afterwards
  // sees them as committed.
  using Late = std::function<util::Status(Context&)>;
  auto change = [](Context& c) {
    c.ResponseHeaders().Set("X-Kept", "after");
    c.ResponseHeaders().Add("X-Late", "1");
    c.ResponseHeaders().Del("X-Gone");
  };
  struct Case {
    std::string name;
    Late handler;
    bool chunked;
  };
  const std::vector<Case> cases{
      {"after-write",
       [change](Context& c) {
         auto st = c.JSON(200, R"({"a":1})");
         change(c);
         return st;
       },
       false},
      {"between-writes",
       [change](Context& c) -> util::Status {
         c.ResponseHeaders().Set("Content-Type", "application/json");
         if (auto st = c.WriteHeader(200); !st) return st;
         change(c);
         return c.Write(R"({"a":1})");
       },
       false},
      {"after-flush",
       [change](Context& c) -> util::Status {
         c.ResponseHeaders().Set("Content-Type", "application/json");
         if (auto st = c.Write(R"({"a")"); !st) return st;
         if (auto st = Flush(c); !st) return st;
         change(c);
         return c.Write(R"(:1})");
       },
       true},
  };
  std::mutex mu;
  std::vector<std::string> seen;  // the Content-Type middleware read after the handler
  app_.Use([&](Handler next) -> Handler {
    return [&, next](Context& c) -> util::Status {
      if (!c.Path().starts_with("/late/")) return next(c);
      c.ResponseHeaders().Set("X-Kept", "before");
      c.ResponseHeaders().Set("X-Gone", "still here");
      auto st = next(c);
      const Context& done = c;
      std::lock_guard lk(mu);
      seen.push_back(std::string(done.ResponseHeaders().Get("Content-Type").value_or("-")) + " " +
                     std::string(done.ResponseHeaders().Get("X-Kept").value_or("-")));
      return st;
    };
  });
  for (const Case& tc : cases) {
    app_.GET("/late/pool/" + tc.name, tc.handler);
    app_.AddNeverBlocking("GET", "/late/inline/" + tc.name, tc.handler);
  }
  ServerOptions o;
  o.never_blocks = [this](const Context& c) { return app_.NeverBlocks(c); };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  for (const Case& tc : cases)
    for (std::string where : {"pool", "inline"}) {
      SCOPED_TRACE(where + "/" + tc.name);
      RawConn raw(l->Port());
      raw.Send("GET /late/" + where + "/" + tc.name + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      auto [head, body] = SplitReply(raw.ReadAll());
      EXPECT_THAT(head, HasSubstr("\r\nX-Kept: before\r\n"));
      EXPECT_THAT(head, HasSubstr("\r\nX-Gone: still here\r\n"));
      EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
      EXPECT_THAT(head, Not(HasSubstr("X-Late")));
      EXPECT_THAT(head, Not(HasSubstr("after")));
      EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, tc.chunked) << head;
      EXPECT_EQ(tc.chunked ? body.find(R"({"a")") != std::string::npos : body == R"({"a":1})", true) << body;
    }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), 2 * cases.size());
  // The middleware changed nothing itself: it reads the handler's late
  // change, which stays in the context, not in the reply.
  for (const auto& s : seen) EXPECT_EQ(s, "application/json after");
}

TEST_P(ServerTest, GracefulShutdownDrainsRequestsInFlight) {
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto idle = ClientConn::Dial(io_, "http://" + l->Address());
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->Do({.target = "/json"}));
  auto inflight = std::async(std::launch::async, [&] { return Fetch(io_, "GET", Url(*l, "/slow")); });
  slow_started_.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return Srv().Shutdown(std::chrono::seconds(10)); });
  // New connections are refused once shutdown began; the idle one is closed.
  for (int i = 0; i < 100 && Fetch(io_, "GET", Url(*l, "/json")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Fetch(io_, "GET", Url(*l, "/json")));
  EXPECT_FALSE((*idle)->Do({.target = "/json"}));
  release_.set_value();
  auto r = inflight.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers.Get("Connection").value_or(""), "close");
  EXPECT_TRUE(stopped.get());  // everything ended by itself
  EXPECT_EQ(Srv().ActiveConnections(), 0u);
  EXPECT_TRUE(Srv().Wait().Is(ErrServerClosed));
}

TEST_P(ServerTest, ShutdownDeadlineClosesStuckRequests) {
  auto l = Srv().ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto inflight = std::async(std::launch::async, [&] { return Fetch(io_, "GET", Url(*l, "/slow")); });
  slow_started_.get_future().wait();
  EXPECT_FALSE(Srv().Shutdown(std::chrono::milliseconds(200)));  // reported as not drained
  EXPECT_FALSE(inflight.get());                                  // the connection was closed under it
  release_.set_value();
}

// A handler's read of a streamed body takes what the connection has for it
// up to the buffer's size, not one piece (a chunk, a TLS record) per read:
// each read is a hand-over to the connection's thread.
TEST_P(ServerTest, AStreamedBodyReadFillsTheBuffer) {
  // PUT: the path the fixture's body limit leaves alone.
  app_.PUT("/echo", [](Context& c) -> util::Status {
    std::string buf(64 * 1024, '\0');
    size_t reads = 0, total = 0;
    for (;;) {
      auto n = c.ReadBody(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      ++reads, total += *n;
    }
    return c.String(200, util::Sprintf("%d reads, %d bytes", reads, total));
  });
  ServerOptions o;
  o.stream_body = [](const Context& c) { return c.Path() == "/echo"; };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string chunked;
  for (int i = 0; i < 15; ++i) chunked += "fa0\r\n" + std::string(4000, 'c') + "\r\n";  // 15 chunks of 4000
  const std::string head = "PUT /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request, want;
  };
  const Case cases[] = {
      {"fifteen chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", "1 reads, 60000 bytes"},
      {"a body over the buffer", head + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b'),
       "2 reads, 70000 bytes"},
      {"an empty body", head + "Content-Length: 0\r\n\r\n", "0 reads, 0 bytes"},
  };
  for (const auto& tc : cases) {
    RawConn c(l->Port());
    ASSERT_TRUE(c.ok());
    c.Send(tc.request);
    const std::string got = c.ReadAll();
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 200")) << tc.name;
    EXPECT_THAT(got, HasSubstr(tc.want)) << tc.name;
  }
}

// A body the handler reads as a stream is cut off when its client stops
// sending for the inactivity time-out, over plain TCP and over TLS alike: the
// handler's read fails as timed out and the connection closes. A client that
// keeps sending in small pieces, each well within the time-out, is served
// however long the whole body takes.
TEST_P(ServerTest, AStalledStreamedBodyIsCutAfterTheInactivityTimeout) {
  std::mutex mu;
  std::promise<std::string> outcome;
  // The path the fixture's body limit leaves alone.
  app_.PUT("/echo", [&](Context& c) -> util::Status {
    std::string buf(64 * 1024, '\0');
    uint64_t total = 0;
    for (;;) {
      auto n = c.ReadBody(buf);
      if (!n) {
        std::lock_guard lk(mu);
        outcome.set_value(util::Sprintf("failed after %d bytes: %s", total, n.error().Message()));
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      total += *n;
    }
    {
      std::lock_guard lk(mu);
      outcome.set_value(util::Sprintf("read %d bytes", total));
    }
    return c.String(200, "stored");
  });
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path(), "web");
  auto tls = NewServerTLS({.cert_file = cert.cert, .key_file = cert.key});
  ASSERT_TRUE(tls) << tls.error().Message();
  ServerOptions o;
  o.stream_body = [](const Context& c) { return c.Path() == "/echo"; };
  o.inactivity_timeout = std::chrono::milliseconds(500);
  auto plain = Srv(o).ListenTCP("127.0.0.1:0");
  auto secure = Srv(o).ListenTCP("127.0.0.1:0", *tls);
  ASSERT_TRUE(plain && secure);

  // More than one read and more than the head's buffer holds.
  const std::string sent(200000, 'u');
  const std::string head = "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  auto next = [&] {
    std::lock_guard lk(mu);
    outcome = {};
    return outcome.get_future();
  };
  auto stall = [&](auto& conn, const char* name) {
    ASSERT_TRUE(conn.ok()) << name;
    auto result = next();
    conn.Send(head + sent);  // and nothing more
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(conn.Closed()) << name << ": the server kept the stalled connection: " << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408")) << name << ": " << reply;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    // (What arrived of a last, partly filled buffer is not handed over.)
    EXPECT_THAT(result.get(), ::testing::MatchesRegex("failed after [0-9]+ bytes: web: reading request body: i/o timeout"))
        << name;
  };
  {
    RawConn c(plain->Port());
    stall(c, "plain");
  }
  {
    TlsConn c(secure->Port());
    stall(c, "TLS");
  }

  // Twelve pieces 100 ms apart: the whole body takes longer than the
  // time-out, no wait between pieces comes near it.
  TlsConn slow(secure->Port());
  ASSERT_TRUE(slow.ok());
  auto result = next();
  constexpr size_t kPiece = 20000;
  slow.Send(util::Sprintf("PUT /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n",
                          12 * kPiece));
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow.Send(std::string(kPiece, 's'));
  }
  EXPECT_THAT(slow.ReadAll(), HasSubstr("stored"));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), util::Sprintf("read %d bytes", 12 * kPiece));
}

// A body must keep coming at the least rate: its reads may wait the grace
// plus one second for each min_body_rate bytes, in all. A client that
// trickles its body (never stalling long enough for the inactivity limit)
// is cut at that point and answered 408, whether the body is read before
// the handler or streamed to it (the handler's read fails as timed out); one
// that keeps above the rate is served however long its body takes.
TEST_P(ServerTest, ABodyBelowTheLeastRateIsCut) {
  std::atomic<int> handled{0};
  std::promise<std::string> streamed;
  app_.POST("/count", [&handled](Context& c) -> util::Status {
    ++handled;
    auto body = c.ReadAllBody();
    if (!body) return std::unexpected(body.error());
    return c.String(200, util::Sprintf("read %d", body->size()));
  });
  app_.PUT("/echo", [&streamed](Context& c) -> util::Status {
    auto body = c.ReadAllBody();
    streamed.set_value(body ? util::Sprintf("read %d", body->size()) : body.error().Message());
    if (!body) return std::unexpected(body.error());
    return c.String(200, "stored");
  });
  ServerOptions o;
  o.stream_body = [](const Context& c) { return c.Path() == "/echo"; };
  o.inactivity_timeout = std::chrono::seconds(10);
  o.body_grace = std::chrono::milliseconds(200);
  o.min_body_rate = 500;
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Pieces of `piece` bytes every 50 ms, until the server closes or `total`
  // bytes went; what came back.
  auto trickle = [&](std::string_view method, std::string_view path, size_t piece, size_t total) {
    RawConn c(l->Port());
    EXPECT_TRUE(c.ok());
    c.Send(util::Sprintf("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n", method, path,
                         total));
    std::string got;
    for (size_t sent = 0; sent < total; sent += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;  // answered, or closed
      c.Send(std::string(piece, 'b'));
    }
    return c.ReadAll();
  };
  // 200 bytes a second: cut once the grace and what the bytes earned are
  // used up, long before the body's 1,000 bytes would have come.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(trickle("POST", "/count", 10, 1000), HasSubstr("HTTP/1.1 408 Request Timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(handled.load(), 0) << "no handler ran for a body that came too slowly";
  EXPECT_THAT(trickle("PUT", "/echo", 10, 1000), HasSubstr("HTTP/1.1 408 Request Timeout"));
  auto outcome = streamed.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "web: reading request body: i/o timeout");
  // 2,000 bytes a second for longer than the grace: served whole.
  EXPECT_THAT(trickle("POST", "/count", 100, 1000), HasSubstr("read 1000"));
  EXPECT_EQ(handled.load(), 1);
}

// A route's own body limit, known from the request's head, holds while the
// body is read: an announced length over it is not read at all, a chunked
// body is refused as soon as it passes the limit, and both are answered 413
// (the handler's answer) while the client may still be sending: the reply
// reaches it before the connection closes. Bodies within the limit pass.
TEST_P(ServerTest, ARouteBodyLimitHoldsWhileTheBodyIsRead) {
  std::atomic<int> handled{0};
  app_.POST("/small", [&handled](Context& c) -> util::Status {
    ++handled;
    auto body = c.ReadAllBody();
    if (!body) return std::unexpected(body.error());
    return c.String(200, util::Sprintf("read %d", body->size()));
  });
  app_.LimitBody("POST", "/small", 100);
  ServerOptions o;
  o.route_body_limit = [this](const Context& c) { return app_.BodyLimit(c); };
  auto l = Srv(o).ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Sends the head, then up to `total` body bytes (chunked unless a length
  // is announced) while watching for the reply; the reply and what was sent.
  auto post = [&](bool chunked, size_t total) {
    RawConn c(l->Port());
    EXPECT_TRUE(c.ok());
    const std::string head = "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    c.Send(head + (chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                           : util::Sprintf("Content-Length: %d\r\n\r\n", total)));
    const std::string piece(16 * 1024, 'c');
    size_t sent = 0;
    for (bool answered = false; !answered && sent < total;) {
      pollfd p{c.fd(), POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      answered = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (answered) break;
      const size_t n = std::min(piece.size(), total - sent);
      const std::string bytes = chunked ? util::Sprintf("%x\r\n", n) + piece.substr(0, n) + "\r\n" : piece.substr(0, n);
      if (::send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) break;
      sent += n;
    }
    if (chunked && sent == total) c.Send("0\r\n\r\n");
    return std::pair(c.ReadAll(), sent);
  };
  {
    auto [reply, sent] = post(false, 64 << 20);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 413")) << "announced over the limit";
    EXPECT_LT(sent, size_t{64} << 20) << "the client was answered before it sent its body";
  }
  {
    auto [reply, sent] = post(true, 64 << 20);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 413")) << "chunked past the limit";
    EXPECT_LT(sent, size_t{64} << 20) << "the body was refused at the limit, not read to its end";
  }
  EXPECT_THAT(post(true, 100).first, HasSubstr("read 100"));
  EXPECT_THAT(post(false, 100).first, HasSubstr("read 100"));
  // Other routes keep the server's limit only.
  auto echo = Fetch(io_, "POST", Url(*l, "/echo"), {}, std::string(5000, 'e'));
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->status, 200);
}

}  // namespace
}  // namespace tavrin::web
