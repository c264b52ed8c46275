#include "lib/messaging/imp/connection.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/imp/awaitable.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/cutwait.h"
#include "lib/vxsync/io.h"

namespace tavrin::messaging::imp {

namespace {

using Clock = std::chrono::steady_clock;
// The socket's own executor: the connection's steps run in order with the
// socket's, and a socket's completion resumes the reader or the writer
// without a hand-over to another thread.
using Strand = asio::any_io_executor;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kWriteChunk = 64 * 1024;
// The most messages, and about the most bytes, written together: calls in
// flight on one link leave in one write of the socket each time the writer
// comes round, not in one each.
constexpr size_t kBatchMessages = 64;
constexpr size_t kBatchBytes = 256 * 1024;

// An entry of a connection's time-outs: when, and a sequence number that
// tells entries of the same time apart.
using DeadlineKey = std::pair<Clock::time_point, uint64_t>;

struct WriteRequest;
struct ReplyCall;

// What an entry watches: a request's write and, for a call, its reply.
// Only weak pointers: the map never keeps a write or a waiter alive.
struct Deadline {
  std::weak_ptr<WriteRequest> request;
  std::weak_ptr<ReplyCall> reply;
};

template <class... A>
void logDebugDevf(logctl::FormatAt f, const A&... a) {
  logctl::Messaging.Devf(f, a...);
}

// One queued write: a message held in memory is its frame, one with a
// stream is read from its source as it is written.
struct WriteRequest {
  uint64_t id = 0;
  std::string frame;
  std::unique_ptr<fileapi::CloseMonitor> source;
  Connection::SendDone done;
  std::shared_ptr<ReplyCall> reply;  // the wait for its reply, if any
  Clock::time_point queued_at;       // its write time-out counts from here
  // Its time-out's entry (strand only); a request's whose reply is awaited
  // becomes the reply's entry once it is written.
  std::optional<DeadlineKey> deadline;
  std::mutex mu;
  bool started = false;    // the writer has begun writing it
  bool abandoned = false;  // its sender gave up first: never written
  bool reported = false;

  // Reports once; false when already reported.
  bool Report(util::Status st) {
    Connection::SendDone d;
    {
      std::lock_guard g(mu);
      if (reported) return false;
      reported = true;
      d = std::move(done);
    }
    if (d) d(std::move(st));
    return true;
  }
  void CloseSource() {
    if (source) (void)source->Close();
  }
};

// One waiter for a reply; every step runs on the connection's strand.
struct ReplyCall {
  uint64_t id = 0;
  bool awaiting = false;  // its request was written: the reply's time-out runs
  Connection::ReplyDone done;
  std::optional<DeadlineKey> deadline;  // its reply time-out's entry
  bool finished = false;
  void Finish(util::Result<Message> r) {
    if (finished) return;
    finished = true;
    auto d = std::move(done);
    d(std::move(r));
  }
};

// Releases the reader when the taker of an inbound stream closes it.
struct StreamGate {
  explicit StreamGate(Strand s) : timer(s, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool open = false;
};

bool IsClosedError(const util::Error& e) { return e.Is(wshttp::ErrSocketClosed); }

// Runs `f` when the coroutine frame holding it is destroyed before the
// coroutine got to Finished: the I/O pool shut down while the coroutine
// waited, and the completion that would have resumed it was destroyed unrun.
template <class F>
class IfAbandoned {
 public:
  explicit IfAbandoned(F f) : f_(std::move(f)) {}
  IfAbandoned(const IfAbandoned&) = delete;
  IfAbandoned& operator=(const IfAbandoned&) = delete;
  ~IfAbandoned() {
    if (!finished_) f_();
  }
  void Finished() { finished_ = true; }

