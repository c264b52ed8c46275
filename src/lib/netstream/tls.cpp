// TLS over a plain AnyStream, for TCP and unix-domain sockets alike, run by
// OpenSSL through a BIO of the stream's own; expiries and closing act on
// the plain stream underneath.
//
// Asio's TLS stream keeps two record buffers of its own and a BIO pair with
// two more for the whole life of a connection, about 70 KiB even while the
// connection waits for its peer. Here the ciphertext on its way out sits in
// a buffer of the record pool only until the socket took it, and a read
// that waits for the peer waits with a small buffer of the stream's; a pool
// buffer is taken for a read only when more is already waiting on the
// socket. OpenSSL keeps a record that arrived in part in its own buffer,
// which SSL_MODE_RELEASE_BUFFERS gives back once the record is whole.
//
// The operations keep Asio's stream's contract and answers: one read and
// one write pending at once (and a handshake or shutdown), every step on
// the executor of the operation's handler, so a caller that keeps its
// operations on one strand has them run one at a time; an operation never
// completes inside its initiating call; the end of the socket's data
// without the peer's close_notify is asio::ssl::error::stream_truncated,
// with it asio::error::eof; OpenSSL's failures are codes of Asio's SSL
// category; the alert of a failed handshake is sent before the failure
// is told.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "lib/netstream/anystream.h"
#include "lib/netstream/impl.h"
#include "lib/netstream/recordpool.h"

namespace tavrin::netstream {

namespace asio = boost::asio;
using detail::RecordPool;

namespace {

// The most plain text one record carries.
constexpr size_t kRecord = 16 * 1024;
// More than a record adds to its plain text in any version and suite.
constexpr size_t kRecordOverhead = 64;
// The plain text one write turns into records before they are sent: a
// write of megabytes goes out in pieces of this.
constexpr size_t kBatch = 256 * 1024;
// What a read waiting for the peer reads into: a small request or link
// message arrives in it whole.
constexpr size_t kWaitingRead = 1024;

// Ciphertext made by the session and not yet taken by the socket: a pool
// buffer, or one of the heap past its size (a write of many records).
class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { Free(); }

  bool Append(const char* data, size_t n) noexcept {
    if (size_ + n > cap_ && !Grow(size_ + n)) return false;
    std::memcpy(p_ + size_, data, n);
    size_ += n;
    return true;
  }
  void Reserve(size_t n) noexcept {
    if (n > cap_) Grow(n);
  }
  const char* Data() const { return p_; }
  size_t Size() const { return size_; }
  void Free() noexcept {
    if (!p_) return;
    if (pooled_)
      RecordPool::Give(p_);
    else
      ::operator delete(p_);
    p_ = nullptr;
    cap_ = size_ = 0;
  }
  void Swap(OutBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(cap_, o.cap_);
    std::swap(size_, o.size_);
    std::swap(pooled_, o.pooled_);
  }

 private:
  bool Grow(size_t need) noexcept {
    if (!p_ && need <= RecordPool::kSize) {
      p_ = RecordPool::Take();
      if (!p_) return false;
      cap_ = RecordPool::kSize;
      pooled_ = true;
      return true;
    }
    const size_t cap = std::max(need, cap_ * 2);
    char* q = static_cast<char*>(::operator new(cap, std::nothrow));
    if (!q) return false;
    const size_t keep = size_;
    if (keep) std::memcpy(q, p_, keep);
    Free();
    p_ = q;
    cap_ = cap;
    size_ = keep;
    pooled_ = false;
    return true;
  }

  char* p_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
  bool pooled_ = false;
};

// Ciphertext read from the socket and not yet taken by the session: in the
// stream's small buffer, or in a pool buffer while data keeps coming.
class InBuffer {
 public:
  InBuffer() = default;
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;
  ~InBuffer() { RecordPool::Give(big_); }

  size_t Pending() const { return tail_ - head_; }
  // Whether the last read filled what it was given: more may be waiting.
  bool Filled() const { return filled_; }

