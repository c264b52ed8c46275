// The client side of websockets: ws:// and wss:// URLs, unix sockets, HTTP
// CONNECT proxies, then Beast's client handshake.
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "lib/util/gofmt.h"
#include "lib/vxsync/io.h"
#include "web/detail/websocket.h"

namespace tavrin::web {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // path and query
  std::string host_header;
};

util::Result<Target> ParseWsURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Fail(util::Sprintf("websocket: bad URL %q: %v", url, u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss" || scheme == "https")
    t.tls = true;
  else if (scheme != "ws" && scheme != "http")
    return util::Fail(util::Sprintf("websocket: bad URL scheme %q", scheme));
  t.host = std::string(u->host_address());
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  t.host_header = std::string(u->encoded_host_and_port());
  return t;
}

asio::awaitable<util::Status> ClientHandshake(WebSocket::Impl& impl, const Target& t) {
  websocket::response_type res;
  auto [ec] = co_await impl.Ws().async_handshake(res, t.host_header, t.path, kTuple);
  impl.Stream().ExpiresNever();
  for (const auto& f : res) impl.handshake_headers.Add(f.name_string(), f.value());
  if (ec) {
    if (ec == websocket::error::upgrade_declined)
      co_return util::Fail(util::Sprintf("websocket: bad handshake: status %d", res.result_int()));
    co_return util::Fail("websocket: handshake: " + ec.message());
  }
  co_return util::Ok();
}

}  // namespace

util::Result<std::unique_ptr<WebSocket>> DialWebSocket(vxsync::IoPool& io, std::string_view url, const DialOptions& o) {
  auto t = ParseWsURL(url);
  if (!t) return std::unexpected(t.error());
  asio::any_io_executor strand = asio::make_strand(io.Context());
  std::shared_ptr<TLSContext> tls;
  if (t->tls && o.unix_socket.empty()) {
    auto ctx = detail::DialingTLS(o.tls, "websocket");
    if (!ctx) return std::unexpected(ctx.error());
    tls = *ctx;
  }
  if (!o.unix_socket.empty() && t->tls)
    return util::Fail("websocket: TLS over a unix socket is not offered by the dialler");

  // The stream is connected (and its TLS session made) first; the websocket
  // is made over it for the handshake. The timeout covers all of it.
  std::shared_ptr<WebSocket::Impl> impl;
  auto st = detail::BlockOn<util::Status>(strand, [&]() -> asio::awaitable<util::Status> {
    ConnInfo info;
    detail::AnyStream stream = o.unix_socket.empty() ? detail::AnyStream::Tcp(strand) : detail::AnyStream::Unix(strand);
    stream.ExpiresAfter(o.timeout);
    if (!o.unix_socket.empty()) {
      info.transport = "unix";
      info.remote_addr = o.unix_socket;
      if (o.socket_control) {
        // The hook sees the socket before it connects (options, a bind).
        asio::local::stream_protocol::socket sock(strand);
        beast::error_code oec;
        sock.open(asio::local::stream_protocol(), oec);
        if (oec) co_return util::Fail(util::Sprintf("websocket: dial unix %v: %v", o.unix_socket, oec.message()));
        if (auto st = o.socket_control(sock.native_handle()); !st)
          co_return util::Fail(util::Errorf("websocket: dial unix %v: %w", o.unix_socket, st.error()));
        stream = detail::AnyStream::Unix(std::move(sock));
        stream.ExpiresAfter(o.timeout);
      }
      auto [ec] = co_await stream.AsyncConnect(asio::local::stream_protocol::endpoint(o.unix_socket), kTuple);
      if (ec) co_return util::Fail(util::Sprintf("websocket: dial unix %v: %v", o.unix_socket, ec.message()));
    } else {
      info.transport = "tcp";
      // Two statements, not a conditional of two co_awaits: g++ 12 destroys
      // such a conditional's result twice.
      util::Status connected = util::Ok();
      if (!o.proxy.empty())
        connected = co_await detail::ProxyTunnel(stream, o.proxy, t->host, t->port);
      else
        connected = co_await detail::DialTcp(stream, t->host, t->port, "websocket");
      if (!connected) co_return connected;
      if (tls) {
        stream = detail::AnyStream::Tls(std::move(stream), tls->ctx);
        std::string name = tls->server_name.empty() ? t->host : tls->server_name;
        detail::SetPeerName(stream.NativeSsl(), name);
        auto [hec] = co_await stream.AsyncHandshake(asio::ssl::stream_base::client, kTuple);
        if (hec) {
          long v = SSL_get_verify_result(stream.NativeSsl());
          if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
            co_return util::Fail(util::Error::WithCauses(
                "websocket: TLS handshake: " + hec.message() + ": " + X509_verify_cert_error_string(v),
                {ErrTLSNameMismatch}));
          co_return util::Fail("websocket: TLS handshake: " + hec.message());
        }
        detail::FillTLSInfo(stream.NativeSsl(), info);
      }
      info.remote_addr = detail::FormatEndpoint(stream.TcpRemoteEndpoint());
    }
    impl = std::make_shared<WebSocket::Impl>(std::move(stream));
    impl->Setup(o, false);
    impl->info = std::move(info);
    co_return co_await ClientHandshake(*impl, *t);
  });
  if (!st) return std::unexpected(st.error());
  impl->negotiated = o.compression && detail::OfferedDeflate(impl->handshake_headers);
  return std::make_unique<WebSocket>(impl);
}

}  // namespace tavrin::web
