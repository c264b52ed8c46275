// One connection of the server: the TLS handshake, the loop that reads
// request heads and hands each request to the handler pool, body reads,
// reply writes and the connection's end.
#include <algorithm>
#include <array>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "lib/httputil/storagefull.h"
#include "lib/logctl/logger.h"
#include "lib/util/logsafe.h"
#include "lib/util/nospace.h"
#include "lib/util/text.h"
#include "lib/vxsync/pool.h"
#include "web/detail/session.h"

namespace tavrin::web::detail {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Feeds the parser what the buffer holds of a request. Beast keeps a field's
// name and value in 16-bit offsets and throws std::length_error for one past
// 65,533 bytes, whatever the head's own limit: such a line (in the head or
// among a chunked body's trailer fields) is over this server's limits too,
// and answered as a head over them (431).
beast::error_code Put(RequestParser& parser, beast::flat_buffer& buf) {
  beast::error_code ec;
  try {
    buf.consume(parser.put(buf.data(), ec));
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
  return ec;
}

// What one read asks the stream for: the room the buffer has, at least 512
// bytes and at most 64 KiB, as Beast's own reads do.
size_t ReadSize(const beast::flat_buffer& buf) {
  return std::clamp<size_t>(buf.capacity() - buf.size(), 512, 64 * 1024);
}

}  // namespace

Session::Session(std::shared_ptr<Server::Impl> srv, AnyStream stream, std::shared_ptr<ConnInfo> info)
    : srv_(std::move(srv)),
      stream_(std::move(stream)),
      info_(std::move(info)),
      ex_(stream_.get_executor()),
      watch_(ex_),
      tls_(stream_.IsTls()) {}

void Session::CloseNow() {
  asio::post(ex_, [self = shared_from_this()] {
    if (self->moved_) return;
    self->stream_.Shutdown(asio::socket_base::shutdown_both);
    self->stream_.Close();
  });
}

void Session::Drain() {
  asio::post(ex_, [self = shared_from_this()] {
    // A connection that is not serving a request (idle, or still reading a
    // request's head or buffered body) ends at once: a slow client cannot
    // hold the drain.
    if ((self->idle_ || !self->serving_) && !self->moved_) self->stream_.Close();
  });
}

asio::awaitable<util::Status> Session::Write(std::string bytes) { co_return co_await WriteView(bytes); }

asio::awaitable<util::Status> Session::WriteView(std::string_view bytes, std::string_view more) {
  if (moved_) co_return util::Fail("web: connection taken over");
  Watch(WriteDeadline());
  // Nothing else is pending on the stream while a reply is written, which
  // lets a TLS stream make all its records at once and send them together.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(bytes), asio::buffer(more)};
  auto [ec, n] = co_await stream_.AsyncWriteAll(parts, kTuple);
  Unwatch();
  if (TimedOut()) ec = beast::error::timeout;
  if (ec) co_return util::Fail("web: writing reply: " + ec.message());
  co_return util::Ok();
}

asio::awaitable<std::shared_ptr<Session::Taken>> Session::Take() {
  moved_ = true;
  // An upgraded connection is the socket owner's from now on.
  srv_->Remove(shared_from_this());
  co_return std::make_shared<Taken>(Taken{std::move(stream_), std::move(buf_)});
}

namespace {

using Clock = std::chrono::steady_clock;


// The earlier of "no progress for `inactivity`" and the whole operation's
// cap: a client that trickles a byte now and then is cut off at the first,
// a large upload that keeps moving at the second. None when neither is set.
std::optional<Clock::time_point> DeadlineOf(std::chrono::milliseconds inactivity, Clock::time_point start,
                                            std::chrono::milliseconds cap) {
  std::optional<Clock::time_point> at;
  if (inactivity.count() > 0) at = Clock::now() + inactivity;
  if (cap.count() > 0 && (!at || start + cap < *at)) at = start + cap;
  return at;
}

}  // namespace

std::optional<Clock::time_point> Session::ReadDeadline() const {
  auto& o = srv_->opts;
  return DeadlineOf(o.inactivity_timeout, request_start_, o.read_timeout);
}

std::optional<Clock::time_point> Session::WriteDeadline() const {
  auto& o = srv_->opts;
  return DeadlineOf(o.inactivity_timeout, write_start_, o.write_timeout);
}

std::optional<Clock::time_point> Session::BodyDeadline() const {
  auto at = ReadDeadline();
  auto& o = srv_->opts;
  if (o.min_body_rate == 0) return at;
  // What the bytes so far have earned, less what their reads waited.
  const auto earned = std::chrono::duration_cast<Clock::duration>(o.body_grace) +
                      std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(body_in_) / o.min_body_rate));
  const auto slow = Clock::now() + std::max(earned - body_waited_, Clock::duration::zero());
  if (!at || slow < *at) at = slow;
  return at;
}

