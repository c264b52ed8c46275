// The HTTP/1.1 server: listeners, connection coroutines and the request
// context over a connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxsync/io.h"
#include "web/detail/asio.h"
#include "web/websocket.h"

namespace tavrin::web {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;

std::string HttpDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Header token lists: whether `token` is one of the comma-separated items.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = util::TrimSpace(list.substr(0, comma));
    if (util::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view SniffContentType(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.size() >= p.size() && util::EqualFold(b.substr(0, p.size()), p); };
  std::string_view t = b;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n'))
    t.remove_prefix(1);
  if (t.starts_with("<!DOCTYPE HTML") || t.starts_with("<!doctype html") || t.starts_with("<html") ||
      t.starts_with("<HTML"))
    return "text/html; charset=utf-8";
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (b.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (b.starts_with("PK\x03\x04")) return "application/zip";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  for (unsigned char ch : b.substr(0, 512))
    if (ch < 0x09 || (ch > 0x0d && ch < 0x20 && ch != 0x1b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Compressors are reused between replies.
class DeflatePool {
 public:
  z_stream* Take(int level) {
    {
      std::lock_guard lk(mu_);
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->first == level) {
          z_stream* z = it->second;
          free_.erase(it);
          deflateReset(z);
          return z;
        }
    }
    auto* z = new z_stream{};
    if (deflateInit2(z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  void Give(int level, z_stream* z) {
    std::lock_guard lk(mu_);
    if (free_.size() < 64) {
      free_.emplace_back(level, z);
      return;
    }
    deflateEnd(z);
    delete z;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, z_stream*>> free_;
};
DeflatePool& Deflaters() {
  static DeflatePool* p = new DeflatePool;
  return *p;
}

}  // namespace

void CompressReply(Context& c, std::shared_ptr<const CompressionPolicy> policy) {
  c.Set(std::string(kCompressionKey), std::move(policy));
}

RequestContext* AsRequestContext(Context& c) { return dynamic_cast<RequestContext*>(&c); }
const ConnInfo* Connection(const Context& c) {
  auto* rc = dynamic_cast<const RequestContext*>(&c);
  return rc ? &rc->Connection() : nullptr;
}
util::Status Flush(Context& c) {
  if (auto* rc = AsRequestContext(c)) return rc->Flush();
  return util::Ok();
}

// ---- server state ----

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void CloseNow() = 0;  // from any thread
  virtual void Drain() = 0;     // from any thread: close when idle, else after this request
};

struct Listener::Impl {
  std::string address;
  int port = 0;
  std::function<void()> stop;
  std::atomic<bool> stopped{false};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(vxsync::IoPool& io, webctx::Handler h, ServerOptions o) : io(io), handler(std::move(h)), opts(std::move(o)) {}
  vxsync::IoPool& io;
  webctx::Handler handler;
  ServerOptions opts;
  vxsync::BlockingPool* pool = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener::Impl>> listeners;
  std::set<std::shared_ptr<SessionBase>> sessions;
  std::vector<std::function<void()>> hijacked;  // aborters of upgraded connections
  std::atomic<bool> draining{false};
  bool closed = false;

  void Add(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    sessions.insert(s);
  }
  void Remove(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  void StopListeners() {
    std::vector<std::shared_ptr<Listener::Impl>> ls;
    {
      std::lock_guard lk(mu);
      ls = listeners;
    }
    for (auto& l : ls)
      if (!l->stopped.exchange(true)) l->stop();
  }
  void Serve(webctx::Context& c) {
    try {
      auto st = handler(c);
      if (!st) {
        logctl::Errorf("web: %v %v: %v", c.Method(), c.RequestURI(), st.error());
        if (!c.Committed()) (void)c.String(500, "Internal Server Error");
      }
    } catch (const std::exception& e) {
      logctl::Errorf("web: %v %v: handler failed: %v", c.Method(), c.RequestURI(), e.what());
      if (!c.Committed()) (void)c.String(500, "Internal Server Error");
    } catch (...) {
      logctl::Errorf("web: %v %v: handler failed", c.Method(), c.RequestURI());
      if (!c.Committed()) (void)c.String(500, "Internal Server Error");
    }
  }
};

// ---- one connection ----

template <class Stream>
class Session;

// The request context over a session. Reply bytes are gathered here, on the
// handler's thread; only the socket I/O runs on the session's strand.
template <class Stream>
class ServerContext final : public RequestContext {
 public:
  ServerContext(Session<Stream>& s, http::request_parser<http::buffer_body>& p) : s_(s), p_(p) {}
  ~ServerContext() override {
    if (z_) Deflaters().Give(z_level_, z_);
  }

  std::string method, target, host;
  webctx::Headers headers;
  bool head = false;
  bool http10 = false;

  std::string_view Method() const override { return method; }
  std::string_view RequestURI() const override { return target; }
  std::string_view Host() const override { return host; }
  std::string_view RemoteAddr() const override;
  bool IsTLS() const override { return kIsTls; }
  const webctx::Headers& RequestHeaders() const override { return headers; }
  const ConnInfo& Connection() const override;
  webctx::Headers& MutableRequestHeaders() override { return headers; }

  util::Status Flush() override {
    if (!Committed())
      if (auto st = WriteHeader(ResponseStatus()); !st) return st;
    return Send(TakeOutput(false, true));
  }
  util::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const WebSocketOptions& o) override;
  util::Status UpgradeWebSocketAsync(const WebSocketOptions& o, UpgradeDone done) override;

  // The rest of the reply, once the handler is done.
  std::string Finish(bool keep_alive) {
    keep_alive_ = keep_alive;
    if (!Committed()) (void)WriteHeader(ResponseStatus());
    return TakeOutput(true, false);
  }
  bool HeadSent() const { return head_sent_; }
  bool WillClose() const { return close_; }
  bool Broken() const { return broken_; }
  bool hijacked = false;

 protected:
  util::Result<size_t> DoReadBody(std::span<char> buf) override;
  util::Status DoWriteHeader(int status, const webctx::Headers& h) override {
    status_ = status;
    reply_ = h;
    return util::Ok();
  }
  util::Status DoWrite(std::string_view data) override {
    if (broken_) return util::Fail("web: connection broken");
    if (!head_sent_ && !reply_.Has("Content-Type") && pending_.empty()) sniff_ = true;
    if (head || !BodyAllowed(status_)) return util::Ok();
    pending_.append(data);
    if (pending_.size() >= s_.WriteBuffer()) return Send(TakeOutput(false, false));
    return util::Ok();
  }

 private:
  static constexpr bool kIsTls = detail::kIsTls<Stream>;

  util::Status Send(std::string bytes);

  // Decides the framing on the first call, then turns what was written into
  // bytes for the wire: compressed, chunked as decided.
  std::string TakeOutput(bool final, bool flush) {
    std::string out;
    if (!head_sent_) out = Head(final);
    std::string body;
    if (z_) {
      Deflate(pending_, final ? Z_FINISH : (flush ? Z_SYNC_FLUSH : Z_NO_FLUSH), body);
    } else {
      body = std::move(pending_);
    }
    pending_.clear();
    if (chunked_) {
      if (!body.empty()) {
        char len[32];
        snprintf(len, sizeof len, "%zx\r\n", body.size());
        out += len;
        out += body;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out += body;
    }
    return out;
  }

  void Deflate(std::string_view in, int mode, std::string& out) {
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    do {
      z_->next_out = reinterpret_cast<Bytef*>(buf);
      z_->avail_out = sizeof buf;
      int rc = deflate(z_, mode);
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf, sizeof buf - z_->avail_out);
    } while (z_->avail_out == 0 || (mode == Z_FINISH && z_->avail_in > 0));
  }

  std::string Head(bool final);

  Session<Stream>& s_;
  http::request_parser<http::buffer_body>& p_;
  int status_ = 200;
  webctx::Headers reply_;
  std::string pending_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool keep_alive_ = true;
  bool sniff_ = false;
  bool broken_ = false;
  z_stream* z_ = nullptr;
  int z_level_ = -1;
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Server::Impl> srv, Stream stream, std::shared_ptr<ConnInfo> info)
      : srv_(std::move(srv)), stream_(std::move(stream)), info_(std::move(info)), ex_(stream_.get_executor()) {}

  size_t WriteBuffer() const { return srv_->opts.write_buffer; }
  const ConnInfo& Info() const { return *info_; }
  asio::any_io_executor Executor() { return ex_; }
  bool OnStrand() {
    auto* st = ex_.template target<Strand>();
    return st && st->running_in_this_thread();
  }

  void CloseNow() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->moved_) return;
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().shutdown(asio::socket_base::shutdown_both, ec);
      beast::get_lowest_layer(self->stream_).close();
    });
  }
  void Drain() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->idle_ && !self->moved_) beast::get_lowest_layer(self->stream_).close();
    });
  }

  asio::awaitable<void> Run();

  // ---- called by the context through BlockOn ----
  asio::awaitable<util::Result<size_t>> ReadBody(std::span<char> out);
  asio::awaitable<util::Status> Write(std::string bytes) {
    if (moved_) co_return util::Fail("web: connection taken over");
    SetWriteDeadline();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    beast::get_lowest_layer(stream_).expires_never();
    if (ec) co_return util::Fail("web: writing reply: " + ec.message());
    co_return util::Ok();
  }

  // Moves the stream out for a websocket.
  struct Taken {
    Stream stream;
    beast::flat_buffer buffer;
  };
  asio::awaitable<std::shared_ptr<Taken>> Take() {
    moved_ = true;
    // An upgraded connection is the socket owner's from now on.
    srv_->Remove(this->shared_from_this());
    co_return std::make_shared<Taken>(Taken{std::move(stream_), std::move(buf_)});
  }

  std::shared_ptr<Server::Impl> srv_;
  http::request_parser<http::buffer_body>* parser_ = nullptr;
  bool continue_sent_ = false;
  bool expect_continue_ = false;
  std::chrono::steady_clock::time_point request_start_;

 private:
  void SetReadDeadline() {
    auto& o = srv_->opts;
    auto& low = beast::get_lowest_layer(stream_);
    if (o.read_timeout.count() > 0)
      low.expires_at(request_start_ + o.read_timeout);
    else if (o.inactivity_timeout.count() > 0)
      low.expires_after(o.inactivity_timeout);
    else
      low.expires_never();
  }
  void SetWriteDeadline() {
    auto& o = srv_->opts;
    auto& low = beast::get_lowest_layer(stream_);
    if (o.write_timeout.count() > 0)
      low.expires_at(write_start_ + o.write_timeout);
    else if (o.inactivity_timeout.count() > 0)
      low.expires_after(o.inactivity_timeout);
    else
      low.expires_never();
  }
  void Expire(std::chrono::milliseconds d) {
    if (d.count() > 0)
      beast::get_lowest_layer(stream_).expires_after(d);
    else
      beast::get_lowest_layer(stream_).expires_never();
  }
  asio::awaitable<void> SimpleReply(int status, std::string_view text);
  asio::awaitable<bool> DrainBody(size_t limit);
  asio::awaitable<bool> RunHandler(ServerContext<Stream>& ctx);
  asio::awaitable<void> CloseStream();

  Stream stream_;
  std::shared_ptr<ConnInfo> info_;
  asio::any_io_executor ex_;
  beast::flat_buffer buf_;
  bool idle_ = false;
  bool moved_ = false;
  std::chrono::steady_clock::time_point write_start_;
};

