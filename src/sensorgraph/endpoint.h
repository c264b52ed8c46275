// The GraphQL endpoint of "/graph": the root schema (scalars, the general
// reply, the greeting query and the echo mutation) behind one handler with
// the executor's limits, mounted on the session-guarded group.
#pragma once

#include <memory>
#include <string_view>

#include "lib/graphql/http/handler.h"
#include "lib/util/error.h"

namespace tavrin::web {
class Group;
}

namespace tavrin::sensorgraph {

// The root schema text: Int64, Time, GeneralResponse, Data, Pagination,
// Query.hello and Mutation.echo.
extern const std::string_view kRootSchema;

// The handler over the schema texts with their resolvers; GQ2's limits
// (query size, nesting, depth, fields, resolver calls) are the handler's
// defaults. Fails when the texts do not build.
util::Result<std::shared_ptr<graphql::http::Handler>> NewEndpoint(graphql::http::Options options = {});

// POST "/query" on `group`, and OPTIONS "/query" (204, no body) only in
// development mode.
void Handle(web::Group& group, std::shared_ptr<graphql::http::Handler> handler, bool development_mode);

}  // namespace tavrin::sensorgraph
