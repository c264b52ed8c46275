// WebSockets over Beast: the server side of an upgrade and the client dialler.
#include "web/websocket.h"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxsync/io.h"
#include "web/detail/asio.h"

namespace tavrin::web {

namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
constexpr int64_t kNoDeadline = INT64_MAX;

int64_t ToTicks(Clock::time_point t) {
  if (t == Clock::time_point::max()) return kNoDeadline;
  return t.time_since_epoch().count();
}

util::Error WsError(const beast::error_code& ec, std::string_view what, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::string text = util::Sprintf("websocket: close %d", static_cast<int>(reason.code));
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    return util::Error::WithCauses(text, {ErrWebSocketClosed});
  }
  if (ec == beast::error::timeout)
    return util::Error::WithCauses(std::string(what) + ": i/o timeout", {ErrDeadlineExceeded});
  return util::Error::WithCauses(util::Sprintf("websocket: %v: %v", what, ec.message()), {ErrWebSocketClosed});
}

}  // namespace

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual util::Result<WebSocketMessage> Read() = 0;
  virtual util::Status WriteFrame(MessageType t, std::string_view data, bool fin, bool first) = 0;
  virtual util::Status Ping(std::string_view payload) = 0;
  virtual util::Status Close(uint16_t code, std::string_view reason) = 0;
  virtual void Abort() = 0;
  virtual void SetCompress(bool on) = 0;
  virtual bool OnStrand() = 0;
  virtual void AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done) = 0;
  virtual void AsyncWriteFrame(MessageType t, std::string data, bool fin, WebSocket::Done done) = 0;
  virtual void AsyncPing(std::string payload, WebSocket::Done done) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;

  ConnInfo info;
  webctx::Headers handshake_headers;
  bool negotiated = false;
  std::mutex hmu;
  std::function<void(std::string_view)> on_ping, on_pong;
  std::atomic<int64_t> read_deadline{kNoDeadline};
  std::atomic<int64_t> write_deadline{kNoDeadline};
};

namespace {

template <class Stream>
class WsImpl final : public WebSocket::Impl, public std::enable_shared_from_this<WsImpl<Stream>> {
 public:
  explicit WsImpl(Stream&& s) : ws_(std::move(s)) {}

  asio::any_io_executor Executor() { return ws_.get_executor(); }
  websocket::stream<Stream>& Ws() { return ws_; }