template <class Stream>
std::string_view ServerContext<Stream>::RemoteAddr() const {
  return s_.Info().remote_addr;
}
template <class Stream>
const ConnInfo& ServerContext<Stream>::Connection() const {
  return s_.Info();
}

template <class Stream>
util::Status ServerContext<Stream>::Send(std::string bytes) {
  if (bytes.empty()) return util::Ok();
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  auto st = detail::BlockOn<util::Status>(s_.Executor(), [&] { return s_.Write(std::move(bytes)); });
  if (!st) broken_ = true;
  return st;
}

template <class Stream>
util::Result<size_t> ServerContext<Stream>::DoReadBody(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  return detail::BlockOn<util::Result<size_t>>(s_.Executor(), [&] { return s_.ReadBody(buf); });
}

template <class Stream>
std::string ServerContext<Stream>::Head(bool final) {
  head_sent_ = true;
  int status = status_;
  bool body_ok = BodyAllowed(status);
  if (sniff_ && !reply_.Has("Content-Type") && body_ok) reply_.Set("Content-Type", SniffContentType(pending_));
  // Compression, when asked for and fitting.
  if (auto* pol = Get<std::shared_ptr<const CompressionPolicy>>(kCompressionKey);
      pol && *pol && body_ok && !head && !reply_.Has("Content-Encoding") && !(final && pending_.empty()) &&
      !(final && pending_.size() < (*pol)->min_size) && (!(*pol)->compress || (*pol)->compress(status, reply_))) {
    z_level_ = (*pol)->level;
    z_ = Deflaters().Take(z_level_);
    if (z_) {
      reply_.Set("Content-Encoding", "gzip");
      reply_.Del("Content-Length");
    }
  }
  std::optional<uint64_t> declared;
  if (auto cl = reply_.Get("Content-Length")) {
    uint64_t v = 0;
    bool ok = !cl->empty();
    for (char ch : *cl) {
      if (ch < '0' || ch > '9')
        ok = false;
      else
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (ok) declared = v;
  }
  reply_.Del("Transfer-Encoding");
  if (!keep_alive_ || http10) close_ = close_ || !keep_alive_;
  if (auto conn = reply_.Get("Connection"); conn && HasToken(*conn, "close")) close_ = true;
  reply_.Del("Connection");

  std::string out;
  out.reserve(256);
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = util::StatusText(status);
  out += reason.empty() ? "Status" : reason;
  out += "\r\n";
  if (!body_ok) {
    reply_.Del("Content-Length");
  } else if (final && !z_) {
    if (!(head && declared)) {
      reply_.Del("Content-Length");
      out += "Content-Length: " + std::to_string(head ? ResponseSize() : pending_.size()) + "\r\n";
    }
  } else if (final && z_) {
    // Compressed whole: length known after compression (below).
  } else if (declared && !z_) {
    // The handler's own length frames the reply.
  } else if (!http10) {
    chunked_ = true;
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    close_ = true;  // a length only known at the end: the close delimits it
  }
  if (!reply_.Has("Date")) out += "Date: " + HttpDate() + "\r\n";
  for (const auto& [k, v] : reply_.Fields()) detail::AppendHeaderLine(out, k, v);
  if (close_)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  if (final && z_ && body_ok) {
    std::string body;
    Deflate(pending_, Z_FINISH, body);
    pending_.clear();
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Deflaters().Give(z_level_, z_);
    z_ = nullptr;
    out += body;
    return out;
  }
  out += "\r\n";
  return out;
}

template <class Stream>
util::Result<std::unique_ptr<WebSocket>> ServerContext<Stream>::UpgradeWebSocket(const WebSocketOptions& o) {
  if (Committed() || head_sent_) return util::Fail("websocket: reply already started");
  if (!IsWebSocketUpgrade(*this)) {
    (void)String(400, "Bad Request");
    return util::Fail("websocket: not a websocket handshake");
  }
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  http::request<http::empty_body> req(p_.get().base());
  auto taken =
      detail::BlockOn<std::shared_ptr<typename Session<Stream>::Taken>>(s_.Executor(), [&] { return s_.Take(); });
  hijacked = true;
  // Nothing more of the request is read by HTTP; the rest belongs to the socket.
  (void)WriteHeader(101);
  auto ws = AcceptWebSocketOn(std::move(taken->stream), std::move(taken->buffer), std::move(req), o, s_.Info());
  if (ws) {
    std::lock_guard lk(s_.srv_->mu);
    s_.srv_->hijacked.push_back(WebSocketAborter(**ws));
  }
  return ws;
}

template <class Stream>
util::Status ServerContext<Stream>::UpgradeWebSocketAsync(const WebSocketOptions& o, UpgradeDone done) {
  if (Committed() || head_sent_) return util::Fail("websocket: reply already started");
  if (!IsWebSocketUpgrade(*this)) {
    (void)String(400, "Bad Request");
    return util::Fail("websocket: not a websocket handshake");
  }
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  http::request<http::empty_body> req(p_.get().base());
  // Taking the stream is one short step on the strand; the handshake then
  // runs there after the handler has returned.
  auto taken =
      detail::BlockOn<std::shared_ptr<typename Session<Stream>::Taken>>(s_.Executor(), [&] { return s_.Take(); });
  hijacked = true;
  (void)WriteHeader(101);
  std::weak_ptr<Server::Impl> srv = s_.srv_;
  auto on_open = [srv](WebSocket& ws) {
    if (auto s = srv.lock()) {
      std::lock_guard lk(s->mu);
      s->hijacked.push_back(WebSocketAborter(ws));
    }
  };
  AcceptWebSocketOnAsync(std::move(taken->stream), std::move(req), o, s_.Info(), std::move(on_open), std::move(done));
  return util::Ok();
}

template <class Stream>
asio::awaitable<util::Result<size_t>> Session<Stream>::ReadBody(std::span<char> out) {
  if (moved_) co_return util::Fail("web: connection taken over");
  auto& p = *parser_;
  if (p.is_done()) co_return size_t{0};
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    SetWriteDeadline();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
    if (ec) co_return util::Fail("web: writing 100 Continue: " + ec.message());
  }
  for (;;) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    SetReadDeadline();
    auto [ec, n] = co_await http::async_read_some(stream_, buf_, p, kTuple);
    beast::get_lowest_layer(stream_).expires_never();
    size_t got = out.size() - p.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) co_return util::Fail("web: reading request body: i/o timeout");
    if (ec && ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_return util::Fail(
          util::Error::WithCauses("web: malformed request body: " + ec.message(), {webctx::HTTPError(400).ToError()}));
    if (ec) co_return util::Fail("web: reading request body: " + ec.message());
    if (got > 0 || p.is_done()) co_return got;
  }
}

