// A sensor's last-known, desired and exception configurations and package
// switches: what the configuration manager records and writes back, the
// recomputation of the desired state from the policies, and the readers.

#include <algorithm>
#include <set>

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The desired configuration as the readers give it: what the sensor
// reported counts only where the metadata knows the key and the value is no
// password (those the server keeps itself); the stored desired values over
// it; then only the instances the configuration lists.
vxjson::JSONObject DesiredOf(const metadata::ConfigMetadata& md, const metadata::ExporterMetadata* exporters,
                             const vxjson::JSONObject& known, const vxjson::JSONObject& desired) {
  // Both come in key order, so the two are merged in one walk: setting the
  // thousands of desired keys one by one into the reported ones moved the
  // entries after each insertion point every time.
  vxjson::JSONObject::Rep merged;
  merged.reserve(known.size() + desired.size());
  const auto* want = desired.begin();
  const auto* const wantEnd = desired.end();
  for (const auto& [key, value] : known) {
    for (; want != wantEnd && want->first < key; ++want) merged.push_back(*want);
    if (want != wantEnd && want->first == key) {
      merged.push_back(*want++);
      continue;
    }
    const bool exporter_field =
        exporters && exporters->Find(known, key) != nullptr && !exporters->IsPassword(known, key);
    const metadata::ParamMetadata* param = md.Find(key);
    if (exporter_field || (param && !param->IsPassword())) merged.emplace_back(key, value);
  }
  merged.insert(merged.end(), want, wantEnd);
  return metadata::FilterInstances(&md, vxjson::JSONObject::New(), vxjson::JSONObject::FromEntries(std::move(merged)))
      .first;
}

}  // namespace

util::Status SensorDB::UpdateSensorDesiredState(const std::string& uid, const std::string& user) {
  // It changes only the sensor's own desired rows and flags, so it joins
  // the one-sensor writes that commit together: every sensor that connects
  // stores one. The sensor's id does not change while it exists; a sensor
  // gone meanwhile fails below as before.
  auto id = ReadOnPool<int64_t>([&] { return getSensorID(*this, uid); });
  if (!id) return util::Fail(id.error().Is(sql::ErrNoRows) ? domain::ErrNotFound : id.error());
  return UpdateOwnRows(*id, [&](sql::SmarterTx& tx) -> util::Status {
    // The committed tenant, read under the write hold the change runs in.
    auto tenant = getSensorTenantID(tx, uid);
    if (!tenant) return util::Fail(tenant.error());
    if (getSensorID(tx, uid) != *id) return util::Fail(domain::ErrNotFound);
    // Both flag changes commit with the new state, so readers see only the
    // outcome: calculated and waiting to be applied.
    setSensorCalculatingDesiredStateFlag(tx, *id, *tenant, user);
    updateSensorDesiredStateByID(tx, *id, user);
    setSensorApplyingDesiredStateFlag(tx, *id, *tenant, user);
    tx.Exec("UPDATE Sensor SET UpdatedBy = ?, UpdatedAt = CURRENT_TIMESTAMP WHERE ID = ?", {user, *id});
    tx.Commit();
    return util::Ok();
  });
}

bool SensorDB::OnlyOtherSensorsRowsWritten(uint64_t after, uint64_t upto, int64_t sensor_id) const {
  const auto sensors = own_row_writes_.OnlyOwnRowsBetween(after, upto, 0);
  return sensors && !std::binary_search(sensors->begin(), sensors->end(), sensor_id);
}

util::Status SensorDB::ReplaceSensorConfigurationByID(int64_t id, const std::string& user,
                                                      const vxjson::JSONObject& config,
                                                      const vxjson::BoolMap& packages) {
  // Nearly every poll reports what is stored already. Compared under a read
  // hold, the store's write lock, which every other reader and writer then
  // waits behind, is taken only for a change.
  bool same = false;
  if (auto st = ViewOnPool([&] {
        same = jsonParametersMatch(*this, *crypter_, ParameterTable::SensorLastKnownConfig, id, config) &&
               boolParametersMatch(*this, BoolTable::SensorLastKnownPkgs, id, packages);
      });
      !st)
    return st;
  if (same) return util::Ok();
  return UpdateOwnRows(id, [&](sql::SmarterTx& tx) -> util::Status {
    reconcileJSONParametersByID(tx, *crypter_, ParameterTable::SensorLastKnownConfig, id, user, config);
    reconcileBoolParametersByID(tx, BoolTable::SensorLastKnownPkgs, id, user, packages);
    tx.Commit();
    return util::Ok();
  });
}

