// Policy parameters, sensor metadata and bundle package lists of older
// databases brought to their current form.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/defaultmeta.h"
#include "lib/bundlereader/bundlereader.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/logctl/logctl.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"
#include "sensordb/helpers.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace metadata_steps {

using sql::DBAccess;

// The raising forms of the parameter helpers, as an error.
template <class F>
util::Status Guarded(F&& f) {
  // The parameter helpers report failure by throwing, while the steps here return a Status. Each
  // step runs its helper calls inside f, so a failed read or delete ends the step as an ordinary
  // error.
  try {
    f();
  } catch (...) {
    // An exception that ErrorFromException cannot translate is thrown on unchanged, so an
    // unrelated failure is not passed off as a database error.
    if (auto e = sql::ErrorFromException(std::current_exception())) return util::Fail(*e);
    throw;
  }
  return util::Ok();
}

// A null pointer and a value of another type give false as well, so the text "true" does not count
// as true.
bool IsTrue(const vxjson::JSONValue* v) { return v && v->bool_if() && *v->bool_if(); }
// A missing value and a value that is not a string count as empty too, so a number stored under a
// text key reads as no text.
bool EmptyText(const vxjson::JSONValue* v) { return !v || !v->string_if() || v->string_if()->empty(); }

}  // namespace metadata_steps

using namespace metadata_steps;

// The sensors whose column of metadata is the empty text.
util::Result<std::vector<int64_t>> SensorsWithEmpty(DBAccess& tx, std::string_view column,
                                                    std::string_view query_failed) {
  // A bound argument cannot stand for a column name, so the name is written into the statement
  // itself and has to be a fixed identifier. The comparison matches the empty text but not NULL,
  // so sensors with a NULL column are left out.
  auto rows = tx.QueryRC(util::Sprintf("SELECT ID FROM Sensor WHERE %s = ''", column));
  if (!rows) return util::Fail(util::Errorf(query_failed, rows.error()));
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st)
      return util::Fail(util::Errorf("Failed during scan of sensor ID => %w", st.error()));
    // The IDs are gathered in full before returning, so the callers' updates run after this cursor
    // is gone.
    ids.push_back(id);
  }
  // Without this check a read that broke off would pass for a shorter list, and the remaining
  // sensors would be skipped silently. It reuses query_failed, which must therefore be a format
  // that takes one error.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf(query_failed, st.error()));
  return ids;
}

