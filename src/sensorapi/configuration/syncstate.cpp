#include "sensorapi/configuration/syncstate.h"

#include <array>
#include <mutex>

#include "domain/defaultmeta.h"
#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensorapi::configuration {

namespace {

constexpr std::string_view kSystem = "SYSTEM";

// Whether the key is a password in the sensor's schema, else as an
// exporter field.
bool IsPassword(const ConnectionProperties& c, std::string_view key) {
  if (c.metadata)
    if (const auto* p = c.metadata->Find(key)) return p->IsPassword();
  const auto* f = metadata::Find(c.exporterMeta.get(), c.LiveConfiguration, key);
  return f && f->IsPassword();
}

JSONObject WithoutPasswords(const ConnectionProperties& c, const JSONObject& config) {
  JSONObject::Rep kept;
  kept.reserve(config.size());
  for (const auto& e : config)
    if (!IsPassword(c, e.first)) kept.push_back(e);
  return JSONObject::FromEntries(std::move(kept));
}

// `over`'s values laid over `base`'s in one walk of both (each is in key
// order): setting them one by one moved the entries after each insertion
// point every time, thousands of times a pass.
void Overlay(JSONObject& base, const JSONObject& over) {
  if (over.empty()) return;
  base = base.Merge(over);
}

// The configuration of the sensor's policies: the group policy's, with the
// global policy's values winning and the group's exporter instances kept.
util::Result<JSONObject> PolicyConfiguration(domain::ConfigManagerRepo& db, const domain::SensorPolicyIDs& ids) {
  auto group = db.GetPolicyConfigurationByID(ids.GroupPolicyID);
  if (!group) return util::Fail(group.error());
  if (ids.GlobalPolicyID == 0) return group;
  const std::string instances = group->AsString("bro.exporters.instances");
  const std::string disabled = group->AsString("bro.exporters.disabled");
  auto global = db.GetPolicyConfigurationByID(ids.GlobalPolicyID);
  if (!global) return util::Fail(global.error());
  JSONObject combined = group->Copy();
  Overlay(combined, *global);
  metadata::AddInstances(combined, instances, disabled);
  return combined;
}

// The schema of what policies govern: the policy schema with the rule-set,
// input and CA-bundle parts merged in. The documents are read-only once
// loaded, so the merge is made once for each set of them.
metadata::ConfigMetadataPtr PolicySchema() {
  const auto& d = domain::Defaults();
  const std::array<metadata::ConfigMetadataPtr, 5> parts{d.PolicyMetadata, d.SuricataPolicyMetadata,
                                                          d.YaraPolicyMetadata, d.InputPolicyMetadata,
                                                          d.CABundlePolicyMetadata};
  static std::mutex mu;
  // The parts are held, so a part made later never reuses their addresses.
  static std::array<metadata::ConfigMetadataPtr, 5> madeFrom;
  static metadata::ConfigMetadataPtr made;
  {
    std::lock_guard g(mu);
    if (made && parts == madeFrom) return made;
  }
  metadata::ConfigMetadataPtr md = parts[0] ? parts[0] : metadata::ConfigMetadata::New();
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i]) md = md->Merge(parts[i].get());
  std::lock_guard g(mu);
  madeFrom = parts;
  made = md;
  return md;
}

}  // namespace

