// An operator's values for a sensor: which of them become exceptions to
// the sensor's policies, and the desired configuration kept in step with
// them. Everything runs inside the caller's transaction and lock.

#include <set>

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/redact.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The level is tested before Splat runs, so the cost of rendering the whole object is paid only
// when debug logging is on.
void DebugSplat(const vxjson::JSONObject& values, std::string_view label) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v", vxjson::Splat(values, label));
}

using CollectionLookup = util::Result<std::vector<domain::FileCollectionData>> (*)(sql::DBAccess&, int64_t, int64_t);

}  // namespace

// Translates configuration keys into package switches. Keys with no package are skipped. A null
// only means no restriction; otherwise a key must also be found in that metadata.
vxjson::BoolMap SensorDB::loadedSwitchesOf(const vxjson::JSONObject& values,
                                           const metadata::ConfigMetadata* only) const {
  vxjson::BoolMap out;
  for (const auto& [key, value] : values) {
    const std::string package = packageForConfig(key);
    // This test comes before the type check, so a non-boolean value under a key outside only is
    // passed over here instead of raising an error.
    if (package.empty() || (only && !only->Find(key))) continue;
    const bool* on = value.bool_if();
    // The pointer is tested, not the boolean: null means the value has another type, while a
    // pointer to false is a valid request to switch the package off.
    if (!on) sql::RaiseError(util::Errorf("non-boolean value for package %q", package));
    out.Set(package, *on);
  }
  return out;
}

// Returns only the values that became exceptions, which can be fewer than were passed in. The
// desired configuration, the pruning and the desired packages all work from the full set of values
// instead.
vxjson::JSONObject SensorDB::updateSensorConfig(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                                const vxjson::JSONObject& values) {
  // Checked before anything is written, so that a bad switch leaves no
  // part of the change behind even where the caller would commit.
  const vxjson::BoolMap switches = loadedSwitchesOf(values, nullptr);
  vxjson::JSONObject written = _patchSensorExceptions(access, sensor_id, user, values);
  updateDesiredConfigByID(access, sensor_id, user, values);
  pruneExporterFilterInstancesByID(access, sensor_id, values);
  pruneDynamicExporterExceptionsByID(access, sensor_id, values);
  if (!switches.empty()) addDesiredPkgs(access, sensor_id, user, switches);
  return written;
}

// With at least one policy, metadata and the policies' collections decide which values become
// exceptions. With none, only existing exceptions can change: if current is {a:1} and values is
// {a:2, b:3}, the result is {a:2}.
vxjson::JSONObject SensorDB::_patchSensorExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                                    const vxjson::JSONObject& values) {
  logctl::Debugf("patchSensorExceptions");
  DebugSplat(values, "parameters");
  const domain::SensorPolicyIDs ids = getSensorPolicyIDsByColumn(access, SensorColumn::ID, sensor_id);
  const vxjson::JSONObject current =
      getJSONParametersByID(access, *crypter_, ParameterTable::SensorConfigExceptions, sensor_id);
  vxjson::JSONObject result = vxjson::JSONObject::New();
  // An ID of 0 stands for no policy. One nonzero ID is enough to enter this branch, so the other
  // may still be 0 in the calls below.
  if (ids.GroupPolicyID != 0 || ids.GlobalPolicyID != 0) {
    const domain::DefaultMeta& d = policyDefaults();
    // Limited to keys in the policy metadata, so a switch outside it adds no package exception
    // here, although updateSensorConfig still passes it on to the desired packages.
    const vxjson::BoolMap packages = loadedSwitchesOf(values, &MetadataOrEmpty(d.PolicyMetadata));
    if (!packages.empty()) _addSensorPkgExceptions(access, sensor_id, user, packages);

    // What the policies set, with the sensor's own exceptions over it: the
    // context in which exporter fields find their instance's type.
    const vxjson::JSONObject group = getPolicyConfigOrEmpty(access, *crypter_, ids.GroupPolicyID);
    // On a key set by both policies the global value replaces the group's, since Merge lets its
    // argument win.
    vxjson::JSONObject base = group.Merge(getPolicyConfigOrEmpty(access, *crypter_, ids.GlobalPolicyID));
    // The merge above keeps just one policy's instance lists, so the group's instances and
    // disabled entries are added back. Otherwise fields of exporters defined only by the group
    // would lack their instance's type.
    metadata::AddInstances(base, group.AsString("bro.exporters.instances"), group.AsString("bro.exporters.disabled"));
    base = base.Merge(current);

    // The holder stays in scope because the reference below, and the lambda that captures it, use
    // the object it holds.
    const auto held_exporters = policyExporterMeta();
    const metadata::ExporterMetadata& exporters = *held_exporters;
    // Captures base by reference, so base must be complete before the first call.
    const auto kept = [&](const metadata::ConfigMetadataPtr& md) {
      return metadata::Filter(MetadataOrEmpty(md), &exporters, base, values).first;
    };
    result = kept(d.PolicyMetadata);
    // Each merge step takes the result so far as its kept argument, so the general policy keys
    // must be filtered first: a collection key already in the result is admitted even when no
    // collection is found.
    result = mergeCABundleExceptions(access, sensor_id, result, kept(d.CABundlePolicyMetadata));
    result = mergeInputExceptions(access, sensor_id, result, kept(d.InputPolicyMetadata));
    result = mergeResourceExceptions(access, sensor_id, result, kept(d.ResourceCollectionMetadata));
    // These two sets are merged without a collection lookup; passing the metadata filter is
    // enough.
    result = result.Merge(kept(d.SuricataPolicyMetadata)).Merge(kept(d.YaraPolicyMetadata));
    DebugSplat(result, "policyMeta.Filter(parameters)");
  } else {
    for (const auto& [key, value] : values)
      if (current.Contains(key)) result.Set(key, value);
    DebugSplat(result, "util.Filter(currExceptionsNames, parameters)");
    // A "loaded" exception and its package exception are one setting: the
    // package side follows here as it does for a sensor with policies.
    const vxjson::BoolMap packages = loadedSwitchesOf(result, nullptr);
    if (!packages.empty()) _addSensorPkgExceptions(access, sensor_id, user, packages);
  }
  _addSensorExceptionsByID(access, sensor_id, user, result);
  return result;
}