  void Setup(const WebSocketOptions& o, bool server) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = o.compression;
    pmd.server_enable = o.compression;
    ws_.set_option(pmd);
    ws_.read_message_max(o.read_limit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
    auto headers = o.headers;
    if (server) {
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
        for (const auto& [k, v] : headers.Fields()) res.insert(k, v);
      }));
    } else {
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers.Fields()) req.insert(k, v);
      }));
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::function<void(std::string_view)> h;
      {
        std::lock_guard lk(hmu);
        h = kind == websocket::frame_type::ping ? on_ping : kind == websocket::frame_type::pong ? on_pong : nullptr;
      }
      if (h) h(std::string_view(payload.data(), payload.size()));
    });
  }

  bool OnStrand() override {
    auto ex = ws_.get_executor();
    auto* st = ex.template target<asio::strand<asio::io_context::executor_type>>();
    return st && st->running_in_this_thread();
  }

  // A timer that closes the socket when the deadline passes during an
  // operation; the flag tells the operation why it failed. When the timer
  // goes off it looks at the deadline again: one moved later meanwhile (a
  // pong during a long read) is waited for instead.
  struct Guard {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
    void Cancel() {
      if (timer) timer->cancel();
    }
  };
  struct DeadlineWait {
    std::weak_ptr<WsImpl> self;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<std::atomic<bool>> fired;
    const std::atomic<int64_t>* deadline;
    int64_t armed;
    void operator()(beast::error_code ec) {
      if (ec) return;
      auto s = self.lock();
      if (!s) return;
      int64_t now = deadline->load();
      if (now == kNoDeadline) return;
      if (now > armed) {
        armed = now;
        timer->expires_at(Clock::time_point(Clock::duration(now)));
        timer->async_wait(std::move(*this));
        return;
      }
      fired->store(true);
      beast::error_code ignore;
      beast::get_lowest_layer(s->ws_).socket().shutdown(asio::socket_base::shutdown_both, ignore);
      beast::get_lowest_layer(s->ws_).close();
    }
  };
  Guard Arm(const std::atomic<int64_t>& deadline) {
    Guard g;
    int64_t at = deadline.load();
    if (at == kNoDeadline) return g;
    g.timer = std::make_shared<asio::steady_timer>(ws_.get_executor());
    g.timer->expires_at(Clock::time_point(Clock::duration(at)));
    g.timer->async_wait(DeadlineWait{this->weak_from_this(), g.timer, g.fired, &deadline, at});
    return g;
  }

  asio::awaitable<util::Result<WebSocketMessage>> ReadAsync() {
    beast::flat_buffer buf;
    auto g = Arm(read_deadline);
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    g.Cancel();
    if (g.fired->load())
      co_return util::Fail(util::Error::WithCauses("websocket: read: i/o timeout", {ErrDeadlineExceeded}));
    if (ec) co_return util::Fail(WsError(ec, "read", ws_.reason()));
    WebSocketMessage m;
    m.type = ws_.got_text() ? MessageType::Text : MessageType::Binary;
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  asio::awaitable<util::Status> WriteAsync(MessageType t, std::string data, bool fin, bool first) {
    if (first) ws_.binary(t == MessageType::Binary);
    auto g = Arm(write_deadline);
    auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data), kTuple);
    g.Cancel();
    if (g.fired->load())
      co_return util::Fail(util::Error::WithCauses("websocket: write: i/o timeout", {ErrDeadlineExceeded}));
    if (ec) co_return util::Fail(WsError(ec, "write", ws_.reason()));
    co_return util::Ok();
  }

  asio::awaitable<util::Status> PingAsync(std::string payload) {
    auto g = Arm(write_deadline);
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.substr(0, 125)), kTuple);
    g.Cancel();
    if (ec) co_return util::Fail(WsError(ec, "ping", ws_.reason()));
    co_return util::Ok();
  }

  asio::awaitable<util::Status> CloseAsync(uint16_t code, std::string reason) {
    if (!ws_.is_open()) co_return util::Ok();
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    websocket::close_reason cr(code);
    cr.reason = reason.substr(0, 123);
    auto [ec] = co_await ws_.async_close(cr, kTuple);
    beast::get_lowest_layer(ws_).expires_never();
    beast::get_lowest_layer(ws_).close();
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted)
      co_return util::Fail(WsError(ec, "close", ws_.reason()));
    co_return util::Ok();
  }

  util::Result<WebSocketMessage> Read() override {
    if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
    return detail::BlockOn<util::Result<WebSocketMessage>>(Executor(), [&] { return ReadAsync(); });
  }
  util::Status WriteFrame(MessageType t, std::string_view data, bool fin, bool first) override {
    if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
    return detail::BlockOn<util::Status>(Executor(), [&] { return WriteAsync(t, std::string(data), fin, first); });
  }
  util::Status Ping(std::string_view payload) override {
    if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
    return detail::BlockOn<util::Status>(Executor(), [&] { return PingAsync(std::string(payload)); });
  }
  util::Status Close(uint16_t code, std::string_view reason) override {
    if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
    if (closed_.exchange(true)) return util::Ok();
    return detail::BlockOn<util::Status>(Executor(), [&] { return CloseAsync(code, std::string(reason)); });
  }
  void Abort() override {
    closed_ = true;
    asio::post(Executor(), [self = this->shared_from_this()] {
      beast::error_code ignore;
      beast::get_lowest_layer(self->ws_).socket().shutdown(asio::socket_base::shutdown_both, ignore);
      beast::get_lowest_layer(self->ws_).close();
    });
  }
  void SetCompress(bool on) override {
    asio::post(Executor(), [self = this->shared_from_this(), on] { self->ws_.compress(on); });
  }

  // The asynchronous forms run the same coroutines, spawned on the strand;
  // each holds the socket alive until it is done.
  static asio::awaitable<util::Result<WebSocketMessage>> ReadWith(std::shared_ptr<WsImpl> self) {
    co_return co_await self->ReadAsync();
  }
  static asio::awaitable<util::Status> WriteWith(std::shared_ptr<WsImpl> self, MessageType t, std::string data,
                                                 bool fin) {
    const bool first = !self->in_message_;
    self->in_message_ = !fin;
    co_return co_await self->WriteAsync(t, std::move(data), fin, first);
  }
  static asio::awaitable<util::Status> PingWith(std::shared_ptr<WsImpl> self, std::string payload) {
    co_return co_await self->PingAsync(std::move(payload));
  }
  template <class R, class Done>
  static auto Deliver(Done done) {
    return [done = std::move(done)](std::exception_ptr e, R r) mutable {
      if (e) {
        done(util::Fail("websocket: operation failed"));
        return;
      }
      done(std::move(r));
    };
  }
  void AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done) override {
    asio::co_spawn(Executor(), ReadWith(this->shared_from_this()),
                   Deliver<util::Result<WebSocketMessage>>(std::move(done)));
  }
  void AsyncWriteFrame(MessageType t, std::string data, bool fin, WebSocket::Done done) override {
    asio::co_spawn(Executor(), WriteWith(this->shared_from_this(), t, std::move(data), fin),
                   Deliver<util::Status>(std::move(done)));
  }
  void AsyncPing(std::string payload, WebSocket::Done done) override {
    asio::co_spawn(Executor(), PingWith(this->shared_from_this(), std::move(payload)),
                   Deliver<util::Status>(std::move(done)));
  }
  void SetReadLimit(size_t bytes) override {
    asio::post(Executor(), [self = this->shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
  }

 private:
  websocket::stream<Stream> ws_;
  std::atomic<bool> closed_{false};
  bool in_message_ = false;  // strand: an asynchronous message has frames still to come
};

bool OfferedDeflate(const webctx::Headers& h) {
  for (auto v : h.Values("Sec-WebSocket-Extensions"))
    if (v.find("permessage-deflate") != std::string_view::npos) return true;
  return false;
}

}  // namespace

