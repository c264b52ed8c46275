// Zeek package switches of policies and sensors: a sensor's intended
// switches, the package exceptions that reported or submitted switches
// become, and a policy's own switches. Each package switch has a twin, the
// boolean configuration key of its "loaded" switch; every writer of one
// side writes the other.

#include <set>

#include "domain/defaultmeta.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// Lays `over` on top of `onto`: shared keys take the value of `over`, keys found only in `onto`
// stay. {a on, b on} overlaid with {a off} gives {a off, b on}, so callers must apply their layers
// weakest first.
void Overlay(vxjson::BoolMap& onto, const vxjson::BoolMap& over) {
  for (const auto& [key, on] : over) onto.Set(key, on);
}

// The bundle that governs a sensor with these policies: the global
// policy's, else the group policy's.
std::optional<int64_t> GoverningBundle(sql::DBAccess& access, const domain::SensorPolicyIDs& ids) {
  // An ID of 0 means the sensor has no such policy. A global policy without a bundle does not end
  // the search: the group policy's bundle is tried next.
  if (ids.GlobalPolicyID != 0)
    if (auto bundle = getPolicyBundleID(access, ids.GlobalPolicyID)) return bundle;
  if (ids.GroupPolicyID != 0) return getPolicyBundleID(access, ids.GroupPolicyID);
  return std::nullopt;
}

// Raises when the stored list cannot be read, so that a broken bundle aborts the caller's work
// instead of passing for one without packages.
std::vector<std::string> BundlePackages(sql::DBAccess& access, int64_t bundle_id) {
  auto names = getBundlePackageNames(access, bundle_id);
  if (!names) sql::RaiseError(names.error());
  return *std::move(names);
}

// The level is checked first so that the text of the switches is built only when it will be
// logged.
void LogSwitches(std::string_view label, const vxjson::BoolMap& switches) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v %v", label, vxjson::Splat(switches, "parameters"));
}

}  // namespace

// The hook in the options, when set, replaces the built-in defaults. Callers get a reference, so
// what the hook returns has to outlive their use of it.
const domain::DefaultMeta& SensorDB::policyDefaults() const {
  return options_.policy_defaults ? options_.policy_defaults() : domain::Defaults();
}

// Merges into the stored desired switches: keys absent from `switches` stay, and outdated package
// names are stored under their current ones. The "loaded" twins are left to the caller.
void addDesiredPkgs(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                    const vxjson::BoolMap& switches) {
  addBoolParametersByID(access, BoolTable::SensorDesiredPkgs, sensor_id, user, PkgsToNewNames(switches));
}

// Stores the exceptions alone. _patchPkgExceptions, which calls it, filters the switches and
// writes their twins beforehand.
void _addSensorPkgExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                             const vxjson::BoolMap& switches) {
  LogSwitches("addSensorPkgExceptions", switches);
  addBoolParametersByID(access, BoolTable::SensorPkgExceptions, sensor_id, user, PkgsToNewNames(switches));
}

// Builds the result from the weakest layer to the strongest: desired switches, the bundle's
// packages as off, group policy, global policy, the sensor's exceptions. With p1 desired on and a
// bundle of p1 and p2, both end up off unless a later layer switches them on.
vxjson::BoolMap SensorDB::getIntendedPkgs(sql::DBAccess& access, int64_t sensor_id) {
  vxjson::BoolMap out = getBoolParametersByID(access, BoolTable::SensorDesiredPkgs, sensor_id);
  const domain::SensorPolicyIDs ids = getSensorPolicyIDsByColumn(access, SensorColumn::ID, sensor_id);
  // Without any policy the desired switches are the whole answer; stored exceptions are not
  // consulted.
  if (ids.GroupPolicyID == 0 && ids.GlobalPolicyID == 0) return out;
  // A bundle's package runs only where a policy or exception says so.
  if (const auto bundle = GoverningBundle(access, ids))
    for (const auto& name : BundlePackages(access, *bundle)) out.Set(name, false);
  vxjson::BoolMap policies;
  if (ids.GroupPolicyID != 0) policies = getBoolParametersByID(access, BoolTable::PolicyPkgs, ids.GroupPolicyID);
  if (ids.GlobalPolicyID != 0)
    Overlay(policies, getBoolParametersByID(access, BoolTable::PolicyPkgs, ids.GlobalPolicyID));
  Overlay(out, policies);
  Overlay(out, getBoolParametersByID(access, BoolTable::SensorPkgExceptions, sensor_id));
  return out;
}