 private:
  F f_;
  bool finished_ = false;
};

class connection final : public LinkConnection, public std::enable_shared_from_this<connection> {
 public:
  connection(vxsync::IoPool& io, vxsync::BlockingPool& handlers, std::unique_ptr<wshttp::WebSocket> ws,
             ConnectionOptions o, ConnectionOwner* owner, std::shared_ptr<Lifetime> owner_life)
      : io_(io),
        handlers_(handlers),
        ws_(std::move(ws)),
        strand_(ws_->Executor()),
        owner_(owner),
        owner_life_(std::move(owner_life)),
        opts_(std::move(o)),
        remote_identity_(opts_.remote_identity),
        wake_(strand_, Clock::time_point::max()),
        ping_timer_(strand_),
        deadline_timer_(strand_) {
    if (opts_.write_timeout_ms == 0) opts_.write_timeout_ms = opts_.timeout_ms;
    ws_->SetReadLimit(kUnauthenticatedReadLimit);
  }

  ~connection() override {
    // Requests never taken by a writer still hold their sources.
    for (auto& r : queue_) r->CloseSource();
  }

  // ---- Connection ----

  void ClearProperties() override {
    std::lock_guard g(mu_);
    props_.clear();
  }

  void Close() override {
    auto st = ws_->Close();
    if (!st && !IsClosedError(st.error())) logctl::Warnf("error closing web socket: %v", st.error());
    // Blocking sends fail here, on the closing thread: their completions
    // need an I/O thread, and the closing one may be the only one, blocked
    // until the handlers that wait have ended.
    cuts_.Cut();
    // A reader parked on an inbound stream is released too, so that the
    // connection can clean up.
    Post([self = shared_from_this()] { self->OpenGate(); });
  }

  bool InConnectionList() const override { return in_list_.load(); }
  void SetInConnectionList(bool listed) override { in_list_.store(listed); }

  void ProcessMessages(Messenger&) override {
    std::promise<void> ended;
    auto f = ended.get_future();
    Start([&ended] { ended.set_value(); });
    f.wait();
  }

  std::optional<std::any> Property(std::string_view key) const override {
    std::lock_guard g(mu_);
    auto it = props_.find(key);
    if (it == props_.end()) return std::nullopt;
    return it->second;
  }
  void SetProperty(std::string key, std::any value) override {
    std::lock_guard g(mu_);
    props_[std::move(key)] = std::move(value);
  }

  std::string RemoteIdentity() const override {
    std::lock_guard g(mu_);
    return remote_identity_;
  }
  void SetRemoteIdentity(std::string identity) override {
    std::lock_guard g(mu_);
    remote_identity_ = std::move(identity);
  }

  std::string String() const override {
    std::lock_guard g(mu_);
    return util::Sprintf("%v; pending_replies=%d", remote_identity_, pending_count_.load());
  }

  void AsyncSendMessage(Message m, SendDone done) override {
    m.MessageID = ++next_id_;
    logDebugDevf("sending message. id %v", m.MessageID);
    Enqueue(m, std::move(done));
  }

  void AsyncSendMessageWithReply(Message m, ReplyDone done) override {
    const uint64_t id = ++next_id_;
    m.MessageID = id;
    logDebugDevf("sending message with reply. id %v", id);
    auto call = std::make_shared<ReplyCall>();
    call->id = id;
    call->done = std::move(done);
    // The writer lists the waiter before the message can reach the wire
    // (Register).
    auto self = shared_from_this();
    // Once written, the reply's wait takes over the write's time-out entry
    // (ReportWrite); a failure ends the call here.
    Enqueue(
        m,
        [self, call, id](util::Status st) {
          // On the strand: the writer's report, the write time-out or a refusal.
          if (st) return;
          self->RemoveWaiter(id, call);
          logDebugDevf("Cleaning up reply struct. id %v", id);
          call->Finish(std::unexpected(st.error()));
        },
        call);
  }

  util::Status SendMessage(Message m) override {
    if (vxsync::RunsInside(strand_)) return util::Fail("link: a blocking send on the connection's own strand");
    return vxsync::WaitOrCut<util::Status>(
        cuts_, [&](auto done) { AsyncSendMessage(std::move(m), std::move(done)); },
        [] { return util::Status(util::Fail(ErrClosedSocket)); });
  }

