// Private to the web package: the Asio/Beast stream types, the TLS context,
// and the bridge through which blocking callers run work on a strand.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "web/server.h"

namespace tavrin::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

class TLSContext {
 public:
  explicit TLSContext(asio::ssl::context::method m) : ctx(m) {}
  asio::ssl::context ctx;
  bool server = true;
  std::string server_name;  // client side
};

namespace detail {

using TcpStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;
using TlsTcpStream = beast::ssl_stream<TcpStream>;
using TlsUnixStream = beast::ssl_stream<UnixStream>;

template <class S>
inline constexpr bool kIsTls = false;
template <>
inline constexpr bool kIsTls<TlsTcpStream> = true;
template <>
inline constexpr bool kIsTls<TlsUnixStream> = true;

// Raised in a blocking caller that runs on an I/O thread of the strand it
// would wait for.
util::Error ErrOnIoThread();

// Runs the coroutine made by `make` on the executor and waits for its value.
template <class R, class Make>
R BlockOn(const asio::any_io_executor& ex, Make make) {
  std::promise<R> p;
  auto fut = p.get_future();
  asio::co_spawn(ex, make(), [&p](std::exception_ptr e, R r) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(r));
  });
  return fut.get();
}

std::string OpenSSLErrorText();

// Fills the TLS fields of a ConnInfo from an established session.
void FillTLSInfo(SSL* ssl, ConnInfo& info);

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

// "TLSv1.2" etc. to OpenSSL constants; the cipher list for TLS 1.2.
util::Status ApplyTLSLimits(SSL_CTX* ctx, TLSVersion min, TLSVersion max, const std::vector<std::string>& suites);

// The parts of a request head the server keeps, checked: "" when fine, else
// the text of the 400 reply.
struct RequestHead {
  std::string method, target, host;
  webctx::Headers headers;
  bool http10 = false, head = false;
};
std::string ReadRequestHead(const http::request_header<>& req, RequestHead& out);

// Reply head serialization shared by the server and client.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);

}  // namespace detail

// Server side of an upgrade: takes the stream and what was read beyond the
// request, runs the handshake and answers the socket.
template <class Stream>
util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn(Stream&& stream, beast::flat_buffer&& buffered,
                                                           http::request<http::empty_body> req,
                                                           const WebSocketOptions& o, ConnInfo info);

// The same without waiting: the handshake runs on the stream's strand, then
// on_open (registration with the server) and done.
template <class Stream>
void AcceptWebSocketOnAsync(Stream&& stream, http::request<http::empty_body> req, const WebSocketOptions& o,
                            ConnInfo info, std::function<void(WebSocket&)> on_open,
                            std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)> done);

}  // namespace tavrin::web
