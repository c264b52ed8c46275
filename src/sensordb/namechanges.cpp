// Renamed parameters and packages: the conversions between the names a
// sensor release uses and the current ones the store keeps.

#include <set>

#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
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

// ---------------------------------------------------------------------------
// Start-up rewrites and the exception sync

namespace tavrin::sensordb {

namespace {

enum class Replace { Yes, No };

// Renames every pair's old key to its new key in the tables. In a table
// whose (ParentID, Key) constraint replaces on conflict, a stale old-key
// row would replace the row already under the new key; such old rows go
// first, so the new name's value stays, and of two old spellings of one key
// the first pair's (as the in-memory conversion keeps it).
void RenameKeys(sql::DBAccess& access, const std::vector<std::pair<std::string_view, Replace>>& tables,
                const std::vector<metadata::NamePair>& pairs) {
  const auto run = [](const sql::Stmt& stmt, const sql::Args& args) {
    if (auto r = stmt.Exec(args); !r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      sql::RaiseError(r.error());
    }
  };
  if (pairs.empty()) return;
  // No index serves a lookup by key alone, so each statement below scans
  // its table (millions of rows of reported configuration). One scan finds
  // which old keys a table still holds, and only those pairs run, which at
  // almost every opening is none.
  sql::Args old_keys;
  for (const auto& [old_key, new_key] : pairs) old_keys.emplace_back(old_key);
  for (const auto& [table, replace] : tables) {
    auto found = CollectTexts(
        access, util::Sprintf("SELECT DISTINCT Key FROM %s WHERE Key IN (%s);", table, InMarks(old_keys.size())),
        old_keys);
    if (!found) {
      logctl::Errorf("Failed exec statement: %v", found.error());
      sql::RaiseError(found.error());
    }
    std::set<std::string, std::less<>> present(found->begin(), found->end());
    if (present.empty()) continue;
    std::optional<sql::Stmt> drop;
    if (replace == Replace::Yes)
      drop = access.Prepare(util::Sprintf(
          "DELETE FROM %s WHERE Key=? AND ParentID IN (SELECT ParentID FROM %s WHERE Key=?);", table, table));
    sql::Stmt rename = access.Prepare(util::Sprintf("UPDATE %s SET Key=? WHERE Key=?;", table));
    // Pair by pair: a later pair sees the keys the earlier ones renamed.
    for (const auto& [old_key, new_key] : pairs) {
      if (!present.contains(old_key)) continue;
      if (drop) run(*drop, {old_key, new_key});
      run(rename, {new_key, old_key});
      present.erase(old_key);
      present.insert(new_key);
    }
  }
}

}  // namespace

util::Status NameChangeFixups::MigratePolicies(SensorDB& db) {
  return migrate_policies_ ? migrate_policies_(db) : db.migratePolicies();
}

util::Status SensorDB::migratePropertyNames() {
  // A failed begin is returned like any other failure: the open must not
  // go on with old names in the store.
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    RenameKeys(tx,
               {{"SensorLastKnownConfig", Replace::Yes},
                {"SensorConfigExceptions", Replace::Yes},
                {"SensorDesiredConfig", Replace::Yes},
                {"SensorPropHistory", Replace::No},
                {"PolicyConfig", Replace::Yes},
                {"PolicyPropHistory", Replace::No}},
               metadata::NameChanges());
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  // The sensors' stored metadata under the new names; a sensor that fails
  // keeps its old file and the others go on.
  auto sensors = CollectRows<std::pair<int64_t, std::string>>(
      *this, "SELECT ID, UID from Sensor;", {},
      [](sql::SQLQueryResult& r, std::pair<int64_t, std::string>& s) { return r.Scan(s.first, s.second); });
  if (!sensors) return util::Fail(sensors.error());
  for (const auto& [id, uid] : *sensors) {
    auto one = sql::RecoverErrors([&]() -> util::Status {
      const domain::ConfigMetadataPtr md = getSensorMetadataByID(*this, id, true);
      if (!md) return util::Ok();
      auto text = metadata::ToNewNames(md.get())->Encode();
      if (!text) return util::Fail(text.error());
      fileapi::StringReader reader(*std::move(text));
      auto saved = filemgr::SaveFileIfNotExist(config_.FileContentPath, reader);
      if (!saved) return util::Fail(saved.error());
      return UpdateSensorMetadata(uid, saved->content);
    });
    if (!one) logctl::Warnf("migratePropertyNames %v", one.error());
  }
  return util::Ok();
}

util::Status SensorDB::migratePackageNames() {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    RenameKeys(tx,
               {{"SensorLastKnownPkgs", Replace::Yes},
                {"SensorDesiredPkgs", Replace::Yes},
                {"SensorPkgExceptions", Replace::Yes},
                {"PolicyPkgs", Replace::Yes}},
               metadata::PkgNameChanges());
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::migratePackageExceptions() {
  constexpr std::string_view query = "SELECT ParentID, Key, Value FROM SensorPkgExceptions";
  std::map<int64_t, vxjson::BoolMap> by_sensor;
  {
    auto rows = QueryRC(query);
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      int64_t parent = 0, value = 0;
      std::string key;
      if (auto st = rows->Scan(parent, key, value); !st) {
        logctl::SensorDB.Warnf("failed to scan row (query: '%v')", query);
        return st;
      }
      by_sensor[parent].Set(std::move(key), value != 0);
    }
    if (auto st = rows->Err(); !st) return st;
  }
  for (const auto& [sensor_id, switches] : by_sensor)
    if (auto st = sql::RecoverErrors([&] { updateSensorPkgs(*this, sensor_id, "SYSTEM", switches); }); !st) return st;
  return util::Ok();
}

util::Result<vxjson::JSONObject> SensorDB::SyncExceptionsByID(int64_t sensor_id, const std::string& user) {
  // What the sync adds; with `write` it is also stored. `changes` tells
  // whether there is anything to store.
  auto sync = [&](bool write, bool& changes) -> util::Result<vxjson::JSONObject> {
    vxjson::JSONObject added = vxjson::JSONObject::New();
    auto st = sql::RecoverErrors([&]() -> util::Status {
      const vxjson::JSONObject exceptions =
          getJSONParametersByID(*this, *crypter_, ParameterTable::SensorConfigExceptions, sensor_id);
      vxjson::BoolMap from_config;
      for (const auto& [key, value] : exceptions) {
        const std::string package = packageForConfig(key);
        if (package.empty()) continue;
        const bool* on = value.bool_if();
        if (!on) sql::RaiseError(util::Errorf("non-boolean value for %q", key));
        from_config.Set(package, *on);
      }
      vxjson::BoolMap packages;
      if (auto read = sql::RecoverErrors(
              [&] { packages = getBoolParametersByID(*this, BoolTable::SensorPkgExceptions, sensor_id); });
          !read)
        return util::Fail(util::Errorf("get package exceptions: %w", read.error()));
      vxjson::BoolMap missing;
      for (const auto& [package, on] : from_config)
        if (packages.Get(package) != on) missing.Set(package, on);
      if (!missing.empty()) {
        changes = true;
        if (write) _addSensorPkgExceptions(*this, sensor_id, user, missing);
        for (const auto& [package, on] : missing) packages.Set(package, on);
      }
      for (const auto& [package, on] : packages) {
        const std::string key = configForPackage(package);
        if (key.empty()) continue;
        const vxjson::JSONValue* current = exceptions.Find(key);
        if (current && current->bool_if() && *current->bool_if() == on) continue;
        added.Set(key, on);
      }
      if (!added.empty()) {
        changes = true;
        if (write) _addSensorExceptionsByID(*this, sensor_id, user, added);
      }
      return util::Ok();
    });
    if (!st) return util::Fail(st.error());
    return added;
  };
  // Every schema a sensor reports runs this, and nearly always both sides
  // agree already: found so under a read hold, the write hold, which keeps
  // every other writer of the store out, is not taken.
  bool changes = false;
  {
    ReadHold hold(lock_);
    auto planned = sync(false, changes);
    if (!planned || !changes) return planned;
  }
  WriteHold hold(lock_);
  return sync(true, changes);
}

}  // namespace tavrin::sensordb
