// Reading a client's reply whole, within the body limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/detail/client.h"

namespace tavrin::web {

asio::awaitable<util::Result<ClientResponse>> ClientConn::Impl::ReadReply(const ClientRequest& r) {
  http::response_parser<http::string_body> p;
  p.body_limit(opts.max_body);
  p.header_limit(1 << 20);
  if (r.method == "HEAD") p.skip(true);
  auto [ec, n] = co_await http::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
  stream_.ExpiresNever();
  if (ec) {
    open_ = false;
    co_return util::Fail("client: reading reply: " + ec.message());
  }
  auto& res = p.get();
  ClientResponse out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.Add(f.name_string(), f.value());
  out.body = std::move(res.body());
  if (!res.keep_alive()) open_ = false;
  co_return out;
}

}  // namespace tavrin::web
