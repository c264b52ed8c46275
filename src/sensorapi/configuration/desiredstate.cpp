/*
 * Merges what a sensor runs with the desired state the database holds for it and writes the result
 * back, so that changes made on the sensor survive the next apply. A sensor without desired state
 * gets one from its live configuration. Otherwise the sensor's changes are found by comparing the
 * last known state with the live one, stripped of policy-governed keys and passwords, and laid
 * over the desired state, with the server's sensor settings on top. Package switches follow the
 * same idea separately, and only for a sensor without a policy.
 */
#include "sensorapi/configuration/desiredstate.h"

#include "domain/defaultmeta.h"
#include "lib/globals/process.h"
#include "lib/metadata/exporter.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::configuration {

namespace {

const std::string kSyncUser(apidclient::SystemUser);

// Looks in the sensor's schema first, then in the exporter types, which need the live
// configuration to resolve an instance's key. A key known to neither counts as no password.
// c.metadata must be set; syncDesiredState checks that before calling.
bool IsPassword(const ConnectionProperties& c, std::string_view key) {
  if (const auto* p = c.metadata->Find(key)) return p->IsPassword();
  if (const auto* f = metadata::Find(c.exporterMeta.get(), c.LiveConfiguration, key))
    return f->ToParamMetadata(c.metadata.get())->IsPassword();
  return false;
}

JSONObject WithoutPasswords(const ConnectionProperties& c, const JSONObject& config) {
  JSONObject out = JSONObject::New();
  for (const auto& [k, v] : config)
    if (!IsPassword(c, k)) out.Set(k, v);
  return out;
}

// The overlay of `top` on `base`: a key of `top` wins.
JSONObject Overlay(JSONObject base, const JSONObject& top) {
  for (const auto& [k, v] : top) base.Set(k, v);
  return base;
}

// What a policy may set: the domain's policy schema and the content kinds'.
metadata::ConfigMetadataPtr PolicySchema() {
  const auto& d = domain::Defaults();
  // A copy, because the defaults are shared by the whole process and the parts below are merged
  // into this one.
  auto schema = metadata::Clone(d.PolicyMetadata.get());
  if (!schema) schema = metadata::ConfigMetadata::New();
  for (const auto* part : {d.SuricataPolicyMetadata.get(), d.YaraPolicyMetadata.get(), d.InputPolicyMetadata.get(),
                           d.CABundlePolicyMetadata.get()})
    if (part) schema = schema->Merge(part);
  return schema;
}

// The configuration of the sensor's policies: the group policy's, with the
// global policy's values winning and the group's exporter instances kept.
util::Result<JSONObject> PolicyConfiguration(domain::ConfigManagerRepo& db, const domain::SensorPolicyIDs& ids) {
  JSONObject config = JSONObject::New();
  if (ids.GroupPolicyID != 0) {
    auto group = db.GetPolicyConfigurationByID(ids.GroupPolicyID);
    if (!group) return group;
    config = std::move(*group);
  }
  if (ids.GlobalPolicyID == 0) return config;
  // Read before the overlay, which would replace the group's list with the global one: with "k1"
  // in the group and "k2" in the global policy, k1 would be lost. AddInstances brings it back
  // afterwards.
  const std::string instances = config.AsString("bro.exporters.instances");
  const std::string disabled = config.AsString("bro.exporters.disabled");
  auto global = db.GetPolicyConfigurationByID(ids.GlobalPolicyID);
  if (!global) return global;
  config = Overlay(std::move(config), *global);
  metadata::AddInstances(config, instances, disabled);
  return config;
}

}  // namespace