template <class Stream>
asio::awaitable<void> Session<Stream>::SimpleReply(int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(util::StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  Expire(std::chrono::seconds(5));
  co_await asio::async_write(stream_, asio::buffer(out), kTuple);
}

// Reads and drops what is left of the body, up to limit bytes; true when the
// body ended (the connection can carry the next request).
template <class Stream>
asio::awaitable<bool> Session<Stream>::DrainBody(size_t limit) {
  auto& p = *parser_;
  if (expect_continue_ && !continue_sent_) co_return p.is_done();
  char scratch[8192];
  size_t drained = 0;
  while (!p.is_done() && drained <= limit) {
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    SetReadDeadline();
    auto [ec, n] = co_await http::async_read_some(stream_, buf_, p, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    drained += sizeof scratch - p.get().body().size;
  }
  beast::get_lowest_layer(stream_).expires_never();
  co_return p.is_done();
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::RunHandler(ServerContext<Stream>& ctx) {
  // The handler runs on the handler pool; this coroutine waits on a timer
  // that the handler's thread cancels (through the strand) when it is done.
  asio::steady_timer done(ex_, asio::steady_timer::time_point::max());
  auto srv = srv_;
  auto ex = ex_;
  bool posted = srv->pool->TryPost([srv, &ctx, &done, ex] {
    srv->Serve(ctx);
    asio::post(ex, [&done] { done.cancel(); });
  });
  if (!posted) {
    logctl::Warnf("web: handler pool full or stopped, refusing %v %v", ctx.method, ctx.target);
    co_return false;
  }
  co_await done.async_wait(kTuple);
  co_return true;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::CloseStream() {
  if (moved_) co_return;
  if constexpr (detail::kIsTls<Stream>) {
    if (beast::get_lowest_layer(stream_).socket().is_open()) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
      co_await stream_.async_shutdown(kTuple);
    }
  }
  beast::error_code ec;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_both, ec);
  beast::get_lowest_layer(stream_).close();
}

template <class Stream>
asio::awaitable<void> Session<Stream>::Run() {
  auto self = this->shared_from_this();
  // However the coroutine ends, the server stops counting this connection.
  struct Unregister {
    std::shared_ptr<Session> s;
    ~Unregister() { s->srv_->Remove(s); }
  } unregister{self};
  auto& o = srv_->opts;
  if constexpr (detail::kIsTls<Stream>) {
    Expire(o.read_header_timeout.count() > 0 ? o.read_header_timeout : std::chrono::milliseconds(30000));
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      logctl::Debugf("web: TLS handshake with %v failed: %v", info_->remote_addr, ec.message());
      beast::get_lowest_layer(stream_).close();
      co_return;
    }
    detail::FillTLSInfo(stream_.native_handle(), *info_);
  }
  bool first = true;
  while (!srv_->draining) {
    if (buf_.size() == 0) {
      idle_ = true;
      Expire(first ? o.read_header_timeout : o.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(8192), kTuple);
      idle_ = false;
      if (ec) break;
      buf_.commit(n);
      if (srv_->draining) break;
    }
    first = false;
    request_start_ = std::chrono::steady_clock::now();
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    parser_ = &parser;
    continue_sent_ = false;
    if (o.read_timeout.count() > 0 && o.read_timeout < o.read_header_timeout)
      beast::get_lowest_layer(stream_).expires_at(request_start_ + o.read_timeout);
    else
      Expire(o.read_header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, kTuple);
    beast::get_lowest_layer(stream_).expires_never();
    if (ec) {
      if (ec == http::error::header_limit)
        co_await SimpleReply(431, "Request Header Fields Too Large");
      else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
               ec != http::error::partial_message && ec != http::error::end_of_stream)
        co_await SimpleReply(400, "Bad Request");
      break;
    }
    auto& req = parser.get();
    ServerContext<Stream> ctx(*this, parser);
    detail::RequestHead h;
    if (auto bad = detail::ReadRequestHead(req, h); !bad.empty()) {
      co_await SimpleReply(400, bad);
      break;
    }
    ctx.method = std::move(h.method);
    ctx.target = std::move(h.target);
    ctx.host = std::move(h.host);
    ctx.headers = std::move(h.headers);
    ctx.http10 = h.http10;
    ctx.head = h.head;
    expect_continue_ = !ctx.http10 && HasToken(req[http::field::expect], "100-continue");
    bool keep_alive = req.keep_alive();

    if (!co_await RunHandler(ctx)) {
      co_await SimpleReply(503, "Service Unavailable");
      break;
    }
    if (ctx.hijacked || moved_) co_return;
    // The connection stays only when the rest of the body is small enough to
    // be read and dropped after the reply, and no further request was sent
    // before this reply (pipelining is not served: the client retries).
    bool body_done = parser.is_done();
    // Only a rest that has fully arrived already is dropped: waiting for more
    // would hold the reply or the connection for a body nobody reads.
    bool can_drain =
        !body_done && parser.content_length_remaining() && *parser.content_length_remaining() <= buf_.size();
    bool pipelined = body_done && buf_.size() > 0;
    bool reuse = keep_alive && (body_done || can_drain) && !pipelined && !srv_->draining && !ctx.Broken();
    if (ctx.Broken()) break;
    std::string rest = ctx.Finish(reuse);
    if (!rest.empty()) {
      write_start_ = std::chrono::steady_clock::now();
      auto st = co_await Write(std::move(rest));
      if (!st) break;
    }
    if (reuse && !body_done) {
      body_done = co_await DrainBody(64 * 1024);
      if (!body_done || buf_.size() > 0) break;
    }
    parser_ = nullptr;
    if (!reuse || ctx.WillClose()) break;
  }
  parser_ = nullptr;
  co_await CloseStream();
}

