// The framework's own HTTP/1.1 client: one connection (TCP, TLS or a unix
// socket) carrying requests one after the other. Blocking calls, run on the
// I/O pool; not for I/O threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "web/server.h"

namespace tavrin::web {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query
  webctx::Headers headers;
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
};

struct ClientResponse {
  int status = 0;
  webctx::Headers headers;
  std::string body;
};

struct ClientOptions {
  std::shared_ptr<TLSContext> tls;                              // for https:// (a default client context when empty)
  std::string unix_socket;                                      // reach this socket path instead of the URL's host
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // per request
  size_t max_body = 64 << 20;
};

class ClientConn {
 public:
  struct Impl;
  // Connects to the origin of a URL ("https://127.0.0.1:8443").
  static util::Result<std::unique_ptr<ClientConn>> Dial(vxsync::IoPool& io, std::string_view origin,
                                                        const ClientOptions& o = {});
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Sends the request and reads the whole reply. After a reply that closes
  // the connection, further requests fail.
  util::Result<ClientResponse> Do(const ClientRequest& r);
  // Writes raw bytes and reads one reply (for malformed-input tests).
  util::Result<ClientResponse> DoRaw(std::string_view bytes);
  bool Open() const;
  const ConnInfo& Connection() const;

 private:
  explicit ClientConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Dial, one request, close. url: "http://127.0.0.1:8080/ping".
util::Result<ClientResponse> Fetch(vxsync::IoPool& io, std::string_view method, std::string_view url,
                                   const ClientOptions& o = {}, std::string body = {}, webctx::Headers headers = {});

}  // namespace tavrin::web
