// Private to the web package: the server's state, one connection (Session)
// and the request context over it (ServerContext). The listeners
// (server.cpp), the connection loop (session.cpp) and the reply framing with
// compression (reply.cpp) are compiled apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/vxsync/pool.h"
#include "web/detail/asio.h"

struct z_stream_s;

namespace tavrin::web {

struct SessionBase {
  virtual ~SessionBase() = default;
  size_t slot = 0;  // the I/O pool's context the connection runs on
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
  Impl(vxsync::IoPool& io, webctx::Handler h, ServerOptions o)
      : io(io), handler(std::move(h)), opts(std::move(o)), load(io.Contexts(), 0) {}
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
  // Connections per context of the I/O pool, and where the search for the
  // least loaded one starts next (so that equal loads take turns).
  std::vector<size_t> load;
  size_t turn = 0;

  // The context a new connection goes to: the one with the fewest of this
  // server's connections.
  size_t PickSlot() {
    std::lock_guard lk(mu);
    size_t best = turn % load.size();
    for (size_t k = 1; k < load.size(); ++k) {
      size_t i = (turn + k) % load.size();
      if (load[i] < load[best]) best = i;
    }
    ++turn;
    return best;
  }
  void Add(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    if (sessions.insert(s).second) ++load[s->slot];
  }
  void Remove(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    if (sessions.erase(s) > 0) --load[s->slot];
    cv.notify_all();
  }
  void StopListeners();
  // Runs the handler on the calling (handler pool) thread; failures become
  // a 500 when nothing was sent yet.
  void Serve(webctx::Context& c);
};

namespace detail {

using RequestParser = http::request_parser<http::buffer_body>;

class Session;

// Lets go of a reply's body, closing it first when it is a fileapi::Closer.
void ReleaseBody(std::unique_ptr<fileapi::Reader> body);

// A request body read whole before the handler runs: in memory up to a size,
// beyond it in an unnamed file that disappears with the object.
class BufferedBody {
 public:
  BufferedBody(size_t memory, std::string dir) : memory_(memory), dir_(std::move(dir)) {}
  ~BufferedBody();
  BufferedBody(const BufferedBody&) = delete;
  BufferedBody& operator=(const BufferedBody&) = delete;

  util::Status Append(std::string_view bytes);
  util::Result<size_t> ReadAt(uint64_t pos, std::span<char> out) const;
  uint64_t Size() const { return size_; }
  bool InFile() const { return fd_ >= 0; }

 private:
  util::Status Spill();

  size_t memory_;
  std::string dir_;
  std::string mem_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The request context over a session. Reply bytes are gathered here, on the
// handler's thread; only the socket I/O runs on the session's strand.
class ServerContext final : public RequestContext {
 public:
  // Room for a usual reply's fields (the security headers alone are nine,
  // the program's replies carry about fifteen), so that adding them never
  // regrows the list; sixteen (1 KiB) also keeps the list within the
  // allocator's per-thread cache, where 24 took its slower path each time.
  ServerContext(Session& s, RequestParser& p) : s_(s), p_(p) { ResponseHeaders().Reserve(16); }
  ~ServerContext() override;

  std::string method, target, host;
  webctx::Headers headers;
  bool head = false;
  bool http10 = false;

  std::string_view Method() const override { return method; }
  std::string_view RequestURI() const override { return target; }
  std::string_view Host() const override { return host; }
  std::string_view RemoteAddr() const override;
  bool IsTLS() const override;
  const webctx::Headers& RequestHeaders() const override { return headers; }
  const ConnInfo& Connection() const override;
  webctx::Headers& MutableRequestHeaders() override { return headers; }

  util::Status Flush() override;
  util::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const WebSocketOptions& o) override;
  util::Status UpgradeWebSocketAsync(
      const WebSocketOptions& o, std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)> done) override;
  util::Status SendReader(int status, std::unique_ptr<fileapi::Reader> body, uint64_t size) override;
  util::Status WriteShared(std::shared_ptr<const std::string> body) override;