// ---- listeners ----

namespace {

template <class Proto>
using Acceptor = asio::basic_socket_acceptor<Proto, asio::any_io_executor>;

template <class Stream, class Socket>
void StartSession(const std::shared_ptr<Server::Impl>& srv, Socket sock, const std::shared_ptr<TLSContext>& tls,
                  std::shared_ptr<ConnInfo> info) {
  using Lowest = std::remove_cvref_t<decltype(beast::get_lowest_layer(std::declval<Stream&>()))>;
  std::shared_ptr<SessionBase> base;
  if constexpr (detail::kIsTls<Stream>) {
    auto s = std::make_shared<Session<Stream>>(srv, Stream(Lowest(std::move(sock)), tls->ctx), std::move(info));
    base = s;
    srv->Add(base);
    asio::co_spawn(s->Executor(), s->Run(), asio::detached);
  } else {
    auto s = std::make_shared<Session<Stream>>(srv, Stream(std::move(sock)), std::move(info));
    base = s;
    srv->Add(base);
    asio::co_spawn(s->Executor(), s->Run(), asio::detached);
  }
}

asio::awaitable<void> AcceptTCP(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Acceptor<asio::ip::tcp>> acc,
                                std::shared_ptr<TLSContext> tls) {
  auto& ioc = srv->io.Context();
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::any_io_executor(asio::make_strand(ioc)), kTuple);
    if (ec == asio::error::operation_aborted || !acc->is_open()) break;
    if (ec) {
      logctl::Warnf("web: accept failed: %v", ec.message());
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    if (srv->draining) break;
    beast::error_code ignore;
    sock.set_option(asio::ip::tcp::no_delay(true), ignore);
    auto info = std::make_shared<ConnInfo>();
    info->transport = "tcp";
    info->remote_addr = detail::FormatEndpoint(sock.remote_endpoint(ignore));
    info->local_addr = detail::FormatEndpoint(sock.local_endpoint(ignore));
    if (tls)
      StartSession<detail::TlsTcpStream>(srv, std::move(sock), tls, std::move(info));
    else
      StartSession<detail::TcpStream>(srv, std::move(sock), tls, std::move(info));
  }
}