// ---- WebSocket ----

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) impl_->Abort();
}
util::Result<WebSocketMessage> WebSocket::Read() { return impl_->Read(); }
util::Status WebSocket::Write(MessageType type, std::string_view data) {
  return impl_->WriteFrame(type, data, true, true);
}
util::Status WebSocket::Ping(std::string_view payload) { return impl_->Ping(payload); }
void WebSocket::AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done) {
  impl_->AsyncRead(std::move(done));
}
void WebSocket::AsyncWrite(MessageType type, std::string data, bool fin, Done done) {
  impl_->AsyncWriteFrame(type, std::move(data), fin, std::move(done));
}
void WebSocket::AsyncPing(std::string payload, Done done) { impl_->AsyncPing(std::move(payload), std::move(done)); }
void WebSocket::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }
void WebSocket::SetPingHandler(std::function<void(std::string_view)> h) {
  std::lock_guard lk(impl_->hmu);
  impl_->on_ping = std::move(h);
}
void WebSocket::SetPongHandler(std::function<void(std::string_view)> h) {
  std::lock_guard lk(impl_->hmu);
  impl_->on_pong = std::move(h);
}
void WebSocket::SetReadDeadline(std::chrono::steady_clock::time_point t) { impl_->read_deadline = ToTicks(t); }
void WebSocket::SetWriteDeadline(std::chrono::steady_clock::time_point t) { impl_->write_deadline = ToTicks(t); }
void WebSocket::EnableWriteCompression(bool on) { impl_->SetCompress(on); }
bool WebSocket::CompressionNegotiated() const { return impl_->negotiated; }
util::Status WebSocket::Close(uint16_t code, std::string_view reason) { return impl_->Close(code, reason); }
void WebSocket::Abort() { impl_->Abort(); }
const ConnInfo& WebSocket::Connection() const { return impl_->info; }
const webctx::Headers& WebSocket::HandshakeHeaders() const { return impl_->handshake_headers; }

std::unique_ptr<WebSocket::MessageWriter> WebSocket::NextWriter(MessageType type) {
  return std::unique_ptr<MessageWriter>(new MessageWriter(impl_, type));
}

util::Status WebSocket::MessageWriter::Write(std::string_view data) {
  if (closed_) return util::Fail("websocket: message already closed");
  // Pieces are held back by one so that the last frame can carry FIN.
  if (has_pending_) {
    auto st = impl_->WriteFrame(type_, pending_, false, !started_);
    started_ = true;
    if (!st) {
      closed_ = true;
      return st;
    }
  }
  pending_.assign(data);
  has_pending_ = true;
  return util::Ok();
}