  // The body the session pulls after the handler, once the head went out
  // (none for HEAD and for statuses without a body); the bytes it sends
  // count towards the reply's length.
  std::unique_ptr<fileapi::Reader> TakePulledBody() {
    if (!HasBody()) ReleaseBody(std::move(pulled_));
    return std::move(pulled_);
  }
  uint64_t PulledSize() const { return pulled_size_; }
  bool PullsBody() const { return pulled_ != nullptr; }
  void CountBody(uint64_t n) { body_out_ += n; }
  void MarkBroken() { broken_ = true; }

  // The rest of the reply, once the handler is done: the bytes returned,
  // then the shared body SharedBody() gives, if any.
  std::string Finish(bool keep_alive);
  // A body the handler gave whole and shared (WriteShared), held to be
  // sent from where it lies after what Finish returned; taken once.
  std::shared_ptr<const std::string> SharedBody() { return std::move(shared_out_); }
  bool HeadSent() const { return head_sent_; }
  std::optional<int> StatusSentInstead() const override;
  bool WillClose() const { return close_; }
  bool Broken() const { return broken_; }
  // Whether the reply went out with fewer body bytes than its own
  // Content-Length (a handler that failed mid-stream): the connection must
  // close, or the client would wait for the rest.
  bool ShortOfLength() const { return declared_ && body_out_ < *declared_; }
  bool hijacked = false;
  // Run by the session on its strand once the handler has returned: the
  // handshake of a handed-off upgrade, so that it never races the handler.
  std::move_only_function<void()> after_handler;

  // Set while a never-blocking route runs on the session's strand: what the
  // reply sends before its end is kept in `inline_out` (the strand cannot
  // wait for its own write) and written once the handler has returned.
  bool on_strand = false;
  std::string inline_out;

  // The body as the session read it before the handler (buffered), or the
  // failure every read answers with (an over-long body).
  std::unique_ptr<BufferedBody> body;
  bool buffered = false;
  std::optional<util::Error> body_failure;
  std::optional<uint64_t> BufferedBodySize() const override;

 protected:
  util::Result<size_t> DoReadBody(std::span<char> buf) override;
  bool DoRewindBody() override;
  util::Status DoWriteHeader(int status, const webctx::Headers& h) override {
    status_ = status;
    // Read where they are until the head is made: a copy costs an
    // allocation for each longer value, and few replies change their
    // headers after the commit. One that does takes the copy first.
    live_ = &h;
    return util::Ok();
  }
  void BeforeLateHeaderChange() override {
    if (!live_) return;
    reply_ = *live_;
    live_ = nullptr;
  }
  // The reply's headers as committed.
  const webctx::Headers& Reply() const { return live_ ? *live_ : reply_; }
  util::Status DoWrite(std::string_view data) override;

 private:
  // The body gathered so far: the shared one while it is all there is.
  std::string_view Pending() const { return shared_ ? std::string_view(*shared_) : std::string_view(pending_); }
  // Turns a shared body held into gathered bytes, for what writes more
  // after it or changes it (chunks, compression).
  void Gather();
  util::Status CanWrite() const;
  util::Status Send(std::string bytes);
  // An upgrade is refused once the reply has started, for a request that
  // asks for none (400) and on the connection's own strand.
  util::Status CanUpgrade();
  // Decides the framing on the first call, then turns what was written into
  // bytes for the wire: compressed, chunked as decided.
  std::string TakeOutput(bool final, bool flush);
  void Deflate(std::string_view in, int mode, std::string& out);
  std::string Head(bool final);
  bool HasBody() const;  // the reply carries body bytes (not HEAD, not 1xx/204/304)

