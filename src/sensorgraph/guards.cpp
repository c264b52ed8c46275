/*
 * Turns the request's session, permissions and tenants into a pass or a GraphQL field error.
 * BeginMutation chains the context, audit and permission steps and stops at the first error; the
 * shared flag it returns is meant for the tenant checks, which answer nullopt for a pass.
 * checkResourceTenantID and WriteRecheck both end in tenantRefusal, so the early check and the one
 * inside the write apply one rule. PublishPolicyUpdate sends the update to the queue, else to the
 * background executor, else only logs.
 */
#include "sensorgraph/guards.h"

#include <algorithm>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/queue.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/apidclient/usercontext.h"
#include "lib/graphql/http/handler.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "pkg/queue/events.h"
#include "security/audit/builder.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;

namespace {

gql::FieldError GuardFail(std::string message, std::string_view code = {}) {
  return gql::NewFieldError(std::move(message), std::string(code));
}

bool MultiOrg() { return serversettings::Get()->MultipleOrgEnable.Value(); }

// The "shared" tenant of a create or update input; `disabled` is the text
// when multi-org is off.
std::optional<gql::FieldError> SharedTenant(bool shared, std::string_view disabled) {
  // The flag is tested before the setting, so a caller without it gets the same text whether
  // multi-org is on or off.
  if (!shared) return GuardFail("user is not allowed to share the resource", code::kResourceForbidden);
  if (!MultiOrg()) return GuardFail(std::string(disabled), code::kResourceForbidden);
  return std::nullopt;
}

}  // namespace

Guarded<ctx::CustomContext*> RequireContext(const gql::ResolveInfo& info) {
  webctx::Context* c = gql::http::RequestContext(info);
  // A missing web context and one that holds no CustomContext both end as null here, so one branch
  // covers the two.
  ctx::CustomContext* cc = c ? ctx::From(*c) : nullptr;
  if (!cc) {
    logctl::Errorf("GraphQL field %s.%s reached without the request context", info.parent_type.name, info.field.name);
    return std::unexpected(GuardFail(std::string(kInternalSystemError)));
  }
  return cc;
}

Guarded<security::audit::RecordBuilder*> SetAuditAction(ctx::CustomContext& c, security::audit::ActionType type) {
  security::audit::RecordBuilder* b = security::audit::RecordBuilderOf(c.Framework());
  if (!b) {
    logctl::Errorf("GraphQL mutation %s reached without the request's audit record", security::audit::String(type));
    return std::unexpected(GuardFail(std::string(kInternalSystemError)));
  }
  b->ActionType(type);
  return b;
}

Guarded<bool> RequireAction(const ctx::CustomContext& c, std::initializer_list<std::string_view> actions) {
  // The span views the initializer list's own array without copying it; that array lasts for the
  // whole of this call.
  auto [matched, ok] = c.GetTopMatchedPermissionAction(std::span<const std::string_view>(actions.begin(), actions.size()));
  if (!ok) return std::unexpected(GuardFail(std::string(kNotAuthorized)));
  // The flag rests on the matched name's suffix: "edit_file_sources_shared" gives true,
  // "edit_file_sources" false.
  return matched.ends_with("_shared");
}

Guarded<MutationGuard> BeginMutation(const gql::ResolveInfo& info, security::audit::ActionType type,
                                     std::initializer_list<std::string_view> actions) {
  auto c = RequireContext(info);
  if (!c) return std::unexpected(c.error());
  auto audit = SetAuditAction(**c, type);
  if (!audit) return std::unexpected(audit.error());
  auto shared = RequireAction(**c, actions);
  if (!shared) return std::unexpected(shared.error());
  // The guard carries two plain pointers and owns neither object, so it is of use only while the
  // request keeps them.
  return MutationGuard{*c, *audit, *shared};
}

gql::FieldError tenantError(const ctx::CustomContext&, const std::string& tenant) {
  return GuardFail(util::Sprintf("tenant id %s is not accessible", tenant), code::kResourceForbidden);
}

std::optional<gql::FieldError> checkCreatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                    bool shared) {
  // Compared first, so "shared" never reaches the session comparison below and always needs both
  // the flag and the setting.
  if (tenant == kSharedTenant) return SharedTenant(shared, "can't create the shared resource, since multi-org is disabled");
  // The match is exact and the flag plays no part: a session in "org1" is refused "org3" even with
  // the flag.
  if (tenant == c.GetSessionTenantID()) return std::nullopt;
  return tenantError(c, tenant);
}

std::optional<gql::FieldError> checkUpdatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                    bool shared) {
  if (tenant == kSharedTenant) return SharedTenant(shared, "can't shared the resource, since multi-org is disabled");
  // The session's current tenant gets no test of its own, so it passes only when this list holds
  // it.
  const auto tenants = c.GetAvailableTenants();
  if (std::find(tenants.begin(), tenants.end(), tenant) != tenants.end()) return std::nullopt;
  return tenantError(c, tenant);
}

