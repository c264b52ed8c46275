// Resource tenancy: one ResourceTenant row per tenant-owned resource, the
// rule that a resource refers only to its own tenant's resources or to
// "shared" ones, and the promotion of a resource (with what it refers to)
// to "shared".

#include <map>
#include <set>

#include <sqlite3.h>

#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using domain::ResourceTypeID;
using References = std::vector<ResourceTypeID>;

// The number of affected rows is not looked at: an update or delete that matches nothing counts as
// success, and callers that care have to check the row themselves.
util::Status ExecLogged(sql::DBAccess& access, const std::string& statement, const sql::Args& args) {
  auto r = access.ExecRC(statement, args);
  if (!r) {
    logctl::Errorf("Failed exec statement: %v", r.error());
    return util::Fail(r.error());
  }
  return util::Ok();
}

}  // namespace

// Builds a two-line message, the particular text first and the kind's own text second. The kind is
// also kept as a cause, so callers can test the result with Is(domain::ErrConflict) or
// Is(domain::ErrForbidden) without parsing the text.
util::Error JoinedError(const std::string& message, const util::Error& kind) {
  return util::Error::WithCauses(message + "\n" + kind.Message(), {util::Error(message), kind});
}

// Can be given the error of any write: one that is not about a taken key comes back unchanged, so
// its kind can still be tested.
util::Error NameTakenError(const util::Error& e, const std::string& what) {
  // A unique index (or primary key) refused the row; a foreign key, NOT
  // NULL or CHECK failure shares the primary code and is no taken name.
  const auto* code = e.As<sql::SQLiteErrorCode>();
  if (code && (code->extended_code == SQLITE_CONSTRAINT_UNIQUE || code->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY))
    return JoinedError(util::Sprintf("%s already exists", what), domain::ErrConflict);
  return e;
}

// ---------------------------------------------------------------------------
// Tenant rows

util::Result<std::string> getResourceTenantID(sql::DBAccess& access, const std::string& resource_type,
                                              const std::string& resource_id) {
  // A row whose tenant is NULL is read as the empty tenant "", which differs from having no row at
  // all: that is an error.
  std::optional<std::string> tenant;
  auto st = access
                .QueryRow("select tenantID from ResourceTenant where resourceType=? AND resourceID=?",
                          {resource_type, resource_id})
                .Scan(tenant);
  if (!st) {
    // The database's "no rows" becomes the domain's "not found" here. Promotion relies on this to
    // report a resource without a tenant row.
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(util::Errorf("scanning resource %s-%s tenant ID: %w", resource_type, resource_id, st.error()));
  }
  return tenant.value_or("");
}

// Lets a caller check ownership again through its own access, for instance inside the transaction
// that is about to write. Without a callback nothing is read and the check passes; otherwise the
// callback alone decides, from the resource ID and the tenant found.
util::Status recheckResourceTenant(sql::DBAccess& access, const std::string& resource_type,
                                   const std::string& resource_id, const domain::TenantRecheck& recheck) {
  if (!recheck) return util::Ok();
  auto tenant = getResourceTenantID(access, resource_type, resource_id);
  if (!tenant)
    return util::Fail(util::Errorf("rechecking the tenant of %s %s: %w", resource_type, resource_id, tenant.error()));
  return recheck(resource_id, *tenant);
}

// The type is checked before the ID, so with both empty the error names the type. The tenant may
// be empty. A second row for the same resource is refused by the table, so this cannot be used to
// change an owner.
util::Status addResourceTenant(const std::string& resource_type, const std::string& resource_id,
                               const std::string& tenant, sql::DBAccess& access) {
  if (resource_type.empty()) return util::Fail("failed to create resource tenant, resource type is empty");
  if (resource_id.empty()) return util::Fail("failed to create resource tenant, resource id is empty");
  return ExecLogged(access, "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES (?,?,?)",
                    {resource_type, resource_id, tenant});
}

// Changes an existing row and adds none: a resource without a row stays without one, and the call
// still succeeds.
util::Status updateResourceTenant(const std::string& resource_type, const std::string& resource_id,
                                  const std::string& tenant, sql::DBAccess& access) {
  if (resource_type.empty()) return util::Fail("failed to update resource tenant, resource type is empty");
  if (resource_id.empty()) return util::Fail("failed to update resource tenant, resource id is empty");
  return ExecLogged(access, "UPDATE ResourceTenant SET TenantID=? WHERE ResourceType=? AND ResourceID=?",
                    {tenant, resource_type, resource_id});
}

