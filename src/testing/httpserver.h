// A small HTTP(S) server on the loopback interface for client tests: answers
// through a handler function and records every request it got.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // in the order received
  std::string body;
  // The common name of the client certificate (TLS with client certificates).
  std::string client_cert_cn;
  // The client's address, "127.0.0.1:PORT" (the same for requests on one connection).
  std::string peer;

  // The first value of a header (names compared without letter case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waits this long before answering; a wait still running when the server
  // stops is cut short, so a long delay stands for "never answers".
  std::optional<std::chrono::milliseconds> delay;
};

struct HttpServerTls {
  std::filesystem::path cert_file;  // PEM chain of the server
  std::filesystem::path key_file;
  // When set, clients must present a certificate signed by this CA.
  std::filesystem::path client_ca_file;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on 127.0.0.1 on a port of the system's choosing and serves on a
  // thread of its own. Without a handler every request gets 200 and no body.
  explicit HttpServer(Handler handler = {}, std::optional<HttpServerTls> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:PORT"
  std::string url() const;      // "http://127.0.0.1:PORT" or "https://..."
  std::vector<HttpRequest> requests() const;
  void SetHandler(Handler handler);
  // Stops serving and drops open connections; also done by the destructor.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
