// Policies: named sensor configurations that groups follow (one of them
// the global policy), with their parameter values, package switches,
// exporter filters and references to content kept elsewhere in the store.

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/webctx/webctx.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// Policies are recorded in ResourceTenant under this type, with their id as text. PoliciesBy
// spells the same word in its join, so changing only one of the two would hide the policies from
// every read there.
constexpr std::string_view kPolicyResource = "policy";

util::Error ImportedBundleRefused() {
  return webctx::HTTPError(400, "Bundle id must not be for an imported bundle").ToError();
}

// An unset reference is bound as SQL NULL.
sql::Value Optional(const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); }

// The policy reads select by one of these columns only.
enum class PolicyColumn {
  ID,
  Name,
  UpgradeScheduleID,
  InputCollectionID,
  IntelCollectionID,
  ResourceCollectionID,
  CABundleCollectionID
};

// The name becomes part of the SQL text, because a column cannot be a bound parameter. That is why
// callers choose from a closed enum. A new enumerator needs its case here, or the condition would
// come out as "p.=?".
std::string_view ColumnName(PolicyColumn c) {
  switch (c) {
    case PolicyColumn::ID: return "ID";
    case PolicyColumn::Name: return "Name";
    case PolicyColumn::UpgradeScheduleID: return "UpgradeScheduleID";
    case PolicyColumn::InputCollectionID: return "InputCollectionID";
    case PolicyColumn::IntelCollectionID: return "IntelCollectionID";
    case PolicyColumn::ResourceCollectionID: return "ResourceCollectionID";
    case PolicyColumn::CABundleCollectionID: return "CABundleCollectionID";
  }
  return "";
}

}  // namespace

// Returns the policy of group 0, or 0 when that group has none. Other failures are raised and not
// returned, so the call has to run where raised errors are caught, as PoliciesBy does with
// RecoverErrors.
int64_t getGlobalPolicyID(sql::DBAccess& access) {
  int64_t id = 0;
  if (auto st = access.QueryRow("SELECT PolicyId FROM GroupOfGroups WHERE ID=0 and PolicyId IS NOT NULL").Scan(id);
      !st) {
    if (st.error().Is(sql::ErrNoRows)) return 0;
    sql::RaiseError(st.error());
  }
  return id;
}

// The query looks for the opposite of what is wanted: a collection with this id but another type.
// No row therefore means no conflict, which holds for a matching type and also for an id that does
// not exist. If collection 7 is stored as INTEL and INPUT is wanted, the row comes back and the
// result wraps ErrConflict.
util::Status checkCollectionTypeConflict(sql::DBAccess& access, int64_t collection_id, const std::string& type) {
  std::string stored;
  auto st =
      access.QueryRow("SELECT Type from FileCollection where ID = ? and Type != ?", {collection_id, type}).Scan(stored);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Ok();
    return util::Fail(util::Errorf("scanning file collection %d association: %w", collection_id, st.error()));
  }
  return util::Fail(
      util::Errorf("%w: file collection %d has type %q, wanted %q", domain::ErrConflict, collection_id, stored, type));
}

// Parameter values and package switches live in two tables. The switches that follow from the
// values are stored along with them, so that the two do not drift apart.
void SensorDB::addPolicyConfigByID(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                                   const vxjson::JSONObject& values) {
  _addPolicyConfigByID(access, policy_id, user, values);
  const vxjson::BoolMap packages = loadedSwitchesOf(values, nullptr);
  if (!packages.empty()) addBoolParametersByID(access, BoolTable::PolicyPkgs, policy_id, user, packages);
}