// Records as exceptions those of the given switches that the sensor may deviate in, together with
// their twins. Switches that fail the filter are dropped here without an error; updateSensorPkgs
// still keeps them as desired ones.
void SensorDB::_patchPkgExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const vxjson::BoolMap& switches) {
  LogSwitches("patchPkgExceptions", switches);
  const vxjson::BoolMap given = PkgsToNewNames(switches);
  const domain::SensorPolicyIDs ids = getSensorPolicyIDsByColumn(access, SensorColumn::ID, sensor_id);
  vxjson::BoolMap exceptions;
  if (ids.GroupPolicyID != 0 || ids.GlobalPolicyID != 0) {
    // Only a package the policies manage can deviate from them.
    std::set<std::string, std::less<>> managed;
    // Just the names count here and below: a package that a default or a policy switches off is
    // managed as well.
    for (const auto& [key, on] : policyDefaults().DefaultPolicyPackages) managed.insert(key);
    for (int64_t policy : {ids.GroupPolicyID, ids.GlobalPolicyID}) {
      if (policy == 0) continue;
      for (const auto& [key, on] : getBoolParametersByID(access, BoolTable::PolicyPkgs, policy)) managed.insert(key);
    }
    if (const auto bundle = GoverningBundle(access, ids))
      for (auto& name : BundlePackages(access, *bundle)) managed.insert(std::move(name));
    for (const auto& [key, on] : given)
      if (managed.contains(key)) exceptions.Set(key, on);
  } else {
    // With no policy to deviate from, no new exception is made; those already stored follow the
    // given value.
    const vxjson::BoolMap current = getBoolParametersByID(access, BoolTable::SensorPkgExceptions, sensor_id);
    for (const auto& [key, on] : given)
      if (current.Contains(key)) exceptions.Set(key, on);
  }
  const metadata::ConfigMetadataPtr& policy_md = policyDefaults().PolicyMetadata;
  vxjson::JSONObject twins = vxjson::JSONObject::New();
  for (const auto& [package, on] : exceptions) {
    const std::string key = configForPackage(package);
    // An exception's twin is written only if the package has a configuration key and the policy
    // metadata knows that key. The package exception itself is stored either way.
    if (key.empty() || !policy_md || policy_md->Find(key) == nullptr) continue;
    const vxjson::JSONObject stored =
        getJSONParameterValue(access, *crypter_, ParameterTable::SensorConfigExceptions, sensor_id, key);
    const vxjson::JSONValue* current = stored.Find(key);
    // A twin that already holds this boolean is left out, so a repeated report skips the write
    // below, which would read all of the sensor's configuration exceptions. A stored value that is
    // not boolean is replaced.
    if (current && current->bool_if() && *current->bool_if() == on) continue;
    twins.Set(key, on);
  }
  if (!twins.empty()) _addSensorExceptionsByID(access, sensor_id, user, twins);
  _addSensorPkgExceptions(access, sensor_id, user, exceptions);
}

// Applies switches to both sides of the sensor: as exceptions where its policies allow them, and
// as desired values for every package given, managed or not.
void SensorDB::updateSensorPkgs(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                const vxjson::BoolMap& switches) {
  LogSwitches("updateSensorPkgs", switches);
  _patchPkgExceptions(access, sensor_id, user, switches);
  addDesiredPkgs(access, sensor_id, user, switches);
  vxjson::JSONObject loaded = vxjson::JSONObject::New();
  // Renaming comes first because the twin's key is looked up by the current package name. Unlike
  // for exceptions, the policy metadata is not asked.
  for (const auto& [package, on] : PkgsToNewNames(switches))
    if (const std::string key = configForPackage(package); !key.empty()) loaded.Set(key, on);
  addDesiredConfigByID(access, sensor_id, user, loaded);
}

// Merges into the policy's switches; packages not named stay as they are. Names are stored as
// given, without the renaming that sensor switches get.
void SensorDB::addPolicyPkgs(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                             const vxjson::BoolMap& switches) {
  addBoolParametersByID(access, BoolTable::PolicyPkgs, policy_id, user, switches);
  vxjson::JSONObject loaded = vxjson::JSONObject::New();
  for (const auto& [package, on] : switches)
    if (const std::string key = configForPackage(package); !key.empty()) loaded.Set(key, on);
  // _addPolicyConfigByID calls updatePropHistory before anything else, so it is not called when no
  // package has a twin.
  if (!loaded.empty()) _addPolicyConfigByID(access, policy_id, user, loaded);
}

// Treats `changes` as a patch: null removes a package and its twin, a boolean sets both, and
// packages not named are untouched. Removals run at once while the values to set are gathered for
// one write at the end.
void SensorDB::reconcilePolicyPkgs(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                                   const vxjson::JSONObject& changes) {
  vxjson::BoolMap set;
  for (const auto& [package, value] : changes) {
    if (value.IsNull()) {
      deleteBoolParameterValue(access, BoolTable::PolicyPkgs, policy_id, package);
      if (const std::string key = configForPackage(package); !key.empty())
        deleteJSONParameterValue(access, ParameterTable::PolicyConfig, policy_id, key);
      continue;
    }
    const bool* on = value.bool_if();
    // Removals of earlier entries may already have run by now, so the caller needs a transaction
    // that is rolled back on this error.
    if (!on) sql::RaiseError(util::Errorf("non-boolean value for package %q", package));
    set.Set(package, *on);
  }
  if (!set.empty()) addPolicyPkgs(access, policy_id, user, set);
}

}  // namespace tavrin::sensordb
