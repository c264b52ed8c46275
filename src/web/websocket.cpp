// WebSockets: the blocking API over the connection's coroutines, the message
// writer, and the upgrade of a server request.
#include "web/websocket.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/utf8.h"
#include "web/detail/websocket.h"

namespace tavrin::web {

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are kept as ticks of the steady clock so that they fit an atomic integer, and Arm
// turns them back into time points. The clock's maximum stands for no deadline.
int64_t ToTicks(Clock::time_point t) {
  if (t == Clock::time_point::max()) return detail::kNoDeadline;
  return t.time_since_epoch().count();
}

}  // namespace

namespace detail {

// Maps a stream error to text plus a cause that callers can test for. A close with code 1000 and
// reason "bye" reads "websocket: close 1000 bye". A timeout has ErrDeadlineExceeded as its cause;
// everything else counts as ErrWebSocketClosed.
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

bool OfferedDeflate(const webctx::Headers& h) {
  for (auto v : h.Values("Sec-WebSocket-Extensions"))
    if (v.find("permessage-deflate") != std::string_view::npos) return true;
  return false;
}

bool OfferTakesClientWindow(const webctx::Headers& h) {
  // The server takes the first permessage-deflate offer; only its
  // parameters count.
  for (auto v : h.Values("Sec-WebSocket-Extensions")) {
    for (const auto& ext : http::ext_list(beast::string_view(v.data(), v.size()))) {
      if (!beast::iequals(ext.first, "permessage-deflate")) continue;
      for (const auto& param : ext.second)
        if (beast::iequals(param.first, "client_max_window_bits")) return true;
      // Returns at the first matching offer even without the parameter, so that a later offer
      // cannot answer for it.
      return false;
    }
  }
  return false;
}

}  // namespace detail

// ---- the connection ----

WebSocket::Impl::Impl(detail::AnyStream&& s) : ws_(std::move(s)) {}
WebSocket::Impl::~Impl() = default;

// Follows the frames in raw bytes that may be cut at any point: the state lives in members, so a
// head or payload can span several calls. It decodes close frames alone and sets bad_close_ when a
// close reason is not valid UTF-8; other payloads are just counted past.
void detail::FrameWatch::Scan(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (payload_left_ == 0) {
      // A frame's head: two bytes, the extended length, the mask key.
      head_[head_have_++] = *p++;
      --n;
      if (head_have_ == 2) {
        masked_ = (head_[1] & 0x80) != 0;
        const unsigned len7 = head_[1] & 0x7f;
        // The second byte settles the length of the head: 0xFE means masked with len7 = 126, so 2
        // + 2 + 4 = 8 bytes are needed.
        head_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked_ ? 4 : 0);
      }
      if (head_have_ < head_need_) continue;
      const unsigned len7 = head_[1] & 0x7f;
      size_t at = 2;
      uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        // The extended length is big-endian: the bytes 0x01 0x00 give 256.
        for (size_t i = 0; i < (len7 == 126 ? 2u : 8u); ++i) len = (len << 8) | head_[at++];
      }
      if (masked_) std::copy(head_ + at, head_ + at + 4, mask_);
      close_frame_ = (head_[0] & 0x0f) == 0x8;
      close_payload_.clear();
      payload_at_ = 0;
      payload_left_ = len;
      // Reset for the next frame. The check at the end of the loop also relies on head_have_ being
      // 0 to tell a finished frame from a partly read head.
      head_have_ = 0;
      head_need_ = 2;
    } else {
      // Takes no more than this frame has left, as the same buffer may go on with the next frame's
      // head.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, n));
      if (close_frame_)
        for (size_t i = 0; i < take && close_payload_.size() < 125; ++i, ++payload_at_)
          close_payload_.push_back(static_cast<char>(p[i] ^ (masked_ ? mask_[payload_at_ % 4] : 0)));
      p += take;
      n -= take;
      payload_left_ -= take;
    }
    // Also reached right after the head of an empty close frame, whose payload_left_ is 0 from the
    // start. The substr bound keeps a payload shorter than the code from throwing; its reason is
    // then empty.
    if (payload_left_ == 0 && head_have_ == 0 && close_frame_) {
      // The reason follows the two bytes of the code.
      const std::string_view reason = std::string_view(close_payload_).substr(std::min<size_t>(2, close_payload_.size()));
      for (size_t i = 0; i < reason.size();) {
        const util::Rune r = util::DecodeRune(reason, i);
        if (!r.valid()) {
          bad_close_ = true;
          break;
        }
        i += r.len;
      }
      close_frame_ = false;
    }
  }
}

