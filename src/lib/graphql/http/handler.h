// The GraphQL endpoint over the web server's request and response.
//
// Transports, tried in this order: POST "application/json" with {query,
// operationName, variables, extensions}; POST "multipart/form-data" after
// the multipart-request convention (a part "operations", a part "map"
// naming where each file goes, then the files). Anything else, and any
// request asking for an "Upgrade", is answered 400 "transport not
// supported".
//
// Replies, after the GraphQL-over-HTTP draft: "application/graphql-response+json"
// when the client's Accept names it (and prefers it no less than
// "application/json"), else "application/json"; an Accept that allows
// neither is 406. A body that is not JSON or breaks the multipart
// convention is 400; a request that never reaches execution (parse,
// validation, operation or variable errors, request limits, persisted-query
// refusals) has "errors" and no "data", and is 200 in "application/json"
// but 400 in "application/graphql-response+json"; everything else is 200
// with errors per field.
//
// Parsed and validated documents are kept in a least-recently-used cache
// keyed by the query text; automatic persisted queries keep texts keyed by
// their SHA-256. Both are shared by every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/graphql/execute.h"
#include "lib/graphql/schema.h"
#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::graphql::http {

struct Options {
  size_t query_cache_entries = 1000;
  size_t persisted_query_entries = 100;
  // A request declaring a longer body is refused before any of it is read,
  // and a body without a declared length is cut here (1001 MiB).
  uint64_t max_request_bytes = 1049624576;
  // A JSON request carries a query and its variables, never files: its body
  // is bounded (declared or not) like the text parts "operations" and "map"
  // of a multipart request, so no request makes the server hold a huge
  // JSON text and its parsed form (10 MiB).
  uint64_t max_json_bytes = 10 << 20;
  // Below this declared size a multipart request keeps its files in memory;
  // otherwise each file is spooled to a 0600 temporary file, removed before
  // the reply is written, or with the request when it ends early (32 MiB).
  uint64_t memory_request_bytes = 33554432;
  std::filesystem::path temp_dir;  // TMPDIR or /tmp when empty
  ExecutionLimits limits;
  bool introspection = true;
};

struct Stats {
  uint64_t parses = 0;              // documents parsed (query-cache misses)
  uint64_t query_cache_hits = 0;
  uint64_t persisted_query_hits = 0;
};

class Handler {
 public:
  Handler(SchemaPtr schema, std::shared_ptr<const Resolvers> resolvers, Options options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Serves one request. Resolvers find the request's context in
  // ResolveInfo::request.request as a `webctx::Context*`.
  util::Status Serve(webctx::Context& c);
  webctx::Handler AsHandler();

  Stats stats() const;
  // The most a request whose body the server reads before this handler (a
  // JSON request; multipart bodies come as streams) may carry.
  uint64_t BufferedBodyLimit() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The media type of the replies.
enum class Media { kJSON, kGraphQLResponse };
// The reply's media type for a request's "Accept" (empty: kJSON); none when
// the header allows neither.
std::optional<Media> ResponseMedia(std::string_view accept);

// The endpoint's answer to a method other than POST, for the routes that
// catch them: 405 with "Allow: POST" and a request error.
util::Status MethodNotAllowed(webctx::Context& c);

// The request context a resolver runs under (nullptr outside a request of
// this handler).
webctx::Context* RequestContext(const ResolveInfo& info);

}  // namespace tavrin::graphql::http