  size_t Take(char* out, size_t n) noexcept {
    const size_t k = std::min(n, Pending());
    std::memcpy(out, p_ + head_, k);
    head_ += k;
    if (head_ == tail_ && big_ && !filled_) UseSmall();
    return k;
  }
  // Where the next socket read goes; nothing is pending. `more`: the socket
  // holds more than the small buffer would take.
  asio::mutable_buffer Prepare(bool more) noexcept {
    head_ = tail_ = 0;
    if (more && !big_) big_ = RecordPool::Take();
    if (more && big_) {
      p_ = big_;
      return {big_, RecordPool::kSize};
    }
    UseSmall();
    return {small_.data(), small_.size()};
  }
  void Commit(size_t n, size_t offered) {
    tail_ = n;
    filled_ = n > 0 && n == offered;
    if (n == 0 && big_) UseSmall();
  }

 private:
  void UseSmall() noexcept {
    RecordPool::Give(big_);
    big_ = nullptr;
    p_ = small_.data();
    head_ = tail_ = 0;
  }

  std::array<char, kWaitingRead> small_;
  char* big_ = nullptr;
  char* p_ = small_.data();
  size_t head_ = 0;
  size_t tail_ = 0;
  bool filled_ = false;
};

class TlsImpl;
BIO_METHOD* StreamBio();

// One read, write, handshake or shutdown in progress.
struct Op {
  enum Kind { kRead, kWrite, kHandshake, kShutdown };
  Kind kind;
  AnyStream::executor_type ex;
  asio::cancellation_slot slot;
  std::optional<IoHandler> io;
  std::optional<DoneHandler> done;
  // Read: the first non-empty buffer.
  asio::mutable_buffer into;
  // Write: what is left of the buffers, from `at`, `off` bytes into it.
  std::array<asio::const_buffer, ConstBuffers::kMax> from{};
  size_t count = 0;
  size_t at = 0;
  size_t off = 0;
  bool all = false;      // every byte before completing (WriteAll)
  size_t written = 0;    // plain text bytes made into records so far
  asio::ssl::stream_base::handshake_type type = asio::ssl::stream_base::client;
  // A socket operation ran for it: it completes from a completion handler,
  // never inside the call that started it.
  bool async = false;
  // Waiting for the output up to `target` to reach the socket; then it
  // completes with (result, result_n), or with `retry` runs again.
  uint64_t target = 0;
  bool retry = false;
  ErrorCode result;
  size_t result_n = 0;