uint64_t Session::BodyLimit(const ServerContext& ctx) const {
  auto& o = srv_->opts;
  uint64_t limit = o.body_limit;
  if (o.route_body_limit)
    if (uint64_t own = o.route_body_limit(ctx); own > 0 && (limit == 0 || own < limit)) limit = own;
  return limit;
}

asio::awaitable<util::Status> Session::SendContinue() {
  continue_sent_ = true;
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  Watch(WriteDeadline());
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
  Unwatch();
  if (TimedOut()) ec = beast::error::timeout;
  if (ec) co_return util::Fail("web: writing 100 Continue: " + ec.message());
  co_return util::Ok();
}

void Session::Watch(std::optional<Clock::time_point> deadline) {
  op_deadline_ = deadline.value_or(Clock::time_point::max());
  if (!deadline || watch_at_ <= *deadline) return;  // armed already for this or earlier: it moves on when it fires
  ArmWatch(*deadline);
}

void Session::ArmWatch(Clock::time_point at) {
  watch_at_ = at;
  // A wait already pending is cancelled by the new expiry; its handler sees
  // the error (or, when it had fired already, another expiry) and leaves.
  watch_.expires_at(at);
  watch_.async_wait([weak = weak_from_this(), at](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->watch_at_ != at) return;
    self->watch_at_ = Clock::time_point::max();
    if (self->op_deadline_ == Clock::time_point::max()) return;  // nothing pending: the next operation arms it
    if (Clock::now() < self->op_deadline_) {
      self->ArmWatch(self->op_deadline_);
      return;
    }
    if (self->body_watch_) {
      self->body_cut_ = true;
      if (!self->moved_) self->stream_.Shutdown(asio::socket_base::shutdown_receive);
      return;
    }
    self->cut_ = true;
    if (!self->moved_) self->stream_.Close();
  });
}

void Session::WatchFor(std::chrono::milliseconds d) {
  Watch(d.count() > 0 ? std::optional(Clock::now() + d) : std::nullopt);
}

void Session::Expire(std::chrono::milliseconds d) {
  if (d.count() > 0)
    stream_.ExpiresAfter(d);
  else
    stream_.ExpiresNever();
}

asio::awaitable<beast::error_code> Session::ParseSome() {
  if (buf_.size() > 0)
    if (auto ec = Put(*parser_, buf_); ec != http::error::need_more) co_return ec;
  co_return co_await ReadAndParse();
}

asio::awaitable<beast::error_code> Session::ReadAndParse() {
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(ReadSize(buf_)), kTuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      // The peer's end: before a byte of a request, an idle close; inside
      // one, a request cut short.
      if (!parser_->got_some()) co_return http::error::end_of_stream;
      beast::error_code eof;
      parser_->put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
    buf_.commit(n);
    if (auto put = Put(*parser_, buf_); put != http::error::need_more) co_return put;
  }
}

namespace {

// A streamed body that stopped coming, or came too slowly: the handler's
// reads fail with this, and the client is answered 408.
util::Error BodyTimedOut() {
  return util::Error::WithCauses("web: reading request body: i/o timeout", {webctx::HTTPError(408).ToError()});
}

}  // namespace

