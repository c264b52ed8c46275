// The policy fix-ups of every opening: stored policies and sensor
// exceptions brought in line with the parameter and package metadata this
// build carries. They run before the store is shared, so they take no lock;
// all of them commit together or not at all.

#include <set>

#include "domain/defaultmeta.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/schema.h"
#include "security/audit/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

constexpr std::string_view kSystem = "SYSTEM";
constexpr std::string_view kNewPolicyProperties = "new policy properties";
constexpr std::string_view kCapabilitiesChanged = "sensor capabilities changed";

// The entries of `defaults` whose keys `config` lacks.
vxjson::JSONObject MissingDefaults(const vxjson::JSONObject& defaults, const vxjson::JSONObject& config) {
  vxjson::JSONObject out = vxjson::JSONObject::New();
  for (const auto& [key, value] : defaults)
    if (!config.Contains(key)) out.Set(key, value);
  return out;
}

bool Knows(const metadata::ConfigMetadataPtr& md, std::string_view key) { return md && md->Find(key) != nullptr; }

struct Capabilities {
  bool zorpa_pcap = false;
  bool suricata = false;
  bool yara = false;
};

}  // namespace

ExceptionsAddedAudit SensorDB::auditAdded() const {
  if (options_.audit_exceptions_added) return options_.audit_exceptions_added;
  return [](std::string_view uid, std::string_view reason, const vxjson::JSONObject& exceptions) {
    security::audit::SensorExceptionsUpdated(uid, reason, exceptions);
  };
}

ExceptionsDeletedAudit SensorDB::auditDeleted() const {
  if (options_.audit_exceptions_deleted) return options_.audit_exceptions_deleted;
  return [](std::string_view uid, std::string_view reason, const std::vector<std::string>& keys) {
    security::audit::SensorExceptionsDeleted(uid, reason, keys);
  };
}

util::Status SensorDB::migratePolicies() {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    migrateAllPolicies(tx);
    migratePolicyExceptions(tx);
    tx.Commit();
    return util::Ok();
  });
}

void SensorDB::migrateAllPolicies(sql::SmarterTx& tx) {
  sql::Rows rows = tx.Query("SELECT ID FROM Policy");
  while (rows.Next()) {
    int64_t id = 0;
    if (auto st = rows.Scan(id); !st) {
      logctl::Errorf("migrateAllPolicies failed to Scan: %v", st.error());
      sql::RaiseError(st.error());
    }
    migratePolicy(tx, id);
  }
  if (auto st = rows.Err(); !st) {
    logctl::Errorf("migrateAllPolicies failed to Scan: %v", st.error());
    sql::RaiseError(st.error());
  }
}

