// The server side of a websocket handshake, on a connection taken over from
// the HTTP server.
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/websocket.h"

namespace tavrin::web {

util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn(detail::AnyStream&& stream, beast::flat_buffer&& buffered,
                                                           http::request<http::empty_body> req,
                                                           const WebSocketOptions& o, ConnInfo info) {
  (void)buffered;  // a client sends no frames before the handshake reply
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  impl->Setup(o, true);
  impl->info = std::move(info);
  for (const auto& f : req) impl->handshake_headers.Add(f.name_string(), f.value());
  impl->negotiated = o.compression && detail::OfferedDeflate(impl->handshake_headers);
  auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
    impl->Ws().next_layer().ExpiresNever();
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

}  // namespace tavrin::web