asio::awaitable<void> AcceptUnix(std::shared_ptr<Server::Impl> srv,
                                 std::shared_ptr<Acceptor<asio::local::stream_protocol>> acc,
                                 std::shared_ptr<TLSContext> tls, std::string path,
                                 std::function<std::string(int)> remote_addr = nullptr) {
  auto& ioc = srv->io.Context();
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::any_io_executor(asio::make_strand(ioc)), kTuple);
    if (ec == asio::error::operation_aborted || !acc->is_open()) break;
    if (ec) {
      logctl::Warnf("web: accept on %v failed: %v", path, ec.message());
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    if (srv->draining) break;
    auto info = std::make_shared<ConnInfo>();
    info->transport = "unix";
    info->local_addr = path;
    beast::error_code ignore;
    auto rp = sock.remote_endpoint(ignore).path();
    info->remote_addr = rp.empty() ? "@" : rp;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
      info->peer_credentials = PeerCredentials{cred.pid, cred.uid, cred.gid};
    if (remote_addr) info->remote_addr = remote_addr(sock.native_handle());
    if (tls)
      StartSession<detail::TlsUnixStream>(srv, std::move(sock), tls, std::move(info));
    else
      StartSession<detail::UnixStream>(srv, std::move(sock), tls, std::move(info));
  }
}

