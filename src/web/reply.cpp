// The request context of a connection: the reply's framing (length, chunks,
// connection close), content sniffing and gzip compression, and the calls
// that hand body reads and reply writes to the connection's strand.
#include <zlib.h>

#include <ctime>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "web/detail/httpdate.h"
#include "web/detail/session.h"
#include "web/static.h"
#include "web/websocket.h"

namespace tavrin::web {

namespace {

std::string_view HttpDate() {
  thread_local detail::HttpDateCache date;
  return date.At(::time(nullptr));
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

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

// A closable body is closed, a failure logged: the reply went out already,
// there is no one to answer.
void detail::ReleaseBody(std::unique_ptr<fileapi::Reader> body) {
  if (auto* closer = dynamic_cast<fileapi::Closer*>(body.get()))
    if (auto st = closer->Close(); !st) logctl::Warnf("web: closing a reply's body: %v", st.error());
}

util::Status WriteShared(Context& c, std::shared_ptr<const std::string> body) {
  if (auto* rc = AsRequestContext(c)) return rc->WriteShared(std::move(body));
  return c.Write(body ? std::string_view(*body) : std::string_view());
}

util::Status SendReader(Context& c, int status, std::unique_ptr<fileapi::Reader> body, uint64_t size) {
  if (!body) return util::Fail("web: a reply body reader is required");
  if (auto* rc = AsRequestContext(c)) return rc->SendReader(status, std::move(body), size);
  if (c.Committed()) {
    detail::ReleaseBody(std::move(body));
    return util::Fail(webctx::ErrCommitted);
  }
  c.ResponseHeaders().Set("Content-Length", std::to_string(size));
  util::Status st = c.WriteHeader(status);
  std::string buf(kPullChunk, '\0');
  for (uint64_t left = size; st && left > 0;) {
    auto n = body->Read(std::span(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
    if (!n) {
      st = std::unexpected(n.error());
      break;
    }
    if (*n == 0) {
      st = util::Fail(util::Sprintf("web: reply body ended %d bytes short of its length", left));
      break;
    }
    st = c.Write(std::string_view(buf.data(), *n));
    left -= *n;
  }
  detail::ReleaseBody(std::move(body));
  return st;
}

namespace detail {

ServerContext::~ServerContext() {
  if (z_) Deflaters().Give(z_level_, z_);
  if (pulled_) ReleaseBody(std::move(pulled_));
}

std::string_view ServerContext::RemoteAddr() const { return s_.Info().remote_addr; }
bool ServerContext::IsTLS() const { return s_.IsTls(); }
std::optional<int> ServerContext::StatusSentInstead() const {
  if (s_.BodyCut() && !head_sent_) return 408;
  return std::nullopt;
}
const ConnInfo& ServerContext::Connection() const { return s_.Info(); }

util::Status ServerContext::Flush() {
  if (!Committed())
    if (auto st = WriteHeader(ResponseStatus()); !st) return st;
  return Send(TakeOutput(false, true));
}

std::string ServerContext::Finish(bool keep_alive) {
  keep_alive_ = keep_alive;
  if (!Committed()) (void)WriteHeader(ResponseStatus());
  return TakeOutput(true, false);
}

bool ServerContext::HasBody() const { return !head && web::BodyAllowed(status_); }

util::Status ServerContext::SendReader(int status, std::unique_ptr<fileapi::Reader> body, uint64_t size) {
  if (Committed() || head_sent_) {
    ReleaseBody(std::move(body));
    return util::Fail(webctx::ErrCommitted);
  }
  ResponseHeaders().Set("Content-Length", std::to_string(size));
  // The length is the reply's framing: a compressed body would need another.
  ResponseHeaders().Del("Content-Encoding");
  auto st = WriteHeader(status);
  // A reply sent in place of this one (FilterReply) leaves the body unsent.
  if (!st || ReplyReplaced()) {
    ReleaseBody(std::move(body));
    return st;
  }
  pulls_ = true;
  pulled_ = std::move(body);
  pulled_size_ = size;
  return util::Ok();
}

util::Status ServerContext::CanWrite() const {
  if (broken_) return util::Fail("web: connection broken");
  if (pulls_) return util::Fail("web: the reply's body is pulled from a reader");
  return util::Ok();
}

void ServerContext::Gather() {
  if (!shared_) return;
  pending_.assign(*shared_);
  shared_.reset();
}

util::Status ServerContext::WriteShared(std::shared_ptr<const std::string> body) {
  if (!body) return Write({});
  // Through Write, for the commit and the reply's size; DoWrite knows the
  // bytes by their address.
  offered_ = std::move(body);
  auto st = Write(*offered_);
  offered_.reset();
  return st;
}

util::Status ServerContext::DoWrite(std::string_view data) {
  if (auto st = CanWrite(); !st) return st;
  if (!head_sent_ && !Reply().Has("Content-Type") && Pending().empty()) sniff_ = true;
  if (head || !BodyAllowed(status_)) return util::Ok();
  // The first bytes of the reply, shared, are held as they are whatever
  // their size: the reply then goes out whole with its length, the body
  // from where it lies. Behind other bytes they are gathered like any.
  if (offered_ && data.data() == offered_->data() && data.size() == offered_->size() && Pending().empty()) {
    shared_ = std::move(offered_);
    return util::Ok();
  }
  Gather();
  pending_.append(data);
  if (pending_.size() >= s_.WriteBuffer()) return Send(TakeOutput(false, false));
  return util::Ok();
}

std::string ServerContext::TakeOutput(bool final, bool flush) {
  std::string out;
  if (!head_sent_) out = Head(final);
  if (final && shared_ && !z_ && !chunked_) {
    body_out_ += shared_->size();
    shared_out_ = std::move(shared_);
    return out;
  }
  Gather();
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
    body_out_ += body.size();
    out += body;
  }
  return out;
}

void ServerContext::Deflate(std::string_view in, int mode, std::string& out) {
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

util::Status ServerContext::Send(std::string bytes) {
  if (bytes.empty()) return util::Ok();
  if (on_strand) {
    inline_out += bytes;
    return util::Ok();
  }
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  auto st = detail::BlockOn<util::Status>(s_.Executor(), [&] { return s_.Write(std::move(bytes)); });
  if (!st) broken_ = true;
  return st;
}

namespace {

// One read of a streamed body fills the caller's buffer (or reaches the
// body's end) within one hand-over to the strand. A read of the connection
// gives one TLS record, at most 16 KiB; handing over once per record made a
// large upload spend most of its time switching threads.
asio::awaitable<util::Result<size_t>> FillFromBody(Session& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadBody(buf.subspan(got));
    if (!n) co_return n;  // a cut or malformed body fails the request whatever was read before
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

}  // namespace

util::Result<size_t> ServerContext::DoReadBody(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (body_failure) return util::Fail(*body_failure);
  if (buffered) {
    if (!body) return size_t{0};
    auto n = body->ReadAt(body_pos_, buf);
    if (n) body_pos_ += *n;
    return n;
  }
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  return detail::BlockOn<util::Result<size_t>>(s_.Executor(), [&] { return FillFromBody(s_, buf); });
}

bool ServerContext::DoRewindBody() {
  if (!buffered) return false;
  body_pos_ = 0;
  return true;
}

std::optional<uint64_t> ServerContext::BufferedBodySize() const {
  if (!buffered || body_failure) return std::nullopt;
  return body ? body->Size() : 0;
}

std::string ServerContext::Head(bool final) {
  head_sent_ = true;
  if (live_) {
    // The reply's end: the handler and its middleware are done with the
    // headers, which move into the head. Before it they may still read them.
    live_ = nullptr;
    if (final)
      reply_ = std::move(ResponseHeaders());
    else
      reply_ = ResponseHeaders();
  }
  int status = status_;
  bool body_ok = BodyAllowed(status);
  if (sniff_ && !reply_.Has("Content-Type") && body_ok) reply_.Set("Content-Type", DetectContentType(Pending()));
  // Compression, when asked for and fitting.
  if (auto* pol = Get<std::shared_ptr<const CompressionPolicy>>(kCompressionKey);
      !pulls_ && pol && *pol && body_ok && !head && !reply_.Has("Content-Encoding") && !(final && Pending().empty()) &&
      !(final && Pending().size() < (*pol)->min_size) && (!(*pol)->compress || (*pol)->compress(status, reply_))) {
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

  // Room for the whole head at once, and for the body a final reply copies
  // in behind it: grown append by append, the reply was copied again at
  // each doubling.
  size_t room = 128;  // status line, length, date, connection
  for (const auto& [k, v] : reply_.Fields()) room += k.size() + v.size() + 4;
  if (final && !z_ && !shared_) room += Pending().size();
  std::string out = s_.TakeSpareHead();
  out.clear();
  out.reserve(room);
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = util::StatusText(status);
  out += reason.empty() ? "Status" : reason;
  out += "\r\n";
  if (!body_ok) {
    reply_.Del("Content-Length");
  } else if (final && !z_) {
    if (declared && !head && *declared > Pending().size()) {
      // A handler that announced more than it wrote failed: its length
      // stands, and the close tells the client the body was cut.
      declared_ = declared;
    } else if (!(head && declared)) {
      reply_.Del("Content-Length");
      out += "Content-Length: ";
      out += std::to_string(head ? ResponseSize() : Pending().size());
      out += "\r\n";
    }
  } else if (final && z_) {
    // Compressed whole: length known after compression (below).
  } else if (declared && !z_) {
    // The handler's own length frames the reply.
    if (!head) declared_ = declared;
  } else if (!http10) {
    chunked_ = true;
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    close_ = true;  // a length only known at the end: the close delimits it
  }
  if (!reply_.Has("Date")) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  for (const auto& [k, v] : reply_.Fields()) detail::AppendHeaderLine(out, k, v);
  if (close_)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  if (final && z_ && body_ok) {
    std::string body;
    Deflate(Pending(), Z_FINISH, body);
    pending_.clear();
    shared_.reset();
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Deflaters().Give(z_level_, z_);
    z_ = nullptr;
    out += body;
    return out;
  }
  out += "\r\n";
  return out;
}

util::Status ServerContext::CanUpgrade() {
  if (Committed() || head_sent_) return util::Fail("websocket: reply already started");
  if (!IsWebSocketUpgrade(*this)) {
    (void)String(400, "Bad Request");
    return util::Fail("websocket: not a websocket handshake");
  }
  if (auto st = CheckWebSocketKey(RequestHeaders()); !st) {
    (void)String(400, "Bad Request");
    return st;
  }
  if (s_.OnStrand()) return util::Fail(detail::ErrOnIoThread());
  return util::Ok();
}

util::Result<std::unique_ptr<WebSocket>> ServerContext::UpgradeWebSocket(const WebSocketOptions& o) {
  if (auto st = CanUpgrade(); !st) return std::unexpected(st.error());
  http::request<http::empty_body> req(p_.get().base());
  auto taken = detail::BlockOn<std::shared_ptr<Session::Taken>>(s_.Executor(), [&] { return s_.Take(); });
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

util::Status ServerContext::UpgradeWebSocketAsync(const WebSocketOptions& o, UpgradeDone done) {
  if (auto st = CanUpgrade(); !st) return st;
  http::request<http::empty_body> req(p_.get().base());
  // Taking the stream is one short step on the strand; the session starts
  // the handshake there once the handler has returned.
  auto taken = detail::BlockOn<std::shared_ptr<Session::Taken>>(s_.Executor(), [&] { return s_.Take(); });
  hijacked = true;
  (void)WriteHeader(101);
  std::weak_ptr<Server::Impl> srv = s_.srv_;
  auto on_open = [srv](WebSocket& ws) {
    if (auto s = srv.lock()) {
      std::lock_guard lk(s->mu);
      s->hijacked.push_back(WebSocketAborter(ws));
    }
  };
  after_handler = [taken = std::move(taken), req = std::move(req), o, info = s_.Info(), on_open = std::move(on_open),
                   done = std::move(done)]() mutable {
    AcceptWebSocketOnAsync(std::move(taken->stream), std::move(req), o, std::move(info), std::move(on_open),
                           std::move(done));
  };
  return util::Ok();
}

}  // namespace detail

}  // namespace tavrin::web
