// Private to the web package: one connection of the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "web/client.h"
#include "web/detail/asio.h"

namespace tavrin::web {

// Requests go one after the other on the connection's strand.
struct ClientConn::Impl {
  explicit Impl(detail::AnyStream s) : stream_(std::move(s)) {}
  asio::any_io_executor Executor() { return stream_.get_executor(); }
  bool IsOpen() const { return open_; }

  // Sends the request (or the raw bytes when given) and reads the whole
  // reply, all within opts.timeout.
  asio::awaitable<util::Result<ClientResponse>> DoAsync(const ClientRequest& r, std::string_view raw);
  util::Result<ClientResponse> Do(const ClientRequest& r, std::string_view raw);

  ConnInfo info;
  std::string host_header;
  ClientOptions opts;

 private:
  asio::awaitable<beast::error_code> WriteRequest(const ClientRequest& r, std::string_view raw);
  asio::awaitable<util::Result<ClientResponse>> ReadReply(const ClientRequest& r);

  detail::AnyStream stream_;
  beast::flat_buffer buf_;
  bool open_ = true;
};

}  // namespace tavrin::web