util::Result<asio::ip::tcp::endpoint> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return util::Fail(util::Sprintf("address %q: missing port", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  try {
    size_t used = 0;
    p = std::stoi(port, &used);
    if (used != port.size()) p = -1;
  } catch (...) {
  }
  if (p < 0 || p > 65535) return util::Fail(util::Sprintf("address %q: bad port", address));
  beast::error_code ec;
  asio::ip::address addr =
      host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) {
    if (host == "localhost")
      addr = asio::ip::address_v4::loopback();
    else
      return util::Fail(util::Sprintf("address %q: %v", address, ec.message()));
  }
  return asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(p));
}

}  // namespace

std::string Listener::Address() const { return impl_ ? impl_->address : ""; }
int Listener::Port() const { return impl_ ? impl_->port : 0; }
void Listener::Stop() {
  if (impl_ && !impl_->stopped.exchange(true)) impl_->stop();
}

Server::Server(vxsync::IoPool& io, webctx::Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(opts))) {
  if (impl_->opts.handler_pool) {
    impl_->pool = impl_->opts.handler_pool;
  } else {
    own_pool_ = std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, impl_->opts.handler_threads), 4096, "web");
    impl_->pool = own_pool_.get();
  }
}

Server::~Server() {
  Close();
  // Sessions finish on the I/O pool; wait for them before the handler pool goes.
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return impl_->sessions.empty(); });
  lk.unlock();
  if (own_pool_) own_pool_->Stop();
}

