// A sensor's last-known, desired and exception configurations and package
// switches: what the configuration manager records and writes back, the
// recomputation of the desired state from the policies, and the readers.

#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// Reads under the read lock on the pool; a raised error is returned.
template <class T, class F>
util::Result<T> ReadOnPool(SensorDB& db, F&& read) {
  T out{};
  auto st = db.ViewOnPool([&] { out = read(); });
  if (!st) return util::Fail(st.error());
  return out;
}

}  // namespace

util::Status SensorDB::UpdateSensorDesiredState(const std::string& uid, const std::string& user) {
  WriteHold hold(lock_);
  // The committed tenant; the write lock keeps it while the change runs.
  auto tenant = getSensorTenantID(uid);
  if (!tenant) return util::Fail(tenant.error());
  // Both flag changes commit with the new state, so readers see only the
  // outcome: calculated and waiting to be applied.
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    const int64_t id = getSensorID(tx, uid);
    setSensorCalculatingDesiredStateFlag(tx, id, *tenant, user);
    updateSensorDesiredStateByID(tx, id, user);
    setSensorApplyingDesiredStateFlag(tx, id, *tenant, user);
    tx.Exec("UPDATE Sensor SET UpdatedBy = ?, UpdatedAt = CURRENT_TIMESTAMP WHERE ID = ?", {user, id});
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::ReplaceSensorConfigurationByID(int64_t id, const std::string& user,
                                                      const vxjson::JSONObject& config,
                                                      const vxjson::BoolMap& packages) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    reconcileJSONParametersByID(tx, *crypter_, ParameterTable::SensorLastKnownConfig, id, user, config);
    reconcileBoolParametersByID(tx, BoolTable::SensorLastKnownPkgs, id, user, packages);
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    replaceDesiredConfigByID(tx, *crypter_, id, user, config);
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
      *this, [&] { return getJSONParametersByID(*this, *crypter_, ParameterTable::SensorLastKnownConfig, id); });
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorConfigurationByUID(const std::string& uid) {
  return ReadOnPool<vxjson::JSONObject>(*this, [&] {
    return getJSONParametersByID(*this, *crypter_, ParameterTable::SensorLastKnownConfig, getSensorID(*this, uid));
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
      *this, [&] { return getBoolParametersByID(*this, BoolTable::SensorLastKnownPkgs, sensor_id); });
}

util::Result<vxjson::BoolMap> SensorDB::GetSensorPkgExceptions(int64_t sensor_id) {
  return ReadOnPool<vxjson::BoolMap>(
      *this, [&] { return getBoolParametersByID(*this, BoolTable::SensorPkgExceptions, sensor_id); });
}

util::Result<vxjson::BoolMap> SensorDB::GetSensorDesiredPkgs(int64_t sensor_id) {
  // What the sensor reported, with the server's wishes over it.
  return ReadOnPool<vxjson::BoolMap>(*this, [&] {
    return getBoolParametersByID(*this, BoolTable::SensorLastKnownPkgs, sensor_id)
        .Merge(getBoolParametersByID(*this, BoolTable::SensorDesiredPkgs, sensor_id));
  });
}

}  // namespace tavrin::sensordb