  Op(Kind k, AnyStream::executor_type e, asio::cancellation_slot s) : kind(k), ex(std::move(e)), slot(s) {}
};

class TlsImpl final : public AnyStream::Impl {
 public:
  TlsImpl(AnyStream plain, asio::ssl::context& ctx) : low_(std::move(plain)) {
    ssl_ = SSL_new(ctx.native_handle());
    if (!ssl_)
      throw boost::system::system_error(ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                                        "tls session");
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    BIO* bio = BIO_new(StreamBio());
    if (!bio) {
      SSL_free(ssl_);
      throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // the session owns the one reference
  }
  ~TlsImpl() override {
    // Operations still waiting here end with the stream, as Asio's do with
    // their io_context: their handlers are destroyed, not called.
    for (Op* op : input_waiters_) delete op;
    for (Op* op : flush_waiters_) delete op;
    SSL_free(ssl_);
  }
  TlsImpl(const TlsImpl&) = delete;
  TlsImpl& operator=(const TlsImpl&) = delete;

  AnyStream::executor_type Executor() const override { return low_.get_executor(); }

  void ReadSome(const MutableBuffers& b, IoHandler h) override {
    auto* op = new Op(Op::kRead, h.get_executor(), h.get_cancellation_slot());
    for (const auto& buf : b) {
      op->into = buf;
      break;
    }
    op->io.emplace(std::move(h));
    Start(op);
  }
  void WriteSome(const ConstBuffers& b, IoHandler h) override { StartWriteOp(b, false, std::move(h)); }
  void WriteAll(const ConstBuffers& b, IoHandler h) override { StartWriteOp(b, true, std::move(h)); }
  void Handshake(asio::ssl::stream_base::handshake_type t, DoneHandler h) override {
    auto* op = new Op(Op::kHandshake, h.get_executor(), h.get_cancellation_slot());
    op->type = t;
    op->done.emplace(std::move(h));
    Start(op);
  }
  void Shutdown(DoneHandler h) override {
    auto* op = new Op(Op::kShutdown, h.get_executor(), h.get_cancellation_slot());
    op->done.emplace(std::move(h));
    Start(op);
  }
  // A websocket's closing over TLS, as Beast's for its TLS stream: the
  // session's shutdown, then the plain stream's teardown; the first
  // failure is the answer.
  void Teardown(boost::beast::role_type role, DoneHandler h) override {
    auto ex = h.get_executor();
    Shutdown(DoneHandler(asio::bind_executor(ex,
                                             [this, role, ex, h = std::move(h)](ErrorCode ec) mutable {
                                               async_teardown(role, low_,
                                                              asio::bind_executor(ex, [ec, h = std::move(h)](
                                                                                          ErrorCode ec2) mutable {
                                                                h(ec ? ec : ec2);
                                                              }));
                                             }),
                         ex));
  }

  void Connect(const asio::ip::tcp::resolver::results_type& eps, ConnectHandler h) override {
    low_.AsyncConnect(eps, std::move(h));
  }
  void Connect(const asio::local::stream_protocol::endpoint& ep, DoneHandler h) override {
    low_.AsyncConnect(ep, std::move(h));
  }

  bool IsTls() const override { return true; }
  ssl_st* NativeSsl() override { return ssl_; }

  void ExpiresAfter(std::chrono::steady_clock::duration d) override { low_.ExpiresAfter(d); }
  void ExpiresAt(std::chrono::steady_clock::time_point t) override { low_.ExpiresAt(t); }
  void ExpiresNever() override { low_.ExpiresNever(); }
  void Close() override { low_.Close(); }
  void ShutdownSocket(asio::socket_base::shutdown_type what) override { low_.Shutdown(what); }
  bool IsOpen() const override { return low_.IsOpen(); }
  size_t Available() const override { return low_.Available(); }
  asio::ip::tcp::endpoint TcpRemoteEndpoint() const override { return low_.TcpRemoteEndpoint(); }
  void NoDelay() override { low_.NoDelay(); }
  // The session keeps no timers or executors of its own between operations,
  // so moving the socket underneath moves the whole stream.
  ErrorCode Rebind(const AnyStream::executor_type& ex, std::unique_ptr<AnyStream::Impl>&) override {
    return low_.Rebind(ex);
  }

  // ---- the BIO's side ----
  size_t BioRead(char* out, size_t n) noexcept { return in_.Take(out, n); }
  bool BioWrite(const char* data, size_t n) noexcept {
    if (!out_.Append(data, n)) return false;
    produced_ += n;
    return true;
  }
  size_t InPending() const { return in_.Pending(); }
  size_t OutPending() const { return out_.Size(); }

 private:
  void StartWriteOp(const ConstBuffers& b, bool all, IoHandler h) {
    auto* op = new Op(Op::kWrite, h.get_executor(), h.get_cancellation_slot());
    for (const auto& buf : b) op->from[op->count++] = buf;
    op->all = all;
    op->io.emplace(std::move(h));
    Start(op);
  }

  void Start(Op* op) {
    // Nothing to move completes at once, as Asio's stream does.
    if ((op->kind == Op::kRead && op->into.size() == 0) || (op->kind == Op::kWrite && op->count == 0))
      return Finish(op, {}, 0);
    Run(op);
  }

  // One step of the session for op, and what it asks for next: output
  // sent, input read, or the end.
  void Run(Op* op) {
    ERR_clear_error();
    const uint64_t before = produced_;
    size_t n = 0;
    int r = 0;
    switch (op->kind) {
      case Op::kRead:
        r = SSL_read_ex(ssl_, op->into.data(), op->into.size(), &n);
        break;
      case Op::kWrite:
        r = MakeRecords(op, &n);
        break;
      case Op::kHandshake:
        r = op->type == asio::ssl::stream_base::client ? SSL_connect(ssl_) : SSL_accept(ssl_);
        break;
      case Op::kShutdown:
        r = SSL_shutdown(ssl_);
        if (r == 0) r = SSL_shutdown(ssl_);
        break;
    }
    const int err = SSL_get_error(ssl_, r);
    const auto code = static_cast<int>(ERR_get_error());
    const bool wrote = produced_ > before;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
      ErrorCode ec = err == SSL_ERROR_SYSCALL && code == 0 ? ErrorCode(asio::ssl::error::unspecified_system_error)
                                                           : ErrorCode(code, asio::error::get_ssl_category());
      if (wrote) return FlushThen(op, false, ec, 0);  // the alert first
      return Finish(op, ec, 0);
    }
    if (err == SSL_ERROR_WANT_WRITE || (wrote && r <= 0)) return FlushThen(op, true, {}, 0);
    if (wrote) return FlushThen(op, false, {}, n);
    if (err == SSL_ERROR_WANT_READ) return NeedInput(op);
    if (err == SSL_ERROR_ZERO_RETURN) return Finish(op, asio::error::eof, 0);
    if (err == SSL_ERROR_NONE) return Finish(op, {}, n);
    Finish(op, asio::ssl::error::unexpected_result, 0);
  }

