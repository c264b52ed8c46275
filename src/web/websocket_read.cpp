// Reading a websocket message: Beast's frame reader with inflation, the
// answers to control frames, and the read deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

asio::awaitable<util::Result<WebSocketMessage>> WebSocket::Impl::ReadAsync() {
  beast::flat_buffer buf;
  auto g = Arm(read_watch);
  auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
  g.Cancel();
  if (g.Fired())
    co_return util::Fail(util::Error::WithCauses("websocket: read: i/o timeout", {ErrDeadlineExceeded}));
  if (ec) co_return util::Fail(detail::WsError(ec, "read", ws_.reason()));
  WebSocketMessage m;
  m.type = ws_.got_text() ? MessageType::Text : MessageType::Binary;
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

namespace {

asio::awaitable<util::Result<WebSocketMessage>> ReadWith(std::shared_ptr<WebSocket::Impl> self) {
  co_return co_await self->ReadAsync();
}

}  // namespace

void WebSocket::Impl::AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done) {
  asio::co_spawn(Executor(), ReadWith(shared_from_this()),
                 detail::Deliver<util::Result<WebSocketMessage>>(std::move(done)));
}

}  // namespace tavrin::web