util::Result<Listener> Server::ListenTCP(std::string_view address, std::shared_ptr<TLSContext> tls) {
  auto ep = ParseAddress(address);
  if (!ep) return std::unexpected(ep.error());
  if (tls && !tls->server) return util::Fail("web: a client TLS context cannot serve");
  auto acc = std::make_shared<Acceptor<asio::ip::tcp>>(asio::make_strand(impl_->io.Context()));
  beast::error_code ec;
  acc->open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec), ec = {};
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Fail(util::Sprintf("listen tcp %v: %v", address, ec.message()));
  Listener l;
  l.impl_ = std::make_shared<Listener::Impl>();
  auto local = acc->local_endpoint(ec);
  l.impl_->address = detail::FormatEndpoint(local);
  l.impl_->port = local.port();
  l.impl_->stop = [acc] {
    asio::post(acc->get_executor(), [acc] {
      beast::error_code e;
      acc->close(e);
    });
  };
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return util::Fail(ErrServerClosed);
    impl_->listeners.push_back(l.impl_);
  }
  asio::co_spawn(acc->get_executor(), AcceptTCP(impl_, acc, std::move(tls)), asio::detached);
  return l;
}

util::Result<Listener> Server::ListenUnix(std::string_view path, mode_t mode, std::shared_ptr<TLSContext> tls) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return util::Fail(util::Sprintf("listen unix %v: a file that is not a socket is in the way", p));
    ::unlink(p.c_str());
  }
  auto acc = std::make_shared<Acceptor<asio::local::stream_protocol>>(asio::make_strand(impl_->io.Context()));
  beast::error_code ec;
  acc->open(asio::local::stream_protocol(), ec);
  if (!ec) acc->bind(asio::local::stream_protocol::endpoint(p), ec);
  if (!ec && mode != 0 && ::chmod(p.c_str(), mode) != 0)
    ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Fail(util::Sprintf("listen unix %v: %v", p, ec.message()));
  Listener l;
  l.impl_ = std::make_shared<Listener::Impl>();
  l.impl_->address = p;
  l.impl_->stop = [acc, p] {
    asio::post(acc->get_executor(), [acc, p] {
      beast::error_code e;
      acc->close(e);
      ::unlink(p.c_str());
    });
  };
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return util::Fail(ErrServerClosed);
    impl_->listeners.push_back(l.impl_);
  }
  asio::co_spawn(acc->get_executor(), AcceptUnix(impl_, acc, std::move(tls), p), asio::detached);
  return l;
}

