#include "web/websocket.h"

#include <atomic>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/hex.h"
#include "lib/vxsync/pool.h"
#include "testing/process.h"
#include "testing/rawclient.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/router.h"

namespace tavrin::web {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Every case runs over an I/O pool of each layout: one context shared by its
// threads, and one context per thread (each connection kept on one thread).
class WebSocketTest : public ::testing::TestWithParam<vxsync::IoLayout> {
 protected:
  void SetUp() override {
    io_.Start();
    // Echoes every message with its type; "close" ends with code 4000.
    app_.GET("/ws", [this](Context& c) -> util::Status {
      WebSocketOptions o;
      o.read_limit = 1 << 20;
      o.headers.Set("X-Served", "yes");
      auto ws = UpgradeWebSocket(c, o);
      if (!ws) return util::Ok();
      server_negotiated_ = (*ws)->CompressionNegotiated();
      (*ws)->SetPingHandler([this](std::string_view p) { pings_.push_back(std::string(p)); });
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) {
          if (!error_set_.exchange(true)) last_error_.set_value(m.error().Message());
          return util::Ok();
        }
        if (m->data == "close") return (*ws)->Close(4000, "bye");
        if (auto st = (*ws)->Write(m->type, m->data); !st) return util::Ok();
      }
    });
    app_.GET("/plain", [](Context& c) { return c.String(200, "no socket here"); });
    auto l = server_.ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = l->Address();
  }
  void TearDown() override { server_.Close(); }

  // What the handlers write is declared first so that it outlives the
  // server, whose destruction waits for handlers still running.
  std::atomic<bool> server_negotiated_{false};
  std::vector<std::string> pings_;
  std::promise<std::string> last_error_;
  std::atomic<bool> error_set_{false};
  vxsync::IoPool io_{4, "io", GetParam()};
  App app_;
  Server server_{io_, app_.AsHandler()};
  std::string addr_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, WebSocketTest,
                         ::testing::Values(vxsync::IoLayout::kShared, vxsync::IoLayout::kPerThread),
                         [](const auto& info) {
                           return info.param == vxsync::IoLayout::kShared ? "SharedContext" : "ContextPerThread";
                         });

TEST_P(WebSocketTest, OwnClientMessagesControlFramesAndCompression) {
  auto ws = DialWebSocket(io_, "ws://" + addr_ + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE((*ws)->CompressionNegotiated());
  EXPECT_EQ((*ws)->HandshakeHeaders().Get("X-Served").value_or(""), "yes");
  std::string big(200000, 'q');
  struct Case {
    MessageType type;
    std::string data;
  };
  for (const auto& tc : std::vector<Case>{{MessageType::Binary, std::string("\x00\x01\xff", 3)},
                                          {MessageType::Text, "hello"},
                                          {MessageType::Binary, big},
                                          {MessageType::Binary, ""}}) {
    ASSERT_TRUE((*ws)->Write(tc.type, tc.data));
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, tc.type);
    EXPECT_EQ(m->data, tc.data);
  }
  EXPECT_TRUE(server_negotiated_);
  // One message in three pieces.
  {
    auto w = (*ws)->NextWriter(MessageType::Binary);
    ASSERT_TRUE(w->Write("ab"));
    ASSERT_TRUE(w->Write("cd"));
    ASSERT_TRUE(w->Write("ef"));
    ASSERT_TRUE(w->Close());
  }
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "abcdef");
  // A ping reaches the server's handler and its pong ours.
  std::promise<std::string> pong;
  (*ws)->SetPongHandler([&](std::string_view p) { pong.set_value(std::string(p)); });
  ASSERT_TRUE((*ws)->Ping("are-you-there"));
  ASSERT_TRUE((*ws)->Write(MessageType::Text, "after-ping"));
  ASSERT_TRUE((*ws)->Read());  // the pong is seen while reading
  EXPECT_EQ(pong.get_future().get(), "are-you-there");
  EXPECT_THAT(pings_, ::testing::ElementsAre("are-you-there"));
  // The server closes with its code.
  ASSERT_TRUE((*ws)->Write(MessageType::Text, "close"));
  auto end = (*ws)->Read();
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error().Message(), HasSubstr("close 4000 bye"));
  EXPECT_TRUE(end.error().Is(ErrWebSocketClosed));
}

