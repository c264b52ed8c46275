// The link's websocket settings against peers that negotiate compression
// differently: each peer still talks, and each side compresses within the
// window the other can read.
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxsync/pool.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "web/router.h"

namespace tavrin::messaging::wshttp {
namespace {

using namespace std::chrono_literals;

// Bytes that repeat only at `distance`: a side compressing them within a
// larger window than its peer reads makes the peer fail.
std::string RepeatsAt(size_t distance, int times, unsigned seed) {
  // The fixed seed gives the same bytes on every run. A random block has next to no repeats of its
  // own, so a compressor finds matches only by reaching back `distance` bytes into the previous
  // copy.
  std::mt19937 rng(seed);
  std::string block(distance, '\0');
  for (auto& ch : block) ch = static_cast<char>(rng());
  std::string out;
  for (int i = 0; i < times; ++i) out += block;
  return out;
}

// A link server upgrading every request with the link's own settings and
// echoing each message.
class LinkSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.Start();
    app_.GET("/link", [this](webctx::Context& c) {
      return UpgradeSocket(c, [this](util::Result<std::unique_ptr<WebSocket>> ws) {
        if (!ws) return;
        // The raw pointer is taken before ownership moves into sockets_, which keeps the socket
        // alive for the echo callbacks.
        WebSocket* s = ws->get();
        {
          // Upgrades can complete on either of the two I/O threads, so the list needs the lock;
          // the echo starts after it is released.
          std::lock_guard g(mu_);
          sockets_.push_back(std::move(*ws));
        }
        Echo(s);
      });
    });
    // Port 0 lets the system pick a free port, which url_ then takes from the listener.
    auto l = server_.ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    url_ = "ws://" + l->Address() + "/link";
  }
  void TearDown() override {
    {
      std::lock_guard g(mu_);
      // Closing makes the pending reads and writes fail, which ends each echo chain. The sockets
      // themselves are destroyed only after Join, when no I/O thread can still run a callback
      // holding a raw pointer to one.
      for (auto& s : sockets_) (void)s->Close();
    }
    server_.Close();
    io_.Stop();
    io_.Join();
    sockets_.clear();
  }
  // Reads one message, writes it back whole and only then reads again, so at most one operation is
  // outstanding. The first failure ends the chain.
  void Echo(WebSocket* s) {
    s->AsyncRead([this, s](util::Result<Incoming> in) {
      if (!in) return;
      s->AsyncWrite(in->kind, std::move(in->data), true, [this, s](util::Status st) {
        if (st) Echo(s);
      });
    });
  }

  // Declared first and so destroyed last: server_ is built on the pool and on app_, and must go
  // before both.
  vxsync::IoPool io_{2};
  std::mutex mu_;
  std::vector<std::unique_ptr<WebSocket>> sockets_;
  web::App app_;
  web::Server server_{io_, app_.AsHandler()};
  std::string url_;
};

TEST_F(LinkSocketTest, PeersOfEveryOfferTalkWithinTheWindowsAgreed) {
  struct Case {
    const char* name;
    web::DialOptions dial;
    std::string answered;  // the server's Sec-WebSocket-Extensions
  };
  auto withWindows = [](int own, int peer) {
    web::DialOptions o;
    o.deflate.own_window_bits = own;
    o.deflate.peer_window_bits = peer;
    return o;
  };
  web::DialOptions link;
  // The dialler mirrors the server: it writes within 12 bits and expects 10 from the peer, hence
  // server_max_window_bits=10 and client_max_window_bits=12 in the answer.
  static_cast<web::WebSocketOptions&>(link) = LinkOptions(true, false, 1);
  web::DialOptions refusing;
  refusing.compression = false;
  const std::vector<Case> cases = {
      {"the link's dialler", link, "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12"},
      {"a peer offering the largest windows", web::DialOptions{},
       "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12"},
      {"a peer offering smaller windows", withWindows(9, 9),
       "permessage-deflate; server_max_window_bits=9; client_max_window_bits=9"},
      {"a peer refusing compression", refusing, ""},
  };
  // Sizes chosen around the windows: repeats 6144 bytes apart lie beyond both the 1 KiB and the 4
  // KiB window but within a 15-bit one, while repeats 1500 bytes apart lie beyond 1 KiB and within
  // 4 KiB. The largest message, 60000 bytes, stays under the 65536-byte read limit the link's
  // server starts with.
  const std::vector<std::string> messages = {"{\"method\":\"GET\"}", RepeatsAt(6 << 10, 3, 1),
                                             RepeatsAt(1500, 20, 2), std::string(60000, 'x')};
  for (const auto& c : cases) {
    auto ws = web::DialWebSocket(io_, url_, c.dial);
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().Message();
    // A missing header reads as "", which is what the peer refusing compression expects.
    EXPECT_EQ((*ws)->HandshakeHeaders().Get("Sec-WebSocket-Extensions").value_or(""), c.answered) << c.name;
    EXPECT_EQ((*ws)->CompressionNegotiated(), !c.answered.empty()) << c.name;
    (*ws)->EnableWriteCompression(true);
    // All messages go over one connection, since the compression state carries over from one to
    // the next and a window mismatch may show only in a later message.
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_TRUE((*ws)->Write(web::MessageType::Binary, messages[i])) << c.name << " #" << i;
      auto back = (*ws)->Read();
      ASSERT_TRUE(back) << c.name << " #" << i << ": " << back.error().Message();
      EXPECT_EQ(back->data, messages[i]) << c.name << " #" << i;
    }
  }
}

