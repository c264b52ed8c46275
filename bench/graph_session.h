// What the public schema's in-process benchmarks share: one session of a
// tenant in a session cache, and a request run as the endpoint runs it (the
// session activated from the bearer token, the request context and the
// audit record builder set, the executor's bounds).
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "ctx/ctx.h"
#include "lib/graphql/execute.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/builder.h"
#include "security/session/session.h"

namespace tavrin::bench {

struct GraphSession {
  std::shared_ptr<security::session::Cache> cache;
  std::string token;

  // A session of user "ann" in `tenant` holding `actions` (comma-separated).
  GraphSession(std::string actions, std::string tenant) {
    auto made = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    if (!made) std::abort();
    cache = *made;
    auto s = std::make_shared<security::session::Session>();
    s->ID = "u";
    s->Username = "ann";
    s->TenantID = tenant;
    s->AvailableTenants = {tenant};
    s->PermissionActions = std::move(actions);
    webctx::testsupport::MemoryContext login("POST", "/tavrin/v1/login");
    auto t = cache->RegisterSession(login, s, std::chrono::nanoseconds(0));
    if (!t) std::abort();
    token = *t;
  }

  graphql::Response Run(const graphql::Schema& schema, const graphql::Resolvers& resolvers,
                        const graphql::Document& doc, graphql::ExecutionLimits limits = {}) {
    webctx::testsupport::MemoryContext::Request r{.method = "POST", .target = "/graph/query"};
    r.headers.Set("Authorization", "Bearer " + token);
    webctx::testsupport::MemoryContext web(std::move(r));
    cache->ActivateSessionFromContext(web);
    web.Set(std::string(ctx::kCustomContextKey), std::make_shared<ctx::CustomContext>(web, "rid", cache.get()));
    web.Set(std::string(security::audit::kAuditRecordBuilderKey), security::audit::NewRecordBuilder());
    graphql::ExecuteRequest req{.schema = &schema, .document = &doc, .resolvers = &resolvers};
    req.values.request = static_cast<webctx::Context*>(&web);
    req.limits = limits;
    return graphql::Execute(req);
  }
};

}  // namespace tavrin::bench