util::Status WebSocket::MessageWriter::Close() {
  if (closed_) return util::Ok();
  closed_ = true;
  auto st = impl_->WriteFrame(type_, pending_, true, !started_);
  pending_.clear();
  return st;
}

WebSocket::MessageWriter::~MessageWriter() {
  if (!closed_) (void)Close();
}

// ---- server side ----

bool IsWebSocketUpgrade(const webctx::Context& c) {
  auto conn = c.RequestHeaders().Get("Connection");
  auto up = c.RequestHeaders().Get("Upgrade");
  if (!conn || !up) return false;
  bool has = false;
  std::string_view list = *conn;
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (util::EqualFold(util::TrimSpace(list.substr(0, comma)), "upgrade")) has = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return has && util::EqualFold(util::TrimSpace(*up), "websocket");
}

util::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(webctx::Context& c, const WebSocketOptions& o) {
  auto* rc = AsRequestContext(c);
  if (!rc) return util::Fail("websocket: the request is not served over a connection");
  return rc->UpgradeWebSocket(o);
}

util::Status UpgradeWebSocketAsync(webctx::Context& c, const WebSocketOptions& o, UpgradeDone done) {
  auto* rc = AsRequestContext(c);
  if (!rc) return util::Fail("websocket: the request is not served over a connection");
  return rc->UpgradeWebSocketAsync(o, std::move(done));
}

template <class Stream>
void AcceptWebSocketOnAsync(Stream&& stream, http::request<http::empty_body> req, const WebSocketOptions& o,
                            ConnInfo info, std::function<void(WebSocket&)> on_open, UpgradeDone done) {
  auto impl = std::make_shared<WsImpl<Stream>>(std::move(stream));
  impl->Setup(o, true);
  impl->info = std::move(info);
  for (const auto& f : req) impl->handshake_headers.Add(f.name_string(), f.value());
  impl->negotiated = o.compression && OfferedDeflate(impl->handshake_headers);
  auto handshake = [](std::shared_ptr<WsImpl<Stream>> impl,
                      http::request<http::empty_body> req) -> asio::awaitable<util::Status> {
    beast::get_lowest_layer(impl->Ws()).expires_never();
    auto [ec] = co_await impl->Ws().async_accept(req, kTuple);
    if (ec) co_return util::Fail("websocket: handshake: " + ec.message());
    co_return util::Ok();
  };
  asio::co_spawn(
      impl->Executor(), handshake(impl, std::move(req)),
      [impl, on_open = std::move(on_open), done = std::move(done)](std::exception_ptr e, util::Status st) mutable {
        if (e) st = util::Fail("websocket: handshake failed");
        if (!st) {
          impl->Abort();
          done(std::unexpected(st.error()));
          return;
        }
        auto ws = std::make_unique<WebSocket>(impl);
        if (on_open) on_open(*ws);
        done(std::move(ws));
      });
}

#define TAVRIN_ACCEPT_ASYNC(S)                                                                                     \
  template void AcceptWebSocketOnAsync<S>(S&&, http::request<http::empty_body>, const WebSocketOptions&, ConnInfo, \
                                          std::function<void(WebSocket&)>, UpgradeDone);
TAVRIN_ACCEPT_ASYNC(detail::TcpStream)
TAVRIN_ACCEPT_ASYNC(detail::TlsTcpStream)
TAVRIN_ACCEPT_ASYNC(detail::UnixStream)
TAVRIN_ACCEPT_ASYNC(detail::TlsUnixStream)
#undef TAVRIN_ACCEPT_ASYNC

template <class Stream>
util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn(Stream&& stream, beast::flat_buffer&& buffered,
                                                           http::request<http::empty_body> req,
                                                           const WebSocketOptions& o, ConnInfo info) {
  (void)buffered;  // a client sends no frames before the handshake reply
  auto impl = std::make_shared<WsImpl<Stream>>(std::move(stream));
  impl->Setup(o, true);
  impl->info = std::move(info);
  for (const auto& f : req) impl->handshake_headers.Add(f.name_string(), f.value());
  impl->negotiated = o.compression && OfferedDeflate(impl->handshake_headers);
  auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
    beast::get_lowest_layer(impl->Ws()).expires_never();
    auto [ec] = co_await impl->Ws().async_accept(req, kTuple);
    if (ec) co_return util::Fail("websocket: handshake: " + ec.message());
    co_return util::Ok();
  });
  if (!st) {
    impl->Abort();
    return std::unexpected(st.error());
  }
  return std::make_unique<WebSocket>(impl);
}

