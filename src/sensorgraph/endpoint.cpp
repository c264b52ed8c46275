#include "sensorgraph/endpoint.h"

#include "web/router.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;

gql::http::Options EndpointOptions() {
  gql::http::Options o;
  o.query_cache_entries = 1000;
  o.persisted_query_entries = 100;
  o.max_request_bytes = 1049624576;  // 1001 MiB of uploads at the most
  o.memory_request_bytes = 33554432;  // below 32 MiB a request's files stay in memory
  o.introspection = true;
  o.limits = kEndpointLimits;
  return o;
}

util::Result<std::shared_ptr<gql::http::Handler>> NewEndpoint(const PublicRoot& root, gql::http::Options options) {
  auto s = NewPublicSchema(root);
  if (!s) return util::Fail(s.error());
  return std::make_shared<gql::http::Handler>(s->schema, s->resolvers, std::move(options));
}

void Handle(web::Group& group, std::shared_ptr<gql::http::Handler> handler, bool development_mode) {
  if (development_mode) group.Add("OPTIONS", "/query", [](webctx::Context& c) { return c.NoContent(204); });
  group.POST("/query", handler->AsHandler());
  // Another method is told to POST (the group would answer 404).
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE"}) group.Add(m, "/query", gql::http::MethodNotAllowed);
  group.LimitBody("POST", "/query", handler->BufferedBodyLimit());
}

}  // namespace tavrin::sensorgraph