// A peer of another make, with its own deflate: one that offers the
// extension without letting the server limit its window keeps compression,
// writing within 15 bits, and reads the server's 10-bit messages.
TEST_F(LinkSocketTest, APeerThatDoesNotTakeAWindowLimitKeepsCompression) {
  TAVRIN_REQUIRE_PROGRAM("/usr/bin/python3");
  testing::TempDir dir;
  // The script does the handshake by hand and sizes its zlib windows from the server's answer,
  // taking 15 bits for a parameter that is absent. Its decompressor gets exactly the server's
  // window, so a server reaching further back makes it fail. Frames start with 0xC2 (final,
  // compressed, binary) and are masked, as a client's must be; the four bytes ending a sync flush
  // are cut before sending and put back before inflating. It prints the agreed extension, "|" and
  // one True or False per echoed message.
  auto script = dir.Write("peer.py", R"(
import base64, os, random, socket, sys, zlib
host, port, offer = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), timeout=20)
s.sendall(("GET /link HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: %s\r\n\r\n"
           % (host, port, base64.b64encode(os.urandom(16)).decode(), offer)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, buf = buf.split(b"\r\n\r\n", 1)
ext = ""
for line in head.decode().split("\r\n")[1:]:
    k, v = line.split(":", 1)
    if k.strip().lower() == "sec-websocket-extensions":
        ext = v.strip()
params = dict((p.strip().split("=") + [None])[:2] for p in ext.split(";")[1:])
mine = int(params.get("client_max_window_bits") or 15)
theirs = int(params.get("server_max_window_bits") or 15)
out = zlib.compressobj(9, zlib.DEFLATED, -mine)
inp = zlib.decompressobj(-theirs)
def read(n):
    global buf
    while len(buf) < n:
        got = s.recv(65536)
        if not got:
            raise EOFError()
        buf += got
    b, buf = buf[:n], buf[n:]
    return b
def send(data):
    body = out.compress(data) + out.flush(zlib.Z_SYNC_FLUSH)
    body = body[:-4]
    n = len(body)
    h = bytes([0xC2])
    h += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big") if n < 65536 else bytes([0x80 | 127]) + n.to_bytes(8, "big")
    mask = os.urandom(4)
    s.sendall(h + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(body)))
def recv():
    body, first = b"", None
    while True:
        b0, b1 = read(2)
        n = b1 & 0x7F
        if n == 126: n = int.from_bytes(read(2), "big")
        elif n == 127: n = int.from_bytes(read(8), "big")
        body += read(n)
        first = b0 if first is None else first
        if b0 & 0x80:
            break
    return inp.decompress(body + b"\x00\x00\xff\xff") if first & 0x40 else body
rng = random.Random(7)
block = bytes(rng.randrange(256) for _ in range(6144))
ok = []
for msg in (b'{"status":200}', block * 3, block[:1500] * 20):
    send(msg)
    ok.append(str(recv() == msg))
print(ext + "|" + ",".join(ok))
)");
  const auto colon = url_.rfind(':');
  const std::string port = url_.substr(colon + 1, url_.find('/', colon) - colon - 1);
  struct Case {
    const char* offer;
    std::string out;
  };
  // The first offer does not mention client_max_window_bits, so the answer leaves it out and the
  // script compresses within 15 bits. The second offer allows the limit and is given 12. The
  // server keeps its own side to 10 bits in both.
  for (const Case& c : std::vector<Case>{
           {"permessage-deflate", "permessage-deflate; server_max_window_bits=10|True,True,True\n"},
           {"permessage-deflate; client_max_window_bits",
            "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12|True,True,True\n"},
       }) {
    testing::ChildProcess p({.args = {"/usr/bin/python3", script.string(), "127.0.0.1", port, c.offer}});
    // A Python exception, such as a timeout or a failed inflate, ends the script with a non-zero
    // status, so this is checked first and shows the traceback from its error output.
    ASSERT_EQ(p.Wait(), 0) << c.offer << ": " << p.Stderr();
    EXPECT_EQ(p.Stdout(), c.out) << c.offer;
  }
}

}  // namespace
}  // namespace tavrin::messaging::wshttp
