/*
 * Moves messages between two endpoints that share one state object and its mutex, index 0 or 1
 * picking the side. Written pieces gather on the writer's side until the last one; the whole
 * message then answers the peer's waiting read or joins the peer's inbox. Completions are posted
 * to the pool's context instead of being run in place, so a callback may call the socket again
 * without meeting a mutex its caller still holds. Closing is common to both ends: a Close, a
 * passed read deadline or an oversized message ends the pair.
 */
#include "lib/messaging/testsupport/memsocket.h"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/vxsync/io.h"

namespace tavrin::messaging::testsupport {

namespace {

namespace asio = boost::asio;
using wshttp::Incoming;
using wshttp::MessageKind;

struct Side {
  std::deque<Incoming> inbox;
  // The one read waiting for a message. It is parked only while the inbox is empty, and a delivery
  // fills the inbox only when nothing is parked, so the two never hold something at once.
  std::optional<wshttp::WebSocket::ReadDone> reader;
  uint64_t read_seq = 0;
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::function<void()> on_pong;
  wshttp::WebSocket::Clock::time_point read_deadline = wshttp::WebSocket::Clock::time_point::max();
  size_t read_limit = SIZE_MAX;
  bool auto_pong = true;
  bool stalled = false;
  size_t write_calls = 0;
  // Pieces this side has written of a message not yet ended; the peer sees nothing of them before
  // the last piece.
  std::string partial;
  // The arguments of a write held back, replayed in order through WriteLocked on release.
  struct Stalled {
    MessageKind kind;
    std::string data;
    bool last;
    wshttp::WebSocket::Done done;
  };
  std::deque<Stalled> stalled_writes;
};

struct Shared {
  explicit Shared(vxsync::IoPool& io) : io(io) {}
  // Held by reference, so the pool must outlive both sockets.
  vxsync::IoPool& io;
  std::mutex mu;
  Side side[2];
  bool closed = false;

  template <class F>
  void Later(F f) {
    asio::post(io.Context(), std::move(f));
  }

  // Under mu.
  void CloseLocked() {
    // Both sockets close on destruction, so a repeated close is normal and must not fail anything
    // twice.
    if (closed) return;
    closed = true;
    // The inboxes are left as they are: messages delivered before the close can still be read.
    for (auto& s : side) {
      if (s.reader) {
        auto r = std::move(*s.reader);
        // A moved-from optional still counts as set; without the reset the callback would be taken
        // a second time.
        s.reader.reset();
        Later([r = std::move(r)]() mutable { r(util::Fail(wshttp::ErrSocketClosed)); });
      }
      for (auto& w : s.stalled_writes)
        Later([d = std::move(w.done)]() mutable { d(util::Fail(wshttp::ErrSocketClosed)); });
      s.stalled_writes.clear();
    }
  }

  // Under mu: a whole message for side `to`.
  void DeliverLocked(int to, Incoming m) {
    Side& s = side[to];
    // The limit applies to the whole message at delivery, and a message of exactly that size
    // passes: with a limit of 10, 10 bytes arrive and 11 close the pair.
    if (m.data.size() > s.read_limit) {
      // The reader refuses the message; the socket goes down with it.
      if (s.reader) {
        // Taken before CloseLocked, which would otherwise answer this read with the plain closed
        // error.
        auto r = std::move(*s.reader);
        s.reader.reset();
        Later([r = std::move(r)]() mutable { r(util::Fail("websocket: read limit exceeded")); });
      }
      CloseLocked();
      return;
    }
    if (s.reader) {
      auto r = std::move(*s.reader);
      s.reader.reset();
      Later([r = std::move(r), m = std::move(m)]() mutable { r(std::move(m)); });
      return;
    }
    s.inbox.push_back(std::move(m));
  }

