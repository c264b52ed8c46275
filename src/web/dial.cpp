// TCP dialling shared by the HTTP client and the websocket dialler, and the
// CONNECT tunnel through an HTTP proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "web/detail/asio.h"

namespace tavrin::web::detail {

namespace {

// With this completion token each co_await yields a tuple led by the error code, so network
// failures are tested as values and do not arrive as exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Resolves the name, then connects s to the endpoints found. Either failure becomes a Status whose
// text starts with who, which tells the callers' messages apart.
asio::awaitable<util::Status> DialTcp(AnyStream& s, const std::string& host, const std::string& port,
                                      std::string_view who) {
  asio::ip::tcp::resolver r(s.get_executor());
  auto [ec, results] = co_await r.async_resolve(host, port, kTuple);
  if (ec) co_return util::Fail(util::Sprintf("%v: resolving %v: %v", who, host, ec.message()));
  auto [ec2, ep] = co_await s.AsyncConnect(results, kTuple);
  if (ec2) co_return util::Fail(util::Sprintf("%v: dial %v:%v: %v", who, host, port, ec2.message()));
  // As accepted connections are: request and reply exchanges must not
  // wait for delayed acknowledgements.
  s.NoDelay();
  co_return util::Ok();
}

// The CONNECT exchange with an HTTP proxy.
asio::awaitable<util::Status> ProxyTunnel(AnyStream& low, const std::string& proxy, const std::string& host,
                                          const std::string& port) {
  // The parsed URL only views proxy's characters and is read again after the dial below, so the
  // caller must keep that string alive until the coroutine ends.
  auto u = boost::urls::parse_uri(proxy);
  if (!u) co_return util::Fail(util::Sprintf("Bad proxy server format. Unable to parse URL: %v", u.error().message()));
  std::string phost(u->host_address());
  std::string pport = u->has_port() ? std::string(u->port()) : "80";
  if (auto st = co_await DialTcp(low, phost, pport, "websocket"); !st) co_return st;
  // A colon in host marks an IPv6 literal, bracketed to keep the port apart: "::1" and "443" give
  // "[::1]:443".
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (u->has_userinfo()) {
    // Both parts come back percent-decoded, so "p%40ss" is encoded as "p@ss".
    std::string cred = std::string(u->user()) + (u->has_password() ? ":" + std::string(u->password()) : "");
    req += "Proxy-Authorization: Basic " +
           util::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size())) + "\r\n";
  }
  req += "\r\n";
  auto [ec, n] = co_await asio::async_write(low, asio::buffer(req), kTuple);
  if (ec) co_return util::Fail("websocket: proxy: " + ec.message());
  beast::flat_buffer buf;
  // Skipping the body makes the reply end at its header; what follows a granted CONNECT is tunnel
  // traffic.
  http::response_parser<http::empty_body> p;
  p.skip(true);
  auto [ec2, n2] = co_await http::async_read_header(low, buf, p, kTuple);
  if (ec2) co_return util::Fail("websocket: proxy: " + ec2.message());
  if (p.get().result_int() != 200)
    co_return util::Fail(util::Sprintf("websocket: proxy refused the tunnel: %d", p.get().result_int()));
  co_return util::Ok();
}

}  // namespace tavrin::web::detail