// Applies the options before the handshake, which negotiates compression and sends the extra
// headers. On the server handshake_headers must already be filled, since the window choice reads
// the client's offer from it.
void WebSocket::Impl::Setup(const WebSocketOptions& o, bool server) {
  ws_.next_layer().Watch(server);
  // Windows under 9 bits are not used: zlib compresses within 9 when asked
  // for 8, which a peer's 8-bit window could not read.
  auto bits = [](int b) { return std::clamp(b, 9, 15); };
  websocket::permessage_deflate pmd;
  pmd.client_enable = o.compression;
  pmd.server_enable = o.compression;
  pmd.memLevel = std::clamp(o.deflate.mem_level, 1, 9);
  pmd.compLevel = std::clamp(o.deflate.level, 0, 9);
  if (server) {
    pmd.server_max_window_bits = bits(o.deflate.own_window_bits);
    // A client that did not offer to take a window limit compresses within
    // 15 bits; asking less would make the server decline compression.
    pmd.client_max_window_bits =
        detail::OfferTakesClientWindow(handshake_headers) ? bits(o.deflate.peer_window_bits) : 15;
  } else {
    // Own and peer swap sides here: the limit on what this end compresses with is the client's
    // window when dialing and the server's when accepting.
    pmd.client_max_window_bits = bits(o.deflate.own_window_bits);
    pmd.server_max_window_bits = bits(o.deflate.peer_window_bits);
  }
  ws_.set_option(pmd);
  ws_.read_message_max(o.read_limit);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = o.handshake_timeout;
  // No idle timeout and no automatic pings: time limits on single operations come from the
  // deadlines that Arm watches.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  // Each write goes out as one frame, so the frame boundaries are those that WriteFrame's callers
  // choose.
  ws_.auto_fragment(false);
  // The decorator stays in the stream and runs later, during the handshake, so it holds its own
  // copy of the headers instead of a reference into o.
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
      // The handler is copied under the lock and called after it is released, so a handler may
      // itself call SetPingHandler or SetPongHandler without a deadlock. A close frame selects
      // none.
      h = kind == websocket::frame_type::ping ? on_ping : kind == websocket::frame_type::pong ? on_pong : nullptr;
    }
    if (h) h(std::string_view(payload.data(), payload.size()));
  });
}

void WebSocket::Impl::Guard::Cancel() {
  if (timer) timer->cancel();
}

// The handler of a deadline timer. It holds the timer, which therefore lives as long as the wait,
// but the connection just weakly, so a pending deadline does not keep it alive.
struct WebSocket::Impl::DeadlineWait {
  std::weak_ptr<Impl> self;
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> fired;
  const std::atomic<int64_t>* deadline;
  int64_t armed;
  void operator()(beast::error_code ec) {
    // A cancelled wait arrives here with an error, and the connection is left alone.
    if (ec) return;
    auto s = self.lock();
    if (!s) return;
    // Read afresh, and only after self is locked, because the deadline may have changed since the
    // timer was set.
    int64_t now = deadline->load();
    if (now == detail::kNoDeadline) return;
    // The deadline moved later, so wait for the rest: armed for tick 100 and now 250, the timer is
    // set again for 250 and nothing is closed.
    if (now > armed) {
      armed = now;
      timer->expires_at(Clock::time_point(Clock::duration(now)));
      timer->async_wait(std::move(*this));
      return;
    }
    // Set before the close, so whoever sees the operation end because of it can already tell that
    // the deadline was the cause.
    fired->store(true);
    s->Stream().Shutdown(asio::socket_base::shutdown_both);
    s->Stream().Close();
  }
};

// Starts a timer for the deadline as it stands now. Without a deadline the guard has no timer, and
// one set afterwards is not noticed by this guard; Cancel allows for the missing timer.
WebSocket::Impl::Guard WebSocket::Impl::Arm(const std::atomic<int64_t>& deadline) {
  Guard g;
  int64_t at = deadline.load();
  if (at == detail::kNoDeadline) return g;
  g.timer = std::make_shared<asio::steady_timer>(ws_.get_executor());
  g.timer->expires_at(Clock::time_point(Clock::duration(at)));
  g.timer->async_wait(DeadlineWait{weak_from_this(), g.timer, g.fired, &deadline, at});
  return g;
}