// Applies a partial change: a key with a value is stored, a key with null is deleted, and a key
// not mentioned stays as it is. With {"a": 1, "b": null}, a is written, b is removed and c keeps
// its stored value.
void SensorDB::updatePolicyConfigByID(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                                      const vxjson::JSONObject& changes) {
  // Contains() is true for a null value too, so removing the instance list triggers the clean-up
  // below just as replacing it does.
  const bool new_instances = changes.Contains("bro.exporters.instances");
  vxjson::JSONObject values = vxjson::JSONObject::New();
  for (const auto& [key, value] : changes) {
    if (!value.IsNull()) {
      values.Set(key, value);
      continue;
    }
    // The package switch tied to a deleted key goes with it; otherwise the package would stay
    // switched after its parameter is gone.
    deleteJSONParameterValue(access, ParameterTable::PolicyConfig, policy_id, key);
    if (const std::string package = packageForConfig(key); !package.empty())
      deleteBoolParameterValue(access, BoolTable::PolicyPkgs, policy_id, package);
  }
  addPolicyConfigByID(access, policy_id, user, values);
  if (!new_instances) return;
  // Without a list of its own the policy keeps no instance's keys.
  const vxjson::JSONObject stored = getJSONParametersByID(access, *crypter_, ParameterTable::PolicyConfig, policy_id);
  // The stored values were read after the write above, so they already contain the new instance
  // list. The policy is written again only if the filter dropped something.
  auto [kept, dropped] = metadata::FilterInstances(policyDefaults().PolicyMetadata.get(),
                                                   vxjson::JSONObject({{"bro.exporters.instances", ""}}), stored);
  if (!dropped.empty())
    reconcileJSONParametersByID(access, *crypter_, ParameterTable::PolicyConfig, policy_id, user, kept);
}