util::Status syncDesiredState(ConnectionProperties& c, domain::ConfigManagerRepo& db, const JSONObject& sensorSettings,
                              autoScalingElection* election) {
  if (!c.LiveConfigurationQueryStatus || !c.LivePackagesQueryStatus)
    return util::Fail(util::Error("syncDesiredState requires current sensor config"));
  if (!c.metadata) return util::Fail(util::Error("syncDesiredState requires current sensor metadata"));
  if (const auto* inst = c.LiveConfiguration.Find("bro.exporters.instances");
      inst && !(inst->string_if() && inst->string_if()->empty()) &&
      (!c.exporterMeta || c.exporterMeta->Types.empty()))
    return util::Fail(util::Error("syncDesiredState requires current sensor exporter metadata"));

  const BoolMap livePkgs = sensordb::PkgsToNewNames(c.livePkgs);
  auto desired = DesiredConfigOf(c, db);
  if (!desired) return util::Fail(desired.error());

  if (desired->empty()) {
    // First contact: what the sensor runs becomes what it should run.
    if (auto st = db.ReplaceSensorConfigurationByID(c.SensorDatabaseID, std::string(kSystem), c.LiveConfiguration,
                                                    livePkgs);
        !st)
      return st;
    JSONObject fresh = WithoutPasswords(c, c.LiveConfiguration);
    Overlay(fresh, sensorSettings);
    return db.SyncSensorDesiredState(c.SensorDatabaseID, std::string(kSystem), fresh, livePkgs);
  }
  if (c.AutoScalingMode) return util::Ok();

  auto last = LastKnownConfigOf(c, db);
  if (!last) return util::Fail(last.error());
  const JSONObject applied = last->Intersect(*desired);
  auto [added, changed, removed] = applied.Delta3(c.LiveConfiguration);

  const auto ids = db.GetSensorPolicyIDs(c.RemoteIdentity);
  const bool policy = ids.GroupPolicyID != 0 || ids.GlobalPolicyID != 0;
  JSONObject changes = changed;
  if (policy && !changes.empty()) {
    auto stored = PolicyConfiguration(db, ids);
    if (!stored) return util::Fail(stored.error());
    // Changes to what the policies govern are not adopted: the next apply
    // restores the policy's value.
    changes = metadata::Filter(*PolicySchema(), c.exporterMeta.get(), *stored, changes).second;
  }

  JSONObject next = desired->Copy();
  if (c.driver && c.driver->SupportsAutoScaling()) {
    changes.Remove("system.name");
    changes.Remove("tavrin.uid");
    next.Set("tavrin.uid", vxjson::JSONValue(c.RemoteIdentity));
  }
  // The sensor's own password changes are never adopted; a password the
  // server stored (an exception, the system user's reset) stays desired
  // until the delta has pushed it.
  changes = WithoutPasswords(c, changes);
  Overlay(next, changes);

  if (globals::SingleSensorMode())
    for (const auto& [key, unused] : removed) {
      const auto* p = c.metadata->Find(key);
      if (p && p->IsFile() && p->Name.find('*') != std::string::npos) next.Set(key, vxjson::JSONValue(""));
    }
  Overlay(next, sensorSettings);
  auto [described, undescribed] = metadata::Filter(*c.metadata, c.exporterMeta.get(), JSONObject::New(), next);
  next = std::move(described);
  // A stored value of a key the sensor's schema does not describe stays as
  // stored. The recompute lays such keys in at every run (the "sensor"
  // server settings, the policies' defaults and rule-set keys a sensor of
  // this kind lacks) and the delta never sends them, since it keeps only
  // what the schema describes; removing them here wrote them away until the
  // next recompute wrote them back, a write hold and its commit each time.
  // What the sensor itself reports for such a key is still not adopted, and
  // exporter keys keep the instance rule.
  JSONObject::Rep keptUndescribed;
  for (const auto& [key, unused] : undescribed)
    if (const vxjson::JSONValue* kept = desired->Find(key);
        kept && !key.starts_with("bro.exporters.") && !c.metadata->Find(key))
      keptUndescribed.emplace_back(key, *kept);
  Overlay(next, JSONObject::FromEntries(std::move(keptUndescribed)));

  auto pkgs = db.GetSensorDesiredPkgs(c.SensorDatabaseID);
  if (!pkgs) return util::Fail(pkgs.error());
  BoolMap nextPkgs = *pkgs;
  if (!policy) {
    auto lastPkgs = db.GetLastKnownPkgs(c.SensorDatabaseID);
    if (!lastPkgs) return util::Fail(lastPkgs.error());
    for (const auto& [name, on] : *pkgs) {
      const auto known = lastPkgs->Get(name);
      const auto live = livePkgs.Get(name);
      if (known && *known == on && live && *live != on) nextPkgs.Set(name, *live);
    }
  }
  // Laid over what an edit may have stored since the read above, compared
  // with the stored values that read brought while they hold.
  const auto& read = c.desiredRead;
  const bool stored = read && read->sensorID == c.SensorDatabaseID && read->stored && c.storeWrites;
  if (auto st = db.SyncSensorDesiredState(c.SensorDatabaseID, std::string(kSystem), next, nextPkgs, &*desired,
                                          stored ? &*read->stored : nullptr, stored ? read->writes : 0);
      !st)
    return st;
  c.AutoScalingMode = election && c.driver ? election->AutoScalingEnable(*c.driver) : false;
  return util::Ok();
}

}  // namespace tavrin::sensorapi::configuration
