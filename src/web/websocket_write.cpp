// Writing on a websocket: message frames (deflated when negotiated), pings,
// and the closing handshake, under the write deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<util::Status> WebSocket::Impl::WriteAsync(MessageType t, std::string data, bool fin, bool first) {
  if (first) ws_.binary(t == MessageType::Binary);
  auto g = Arm(write_deadline);
  auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data), kTuple);
  g.Cancel();
  if (g.fired->load())
    co_return util::Fail(util::Error::WithCauses("websocket: write: i/o timeout", {ErrDeadlineExceeded}));
  if (ec) co_return util::Fail(detail::WsError(ec, "write", ws_.reason()));
  co_return util::Ok();
}

asio::awaitable<util::Status> WebSocket::Impl::PingAsync(std::string payload) {
  auto g = Arm(write_deadline);
  auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.substr(0, 125)), kTuple);
  g.Cancel();
  if (ec) co_return util::Fail(detail::WsError(ec, "ping", ws_.reason()));
  co_return util::Ok();
}

// The asynchronous forms run the same coroutines, spawned on the strand;
// the frame's place in its message is known there.
void WebSocket::Impl::AsyncWriteFrame(MessageType t, std::string data, bool fin, WebSocket::Done done) {
  auto write = [](std::shared_ptr<Impl> self, MessageType t, std::string data,
                  bool fin) -> asio::awaitable<util::Status> {
    const bool first = !self->in_message_;
    self->in_message_ = !fin;
    co_return co_await self->WriteAsync(t, std::move(data), fin, first);
  };
  asio::co_spawn(Executor(), write(shared_from_this(), t, std::move(data), fin),
                 detail::Deliver<util::Status>(std::move(done)));
}

void WebSocket::Impl::AsyncPing(std::string payload, WebSocket::Done done) {
  auto ping = [](std::shared_ptr<Impl> self, std::string payload) -> asio::awaitable<util::Status> {
    co_return co_await self->PingAsync(std::move(payload));
  };
  asio::co_spawn(Executor(), ping(shared_from_this(), std::move(payload)),
                 detail::Deliver<util::Status>(std::move(done)));
}

asio::awaitable<util::Status> WebSocket::Impl::CloseAsync(uint16_t code, std::string reason) {
  if (!ws_.is_open()) co_return util::Ok();
  auto& low = Stream();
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