void SensorDB::migratePolicy(sql::SmarterTx& tx, int64_t policy_id) {
  const domain::DefaultMeta& d = policyDefaults();
  const std::string user(kSystem);

  // The package switch and its "loaded" key are one setting. The switch
  // decides where both are stored; a key without a switch gives the switch.
  // Both sides are read before either is written, so one opening leaves
  // them in agreement.
  const vxjson::BoolMap switches = getBoolParametersByID(tx, BoolTable::PolicyPkgs, policy_id);
  const vxjson::JSONObject stored = getJSONParametersByID(tx, *crypter_, ParameterTable::PolicyConfig, policy_id);
  vxjson::JSONObject loaded = vxjson::JSONObject::New();
  for (const auto& [package, on] : switches)
    if (const std::string key = configForPackage(package); !key.empty()) loaded.Set(key, on);
  vxjson::BoolMap missing_switches;
  for (const auto& [key, value] : stored) {
    const std::string package = packageForConfig(key);
    if (package.empty() || switches.Contains(package)) continue;
    const bool* on = value.bool_if();
    missing_switches.Set(package, on && *on);
    // A key that is no boolean is written back as the switch it gave.
    if (!on) loaded.Set(key, false);
  }
  if (!loaded.empty()) _addPolicyConfigByID(tx, policy_id, user, loaded);
  if (!missing_switches.empty()) addBoolParametersByID(tx, BoolTable::PolicyPkgs, policy_id, user, missing_switches);

  const vxjson::JSONObject config = getJSONParametersByID(tx, *crypter_, ParameterTable::PolicyConfig, policy_id);
  migratePolicyDefaultExceptions(tx, policy_id, config);

  // Values the metadata no longer knows (among them the fields of exporter
  // instances the policy does not list) are dropped; a policy without
  // metadata to judge by keeps them.
  bool beyond_defaults = false;
  for (const auto& [key, value] : config)
    if (!d.DefaultPolicyConfig.Contains(key)) {
      beyond_defaults = true;
      break;
    }
  if (beyond_defaults && d.PolicyMetadata) {
    const auto held_exporters = policyExporterMeta();
    const metadata::ExporterMetadata& exporters = *held_exporters;
    auto [known, rest] = metadata::Filter(*d.PolicyMetadata, &exporters, vxjson::JSONObject::New(), config);
    for (const auto& [key, value] : rest) deleteJSONParameterValue(tx, ParameterTable::PolicyConfig, policy_id, key);
    const vxjson::JSONValue* instances = known.Find("bro.exporters.instances");
    if (instances && instances->string_if() && !instances->string_if()->empty()) {
      vxjson::JSONObject supported = known.Copy();
      excludeUnsupportedDynamicExporters(tx, 0, supported);
      if (!(supported.Get("bro.exporters.instances") == *instances)) {
        _addPolicyConfigByID(tx, policy_id, user,
                             vxjson::JSONObject{{"bro.exporters.instances", supported.Get("bro.exporters.instances")}});
        // The fields of the instances dropped from the list go with them now
        // rather than at the next opening.
        for (const auto& [key, value] : known)
          if (!supported.Contains(key)) deleteJSONParameterValue(tx, ParameterTable::PolicyConfig, policy_id, key);
      }
    }
  }

  // Obsolete packages of the maker's own family go, with their "loaded"
  // keys (else the key would give the switch back at the next opening).
  // Without a built-in list no package can be called obsolete.
  std::set<std::string, std::less<>> builtin;
  for (const auto& p : d.PolicyPackagesMeta.Packages)
    if (p) builtin.insert(p->Name);
  for (const auto& [package, on] : getBoolParametersByID(tx, BoolTable::PolicyPkgs, policy_id)) {
    if (builtin.empty() || !package.starts_with("vantrel:") || builtin.contains(package)) continue;
    deleteBoolParameterValue(tx, BoolTable::PolicyPkgs, policy_id, package);
    if (const std::string key = configForPackage(package); !key.empty())
      deleteJSONParameterValue(tx, ParameterTable::PolicyConfig, policy_id, key);
  }

  checkPolicySensorSchema(tx, policy_id);
}

void SensorDB::migratePolicyDefaultExceptions(sql::SmarterTx& tx, int64_t policy_id,
                                              const vxjson::JSONObject& config) {
  const vxjson::JSONObject& defaults = policyDefaults().DefaultPolicyConfig;
  const int64_t global = getGlobalPolicyID(tx);
  const vxjson::JSONObject global_config = getPolicyConfigOrEmpty(tx, *crypter_, global);
  vxjson::JSONObject fresh;
  std::vector<domain::SensorIdent> sensors;
  if (policy_id == global) {
    fresh = MissingDefaults(defaults, global_config);
    if (fresh.empty()) return;
    // Only the sensors that no group policy of their own governs.
    for (auto& s : getSensorIdentsForGlobalGroup(tx))
      if (getSensorPolicyIDsByColumn(tx, SensorColumn::ID, s.ID).GroupPolicyID == 0) sensors.push_back(std::move(s));
  } else {
    fresh = MissingDefaults(defaults, config.Merge(global_config));
    if (fresh.empty()) return;
    sensors = getSensorIdentsByPolicyID(tx, policy_id);
  }
  std::vector<std::string> fresh_keys;
  for (const auto& [key, value] : fresh) fresh_keys.push_back(key);
  for (const auto& sensor : sensors) {
    // Only the new defaults' rows are read (and decrypted), not the whole
    // reported configuration.
    vxjson::JSONObject last =
        getJSONParameterValues(tx, *crypter_, ParameterTable::SensorLastKnownConfig, sensor.ID, fresh_keys);
    if (last.empty()) continue;
    for (const auto& [key, value] :
         getJSONParameterValues(tx, *crypter_, ParameterTable::SensorConfigExceptions, sensor.ID, fresh_keys))
      last.Remove(key);
    // What the sensor runs where it differs from the new default is pinned.
    auto [added, changed, removed] = fresh.Delta3(last);
    if (changed.empty()) continue;
    _addSensorExceptionsByID(tx, sensor.ID, std::string(kSystem), changed);
    tx.OnCommit([hook = auditAdded(), uid = sensor.UID, changed] {
      hook(uid, kNewPolicyProperties, changed);
    });
  }
}