asio::awaitable<util::Result<size_t>> Session::ReadBody(std::span<char> out) {
  if (moved_) co_return util::Fail("web: connection taken over");
  if (body_cut_) co_return util::Fail(BodyTimedOut());
  auto& p = *parser_;
  if (BodyDone()) co_return size_t{0};
  if (expect_continue_ && !continue_sent_) {
    if (auto st = co_await SendContinue(); !st) co_return util::Fail(st.error());
  }
  // The watch of these reads leaves the writing side open for the 408.
  struct BodyWatch {
    bool& on;
    explicit BodyWatch(bool& b) : on(b) { on = true; }
    ~BodyWatch() { on = false; }
  } body_watch{body_watch_};
  // What the parser holds goes through it; after that a body of announced
  // length is decrypted or received straight into the caller's buffer.
  if (!raw_left_ && buf_.size() == 0 && !p.chunked() && p.content_length_remaining())
    raw_left_ = *p.content_length_remaining();
  if (raw_left_) {
    size_t got = 0;
    while (got < out.size() && *raw_left_ > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size() - got, *raw_left_));
      const auto began = Clock::now();
      Watch(BodyDeadline());
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data() + got, want), kTuple);
      Unwatch();
      BodyRead(began, n);
      if (body_cut_) co_return util::Fail(BodyTimedOut());
      if (TimedOut()) co_return util::Fail("web: reading request body: i/o timeout");
      // The peer's end before the announced length, in the words the parser
      // uses for it.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
      if (ec) co_return util::Fail("web: reading request body: " + ec.message());
      got += n;
      *raw_left_ -= n;
    }
    co_return got;
  }
  for (;;) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    const auto began = Clock::now();
    Watch(BodyDeadline());
    auto ec = co_await ParseSome();
    Unwatch();
    size_t got = out.size() - p.get().body().size;
    BodyRead(began, got);
    if (ec == http::error::need_buffer) ec = {};
    if (body_cut_) co_return util::Fail(BodyTimedOut());
    if (TimedOut() || ec == beast::error::timeout) co_return util::Fail("web: reading request body: i/o timeout");
    if (ec == http::error::header_limit)
      co_return util::Fail(util::Error::WithCauses("web: request trailer fields over the header limit",
                                                   {webctx::HTTPError(431).ToError()}));
    if (ec && ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_return util::Fail(
          util::Error::WithCauses("web: malformed request body: " + ec.message(), {webctx::HTTPError(400).ToError()}));
    if (ec) co_return util::Fail("web: reading request body: " + ec.message());
    if (got > 0 || p.is_done()) co_return got;
  }
}

asio::awaitable<void> Session::SimpleReply(int status, std::string_view text) {
  // A full storage is answered as the handlers answer it.
  const bool full = status == 507;
  const std::string body = full ? httputil::StorageFullBody() : std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(util::StatusText(status)) +
                    "\r\nContent-Type: " + (full ? "application/json" : "text/plain; charset=utf-8") +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Expire(std::chrono::seconds(5));
  co_await asio::async_write(stream_, asio::buffer(out), kTuple);
}

// Reads and drops what is left of the body, up to limit bytes; true when the
// body ended (the connection can carry the next request).
asio::awaitable<bool> Session::DrainBody(size_t limit) {
  auto& p = *parser_;
  if (expect_continue_ && !continue_sent_) co_return BodyDone();
  char scratch[8192];
  size_t drained = 0;
  while (!BodyDone() && drained <= limit) {
    const auto began = Clock::now();
    Watch(BodyDeadline());
    if (raw_left_) {
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(scratch, static_cast<size_t>(std::min<uint64_t>(sizeof scratch, *raw_left_))), kTuple);
      Unwatch();
      BodyRead(began, n);
      if (ec) co_return false;
      *raw_left_ -= n;
      drained += n;
      continue;
    }
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    auto ec = co_await ParseSome();
    Unwatch();
    BodyRead(began, sizeof scratch - p.get().body().size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    drained += sizeof scratch - p.get().body().size;
  }
  co_return BodyDone();
}

