// Writing on a websocket: message frames (deflated when negotiated), pings,
// and the closing handshake, under the write deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<util::Status> WebSocket::Impl::WriteAsync(MessageType t, std::string data, bool fin, bool first) {
  if (first) ws_.binary(t == MessageType::Binary);
  auto g = Arm(write_deadline.load());
  auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data), kTuple);
  g.Cancel();
  if (g.fired->load())
    co_return util::Fail(util::Error::WithCauses("websocket: write: i/o timeout", {ErrDeadlineExceeded}));
  if (ec) co_return util::Fail(detail::WsError(ec, "write", ws_.reason()));
  co_return util::Ok();
}

asio::awaitable<util::Status> WebSocket::Impl::PingAsync(std::string payload) {
  auto g = Arm(write_deadline.load());
  auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.substr(0, 125)), kTuple);
  g.Cancel();
  if (ec) co_return util::Fail(detail::WsError(ec, "ping", ws_.reason()));
  co_return util::Ok();
}

asio::awaitable<util::Status> WebSocket::Impl::CloseAsync(uint16_t code, std::string reason) {
  if (!ws_.is_open()) co_return util::Ok();
  auto& low = ws_.next_layer();
  low.ExpiresAfter(std::chrono::seconds(5));
  websocket::close_reason cr(code);
  cr.reason = reason.substr(0, 123);
  auto [ec] = co_await ws_.async_close(cr, kTuple);
  low.ExpiresNever();
  low.Close();
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted)
    co_return util::Fail(detail::WsError(ec, "close", ws_.reason()));
  co_return util::Ok();
}

}  // namespace tavrin::web
