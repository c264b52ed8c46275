// The client of the QVS content service's content API. Two layers:
//
// - the operation layer: for each of the six read operations a request
//   builder (New...Request), a sending call on Client that returns the
//   service's answer as it came (after the client's and the call's request
//   editors ran on the request), and a parser (Parse...Response) that keeps
//   the raw body and decodes the JSON body of each documented status into
//   its member; ClientWithResponses sends and parses in one step;
// - ContentClient over it, which the content cache uses: the streamed
//   download of one version's content into a body sink, a failed answer
//   turned into APIError, the typed failure.
//
// The client adds no credentials of its own: the doer it sends through (the
// connector's HTTP client) puts its token on every request and leaves it off
// redirects to other origins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::connectors::integrations::vantrel {

// ---- records of the service (every member may be absent) ----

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

struct Entitlement {
  std::string Description;
  std::vector<Feed> Feeds;
  std::string Name;
  std::string Slug;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("description", &Entitlement::Description), Field("feeds", &Entitlement::Feeds),
                          Field("name", &Entitlement::Name), Field("slug", &Entitlement::Slug));
  }
};

// The answers carry their record in "data".
template <class T>
struct DataOf {
  T Data{};
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("data", &DataOf::Data)); }
};

// {"error":{"code":..,"message":..}}, the body of a refusal.
struct ErrorResponse {
  struct Detail {
    std::optional<int64_t> Code;
    std::optional<std::string> Message;
    static constexpr auto JSONFields() {
      using vxjson::Field;
      return vxjson::Fields(Field("code", &Detail::Code), Field("message", &Detail::Message));
    }
  };
  std::optional<Detail> Error;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("error", &ErrorResponse::Error)); }
};

// ---- the operations ----

// In the order the service's documentation lists their paths.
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

// The request builders: a GET without body of the operation's address (no
// context yet; the sending calls bind the caller's).
util::Result<ui::models::Request> NewListEntitlementsRequest(std::string_view server_url);
util::Result<ui::models::Request> NewGetEntitlementRequest(std::string_view server_url, std::string entitlement);
util::Result<ui::models::Request> NewListFeedsRequest(std::string_view server_url, std::string entitlement);
util::Result<ui::models::Request> NewGetFeedRequest(std::string_view server_url, std::string entitlement,
                                                    std::string feed);
util::Result<ui::models::Request> NewDownloadLatestContentRequest(std::string_view server_url, std::string entitlement,
                                                                  std::string feed);
util::Result<ui::models::Request> NewDownloadContentRequest(std::string_view server_url, std::string entitlement,
                                                            std::string feed, std::string version);

// Runs on a request before it is sent (a header, a body limit, a sink); its
// error stops the call with nothing sent.
using RequestEditorFn = std::function<util::Status(const ui::models::Context&, ui::models::Request&)>;
using RequestEditors = std::span<const RequestEditorFn>;

// The operation layer's client: the server URL (always ending in "/"), the
// doer that sends, and the editors every request gets before the call's own.
// Holds nothing that changes after construction, so tasks may share it.
class Client {
 public:
  using Option = std::function<util::Status(Client&)>;

  // The options in order (the first failing one's error is returned); a
  // plain client of default settings when no doer was given.
  static util::Result<Client> New(std::string server_url, std::span<const Option> options = {});

  // The sending calls: the request built and bound to `ctx`, the client's
  // editors then the call's run in order, and the doer's answer returned as
  // it came (its status is not looked at).
  util::Result<ui::models::Response> ListEntitlements(const ui::models::Context& ctx,
                                                      RequestEditors editors = {}) const;
  util::Result<ui::models::Response> GetEntitlement(const ui::models::Context& ctx, std::string entitlement,
                                                    RequestEditors editors = {}) const;
  util::Result<ui::models::Response> ListFeeds(const ui::models::Context& ctx, std::string entitlement,
                                               RequestEditors editors = {}) const;
  util::Result<ui::models::Response> GetFeed(const ui::models::Context& ctx, std::string entitlement, std::string feed,
                                             RequestEditors editors = {}) const;
  util::Result<ui::models::Response> DownloadLatestContent(const ui::models::Context& ctx, std::string entitlement,
                                                           std::string feed, RequestEditors editors = {}) const;
  util::Result<ui::models::Response> DownloadContent(const ui::models::Context& ctx, std::string entitlement,
                                                     std::string feed, std::string version,
                                                     RequestEditors editors = {}) const;

  const std::string& Server() const { return server_; }
  const std::vector<RequestEditorFn>& Editors() const { return editors_; }

 private:
  friend Option WithHTTPClient(ui::models::HttpClient doer);
  friend Option WithRequestEditorFn(RequestEditorFn editor);
  Client() = default;
  util::Result<ui::models::Response> Send(const ui::models::Context& ctx,
                                          util::Result<ui::models::Request> request, RequestEditors editors) const;

  std::string server_;
  std::optional<ui::models::HttpClient> doer_;
  std::vector<RequestEditorFn> editors_;
};

