// A forwarding proxy on the loopback interface for client tests: HTTP
// CONNECT tunnels, plain HTTP requests in absolute form, and SOCKS5 (no
// authentication), on one port. Optionally demands HTTP proxy credentials.
// It records what it was asked to do.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

struct ProxyRequest {
  std::string protocol;             // "CONNECT", "HTTP" (a forwarded request) or "SOCKS5"
  std::string target;               // "host:port" for tunnels, the absolute URL for HTTP
  std::string proxy_authorization;  // the "Proxy-Authorization" value, "" if none
};

class ProxyServer {
 public:
  // When `credentials` ("user:password") is set, HTTP requests and CONNECT
  // without matching Basic proxy credentials get 407.
  explicit ProxyServer(std::optional<std::string> credentials = std::nullopt);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:PORT"
  std::vector<ProxyRequest> requests() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