util::Result<Listener> Server::ServeListener(int fd, std::shared_ptr<TLSContext> tls,
                                             std::function<std::string(int fd)> remote_addr) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return util::Fail(util::Sprintf("serve listener: %v", std::strerror(errno)));
  Listener l;
  l.impl_ = std::make_shared<Listener::Impl>();
  beast::error_code ec;
  if (ss.ss_family == AF_UNIX) {
    auto acc = std::make_shared<Acceptor<asio::local::stream_protocol>>(asio::make_strand(impl_->io.Context()));
    acc->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) return util::Fail("serve listener: " + ec.message());
    l.impl_->address = acc->local_endpoint(ec).path();
    l.impl_->stop = [acc] {
      asio::post(acc->get_executor(), [acc] {
        beast::error_code e;
        acc->close(e);
      });
    };
    std::lock_guard lk(impl_->mu);
    impl_->listeners.push_back(l.impl_);
    asio::co_spawn(acc->get_executor(),
                   AcceptUnix(impl_, acc, std::move(tls), l.impl_->address, std::move(remote_addr)), asio::detached);
  } else {
    auto acc = std::make_shared<Acceptor<asio::ip::tcp>>(asio::make_strand(impl_->io.Context()));
    acc->assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return util::Fail("serve listener: " + ec.message());
    auto local = acc->local_endpoint(ec);
    l.impl_->address = detail::FormatEndpoint(local);
    l.impl_->port = local.port();
    l.impl_->stop = [acc] {
      asio::post(acc->get_executor(), [acc] {
        beast::error_code e;
        acc->close(e);
      });
    };
    std::lock_guard lk(impl_->mu);
    impl_->listeners.push_back(l.impl_);
    asio::co_spawn(acc->get_executor(), AcceptTCP(impl_, acc, std::move(tls)), asio::detached);
  }
  return l;
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  impl_->draining = true;
  impl_->StopListeners();
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard lk(impl_->mu);
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  for (auto& s : sessions) s->Drain();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, deadline, [&] { return impl_->sessions.empty(); });
  }
  Close();
}

void Server::Close() {
  impl_->draining = true;
  impl_->StopListeners();
  std::vector<std::shared_ptr<SessionBase>> sessions;
  std::vector<std::function<void()>> hijacked;
  {
    std::lock_guard lk(impl_->mu);
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
    hijacked.swap(impl_->hijacked);
    impl_->closed = true;
    impl_->cv.notify_all();
  }
  for (auto& s : sessions) s->CloseNow();
  for (auto& h : hijacked) h();
}

util::Error Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->closed; });
  return ErrServerClosed;
}

size_t Server::ActiveConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace tavrin::web