// Stores the policy with everything it carries in one transaction. The work is done on a copy, and
// the caller's object receives its new ID and the normalised Bundle only after success, so a
// failed call leaves it untouched.
util::Status SensorDB::AddPolicy(domain::Policy& policy) {
  domain::Policy p = policy;
  // Bundle 0 means no bundle. It is reset here so that it is stored as NULL and skips the bundle
  // checks.
  if (p.Bundle && *p.Bundle == 0) p.Bundle.reset();
  int64_t id = 0;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    // Collects each resource the policy points to, so that one tenant check near the end can cover
    // them all.
    std::vector<domain::ResourceTypeID> refs;
    if (p.Bundle) {
      if (isSelfAssignedBundleID(tx, *p.Bundle)) return util::Fail(ImportedBundleRefused());
      refs.push_back({"bundle", std::to_string(*p.Bundle)});
    }
    if (p.SuricataPolicyID) refs.push_back({"suricata_policy", std::to_string(*p.SuricataPolicyID)});
    if (p.YaraRulesetID) refs.push_back({"yara_ruleset", std::to_string(*p.YaraRulesetID)});
    // An unset collection passes. A set one must have the right type before it joins the
    // references for the tenant check.
    const auto collection = [&](const std::optional<int64_t>& c, const std::string& type) -> util::Status {
      if (!c) return util::Ok();
      if (auto st = checkCollectionTypeConflict(tx, *c, type); !st) return st;
      refs.push_back({"file_collection", std::to_string(*c)});
      return util::Ok();
    };
    if (auto st = collection(p.InputCollectionID, "INPUT"); !st) return st;
    if (auto st = collection(p.CABundleCollectionID, "CA_BUNDLES"); !st) return st;
    if (auto st = collection(p.ResourceCollectionID, "RESOURCE"); !st) return st;
    if (p.UpgradeScheduleID) refs.push_back({"upgrade_schedule_policy", std::to_string(*p.UpgradeScheduleID)});
    if (auto st = collection(p.IntelCollectionID, "INTEL"); !st) return st;
    // The calls further down dereference TenantID without another test, so it has to be checked
    // before them.
    if (!p.TenantID) return util::Fail(util::Error("tenant id is required"));
    // Unset references are stored as NULL, but an unset upgrade schedule is stored as 0 and an
    // unset description as empty text. GetPoliciesByScheduleID and the reads in PoliciesBy see
    // that 0.
    auto r = tx.ExecRC(
        "INSERT INTO Policy (Name, Description, Bundle, SuricataPolicyID, EnableSuricataVLAN, YaraRulesetID, "
        "InputCollectionID, CABundleCollectionID, IntelCollectionID, ResourceCollectionID, UpgradeScheduleID, "
        "CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {p.Name, p.Description.value_or(""), Optional(p.Bundle), Optional(p.SuricataPolicyID), p.EnableSuricataVLAN,
         Optional(p.YaraRulesetID), Optional(p.InputCollectionID), Optional(p.CABundleCollectionID),
         Optional(p.IntelCollectionID), Optional(p.ResourceCollectionID), p.UpgradeScheduleID.value_or(0), p.CreatedBy,
         p.UpdatedBy});
    if (!r) {
      // Policy names are unique in any letter case: a taken one is the
      // caller's conflict.
      auto err = NameTakenError(r.error(), util::Sprintf("policy %q", p.Name));
      // A taken name is an ordinary answer to the caller, so only other failures are logged as
      // errors.
      if (!err.Is(domain::ErrConflict)) logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(err);
    }
    if (auto last = r->LastInsertId(); last) {
      id = *last;
    } else {
      logctl::Warnf("unable to get new sensor policy last insert id for %s: %v", p.Name, last.error());
    }
    addPolicyPkgs(tx, id, p.UpdatedBy, p.Packages);
    if (!p.FilterConfig.empty()) updatePolicyExporterFilters(tx, id, p.UpdatedBy, p.FilterConfig);
    addPolicyConfigByID(tx, id, p.UpdatedBy, p.Configuration);
    // The filters' own references are read back from the rows just written, so this must come
    // after updatePolicyExporterFilters and use the same transaction.
    auto filters = getExporterFiltersResourceTypeID(tx, FilterTable::PolicyExporterFilter, id);
    if (!filters) return util::Fail(filters.error());
    refs.insert(refs.end(), filters->begin(), filters->end());
    // The check runs after the rows are written but before the commit, so a conflict returns
    // without any part of the policy being kept.
    if (auto st = checkResourceTenantHasConflict(tx, *p.TenantID, refs, {}); !st) return st;
    if (auto st = addResourceTenant(std::string(kPolicyResource), std::to_string(id), *p.TenantID, tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  // Reached only when the transaction succeeded, so the caller never sees the id of a policy that
  // was not stored.
  policy.ID = id;
  policy.Bundle = p.Bundle;
  return util::Ok();
}

// Unset fields do not all mean the same. An empty name or unset description keeps the stored one,
// while an unset collection, ruleset or Suricata policy is cleared to NULL. An unset Bundle is
// kept, 0 clears it and another number sets it. A caller who wants to change only the name must
// therefore pass the current references as well.
util::Status SensorDB::UpdatePolicyByID(int64_t id, const domain::Policy& p) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    if (p.Bundle && *p.Bundle != 0 && isSelfAssignedBundleID(tx, *p.Bundle)) return util::Fail(ImportedBundleRefused());
    // IFNULL(?, Name) falls back to the stored column when NULL is bound, so one fixed statement
    // serves both keeping and replacing.
    std::string statement =
        "UPDATE Policy SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP, Name=IFNULL(?, Name), "
        "Description=IFNULL(?, Description), SuricataPolicyID=?, EnableSuricataVLAN=?, YaraRulesetID=?, "
        "InputCollectionID=?, CABundleCollectionID=?, IntelCollectionID=?, ResourceCollectionID=?, "
        "UpgradeScheduleID=?";
    sql::Args args = {p.UpdatedBy,
                      p.Name.empty() ? sql::Value() : sql::Value(p.Name),
                      p.Description ? sql::Value(*p.Description) : sql::Value(),
                      Optional(p.SuricataPolicyID),
                      p.EnableSuricataVLAN,
                      Optional(p.YaraRulesetID),
                      Optional(p.InputCollectionID),
                      Optional(p.CABundleCollectionID),
                      Optional(p.IntelCollectionID),
                      Optional(p.ResourceCollectionID),
                      p.UpgradeScheduleID.value_or(0)};
    // Bundle needs three outcomes, which IFNULL cannot express, so its column joins the statement
    // only when the caller gave a value. Its argument is pushed before the id to match the order
    // of the placeholders.
    if (p.Bundle) {
      statement += ", Bundle=?";
      args.push_back(*p.Bundle == 0 ? sql::Value() : sql::Value(*p.Bundle));
    }
    statement += " WHERE ID=?";
    args.push_back(id);
    if (auto r = tx.ExecRC(statement, args); !r) {
      auto err = NameTakenError(r.error(), util::Sprintf("policy %q", p.Name));
      if (!err.Is(domain::ErrConflict)) logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(err);
    }
    // An empty part is skipped, so leaving out filters, configuration or packages keeps what is
    // stored. An empty map cannot be used to clear them.
    if (!p.FilterConfig.empty()) updatePolicyExporterFilters(tx, id, p.UpdatedBy, p.FilterConfig);
    if (!p.Configuration.empty()) updatePolicyConfigByID(tx, id, p.UpdatedBy, p.Configuration);
    if (!p.Packages.empty()) addPolicyPkgs(tx, id, p.UpdatedBy, p.Packages);
    if (!p.UpdatePackages.empty()) reconcilePolicyPkgs(tx, id, p.UpdatedBy, p.UpdatePackages);
    // Holds pointers to the fields of p, which outlives the loop. The types are checked after the
    // UPDATE has run, and that is enough: a conflict returns before the commit.
    const std::pair<const std::optional<int64_t>*, const char*> collections[] = {
        {&p.InputCollectionID, "INPUT"},
        {&p.CABundleCollectionID, "CA_BUNDLES"},
        {&p.IntelCollectionID, "INTEL"},
        {&p.ResourceCollectionID, "RESOURCE"},
    };
    for (const auto& [c, type] : collections)
      if (*c)
        if (auto st = checkCollectionTypeConflict(tx, **c, type); !st) return st;
    // A new intel collection delivers the intel file anew.
    if (p.IntelCollectionID) deleteJSONParameterValue(tx, ParameterTable::PolicyConfig, id, "intel-file-id");
    if (auto st = promoteResourceToShared(tx, std::string(kPolicyResource), std::to_string(id), p.TenantID); !st)
      return st;
    tx.Commit();
    return util::Ok();
  });
}