util::Status syncDesiredState(ConnectionProperties& c, const desiredStateSources& s) {
  if (!c.LiveConfigurationQueryStatus || !c.LivePackagesQueryStatus)
    return util::Fail("syncDesiredState requires current sensor config");
  if (!c.metadata) return util::Fail("syncDesiredState requires current sensor metadata");
  // An empty text means no instances, so missing exporter types do no harm then; any other value
  // needs them to recognise the instances' parameters.
  if (const auto* inst = c.LiveConfiguration.Find("bro.exporters.instances");
      inst && !(inst->string_if() && inst->string_if()->empty()) && (!c.exporterMeta || c.exporterMeta->Types.empty()))
    return util::Fail("syncDesiredState requires current sensor exporter metadata");
  if (!s.db) return util::Fail("syncDesiredState requires a sensor database");
  domain::ConfigManagerRepo& db = *s.db;

  const BoolMap livePkgs = sensordb::PkgsToNewNames(c.livePkgs);
  auto desired = db.GetSensorDesiredConfig(c.SensorDatabaseID);
  if (!desired) return util::Fail(desired.error());
  const JSONObject settings =
      s.sensorSettings ? *s.sensorSettings
                       : serversettings::GetProperties(serversettings::SensorSettingsFilter.Name());

  // The live state, passwords included, is recorded as last known first, then the desired state
  // without them. If the second write fails, the desired state is still empty and the next poll
  // takes this branch again.
  if (desired->empty()) {
    if (auto st = db.ReplaceSensorConfigurationByID(c.SensorDatabaseID, kSyncUser, c.LiveConfiguration, livePkgs); !st)
      return st;
    const JSONObject first = Overlay(WithoutPasswords(c, c.LiveConfiguration), settings);
    return db.SyncSensorDesiredState(c.SensorDatabaseID, kSyncUser, first, livePkgs);
  }
  if (c.AutoScalingMode) return util::Ok();

  auto lastKnown = db.GetSensorConfigurationBySensorID(c.SensorDatabaseID);
  if (!lastKnown) return util::Fail(lastKnown.error());
  // Only what the last known and the desired state have in common can show a change made on the
  // sensor. Keys the sensor has added are not adopted.
  const JSONObject applied = lastKnown->Intersect(*desired);
  auto [added, changes, removed] = applied.Delta3(c.LiveConfiguration);
  (void)added;

  const auto ids = db.GetSensorPolicyIDs(c.RemoteIdentity);
  const bool policyApplies = ids.GroupPolicyID != 0 || ids.GlobalPolicyID != 0;
  if (policyApplies) {
    auto policy = PolicyConfiguration(db, ids);
    if (!policy) return util::Fail(policy.error());
    // The second half of the split is kept: the changes that the policy does not govern.
    changes = metadata::Filter(*PolicySchema(), c.exporterMeta.get(), *policy, changes).second;
  }

  JSONObject target = desired->Copy();
  // Instances share one desired state, so the name and uid of a single instance must not be
  // adopted as changes; the uid is set from the connection instead.
  if (c.driver && c.driver->SupportsAutoScaling()) {
    changes.Remove("system.name");
    changes.Remove("tavrin.uid");
    target.Set("tavrin.uid", c.RemoteIdentity);
  }
  changes = WithoutPasswords(c, changes);
  target = Overlay(WithoutPasswords(c, target), changes);
  if (globals::SingleSensorMode()) {
    // An empty text records that the file was removed on the sensor; if the old file id stayed in
    // the target, the next apply would bring it back.
    for (const auto& [key, value] : removed) {
      const auto* p = c.metadata->Find(key);
      if (p && p->IsFile() && p->Name.find('*') != std::string::npos) target.Set(key, std::string());
    }
  }
  target = Overlay(std::move(target), settings);
  target = metadata::Filter(*c.metadata, c.exporterMeta.get(), JSONObject::New(), target).first;

  auto pkgs = db.GetSensorDesiredPkgs(c.SensorDatabaseID);
  if (!pkgs) return util::Fail(pkgs.error());
  BoolMap newPkgs = *pkgs;
  if (!policyApplies) {
    auto lastPkgs = db.GetLastKnownPkgs(c.SensorDatabaseID);
    if (!lastPkgs) return util::Fail(lastPkgs.error());
    for (const auto& [name, want] : *pkgs) {
      const auto last = lastPkgs->Get(name);
      const auto live = livePkgs.Get(name);
      // With last and wanted both on and live off, the switch was made on the sensor and is
      // adopted. With last off and wanted on, the server's own switch is still pending and stays.
      if (last && *last == want && live && *live != want) newPkgs.Set(name, *live);
    }
  }
  if (auto st = db.SyncSensorDesiredState(c.SensorDatabaseID, kSyncUser, target, newPkgs); !st) return st;
  // Reached only after the desired state was stored. Without an election or a driver the mode is
  // cleared.
  c.AutoScalingMode = s.election && c.driver ? s.election->AutoScalingEnable(c.driver) : false;
  return util::Ok();
}

}  // namespace tavrin::sensorapi::configuration
