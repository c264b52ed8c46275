// Reading a websocket message: Beast's frame reader with inflation, the
// answers to control frames, and the read deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

util::Result<WebSocketMessage> WebSocket::Impl::ReadResult(Guard g, const beast::error_code& ec,
                                                           const beast::flat_buffer& buf) {
  g.Cancel();
  if (g.Fired()) return util::Fail(util::Error::WithCauses("websocket: read: i/o timeout", {ErrDeadlineExceeded}));
  if (ec) return util::Fail(detail::WsError(ec, "read", ws_.reason()));
  WebSocketMessage m;
  m.type = ws_.got_text() ? MessageType::Text : MessageType::Binary;
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

asio::awaitable<util::Result<WebSocketMessage>> WebSocket::Impl::ReadAsync() {
  beast::flat_buffer buf;
  auto g = Arm(read_watch);
  auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
  co_return ReadResult(g, ec, buf);
}

// Beast's read ends on the socket's executor (never inside the call), and
// its end is reported from there.
void WebSocket::Impl::AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done) {
  asio::dispatch(Executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    auto buf = std::make_unique<beast::flat_buffer>();
    beast::flat_buffer& b = *buf;
    const Guard g = self->Arm(self->read_watch);
    self->ws_.async_read(b, [self, g, buf = std::move(buf), done = std::move(done)](
                                const beast::error_code& ec, size_t) mutable { done(self->ReadResult(g, ec, *buf)); });
  });
}

}  // namespace tavrin::web
