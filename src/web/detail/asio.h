// Private to the web package: the stream every connection runs on, the TLS
// context, and the bridge through which blocking callers run work on a
// strand.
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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "lib/netstream/anystream.h"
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

// TCP, unix socket, or TLS over either: the server, the client and the
// websockets are written once over it.
using netstream::AnyStream;

// Whether the caller runs on the strand that is the executor (for a context
// run by one thread, the context's own executor).
bool OnStrand(const asio::any_io_executor& ex);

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

// The context a client dials with: the given one, else a default client
// context; a server context is refused (errors name `who`).
util::Result<std::shared_ptr<TLSContext>> DialingTLS(const std::shared_ptr<TLSContext>& given, std::string_view who);

// Points a client's TLS session at the name: SNI and host-name checks for a
// name, an address check for an IP address.
void SetPeerName(SSL* ssl, const std::string& name);

// "TLSv1.2" etc. to OpenSSL constants; the cipher list for TLS 1.2.
util::Status ApplyTLSLimits(SSL_CTX* ctx, TLSVersion min, TLSVersion max, const std::vector<std::string>& suites);

// Resolves host and connects the plain stream to one of its addresses;
// errors name `who` ("client: dial ...").
asio::awaitable<util::Status> DialTcp(AnyStream& s, const std::string& host, const std::string& port,
                                      std::string_view who);
// Connects to the proxy ("http://user:pass@host:port") and asks it for a
// tunnel to host:port (CONNECT); the stream then reaches host:port. For
// the websocket dialler, whose words its errors use.
asio::awaitable<util::Status> ProxyTunnel(AnyStream& s, const std::string& proxy, const std::string& host,
                                          const std::string& port);

// Header token lists: whether `token` is one of the comma-separated items.
bool HasToken(std::string_view list, std::string_view token);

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
util::Result<std::unique_ptr<WebSocket>> AcceptWebSocketOn(detail::AnyStream&& stream, beast::flat_buffer&& buffered,
                                                           http::request<http::empty_body> req,
                                                           const WebSocketOptions& o, ConnInfo info);

// The same without waiting: the handshake runs on the stream's strand, then
// on_open (registration with the server) and done.
void AcceptWebSocketOnAsync(detail::AnyStream&& stream, http::request<http::empty_body> req, const WebSocketOptions& o,
                            ConnInfo info, std::function<void(WebSocket&)> on_open,
                            std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)> done);

}  // namespace tavrin::web
