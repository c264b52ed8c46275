// The checks every public resolver that reads or changes a stored resource
// runs before it touches the sensor database, in this order for a
// mutation: the request context (RequireContext), the audit action type
// (SetAuditAction, before any check, so a refused request is audited under
// its operation), the permission test (RequireAction, which gives the
// shared flag), the tenant checks, the store calls, the policy update
// (PublishPolicyUpdate) and, on success only, the audit description.
// Queries run the context, the permission test and a read-flagged tenant
// check, and set nothing in the audit record.
//
// A guard that refuses answers the field's error (message and, where the
// vocabulary below names one, the "code" extension); the executor adds the
// field's path.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/repo.h"
#include "lib/graphql/execute.h"
#include "security/audit/actiontype.h"

namespace tavrin::ctx {
class CustomContext;
}
namespace tavrin::domain {
class APIInterface;
class Queue;
class ResourceTenantRepo;
}  // namespace tavrin::domain
namespace tavrin::security::audit {
class RecordBuilder;
}
namespace tavrin::vxsync {
class Executor;
}

namespace tavrin::sensorgraph {

// The codes of the "code" extension.
namespace code {
inline constexpr std::string_view kResourceForbidden = "RESOURCE_FORBIDDEN";
inline constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
inline constexpr std::string_view kInsufficientPermissions = "INSUFFICIENT_PERMISSIONS";
inline constexpr std::string_view kUnauthorizedTenant = "UNAUTHORIZED_TENANT";
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kUnprocessableContent = "UNPROCESSABLE_CONTENT";
inline constexpr std::string_view kInternalServerError = "INTERNAL_SERVER_ERROR";
inline constexpr std::string_view kInvalidAppConnectorID = "INVALID_APP_CONNECTOR_ID";
inline constexpr std::string_view kValidationFailed = "VALIDATION_FAILED";
inline constexpr std::string_view kDuplicateName = "DUPLICATE_NAME";
inline constexpr std::string_view kDatabaseError = "DATABASE_ERROR";
}  // namespace code

// The fixed texts without a code.
inline constexpr std::string_view kNotAuthorized = "not authorized";
inline constexpr std::string_view kInternalError = "internal error";
// A request without its context or audit record reached a resolver: a
// wiring fault, never the caller's.
inline constexpr std::string_view kInternalSystemError = "internal system error";

// The tenants that carry meaning of their own.
inline constexpr std::string_view kSharedTenant = "shared";
inline constexpr std::string_view kAllTenant = "ALL";

// The resource types of the tenancy rows the resolvers check.
namespace resource {
inline constexpr std::string_view kFileSource = "file_source";
inline constexpr std::string_view kFileCollection = "file_collection";
inline constexpr std::string_view kConnector = "connector";
inline constexpr std::string_view kYara = "yara";
inline constexpr std::string_view kYaraRuleset = "yara_ruleset";
}  // namespace resource

template <class T>
using Guarded = std::expected<T, graphql::FieldError>;

// The request's CustomContext; "internal system error" (logged) when the
// request carries none.
Guarded<ctx::CustomContext*> RequireContext(const graphql::ResolveInfo& info);

// Sets the action type of the request's audit record and gives its builder
// for the description of a success; "internal system error" (logged) when
// the request is not audited.
Guarded<security::audit::RecordBuilder*> SetAuditAction(ctx::CustomContext& c, security::audit::ActionType type);

// The permission test: the first of `actions` the session holds ("_shared"
// form first). Gives the shared flag: whether the matched action is a
// "_shared" form. "not authorized" when the session holds none.
Guarded<bool> RequireAction(const ctx::CustomContext& c, std::initializer_list<std::string_view> actions);

// The guards every mutation starts with, in their order: the context, the
// audit action type, the permission test of the action pair.
struct MutationGuard {
  ctx::CustomContext* c = nullptr;
  security::audit::RecordBuilder* audit = nullptr;
  bool shared = false;
};
Guarded<MutationGuard> BeginMutation(const graphql::ResolveInfo& info, security::audit::ActionType type,
                                     std::initializer_list<std::string_view> actions);

// The tenant a create input names: "shared" needs the shared flag and
// "multiple_org.enable"; any other must be the session's current tenant.
std::optional<graphql::FieldError> checkCreatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                        bool shared);
// The tenant an update input names: as above, but any of the session's
// tenants is accepted.
std::optional<graphql::FieldError> checkUpdatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                        bool shared);
// "tenant id %s is not accessible", RESOURCE_FORBIDDEN.
graphql::FieldError tenantError(const ctx::CustomContext& c, const std::string& tenant);

// Whether the caller may reach a stored resource by its tenancy row: a
// missing row is RESOURCE_NOT_FOUND, a failed read "internal error"
// (logged). Reading is open for "shared" and "ALL"; changing either needs
// the shared flag (an "ALL" resource is the system's, so it is guarded like
// a shared one). Any other tenant must be one IsAuthorizedTenant accepts.
std::optional<graphql::FieldError> checkResourceTenantID(const ctx::CustomContext& c, bool shared,
                                                         domain::ResourceTenantRepo& tenancy,
                                                         std::string_view resource_type,
                                                         const std::string& resource_id, bool read);

// The rule of checkResourceTenantID over a tenant already read.
std::optional<graphql::FieldError> tenantRefusal(const ctx::CustomContext& c, bool shared,
                                                 std::string_view resource_type, const std::string& resource_id,
                                                 const std::string& tenant, bool read);

// The changing check made again by the store inside its write's
// transaction, so that a resource moved to another tenant after the
// resolver's check is not changed: For gives the store's callback, and a
// refusal is kept here for the resolver to answer with (the store's error
// then only says the write was refused). Lives while the store call runs.
struct WriteRecheck {
  const ctx::CustomContext& c;
  bool shared = false;
  std::optional<graphql::FieldError> refusal;
  domain::TenantRecheck For(std::string_view resource_type);
};

// The tenant of a new connector instance: empty passes (the session's is
// stored), "shared" needs the shared flag (INSUFFICIENT_PERMISSIONS), any
// other passes with the shared flag or when the session may use it
// (UNAUTHORIZED_TENANT).
std::optional<graphql::FieldError> validateTenantForCreation(const ctx::CustomContext& c, const std::string& tenant,
                                                             bool shared);

// Where policy updates go. With the job queue, an event on "POLICY_EVENTS"
// published without waiting for the broker. Without one (a single-sensor
// server starts no broker) the update is applied through `api` as the
// caller, on `background`, and never fails the mutation.
struct PolicyUpdates {
  domain::Queue* queue = nullptr;
  domain::APIInterface* api = nullptr;
  vxsync::Executor* background = nullptr;
};

// Publishes one update for `policy_ids` as the caller; nothing when the
// list is empty. A publish failure is the mutation's error (the change is
// already stored).
std::optional<graphql::FieldError> PublishPolicyUpdate(const std::vector<int64_t>& policy_ids,
                                                       const ctx::CustomContext& c, const PolicyUpdates& to);

}  // namespace tavrin::sensorgraph