  util::Result<Message> SendMessageWithReply(Message m) override {
    if (vxsync::RunsInside(strand_)) return util::Fail("link: a blocking send on the connection's own strand");
    return vxsync::WaitOrCut<util::Result<Message>>(
        cuts_, [&](auto done) { AsyncSendMessageWithReply(std::move(m), std::move(done)); },
        [] { return util::Result<Message>(util::Fail(ErrClosedSocket)); });
  }

  // ---- LinkConnection ----

  void Start(std::move_only_function<void()> ended) override {
    auto self = shared_from_this();
    asio::co_spawn(strand_, self->WriteLoop(), asio::detached);
    // The reader's frame owns the end callback, which may hold this
    // connection: were it a member, a reader destroyed unrun would leave the
    // connection holding itself.
    asio::co_spawn(strand_, self->ReadLoop(std::move(ended)), asio::detached);
  }

  bool Authenticated() const override { return authenticated_.load(); }
  void SetAuthenticated(bool on) override {
    authenticated_.store(on);
    if (on) ws_->SetReadLimit(static_cast<size_t>(MaxHTTPBodySize()) + kUnauthenticatedReadLimit);
  }
  bool DidConnect() const override { return did_connect_.load(); }
  void SetDidConnect(bool on) override { did_connect_.store(on); }
  bool IsClient() const override { return opts_.is_client; }
  std::string LocalIdentity() const override { return opts_.local_identity; }
  vxsync::IoPool& Io() override { return io_; }
  void Post(std::move_only_function<void()> f) override { asio::post(strand_, std::move(f)); }

 private:
  // ---- the time-outs ----
  //
  // Every queued write's time-out and every reply wait's, in one map under
  // one timer (strand only): a call costs an entry put in and taken out,
  // not a timer of its own and its cancellation, which would wake another
  // thread of the pool. The timer is armed for the earliest entry and
  // moved only to an earlier one; the entries ended meanwhile are simply
  // gone when it goes off. An entry holds only weak pointers: the map never
  // keeps a write, a waiter or this connection alive.

  DeadlineKey AddDeadline(std::chrono::milliseconds after, Deadline expire) {
    return AddDeadlineAt(Clock::now() + after, std::move(expire));
  }
  DeadlineKey AddDeadlineAt(Clock::time_point at, Deadline expire) {
    const DeadlineKey key{at, ++deadline_seq_};
    deadlines_.emplace(key, std::move(expire));
    if (!deadline_armed_ || key.first < *deadline_armed_) ArmDeadlines(key.first);
    return key;
  }

  void RemoveDeadline(std::optional<DeadlineKey>& key) {
    if (key) deadlines_.erase(*key);
    key.reset();
  }

  // The entry of `from` moved to `after` from now, its expiry kept, and
  // named by `to`: a call's one entry, from its write's time-out to its
  // reply's. False when `from` names none.
  bool MoveDeadline(std::optional<DeadlineKey>& from, std::optional<DeadlineKey>& to, std::chrono::milliseconds after) {
    if (!from) return false;
    auto node = deadlines_.extract(*from);
    from.reset();
    if (node.empty()) return false;
    node.key() = DeadlineKey{Clock::now() + after, ++deadline_seq_};
    to = node.key();
    const Clock::time_point at = to->first;
    deadlines_.insert(std::move(node));
    if (!deadline_armed_ || at < *deadline_armed_) ArmDeadlines(at);
    return true;
  }

  void ArmDeadlines(Clock::time_point at) {
    deadline_armed_ = at;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([weak = weak_from_this(), at](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->DeadlinesDue(at);
    });
  }

  void DeadlinesDue(Clock::time_point armed) {
    if (deadline_armed_ != armed) return;  // moved earlier since
    deadline_armed_.reset();
    const auto now = Clock::now();
    std::vector<Deadline> due;
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
      due.push_back(std::move(deadlines_.begin()->second));
      deadlines_.erase(deadlines_.begin());
    }
    // Expiring may end or add entries.
    for (const Deadline& expire : due) Expire(expire);
    if (!deadlines_.empty() && !deadline_armed_) ArmDeadlines(deadlines_.begin()->first.first);
  }

