// The server side of a websocket handshake, on a connection taken over from
// the HTTP server: waited for, or run after the handler has returned.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

namespace {

// Holds the handshake back until the reply's time (see WebSocketOptions).
asio::awaitable<void> AnswerNotBefore(asio::any_io_executor ex, std::chrono::steady_clock::time_point at) {
  if (at <= std::chrono::steady_clock::now()) co_return;
  asio::steady_timer timer(ex);
  timer.expires_at(at);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn(detail::AnyStream&& stream, beast::flat_buffer&& buffered,
                                                           http::request<http::empty_body> req,
                                                           const WebSocketOptions& o, ConnInfo info) {
  (void)buffered;  // a client sends no frames before the handshake reply
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  for (const auto& f : req) impl->handshake_headers.Add(f.name_string(), f.value());
  impl->Setup(o, true);
  impl->info = std::move(info);
  impl->negotiated = o.compression && detail::OfferedDeflate(impl->handshake_headers);
  auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
    co_await AnswerNotBefore(impl->Executor(), o.answer_not_before);
    impl->Stream().ExpiresNever();
    auto [ec] = co_await impl->Ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Fail("websocket: handshake: " + ec.message());
    co_return util::Ok();
  });
  if (!st) {
    impl->Abort();
    return std::unexpected(st.error());
  }
  return std::make_unique<WebSocket>(impl);
}

void AcceptWebSocketOnAsync(detail::AnyStream&& stream, http::request<http::empty_body> req, const WebSocketOptions& o,
                            ConnInfo info, std::function<void(WebSocket&)> on_open, UpgradeDone done) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  for (const auto& f : req) impl->handshake_headers.Add(f.name_string(), f.value());
  impl->Setup(o, true);
  impl->info = std::move(info);
  impl->negotiated = o.compression && detail::OfferedDeflate(impl->handshake_headers);
  auto handshake = [](std::shared_ptr<WebSocket::Impl> impl, http::request<http::empty_body> req,
                      std::chrono::steady_clock::time_point answer_at) -> asio::awaitable<util::Status> {
    co_await AnswerNotBefore(impl->Executor(), answer_at);
    impl->Stream().ExpiresNever();
    auto [ec] = co_await impl->Ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Fail("websocket: handshake: " + ec.message());
    co_return util::Ok();
  };
  asio::co_spawn(
      impl->Executor(), handshake(impl, std::move(req), o.answer_not_before),
      [impl, on_open = std::move(on_open), done = std::move(done)](std::exception_ptr e, util::Status st) mutable {
        if (e) st = util::Fail("websocket: handshake failed");
        if (!st) {
          impl->Abort();
          done(std::unexpected(st.error()));
          return;
        }
        auto ws = std::make_unique<WebSocket>(impl);
        if (on_open) on_open(*ws);
        done(std::move(ws));
      });
}

}  // namespace tavrin::web
