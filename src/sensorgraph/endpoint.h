// The GraphQL endpoint of "/graph": the public schema behind one handler
// with the executor's bounds, mounted on the session-guarded group.
#pragma once

#include <memory>

#include "lib/graphql/http/handler.h"
#include "lib/util/error.h"
#include "sensorgraph/schema.h"

namespace tavrin::web {
class Group;
}

namespace tavrin::sensorgraph {

// The bounds of one request to the endpoint: the schema's types refer to
// each other in cycles (a source's collections hold sources), so a query
// can ask for any amount of work unless depth, fields and resolver calls
// are bounded.
inline constexpr graphql::ExecutionLimits kEndpointLimits{.max_depth = 15, .max_fields = 2000,
                                                          .max_resolutions = 20000};

// The handler's settings: caches, upload bounds, introspection on, and the
// bounds above.
graphql::http::Options EndpointOptions();

// The handler over the public schema and its resolvers. Fails when the
// texts do not build.
util::Result<std::shared_ptr<graphql::http::Handler>> NewEndpoint(const PublicRoot& root = {},
                                                                  graphql::http::Options options = EndpointOptions());

// POST "/query" on `group`, 405 with "Allow: POST" for GET, PUT, PATCH and
// DELETE there, and OPTIONS "/query" (204, no body) only in development
// mode.
void Handle(web::Group& group, std::shared_ptr<graphql::http::Handler> handler, bool development_mode);

}  // namespace tavrin::sensorgraph