template util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn<detail::TcpStream>(
    detail::TcpStream&&, beast::flat_buffer&&, http::request<http::empty_body>, const WebSocketOptions&, ConnInfo);
template util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn<detail::TlsTcpStream>(
    detail::TlsTcpStream&&, beast::flat_buffer&&, http::request<http::empty_body>, const WebSocketOptions&, ConnInfo);
template util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn<detail::UnixStream>(
    detail::UnixStream&&, beast::flat_buffer&&, http::request<http::empty_body>, const WebSocketOptions&, ConnInfo);
template util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn<detail::TlsUnixStream>(
    detail::TlsUnixStream&&, beast::flat_buffer&&, http::request<http::empty_body>, const WebSocketOptions&, ConnInfo);

// ---- client side ----

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // path and query
  std::string host_header;
};

util::Result<Target> ParseWsURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Fail(util::Sprintf("websocket: bad URL %q: %v", url, u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss" || scheme == "https")
    t.tls = true;
  else if (scheme != "ws" && scheme != "http")
    return util::Fail(util::Sprintf("websocket: bad URL scheme %q", scheme));
  t.host = std::string(u->host_address());
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  t.host_header = std::string(u->encoded_host_and_port());
  return t;
}

template <class Lowest>
asio::awaitable<util::Status> ConnectTcp(Lowest& low, const std::string& host, const std::string& port) {
  asio::ip::tcp::resolver r(low.get_executor());
  auto [ec, results] = co_await r.async_resolve(host, port, kTuple);
  if (ec) co_return util::Fail(util::Sprintf("websocket: resolving %v: %v", host, ec.message()));
  auto [ec2, ep] = co_await low.async_connect(results, kTuple);
  if (ec2) co_return util::Fail(util::Sprintf("websocket: dial %v:%v: %v", host, port, ec2.message()));
  co_return util::Ok();
}

// The CONNECT exchange with an HTTP proxy.
template <class Lowest>
asio::awaitable<util::Status> ProxyConnect(Lowest& low, const Target& t, const std::string& proxy) {
  auto u = boost::urls::parse_uri(proxy);
  if (!u) co_return util::Fail(util::Sprintf("Bad proxy server format. Unable to parse URL: %v", u.error().message()));
  std::string phost(u->host_address());
  std::string pport = u->has_port() ? std::string(u->port()) : "80";
  if (auto st = co_await ConnectTcp(low, phost, pport); !st) co_return st;
  std::string authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (u->has_userinfo()) {
    std::string cred = std::string(u->user()) + (u->has_password() ? ":" + std::string(u->password()) : "");
    req += "Proxy-Authorization: Basic " +
           util::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size())) + "\r\n";
  }
  req += "\r\n";
  auto [ec, n] = co_await asio::async_write(low, asio::buffer(req), kTuple);
  if (ec) co_return util::Fail("websocket: proxy: " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  p.skip(true);
  auto [ec2, n2] = co_await http::async_read_header(low, buf, p, kTuple);
  if (ec2) co_return util::Fail("websocket: proxy: " + ec2.message());
  if (p.get().result_int() != 200)
    co_return util::Fail(util::Sprintf("websocket: proxy refused the tunnel: %d", p.get().result_int()));
  co_return util::Ok();
}

template <class Stream>
asio::awaitable<util::Status> ClientHandshake(WsImpl<Stream>& impl, const Target& t) {
  websocket::response_type res;
  auto [ec] = co_await impl.Ws().async_handshake(res, t.host_header, t.path, kTuple);
  beast::get_lowest_layer(impl.Ws()).expires_never();
  for (const auto& f : res) impl.handshake_headers.Add(f.name_string(), f.value());
  if (ec) {
    if (ec == websocket::error::upgrade_declined)
      co_return util::Fail(util::Sprintf("websocket: bad handshake: status %d", res.result_int()));
    co_return util::Fail("websocket: handshake: " + ec.message());
  }
  co_return util::Ok();
}

}  // namespace