std::optional<gql::FieldError> checkResourceTenantID(const ctx::CustomContext& c, bool shared,
                                                     domain::ResourceTenantRepo& tenancy,
                                                     std::string_view resource_type, const std::string& resource_id,
                                                     bool read) {
  auto tenant = tenancy.GetResourceTenantID(std::string(resource_type), resource_id);
  if (!tenant) {
    // A missing row is refused whatever `read` and `shared` say, since there is no tenant to apply
    // the rule to.
    if (tenant.error().Is(domain::ErrNotFound))
      return GuardFail(util::Sprintf("Resource %s not found %s", resource_type, resource_id), code::kResourceNotFound);
    // The store's own message goes to the log only; the caller sees a fixed text, and a failed
    // read counts as a refusal.
    logctl::Errorf("failed to retrieve tenant id for resource %s %s: %s", resource_type, resource_id,
                   tenant.error().Message());
    return GuardFail(std::string(kInternalError));
  }
  return tenantRefusal(c, shared, resource_type, resource_id, *tenant, read);
}

std::optional<gql::FieldError> tenantRefusal(const ctx::CustomContext& c, bool shared, std::string_view resource_type,
                                             const std::string& resource_id, const std::string& tenant, bool read) {
  auto refused = [&] {
    return GuardFail(util::Sprintf("%s %s is not accessible", resource_type, resource_id), code::kResourceForbidden);
  };
  const bool system_wide = tenant == kSharedTenant || tenant == kAllTenant;
  // The flag lifts only this refusal. A resource of "org2" is still refused below to a session
  // limited to "org1" and "org3", with or without it.
  if (system_wide && !read && !shared) return refused();
  // System-wide tenants pass through here too, so reading them depends on IsAuthorizedTenant
  // accepting "shared" and "ALL".
  if (!c.IsAuthorizedTenant(tenant)) return refused();
  return std::nullopt;
}

domain::TenantRecheck WriteRecheck::For(std::string_view resource_type) {
  // The lambda holds `this`, so the struct must not be moved once the callback is handed out. The
  // type is copied into a string because the view may point at text that ends sooner.
  return [this, type = std::string(resource_type)](const std::string& id, const std::string& tenant) -> util::Status {
    // Each call overwrites `refusal`, with nullopt on a pass, so it shows the last id checked. The
    // returned status carries only the message; the code is kept here alone.
    refusal = tenantRefusal(c, shared, type, id, tenant, false);
    if (refusal) return util::Fail(refusal->message);
    return util::Ok();
  };
}

std::optional<gql::FieldError> validateTenantForCreation(const ctx::CustomContext& c, const std::string& tenant,
                                                         bool shared) {
  // With the flag set nothing below runs, which is why "shared" can be refused there outright.
  if (tenant.empty() || shared) return std::nullopt;
  if (tenant == kSharedTenant)
    return GuardFail("you are not allowed to create shared resources", code::kInsufficientPermissions);
  if (c.IsAuthorizedTenant(tenant)) return std::nullopt;
  return GuardFail(util::Sprintf("tenant '%s' is not accessible - you are not authorized for this tenant", tenant),
               code::kUnauthorizedTenant);
}

std::optional<gql::FieldError> PublishPolicyUpdate(const std::vector<int64_t>& policy_ids,
                                                   const ctx::CustomContext& c, const PolicyUpdates& to) {
  if (policy_ids.empty()) return std::nullopt;
  // The queue wins when everything is set; `api` and `background` are then not looked at.
  if (to.queue) {
    auto event = pkg::queue::NewPolicyUpdateEvent(policy_ids, c);
    if (auto st = to.queue->Publish(*event, true); !st) return GuardFail(st.error().Message());
    return std::nullopt;
  }
  // No broker: the same apply the queue's consumer would make, as the
  // caller, after the request has answered.
  if (!to.api || !to.background) {
    logctl::Warnf("policy update for policies %v not applied: neither a job queue nor the sensor API is set",
                  policy_ids);
    return std::nullopt;
  }
  // Built before posting, while `c` is certainly alive, as the task may run after the request has
  // ended. The task takes its own user and ids, but only a plain pointer to `api`, which must
  // outlive the queued work.
  auto user = apidclient::SimpleRemoteUserContext::From(c);
  domain::APIInterface* api = to.api;
  auto st = to.background->Post([api, user = std::move(user), ids = policy_ids] {
    api->ApplyConfigurationToSensorPolicies(user, ids);
  });
  if (!st) logctl::Warnf("policy update for policies %v not applied: %v", policy_ids, st.error());
  return std::nullopt;
}

}  // namespace tavrin::sensorgraph
