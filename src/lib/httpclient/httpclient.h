// The one outbound HTTP client of the tree, over libcurl: a request with its
// headers, body, deadline, cancellation and body limit goes out through a
// `Transport`; `Client` is the network one. Proxies come from the options
// (the environment's only when asked for), certificates are checked against the
// system store and an optional CA file, and a redirect that leaves the first
// request's origin loses the credential headers. Callers keep their own
// policy on top (caching, authentication, retries).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/headers.h"

namespace tavrin::httpclient {

using Clock = std::chrono::steady_clock;

// On the chain of the error of a request that ran out of time (the client's
// time-out or the request's deadline).
inline const util::Error ErrTimeout = util::Error::Sentinel("request timed out");
// A reply body over the limit, when the limit fails the request.
inline const util::Error ErrBodyTooLarge = util::Error::Sentinel("response body too large");
// The request's cancellation said stop.
inline const util::Error ErrCanceled = util::Error::Sentinel("request canceled");

struct Request {
  std::string method = "GET";
  std::string url;
  util::Headers headers;
  std::optional<std::string> body;  // sent whole, also after a 307/308 redirect
  // The end of the whole exchange, redirects included; the earlier of it and
  // the client's time-out holds.
  std::optional<Clock::time_point> deadline;
  // Asked now and then while the request runs; true ends it with ErrCanceled.
  std::function<bool()> canceled;
  // Takes the body of the final reply as it arrives instead of
  // Reply::body; its error ends the request with that error.
  std::function<util::Status(std::string_view)> sink;
  // Called once the final reply's status and headers are in, before its
  // first body byte; its error ends the request with that error, so a caller
  // can refuse a reply it did not ask for before any of its body is read.
  std::function<util::Status(int status, const util::Headers& headers)> on_reply;
  // Overrides the client's body limit when set (0: none).
  std::optional<int64_t> max_body_bytes;
  // How errors name the request; `<METHOD> "<url>"` (password masked) when
  // empty.
  std::string label;
};

struct Reply {
  int status = 0;
  std::string status_line;  // "404 Not Found" as the server gave it, or the standard one
  util::Headers headers;    // of the final reply
  std::string body;         // empty when the request had a sink
  bool body_truncated = false;
  std::string url;  // the address that gave the final reply
};

// One exchange, redirects included. Tests put their own in place of Client.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual util::Result<Reply> Do(const Request& req) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

struct Options {
  // Connecting, TLS handshake included (0: libcurl's default).
  std::chrono::milliseconds connect_timeout{0};
  // The whole exchange, body and redirects included (0: none).
  std::chrono::milliseconds timeout{0};
  // Ends a transfer that brings fewer than low_speed_bytes per second for
  // low_speed_time (0 s: never).
  std::chrono::seconds low_speed_time{0};
  long low_speed_bytes = 1;
  // Reply-body bytes, after Content-Encoding (0: none).
  int64_t max_body_bytes = 0;
  // A longer body is cut at the limit (Reply::body_truncated) instead of
  // failing with ErrBodyTooLarge; either way the rest is not read.
  bool truncate_body = false;
  // Redirects followed (0: a redirect is returned as it is).
  int max_redirects = 0;
  // Schemes allowed, for the request and its redirects.
  std::string protocols = "http,https";
  // Extra trusted certificates (PEM), for the server and an HTTPS proxy.
  std::string ca_file;
  bool insecure_skip_verify = false;
  // "http://", "https://", "socks5://" or "socks5h://" with optional
  // user information; socks5 leaves name resolution to the proxy. "" goes
  // direct.
  std::string proxy;
  // With no `proxy`, the process environment's ("http_proxy",
  // "HTTPS_PROXY", "no_proxy", as libcurl reads them) instead of none. For
  // callers whose documented transport is the platform default.
  bool proxy_from_environment = false;
  // Sent when the request has none ("": no User-Agent).
  std::string user_agent;
  // Encodings offered and decoded when the request sets no Accept-Encoding
  // ("": every one libcurl decodes; nullopt: none offered).
  std::optional<std::string> accept_encoding;
  // How long a request with "Expect: 100-continue" waits for the go-ahead
  // (0: the header is not honoured). Requests without it never wait.
  std::chrono::milliseconds expect_continue_timeout{0};
  // Connections kept for reuse, and for how long an idle one may be reused.
  size_t max_idle_connections = 16;
  std::chrono::seconds max_idle_time{86400};
  // For requests to hosts that outside settings name: every connection,
  // redirects included, is checked after name resolution and refused with
  // "destination address %s is not allowed" when the address is loopback
  // (unless allowed below), link-local, unspecified, multicast or a cloud
  // metadata address. Private ranges stay reachable (internal services).
  bool guard_destinations = false;
  bool guard_allow_loopback = false;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: connections for HOST:PORT
  // go to the other address, while URLs, Host headers and TLS names stay
  // (libcurl's CONNECT_TO). For tests that serve a fixed public host name
  // from loopback; the destination guard checks the address connected to.
  std::vector<std::string> connect_to;
};

// Whether the destination guard lets a connection to the address through
// (IPv4 or IPv6 text, as resolved); false also for text that is no address.
bool DestinationAllowed(std::string_view address, bool allow_loopback);

// The network transport. Safe to use from several threads; connections
// and name lookups are shared between its requests (TLS sessions are not:
// see the client's set-up).
class Client final : public Transport {
 public:
  explicit Client(Options options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A bad proxy in the options, an unsupported scheme or a transport failure
  // is an error "<label>: <reason>"; a reply of any status is a reply.
  util::Result<Reply> Do(const Request& req) override;
  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "libcurl/<version>", for callers that name the library as their agent.
std::string LibraryUserAgent();

// ---- redirects, for callers that follow them through their own layers ----

bool IsRedirect(int status);

// "scheme://host:port" of an http(s) URL, the port always given.
util::Result<std::string> Origin(std::string_view url);

// Turns a request into the one a redirect reply asks for: the Location
// resolved against the old URL, GET without a body after 303 (and after
// 301/302 of a POST), and the credential headers ("Authorization",
// "Cookie", "Proxy-Authorization", ...) dropped when the new URL's origin is
// not `origin`. Returns whether it left the origin.
util::Result<bool> FollowRedirect(int status, std::string_view location, std::string_view origin, std::string& method,
                                  std::string& url, util::Headers& headers, std::optional<std::string>& body);

// The URL with the password of its user information replaced, for logs and
// errors.
std::string RedactURL(std::string_view url);

}  // namespace tavrin::httpclient