// Moves a list of resources to one tenant with a single statement, so it applies to the whole list
// or not at all. Resources without a tenant row are passed over silently.
util::Status updateResourceTenants(sql::DBAccess& access, const std::string& tenant, const References& resources) {
  // The whole list is checked before any SQL runs, so a bad entry in the middle cannot leave the
  // earlier ones moved.
  for (const auto& r : resources) {
    if (r.ResourceType.empty()) return util::Fail("failed to update resource tenant, resource type is empty");
    if (r.ResourceID.empty()) return util::Fail("failed to update resource tenant, resource id is empty");
  }
  // An empty list would leave the statement ending at WHERE, which is not valid SQL.
  if (resources.empty()) return util::Ok();
  std::string statement = "UPDATE ResourceTenant SET TenantID=? WHERE ";
  // The tenant is bound first because its placeholder stands in SET, then a type and an ID for
  // each resource: two resources make five arguments.
  sql::Args args{tenant};
  for (size_t i = 0; i < resources.size(); ++i) {
    if (i) statement += " OR ";
    statement += "( ResourceType=? AND ResourceID=? )";
    args.emplace_back(resources[i].ResourceType);
    args.emplace_back(resources[i].ResourceID);
  }
  return ExecLogged(access, statement, args);
}

util::Status deleteResourceTenant(const std::string& resource_type, const std::string& resource_id,
                                  sql::DBAccess& access) {
  return ExecLogged(access, "DELETE from ResourceTenant WHERE ResourceType=? AND ResourceID=?",
                    {resource_type, resource_id});
}

// Matches the tenant exactly, so resources of "shared" are not part of an organisation's list.
util::Result<References> getAllResourcesPerOrg(sql::DBAccess& access, const std::string& tenant) {
  return CollectRows<ResourceTypeID>(
      access, "SELECT ResourceType, ResourceID from ResourceTenant WHERE TenantID=?", {tenant},
      [](sql::SQLQueryResult& r, ResourceTypeID& id) { return r.Scan(id.ResourceType, id.ResourceID); });
}

// Searches for a row that breaks the rule, so finding none means success. References may belong to
// the tenant or to "shared"; strict ones must belong to the tenant itself. A resource without a
// tenant row matches nothing and raises no conflict.
util::Status checkResourceTenantHasConflict(sql::DBAccess& access, const std::string& tenant,
                                            const References& references, const References& strict) {
  const bool shared = tenant == domain::TenantShared;
  std::vector<std::string> clauses;
  // The arguments follow the placeholders: the tenant for the outer tenantID!=?, then a type and
  // an ID per clause in the order the clauses are added.
  sql::Args args{tenant};
  for (const auto& r : references) {
    // For an organisation a shared row is exempted here. For "shared" the outer tenantID!=?
    // already leaves out shared rows, and the row of any other tenant is a conflict.
    clauses.push_back(shared ? "(ResourceType=? AND ResourceID=?)"
                             : "(ResourceType=? AND ResourceID=? AND TenantID!='shared')");
    args.emplace_back(r.ResourceType);
    args.emplace_back(r.ResourceID);
  }
  // These clauses lack the exemption for "shared": with tenant "acme", a strict file_collection 3
  // owned by "shared" is a conflict, although it would pass as an ordinary reference.
  if (!shared) {
    for (const auto& r : strict) {
      clauses.push_back("(ResourceType=? AND ResourceID=?)");
      args.emplace_back(r.ResourceType);
      args.emplace_back(r.ResourceID);
    }
  }
  if (clauses.empty()) return util::Ok();
  std::string query = "select ResourceType, ResourceID, TenantID from ResourceTenant where tenantID!=? AND (";
  for (size_t i = 0; i < clauses.size(); ++i) query += (i ? " OR " : "") + clauses[i];
  query += ")";
  std::string type, id;
  std::optional<std::string> owner;
  // One offending row is enough to refuse, so the message names a single resource even when
  // several conflict.
  auto st = access.QueryRow(query, args).Scan(type, id, owner);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Ok();
    return util::Fail(st.error());
  }
  return util::Fail(
      JoinedError(util::Sprintf("resource %s %s with tenant id %s has a conflict", type, id, owner.value_or("")),
                  domain::ErrConflict));
}

// Applies the tenant rule to the references of a resource being created. For "shared" the
// references are moved to "shared" without a check of their present owners, and the strict list is
// left alone. For any other tenant nothing is written.
util::Status createImmediateResource(sql::DBAccess& access, const std::string& tenant, const References& references,
                                     const References& strict) {
  if (tenant == domain::TenantShared)
    return updateResourceTenants(access, std::string(domain::TenantShared), references);
  return checkResourceTenantHasConflict(access, tenant, references, strict);
}