  // The write's next batch of plain text made into records, one record's
  // worth at a time, straight from a buffer holding that much, else joined
  // from the buffers it spans. Like SSL_write_ex: 1 with the bytes made,
  // else the failing call's result (and nothing made).
  int MakeRecords(Op* op, size_t* made) {
    size_t total = 0;
    for (size_t i = op->at; i < op->count; ++i) total += op->from[i].size();
    total -= op->off;
    const size_t batch = std::min(total, kBatch);
    out_.Reserve(out_.Size() + batch + (batch / kRecord + 1) * kRecordOverhead);
    std::array<char, kRecord> joined;
    while (op->at < op->count && *made < kBatch) {
      const auto& cur = op->from[op->at];
      const char* data = static_cast<const char*>(cur.data()) + op->off;
      size_t len = std::min(kRecord, cur.size() - op->off);
      if (len < kRecord && op->at + 1 < op->count) {
        size_t got = 0;
        for (size_t j = op->at; j < op->count && got < kRecord; ++j) {
          const size_t from = j == op->at ? op->off : 0;
          const size_t k = std::min(kRecord - got, op->from[j].size() - from);
          std::memcpy(joined.data() + got, static_cast<const char*>(op->from[j].data()) + from, k);
          got += k;
        }
        data = joined.data();
        len = got;
      }
      size_t done = 0;
      const int r = SSL_write_ex(ssl_, data, len, &done);
      if (r <= 0) {
        if (*made > 0) {
          // What was made goes out; the failure comes again with the rest.
          ERR_clear_error();
          return 1;
        }
        return r;
      }
      *made += done;
      for (size_t left = done; left > 0 && op->at < op->count;) {
        const size_t k = std::min(left, op->from[op->at].size() - op->off);
        op->off += k;
        left -= k;
        if (op->off == op->from[op->at].size()) {
          ++op->at;
          op->off = 0;
        }
      }
    }
    return 1;
  }