util::Result<std::unique_ptr<WebSocket>> DialWebSocket(vxsync::IoPool& io, std::string_view url, const DialOptions& o) {
  auto t = ParseWsURL(url);
  if (!t) return std::unexpected(t.error());
  auto strand = asio::make_strand(io.Context());
  auto finish = [&](auto impl) -> util::Result<std::unique_ptr<WebSocket>> {
    impl->negotiated = o.compression && OfferedDeflate(impl->handshake_headers);
    return std::make_unique<WebSocket>(impl);
  };

  if (!o.unix_socket.empty()) {
    if (t->tls) return util::Fail("websocket: TLS over a unix socket is not offered by the dialler");
    auto impl = std::make_shared<WsImpl<detail::UnixStream>>(detail::UnixStream(strand));
    impl->Setup(o, false);
    impl->info.transport = "unix";
    impl->info.remote_addr = o.unix_socket;
    auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
      auto& low = beast::get_lowest_layer(impl->Ws());
      low.expires_after(o.timeout);
      if (o.socket_control) {
        beast::error_code oec;
        low.socket().open(asio::local::stream_protocol(), oec);
        if (oec) co_return util::Fail(util::Sprintf("websocket: dial unix %v: %v", o.unix_socket, oec.message()));
        if (auto st = o.socket_control(low.socket().native_handle()); !st)
          co_return util::Fail(util::Errorf("websocket: dial unix %v: %w", o.unix_socket, st.error()));
      }
      auto [ec] = co_await low.async_connect(asio::local::stream_protocol::endpoint(o.unix_socket), kTuple);
      if (ec) co_return util::Fail(util::Sprintf("websocket: dial unix %v: %v", o.unix_socket, ec.message()));
      co_return co_await ClientHandshake(*impl, *t);
    });
    if (!st) return std::unexpected(st.error());
    return finish(impl);
  }

  auto connect = [&](auto& low) -> asio::awaitable<util::Status> {
    low.expires_after(o.timeout);
    if (!o.proxy.empty()) co_return co_await ProxyConnect(low, *t, o.proxy);
    co_return co_await ConnectTcp(low, t->host, t->port);
  };

  if (t->tls) {
    std::shared_ptr<TLSContext> tls = o.tls;
    if (!tls) {
      auto def = NewClientTLS({});
      if (!def) return std::unexpected(def.error());
      tls = *def;
    }
    if (tls->server) return util::Fail("websocket: a server TLS context cannot dial");
    auto impl =
        std::make_shared<WsImpl<detail::TlsTcpStream>>(detail::TlsTcpStream(detail::TcpStream(strand), tls->ctx));
    impl->Setup(o, false);
    impl->info.transport = "tcp";
    std::string name = tls->server_name.empty() ? t->host : tls->server_name;
    auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
      auto& low = beast::get_lowest_layer(impl->Ws());
      if (auto st = co_await connect(low); !st) co_return st;
      SSL* ssl = impl->Ws().next_layer().native_handle();
      beast::error_code ec;
      (void)asio::ip::make_address(name, ec);
      if (ec) {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
      }
      auto [hec] = co_await impl->Ws().next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) {
        long v = SSL_get_verify_result(ssl);
        if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
          co_return util::Fail(util::Error::WithCauses(
              "websocket: TLS handshake: " + hec.message() + ": " + X509_verify_cert_error_string(v),
              {ErrTLSNameMismatch}));
        co_return util::Fail("websocket: TLS handshake: " + hec.message());
      }
      detail::FillTLSInfo(ssl, impl->info);
      impl->info.remote_addr = detail::FormatEndpoint(low.socket().remote_endpoint(ec));
      co_return co_await ClientHandshake(*impl, *t);
    });
    if (!st) return std::unexpected(st.error());
    return finish(impl);
  }

  auto impl = std::make_shared<WsImpl<detail::TcpStream>>(detail::TcpStream(strand));
  impl->Setup(o, false);
  impl->info.transport = "tcp";
  auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
    auto& low = beast::get_lowest_layer(impl->Ws());
    if (auto st = co_await connect(low); !st) co_return st;
    beast::error_code ec;
    impl->info.remote_addr = detail::FormatEndpoint(low.socket().remote_endpoint(ec));
    co_return co_await ClientHandshake(*impl, *t);
  });
  if (!st) return std::unexpected(st.error());
  return finish(impl);
}

std::function<void()> WebSocketAborter(WebSocket& ws) {
  std::weak_ptr<WebSocket::Impl> weak = ws.impl_;
  return [weak] {
    if (auto impl = weak.lock()) impl->Abort();
  };
}

}  // namespace tavrin::web