// Runs the coroutine on the connection's executor and blocks this thread until it ends. On that
// executor's own thread the wait would hold up the very work it waits for, hence the refusal; the
// other blocking calls do the same.
util::Result<WebSocketMessage> WebSocket::Impl::Read() {
  if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
  return detail::BlockOn<util::Result<WebSocketMessage>>(Executor(), [&] { return ReadAsync(); });
}
util::Status WebSocket::Impl::WriteFrame(MessageType t, std::string_view data, bool fin, bool first) {
  if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
  // The coroutine gets its own copy of the data, as the view belongs to the caller.
  return detail::BlockOn<util::Status>(Executor(), [&] { return WriteAsync(t, std::string(data), fin, first); });
}
util::Status WebSocket::Impl::Ping(std::string_view payload) {
  if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
  return detail::BlockOn<util::Status>(Executor(), [&] { return PingAsync(std::string(payload)); });
}
util::Status WebSocket::Impl::Close(uint16_t code, std::string_view reason) {
  if (OnStrand()) return util::Fail(detail::ErrOnIoThread());
  // Comes after the thread check, so a refused call does not mark the connection closed. The first
  // Close sends the close frame; a later one, or one after Abort, returns Ok at once.
  if (closed_.exchange(true)) return util::Ok();
  return detail::BlockOn<util::Status>(Executor(), [&] { return CloseAsync(code, std::string(reason)); });
}
// Ends the connection without a closing handshake and does not block, so it may be called on an
// I/O thread. The stream is touched on its executor alone, and the posted task keeps the Impl
// alive until it has run.
void WebSocket::Impl::Abort() {
  closed_ = true;
  asio::post(Executor(), [self = shared_from_this()] {
    self->Stream().Shutdown(asio::socket_base::shutdown_both);
    self->Stream().Close();
  });
}
void WebSocket::Impl::SetCompress(bool on) {
  // Posted, so the change applies once the executor gets to it, not before this call returns.
  asio::post(Executor(), [self = shared_from_this(), on] { self->ws_.compress(on); });
}
void WebSocket::Impl::SetReadLimit(size_t bytes) {
  asio::post(Executor(), [self = shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
}

// ---- WebSocket ----

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  // Dropping the object cuts the connection without a close frame; call Close first for an orderly
  // end. impl_ is tested since it may be null.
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
// An armed timer picks up a later deadline when it expires; an operation that started without one
// has no timer to notice the change.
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

// Sends the previous piece and keeps the new one: Write("a"), Write("b"), Close() give the frame
// "a" without FIN, then "b" with FIN. A send error therefore shows up one call late, and it closes
// the writer.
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
  // Set before the write, so a failed last frame is not sent again by the destructor. With no
  // piece written, this sends one empty frame with FIN, an empty message.
  closed_ = true;
  auto st = impl_->WriteFrame(type_, pending_, true, !started_);
  pending_.clear();
  return st;
}

WebSocket::MessageWriter::~MessageWriter() {
  // Finishes a message left open so that the next one can start. The status is lost here, so call
  // Close to learn of an error.
  if (!closed_) (void)Close();
}

// ---- server side ----

bool IsWebSocketUpgrade(const webctx::Context& c) {
  auto conn = c.RequestHeaders().Get("Connection");
  auto up = c.RequestHeaders().Get("Upgrade");
  if (!conn || !up) return false;
  // Connection is a list and is searched for the token, as in "keep-alive, Upgrade"; Upgrade must
  // be "websocket" as a whole.
  return detail::HasToken(*conn, "upgrade") && util::EqualFold(util::TrimSpace(*up), "websocket");
}

util::Status CheckWebSocketKey(const webctx::Headers& h) {
  auto values = h.Values("Sec-WebSocket-Key");
  auto it = values.begin();
  if (it == values.end()) return util::Fail("websocket: the handshake has no Sec-WebSocket-Key");
  const std::string_view key = util::TrimSpace(*it);
  if (++it != values.end()) return util::Fail("websocket: the handshake has Sec-WebSocket-Key more than once");
  // 16 bytes are 24 characters with "==" at the end; the strict decoder
  // refuses a wrong alphabet or padding.
  const auto refused = [] { return util::Fail("websocket: the handshake's Sec-WebSocket-Key is not the base64 of 16 bytes"); };
  if (key.size() != 24) return refused();
  auto decoded = util::Base64Decode(key);
  // The length alone does not settle it: 24 characters decode to 16, 17 or 18 bytes, depending on
  // the padding.
  if (!decoded || decoded->size() != 16) return refused();
  return util::Ok();
}

util::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(webctx::Context& c, const WebSocketOptions& o) {
  auto* rc = AsRequestContext(c);
  if (!rc) return util::Fail("websocket: the request is not served over a connection");
  return rc->UpgradeWebSocket(o);
}

util::Status UpgradeWebSocketAsync(webctx::Context& c, const WebSocketOptions& o, UpgradeDone done) {
  auto* rc = AsRequestContext(c);
  // This failure is returned directly, and done is not called for it.
  if (!rc) return util::Fail("websocket: the request is not served over a connection");
  return rc->UpgradeWebSocketAsync(o, std::move(done));
}

// The returned function holds the connection weakly, so it can be kept longer than ws and does
// nothing once the connection is gone.
std::function<void()> WebSocketAborter(WebSocket& ws) {
  std::weak_ptr<WebSocket::Impl> weak = ws.impl_;
  return [weak] {
    if (auto impl = weak.lock()) impl->Abort();
  };
}

}  // namespace tavrin::web