TEST_P(WebSocketTest, DeadlinesLimitsAndRefusals) {
  auto ws = DialWebSocket(io_, "ws://" + addr_ + "/ws", [] {
    DialOptions o;
    o.compression = false;
    return o;
  }());
  ASSERT_TRUE(ws);
  EXPECT_FALSE((*ws)->CompressionNegotiated());
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto r = (*ws)->Read();  // nothing comes
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  // The server sees the socket go.
  auto f = last_error_.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);

  // A message over the server's read limit closes the socket (1009, or a
  // reset while the rest is still being written).
  auto ws2 = DialWebSocket(io_, "ws://" + addr_ + "/ws");
  ASSERT_TRUE(ws2);
  ASSERT_TRUE((*ws2)->Write(MessageType::Binary, std::string(2 << 20, 'x')));
  auto r2 = (*ws2)->Read();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrWebSocketClosed)) << r2.error().Message();

  // No upgrade on a plain route, and a plain request to the socket route.
  auto bad = DialWebSocket(io_, "ws://" + addr_ + "/plain");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("status 200"));
  EXPECT_FALSE(DialWebSocket(io_, "ftp://" + addr_ + "/ws"));
}

// The handshake's key (RFC 6455 §4.2.1): one field, the base64 of 16
// bytes, or 400 and no socket.
TEST_P(WebSocketTest, HandshakeKeyMustBeOneBase64Of16Bytes) {
  const int port = std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str());
  const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string name, keys;  // header lines
    int status;
  };
  const std::vector<Case> cases = {
      {"the RFC's own key", "Sec-WebSocket-Key: " + good + "\r\n", 101},
      {"no key", "", 400},
      {"sent twice", "Sec-WebSocket-Key: " + good + "\r\nSec-WebSocket-Key: " + good + "\r\n", 400},
      {"15 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n", 400},
      {"17 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZXg=\r\n", 400},
      {"not base64", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ!==\r\n", 400},
      {"24 characters, no padding", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZXhh\r\n", 400},
      {"a plain word", "Sec-WebSocket-Key: x\r\n", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::RawClient c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\n" + k.keys + "\r\n"));
    const std::string head = c.ReadHead();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 ")) << head;
    EXPECT_EQ(std::atoi(head.c_str() + 9), k.status) << head;
    if (k.status == 101) {
      EXPECT_THAT(head, HasSubstr("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << "the RFC's accept value";
    }
  }
}

// What the server answers a client's frame that breaks the rules on its
// data (RFC 6455 §7.4.1, §8.1): 1007 for a close reason or a text message
// that is not UTF-8; a close with a good reason is echoed.
TEST_P(WebSocketTest, DataThatIsNotUTF8IsAnswered1007) {
  const int port = std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str());
  // A client's frame: FIN, the opcode, masked with a key that is not zero.
  auto frame = [](unsigned char opcode, std::string payload) {
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    out += static_cast<char>(0x80 | payload.size());
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
  };
  const std::string normal("\x03\xe8", 2);  // 1000
  struct Case {
    std::string name;
    std::vector<std::string> frames;  // sent one byte at a time when split
    bool split;
    int code;
  };
  const std::vector<Case> cases = {
      {"a close reason that is not UTF-8", {frame(0x8, normal + "bad \xff\xfe")}, false, 1007},
      {"the same, in pieces", {frame(0x8, normal + "bad \xff\xfe")}, true, 1007},
      {"a cut sequence", {frame(0x8, normal + "\xe2\x82")}, false, 1007},
      {"after a message", {frame(0x1, "hello"), frame(0x8, normal + "\xc0\xaf")}, false, 1007},
      {"a text message that is not UTF-8", {frame(0x1, "\xff")}, false, 1007},
      {"a good reason", {frame(0x8, normal + "gr\xc3\xbc\xc3\x9f")}, false, 1000},
      {"a good reason, in pieces", {frame(0x8, normal + "gr\xc3\xbc\xc3\x9f")}, true, 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::RawClient c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_THAT(c.ReadHead(), HasSubstr(" 101 "));
    for (const auto& f : k.frames) {
      if (!k.split) {
        ASSERT_TRUE(c.Send(f));
        continue;
      }
      for (char ch : f) {
        ASSERT_TRUE(c.Send(std::string(1, ch)));
        std::this_thread::sleep_for(1ms);
      }
    }
    // Everything until the server closes; its close frame is the last one.
    std::string got;
    for (int i = 0; i < 500 && !c.ClosedByServer(got); ++i) std::this_thread::sleep_for(10ms);
    const auto at = got.rfind(std::string("\x88\x02", 2));
    ASSERT_NE(at, std::string::npos) << util::HexEncode(got);
    ASSERT_GE(got.size(), at + 4);
    EXPECT_EQ((static_cast<unsigned char>(got[at + 2]) << 8) | static_cast<unsigned char>(got[at + 3]), k.code);
  }
}

TEST_P(WebSocketTest, TLSAndServerShutdownClosesSockets) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  auto tls = NewServerTLS({.cert_file = cert.cert, .key_file = cert.key});
  ASSERT_TRUE(tls);
  auto l = server_.ListenTCP("127.0.0.1:0", *tls);
  ASSERT_TRUE(l);
  DialOptions o;
  auto ctls = NewClientTLS({.ca_files = {cert.cert.string()}});
  ASSERT_TRUE(ctls);
  o.tls = *ctls;
  auto ws = DialWebSocket(io_, "wss://127.0.0.1:" + std::to_string(l->Port()) + "/ws", o);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE((*ws)->Connection().tls);
  ASSERT_TRUE((*ws)->Write(MessageType::Binary, "over tls"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "over tls");
  server_.Shutdown(1s);
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto gone = (*ws)->Read();
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(ErrDeadlineExceeded)) << gone.error().Message();
}

TEST_P(WebSocketTest, PythonWebsocketsClient) {
  TAVRIN_REQUIRE_PROGRAM("/usr/bin/python3");
  testing::TempDir dir;
  auto script = dir.Write("client.py", R"(
import asyncio, sys
import websockets

async def main():
    async with websockets.connect(sys.argv[1], compression="deflate", max_size=2**22) as ws:
        out = []
        await ws.send(b"\x00\x01binary")
        out.append(repr(await ws.recv()))
        await ws.send("text")
        out.append(repr(await ws.recv()))
        big = bytes(range(256)) * 4000
        await ws.send(big)
        out.append(str(await ws.recv() == big))
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 5)
        out.append("pong")
        out.append(",".join(e.name for e in ws.extensions))
        await ws.send("close")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            out.append("closed %d %s" % (e.rcvd.code, e.rcvd.reason))
        print("|".join(out))

asyncio.run(main())
)");
  testing::ChildProcess p({.args = {"/usr/bin/python3", script.string(), "ws://" + addr_ + "/ws"}});
  int rc = p.Wait();
  if (rc != 0 && p.Stderr().find("No module named 'websockets'") != std::string::npos) {
    if (testing::PeersRequired()) FAIL() << "python3-websockets is not installed";
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  ASSERT_EQ(rc, 0) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "b'\\x00\\x01binary'|'text'|True|pong|permessage-deflate|closed 4000 bye\n");
}

// The asynchronous forms on both sides: an upgrade handed off so that the
// handler returns at once, reads and writes by callback, a read whose
// deadline moves while it waits, the read limit raised on a socket in use.
TEST(WebSocketAsync, HandOffCallbacksAndMovingDeadlines) {
  vxsync::IoPool io(4);
  io.Start();
  App app;
  std::promise<std::unique_ptr<WebSocket>> accepted;
  std::atomic<bool> handler_returned_first{false};
  std::atomic<bool> handler_done{false};
  app.GET("/ws", [&](Context& c) -> util::Status {
    WebSocketOptions o;
    o.read_limit = 1024;
    auto st = UpgradeWebSocketAsync(c, o, [&](util::Result<std::unique_ptr<WebSocket>> ws) {
      handler_returned_first = handler_done.load();
      if (ws) accepted.set_value(std::move(*ws));
    });
    handler_done = true;
    return st;
  });
  app.GET("/plain", [&](Context& c) -> util::Status {
    auto st = UpgradeWebSocketAsync(c, {}, [](auto) { ADD_FAILURE() << "no socket for a plain request"; });
    EXPECT_FALSE(st);
    return util::Ok();
  });
  Server server(io, app.AsHandler());
  auto l = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // A request that asks for no upgrade gets 400.
  auto plain = Fetch(io, "GET", "http://" + l->Address() + "/plain");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->status, 400);

  auto client = DialWebSocket(io, "ws://" + l->Address() + "/ws");
  ASSERT_TRUE(client) << client.error().Message();
  auto f = accepted.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto ws = f.get();
  // The handshake finished after the handler had returned.
  EXPECT_TRUE(handler_returned_first.load());

  auto read = [&] {
    auto p = std::make_shared<std::promise<util::Result<WebSocketMessage>>>();
    auto fut = p->get_future();
    ws->AsyncRead([p](util::Result<WebSocketMessage> m) { p->set_value(std::move(m)); });
    return fut;
  };
  auto write = [&](WebSocket& on, std::string data, bool fin) {
    std::promise<util::Status> p;
    on.AsyncWrite(MessageType::Binary, std::move(data), fin, [&](util::Status st) { p.set_value(std::move(st)); });
    return p.get_future().get();
  };

  // One message in two asynchronous frames.
  auto first = read();
  ASSERT_TRUE(write(**client, "ab", false));
  ASSERT_TRUE(write(**client, "cd", true));
  auto m = first.get();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "abcd");
  ASSERT_TRUE(write(*ws, "back", true));
  auto back = (*client)->Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "back");

  // Pongs move the deadline of the read that waits. The deadline leaves
  // more than a second beat between pongs, so a loaded machine's slow
  // round trip does not end the read.
  std::atomic<int> pongs{0};
  ws->SetPongHandler([&](std::string_view) {
    ++pongs;
    ws->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
  });
  ws->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
  auto waiting = read();
  // The peer answers pings while it reads: 6 x 300 ms, far past the first
  // deadline.
  auto client_read = std::async(std::launch::async, [&] { return (*client)->Read(); });
  for (int i = 0; i < 6; ++i) {
    std::promise<util::Status> p;
    ws->AsyncPing("", [&](util::Status st) { p.set_value(std::move(st)); });
    ASSERT_TRUE(p.get_future().get());
    std::this_thread::sleep_for(300ms);
  }
  // Far past the first deadline, the read still waits, and gets the next
  // message; the read limit, raised meanwhile, lets a large one through.
  ws->SetReadLimit(1 << 20);
  ASSERT_TRUE((*client)->Write(MessageType::Binary, std::string(100000, 'z')));
  auto late = waiting.get();
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->data.size(), 100000u);
  EXPECT_GE(pongs.load(), 1);
  ASSERT_TRUE(write(*ws, "bye", true));
  auto bye = client_read.get();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, "bye");

  // With no pongs the deadline passes.
  ws->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto dead = read().get();
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Is(ErrDeadlineExceeded)) << dead.error().Message();
  server.Close();
}