util::Result<bool> SensorDB::EndSensorConfigurationCycle(int64_t id, const std::string& flagUser,
                                                        const vxjson::JSONObject& config,
                                                        const vxjson::BoolMap& packages,
                                                        const SensorReport* report, const vxjson::JSONObject* known,
                                                        uint64_t knownAt) {
  // Both are seen under a read hold first: nearly every cycle ends with
  // what is stored and the flag clear, and then no writer has to wait.
  bool same = false;
  bool flagged = false;
  // The rows compared are the ones the write reconciles, unless a write of
  // this sensor's rows ended between the look and the write: a cycle that
  // brings a change then reads the thousand-odd rows once, not twice.
  const uint64_t looked_after = lock_.WritesEnded();
  const bool take_known =
      known && (knownAt == looked_after || OnlyOtherSensorsRowsWritten(knownAt, looked_after, id));
  vxjson::JSONObject stored;
  if (auto st = ViewOnPool([&]() -> util::Status {
        stored = take_known ? *known
                            : getJSONParametersByID(*this, *crypter_, ParameterTable::SensorLastKnownConfig, id);
        same = jsonParametersMatch(stored, config) &&
               boolParametersMatch(*this, BoolTable::SensorLastKnownPkgs, id, packages);
        auto set = sensorApplyingDesiredStateFlagSet(*this, id);
        if (!set) return util::Fail(set.error());
        flagged = *set;
        return util::Ok();
      });
      !st)
    return util::Fail(st.error());
  // A flag set after the look belongs to a desired state this cycle has
  // not applied, so it is right to leave it.
  if (same && !flagged && !report) return false;
  bool cleared = false;
  // The sensor's report goes to its own row, so a recompute running beside
  // this write computes again only this sensor.
  auto st = UpdateOwnRows(id, [&](sql::SmarterTx& tx) -> util::Status {
    if (report)
      if (auto r = updateSensorReport(tx, id, *report); !r) return r;
    if (!same) {
      if (own_row_writes_.UnwrittenSince(lock_, looked_after, id))
        reconcileJSONParametersByID(tx, *crypter_, ParameterTable::SensorLastKnownConfig, id, "SYSTEM", stored,
                                    config);
      else
        reconcileJSONParametersByID(tx, *crypter_, ParameterTable::SensorLastKnownConfig, id, "SYSTEM", config);
      reconcileBoolParametersByID(tx, BoolTable::SensorLastKnownPkgs, id, "SYSTEM", packages);
    }
    if (flagged) {
      auto r = clearSensorApplyingDesiredStateFlag(tx, id, flagUser);
      if (!r) return util::Fail(r.error());
      cleared = *r;
    }
    return tx.CommitRC();
  });
  if (!st) return util::Fail(st.error());
  return cleared;
}

util::Status SensorDB::SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages, const vxjson::JSONObject* read) {
  return SyncSensorDesiredState(id, user, config, packages, read, nullptr, 0);
}

