// Renamed parameters and packages: the conversions between the names a
// sensor release uses and the current ones the store keeps.

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

std::string Text(const vxjson::JSONValue& v) { return vxjson::MustEncode(v); }

}  // namespace

vxjson::JSONObject ConfigToNewNames(const vxjson::JSONObject& config) {
  std::optional<vxjson::JSONObject> out;
  for (const auto& [old_key, new_key] : metadata::NameChanges()) {
    const vxjson::JSONValue* old_value = config.Find(old_key);
    if (!old_value) continue;
    if (!out) out = config.Copy();
    out->Remove(old_key);
    if (out->Contains(new_key)) {
      logctl::Warnf("both old (%s: %v) and new (%s: %v) properties found", old_key, Text(*old_value), new_key,
                    Text(config.Get(new_key)));
      continue;
    }
    out->Set(new_key, *old_value);
  }
  return out ? *std::move(out) : config;
}

vxjson::BoolMap PkgsToNewNames(const vxjson::BoolMap& switches) {
  std::optional<vxjson::BoolMap> out;
  for (const auto& [old_key, new_key] : metadata::PkgNameChanges()) {
    const auto old_value = switches.Get(old_key);
    if (!old_value) continue;
    if (!out) out = switches;
    out->Remove(old_key);
    if (const auto new_value = switches.Get(new_key)) {
      logctl::Warnf("both old (%s: %v) and new (%s: %v) packages found", old_key, *old_value, new_key, *new_value);
      continue;
    }
    out->Set(new_key, *old_value);
  }
  return out ? *std::move(out) : switches;
}

vxjson::JSONObject ConfigToOldNames(SensorDB& db, const vxjson::JSONObject& changes,
                                    const vxjson::JSONObject& raw_live) {
  vxjson::JSONObject out = changes.Copy();
  for (const auto& [old_key, new_key] : metadata::NameChanges()) {
    const vxjson::JSONValue* new_value = changes.Find(new_key);
    if (!new_value || !raw_live.Contains(old_key)) continue;
    out.Remove(new_key);
    if (out.Contains(old_key))
      logctl::Warnf("both old (%s: %v) and new (%s: %v) properties found", old_key, Text(changes.Get(old_key)), new_key,
                    Text(*new_value));
    // The value under the current name is the one meant.
    out.Set(old_key, *new_value);
  }
  // A "loaded" switch of a package the sensor lists goes out only when the
  // sensor itself has that switch.
  for (const auto& [key, value] : raw_live) {
    const std::string loaded = db.GetConfigForPackage(key);
    if (!loaded.empty() && !raw_live.Contains(loaded)) out.Remove(loaded);
  }
  return out;
}

vxjson::BoolMap PkgsToOldNames(SensorDB& db, const vxjson::BoolMap& switches, const vxjson::BoolMap& live) {
  vxjson::BoolMap out = switches;
  for (const auto& [old_key, new_key] : metadata::PkgNameChanges()) {
    const auto new_value = switches.Get(new_key);
    if (!new_value || !live.Contains(old_key)) continue;
    out.Remove(new_key);
    if (const auto old_value = switches.Get(old_key)) {
      logctl::Warnf("both old (%s: %v) and new (%s: %v) packages found", old_key, *old_value, new_key, *new_value);
      continue;
    }
    out.Set(old_key, *new_value);
  }
  for (const auto& [key, on] : live) {
    const std::string package = db.GetPackageForConfig(key);
    if (!package.empty() && !live.Contains(package)) out.Remove(package);
  }
  return out;
}

}  // namespace tavrin::sensordb