namespace {

// The body the three collection types share: parameters of a collection
// type are exceptions only when the policies reference a collection of
// that type (with or without delivered files).
vxjson::JSONObject MergeCollectionExceptions(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& kept,
                                             const vxjson::JSONObject& collection_values, CollectionLookup lookup,
                                             std::string_view none_message) {
  // With no collection values there is nothing to admit, so both database reads are skipped.
  if (collection_values.empty()) return kept;
  const domain::SensorPolicyIDs ids = getSensorPolicyIDsByColumn(access, SensorColumn::ID, sensor_id);
  vxjson::JSONObject admitted = collection_values;
  // The lookup takes the global ID before the group ID. Both are int64_t, so the compiler would
  // not notice a swap. ErrNoRows is the one error treated as an answer; others are raised.
  if (auto rows = lookup(access, ids.GlobalPolicyID, ids.GroupPolicyID); !rows) {
    if (!rows.error().Is(sql::ErrNoRows)) sql::RaiseError(rows.error());
    logctl::Debugf(none_message, sensor_id);
    // Without a collection, only keys already kept get through. For kept {a:1} and collection
    // values {a:2, b:3} the merged result is {a:2}; with a collection it is {a:2, b:3}.
    admitted = vxjson::JSONObject::New();
    for (const auto& [key, value] : collection_values)
      if (kept.Contains(key)) admitted.Set(key, value);
  }
  return kept.Merge(admitted);
}

}  // namespace

vxjson::JSONObject SensorDB::mergeCABundleExceptions(sql::DBAccess& access, int64_t sensor_id,
                                                     const vxjson::JSONObject& kept,
                                                     const vxjson::JSONObject& collection_values) {
  return MergeCollectionExceptions(access, sensor_id, kept, collection_values, &getCABundleCollectionSourcesFromPolicy,
                                   "no CA Bundle collection found for sensor ID %d");
}

vxjson::JSONObject SensorDB::mergeInputExceptions(sql::DBAccess& access, int64_t sensor_id,
                                                  const vxjson::JSONObject& kept,
                                                  const vxjson::JSONObject& collection_values) {
  return MergeCollectionExceptions(access, sensor_id, kept, collection_values, &getInputCollectionSourcesFromPolicy,
                                   "no input collection found for sensor ID %d");
}

// Runs last of the three collection merges, so kept already carries the CA bundle and input keys
// admitted before it.
vxjson::JSONObject SensorDB::mergeResourceExceptions(sql::DBAccess& access, int64_t sensor_id,
                                                     const vxjson::JSONObject& kept,
                                                     const vxjson::JSONObject& collection_values) {
  return MergeCollectionExceptions(access, sensor_id, kept, collection_values, &getResourceCollectionSourcesFromPolicy,
                                   "no resource collection found for sensor ID %d");
}

// Rebuilds the desired configuration from the stored one plus the new values. It takes values
// whether or not they became exceptions, and reads everything it needs before the single write at
// the end.
void SensorDB::updateDesiredConfigByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                       const vxjson::JSONObject& values) {
  DebugSplat(values, "updateDesiredConfigByID");
  const domain::ConfigMetadataPtr md = getSensorMetadataByID(access, sensor_id, false);
  auto exporters = getSensorExporterMetaByColumn(access, SensorColumn::ID, sensor_id);
  if (!exporters) sql::RaiseError(exporters.error());
  const vxjson::JSONObject last =
      getJSONParametersByID(access, *crypter_, ParameterTable::SensorLastKnownConfig, sensor_id);
  // New values win over stored ones: stored {a:1, b:2} with values {b:3} gives the candidate {a:1,
  // b:3}.
  const vxjson::JSONObject candidate =
      getJSONParametersByID(access, *crypter_, ParameterTable::SensorDesiredConfig, sensor_id).Merge(values);
  // Only what the sensor knows and has switched on, and no keys of
  // exporter instances the result does not list.
  const vxjson::JSONObject enabled = metadata::FilterByControllers(*md, exporters->get(), candidate, last);
  // Works on the output of the controller filter, so instance keys are judged against what is left
  // after that step.
  const vxjson::JSONObject result = metadata::FilterInstances(md.get(), vxjson::JSONObject::New(), enabled).first;
  // The result is a full configuration, not a change set, so stored keys that either filter
  // dropped are left out too, even if this call did not touch them.
  replaceDesiredConfigByID(access, *crypter_, sensor_id, user, result);
}

}  // namespace tavrin::sensordb