// Gives file-valued parameters in stored sensor metadata the types that the built-in metadata has
// for them. An entry stored as String and number, for example, becomes File with the built-in
// Type. Parameters the sensor does not have are not added, and entries of other core types stay as
// they are.
util::Status MigrateVirtualPropMeta(DBAccess& tx) {
  std::vector<std::pair<int64_t, std::string>> sensors;
  {
    auto rows = tx.QueryRC("SELECT ID, ConfigMetadata FROM Sensor");
    if (!rows) return util::Fail(util::Errorf("migrateVirtualPropMeta failed to query Sensor table: %w", rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      std::optional<std::string> text;
      if (auto st = rows->Scan(id, text); !st)
        return util::Fail(util::Errorf("failed to scan ConfigMetadata: %w", st.error()));
      // NULL and the empty text hold no document to decode, so those sensors are left alone here.
      if (text && !text->empty()) sensors.emplace_back(id, std::move(*text));
    }
    if (auto st = rows->Err(); !st)
      return util::Fail(util::Errorf("migrateVirtualPropMeta failed to query Sensor table: %w", st.error()));
  }
  // This return comes before the check of the built-in metadata, so a database with nothing to
  // align gets through even where that metadata is not loaded.
  if (sensors.empty()) return util::Ok();
  const metadata::ConfigMetadataPtr& builtin = domain::CurrentReleaseMetadata();
  if (!builtin) return util::Fail("aligning sensor metadata needs the built-in configuration metadata");
  for (const auto& [id, text] : sensors) {
    auto md = metadata::ConfigMetadata::Decode(text);
    // One undecodable document fails the whole step; the sensor is not skipped.
    if (!md) return util::Fail(util::Errorf("failed to decode ConfigMetadata sensor %d: %v", id, md.error()));
    bool changed = false;
    for (const auto& [name, param] : builtin->Properties) {
      if (!param || param->CoreType != "File") continue;
      metadata::ParamMetadata* own = (*md)->FindMutable(name);
      // The entry must also stand in Properties under exactly this name, so one that FindMutable
      // might reach through another name is not changed.
      if (!own || (*md)->Properties.find(name) == (*md)->Properties.end()) continue;
      // The comparison has to come before the two assignments; after them the values would be
      // equal and no row would be written.
      if (own->CoreType != param->CoreType || own->Type != param->Type) changed = true;
      own->CoreType = param->CoreType;
      own->Type = param->Type;
    }
    // Metadata that already agrees is not encoded again, so its stored text stays the same byte
    // for byte.
    if (!changed) continue;
    auto out = (*md)->Encode();
    if (!out) return util::Fail(util::Errorf("failed to encode ConfigMetadata: %w", out.error()));
    if (auto st = StepExec(tx, "UPDATE Sensor SET configMetadata=? WHERE ID=?", {*out, id}); !st)
      return util::Fail(util::Errorf("failed to update configMeta: %w", st.error()));
  }
  return util::Ok();
}

// Rebuilds missing metadata from the parameter keys a sensor has in its last known and desired
// configuration. A sensor without parameters keeps the empty text, while one whose keys are all
// unknown gets a document with empty properties.
util::Status MigrateEmptyConfigMetadata(DBAccess& tx, const domain::StringCrypter* crypter) {
  auto sensors = SensorsWithEmpty(tx, "ConfigMetadata", "Failed querying for sensors with empty ConfigMetadata => %w");
  if (!sensors) return util::Fail(sensors.error());
  if (sensors->empty()) return util::Ok();
  // The parameter reads below dereference crypter, so a null one has to be refused first. With no
  // sensor to fill in, the function has already returned and null is accepted.
  if (!crypter) return util::Fail("building sensor metadata needs the store's crypter");
  const metadata::ConfigMetadataPtr& builtin = domain::CurrentReleaseMetadata();
  if (!builtin) return util::Fail("building sensor metadata needs the built-in configuration metadata");
  for (int64_t id : *sensors) {
    // A set, so a key found in both tables is looked up once.
    std::set<std::string> keys;
    auto st = Guarded([&] {
      for (auto table : {ParameterTable::SensorLastKnownConfig, ParameterTable::SensorDesiredConfig})
        for (const auto& [key, value] : getJSONParametersByID(tx, *crypter, table, id)) keys.insert(key);
    });
    if (!st) return st;
    if (keys.empty()) continue;
    // Properties receives the built-in entries by pointer, not as copies, so changing an entry
    // through md would change the shared built-in metadata.
    metadata::ConfigMetadata md;
    md.ID = builtin->ID;
    md.Schema = builtin->Schema;
    md.Type = "object";
    for (const auto& key : keys) {
      // Find also resolves numbered keys: input-file-id.3 leads to the entry named
      // input-file-id.*. The key itself is thus not always the right property name, and the loop
      // below finds that name by comparing entry addresses.
      const metadata::ParamMetadata* entry = builtin->Find(key);
      if (!entry) continue;
      // Stored under the entry's own name (a numbered file key under its
      // family's).
      for (const auto& [name, param] : builtin->Properties)
        if (param.get() == entry) md.Properties[name] = param;
    }
    auto text = md.Encode();
    if (!text) return util::Fail(text.error());
    if (auto st = StepExec(tx, "UPDATE Sensor SET ConfigMetadata=? WHERE ID=?", {*text, id}); !st) return st;
  }
  return util::Ok();
}

// The package record of the packet-capture package, which sensors of older
// versions ran without its catalogue entry; it wins over the catalogue.
std::shared_ptr<metadata::MorskApidPackageInfo> BuiltinZorpaPCAPPackage() {
  auto p = std::make_shared<metadata::MorskApidPackageInfo>();
  p->Name = "vantrel:zorpapcap";
  p->PackageName = "Vantrel ZorpaPCAP";
  p->Loaded = true;
  p->Revision = "5a0c1d6e9b2f47a8c3e1d0b9f6a2c4e8d7b3f1a0";
  p->Signed = true;
  p->URL = "http://localhost:8080/api/bro/packages/vantrel:zorpapcap";
  p->Version = "master";
  // The caller indexes the record by this key, so it must equal the parameter key that marks the
  // package as loaded.
  p->Metadata.Key = "bro.pkgs.vantrel.zorpapcap.loaded";
  p->Metadata.Name = "Vantrel ZorpaPCAP";
  p->Metadata.Description = "Zeek scripts to support Zorpa PCAP functionality.";
  p->Metadata.Summary = "Zeek package providing Zorpa PCAP functionality.";
  p->Metadata.Labels["collections"] = {"Core"};
  metadata::BroPackagesConfiguration c;
  c.Key = "bro.pkgs.vantrel.zorpapcap.config.host_name";
  c.Name = "Sets host name used in Zorpa PCAP retrievals";
  c.Summary = c.Name;
  c.Description = "Set the host name that becomes part of the zpcap.url in the conn log.";
  c.Type = "Text";
  // The default is the name of the machine the migration runs on, or localhost if that cannot be
  // read, so the stored record can differ from host to host.
  c.Default = vxjson::JSONValue(fileapi::Default()->Hostname().value_or("localhost"));
  p->Metadata.Configuration.push_back(std::move(c));
  return p;
}

// Builds the package list of a sensor by matching its parameter keys against the switch keys of
// known packages. The key's presence is enough: its value is not looked at, so a package switched
// off is listed too.
util::Status MigrateEmptyPackagesMetadata(DBAccess& tx, const domain::StringCrypter* crypter) {
  auto sensors = SensorsWithEmpty(tx, "PackagesMeta", "Failed querying for sensors with empty PackagesMeta => %w");
  if (!sensors) return util::Fail(sensors.error());
  if (sensors->empty()) return util::Ok();
  if (!crypter) return util::Fail("building sensor package metadata needs the store's crypter");
  // Maps a switch key to its package record. Where two records share a key, the later assignment
  // wins.
  std::map<std::string, std::shared_ptr<metadata::MorskApidPackageInfo>> by_key;
  for (const auto& p : domain::Defaults().PolicyPackagesMeta.Packages)
    if (p) by_key[p->Metadata.Key] = p;
  auto builtin = BuiltinZorpaPCAPPackage();
  // This has to follow the catalogue loop, or a catalogue record under the same key would replace
  // the built-in one.
  by_key[builtin->Metadata.Key] = builtin;
  for (int64_t id : *sensors) {
    // The order of this set becomes the order of the packages in the stored list.
    std::set<std::string> keys;  // ascending byte order
    auto st = Guarded([&] {
      for (auto table : {ParameterTable::SensorLastKnownConfig, ParameterTable::SensorDesiredConfig})
        for (const auto& [key, value] : getJSONParametersByID(tx, *crypter, table, id)) keys.insert(key);
    });
    if (!st) return st;
    if (keys.empty()) continue;
    metadata::PackagesMeta list;
    for (const auto& key : keys)
      if (auto found = by_key.find(key); found != by_key.end()) list.Packages.push_back(found->second);
    // A sensor with parameters but no known package gets an explicit empty list, which sets it
    // apart from a sensor without parameters, whose column stays the empty text.
    std::string text = "[]";
    if (!list.Packages.empty()) {
      auto encoded = list.Encode();
      if (!encoded) return util::Fail(encoded.error());
      // Line ends at the end of the encoded text are cut, so the column holds just the array.
      text = *encoded;
      while (!text.empty() && text.back() == '\n') text.pop_back();
    }
    if (auto st = StepExec(tx, "UPDATE Sensor SET PackagesMeta=? WHERE ID=?", {text, id}); !st) return st;
  }
  return util::Ok();
}

// Switches bro.export.cids.enable off for policies whose HEC export is not on and has an empty
// server. Both HEC keys must be present: false with an empty server qualifies, false with
// splunk:8088 or with no server key does not.
util::Status FixupPolicyConfigValues(DBAccess& tx, const domain::StringCrypter* crypter) {
  std::vector<int64_t> policies;
  {
    auto rows = tx.QueryRC("SELECT ID FROM Policy");
    if (!rows) return util::Fail(util::Errorf("querying policies => %w", rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      if (auto st = rows->Scan(id); !st)
        return util::Fail(util::Errorf("scanning policies during value cleanup => %w", st.error()));
      policies.push_back(id);
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("querying policies => %w", st.error()));
  }
  if (policies.empty()) return util::Ok();
  if (!crypter) return util::Fail("correcting policy parameters needs the store's crypter");
  for (int64_t id : policies) {
    // The return inside this lambda ends the work on one policy; the loop then goes on to the
    // next.
    auto st = Guarded([&] {
      auto params = getJSONParametersByID(tx, *crypter, ParameterTable::PolicyConfig, id);
      const vxjson::JSONValue* enable = params.Find("bro.export.hec.enable");
      const vxjson::JSONValue* server = params.Find("bro.export.hec.server");
      if (!enable || !server || IsTrue(enable) || !EmptyText(server)) return;
      params.Set("bro.export.cids.enable", vxjson::JSONValue(false));
      // The whole object goes back, not just the new key, with SYSTEM named as the author.
      addJSONParametersByID(tx, *crypter, ParameterTable::PolicyConfig, id, "SYSTEM", params);
    });
    if (!st) return st;
  }
  return util::Ok();
}

// Removes stored policy values that merely repeat a default, in two passes per policy. The first
// compares PolicyConfig values with the default configuration, the second drops off switches for
// packages of the policy's bundle. A policy without a bundle gets the first pass alone.
util::Status MigratePolicyDefaults(DBAccess& tx, const domain::StringCrypter* crypter) {
  struct PolicyRow {
    int64_t id = 0;
    std::optional<int64_t> bundle;
  };
  std::vector<PolicyRow> policies;
  {
    // A bundle ID that names no bundle reads as none.
    auto rows = tx.QueryRC("SELECT p.ID, b.ID FROM Policy p LEFT JOIN BroBundle b ON p.Bundle=b.ID");
    if (!rows) return util::Fail(util::Errorf("querying policies and packages => %w", rows.error()));
    while (rows->Next()) {
      PolicyRow p;
      if (auto st = rows->Scan(p.id, p.bundle); !st)
        return util::Fail(util::Errorf("scanning policy id and packages => %w", st.error()));
      policies.push_back(p);
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("querying policies and packages => %w", st.error()));
  }
  if (policies.empty()) return util::Ok();
  if (!crypter) return util::Fail("revising policy defaults needs the store's crypter");
  const domain::DefaultMeta& defaults = domain::Defaults();
  // The two tables name a package differently: PolicyConfig by its switch key, PolicyPkgs by the
  // package name. This map leads from the first to the second.
  std::map<std::string, std::string, std::less<>> package_of_switch;
  for (const auto& p : defaults.PolicyPackagesMeta.Packages)
    if (p && !p->Metadata.Key.empty()) package_of_switch[p->Metadata.Key] = p->Name;

  for (const auto& policy : policies) {
    auto st = Guarded([&] {
      // This is a copy in memory, so the deletes in the loop below change the database without
      // disturbing the iteration.
      const vxjson::JSONObject params = getJSONParametersByID(tx, *crypter, ParameterTable::PolicyConfig, policy.id);
      // Without the defaults every value would count as one that differs,
      // and a stored null as one that repeats them.
      if (!params.empty() && defaults.DefaultPolicyConfig.IsAbsent())
        sql::RaiseError(util::Error("revising policy defaults needs the default policy configuration"));
      for (const auto& [key, value] : params) {
        // Same type and the same text form (numbers by their decimal text);
        // a key without a default repeats it only as null.
        if (vxjson::MustValueAsString(value) != defaults.DefaultPolicyConfig.MustValueAsString(key)) continue;
        deleteJSONParameterValue(tx, ParameterTable::PolicyConfig, policy.id, key);
        // If the removed key is a package's switch, the PolicyPkgs row for that package goes too,
        // whatever its value. Leaving it would keep an explicit setting for a switch that now
        // follows the default.
        if (auto pkg = package_of_switch.find(key); pkg != package_of_switch.end())
          deleteBoolParameterValue(tx, BoolTable::PolicyPkgs, policy.id, pkg->second);
      }
    });
    if (!st) return st;
    if (!policy.bundle) continue;
    auto names = getBundlePackageNames(tx, *policy.bundle);
    if (!names) return util::Fail(util::Errorf("unmarshaling bundle packages => %w", names.error()));
    if (names->empty()) continue;
    // A bundle's package runs only where a switch turns it on, so a switch
    // that turns it off repeats the default.
    st = Guarded([&] {
      // Read only now, because the first pass may have deleted some of these switches. A switch
      // for a package outside the bundle's list is kept even when it is off.
      const vxjson::BoolMap switches = getBoolParametersByID(tx, BoolTable::PolicyPkgs, policy.id);
      for (const auto& name : *names)
        if (switches.Get(name) == false) deleteBoolParameterValue(tx, BoolTable::PolicyPkgs, policy.id, name);
    });
    if (!st) return st;
  }
  return util::Ok();
}

// Stores each non-empty metadata text of a sensor as a file and records the file's ID in the
// matching Sensor column. The old text columns are not cleared here.
util::Status MoveSensorMetadataToFiles(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  struct Kind {
    std::string_view file, update, save_failed, create_failed;
  };
  // The order must follow the columns of the SELECT below, since index i ties texts[i] to
  // kKinds[i]. Swapping two entries would file one kind of metadata under another's name and
  // column.
  static constexpr Kind kKinds[] = {
      {"config-meta", "UPDATE Sensor Set ConfigMetaFileID=? WHERE ID=?", "migrating sensor %d config meta => %w",
       "migrating sensor %d config meta => %w"},
      {"raw-config-meta", "UPDATE Sensor Set RawConfigMetaFileID = ? WHERE ID=?",
       "migrating sensor %d raw config meta => %w", "migrating sensor %d raw config meta => %w"},
      {"pkg-meta", "UPDATE Sensor Set PkgMetaFileID = ? WHERE ID=?", "migrating sensor %d pkg config meta => %w",
       "migrating sensor %d pkg meta => %w"},
      {"exp-meta", "UPDATE Sensor Set ExporterMetaFileID = ? WHERE ID=?",
       "migrating sensor %d exporter meta content => %w", "migrating sensor %d exporter meta => %w"},
  };
  struct Sensor {
    int64_t id = 0;
    std::string texts[4];
  };
  std::vector<Sensor> sensors;
  {
    auto rows = tx.QueryRC("SELECT ID, ConfigMetadata, RawSensorMetadata, PackagesMeta, ExporterMeta FROM Sensor");
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      Sensor s;
      std::optional<std::string> t[4];
      if (auto st = rows->Scan(s.id, t[0], t[1], t[2], t[3]); !st) return st;
      // NULL becomes the empty text, so one check below skips both.
      for (int i = 0; i < 4; ++i) s.texts[i] = t[i].value_or("");
      sensors.push_back(std::move(s));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  for (const auto& s : sensors) {
    for (int i = 0; i < 4; ++i) {
      if (s.texts[i].empty()) continue;
      const Kind& k = kKinds[i];
      fileapi::StringReader reader(s.texts[i]);
      // The content is saved before the rows that refer to it. Identical texts share one stored
      // content, though each still gets a file record of its own.
      auto saved = filemgr::SaveFileIfNotExist(config.FileContentPath, reader);
      if (!saved) return util::Fail(util::Errorf(k.save_failed, s.id, saved.error()));
      auto file = createFile(tx, "sensor-metadata", "SYSTEM", std::nullopt, std::string(k.file), "", saved->content);
      if (!file) return util::Fail(util::Errorf(k.create_failed, s.id, file.error()));
      if (auto st = StepExec(tx, k.update, {file->ID, s.id}); !st) return st;
    }
  }
  return util::Ok();
}

// Fills in the package list of each bundle from the bundle file. A bundle that cannot be read is
// logged and keeps its old Packages value, so one missing file does not block the upgrade; a
// database error does end the step.
util::Status MigrateBundlePackages(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  struct Bundle {
    int64_t id = 0;
    std::string file;
  };
  std::vector<Bundle> bundles;
  {
    auto rows = tx.QueryRC("SELECT ID, Filename from BroBundle");
    if (!rows) return util::Fail(util::Errorf("querying BroBundle filenames => %w", rows.error()));
    while (rows->Next()) {
      Bundle b;
      std::optional<std::string> file;
      if (auto st = rows->Scan(b.id, file); !st)
        return util::Fail(util::Errorf("scanning BroBundle FileName => %w", st.error()));
      // A NULL file name becomes the empty text, which the name check below turns down.
      b.file = file.value_or("");
      bundles.push_back(std::move(b));
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("querying BroBundle filenames => %w", st.error()));
  }
  for (const auto& b : bundles) {
    // The name comes from the database: it may only name a file inside the
    // bundle directory.
    if (b.file.empty() || b.file.find('/') != std::string::npos || b.file.find("..") != std::string::npos) {
      // Names such as ../outside.bundle and sub/good.bundle end up here, and so does a harmless
      // a..b, because two dots are refused wherever they stand.
      logctl::Warnf("Failed to read bundle %v: %v", b.file, "the bundle file name is not a plain file name");
      continue;
    }
    const std::string path = (std::filesystem::path(config.BundlesPath) / b.file).lexically_normal().string();
    auto info = bundlereader::ParseCustomerBundleByPath(path, true);
    if (!info) {
      logctl::Warnf("Failed to read bundle %v: %v", path, info.error());
      continue;
    }
    vxjson::JSONArray names = vxjson::JSONArray::New();
    for (const auto& [name, pkg] : info->Packages) names.Append(vxjson::JSONValue(name));
    vxjson::EncodeOptions opts;
    // The encoder would otherwise be free to end the column's text with a line break.
    opts.trailing_newline = false;
    auto text = vxjson::Encode(vxjson::JSONValue(std::move(names)), opts);
    if (!text) return util::Fail(text.error());
    if (auto st = StepExec(tx, "UPDATE BroBundle SET Packages = ? WHERE ID = ?", {*text, b.id}); !st)
      return util::Fail(util::Errorf("update failed for BroBundle %d Packages => %w", b.id, st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::sensordb
