// The client of the QVS content service's content API: the request
// addresses of its six read operations, the feed lookup, the streamed
// download of one version's content into a body sink, and APIError, the
// typed failure of a refused or broken download. The client adds no
// credentials of its own: the connector's HTTP client puts its token on
// every request (and leaves it off redirects to other origins).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::vantrel {

// The service's own code and message of a refusal.
struct ErrorInfo {
  int64_t Code = 0;
  std::string Error;
};

// A failed call: the HTTP status (-1 when no answer came), the service's
// code and message when known, and the wrapped cause when there was one.
// Found on an error's chain with `err.As<APIError>()`; the cause stays on the
// chain too, so a deadline is still recognised with Is.
struct APIError {
  int StatusCode = 0;
  std::optional<ErrorInfo> Info;
  std::optional<util::Error> Err;

  // "HTTP %d: %s: %v", "HTTP %d: %s", "HTTP %d: %v" or "HTTP %d" by which
  // parts are present.
  std::string Text() const;
  util::Error ToError() const;
};

// The refusal of a non-200 answer: the body's {"error":{"code","message"}}
// when it is such a body, otherwise code = status and "unexpected status
// code: %d".
APIError ParseErrorResponse(int status, std::string_view body);

// The six operations, in the order the service's documentation lists their
// paths.
enum class Operation {
  ListEntitlements,       // /v1/content/entitlements
  GetEntitlement,         // /v1/content/entitlements/{e}
  ListFeeds,              // /v1/content/entitlements/{e}/feeds
  GetFeed,                // /v1/content/entitlements/{e}/feeds/{f}
  DownloadLatestContent,  // /v1/content/entitlements/{e}/feeds/{f}/versions/latest
  DownloadContent,        // /v1/content/entitlements/{e}/feeds/{f}/versions/{v}
};

// The request address of an operation under the server URL: a path of the
// server URL stays in front of "/v1/content", a trailing "/" of it makes no
// difference, and each parameter is escaped as one path segment ("a/b"
// travels as "a%2Fb"). Fails on a server URL that is not http(s) with a
// host, and on a parameter count that does not fit the operation.
util::Result<std::string> OperationURL(std::string_view server_url, Operation op,
                                       std::span<const std::string> params = {});

// The feed record of the service ("data" of GetFeed's answer).
struct Feed {
  std::string Description;
  int64_t LatestVersion = 0;
  int64_t LatestVersionPublishedAt = 0;
  std::string Name;
  std::string Slug;
  std::string Type;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("description", &Feed::Description), Field("latestVersion", &Feed::LatestVersion),
                          Field("latestVersionPublishedAt", &Feed::LatestVersionPublishedAt),
                          Field("name", &Feed::Name), Field("slug", &Feed::Slug), Field("type", &Feed::Type));
  }
};

// A successful download's answer: its headers, and whether the body went
// past the limit given (the transfer was then ended there).
struct Download {
  ui::models::Header Header;
  bool OverLimit = false;
};

// Over one server URL and the caller's HTTP client (which outlives it).
// Holds nothing that changes, so tasks may share it.
class ContentClient {
 public:
  ContentClient(std::string server_url, const ui::models::HttpClient& client)
      : server_(std::move(server_url)), client_(client) {}

  // Streams the content of one version ("latest" or a number) into the sink;
  // only a 200 body reaches it, and the transfer ends after `limit` bytes.
  // Failures are APIErrors: status -1 and "failed to download content"
  // around the transport's error, or the refusal of a non-200 answer.
  util::Result<Download> DownloadContent(const ui::models::Context& ctx, const std::string& entitlement,
                                         const std::string& feed, const std::string& version,
                                         ui::models::BodySink& sink, size_t limit) const;

  const std::string& server() const { return server_; }

 private:
  std::string server_;
  const ui::models::HttpClient& client_;
};

}  // namespace tavrin::connectors::integrations::vantrel