// Takes lock_ and delegates; code that already holds it calls deletePolicy directly.
util::Status SensorDB::DeletePolicy(int64_t id) {
  WriteHold hold(lock_);
  return deletePolicy(id);
}

// Expects the caller to hold lock_. An id without a policy does not make the DELETE fail, since it
// simply matches no row.
util::Status SensorDB::deletePolicy(int64_t id) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM Policy WHERE ID = ?", {id}); !r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    // The tenant record refers to the policy only by type and text id, so it is removed
    // explicitly, in the same transaction. Left behind, it would attach to a later policy that was
    // given the same id.
    if (auto st = deleteResourceTenant(std::string(kPolicyResource), std::to_string(id), tx); !st)
      return util::Fail(util::Errorf("deleting policy %d: %w", id, st.error()));
    tx.Commit();
    return util::Ok();
  });
}

namespace {

// The policies selected, each with its configuration, filters, groups and
// switches. Reads on the pool (committed rows); the cursor is drained
// before the batched reads of what the policies carry.
util::Result<std::vector<domain::Policy>> PoliciesBy(SensorDB& db, const domain::StringCrypter& crypter,
                                                     std::optional<PolicyColumn> column, const sql::Value& value,
                                                     const domain::TenantFilter& tenant) {
  // The inner join leaves out a policy without a tenant record. The id is cast because ResourceID
  // holds text. The order of the columns must match the Scan call below.
  std::string query =
      "SELECT p.ID, rt.TenantID, p.Name, p.Description, p.Bundle, p.SuricataPolicyID, p.EnableSuricataVLAN, "
      "p.YaraRulesetID, p.InputCollectionID, p.CABundleCollectionID, p.IntelCollectionID, p.ResourceCollectionID, "
      "p.UpgradeScheduleID, p.CreatedAt, p.CreatedBy, p.UpdatedAt, p.UpdatedBy FROM Policy p JOIN ResourceTenant rt "
      "ON rt.ResourceType = 'policy' AND rt.ResourceID = CAST(p.ID AS TEXT)";
  std::vector<std::string> conditions;
  sql::Args args;
  // With a tenant, its own policies and the shared ones are returned; without one, those of all
  // tenants are.
  if (tenant) {
    conditions.push_back("rt.TenantID in (?, 'shared')");
    args.emplace_back(*tenant);
  }
  // Placeholders are positional, so each condition pushes its argument in the same step. A tenant
  // and a name give "WHERE rt.TenantID in (?, 'shared') AND p.Name=?", with the tenant bound
  // first.
  if (column) {
    conditions.push_back(util::Sprintf("p.%s=?", ColumnName(*column)));
    args.push_back(value);
  }
  for (size_t i = 0; i < conditions.size(); ++i) query += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  auto rows = CollectRows<domain::Policy>(db, query, args, [](sql::SQLQueryResult& r, domain::Policy& p) {
    std::optional<int64_t> vlan;
    int64_t schedule = 0;
    if (auto st = r.Scan(p.ID, p.TenantID, p.Name, p.Description, p.Bundle, p.SuricataPolicyID, vlan, p.YaraRulesetID,
                         p.InputCollectionID, p.CABundleCollectionID, p.IntelCollectionID, p.ResourceCollectionID,
                         schedule, p.CreatedAt, p.CreatedBy, p.UpdatedAt, p.UpdatedBy);
        !st)
      return st;
    // A NULL flag is read as off.
    p.EnableSuricataVLAN = vlan.value_or(0) != 0;
    // Set on every read, so 0 and not an unset value means that the policy has no upgrade
    // schedule.
    p.UpgradeScheduleID = schedule;
    return util::Status(util::Ok());
  });
  if (!rows) return util::Fail(rows.error());
  // A fixed number of statements for the whole list, however many
  // policies, groups and members it carries.
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& p : *rows) ids.push_back(p.ID);
  // Several of these helpers return plain values and report failure by raising. RecoverErrors
  // turns that into a status, which keeps the Result contract of this function.
  auto st = sql::RecoverErrors([&]() -> util::Status {
    const int64_t global = getGlobalPolicyID(db);
    auto configs = getJSONParametersByIDs(db, crypter, ParameterTable::PolicyConfig, ids);
    auto filters = getJSONExporterFiltersByIDs(db, FilterTable::PolicyExporterFilter, ids);
    auto groups = getSensorGroupsByPolicyIDs(db, ids);
    if (!groups) return util::Fail(groups.error());
    auto packages = getBoolParametersByIDs(db, BoolTable::PolicyPkgs, ids);
    // The batches are looked up by policy id, so their own order does not matter, and the list
    // keeps the order of the first query.
    for (auto& p : *rows) {
      p.Configuration = std::move(configs[p.ID]);
      p.FilterConfig = std::move(filters[p.ID]);
      p.Groups = std::move((*groups)[p.ID]);
      p.IsGlobal = global == p.ID;
      p.Packages = std::move(packages[p.ID]);
    }
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return rows;
}

// Turns an empty list into ErrNoRows, so that looking up one policy reports a missing one as a
// single-row query would. The list is taken by value, which allows its first element to be moved
// out.
util::Result<domain::Policy> FirstPolicy(util::Result<std::vector<domain::Policy>> list) {
  if (!list) return util::Fail(list.error());
  if (list->empty()) return util::Fail(sql::ErrNoRows);
  return std::move(list->front());
}

}  // namespace

// The column arrives as text, so it is matched against the collection columns and never placed in
// the query as given. Other names fail, even ones the enum knows, such as "Name". Takes no lock_
// itself.
util::Result<std::vector<domain::Policy>> getPoliciesByCollectionColumn(SensorDB& db, std::string_view column,
                                                                        int64_t collection_id,
                                                                        const domain::TenantFilter& tenant) {
  for (PolicyColumn c : {PolicyColumn::InputCollectionID, PolicyColumn::IntelCollectionID,
                         PolicyColumn::ResourceCollectionID, PolicyColumn::CABundleCollectionID})
    if (ColumnName(c) == column) return PoliciesBy(db, *db.GetCrypter(), c, collection_id, tenant);
  return util::Fail(util::Errorf("unable to find column for %s", column));
}

util::Result<std::vector<domain::Policy>> SensorDB::GetPolicies(const domain::TenantFilter& tenant) {
  ReadHold hold(lock_);
  // Without a column the value argument is not used, so only the tenant narrows the list.
  return PoliciesBy(*this, *crypter_, std::nullopt, sql::Value(), tenant);
}

util::Result<domain::Policy> SensorDB::GetPolicyByID(int64_t id) {
  ReadHold hold(lock_);
  return getPolicyByID(id);
}

// Takes no lock, for callers that already hold lock_. The lookup is not limited to a tenant, so a
// caller serving one has to compare the policy's TenantID itself.
util::Result<domain::Policy> SensorDB::getPolicyByID(int64_t id) {
  return FirstPolicy(PoliciesBy(*this, *crypter_, PolicyColumn::ID, id, std::nullopt));
}

util::Result<domain::Policy> SensorDB::GetPolicyByName(const std::string& name) {
  ReadHold hold(lock_);
  return FirstPolicy(PoliciesBy(*this, *crypter_, PolicyColumn::Name, name, std::nullopt));
}

// Policies without a schedule are stored with 0, so asking for schedule 0 returns those.
util::Result<std::vector<domain::Policy>> SensorDB::GetPoliciesByScheduleID(int64_t schedule_id) {
  ReadHold hold(lock_);
  return PoliciesBy(*this, *crypter_, PolicyColumn::UpgradeScheduleID, schedule_id, std::nullopt);
}

std::optional<int64_t> SensorDB::GetPolicyBundleID(int64_t policy_id) {
  ReadHold hold(lock_);
  return getPolicyBundleID(*this, policy_id);
}

util::Result<vxjson::JSONObject> SensorDB::GetPolicyConfigurationByID(int64_t id) {
  vxjson::JSONObject out;
  // The read hands its result back directly and can report failure only by raising, which arrives
  // here as the status. out is returned only if that status is Ok.
  auto st = ViewOnPool([&] { out = getJSONParametersByID(*this, *crypter_, ParameterTable::PolicyConfig, id); });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<vxjson::BoolMap> SensorDB::GetPolicyPkgs(int64_t id) {
  vxjson::BoolMap out;
  auto st = ViewOnPool([&] { out = getBoolParametersByID(*this, BoolTable::PolicyPkgs, id); });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Status SensorDB::AcknowledgeExceptionsByUID(const std::string& uid, const std::string& user,
                                                  const std::vector<std::string>& keys) {
  return acknowledgeExceptions(uid, user, keys, true);
}

util::Status SensorDB::UnacknowledgeExceptionsByUID(const std::string& uid, const std::string& user,
                                                    const std::vector<std::string>& keys) {
  return acknowledgeExceptions(uid, user, keys, false);
}

// Sets or clears the acknowledgement for configuration keys and package names alike. Where a
// parameter and a package stand for the same switch, both exceptions are marked, whichever of the
// two the caller named, so that they do not end up in different states.
util::Status SensorDB::acknowledgeExceptions(const std::string& uid, const std::string& user,
                                             const std::vector<std::string>& keys, bool acknowledged) {
  // Returns before a transaction is opened, so an empty request does not touch the sensor.
  if (keys.empty()) return util::Ok();
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    const int64_t id = getSensorID(tx, uid);
    // Both sets are read once, before any change, so the order of the keys does not affect which
    // of them match.
    const vxjson::JSONObject config = getJSONParametersByID(tx, *crypter_, ParameterTable::SensorConfigExceptions, id);
    const vxjson::BoolMap packages = getBoolParametersByID(tx, BoolTable::SensorPkgExceptions, id);
    // Raises instead of returning the failure, because a return would only leave this lambda and
    // the loop would go on. Raising abandons the whole transaction, including keys already marked.
    const auto ack = [&](ExceptionTable table, const std::string& key) {
      auto st = updateSensorExceptionAckState(tx, table, id, user, key, acknowledged);
      if (!st) {
        if (table == ExceptionTable::SensorConfigExceptions) {
          logctl::Warnf("Failed to acknowledge=%v config exception %v %v: %v", acknowledged, uid, key, st.error());
        } else {
          logctl::Warnf("Failed to acknowledge=%v pkg exception %v %v: %v", acknowledged, uid, key, st.error());
        }
        sql::RaiseError(st.error());
      }
    };
    bool matched = false;
    for (const auto& key : keys) {
      // Configuration is tried first, so a key found in both sets is handled as a parameter.
      if (config.Contains(key)) {
        ack(ExceptionTable::SensorConfigExceptions, key);
        if (const std::string package = packageForConfig(key); !package.empty())
          ack(ExceptionTable::SensorPkgExceptions, package);
      } else if (packages.Contains(key)) {
        ack(ExceptionTable::SensorPkgExceptions, key);
        if (const std::string loaded = configForPackage(key); !loaded.empty())
          ack(ExceptionTable::SensorConfigExceptions, loaded);
      } else {
        // A key that is no exception of this sensor is skipped without an error and does not count
        // as a match.
        continue;
      }
      matched = true;
    }
    // The sensor is stamped only if at least one key matched. If none of three keys is known, the
    // call still returns Ok and UpdatedBy stays as it was.
    if (matched) tx.Exec("UPDATE Sensor SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?", {user, id});
    tx.Commit();
    return util::Ok();
  });
}

}  // namespace tavrin::sensordb