asio::awaitable<int> Session::BufferBody(ServerContext& ctx) {
  auto& p = *parser_;
  auto& o = srv_->opts;
  ctx.buffered = true;
  if (p.is_done()) co_return 0;
  const uint64_t limit = BodyLimit(ctx);
  // An announced length over the limit is not read at all: the handler
  // answers it (413) and the connection closes.
  if (limit > 0 && p.content_length_remaining() && *p.content_length_remaining() > limit) {
    ctx.body_failure = webctx::ErrBodyTooLarge;
    co_return 0;
  }
  if (expect_continue_ && !continue_sent_) {
    if (!co_await SendContinue()) co_return -1;
  }
  ctx.body = std::make_unique<BufferedBody>(o.body_memory, o.spool_dir);
  // The stall timer only stops the reading side, so that a plain connection
  // can still carry the 408; Beast's own expiry (which closes the socket)
  // keeps the cap of the whole request.
  struct Watch {
    bool live = true;
    bool fired = false;
  };
  asio::steady_timer stall(ex_);
  // No more room than the announced body needs: a thousand clients that
  // announce a few bytes and stall cost a few bytes each.
  const auto announced = p.content_length_remaining();
  std::vector<char> chunk(announced ? static_cast<size_t>(std::clamp<uint64_t>(*announced, 1, 64 * 1024)) : 64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    if (o.read_timeout.count() > 0)
      stream_.ExpiresAt(request_start_ + o.read_timeout);
    else
      stream_.ExpiresNever();
    auto watch = std::make_shared<Watch>();
    // A stall, or a body coming in too slowly: whichever ends first.
    std::optional<Clock::time_point> stall_at;
    if (o.inactivity_timeout.count() > 0) stall_at = Clock::now() + o.inactivity_timeout;
    if (o.min_body_rate > 0)
      if (auto slow = BodyDeadline(); slow && (!stall_at || *slow < *stall_at)) stall_at = slow;
    if (stall_at) {
      stall.expires_at(*stall_at);
      stall.async_wait([this, watch](const boost::system::error_code& ec) {
        if (ec || !watch->live) return;
        watch->fired = true;
        stream_.Shutdown(asio::socket_base::shutdown_receive);
      });
    }
    const auto began = Clock::now();
    auto ec = co_await ParseSome();
    watch->live = false;
    stall.cancel();
    stream_.ExpiresNever();
    const size_t got = chunk.size() - p.get().body().size;
    BodyRead(began, got);
    if (ec == http::error::need_buffer) ec = {};
    if (watch->fired) {
      logctl::Debugf("web: request body from %v stalled or slower than %v bytes/s after %v bytes", info_->remote_addr,
                     o.min_body_rate, body_in_);
      co_return 408;
    }
    if (ec == beast::error::timeout) co_return -1;
    if (ec == http::error::header_limit) co_return 431;
    if (ec && ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_return 400;
    // A client that went away before its body ended: nothing to answer.
    if (ec) co_return -1;
    if (limit > 0 && ctx.body->Size() + got > limit) {
      ctx.body.reset();
      ctx.body_failure = webctx::ErrBodyTooLarge;
      co_return 0;
    }
    if (auto st = ctx.body->Append(std::string_view(chunk.data(), got)); !st) {
      logctl::Errorf("web: buffering request body from %v: %v", info_->remote_addr, st.error());
      co_return st.error().Is(util::ErrNoSpace) ? 507 : 503;
    }
  }
  co_return 0;
}

asio::awaitable<bool> Session::RunHandler(ServerContext& ctx) {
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
    logctl::Warnf("web: handler pool full or stopped, refusing %v %v", ctx.method, util::LogSafeTarget(ctx.target));
    co_return false;
  }
  co_await done.async_wait(kTuple);
  co_return true;
}

