// The rule builder's HTTP client: requests of lib/httpclient whose bodies are
// spooled to private temporary files (bounded in size and time), and a caching client
// over the disk cache that follows the HTTP caching rules (freshness from
// Cache-Control max-age or Expires, validation with ETag / Last-Modified,
// 304 reuse, no-store honoured). Responses served from the cache carry
// "X-From-Cache: 1".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/httpclient/httpclient.h"
#include "lib/util/error.h"
#include "lib/util/headers.h"
#include "updater/context/context.h"
#include "updater/logger/logger.h"

namespace tavrin::updater {

namespace storage::filesystem {
class Cache;
}

using context::Context;

// The client's own: a request out of time, a body over the limit.
inline const util::Error& ErrTimeout = httpclient::ErrTimeout;
inline const util::Error& ErrBodyTooLarge = httpclient::ErrBodyTooLarge;

using Headers = util::Headers;

// A body held in an unlinked temporary file (mode 0600), or any open file.
class Body {
 public:
  // A new empty body file in `dir` ($TMPDIR when empty).
  static util::Result<std::shared_ptr<Body>> Create(const std::filesystem::path& dir);
  // Takes ownership of an open descriptor.
  static std::shared_ptr<Body> Adopt(int fd, int64_t size);
  ~Body();
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  int fd() const { return fd_; }
  int64_t size() const { return size_; }
  util::Status Append(std::string_view data);
  // Up to buf.size() bytes from `offset`.
  util::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const;
  // The whole body; an error when it is longer than `max`.
  util::Result<std::string> ReadAll(int64_t max = INT64_MAX) const;
  util::Status CopyTo(fileapi::Writer& w) const;
  // A reader from the start (the body must outlive it).
  std::unique_ptr<fileapi::Reader> Reader() const;

 private:
  Body(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
};
using BodyPtr = std::shared_ptr<Body>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  BodyPtr body;  // never null on success
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request; it ends early when ctx ends (with ctx's error).
  virtual util::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// Bounds of every request, so that a slow or hostile host cannot hold a
// worker or fill the disk.
struct TransportOptions {
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  // The whole exchange, body included.
  std::chrono::milliseconds Timeout = std::chrono::minutes(10);
  // Aborts when fewer than LowSpeedLimit bytes per second arrive for this long.
  std::chrono::seconds LowSpeedTime = std::chrono::seconds(60);
  long LowSpeedLimit = 1;
  // Decoded body bytes (after Content-Encoding).
  int64_t MaxBodyBytes = int64_t{512} << 20;
  int MaxRedirects = 10;
  // Extra trusted certificates (PEM); the system store otherwise.
  std::string CAFile;
  // Where bodies are spooled ($TMPDIR when empty).
  std::filesystem::path SpoolDir;
};

// http and https only (redirects included); gzip and deflate bodies decoded;
// the environment's proxy, if any.
std::shared_ptr<HttpClient> NewCurlClient(TransportOptions options = {});

// Caches GET responses of `base` in `cache`. The key covers the method, the
// URL and every request header, so requests with other credentials never
// share an entry.
std::shared_ptr<HttpClient> NewCachingClient(std::shared_ptr<HttpClient> base,
                                             std::shared_ptr<storage::filesystem::Cache> cache,
                                             logger::Logger log = logger::Nop(), context::Clock* clock = nullptr);

namespace detail {
// Cache-Control directives: lower-cased name to value ("" when bare).
std::vector<std::pair<std::string, std::string>> ParseCacheControl(const Headers& h);
// An HTTP date (IMF-fixdate, RFC 850 or asctime) as seconds since the epoch.
std::optional<int64_t> ParseHTTPDate(std::string_view text);
std::string CacheKey(const HttpRequest& req);
// The URL with any password of its user information replaced, for logs.
std::string RedactURL(std::string_view url);

// The head of a cached entry as the cache directory holds it.
struct Stored {
  int status = 0;
  int64_t request_time = 0;   // seconds since the epoch
  int64_t response_time = 0;  // seconds since the epoch
  Headers headers;
};
std::string EncodeStored(const Stored& s);
// Reads the head of an entry; the reader is left at the start of the body.
// None for anything that is not an entry this cache wrote.
std::optional<Stored> DecodeStored(fileapi::Reader& r);
}  // namespace detail

}  // namespace tavrin::updater