TEST(WebSocketAsync, UnixDialRunsTheSocketHookAndTheServerNamesPeers) {
  testing::TempDir dir;
  vxsync::IoPool io(2);
  io.Start();
  std::mutex mu;
  std::vector<std::unique_ptr<WebSocket>> kept;
  App app;
  app.GET("/who", [](Context& c) { return c.String(200, std::string(c.RemoteAddr())); });
  app.GET("/ws", [&](Context& c) -> util::Status {
    return UpgradeWebSocketAsync(c, {}, [&](util::Result<std::unique_ptr<WebSocket>> ws) {
      if (!ws) return;
      (*ws)->AsyncWrite(MessageType::Text, std::string((*ws)->Connection().remote_addr), true, [](auto) {});
      std::lock_guard g(mu);
      kept.push_back(std::move(*ws));
    });
  });
  Server server(io, app.AsHandler());
  auto path = (dir / "s.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_TRUE(server.ServeListener(fd, nullptr, [](int peer) { return "peer-of-" + std::to_string(peer >= 0); }));

  auto who = Fetch(io, "GET", "http://localhost/who", {.unix_socket = path});
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(who->body, "peer-of-1");

  DialOptions o;
  o.unix_socket = path;
  int seen = -1;
  o.socket_control = [&](int sock) {
    seen = sock;
    return util::Ok();
  };
  auto ws = DialWebSocket(io, "ws://127.0.0.1:8080/ws", o);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_GE(seen, 0);
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "peer-of-1");

  o.socket_control = [](int) -> util::Status { return util::Fail("option refused"); };
  auto refused = DialWebSocket(io, "ws://127.0.0.1:8080/ws", o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("option refused"));
  server.Close();
}

TEST(WebSocketAsync, ServerNameMismatchIsReported) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path(), "server", "localhost");
  vxsync::IoPool io(2);
  io.Start();
  App app;
  app.GET("/ws", [](Context& c) { return c.String(200, "x"); });
  Server server(io, app.AsHandler());
  auto tls = NewServerTLS({.cert_file = cert.cert.string(), .key_file = cert.key.string()});
  ASSERT_TRUE(tls);
  auto l = server.ListenTCP("127.0.0.1:0", *tls);
  ASSERT_TRUE(l);
  auto client = NewClientTLS({.ca_files = {cert.cert.string()}, .server_name = "other.example"});
  ASSERT_TRUE(client);
  DialOptions o;
  o.tls = *client;
  auto ws = DialWebSocket(io, "wss://" + l->Address() + "/ws", o);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().Is(ErrTLSNameMismatch)) << ws.error().Message();
  server.Close();
}

}  // namespace
}  // namespace tavrin::web