// ---------------------------------------------------------------------------
// What each kind of resource refers to

namespace {

const util::Error ErrUnsupportedOperation = util::Error::Sentinel("unsupported operation");

}  // namespace

// Looks up what a resource refers to, by its type. An unlisted type is an error and not an empty
// list, because an empty list would pass the conflict check; a new resource type therefore has to
// be entered in one of the two tables.
util::Result<References> SensorDB::getInternalSourcesByType(sql::DBAccess& access, const std::string& resource_type,
                                                            const std::string& resource_id) {
  using Reader = util::Result<References> (*)(sql::DBAccess&, const std::string&);
  static const std::map<std::string, Reader, std::less<>> kReaders = {
      {"file_collection", getFileCollectionInternalSources},
      {"file_source", getFileSourceInternalSources},
      {"policy", getPolicyInternalResources},
      {"suricata_policy", getSuricataPolicyInternalResources},
      {"yara", getYaraSourceInternalResources},
      {"yara_ruleset", getYaraRulesetInternalResources},
  };
  // Types that refer to nothing. They succeed with an empty list, which lets tags go through the
  // same promotion code as policies.
  static const std::set<std::string, std::less<>> kLeaves = {"file",      "bundle", "exporter_filter",
                                                             "connector", "secret", "tag"};
  if (auto it = kReaders.find(resource_type); it != kReaders.end()) {
    References out;
    // The readers raise nothing of their own, but a statement of the
    // caller's access may.
    auto st = sql::RecoverErrors([&]() -> util::Status {
      auto r = it->second(access, resource_id);
      if (!r) return util::Fail(r.error());
      out = std::move(*r);
      return util::Ok();
    });
    if (!st) return util::Fail(st.error());
    return out;
  }
  if (kLeaves.contains(resource_type)) return References{};
  return util::Fail(JoinedError(ErrUnsupportedOperation.Message(), util::Error("unsupported resource type")));
}

// References owned by "shared" are accepted, since they are passed as ordinary ones and the strict
// list is empty.
util::Status SensorDB::checkResourceTenantInternalConflict(sql::DBAccess& access, const std::string& tenant,
                                                           const std::string& resource_type,
                                                           const std::string& resource_id) {
  auto refs = getInternalSourcesByType(access, resource_type, resource_id);
  if (!refs) return util::Fail(refs.error());
  return checkResourceTenantHasConflict(access, tenant, *refs, {});
}

// Checks a resource against its current tenant and, if asked, moves it to "shared" together with
// its references. It commits nothing itself: the caller must commit on success and return without
// a commit on failure, as UpdateTag does.
util::Status SensorDB::promoteResourceToShared(sql::DBAccess& access, const std::string& resource_type,
                                               const std::string& resource_id,
                                               const std::optional<std::string>& new_tenant) {
  // The committed tenant, read beside the caller's transaction.
  auto current = getResourceTenantID(*this, resource_type, resource_id);
  if (!current) return util::Fail(current.error());
  auto conflict = checkResourceTenantInternalConflict(access, *current, resource_type, resource_id);
  // No new tenant, or the current one, means no move, so the result of the check is returned as it
  // is, an ErrConflict included.
  if (!new_tenant || *new_tenant == *current) return conflict;
  // When a move is asked for, a foreign reference turns from a conflict into ErrForbidden. Other
  // failures, such as a resource that was not found, keep their kind.
  if (!conflict) {
    if (conflict.error().Is(domain::ErrConflict))
      return util::Fail(JoinedError("this resource includes resources from other tenants", domain::ErrForbidden));
    return conflict;
  }
  // Reached once the tenant is known to change, so both "acme" to "other" and "shared" to "acme"
  // are refused here.
  if (*new_tenant != domain::TenantShared)
    return util::Fail(JoinedError("this resource can only be promoted to shared", domain::ErrForbidden));
  // The check above returns a status without the list, so the references are read again.
  auto refs = getInternalSourcesByType(access, resource_type, resource_id);
  if (!refs) return util::Fail(refs.error());
  // The list names what the resource refers to and not the resource, which has to be added to move
  // along in the same statement.
  refs->push_back({resource_type, resource_id});
  return updateResourceTenants(access, std::string(domain::TenantShared), *refs);
}

// Takes the read hold and then calls the free function, which takes none. Code that already holds
// the lock, such as GetTag, calls the free function directly.
util::Result<std::string> SensorDB::GetResourceTenantID(const std::string& resource_type,
                                                        const std::string& resource_id) {
  ReadHold hold(lock_);
  return getResourceTenantID(*this, resource_type, resource_id);
}

}  // namespace tavrin::sensordb
