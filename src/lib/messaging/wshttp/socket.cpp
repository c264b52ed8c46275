// The link's websocket over web::WebSocket, the upgrade hand-off and the
// dialler.
#include <atomic>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/messaging/wshttp/wshttp.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "web/websocket.h"

namespace tavrin::messaging::wshttp {

namespace {

class linkSocket final : public WebSocket {
 public:
  explicit linkSocket(std::unique_ptr<web::WebSocket> ws) : ws_(std::move(ws)) {}
  ~linkSocket() override { (void)Close(); }

  void AsyncRead(ReadDone done) override {
    ws_->AsyncRead([this, done = std::move(done)](util::Result<web::WebSocketMessage> r) mutable {
      if (!r) return done(util::Fail(Mapped(r.error())));
      Incoming in;
      in.kind = r->type == web::MessageType::Binary ? MessageKind::Binary : MessageKind::Text;
      in.data = std::move(r->data);
      done(std::move(in));
    });
  }
  void AsyncWrite(MessageKind kind, std::string data, bool last, Done done) override {
    auto type = kind == MessageKind::Text ? web::MessageType::Text : web::MessageType::Binary;
    ws_->AsyncWrite(type, std::move(data), last, [this, done = std::move(done)](util::Status st) mutable {
      done(st ? st : util::Fail(Mapped(st.error())));
    });
  }
  void AsyncPing(Done done) override {
    ws_->AsyncPing({}, [this, done = std::move(done)](util::Status st) mutable {
      done(st ? st : util::Fail(Mapped(st.error())));
    });
  }
  void SetPongHandler(std::function<void()> h) override {
    ws_->SetPongHandler([h = std::move(h)](std::string_view) {
      if (h) h();
    });
  }
  void SetReadDeadline(Clock::time_point t) override { ws_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { ws_->SetWriteDeadline(t); }
  void SetReadLimit(size_t bytes) override { ws_->SetReadLimit(bytes); }
  util::Status Close() override {
    if (closed_.exchange(true)) return util::Ok();
    ws_->Abort();
    return util::Ok();
  }

 private:
  // Failures after our own Close say so, for the link's quiet shutdown.
  util::Error Mapped(const util::Error& e) const {
    if (closed_.load()) return util::Error::WithCauses(e.Message(), {ErrSocketClosed, e});
    return e;
  }
  std::unique_ptr<web::WebSocket> ws_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// permessage-deflate on a sensor link. The state lives as long as the
// connection, so with the extension's 15-bit windows each connected sensor
// cost the server about 180 KiB (a 136 KiB compressor, a 32 KiB window to
// read into, the set-up). The server mostly sends short requests and the
// sensor answers with large JSON texts whose repeats (key prefixes, value
// shapes) lie close together: a 1 KiB window for the requests and a 4 KiB
// one for the replies keep about 25 KiB a connection and lose little of the
// replies' compression. A sensor whose offer does not let the server limit
// its window keeps writing within 15 bits (see web::DeflateSettings).
constexpr int kRequestWindowBits = 10;
constexpr int kReplyWindowBits = 12;
constexpr int kLinkMemLevel = 3;

web::WebSocketOptions LinkOptions(bool compression, bool server, int level) {
  web::WebSocketOptions o;
  o.compression = compression;
  o.deflate.own_window_bits = server ? kRequestWindowBits : kReplyWindowBits;
  o.deflate.peer_window_bits = server ? kReplyWindowBits : kRequestWindowBits;
  o.deflate.mem_level = kLinkMemLevel;
  if (level >= 0) o.deflate.level = level;
  o.read_limit = 64 * 1024;  // raised once the peer has authenticated
  return o;
}

std::unique_ptr<WebSocket> WrapWebSocket(std::unique_ptr<web::WebSocket> ws) {
  return std::make_unique<linkSocket>(std::move(ws));
}

util::Status UpgradeSocket(webctx::Context& ctx,
                           std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)> done,
                           std::chrono::steady_clock::time_point answer_not_before) {
  const auto* conn = web::Connection(ctx);
  const bool compression = !(conn && conn->transport == "unix");
  auto options = LinkOptions(compression, true, -1);
  options.answer_not_before = answer_not_before;
  return web::UpgradeWebSocketAsync(ctx, options,
                                    [done = std::move(done)](util::Result<std::unique_ptr<web::WebSocket>> ws) mutable {
                                      if (!ws) return done(std::unexpected(ws.error()));
                                      (*ws)->EnableWriteCompression(true);
                                      done(WrapWebSocket(std::move(*ws)));
                                    });
}

util::Result<ClientSocket> CreateWebSocketClientConnection(vxsync::IoPool& io, const Config& c) {
  auto tls = BuildClientTLSConfig(c);
  if (!tls) return std::unexpected(tls.error());
  const bool unix_socket = c.IsUnixSocketBindAddress();
  web::DialOptions o;
  static_cast<web::WebSocketOptions&>(o) = LinkOptions(!unix_socket, false, c.DialCompressionLevel.value_or(-1));
  if (tls->options) {
    auto ctx = web::NewClientTLS(*tls->options);
    if (!ctx) return std::unexpected(ctx.error());
    o.tls = std::move(*ctx);
  }
  if (!c.ClientUID.empty()) o.headers.Set("X-Uid", c.ClientUID);
  if (unix_socket) {
    o.unix_socket = c.LocalBindAddress();
    o.socket_control = [opts = c.SocketOptions, path = o.unix_socket](int fd) {
      return opts.RawSocketControlFunc("unix", path, fd);
    };
  } else if (c.ProxyEnable) {
    auto u = boost::urls::parse_uri(c.ProxyServer);
    if (!u) return util::Fail(util::Sprintf("Bad proxy server format. Unable to parse URL: %v", u.error().message()));
    boost::urls::url proxy(*u);
    if (getProxyAuth(c)) {
      proxy.set_user(c.ProxyUsername);
      if (!c.ProxyPassword.empty()) proxy.set_password(c.ProxyPassword);
    }
    o.proxy = std::string(proxy.buffer());
  }
  auto ws = web::DialWebSocket(io, buildClientDialAddress(c), o);
  if (!ws) {
    if (ws.error().Is(web::ErrTLSNameMismatch))
      return util::Fail(util::Error::WithCauses(ws.error().Message(), {ErrServerNameMismatch, ws.error()}));
    return std::unexpected(ws.error());
  }
  (*ws)->EnableWriteCompression(true);
  return ClientSocket{WrapWebSocket(std::move(*ws)), tls->local_identity};
}

// Every sensor's TLS, compression and framing run on the I/O threads, and
// each reply a poll waits for passes through one of them. With 10,000
// sensors polled back to back they are rarely short of CPU time of their
// own, but a reply that finds both of two threads busy, or waiting for a
// CPU on a loaded machine, waits its turn while the poll's thread idles.
// Four, or fewer when the process may use fewer CPUs, as the web server's
// pool; the handlers mostly wait for the store, which takes one writer at
// a time, so more of them would only queue there.
LinkThreads ServerLinkThreads() {
  return LinkThreads{.io = vxsync::ThreadsForCPUs(4), .handlers = 16, .handler_queue = 1 << 14};
}

}  // namespace tavrin::messaging::wshttp