  void ReportWrite(WriteRequest& req, util::Status st) {
    const bool written = st.has_value();
    if (!req.Report(std::move(st))) return;
    ReplyCall* call = req.reply.get();
    if (!written || !call || call->finished) {  // no wait, or the reply came first
      RemoveDeadline(req.deadline);
      return;
    }
    logDebugDevf("Starting wait for replyTo %v", call->id);
    call->awaiting = true;
    const auto after = std::chrono::milliseconds(opts_.reply_timeout_ms);
    if (!MoveDeadline(req.deadline, call->deadline, after))
      call->deadline = AddDeadline(after, Deadline{{}, req.reply});
  }

  // What a request's time-out entry does when it passes: while the request
  // is not reported, it fails as not written in time (the writer skips it
  // if it had not begun); once written, the reply it carries, if any, is
  // given up.
  void Expire(const Deadline& d) {
    if (ExpireWrite(d.request.lock())) return;
    auto call = d.reply.lock();
    if (!call || call->finished || !call->awaiting) return;
    RemoveWaiter(call->id, call);
    logctl::Warnf("Timeout exceeded waiting for replyTo %v", call->id);
    logDebugDevf("Cleaning up reply struct. id %v", call->id);
    call->Finish(util::Fail(ErrTimeoutExceeded));
  }

  // The write time-out of a request not yet reported; false when there is
  // none or it was reported already.
  static bool ExpireWrite(const std::shared_ptr<WriteRequest>& req) {
    if (!req) return false;
    {
      std::lock_guard g(req->mu);
      if (req->reported) return false;
      // Given up before its writing began: the writer skips it.
      if (!req->started) req->abandoned = true;
    }
    return req->Report(util::Fail(ErrTimeoutExceeded));
  }

  // The waiters are the strand's alone: the reader finds a reply's waiter
  // without the lock the callers queue under, a wait of its own each time
  // one of them holds it and is not running.
  void Register(const std::shared_ptr<ReplyCall>& call) {
    if (!call || call->finished) return;
    pending_[call->id] = call;
    pending_count_.store(pending_.size(), std::memory_order_relaxed);
  }

  void RemoveWaiter(uint64_t id, const std::shared_ptr<ReplyCall>& call) {
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == call) pending_.erase(it);
    pending_count_.store(pending_.size(), std::memory_order_relaxed);
  }

  std::map<uint64_t, std::shared_ptr<ReplyCall>> TakeWaiters() {
    pending_count_.store(0, std::memory_order_relaxed);
    return std::exchange(pending_, {});
  }

  void Enqueue(const Message& m, SendDone done, std::shared_ptr<ReplyCall> reply = nullptr) {
    auto req = std::make_shared<WriteRequest>();
    req->id = m.MessageID;
    req->reply = std::move(reply);
    if (m.Stream)
      req->source = m.NewReader();
    else
      req->frame = EncodeMessagePayload(m);
    req->done = std::move(done);
    util::Error refused = ErrClosedSocket;
    bool queued = false, post = false;
    req->queued_at = Clock::now();
    {
      std::lock_guard g(mu_);
      if (!closed_) {
        if (queue_.size() >= opts_.queue_capacity) {
          logctl::Warnf("Write queue full. Message dropped %v", req->id);
        } else {
          queue_.push_back(req);
          unserved_.push_back(req);
          queued = true;
          post = !std::exchange(serve_posted_, true);
        }
      }
    }
    auto self = shared_from_this();
    if (!queued) {
      req->CloseSource();
      Post([req, refused] { req->Report(util::Fail(refused)); });
      return;
    }
    if (post) Post([self] { self->ServeQueued(); });
  }

