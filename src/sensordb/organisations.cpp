// Store-wide tenancy: removing everything an organisation owns, and
// switching multi-organisation mode on and off.

#include <set>

#include "domain/errors.h"
#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The types whose delete another side of the store provides.
const std::set<std::string, std::less<>> kDeletedElsewhere = {
    "sensor",          "sensor_group",    "file_collection", "file_source", "policy",      "bundle",
    "exporter_filter", "suricata_policy", "yara",            "yara_ruleset"};

}  // namespace

// Keeps one write hold from the in-use check to the last delete, so no other writer comes between
// them. The walk as a whole is not undone on failure: the first error ends it, what went before
// stays deleted, and a repeated call goes on with what is left.
util::Status SensorDB::DeleteOrgResources(const std::string& tenant, const domain::SensorInUse& in_use) {
  WriteHold hold(lock_);
  // An empty in_use skips the check. Otherwise each sensor of the tenant is asked about before the
  // first delete, so a refusal leaves everything in place.
  if (in_use) {
    auto uids = getSensorUIDs(*this, domain::TenantFilter(tenant));
    if (!uids) return util::Fail(uids.error());
    for (const auto& uid : *uids)
      if (in_use(uid))
        return util::Fail(util::Error::WithCauses(util::Sprintf("sensor %s is in use", uid), {domain::ErrSensorInUse}));
  }
  auto resources = getAllResourcesPerOrg(*this, tenant);
  if (!resources) return util::Fail(resources.error());
  domain::SortByDeleteOrder(*resources);
  for (const auto& r : *resources) {
    // A secret is identified by text such as "acme.key", which is no decimal number, so its branch
    // passes ResourceID and not id.
    const int64_t id = DecimalID(r.ResourceID).value_or(0);
    util::Status st;
    if (r.ResourceType == "tag") {
      st = deleteTag(id);
    } else if (r.ResourceType == "file") {
      st = deleteFiles({id});
    } else if (r.ResourceType == "secret") {
      st = deleteSecret(r.ResourceID);
    } else if (r.ResourceType == "sensor") {
      st = deleteSensorByID(id);
    } else if (r.ResourceType == "suricata_policy") {
      st = deleteSuricataPolicy(id);
    } else if (r.ResourceType == "yara") {
      st = deleteYaraSource(id);
    } else if (r.ResourceType == "yara_ruleset") {
      st = deleteYaraRuleset(id);
    } else if (r.ResourceType == "connector") {
      st = deleteConnectors({id});
    } else if (r.ResourceType == "file_source") {
      st = deleteFileSources("", {id});
    } else if (r.ResourceType == "file_collection") {
      st = deleteFileCollections({id});
    } else if (auto it = options_.resource_deletes.find(r.ResourceType); it != options_.resource_deletes.end()) {
      // Looked up after the types above, so an entry registered for one of those, such as "tag",
      // is not reached.
      st = it->second(*this, id);
    } else if (kDeletedElsewhere.contains(r.ResourceType)) {
      // Never passed over: the organisation's resource would outlive it.
      st = util::Fail(util::Errorf("no delete for resource %s %s", r.ResourceType, r.ResourceID));
    } else {
      // A type that is neither handled nor listed keeps its tenant row, and the walk goes on.
      continue;
    }
    if (!st) {
      logctl::Errorf("DeleteOrgResources type %s has error: %v", r.ResourceType, st.error());
      return st;
    }
  }
  return util::Ok();
}

util::Status SensorDB::EnableMultiOrg() {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    int64_t policy = 0;
    auto st = tx.QueryRow("SELECT PolicyId FROM GroupOfGroups WHERE ID=0 and PolicyId IS NOT NULL").Scan(policy);
    // No row means that group 0 has no policy: policy stays 0 and the call succeeds without
    // promoting anything.
    if (!st && !st.error().Is(sql::ErrNoRows)) return st;
    if (policy != 0)
      if (auto p = promoteResourceToShared(tx, "policy", std::to_string(policy), std::string(domain::TenantShared)); !p)
        return p;
    tx.Commit();
    return util::Ok();
  });
}

// Clears the tenant of every row except sensor group 0: "sensor_group:0" fails both conditions,
// while "sensor_group:5" passes the second and "tag:0" the first. The former owners are not kept
// anywhere here, so EnableMultiOrg does not bring them back.
util::Status SensorDB::DisableMultiOrg() {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC("UPDATE ResourceTenant SET TenantID='' WHERE ResourceType != 'sensor_group' or ResourceID!='0'");
    if (!r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    tx.Commit();
    return util::Ok();
  });
}

}  // namespace tavrin::sensordb