// Sets the doer; appends a request editor.
Client::Option WithHTTPClient(ui::models::HttpClient doer);
Client::Option WithRequestEditorFn(RequestEditorFn editor);

// A status an operation does not document a body for: never decoded.
struct Undocumented {};

// A parsed answer: the raw body, the answer itself and, when the answer's
// Content-Type names JSON, the body decoded into the member of its status if
// the operation documents that status (every member empty otherwise).
template <class Ok, class NotFound>
struct Answer {
  std::string Body;
  ui::models::Response HTTPResponse;
  std::optional<Ok> JSON200;
  std::optional<ErrorResponse> JSON401;
  std::optional<ErrorResponse> JSON403;
  std::optional<NotFound> JSON404;
  std::optional<ErrorResponse> JSON500;

  // "404 Not Found" and 404.
  const std::string& Status() const { return HTTPResponse.status; }
  int StatusCode() const { return HTTPResponse.status_code; }
};

using ListEntitlementsResponse = Answer<DataOf<std::vector<Entitlement>>, Undocumented>;
using GetEntitlementResponse = Answer<DataOf<Entitlement>, ErrorResponse>;
using ListFeedsResponse = Answer<DataOf<std::vector<Feed>>, ErrorResponse>;
using GetFeedResponse = Answer<DataOf<Feed>, ErrorResponse>;
// A 200 body is the content itself; a 404 keeps its JSON as it came.
using DownloadLatestContentResponse = Answer<Undocumented, vxjson::JSONValue>;
using DownloadContentResponse = Answer<Undocumented, vxjson::JSONValue>;

// The parsers: a documented JSON body that does not decode is the error; a
// body cut at the request's limit is one too.
util::Result<ListEntitlementsResponse> ParseListEntitlementsResponse(ui::models::Response response);
util::Result<GetEntitlementResponse> ParseGetEntitlementResponse(ui::models::Response response);
util::Result<ListFeedsResponse> ParseListFeedsResponse(ui::models::Response response);
util::Result<GetFeedResponse> ParseGetFeedResponse(ui::models::Response response);
util::Result<DownloadLatestContentResponse> ParseDownloadLatestContentResponse(ui::models::Response response);
util::Result<DownloadContentResponse> ParseDownloadContentResponse(ui::models::Response response);

// Each sending call followed by its parser.
class ClientWithResponses {
 public:
  static util::Result<ClientWithResponses> New(std::string server_url, std::span<const Client::Option> options = {});
  explicit ClientWithResponses(Client client) : client_(std::move(client)) {}

  util::Result<ListEntitlementsResponse> ListEntitlementsWithResponse(const ui::models::Context& ctx,
                                                                      RequestEditors editors = {}) const;
  util::Result<GetEntitlementResponse> GetEntitlementWithResponse(const ui::models::Context& ctx,
                                                                  std::string entitlement,
                                                                  RequestEditors editors = {}) const;
  util::Result<ListFeedsResponse> ListFeedsWithResponse(const ui::models::Context& ctx, std::string entitlement,
                                                        RequestEditors editors = {}) const;
  util::Result<GetFeedResponse> GetFeedWithResponse(const ui::models::Context& ctx, std::string entitlement,
                                                    std::string feed, RequestEditors editors = {}) const;
  util::Result<DownloadLatestContentResponse> DownloadLatestContentWithResponse(const ui::models::Context& ctx,
                                                                                std::string entitlement,
                                                                                std::string feed,
                                                                                RequestEditors editors = {}) const;
  util::Result<DownloadContentResponse> DownloadContentWithResponse(const ui::models::Context& ctx,
                                                                    std::string entitlement, std::string feed,
                                                                    std::string version,
                                                                    RequestEditors editors = {}) const;

  const Client& Raw() const { return client_; }

 private:
  Client client_;
};

// ---- the content client and its typed failure ----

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

// A successful download's answer: its headers, and whether the body went
// past the limit given (the transfer was then ended there).
struct Download {
  ui::models::Header Header;
  bool OverLimit = false;
};

// Over one server URL and the caller's HTTP client; `editor`, when given,
// runs on every request. A new one is cheap (the cache makes one per
// download).
class ContentClient {
 public:
  ContentClient(std::string server_url, ui::models::HttpClient client, RequestEditorFn editor = {});

  // Streams the content of one version ("latest" or a number) into the sink;
  // only a 200 body reaches it, and the transfer ends after `limit` bytes.
  // Failures are APIErrors: status -1 and "failed to download content"
  // around the transport's error (or the request's), or the refusal of a
  // non-200 answer.
  util::Result<Download> DownloadContent(const ui::models::Context& ctx, const std::string& entitlement,
                                         const std::string& feed, const std::string& version,
                                         ui::models::BodySink& sink, size_t limit) const;

  // The operation layer it sends through, for the other five operations.
  const ClientWithResponses& Operations() const { return client_; }
  const std::string& server() const { return server_; }

 private:
  std::string server_;
  ClientWithResponses client_;
};

}  // namespace tavrin::connectors::integrations::vantrel
