// Writing a client request: the message from its fields, or raw bytes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "web/detail/client.h"

namespace tavrin::web {

asio::awaitable<beast::error_code> ClientConn::Impl::WriteRequest(const ClientRequest& r, std::string_view raw) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  if (!raw.empty()) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(raw), kTuple);
    co_return ec;
  }
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  bool has_host = r.headers.Has("Host");
  for (const auto& [k, v] : r.headers.Fields()) req.insert(k, v);
  if (!has_host) req.set(http::field::host, host_header);
  req.body() = r.body;
  if (r.chunked) {
    req.chunked(true);
  } else if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    req.prepare_payload();
  }
  auto [ec, n] = co_await http::async_write(stream_, req, kTuple);
  co_return ec;
}

}  // namespace tavrin::web