void SensorDB::migratePolicyExceptions(sql::SmarterTx& tx) {
  const domain::DefaultMeta& d = policyDefaults();
  // Without the policy metadata nothing can be judged: every exception stays.
  if (!d.PolicyMetadata) return;
  std::vector<std::pair<domain::SensorIdent, Capabilities>> sensors;
  {
    sql::Rows rows = tx.Query(
        "SELECT ID, UID, IFNULL(HasZorpaPCAP, 0), IFNULL(HasSuricata, 0), IFNULL(HasYara, 0) FROM Sensor ORDER BY ID");
    while (rows.Next()) {
      domain::SensorIdent ident;
      Capabilities caps;
      if (auto st = rows.Scan(ident.ID, ident.UID, caps.zorpa_pcap, caps.suricata, caps.yara); !st)
        sql::RaiseError(st.error());
      sensors.emplace_back(std::move(ident), caps);
    }
    if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  }
  const auto stays = [&](const std::string& key, const Capabilities& caps) {
    if (key.starts_with("bro.exporters.") && key != "bro.exporters.dynamic.enable") return true;
    if (const metadata::ParamMetadata* p = d.PolicyMetadata->Find(key))
      return caps.zorpa_pcap || p->Controller.PropName() != "zorpapcap.enable";
    return Knows(d.CABundlePolicyMetadata, key) || Knows(d.InputPolicyMetadata, key) ||
           Knows(d.ResourceCollectionMetadata, key) || (caps.suricata && Knows(d.SuricataPolicyMetadata, key)) ||
           (caps.yara && Knows(d.YaraPolicyMetadata, key));
  };
  for (const auto& [sensor, caps] : sensors) {
    auto keys = CollectTexts(tx, "SELECT Key FROM SensorConfigExceptions WHERE ParentID = ? ORDER BY Key", {sensor.ID});
    if (!keys) sql::RaiseError(keys.error());
    std::vector<std::string> deleted;
    for (const auto& key : *keys) {
      if (stays(key, caps)) continue;
      deleteSensorExceptionValue(tx, sensor.ID, key);
      deleted.push_back(key);
    }
    if (deleted.empty()) continue;
    tx.OnCommit([hook = auditDeleted(), uid = sensor.UID, deleted = std::move(deleted)] {
      hook(uid, kCapabilitiesChanged, deleted);
    });
  }
}

void SensorDB::checkPolicySensorSchema(sql::DBAccess& access, int64_t policy_id) {
  const vxjson::Schema& builtin = policyDefaults().ZpcapJSONSchema;
  for (const auto& sensor : getSensorIdentsByPolicyID(access, policy_id)) {
    auto schema = getSensorZPCAPSchema(access, sensor.UID, 0);
    if (!schema) {
      logctl::Errorf("checkPolicySensorSchema failed to getSensorZPCAPSchema(%s): %v", sensor.UID, schema.error());
      sql::RaiseError(schema.error());
    }
    if (!schema->Schema) continue;
    // As the sensor's own report judges it, so that the two never disagree.
    const bool incompatible = !single_sensor_mode_.load() && !schema->Schema->Equals(builtin);
    if (incompatible == schema->Incompatible) continue;
    access.Exec("UPDATE Sensor SET ZorpaPCAPSchemaIncompatible=? WHERE UID=?", {incompatible, sensor.UID});
  }
}

}  // namespace tavrin::sensordb