  // Under mu.
  void WriteLocked(int from, MessageKind kind, std::string data, bool last, wshttp::WebSocket::Done done) {
    Side& s = side[from];
    s.partial += data;
    // For example "he" and then "llo" with `last` set reach the other side as one "hello", under
    // the kind given with the last piece.
    if (last) {
      Incoming m{kind, std::move(s.partial)};
      s.partial.clear();
      DeliverLocked(1 - from, std::move(m));
    }
    // Success means handed over, not read: a write whose message the peer's limit refuses still
    // completes with Ok.
    Later([d = std::move(done)]() mutable { d(util::Ok()); });
  }
};

class memSocket final : public MemSocket {
 public:
  memSocket(std::shared_ptr<Shared> sh, int me)
      : sh_(std::move(sh)), me_(me), strand_(asio::make_strand(sh_->io.Context())) {}
  ~memSocket() override { (void)Close(); }

  void AsyncRead(ReadDone done) override {
    std::lock_guard g(sh_->mu);
    Side& s = sh_->side[me_];
    // The inbox comes before the closed check, so a reader drains what had arrived before it hears
    // of the close.
    if (!s.inbox.empty()) {
      auto m = std::move(s.inbox.front());
      s.inbox.pop_front();
      sh_->Later([d = std::move(done), m = std::move(m)]() mutable { d(std::move(m)); });
      return;
    }
    if (sh_->closed) {
      sh_->Later([d = std::move(done)]() mutable { d(util::Fail(wshttp::ErrSocketClosed)); });
      return;
    }
    // There is one slot, so the caller must not start a read while another is parked.
    s.reader = std::move(done);
    ++s.read_seq;
    ArmLocked();
  }

  // Under mu: the deadline of the read in flight (a new deadline applies to
  // it too).
  void ArmLocked() {
    // Runs when a read is parked and when the deadline changes, replacing any earlier timer. A
    // read answered straight from the inbox never gets here, so no deadline applies to it.
    Side& s = sh_->side[me_];
    if (s.timer) s.timer->cancel();
    s.timer.reset();
    if (!s.reader || s.read_deadline == Clock::time_point::max()) return;
    s.timer = std::make_shared<asio::steady_timer>(sh_->io.Context(), s.read_deadline);
    // A weak reference, so a pending timer does not keep the pair's state alive until its
    // deadline.
    std::weak_ptr<Shared> weak = sh_;
    int me = me_;
    uint64_t seq = s.read_seq;
    s.timer->async_wait([t = s.timer, weak, me, seq](const boost::system::error_code& ec) {
      auto sh = weak.lock();
      if (ec || !sh) return;
      std::lock_guard g(sh->mu);
      Side& s = sh->side[me];
      // Cancelling cannot recall a handler already queued, and a delivery leaves the timer
      // running. The wait may therefore end after its read was answered (no reader, or a newer
      // read_seq) or after the deadline moved for the same read (same read_seq, another timer).
      if (!s.reader || s.read_seq != seq || s.timer != t) return;
      auto r = std::move(*s.reader);
      s.reader.reset();
      sh->Later([r = std::move(r)]() mutable { r(util::Fail("websocket: read: i/o timeout")); });
      sh->CloseLocked();
    });
  }

  void AsyncWrite(MessageKind kind, std::string data, bool last, Done done) override {
    std::lock_guard g(sh_->mu);
    // WriteCallLocked consumes `done` only when it returns null, so it is still whole here.
    if (Side* s = WriteCallLocked(done)) PutLocked(*s, kind, std::move(data), last, std::move(done));
  }

  void AsyncWriteMessages(MessageKind kind, std::vector<std::string> messages, Done done) override {
    std::lock_guard g(sh_->mu);
    // The run counts as one write call, however many messages it has.
    Side* s = WriteCallLocked(done);
    if (!s) return;
    // Held back whole while stalled: the last one carries the done.
    for (size_t i = 0; i < messages.size(); ++i) {
      // Three messages written while stalled give StalledWrites() 3 but WriteCalls() 1, and the
      // caller hears once, after the third.
      Done each = i + 1 == messages.size() ? std::move(done) : Done([](util::Status) {});
      PutLocked(*s, kind, std::move(messages[i]), true, std::move(each));
    }
    // With no messages the loop never hands `done` on, so it is completed here.
    if (messages.empty()) sh_->Later([d = std::move(done)]() mutable { d(util::Ok()); });
  }