  Session& s_;
  uint64_t body_pos_ = 0;
  RequestParser& p_;
  int status_ = 200;
  webctx::Headers reply_;
  // The context's own reply headers, committed and not changed since; the
  // head takes them from there.
  const webctx::Headers* live_ = nullptr;
  std::string pending_;
  std::shared_ptr<const std::string> offered_;     // what WriteShared is writing
  std::shared_ptr<const std::string> shared_;      // in place of pending_ while set
  std::shared_ptr<const std::string> shared_out_;  // for the session, after Finish
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool keep_alive_ = true;
  bool sniff_ = false;
  bool broken_ = false;
  std::optional<uint64_t> declared_;  // the handler's own Content-Length framing the body
  uint64_t body_out_ = 0;
  z_stream_s* z_ = nullptr;
  int z_level_ = -1;
  std::unique_ptr<fileapi::Reader> pulled_;
  uint64_t pulled_size_ = 0;
  bool pulls_ = false;  // SendReader was called: no compression, no more writes
};

// One connection: a coroutine on its strand reading requests one after the
// other, each handed to the handler pool.
class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> srv, AnyStream stream, std::shared_ptr<ConnInfo> info);

  size_t WriteBuffer() const { return srv_->opts.write_buffer; }
  const ConnInfo& Info() const { return *info_; }
  bool IsTls() const { return tls_; }
  asio::any_io_executor Executor() { return ex_; }
  bool OnStrand() { return detail::OnStrand(ex_); }

  void CloseNow() override;
  void Drain() override;

  asio::awaitable<void> Run();

  // Whether a streamed body stopped coming while the handler read it.
  bool BodyCut() const { return body_cut_; }

  // ---- called by the context through BlockOn ----
  asio::awaitable<util::Result<size_t>> ReadBody(std::span<char> out);
  asio::awaitable<util::Status> Write(std::string bytes);
  // Writes bytes, then more, in one write (over TLS: one push of all their
  // records), under the write deadline. The connection writes its own
  // replies through it too (one gathered in memory, the rest of one a
  // handler began, then a shared body from where it lies).
  asio::awaitable<util::Status> WriteView(std::string_view bytes, std::string_view more = {});

  // The buffer of the last reply written from memory, empty, for the next
  // reply's head to be made in: a reply of a small body is a kilobyte or
  // two, past the allocator's per-thread cache, and was allocated and freed
  // again for every request. Buffers past kSpareHead are not kept.
  std::string TakeSpareHead() { return std::move(spare_head_); }
  void KeepSpareHead(std::string&& bytes) {
    if (bytes.capacity() > kSpareHead) return;
    bytes.clear();
    spare_head_ = std::move(bytes);
  }
  static constexpr size_t kSpareHead = 8 * 1024;

  // Moves the stream out for a websocket.
  struct Taken {
    AnyStream stream;
    beast::flat_buffer buffer;
  };
  asio::awaitable<std::shared_ptr<Taken>> Take();

  std::shared_ptr<Server::Impl> srv_;
  // The TLS handshake was done before the session began (server.cpp: on
  // the server's handshake executor, after the connection's turn came).
  bool handshake_done = false;
  RequestParser* parser_ = nullptr;
  bool continue_sent_ = false;
  bool expect_continue_ = false;
  std::chrono::steady_clock::time_point request_start_;

 private:
  using Clock = std::chrono::steady_clock;
  // Answers a request that expects 100-continue, once, under the write
  // deadline: whichever body read comes first sends it.
  asio::awaitable<util::Status> SendContinue();
  void Expire(std::chrono::milliseconds d);
  // The deadlines of request-head reads, the idle wait between requests,
  // the body's reads and the reply's writes. Each read or write of a large
  // transfer (one TLS record at a time) sets its own
  // deadline, but only one timer follows them: it is armed again only when
  // it fires before the deadline of the operation then pending, so a
  // transfer that keeps moving costs one timer per inactivity period instead
  // of one per record. When it fires past that deadline it closes the
  // connection, and the operation fails as timed out (TimedOut()).
  // Beast's own expiry stays unset meanwhile.
  void Watch(std::optional<Clock::time_point> deadline);
  void WatchFor(std::chrono::milliseconds d);  // zero: no limit
  void Unwatch() { op_deadline_ = Clock::time_point::max(); }
  void ArmWatch(Clock::time_point at);
  bool TimedOut() const { return cut_; }
  std::optional<Clock::time_point> ReadDeadline() const;
  std::optional<Clock::time_point> WriteDeadline() const;
  // ReadDeadline, or sooner when the body's least rate runs out first.
  std::optional<Clock::time_point> BodyDeadline() const;
  // Counts a body read that began at `began` and brought n bytes.
  void BodyRead(Clock::time_point began, size_t n) {
    body_waited_ += Clock::now() - began;
    body_in_ += n;
  }
  // The lower of the server's and the route's body limits; 0: none.
  uint64_t BodyLimit(const ServerContext& ctx) const;
  // Whether the body has been read to its end, and what is left of it when
  // its length is known: Beast's parser, or once the parser's buffer is used
  // up on a body of announced length, what is read straight from the stream
  // into the reader's buffer (no copy through the parser).
  bool BodyDone() const { return raw_left_ ? *raw_left_ == 0 : parser_->is_done(); }
  std::optional<uint64_t> BodyRemaining() const {
    if (raw_left_) return raw_left_;
    if (auto left = parser_->content_length_remaining()) return *left;
    return std::nullopt;
  }
  asio::awaitable<void> SimpleReply(int status, std::string_view text);
  // Parses what the buffer holds of the request, reading more while the
  // parser needs it, as Beast's read_some does; the parser's outcome, or the
  // read's failure (the peer's end as end_of_stream or partial_message).
  asio::awaitable<beast::error_code> ParseSome();
  // ParseSome for a parser that has taken all the buffer holds: reads first.
  asio::awaitable<beast::error_code> ReadAndParse();
  asio::awaitable<bool> DrainBody(size_t limit);
  // Reads the whole body into ctx.body; 0 when done or when the handler is
  // to answer (an over-long body), else the status to answer before the
  // connection closes (-1: close without a reply).
  asio::awaitable<int> BufferBody(ServerContext& ctx);
  asio::awaitable<bool> RunHandler(ServerContext& ctx);
  // Sends the body SendReader left, in kPullChunk reads; false when the
  // connection broke.
  asio::awaitable<bool> PullBody(ServerContext& ctx);
  // Closes the connection; after a request whose body was left unread,
  // once what the client still sends has been read and dropped for a moment
  // (Linger), so that the close does not reset the connection before the
  // client has read the reply.
  asio::awaitable<void> CloseStream();
  asio::awaitable<void> Linger();

  AnyStream stream_;
  std::shared_ptr<ConnInfo> info_;
  asio::any_io_executor ex_;
  asio::steady_timer watch_;
  Clock::time_point op_deadline_ = Clock::time_point::max();  // of the read or write pending; max: none
  Clock::time_point watch_at_ = Clock::time_point::max();     // the timer's expiry; max: not armed
  bool cut_ = false;                                           // the watch closed the connection
  // While a handler reads a streamed body, the watch only stops the reading
  // side, so that the connection can still carry the 408 (body_cut_).
  bool body_watch_ = false;
  bool body_cut_ = false;
  std::optional<uint64_t> raw_left_;
  bool tls_ = false;
  beast::flat_buffer buf_;
  bool idle_ = false;
  bool serving_ = false;  // a handler runs or its reply is being written
  bool moved_ = false;
  bool linger_ = false;  // the last request's body was not read to its end
  std::string spare_head_;  // see TakeSpareHead
  std::chrono::steady_clock::time_point write_start_;
  // The request body so far: bytes received and time spent waiting for them.
  uint64_t body_in_ = 0;
  Clock::duration body_waited_{};
};

}  // namespace detail

}  // namespace tavrin::web