  // On the strand, once for every run of requests queued meanwhile: their
  // write time-outs (from their queueing) and the wake-up of a waiting
  // writer. With many calls in flight the callers queue while the strand is
  // busy, and a run of them costs one task, not one each.
  void ServeQueued() {
    std::vector<std::weak_ptr<WriteRequest>> queued;
    {
      std::lock_guard g(mu_);
      serve_posted_ = false;
      queued.swap(unserved_);
    }
    const auto timeout = std::chrono::milliseconds(opts_.write_timeout_ms);
    for (const auto& weak : queued) {
      auto req = weak.lock();
      if (!req) continue;  // reported and gone already
      {
        std::lock_guard g(req->mu);
        if (req->reported) continue;
      }
      req->deadline = AddDeadlineAt(req->queued_at + timeout, Deadline{req, req->reply});
    }
    // Only a waiting writer is woken: a cancel posts a completion, which
    // may wake another thread of the pool for nothing.
    if (writer_idle_) wake_.cancel();
  }

  // ---- the writer ----

  // The ping's time: once per ping period, not at every pause of the writer.
  void ArmPing(Clock::time_point at) {
    ping_timer_.expires_at(at);
    ping_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->writer_idle_) self->wake_.cancel();
    });
  }

  asio::awaitable<util::Status> WritePiece(std::string data, bool last) {
    return AwaitDeferredCallback<util::Status>(strand_, [this, data = std::move(data), last](auto done) mutable {
      ws_->AsyncWrite(wshttp::MessageKind::Binary, std::move(data), last, std::move(done));
    });
  }

  asio::awaitable<util::Status> WriteInternal(WriteRequest& req) {
    ws_->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(opts_.write_timeout_ms));
    // A frame in memory goes whole, in one piece.
    if (!req.source) co_return co_await WritePiece(std::move(req.frame), true);
    util::Status result = util::Ok();
    // Read one piece ahead so the last one can end the message.
    auto read_piece = [&](std::string& out) -> util::Status {
      out.resize(kWriteChunk);
      size_t got = 0;
      while (got < out.size()) {
        auto n = req.source->Read(std::span(out.data() + got, out.size() - got));
        if (!n) return util::Fail(n.error());
        if (*n == 0) break;
        got += *n;
      }
      out.resize(got);
      return util::Ok();
    };
    std::string cur, next;
    result = read_piece(cur);
    while (result) {
      if (cur.size() == kWriteChunk) {
        result = read_piece(next);
        if (!result) break;
      } else {
        next.clear();
      }
      const bool last = next.empty();
      result = co_await WritePiece(std::move(cur), last);
      if (last || !result) break;
      cur = std::move(next);
      next = std::string();
    }
    auto closed = req.source->Close();
    if (result && !closed) result = closed;
    co_return result;
  }

  // The writes to go out together, from the head of the queue (under mu_):
  // messages held in memory, up to a bound of count and bytes; a message
  // with a stream goes alone.
  void TakeBatch(std::vector<std::shared_ptr<WriteRequest>>& batch) {
    size_t bytes = 0;
    while (!queue_.empty()) {
      auto& front = queue_.front();
      if (front->source && !batch.empty()) break;
      bytes += front->frame.size();
      batch.push_back(std::move(front));
      queue_.pop_front();
      if (batch.back()->source || batch.size() >= kBatchMessages || bytes >= kBatchBytes) break;
    }
  }

  // Several messages held in memory, sent together.
  asio::awaitable<util::Status> WriteFrames(std::vector<std::shared_ptr<WriteRequest>>& batch) {
    ws_->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(opts_.write_timeout_ms));
    std::vector<std::string> frames;
    frames.reserve(batch.size());
    for (auto& req : batch) frames.push_back(std::move(req->frame));
    return AwaitDeferredCallback<util::Status>(strand_, [this, frames = std::move(frames)](auto done) mutable {
      ws_->AsyncWriteMessages(wshttp::MessageKind::Binary, std::move(frames), std::move(done));
    });
  }

  asio::awaitable<util::Status> Ping() {
    ws_->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(opts_.write_timeout_ms));
    return AwaitDeferredCallback<util::Status>(strand_, [this](auto done) { ws_->AsyncPing(std::move(done)); });
  }

  asio::awaitable<void> WriteLoop() {
    auto self = shared_from_this();  // lives as long as the loop
    // Queued writes are the loop's to report; left unreported by a pool
    // shut down first, they are dropped with it (their callbacks may hold
    // this connection).
    IfAbandoned abandoned([this] { DropQueue(); });
    const auto period = std::chrono::milliseconds(PingPeriodMS(opts_.timeout_ms));
    auto next_ping = Clock::now() + period;
    ArmPing(next_ping);
    for (;;) {
      // A ping that is due goes first, also while writes keep coming: the
      // peer's pong is what keeps this side's read deadline moving.
      if (Clock::now() >= next_ping) {
        auto st = co_await Ping();
        if (!st) {
          if (!IsClosedError(st.error())) logctl::Warnf("Failed to write ping message to wire: %v", st.error());
          break;
        }
        next_ping = Clock::now() + period;
        ArmPing(next_ping);
        continue;
      }
      std::vector<std::shared_ptr<WriteRequest>> batch;
      {
        std::lock_guard g(mu_);
        if (closed_) break;
        TakeBatch(batch);
      }
      if (batch.empty()) {
        // The wait never expires by itself (the ping's timer wakes it): a
        // timer moved to a new time at every pause could be the context's
        // earliest each time, a system call to re-arm the context's clock.
        writer_idle_ = true;
        (void)co_await wake_.async_wait(kTuple);
        writer_idle_ = false;
        continue;
      }
      std::erase_if(batch, [this](const std::shared_ptr<WriteRequest>& req) {
        {
          std::lock_guard g(req->mu);
          if (!req->abandoned) req->started = true;
        }
        if (req->started) {
          Register(req->reply);
          return false;
        }
        req->CloseSource();
        return true;
      });
      if (batch.empty()) continue;
      // Two statements, not a conditional expression of two co_awaits: g++ 12
      // destroys the temporary of such an expression twice.
      util::Status st = util::Ok();
      if (batch.size() == 1)
        st = co_await WriteInternal(*batch.front());
      else
        st = co_await WriteFrames(batch);
      for (auto& req : batch) ReportWrite(*req, st);
      if (!st) {
        logctl::Warnf("error encountered on socket: %v", st.error());
        break;
      }
    }
    abandoned.Finished();
    std::deque<std::shared_ptr<WriteRequest>> left;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      left.swap(queue_);
    }
    auto st = ws_->Close();
    if (!st && !IsClosedError(st.error())) logctl::Warnf("error closing web socket: %v", st.error());
    OpenGate();
    for (auto& r : left) {
      r->CloseSource();
      r->Report(util::Fail(ErrClosedSocket));
    }
  }

  // ---- the reader ----

  void OpenGate() {
    if (!gate_) return;
    gate_->open = true;
    gate_->timer.cancel();
  }

  void DropStream(Message& m) {
    if (m.Stream) (void)m.Stream->Close();
  }

  void DeliverReply(Message m) {
    std::shared_ptr<ReplyCall> call;
    if (auto it = pending_.find(m.ReplyingTo); it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
      pending_count_.store(pending_.size(), std::memory_order_relaxed);
    }
    if (!call || call->finished) {
      logctl::Warnf("got reply message id %v replyTo %v but no waiters", m.MessageID, m.ReplyingTo);
      DropStream(m);
      return;
    }
    RemoveDeadline(call->deadline);
    call->Finish(std::move(m));
  }

  void Dispatch(Message m) {
    auto self = shared_from_this();
    if (authenticated_.load()) {
      if (m.Topic.empty()) {
        logctl::Warnf("Empty topic for received message %v", m.MessageID);
        DropStream(m);
        return;
      }
      // The connection and the message in one block, held by a task small
      // enough to be stored in place: one allocation a message, not two.
      struct Delivery {
        std::shared_ptr<connection> self;
        Message m;
      };
      auto d = std::make_shared<Delivery>(Delivery{std::move(self), std::move(m)});
      if (!handlers_.TryPost([d] {
            auto& c = d->self;
            if (auto in = c->owner_life_->Enter()) {
              c->owner_->InvokeTopicHandler(c, std::move(d->m));
            } else {
              c->DropStream(d->m);
            }
          })) {
        logctl::Warnf("Dropping message %v topic %v: no handler task available", d->m.MessageID, d->m.Topic);
        DropStream(d->m);
      }
      return;
    }
    if (!opts_.is_client) {
      opts_.refusals->Warnf("unauthenticated", "Server dropping message from unauthenticated client");
      DropStream(m);
      return;
    }
    if (m.Topic == kAuthenticationTopic) {
      logctl::Debugf("Starting client authentication");
      if (auto in = owner_life_->Enter()) {
        owner_->AnswerChallenge(self, std::move(m));
      } else {
        DropStream(m);
      }
      return;
    }
    logctl::Warnf("Dropping message on non-authenticated connection %v topic '%v' isClient %v", m.MessageID, m.Topic,
                  opts_.is_client);
    DropStream(m);
  }

  asio::awaitable<util::Result<wshttp::Incoming>> Read() {
    return AwaitDeferredCallback<util::Result<wshttp::Incoming>>(
        strand_, [this](auto done) { ws_->AsyncRead(std::move(done)); });
  }

  // Closes the connection and drops, unreported, the queued writes (their
  // sources closed).
  void DropQueue() {
    std::deque<std::shared_ptr<WriteRequest>> left;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      left.swap(queue_);
    }
    for (auto& r : left) r->CloseSource();
  }

  // Closes the connection and drops, unanswered, the reply waiters (the
  // pool is shutting down: nothing runs on the strand any more).
  void DropWaiters() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    auto waiters = TakeWaiters();
  }

  asio::awaitable<void> ReadLoop(std::move_only_function<void()> ended) {
    auto self = shared_from_this();
    // The waiters are woken by the cleanup; left waiting by a pool shut down
    // first, they are dropped with the reader (their callbacks may hold this
    // connection), as is the end callback.
    IfAbandoned abandoned([this] { DropWaiters(); });
    const auto timeout = std::chrono::milliseconds(opts_.timeout_ms);
    ws_->SetReadDeadline(Clock::now() + timeout);
    std::weak_ptr<connection> weak = self;
    ws_->SetPongHandler([weak, timeout] {
      auto c = weak.lock();
      if (!c) return;
      c->ws_->SetReadDeadline(Clock::now() + timeout);
      if (!c->in_list_.load()) return;
      if (auto in = c->owner_life_->Enter()) c->owner_->OnPing(c);
    });
    for (;;) {
      logDebugDevf("Reading from socket...");
      auto in = co_await Read();
      if (!in) {
        logctl::Warnf("NextReader failed: %v", in.error());
        break;
      }
      if (in->kind != wshttp::MessageKind::Binary) continue;
      auto m = DecodeMessagePayload(std::move(in->data));
      if (!m) {
        if (authenticated_.load())
          logctl::Warnf("Failed to decode inbound message %v", m.error());
        else
          opts_.refusals->Warnf("undecodable", "Failed to decode inbound message %v", m.error());
        break;
      }
      logDebugDevf("NEW MESSAGE id %v topic %v replyTo %v len %v", m->MessageID, m->Topic, m->ReplyingTo,
                   m->Body.size());
      if (m->Stream) {
        // The stream is part of this websocket message: nothing more is read
        // until its taker closes it.
        gate_ = std::make_shared<StreamGate>(strand_);
        std::weak_ptr<StreamGate> wg = gate_;
        auto inner = std::move(m->Stream);
        std::shared_ptr<fileapi::ReadCloser> monitored =
            fileapi::NewCloseMonitor(inner, [inner, wg, weak, once = std::make_shared<std::once_flag>()] {
              auto st = inner->Close();
              std::call_once(*once, [&] {
                if (auto c = weak.lock())
                  c->Post([wg] {
                    if (auto g = wg.lock()) {
                      g->open = true;
                      g->timer.cancel();
                    }
                  });
              });
              return st;
            });
        m->Stream = std::move(monitored);
      }
      if (m->IsReply()) {
        logDebugDevf("got reply message id %v replyTo %v", m->MessageID, m->ReplyingTo);
        DeliverReply(std::move(*m));
      } else {
        logDebugDevf("got topic message id %v topic %v", m->MessageID, m->Topic);
        Dispatch(std::move(*m));
      }
      if (gate_) {
        if (!gate_->open && !ClosedNow()) (void)co_await gate_->timer.async_wait(kTuple);
        gate_.reset();
        if (ClosedNow()) break;
      }
    }
    abandoned.Finished();
    Cleanup(std::move(ended));
  }

  bool ClosedNow() {
    std::lock_guard g(mu_);
    return closed_;
  }

  void Cleanup(std::move_only_function<void()> ended) {
    logDebugDevf("Locking connection for cleanup");
    std::map<uint64_t, std::shared_ptr<ReplyCall>> waiters;
    bool was_closed;
    {
      std::lock_guard g(mu_);
      logDebugDevf("Cleaning up connection");
      was_closed = closed_;
      closed_ = true;
    }
    waiters = TakeWaiters();
    wake_.cancel();
    ping_timer_.cancel();
    deadlines_.clear();
    for (auto& [id, call] : waiters) {
      logctl::Warnf("Failed to get reply message nil. Check to see of connection is closed? %v", true);
      call->Finish(util::Fail(ErrClosedSocket));
    }
    auto st = ws_->Close();
    if (!st && !was_closed && !IsClosedError(st.error())) logctl::Warnf("Error closing web socket: %v", st.error());
    auto self = shared_from_this();
    auto finish = [self, ended = std::move(ended)]() mutable {
      if (self->did_connect_.load()) {
        if (auto in = self->owner_life_->Enter()) self->owner_->OnDisconnect(self);
      }
      // Outside the owner's life: the end may destroy the owner.
      if (ended) ended();
    };
    // The disconnect callback may block: it runs on the handler pool, and
    // the end is reported after it.
    auto shared = std::make_shared<decltype(finish)>(std::move(finish));
    if (!handlers_.TryPost([shared] { (*shared)(); })) (*shared)();
  }

  vxsync::IoPool& io_;
  vxsync::BlockingPool& handlers_;
  std::unique_ptr<wshttp::WebSocket> ws_;
  Strand strand_;
  ConnectionOwner* owner_;  // used only inside an entry of owner_life_
  std::shared_ptr<Lifetime> owner_life_;
  ConnectionOptions opts_;

  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> authenticated_{false}, in_list_{false}, did_connect_{false};
  std::atomic<size_t> pending_count_{0};  // pending_'s size, for String

  mutable std::mutex mu_;  // guards the members below
  bool closed_ = false;
  std::deque<std::shared_ptr<WriteRequest>> queue_;
  // Queued requests whose time-outs the strand has yet to enter, and
  // whether the task that enters them is posted.
  std::vector<std::weak_ptr<WriteRequest>> unserved_;
  bool serve_posted_ = false;
  std::map<std::string, std::any, std::less<>> props_;
  std::string remote_identity_;

  vxsync::CutList cuts_;  // the blocking sends' ways out at the close

  // Strand only.
  asio::steady_timer wake_;  // the writer's wait for work or the next ping
  asio::steady_timer ping_timer_;  // wakes the writer when a ping is due
  bool writer_idle_ = false;  // the writer waits on wake_
  std::map<DeadlineKey, Deadline> deadlines_;
  std::map<uint64_t, std::shared_ptr<ReplyCall>> pending_;  // the reply waiters
  asio::steady_timer deadline_timer_;
  std::optional<Clock::time_point> deadline_armed_;  // when deadline_timer_ goes off
  uint64_t deadline_seq_ = 0;
  std::shared_ptr<StreamGate> gate_;
};

}  // namespace

int64_t PingPeriodMS(int64_t timeout_ms) { return std::min<int64_t>(timeout_ms / 2, 59000); }

LinkConnectionPtr NewConnection(vxsync::IoPool& io, vxsync::BlockingPool& handlers,
                                std::unique_ptr<wshttp::WebSocket> ws, ConnectionOptions o, ConnectionOwner* owner,
                                std::shared_ptr<Lifetime> owner_life) {
  return std::make_shared<connection>(io, handlers, std::move(ws), std::move(o), owner, std::move(owner_life));
}

}  // namespace tavrin::messaging::imp