  void AsyncPing(Done done) override {
    std::lock_guard g(sh_->mu);
    if (sh_->closed) {
      sh_->Later([d = std::move(done)]() mutable { d(util::Fail(wshttp::ErrSocketClosed)); });
      return;
    }
    // The peer's switch decides whether a pong comes, and this side's handler hears it. The
    // handler is copied, as later pings need it too. Stalling does not hold pings back.
    if (sh_->side[1 - me_].auto_pong && sh_->side[me_].on_pong) sh_->Later(sh_->side[me_].on_pong);
    sh_->Later([d = std::move(done)]() mutable { d(util::Ok()); });
  }

  void SetPongHandler(std::function<void()> h) override {
    std::lock_guard g(sh_->mu);
    sh_->side[me_].on_pong = std::move(h);
  }
  void SetReadDeadline(Clock::time_point t) override {
    std::lock_guard g(sh_->mu);
    sh_->side[me_].read_deadline = t;
    ArmLocked();
  }
  void SetWriteDeadline(Clock::time_point) override {}
  void SetReadLimit(size_t bytes) override {
    std::lock_guard g(sh_->mu);
    sh_->side[me_].read_limit = bytes;
  }
  util::Status Close() override {
    std::lock_guard g(sh_->mu);
    sh_->CloseLocked();
    return util::Ok();
  }

  void StallWrites(bool on) override {
    std::lock_guard g(sh_->mu);
    Side& s = sh_->side[me_];
    s.stalled = on;
    if (on) return;
    // Each write is moved out and popped first, because WriteLocked may close the pair over the
    // peer's limit, and closing fails and clears the writes still queued here.
    while (!s.stalled_writes.empty() && !sh_->closed) {
      auto w = std::move(s.stalled_writes.front());
      s.stalled_writes.pop_front();
      sh_->WriteLocked(me_, w.kind, std::move(w.data), w.last, std::move(w.done));
    }
  }
  void SetAutoPong(bool on) override {
    std::lock_guard g(sh_->mu);
    sh_->side[me_].auto_pong = on;
  }
  void SendText(std::string data) override {
    std::lock_guard g(sh_->mu);
    // Goes straight to delivery, past stalling, the write count and any unfinished message; once
    // closed, the text is dropped.
    if (!sh_->closed) sh_->DeliverLocked(1 - me_, Incoming{MessageKind::Text, std::move(data)});
  }
  bool IsClosed() const override {
    std::lock_guard g(sh_->mu);
    return sh_->closed;
  }
  size_t StalledWrites() const override {
    std::lock_guard g(sh_->mu);
    return sh_->side[me_].stalled_writes.size();
  }
  size_t WriteCalls() const override {
    std::lock_guard g(sh_->mu);
    return sh_->side[me_].write_calls;
  }
  // The callbacks run on the pool's context, which the strand is on: a
  // user of this executor still gets its own steps in order.
  asio::any_io_executor Executor() override { return strand_; }

 private:
  // Under mu: this side, counting one more write call, or none when the
  // socket is closed (`done` then hears so).
  Side* WriteCallLocked(Done& done) {
    if (sh_->closed) {
      sh_->Later([d = std::move(done)]() mutable { d(util::Fail(wshttp::ErrSocketClosed)); });
      return nullptr;
    }
    Side& s = sh_->side[me_];
    ++s.write_calls;
    return &s;
  }
  // Under mu: a piece written, or held back while the side is stalled.
  void PutLocked(Side& s, MessageKind kind, std::string data, bool last, Done done) {
    if (s.stalled)
      s.stalled_writes.push_back({kind, std::move(data), last, std::move(done)});
    else
      sh_->WriteLocked(me_, kind, std::move(data), last, std::move(done));
  }

  std::shared_ptr<Shared> sh_;
  int me_;
  asio::strand<asio::io_context::executor_type> strand_;
};

}  // namespace

std::pair<std::unique_ptr<MemSocket>, std::unique_ptr<MemSocket>> NewMemSocketPair(vxsync::IoPool& io) {
  auto sh = std::make_shared<Shared>(io);
  return {std::make_unique<memSocket>(sh, 0), std::make_unique<memSocket>(sh, 1)};
}

}  // namespace tavrin::messaging::testsupport
