/*
 * Works out what has to change on a sensor to bring it to its desired state.
 * calculateConfigurationDelta compares the live configuration, packages and login banner with the
 * stored wishes and fills one SensorDelta, and calculateTenantBagDelta does the same for the
 * Suricata tenants. The three CalculateDeltaFor functions answer narrower questions for a sensor,
 * a group or a policy, from configuration values alone. Results are returned rather than pushed,
 * but the bundle decision can also write to the database.
 */
#include "sensorapi/configuration/delta.h"

#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "sensordb/sensordb.h"
#include "sensorapi/configuration/limits.h"
#include "sensorapi/configuration/pkginfo.h"

namespace tavrin::sensorapi::configuration {
namespace {

// A missing key and a value that is not a bool both count as false.
bool IsTrue(const JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = o.Find(key);
  return v && v->bool_if() && *v->bool_if();
}

bool IsEmptyText(const vxjson::JSONValue& v) { return v.string_if() && v.string_if()->empty(); }

bool HasAnyPrefix(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// The desired state without the controllers of capabilities the sensor
// lacks (when desired on).
JSONObject PrepareDesired(std::optional<JSONObject> read, const domain::SensorCapabilities& caps) {
  // A failed read counts as an empty desired state. Below, a controller is dropped only when it is
  // desired true; one desired false stays, so switching a feature off still reaches a sensor that
  // lacks it.
  JSONObject desired = read.value_or(JSONObject::New()).Copy();
  if (caps)
    for (const auto& [name, feature] : *caps)
      if (!feature.Supported && !feature.Controller.empty() && IsTrue(desired, feature.Controller))
        desired.Remove(feature.Controller);
  return desired;
}

// Sets at most one of deleteCurrentBundle, fetchCustomerBundle and bundleToSync. The policy's
// bundle comes first; a direct bundle counts only when no policy applies. With bundle id 0 and
// group policy 5, for example, the direct bundle is not looked up and custom packages on the
// sensor are marked for deletion. `live` may gain the packages of the bundle to sync, so the
// caller must compare packages afterwards.
void BundleDecision(const DeltaSources& s, ConnectionProperties& c, const domain::SensorPolicyIDs& policies,
                    BoolMap& live, SensorDelta& d) {
  const std::string& uid = c.RemoteIdentity;
  const int64_t policy_bundle = s.db->GetSensorBundleID(uid).value_or(0);
  logctl::Debugf("sensor %v will adopt zeek bundle id %v", uid, policy_bundle);
  // Without a package list nobody can tell whether custom packages are installed, so no bundle
  // action is chosen.
  if (!c.LivePackagesQueryStatus || !c.LivePkgInfo) {
    logctl::Warnf("failed to determine installed packages due to package query status failure on sensor: %v", uid);
    return;
  }
  InstalledPackageInfo info;
  info.AddPackages(*c.LivePkgInfo);
  logctl::Debugf("sensor %v is assigned bundle id %v. sensor has install info: %v", uid, policy_bundle, info.String());
  const bool has_policy = policies.GroupPolicyID != 0 || policies.GlobalPolicyID != 0;
  if (policy_bundle == 0 && has_policy) {
    logctl::Debugf("Sensor will delete current bundle: %v", uid);
    if (info.HasCustomPackages()) d.deleteCurrentBundle = true;
    return;
  }
  int64_t id = policy_bundle;
  if (id == 0) {
    const int64_t direct = s.db->GetSensorDirectBundleID(c.SensorDatabaseID);
    logctl::Debugf("Sensor will use direct bundle id: %v", direct);
    if (direct != 0) id = direct;
  }
  if (id == 0) {
    // No bundle is assigned at all. Under explicit control the sensor's custom packages have to
    // go; otherwise they are taken over from the sensor. Without custom packages neither flag is
    // set.
    if (s.db->IsBundleExplicitlyTavrinControlled(uid)) {
      logctl::Debugf("Sensor will delete bundle: %v", uid);
      if (info.HasCustomPackages()) d.deleteCurrentBundle = true;
    } else {
      logctl::Debugf("Sensor will reload bundle: %v", uid);
      if (info.HasCustomPackages()) d.fetchCustomerBundle = true;
    }
    return;
  }
  // Without a bundle source each id counts as unknown: the error is logged and the sensor keeps
  // its packages.
  auto bundle = s.bundles ? s.bundles->Get(id) : std::nullopt;
  if (!bundle) {
    logctl::Errorf("Failed to find bundle metadata for id %v from sensor: %v", id, uid);
    return;
  }
  if (info.HasAllCustomPackagesInstalled(&*bundle)) return;
  const bool controlled = s.db->IsBundleExplicitlyTavrinControlled(uid);
  const bool single = globals::SingleSensorMode();
  // In single-sensor mode the sensor's own state wins over a bundle that is not explicitly
  // controlled: having no custom packages clears the direct assignment in the database instead of
  // pushing the bundle.
  if (!info.HasCustomPackages() && !controlled && single) {
    if (auto st = s.db->UnconfigureSensorDirectBundleByUID(uid); !st)
      logctl::Errorf("unable to update sensor: %v, err: %v", uid, st.error());
  } else if (info.HasCustomPackages() &&
             (bundle->Name == std::string(brobundle::kImportedPrefix) + uid || (!controlled && single))) {
    // The custom packages on the sensor win over a bundle imported from this same sensor,
    // recognised by prefix plus uid, and in single-sensor mode over one not explicitly controlled.
    // They are fetched, not overwritten.
    logctl::Debugf("sensor bundle %v is self-assigned and needs sync", bundle->Name);
    d.fetchCustomerBundle = true;
  } else {
    logctl::Debugf("sensor needs bundle sync. name: %v", bundle->Name);
    // The bundle's packages are entered as on, since FilterPkgsToSendToSensor walks only `live`. A
    // new package desired off then differs from its entry and lands in pkgsDelta; one desired on
    // matches and is not sent.
    if (bundle->Metadata)
      for (const auto& [name, pkg] : bundle->Metadata->Packages)
        if (!live.Contains(name)) live.Set(name, true);
    d.bundleToSync = *std::move(bundle);
  }
}

}  // namespace

std::optional<JSONObject> getDesiredStateForSensor(domain::ConfigManagerRepo& db, int64_t sensor_id) {
  auto desired = db.GetSensorDesiredConfig(sensor_id);
  if (!desired) {
    logctl::Errorf("GetDesiredStateForSensor failed to GetSensorDesiredConfig(%d): %v", sensor_id, desired.error());
    return std::nullopt;
  }
  return *std::move(desired);
}

// Keeps the names found in both maps, with the desired value, and leaves out packages that have
// configuration of their own. Live {a: on, b: on} and desired {a: off, c: on} give {a: off}. Equal
// values are kept too; the caller drops them.
BoolMap FilterPkgsToSendToSensor(domain::ConfigManagerRepo& db, const BoolMap& live, const BoolMap& desired) {
  BoolMap out;
  for (const auto& [name, on] : live) {
    if (!db.GetConfigForPackage(name).empty()) continue;
    if (auto want = desired.Get(name)) out.Set(name, *want);
  }
  return out;
}

// A failed read of the desired configuration is only logged and the work goes on with an empty
// one, while a failed read of the desired packages fails the whole delta.
util::Result<SensorDelta> calculateConfigurationDelta(const DeltaSources& s, ConnectionProperties& c) {
  logctl::Debugf("calculateConfigurationDelta %v", c.RemoteIdentity);
  const domain::SensorPolicyIDs policies = s.db->GetSensorPolicyIDs(c.RemoteIdentity);
  std::optional<JSONObject> read;
  if (auto got = DesiredConfigOf(c, *s.db)) {
    read = *std::move(got);
  } else {
    logctl::Errorf("GetDesiredStateForSensor failed to GetSensorDesiredConfig(%d): %v", c.SensorDatabaseID,
                   got.error());
  }
  JSONObject desired = PrepareDesired(std::move(read), c.Capabilities);
  // An instance list that is no text lists nothing, and the read dropped
  // every instance's keys by it: no delta is made from that.
  if (const vxjson::JSONValue* list = desired.Find("bro.exporters.instances"); list && !list->IsString())
    return util::Fail(util::Errorf("bro.exporters.instances of sensor %d is not a text", c.SensorDatabaseID));
  // The filter needs the sensor's metadata; while either kind is still marked as needed, the
  // desired keys go on unfiltered.
  if (!c.metadataNeeded && !c.exporterMetaNeeded && c.metadata)
    desired = metadata::FilterByControllers(*c.metadata, c.exporterMeta.get(), desired, c.LiveConfiguration);
  // Removed before the comparison, so these keys cannot show up as added or changed. If the sensor
  // has them, they land in `removed`, which is ignored below except for tenant rules files.
  desired.Remove(kExcludedInputFileParam);
  if (!c.zpcapGCSKeySupported) desired.Remove("gcs-key-file-id");

  auto [added, changed, removed] = c.LiveConfiguration.Delta3(desired);
  SensorDelta d;
  JSONObject::Rep additions;
  for (const auto& [key, value] : added) {
    // An empty file id the sensor does not have would clear nothing. An id that becomes empty on
    // the sensor's side of the comparison is a change, not an addition, and is kept.
    if (HasAnyPrefix(key, {"ca-bundle-file-id.", "input-file-id.", "resource-file-id.", "suricata-tenant-rules-file-id."}) &&
        IsEmptyText(value))
      continue;
    // Holds back additions only: changed values of keys the sensor already has still go out while
    // the service is not running.
    if (!c.suricataIsRunning && key.starts_with("suricata")) {
      logctl::Infof("Deleting suricata addition %s =>  %v", key, value);
      continue;
    }
    if (!c.yaraIsRunning && key == "yara-file-id") {
      logctl::Infof("Deleting yara file addition %s => %v", key, value);
      continue;
    }
    additions.emplace_back(key, value);
  }
  JSONObject changes = changed.Copy();
  // A tenant rules file that is no longer desired must be cleared explicitly. If the sensor has
  // "suricata-tenant-rules-file-id.7" set to "abc" and the desired state lacks the key, the change
  // sets it to "". One already empty is skipped, or it would be sent again each time.
  for (const auto& [key, value] : removed)
    if (key.starts_with("suricata-tenant-rules-file-id.") && !IsEmptyText(value)) changes.Set(key, "");
  d.configChanges = std::move(changes);
  d.configAdditions = JSONObject::FromEntries(std::move(additions));

  // Live names are brought to the new naming first, as they are matched by name with the bundle's
  // and the desired packages.
  BoolMap live = sensordb::PkgsToNewNames(c.livePkgs);
  BundleDecision(s, c, policies, live, d);
  auto wanted = s.db->GetSensorDesiredPkgs(c.SensorDatabaseID);
  if (!wanted) return util::Fail(wanted.error());
  for (const auto& [name, on] : FilterPkgsToSendToSensor(*s.db, live, *wanted))
    if (live.Get(name) != on) d.pkgsDelta.Set(name, on);

  // An unset banner falls back to the default, while one set to empty text stays empty and is not
  // synced. The line end is added before comparing: "Hello" becomes "Hello" plus a newline and
  // matches a sensor that reports it so.
  const std::string unescaped = jsonUnescape(s.banner.text.value_or(std::string(kDefaultBannerText)));
  std::string text = unescaped;
  if (!text.empty() && text.back() != '\n') text += '\n';
  const bool differs = c.driver && c.driver->SupportsBanner() && text != c.LoginBannerText;
  d.shouldSyncBanner = differs && s.banner.enable && !unescaped.empty();
  d.loginBannerText = std::move(text);
  return d;
}

// Three answers besides an error: no value means leave the sensor alone, a filled bag is to be
// pushed, and a default-made bag tells the caller to remove the one on the sensor.
util::Result<std::optional<domain::TenantBag>> calculateTenantBagDelta(domain::ConfigManagerRepo& db,
                                                                        const ConnectionProperties& c) {
  const std::string& uid = c.RemoteIdentity;
  logctl::Debugf("calculating tenant bag delta for sensor %s", uid);
  if (!c.suricataTenantsSupported || !c.suricataTenantsQueryStatus) {
    logctl::Debugf("skipping tenant bag for sensor %s because it is not supported or the query failed", uid);
    return std::optional<domain::TenantBag>();
  }
  const domain::SensorPolicyIDs p = db.GetSensorPolicyIDs(uid);
  if (p.GroupPolicyID == 0 && p.GlobalPolicyID == 0) {
    logctl::Debugf("skipping tenant bag for sensor %s because sensor has no policy", uid);
    return std::optional<domain::TenantBag>();
  }
  const std::vector<domain::Loader> loaders = {domain::LoadSensorPolicy, domain::LoadSuricataPolicy};
  int64_t policy = p.GlobalPolicyID;
  std::vector<domain::SuricataTenant> tenants;
  if (policy != 0) {
    auto t = db.GetSuricataTenantsByPolicyID(policy, loaders);
    if (!t) return util::Fail(util::Errorf("loading suricata tenants for global policy %d => %w", policy, t.error()));
    tenants = *std::move(t);
  }
  // The group policy is asked only when the global one gave no tenants. `policy` follows the one
  // in use, so later messages name the right id.
  if (tenants.empty()) {
    policy = p.GroupPolicyID;
    auto t = db.GetSuricataTenantsByPolicyID(policy, loaders);
    if (!t) return util::Fail(util::Errorf("loading suricata tenants for policy %d => %w", policy, t.error()));
    tenants = *std::move(t);
  }
  // The first tenant speaks for all, since they were loaded by one policy id. A policy that was
  // not loaded counts as VLAN support being off.
  if (!tenants.empty() && tenants.front().SensorPolicy && tenants.front().SensorPolicy->EnableSuricataVLAN) {
    auto bag = db.ToTenantBag(tenants);
    if (!bag) return util::Fail(util::Errorf("building tenant bag for policy %d => %w", policy, bag.error()));
    // The same generator id means the sensor already holds this bag.
    if (bag->GeneratorID == c.suricataTenantsGenID) return std::optional<domain::TenantBag>();
    return std::optional<domain::TenantBag>(*std::move(bag));
  }
  const std::string removal = c.suricataTenantsGenID.empty() ? "" : ", existing tenant bag will be removed";
  if (!tenants.empty()) logctl::Infof("suricata vlan support is disabled for policy %d%s", policy, removal);
  else logctl::Infof("suricata tenants are empty for policy %d%s", policy, removal);
  if (c.suricataTenantsGenID.empty()) return std::optional<domain::TenantBag>();
  return std::optional<domain::TenantBag>(domain::TenantBag{});
}

// Simpler than calculateConfigurationDelta: no filter by metadata or running services, and added
// and changed values share one object. Keys found only on the sensor are not reported. A sensor
// that is not found leaves the capabilities unset.
JSONObject CalculateDeltaForSensor(domain::ConfigManagerRepo& db, int64_t sensor_id, const JSONObject& live) {
  domain::SensorCapabilities caps;
  if (auto sensor = db.GetSensorByID(sensor_id)) caps = sensor->Capabilities;
  JSONObject desired = PrepareDesired(getDesiredStateForSensor(db, sensor_id), caps);
  desired.Remove(kExcludedInputFileParam);
  auto [added, changed, removed] = live.Delta3(desired);
  JSONObject::Rep out;
  for (const auto& [key, value] : added) {
    if (HasAnyPrefix(key, {"ca-bundle-file-id.", "input-file-id.", "suricata-tenant-rules-file-id."}) &&
        IsEmptyText(value))
      continue;
    out.emplace_back(key, value);
  }
  for (const auto& [key, value] : changed) out.emplace_back(key, value);
  return JSONObject::FromEntries(std::move(out));
}

// Without a policy id the delta is empty, whatever the group has now. A policy that cannot be read
// is treated as one without settings.
JSONObject CalculateDeltaForGroup(domain::ConfigManagerRepo& db, int64_t group_id, std::optional<int64_t> policy_id) {
  JSONObject current = db.GetGroupConfigByID(group_id).value_or(JSONObject::New());
  if (!policy_id) return JSONObject::New();
  auto next = db.GetPolicyConfigurationByID(*policy_id);
  if (!next) {
    logctl::Errorf("CalculateDeltaForGroup failed to GetPolicyConfigurationByID(%d): %v", *policy_id, next.error());
    return current.Delta(JSONObject::New());
  }
  return current.Delta(*next);
}

// Splits the difference in two: the values that are set, and the names of keys whose difference is
// null. If the stored policy cannot be read, `config` is compared with an empty object.
std::pair<JSONObject, std::vector<std::string>> CalculateDeltaForPolicy(domain::ConfigManagerRepo& db,
                                                                         int64_t policy_id, const JSONObject& config) {
  JSONObject stored = JSONObject::New();
  if (auto s = db.GetPolicyConfigurationByID(policy_id)) stored = *std::move(s);
  else logctl::Errorf("CalculateDeltaForPolicy failed to GetPolicyConfigurationByID(%d): %v", policy_id, s.error());
  JSONObject diff = stored.Delta(config);
  std::vector<std::string> nulls;
  JSONObject::Rep kept;
  for (const auto& [key, value] : diff) {
    if (value.IsNull()) nulls.push_back(key);
    else kept.emplace_back(key, value);
  }
  return {JSONObject::FromEntries(std::move(kept)), nulls};
}

}  // namespace tavrin::sensorapi::configuration
