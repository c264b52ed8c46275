// Writing on a websocket: message frames (deflated when negotiated), pings,
// and the closing handshake, under the write deadline.
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

namespace {

// Makes co_await hand back the error code as a tuple element instead of throwing, so a failed
// write can be turned into a util::Status.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Ends the deadline and turns a finished write into a status. A fired deadline outranks ec, so the
// write counts as timed out even when ec reports success.
util::Status WebSocket::Impl::WriteResult(Guard g, const beast::error_code& ec) {
  g.Cancel();
  if (g.Fired()) return util::Fail(util::Error::WithCauses("websocket: write: i/o timeout", {ErrDeadlineExceeded}));
  if (ec) return util::Fail(detail::WsError(ec, "write", ws_.reason()));
  return util::Ok();
}

// data is taken by value because the buffer only points at it: the coroutine frame keeps the bytes
// alive until the write completes. The text or binary kind is set on a message's first frame only.
asio::awaitable<util::Status> WebSocket::Impl::WriteAsync(MessageType t, std::string data, bool fin, bool first) {
  if (first) ws_.binary(t == MessageType::Binary);
  auto g = Arm(write_watch);
  auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data), kTuple);
  co_return WriteResult(g, ec);
}

// A batch of messages, written one after another from the completion of
// the one before; every one but the last is held by the frame watch, so
// all leave with the last one's write.
struct WebSocket::Impl::WriteMessagesOp {
  std::shared_ptr<Impl> self;
  std::vector<std::string> messages;
  WebSocket::Done done;
  Guard g;
  size_t next = 0;

  // Runs once to start the batch and again as each write's completion, with op's ownership passing
  // through the handler. For three messages Hold gets true, true, false.
  static void Step(std::unique_ptr<WriteMessagesOp> op, const beast::error_code& ec) {
    Impl& s = *op->self;
    auto& watch = s.ws_.next_layer();
    if (!ec && op->next < op->messages.size()) {
      const size_t i = op->next++;
      watch.Hold(i + 1 < op->messages.size());
      // Moving the unique_ptr into the handler leaves the operation where it is on the heap, so
      // this reference and the buffer made from it stay valid.
      const std::string& m = op->messages[i];
      s.ws_.async_write(asio::buffer(m),
                        [op = std::move(op)](const beast::error_code& ec, size_t) mutable { Step(std::move(op), ec); });
      return;
    }
    // A failure before the last message arrives here with the hold still on, so it is lifted on
    // this path too.
    watch.Hold(false);
    if (ec) watch.DropHeld();
    // Taken out first so that op and its messages are gone before the callback runs.
    auto done = std::move(op->done);
    util::Status st = s.WriteResult(op->g, ec);
    auto keep = std::move(op->self);  // the socket outlives the report
    op.reset();
    done(std::move(st));
  }
};

asio::awaitable<util::Status> WebSocket::Impl::PingAsync(std::string payload) {
  auto g = Arm(write_watch);
  // A control frame carries at most 125 bytes of payload; a longer one is cut, not refused.
  auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.substr(0, 125)), kTuple);
  g.Cancel();
  if (ec) co_return util::Fail(detail::WsError(ec, "ping", ws_.reason()));
  co_return util::Ok();
}

// The asynchronous forms of a frame and of a batch start Beast's write on
// the strand with a callback, which reports from the socket's executor.
void WebSocket::Impl::AsyncWriteFrame(MessageType t, std::string data, bool fin, WebSocket::Done done) {
  asio::dispatch(
      Executor(), [self = shared_from_this(), t, data = std::move(data), fin, done = std::move(done)]() mutable {
        // Read before the flag is updated: frames with fin false, false, true give first true,
        // false, false, and leave the flag clear for the next message.
        const bool first = !self->in_message_;
        self->in_message_ = !fin;
        if (first) self->ws_.binary(t == MessageType::Binary);
        const Guard g = self->Arm(self->write_watch);
        // On the heap because moving a short std::string moves its characters too, which would
        // leave the buffer pointing at the old place.
        auto held = std::make_unique<std::string>(std::move(data));
        const auto buffer = asio::buffer(*held);
        self->ws_.async_write_some(
            fin, buffer,
            [self, g, held = std::move(held), done = std::move(done)](const beast::error_code& ec, size_t) mutable {
              util::Status st = self->WriteResult(g, ec);
              held.reset();
              done(std::move(st));
            });
      });
}

void WebSocket::Impl::AsyncWriteMessages(MessageType t, std::vector<std::string> messages, WebSocket::Done done) {
  asio::dispatch(Executor(),
                 [self = shared_from_this(), t, messages = std::move(messages), done = std::move(done)]() mutable {
                   // Data frames of another message may not be interleaved with an unfinished one,
                   // so the batch is refused whole.
                   if (self->in_message_) {
                     // Posted, since dispatch may run this inline and done would then be called
                     // before AsyncWriteMessages returns.
                     asio::post(self->Executor(), [done = std::move(done)]() mutable {
                       done(util::Fail("websocket: write: a message is still being written in frames"));
                     });
                     return;
                   }
                   if (messages.empty()) {
                     asio::post(self->Executor(), [done = std::move(done)]() mutable { done(util::Ok()); });
                     return;
                   }
                   self->ws_.binary(t == MessageType::Binary);
                   // The guard is armed once, so one deadline covers the whole batch, not each
                   // message.
                   auto op = std::unique_ptr<WriteMessagesOp>(
                       new WriteMessagesOp{self, std::move(messages), std::move(done), self->Arm(self->write_watch)});
                   WriteMessagesOp::Step(std::move(op), {});
                 });
}

void WebSocket::Impl::AsyncPing(std::string payload, WebSocket::Done done) {
  // The lambda captures nothing: self and payload are parameters, which live in the coroutine
  // frame after the closure itself is gone.
  auto ping = [](std::shared_ptr<Impl> self, std::string payload) -> asio::awaitable<util::Status> {
    co_return co_await self->PingAsync(std::move(payload));
  };
  asio::co_spawn(Executor(), ping(shared_from_this(), std::move(payload)),
                 detail::Deliver<util::Status>(std::move(done)));
}

asio::awaitable<util::Status> WebSocket::Impl::CloseAsync(uint16_t code, std::string reason) {
  if (!ws_.is_open()) co_return util::Ok();
  auto& low = Stream();
  // Bounds the closing handshake, so a silent peer cannot hold the close up for long.
  low.ExpiresAfter(std::chrono::seconds(5));
  websocket::close_reason cr(code);
  // The two-byte code shares the 125-byte control payload, which leaves 123 for the reason.
  cr.reason = reason.substr(0, 123);
  auto [ec] = co_await ws_.async_close(cr, kTuple);
  low.ExpiresNever();
  low.Close();
  // The stream is closed by now whatever the outcome; an already closed websocket or a cancelled
  // operation counts as success.
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted)
    co_return util::Fail(detail::WsError(ec, "close", ws_.reason()));
  co_return util::Ok();
}

}  // namespace tavrin::web