asio::awaitable<bool> Session::PullBody(ServerContext& ctx) {
  auto body = ctx.TakePulledBody();
  if (!body) co_return true;
  // However this ends (the last byte, a failed read, a broken connection,
  // the coroutine torn down with the server), the body is let go here.
  struct Release {
    std::unique_ptr<fileapi::Reader>& body;
    ~Release() { ReleaseBody(std::move(body)); }
  } release{body};
  std::string buf(static_cast<size_t>(std::min<uint64_t>(ctx.PulledSize(), kPullChunk)), '\0');
  for (uint64_t left = ctx.PulledSize(); left > 0;) {
    auto n = body->Read(std::span(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
    if (!n || *n == 0) {
      // The length went out: the short reply closes the connection.
      logctl::Errorf("web: reply body of %v %v to %v ended %v bytes short: %v", ctx.method,
                     util::LogSafeTarget(ctx.target), info_->remote_addr, left,
                     n ? std::string("end of data") : n.error().Message());
      co_return true;
    }
    if (auto st = co_await WriteView(std::string_view(buf.data(), *n)); !st) {
      logctl::Debugf("web: reply body to %v: %v", info_->remote_addr, st.error());
      ctx.MarkBroken();
      co_return false;
    }
    ctx.CountBody(*n);
    left -= *n;
  }
  co_return true;
}

asio::awaitable<void> Session::Linger() {
  // At most a second and 16 MiB: enough for the reply to be read, little to
  // a client that goes on sending.
  constexpr auto kFor = std::chrono::seconds(1);
  constexpr size_t kAtMost = 16 << 20;
  std::vector<char> scratch(64 * 1024);
  // Over plain TCP the client sees the end of the reply's stream at once;
  // a TLS session is ended after the wait, as always.
  if (!tls_) stream_.Shutdown(asio::socket_base::shutdown_send);
  WatchFor(kFor);
  for (size_t dropped = 0; dropped < kAtMost && stream_.IsOpen() && !cut_;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    dropped += n;
  }
  Unwatch();
}

asio::awaitable<void> Session::CloseStream() {
  if (moved_) co_return;
  if (linger_ && !cut_ && stream_.IsOpen()) co_await Linger();
  if (tls_ && stream_.IsOpen()) {
    stream_.ExpiresAfter(std::chrono::seconds(1));
    co_await stream_.AsyncShutdown(kTuple);
  }
  stream_.Shutdown(asio::socket_base::shutdown_both);
  stream_.Close();
}

asio::awaitable<void> Session::Run() {
  auto self = this->shared_from_this();
  // However the coroutine ends, the server stops counting this connection.
  struct Unregister {
    std::shared_ptr<Session> s;
    ~Unregister() { s->srv_->Remove(s); }
  } unregister{self};
  auto& o = srv_->opts;
  if (tls_) {
    if (!handshake_done) {
      Expire(o.read_header_timeout.count() > 0 ? o.read_header_timeout : std::chrono::milliseconds(30000));
      auto [ec] = co_await stream_.AsyncHandshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        logctl::Debugf("web: TLS handshake with %v failed: %v", info_->remote_addr, ec.message());
        stream_.Close();
        co_return;
      }
    }
    FillTLSInfo(stream_.NativeSsl(), *info_);
    // From here the connection's own deadline guards heads and replies.
    stream_.ExpiresNever();
  }
  bool first = true;
  while (!srv_->draining) {
    if (buf_.size() == 0) {
      idle_ = true;
      WatchFor(first ? o.read_header_timeout : o.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(8192), kTuple);
      idle_ = false;
      Unwatch();
      if (ec) break;
      buf_.commit(n);
      if (srv_->draining) break;
    }
    first = false;
    request_start_ = std::chrono::steady_clock::now();
    body_in_ = 0;
    body_waited_ = {};
    RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    parser_ = &parser;
    // However the request ends, whether its body was left unread is noted
    // for the close, while the parser still lives.
    struct NoteUnread {
      Session& s;
      ~NoteUnread() {
        if (s.parser_) s.linger_ = !s.BodyDone();
      }
    } note_unread{*this};
    raw_left_.reset();
    body_cut_ = false;
    continue_sent_ = false;
    // A head that has arrived whole (most do, in the read above) is parsed
    // where it lies; the rest of one that has not is read for here.
    beast::error_code ec = http::error::need_more;
    if (buf_.size() > 0) ec = Put(parser, buf_);
    if (ec == http::error::need_more) {
      if (o.read_timeout.count() > 0 && o.read_timeout < o.read_header_timeout)
        Watch(request_start_ + o.read_timeout);
      else
        WatchFor(o.read_header_timeout);
      ec = co_await ReadAndParse();
      Unwatch();
    }
    if (ec) {
      if (ec == http::error::header_limit)
        co_await SimpleReply(431, "Request Header Fields Too Large");
      else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
               ec != http::error::partial_message && ec != http::error::end_of_stream)
        co_await SimpleReply(400, "Bad Request");
      break;
    }
    auto& req = parser.get();
    ServerContext ctx(*this, parser);
    RequestHead h;
    if (auto bad = ReadRequestHead(req, h); !bad.empty()) {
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

    // Unless the route takes its body as a stream, the body is read here,
    // on the connection's strand, before a handler thread is taken.
    // A request without a body (most) takes none of this.
    if (parser.is_done()) {
      ctx.buffered = true;
    } else if (!(o.stream_body && o.stream_body(ctx)) &&
               !util::ToLower(ctx.RequestHeader("Content-Type")).starts_with("multipart/")) {
      if (int status = co_await BufferBody(ctx); status != 0) {
        if (status > 0) co_await SimpleReply(status, util::StatusText(status));
        break;
      }
    }

    serving_ = true;
    // A handler that writes its reply as it goes (a chunked reply) writes
    // under the reply's cap from here, not from a start never set.
    write_start_ = std::chrono::steady_clock::now();
    if (ctx.buffered && o.never_blocks && o.never_blocks(ctx)) {
      ctx.on_strand = true;
      srv_->Serve(ctx);
      ctx.on_strand = false;
      if (!ctx.inline_out.empty()) {
        auto st = co_await WriteView(ctx.inline_out);
        ctx.inline_out.clear();
        if (!st) break;
      }
    } else if (!co_await RunHandler(ctx)) {
      co_await SimpleReply(503, "Service Unavailable");
      break;
    }
    if (ctx.hijacked || moved_) {
      if (ctx.after_handler) ctx.after_handler();
      co_return;
    }
    // A streamed body that stopped coming is answered as a buffered one is,
    // whatever the handler made of its failed reads, unless its reply has
    // gone out already.
    if (auto instead = ctx.StatusSentInstead()) {
      logctl::Debugf("web: streamed request body of %v %v from %v stalled or slower than %v bytes/s after %v bytes",
                     ctx.method, util::LogSafeTarget(ctx.target), info_->remote_addr, o.min_body_rate, body_in_);
      co_await SimpleReply(*instead, util::StatusText(*instead));
      break;
    }
    // The connection stays only when the rest of the body is small enough to
    // be read and dropped after the reply, and no further request was sent
    // before this reply (pipelining is not served: the client retries).
    bool body_done = BodyDone();
    // Only a rest that has fully arrived already is dropped: waiting for more
    // would hold the reply or the connection for a body nobody reads.
    bool can_drain = !body_done && BodyRemaining() && *BodyRemaining() <= buf_.size();
    bool pipelined = body_done && buf_.size() > 0;
    bool reuse = keep_alive && (body_done || can_drain) && !pipelined && !srv_->draining && !ctx.Broken();
    if (ctx.Broken()) break;
    std::string rest = ctx.Finish(reuse);
    auto shared = ctx.SharedBody();
    if (!rest.empty() || shared) {
      write_start_ = std::chrono::steady_clock::now();
      // Written from this frame, which holds both until they are out: a
      // coroutine of its own around the write cost an allocation a request.
      // Not a conditional inside the awaited call's arguments: g++ 12
      // compiled one there that dereferenced the null arm.
      std::string_view more;
      if (shared) more = *shared;
      auto st = co_await WriteView(rest, more);
      if (!st) break;
      KeepSpareHead(std::move(rest));
    }
    // Only a reply that has a pulled body starts the coroutine that sends it.
    if (ctx.PullsBody() && !co_await PullBody(ctx)) break;
    if (ctx.ShortOfLength()) break;
    serving_ = false;
    if (reuse && !body_done) {
      body_done = co_await DrainBody(64 * 1024);
      if (!body_done || buf_.size() > 0) break;
    }
    linger_ = !BodyDone();
    parser_ = nullptr;
    if (!reuse || ctx.WillClose()) break;
  }
  parser_ = nullptr;
  co_await CloseStream();
}

}  // namespace tavrin::web::detail