util::Status SensorDB::SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages, const vxjson::JSONObject* read,
                                              const vxjson::JSONObject* known, uint64_t knownAt) {
  // A poll reads the desired state, works for a while without the store
  // lock and writes its result: an operator's edit or a policy
  // recomputation committed in between would be overwritten whole. So the
  // result goes over what is stored now: the poll's own additions, changes
  // and removals only.
  auto over = [&](const vxjson::JSONObject& stored, vxjson::JSONObject& merged) -> const vxjson::JSONObject& {
    if (stored.Equals(*read)) return config;
    merged = stored;
    auto [added, changed, removed] = read->Delta3(config);
    for (const auto& [k, v] : added) merged.Set(k, v);
    for (const auto& [k, v] : changed) merged.Set(k, v);
    for (const auto& [k, v] : removed) merged.Remove(k);
    return merged;
  };
  // Most polls settle on what is stored: that is seen under a read hold
  // (as in ReplaceSensorConfigurationByID). The rows read for the lay-over
  // are the ones compared, and the ones the write lays over unless a write
  // of this sensor's rows ended since.
  const uint64_t looked_after = lock_.WritesEnded();
  const bool take_known =
      known && (knownAt == looked_after || OnlyOtherSensorsRowsWritten(knownAt, looked_after, id));
  vxjson::JSONObject stored;
  bool same = false;
  if (auto st = ViewOnPool([&] {
        vxjson::JSONObject merged;
        stored = take_known ? *known
                            : getJSONParametersByID(*this, *crypter_, ParameterTable::SensorDesiredConfig, id);
        same = jsonParametersMatch(stored, read ? over(stored, merged) : config) &&
               boolParametersMatch(*this, BoolTable::SensorDesiredPkgs, id, packages);
      });
      !st)
    return st;
  if (same) return util::Ok();
  return UpdateOwnRows(id, [&](sql::SmarterTx& tx) -> util::Status {
    // The rows as they are now, read again only when they may have changed
    // since the look: they are laid over and reconciled both.
    const vxjson::JSONObject now = own_row_writes_.UnwrittenSince(lock_, looked_after, id)
                                       ? stored
                                       : getJSONParametersByID(tx, *crypter_, ParameterTable::SensorDesiredConfig, id);
    vxjson::JSONObject merged;
    replaceDesiredConfigByID(tx, *crypter_, id, user, now, read ? over(now, merged) : config);
    reconcileBoolParametersByID(tx, BoolTable::SensorDesiredPkgs, id, user, packages);
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::ReplaceDesiredConfig(const std::string& uid, const vxjson::JSONObject& config) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    replaceDesiredConfigByID(tx, *crypter_, getSensorID(tx, uid), "SYSTEM", config);
    tx.Commit();
    return util::Ok();
  });
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorConfigurationBySensorID(int64_t id) {
  return ReadOnPool<vxjson::JSONObject>(
      [&] { return getJSONParametersByID(*this, *crypter_, ParameterTable::SensorLastKnownConfig, id); });
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorConfigurationByUID(const std::string& uid) {
  return ReadOnPool<vxjson::JSONObject>([&] {
    return getJSONParametersByID(*this, *crypter_, ParameterTable::SensorLastKnownConfig, getSensorID(*this, uid));
  });
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorExceptionsBySensorID(int64_t id) {
  return ReadOnPool<vxjson::JSONObject>(
      [&] { return getJSONParametersByID(*this, *crypter_, ParameterTable::SensorConfigExceptions, id); });
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorExceptionsByUID(const std::string& uid) {
  return ReadOnPool<vxjson::JSONObject>([&] {
    return getJSONParametersByID(*this, *crypter_, ParameterTable::SensorConfigExceptions, getSensorID(*this, uid));
  });
}

util::Result<std::map<std::string, domain::ExceptionsData>> SensorDB::GetSensorExceptionsDataByID(int64_t id) {
  ReadHold hold(lock_);
  return getSensorExceptionsDataByID(*this, ExceptionTable::SensorConfigExceptions, id);
}

util::Result<std::map<std::string, domain::ExceptionsData>> SensorDB::GetSensorPkgExceptionsDataByID(int64_t id) {
  ReadHold hold(lock_);
  return getSensorExceptionsDataByID(*this, ExceptionTable::SensorPkgExceptions, id);
}

util::Result<vxjson::BoolMap> SensorDB::GetLastKnownPkgs(int64_t sensor_id) {
  return ReadOnPool<vxjson::BoolMap>(
      [&] { return getBoolParametersByID(*this, BoolTable::SensorLastKnownPkgs, sensor_id); });
}

util::Result<vxjson::BoolMap> SensorDB::GetSensorPkgExceptions(int64_t sensor_id) {
  return ReadOnPool<vxjson::BoolMap>(
      [&] { return getBoolParametersByID(*this, BoolTable::SensorPkgExceptions, sensor_id); });
}

util::Result<vxjson::BoolMap> SensorDB::GetSensorDesiredPkgs(int64_t sensor_id) {
  // What the sensor reported, with the server's wishes over it.
  return ReadOnPool<vxjson::BoolMap>([&] {
    return getBoolParametersByID(*this, BoolTable::SensorLastKnownPkgs, sensor_id)
        .Merge(getBoolParametersByID(*this, BoolTable::SensorDesiredPkgs, sensor_id));
  });
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorDesiredConfig(int64_t id) {
  vxjson::JSONObject desired, known, stored;
  if (auto st = GetSensorDesiredAndLastKnownConfig(id, desired, known, stored); !st) return util::Fail(st.error());
  return desired;
}

util::Status SensorDB::GetSensorDesiredAndLastKnownConfig(int64_t id, vxjson::JSONObject& desired,
                                                          vxjson::JSONObject& lastKnown, vxjson::JSONObject& stored) {
  ReadHold hold(lock_);
  vxjson::JSONObject made, known, rows;
  auto st = sql::RecoverErrors([&]() -> util::Status {
    const domain::ConfigMetadataPtr md = getSensorMetadataByID(*this, id, false);
    auto exporters = getSensorExporterMetaByColumn(*this, SensorColumn::ID, id);
    if (!exporters) return util::Fail(exporters.error());
    known = getJSONParametersByID(*this, *crypter_, ParameterTable::SensorLastKnownConfig, id);
    rows = getJSONParametersByID(*this, *crypter_, ParameterTable::SensorDesiredConfig, id);
    made = DesiredOf(*md, exporters->get(), known, rows);
    return util::Ok();
  });
  if (!st) return st;
  desired = std::move(made);
  lastKnown = std::move(known);
  stored = std::move(rows);
  return util::Ok();
}

util::Result<domain::PerSensor<vxjson::JSONObject>> SensorDB::GetSensorsDesiredConfig(const domain::IDList& ids) {
  ReadHold hold(lock_);
  domain::PerSensor<vxjson::JSONObject> out;
  auto st = sql::RecoverErrors([&] {
    const auto mds = configMetadataByIDs(*this, ids);
    const auto exporters = exporterMetaByIDs(*this, ids);
    const auto known = getJSONParametersByIDs(*this, *crypter_, ParameterTable::SensorLastKnownConfig, ids);
    const auto desired = getJSONParametersByIDs(*this, *crypter_, ParameterTable::SensorDesiredConfig, ids);
    for (int64_t id : ids) {
      const auto& md = mds.at(id);
      const auto& em = exporters.at(id);
      if (!md) {
        out.insert_or_assign(id, util::Fail(md.error()));
      } else if (!em) {
        out.insert_or_assign(id, util::Fail(em.error()));
      } else {
        out.insert_or_assign(id, DesiredOf(**md, em->get(), known.at(id), desired.at(id)));
      }
    }
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorDesiredConfigByUID(const std::string& uid) {
  auto id = GetSensorID(uid);
  if (!id) return util::Fail(util::Errorf("unable to get sensor id from uid: %w", id.error()));
  return GetSensorDesiredConfig(*id);
}

// ---------------------------------------------------------------------------
// Exceptions and their package twins

void SensorDB::deleteSensorExceptionValue(sql::DBAccess& access, int64_t sensor_id, const std::string& key) {
  logctl::Debugf("deleteSensorExceptionValue %v", key);
  // A package's "loaded" key and the package's switch go together.
  if (const std::string package = packageForConfig(key); !package.empty())
    deleteBoolParameterValue(access, BoolTable::SensorPkgExceptions, sensor_id, package);
  deleteJSONParameterValue(access, ParameterTable::SensorConfigExceptions, sensor_id, key);
}

util::Status SensorDB::deleteSensorExceptionValueRC(sql::DBAccess& access, int64_t sensor_id, const std::string& key) {
  return sql::RecoverErrors([&] { deleteSensorExceptionValue(access, sensor_id, key); });
}

void SensorDB::deleteSensorPkgExceptionValue(sql::DBAccess& access, int64_t sensor_id, const std::string& package) {
  logctl::Debugf("deleteSensorPkgExceptionValue: %v", package);
  if (const std::string key = configForPackage(package); !key.empty())
    deleteJSONParameterValue(access, ParameterTable::SensorConfigExceptions, sensor_id, key);
  deleteBoolParameterValue(access, BoolTable::SensorPkgExceptions, sensor_id, package);
}

util::Status SensorDB::deleteSensorPkgExceptionValueRC(sql::DBAccess& access, int64_t sensor_id,
                                                       const std::string& package) {
  return sql::RecoverErrors([&] { deleteSensorPkgExceptionValue(access, sensor_id, package); });
}

namespace {

// The keys of the sensor's configuration exceptions; no value is decoded.
std::vector<std::string> ExceptionKeys(sql::DBAccess& access, int64_t sensor_id) {
  auto keys = CollectTexts(access, "SELECT Key FROM SensorConfigExceptions WHERE ParentID = ?", {sensor_id});
  if (!keys) sql::RaiseError(keys.error());
  return *std::move(keys);
}

}  // namespace

void SensorDB::deleteSensorExceptionsByID(sql::DBAccess& access, int64_t sensor_id) {
  logctl::Debugf("deleteSensorExceptionsByID");
  for (const auto& key : ExceptionKeys(access, sensor_id)) {
    if (packageForConfig(key).empty()) continue;
    if (auto st = deleteSensorExceptionValueRC(access, sensor_id, key); !st)
      logctl::Warnf("deleting config exception %q for sensor %d: %v", key, sensor_id, st.error());
  }
  deleteJSONParametersByID(access, ParameterTable::SensorConfigExceptions, sensor_id);
}

void SensorDB::deleteSensorPkgExceptions(sql::DBAccess& access, int64_t sensor_id) {
  for (const auto& [package, on] : getBoolParametersByID(access, BoolTable::SensorPkgExceptions, sensor_id)) {
    if (configForPackage(package).empty()) continue;
    if (auto st = deleteSensorPkgExceptionValueRC(access, sensor_id, package); !st)
      logctl::Warnf("deleting package exception %q for sensor %d: %v", package, sensor_id, st.error());
  }
  deleteBoolParametersByID(access, BoolTable::SensorPkgExceptions, sensor_id);
}

util::Status SensorDB::DeleteExceptionsByUID(const std::string& uid, const std::string& user,
                                             const std::vector<std::string>& keys) {
  if (keys.empty()) return util::Ok();
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    const int64_t id = getSensorID(tx, uid);
    const auto config_keys = ExceptionKeys(tx, id);
    const std::set<std::string> exceptions(config_keys.begin(), config_keys.end());
    const vxjson::BoolMap packages = getBoolParametersByID(tx, BoolTable::SensorPkgExceptions, id);
    std::vector<util::Error> failed;
    std::optional<util::Error> last;
    bool handled = false;
    for (const auto& key : keys) {
      if (exceptions.contains(key)) {
        if (auto st = deleteSensorExceptionValueRC(tx, id, key); !st) {
          logctl::Warnf("Failed to delete config exception %v %v: %v", uid, key, st.error());
          failed.push_back(st.error());
          last = st.error();
        }
        deleteJSONParameterValue(tx, FilterTable::SensorExporterFilterExceptions, id, key);
        handled = true;
      } else if (packages.Contains(key)) {
        if (auto st = deleteSensorPkgExceptionValueRC(tx, id, key); !st) {
          logctl::Warnf("Failed to delete package enable exception %v %v: %v", uid, key, st.error());
          failed.push_back(st.error());
          last = st.error();
        }
        handled = true;
      } else if (last) {
        logctl::Warnf("Failed to delete exception %v %v: %v", uid, key, *last);
      } else {
        logctl::Warnf("Failed to delete exception %v %v: %v", uid, key, "no such exception");
      }
    }
    // A partial deletion would report success for keys still in force.
    if (!failed.empty()) return util::Fail(util::Error::Join(failed));
    if (handled) {
      updateSensorDesiredStateByID(tx, id, user);
      tx.Exec("UPDATE Sensor SET UpdatedBy = ?, UpdatedAt = CURRENT_TIMESTAMP WHERE ID = ?", {user, id});
    }
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSensorConfigByUID(const std::string& uid) {
  logctl::Debugf("Deleting sensor configuration from %v", uid);
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    const int64_t id = getSensorID(tx, uid);
    deleteSensorExceptionsByID(tx, id);
    deleteSensorPkgExceptions(tx, id);
    deleteJSONParametersByID(tx, ParameterTable::SensorDesiredConfig, id);
    deleteBoolParametersByID(tx, BoolTable::SensorDesiredPkgs, id);
    tx.Commit();
    return util::Ok();
  });
}

util::Result<vxjson::JSONObject> SensorDB::AddSensorConfigByUID(const std::string& uid, const std::string& user,
                                                                const vxjson::JSONObject& exceptions) {
  if (exceptions.empty()) return vxjson::JSONObject::New();
  vxjson::JSONObject written = vxjson::JSONObject::New();
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    const int64_t id = getSensorID(tx, uid);
    written = configSide("storing a sensor's configuration values").updateSensorConfig(*this, tx, id, user, exceptions);
    tx.Exec("UPDATE Sensor SET UpdatedBy = ?, UpdatedAt = CURRENT_TIMESTAMP WHERE ID = ?", {user, id});
    tx.Commit();
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return written;
}

util::Status SensorDB::PatchPkgExceptions(int64_t sensor_id, const std::string& user, const vxjson::BoolMap& packages) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    configSide("storing a sensor's package switches").updateSensorPkgs(*this, tx, sensor_id, user, packages);
    tx.Commit();
    return util::Ok();
  });
}

}  // namespace tavrin::sensordb