  ErrorCode MapEof() const {
    // Output not yet sent, or no close_notify from the peer: the data may
    // have been cut short by someone else.
    if (out_.Size() > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
      return asio::ssl::error::stream_truncated;
    return asio::error::eof;
  }

  // Every read asks the socket again, also after it told the end once, as
  // Asio's stream does: after shutdown(2) of the receiving side a socket
  // still hands over what arrives, which a caller draining it must see, or
  // the close that follows is a reset.
  void NeedInput(Op* op) {
    if (in_.Pending() > 0) return Finish(op, asio::ssl::error::unexpected_result, 0);  // the session left input unread
    if (reading_) {
      // Another operation reads the socket; this one tries again after it.
      input_waiters_.push_back(op);
      return;
    }
    reading_ = true;
    op->async = true;
    const bool more = in_.Filled() && low_.Available() > 0;
    const auto buf = in_.Prepare(more);
    // The read's handler owns op until it runs: one destroyed unrun (its
    // io_context gone first) takes op with it.
    auto slot = op->slot;
    auto ex = op->ex;
    low_.async_read_some(buf, asio::bind_cancellation_slot(
                                  slot, asio::bind_executor(ex, [this, owned = std::unique_ptr<Op>(op),
                                                                 offered = buf.size()](ErrorCode ec, size_t n) mutable {
                                    Op* op = owned.release();
                                    reading_ = false;
                                    in_.Commit(ec ? 0 : n, offered);
                                    WakeInputWaiters();
                                    if (ec) return Finish(op, ec == asio::error::eof ? MapEof() : ec, 0);
                                    Run(op);
                                  })));
  }

  void WakeInputWaiters() {
    std::vector<Op*> waiting;
    waiting.swap(input_waiters_);
    // Each posted step owns its operation until it runs, as the socket's
    // handlers do: one destroyed unrun (its io_context gone) takes it along.
    for (Op* w : waiting) {
      auto ex = w->ex;
      asio::post(ex, [this, owned = std::unique_ptr<Op>(w)]() mutable { Run(owned.release()); });
    }
  }

  // Sends the output made so far; then op completes with (ec, n), or with
  // retry runs again.
  void FlushThen(Op* op, bool retry, ErrorCode ec, size_t n) {
    op->target = produced_;
    op->retry = retry;
    op->result = ec;
    op->result_n = n;
    if (write_failed_) return AfterFlush(op);
    flush_waiters_.push_back(op);
    if (!writing_) SendOutput(op);
  }

  void SendOutput(Op* starter) {
    writing_ = true;
    starter->async = true;
    sending_.Swap(out_);
    const size_t len = sending_.Size();
    asio::async_write(low_, asio::buffer(sending_.Data(), len),
                      asio::bind_cancellation_slot(
                          starter->slot, asio::bind_executor(starter->ex, [this, starter, len,
                                                                     guard = AbandonGuard(this)](ErrorCode ec, size_t) mutable {
                            guard.Ran();
                            writing_ = false;
                            sending_.Free();
                            if (ec)
                              write_failed_ = ec;
                            else
                              flushed_ += len;
                            std::vector<Op*> ready;
                            std::erase_if(flush_waiters_, [&](Op* w) {
                              if (!write_failed_ && w->target > flushed_) return false;
                              ready.push_back(w);
                              return true;
                            });
                            if (!flush_waiters_.empty()) SendOutput(flush_waiters_.front());
                            // The operation whose executor this is goes on
                            // here, last; the others through their own.
                            bool mine = false;
                            for (Op* w : ready) {
                              if (w == starter)
                                mine = true;
                              else
                                asio::post(w->ex, [this, owned = std::unique_ptr<Op>(w)]() mutable {
                                  AfterFlush(owned.release());
                                });
                            }
                            if (mine) AfterFlush(starter);
                          })));
  }

  void AfterFlush(Op* op) {
    if (write_failed_) return Finish(op, write_failed_, 0);
    if (op->retry) return Run(op);
    Finish(op, op->result, op->result_n);
  }

  void Finish(Op* op, ErrorCode ec, size_t n) {
    if (op->kind == Op::kWrite) {
      if (!ec) op->written += n;
      if (!ec && op->all && op->at < op->count) {
        op->result_n = 0;
        return Run(op);  // the next batch
      }
      n = ec ? 0 : op->written;
    }
    std::unique_ptr<Op> own(op);
    const bool direct = op->async;
    if (op->io) {
      IoHandler h = std::move(*op->io);
      own.reset();
      if (direct) return h(ec, n);
      auto ex = h.get_executor();
      return asio::post(ex, asio::append(std::move(h), ec, n));
    }
    DoneHandler h = std::move(*op->done);
    own.reset();
    if (direct) return h(ec);
    auto ex = h.get_executor();
    asio::post(ex, asio::append(std::move(h), ec));
  }

  // The socket write's handler holds the operations waiting for the output
  // (flush_waiters_) only through the stream. When the handler is destroyed
  // unrun (its io_context destroyed before it ran), those operations and the
  // callers' frames they hold, which may own this stream, would be kept alive
  // by each other for ever; the guard ends them then, unless the stream
  // ended first.
  class AbandonGuard {
   public:
    explicit AbandonGuard(TlsImpl* s) : self_(s), alive_(s->alive_) {}
    AbandonGuard(AbandonGuard&& o) noexcept : self_(o.self_), alive_(std::move(o.alive_)) { o.self_ = nullptr; }
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    AbandonGuard& operator=(AbandonGuard&&) = delete;
    ~AbandonGuard() {
      if (self_ && !alive_.expired()) self_->Abandon();
    }
    void Ran() { self_ = nullptr; }

   private:
    TlsImpl* self_;
    std::weak_ptr<void> alive_;
  };

  // Ends every waiting operation without calling its handler. Destroying
  // one may destroy this stream, so nothing of it is touched after the lists
  // are taken.
  void Abandon() {
    std::vector<Op*> ops;
    ops.swap(flush_waiters_);
    ops.insert(ops.end(), input_waiters_.begin(), input_waiters_.end());
    input_waiters_.clear();
    for (Op* op : ops) delete op;
  }

  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  AnyStream low_;
  SSL* ssl_ = nullptr;
  InBuffer in_;
  OutBuffer out_;      // made, waiting for the socket
  OutBuffer sending_;  // the socket's write in progress
  uint64_t produced_ = 0;  // ciphertext bytes made over the stream's life
  uint64_t flushed_ = 0;   // of them, taken by the socket
  bool reading_ = false;
  bool writing_ = false;
  ErrorCode write_failed_;  // records may be cut: nothing more is sent
  std::vector<Op*> input_waiters_;
  std::vector<Op*> flush_waiters_;
};

TlsImpl* Self(BIO* b) { return static_cast<TlsImpl*>(BIO_get_data(b)); }

// The session's BIO: reads take what the stream read from the socket (a
// retry when nothing is there), writes append to its output, never refused
// unless memory runs out.
BIO_METHOD* StreamBio() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin tls stream");
    BIO_meth_set_read_ex(meth, [](BIO* b, char* out, size_t n, size_t* got) -> int {
      BIO_clear_retry_flags(b);
      *got = Self(b)->BioRead(out, n);
      if (*got == 0) {
        BIO_set_retry_read(b);
        return 0;
      }
      return 1;
    });
    BIO_meth_set_write_ex(meth, [](BIO* b, const char* data, size_t n, size_t* written) -> int {
      BIO_clear_retry_flags(b);
      if (!Self(b)->BioWrite(data, n)) {
        *written = 0;
        return 0;
      }
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(meth, [](BIO* b, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_PENDING:
          return static_cast<long>(Self(b)->InPending());
        case BIO_CTRL_WPENDING:
          return static_cast<long>(Self(b)->OutPending());
        default:
          return 0;
      }
    });
    BIO_meth_set_create(meth, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return meth;
  }();
  return m;
}

}  // namespace

AnyStream AnyStream::Tls(AnyStream plain, asio::ssl::context& ctx) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(plain), ctx));
}

}  // namespace tavrin::netstream
