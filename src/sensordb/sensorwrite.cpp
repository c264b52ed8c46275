// Creating, refreshing and deleting sensor rows, the direct Zeek bundle of
// a sensor.

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// The list is built once on first use and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& InfoBase() {
  static const std::vector<std::string> keys = {
      "network.address.v4", "network.address.v6", "network.address.mac", "os.name",
      "os.version",         "platform",           "platform.type"};
  return keys;
}

namespace {

// The base information set overlaid by the sensor's own, as stored.
util::Result<std::string> StoredInformation(const vxjson::JSONObject& reported) {
  // The order matters: the base keys go in first and the reported values overwrite them. A sensor
  // that reports only os.name is stored with all seven base keys, its own os.name among them, and
  // any further key it reports is added.
  vxjson::JSONObject info = vxjson::JSONObject::New();
  for (const auto& key : InfoBase()) info.Set(key, vxjson::JSONValue(""));
  for (const auto& [key, value] : reported) info.Set(key, value);
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(vxjson::JSONValue(std::move(info)), opts);
}

// The sensor's capabilities as stored: compact, no final line break.
util::Result<std::string> StoredCapabilities(const domain::SensorCapabilities& capabilities) {
  // The encoder ends its text with a line break by default, so that is cut off here to keep the
  // column's text compact.
  auto encoded = vxjson::Encode(capabilities);
  if (!encoded) return util::Fail(encoded.error());
  while (!encoded->empty() && encoded->back() == '\n') encoded->pop_back();
  return encoded;
}

// SQL treats an update that matches nothing as a success, so this turns zero affected rows into
// ErrNoRows. That at most one row is hit comes from the callers' WHERE on UID or ID. SQLite counts
// a matched row even if its values stay the same, so repeating an update does not fail.
util::Status ExactlyOneRow(const util::Result<sql::ExecResult>& r) {
  if (!r) return util::Fail(r.error());
  if (r->rows_affected == 0) return util::Fail(sql::ErrNoRows);
  return util::Ok();
}

}  // namespace

// Changes no rows. The mode is read when a sensor's bundle is next set.
void SensorDB::SetSingleSensorMode(bool on) { single_sensor_mode_ = on; }

// An unset bundle changes nothing, 0 clears the direct bundle, and a positive id sets it. With
// bundle 7 outside single sensor mode, the tenant check runs, BundleID becomes 7 and
// TavrinManagesBundleID stays as it was. With 0 the check is skipped, the flag becomes 1 and
// BundleID becomes NULL. The flag is written before the check, so on a conflict the caller must
// not commit.
util::Status SensorDB::updateSensorDirectBundleIDIfProvided(sql::DBAccess& access, int64_t sensor_id,
                                                            const std::string& tenant,
                                                            const std::optional<int64_t>& bundle,
                                                            const std::string& user) {
  if (!bundle) return util::Ok();
  if (*bundle == 0 || single_sensor_mode_.load())
    access.Exec("UPDATE Sensor SET TavrinManagesBundleID = 1 WHERE ID = ?", {sensor_id});
  // A bundle stays with its owner: the sensor may use its own tenant's or a
  // shared one, never take another tenant's over.
  if (*bundle > 0)
    if (auto st = checkResourceTenantHasConflict(access, tenant, {{"bundle", std::to_string(*bundle)}}, {}); !st)
      return st;
  // Ids that are not positive are stored as NULL, so the column holds either a real bundle id or
  // nothing.
  access.Exec("UPDATE Sensor SET BundleID = ?, UpdatedAt = CURRENT_TIMESTAMP, UpdatedBy = ? WHERE ID = ?",
              {*bundle > 0 ? sql::Value(*bundle) : sql::Value(), user, sensor_id});
  return util::Ok();
}

// Writes the sensor, its tenant row, its bundle and its update state in one transaction, so a
// failure on the way leaves no half-made sensor. Soft sensors also get a first configuration.
util::Status SensorDB::CreateSensor(domain::SensorCatalogItem& sensor) {
  // The tenant is dereferenced inside the transaction below, so it has to be present from here on.
  if (!sensor.TenantID)
    return util::Fail(util::Errorf("sensor %q has no tenant: %w", sensor.UID, domain::ErrBadRequest));
  // Encoded before the transaction starts, so a value that cannot be encoded costs no write.
  auto info = StoredInformation(sensor.Information);
  if (!info) return util::Fail(info.error());
  const std::string api =
      sensor.TetheredAPIVersion.empty() ? std::string(domain::TetheredAPIAppliance) : sensor.TetheredAPIVersion;
  int64_t id = 0;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.Exec(
        "INSERT INTO Sensor (UID, Name, Information, HasZorpaPCAP, HasSuricata, HasYara, TetheringToken, "
        "TetheredAPIVersion, CreatedBy, UpdatedBy, GroupID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {sensor.UID, sensor.Name, *info, sensor.HasZPCAP, sensor.HasSuricata, sensor.HasYara, sensor.TetheringToken,
         api, sensor.CreatedBy, sensor.UpdatedBy, sensor.GroupID.value_or(0)});
    auto new_id = r.LastInsertId();
    if (!new_id) {
      logctl::Warnf("Error getting the auto_increment id: %v", new_id.error());
      return util::Fail(new_id.error());
    }
    id = *new_id;
    // Belongs in the same transaction as the insert: lookups do not find a sensor that has no
    // tenant row.
    if (auto s = addResourceTenant("sensor", std::to_string(id), *sensor.TenantID, tx); !s) return s;
    // Has to follow the insert, because it updates the row by its new id.
    if (auto s = updateSensorDirectBundleIDIfProvided(tx, id, *sensor.TenantID, sensor.BundleID, sensor.UpdatedBy); !s)
      return s;
    tx.Exec("INSERT INTO SensorUpdate (UID, UpdateStatus) VALUES (?, ?)", {sensor.UID, int64_t{0}});
    // Only a soft sensor starts with a last known configuration, made of its name and uid. For
    // other versions nothing is recorded here.
    if (api == domain::TetheredAPISoftSensor) {
      vxjson::JSONObject defaults = vxjson::JSONObject::New();
      defaults.Set("system.name", vxjson::JSONValue(sensor.Name));
      defaults.Set("tavrin.uid", vxjson::JSONValue(sensor.UID));
      addLastKnownConfigByID(tx, id, sensor.UpdatedBy, defaults);
    }
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  // The caller's record gets its id only after the transaction succeeded, so a failed create
  // leaves it unchanged.
  sensor.ID = id;
  return util::Ok();
}

// Overwrites name, information, ping time, capabilities and feature flags with what the record
// holds, so the caller must pass a complete record and not just the changed fields. Tenant, group
// and bundle are not touched. An unknown UID gives ErrNoRows.
util::Status SensorDB::UpdateSensorPrivileged(const domain::SensorCatalogItem& sensor) {
  auto info = StoredInformation(sensor.Information);
  if (!info) return util::Fail(info.error());
  auto capabilities = StoredCapabilities(sensor.Capabilities);
  if (!capabilities) return util::Fail(capabilities.error());
  // Taken after both encodings, so the lock is held only for the statement itself, until the
  // function returns.
  WriteHold hold(lock_);
  return ExactlyOneRow(
      ExecRC("UPDATE Sensor SET Name = ?, Information = ?, LastPingAt = ?, Capabilities = ?, HasZorpaPCAP = ?, "
             "HasSuricata = ?, HasYara = ?, HasAssetClassification = ?, UpdatedAt = CURRENT_TIMESTAMP, UpdatedBy = ? "
             "WHERE UID = ?",
             {sensor.Name, *info, sensor.LastPingAt, *capabilities, sensor.HasZPCAP, sensor.HasSuricata, sensor.HasYara,
              sensor.HasAssetClassification, sensor.UpdatedBy, sensor.UID}));
}

// Works inside the caller's transaction and does not commit. The name is written in any case,
// while information and capabilities are optional.
util::Status SensorDB::updateSensorReport(sql::DBAccess& access, int64_t id, const SensorReport& report) {
  // Encoded as UpdateSensorPrivileged stores them; the unset ones are
  // written back as they are.
  std::optional<std::string> info;
  if (report.Information) {
    auto encoded = StoredInformation(*report.Information);
    if (!encoded) return util::Fail(encoded.error());
    info = *std::move(encoded);
  }
  std::optional<std::string> capabilities;
  if (report.Capabilities) {
    auto encoded = StoredCapabilities(report.Capabilities);
    if (!encoded) return util::Fail(encoded.error());
    capabilities = *std::move(encoded);
  }
  // An unset part is bound as NULL, and COALESCE then picks the column's present value. A report
  // with information but no capabilities thus replaces the first and keeps the second. UpdatedBy
  // stays as it was, since no user is given.
  return ExactlyOneRow(access.ExecRC(
      "UPDATE Sensor SET Name = ?, Information = COALESCE(?, Information), Capabilities = COALESCE(?, Capabilities), "
      "UpdatedAt = CURRENT_TIMESTAMP WHERE ID = ?",
      {report.Name, info ? sql::Value(*info) : sql::Value(), capabilities ? sql::Value(*capabilities) : sql::Value(),
       id}));
}

util::Status SensorDB::UpdateSensorReport(int64_t id, const SensorReport& report) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    // An unknown id comes back as ErrNoRows and leaves before the commit.
    if (auto st = updateSensorReport(tx, id, report); !st) return st;
    // Returns the commit's own result, so a failed commit reaches the caller as a status.
    return tx.CommitRC();
  });
}

// Of these columns only UpdatesAuto keeps its value when unset; the others are overwritten with
// what the record holds. The status is stored as its number, for instance 5 for InQueue.
util::Status SensorDB::UpdateSensorUpdates(const domain::SensorCatalogItem& sensor) {
  WriteHold hold(lock_);
  return ExactlyOneRow(
      ExecRC("UPDATE Sensor SET UpdatesViaTavrin = ?, UpdatesAuto = COALESCE(?, UpdatesAuto), ScheduleUpdate = ?, "
             "ImageUpdateStatus = ?, ImageUpdateVersion = ?, ImageUpdateTrigger = ? WHERE UID = ?",
             {sensor.UpdatesViaTavrin, sensor.UpdatesAuto, sensor.ScheduleUpdate,
              static_cast<int64_t>(sensor.ImageUpdateStatus), sensor.ImageUpdateVersion, sensor.ImageUpdateTrigger,
              sensor.UID}));
}

util::Status SensorDB::UnconfigureSensorDirectBundleByUID(const std::string& uid) {
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    // Raises for an unknown uid instead of returning a status.
    const int64_t id = getSensorID(tx, uid);
    auto tenant = getResourceTenantID(tx, "sensor", std::to_string(id));
    if (!tenant) return util::Fail(tenant.error());
    if (auto s = updateSensorDirectBundleIDIfProvided(tx, id, *tenant, int64_t{0}, "SYSTEM"); !s) return s;
    // Must come after the call above: passing bundle 0 there sets this flag to 1, and only this
    // later write leaves it at 0.
    tx.Exec("UPDATE Sensor SET TavrinManagesBundleID = 0 WHERE ID = ?", {id});
    tx.Commit();
    return util::Ok();
  });
  if (st) logctl::Debugf("Sensor direct bundle is now unconfigured: %v", uid);
  return st;
}

// The tenant row is keyed by id, not by uid, so the id is read before the sensor row goes away.
// The hold is taken before that read, so lookup and delete fall under the same hold. An unknown
// uid ends at the lookup with its error.
util::Status SensorDB::DeleteSensorByUID(const std::string& uid) {
  WriteHold hold(lock_);
  int64_t id = 0;
  if (auto st = QueryRow("SELECT ID FROM Sensor WHERE UID = ?", {uid}).Scan(id); !st) return st;
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    tx.Exec("DELETE FROM Sensor WHERE UID = ?", {uid});
    if (auto st = deleteResourceTenant("sensor", std::to_string(id), tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

// Unlike DeleteSensorByUID this takes no write hold itself and does not look the sensor up first,
// so an id without a row is no error of the delete statement.
util::Status SensorDB::deleteSensorByID(int64_t id) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    tx.Exec("DELETE FROM Sensor WHERE ID = ?", {id});
    if (auto st = deleteResourceTenant("sensor", std::to_string(id), tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

// Raises an internal error when no configuration side was set in the options. The argument opens
// the message and should name the change that needed it. Callers ask for it only when there is
// such a change, so other updates work without one.
SensorConfigSide& SensorDB::configSide(std::string_view what) {
  if (!options_.sensor_config)
    sql::RaiseError(
        util::Errorf("%s needs the sensor configuration of the policy side: %w", what, domain::ErrInternal));
  return *options_.sensor_config;
}

namespace {

// Works in one direction only: a sensor of acme may use what shared owns, but a shared sensor may
// not use what acme owns.
bool TenantMayUse(const std::string& owner, const std::string& tenant) {
  return owner == tenant || owner == domain::TenantShared;
}

}  // namespace

// Applies a partial change inside the caller's transaction and checks it against the tenant the
// sensor will have afterwards. Several checks run after the rows are written, so the caller must
// drop the transaction on a returned failure as well as on a raised error. The result is what the
// configuration change returns, or an empty object if there was none. The record's ID is filled in
// on the way.
util::Result<vxjson::JSONObject> SensorDB::updateSensor(sql::DBAccess& access, domain::SensorCatalogItem& sensor,
                                                        SensorTags tags) {
  const int64_t id = getSensorID(access, sensor.UID);
  sensor.ID = id;
  // Refused before anything is written. A group, by contrast, may belong to ALL and is then open
  // to sensors of each tenant.
  if (sensor.TenantID && *sensor.TenantID == "ALL")
    return util::Fail(JoinedError("a sensor cannot take the system tenant \"ALL\"", domain::ErrBadRequest));
  // The committed tenant, before this change.
  auto stored = getSensorTenantID(sensor.UID);
  // An empty name and an unset group mean no change, so a caller can move a sensor to another
  // group without knowing its name.
  if (auto r = access.ExecRC(
          "UPDATE Sensor SET Name = CASE WHEN ? = '' THEN Name ELSE ? END, GroupID = IFNULL(?, GroupID), UpdatedAt "
          "= CURRENT_TIMESTAMP, UpdatedBy = ? WHERE ID = ?",
          {sensor.Name, sensor.Name, sensor.GroupID, sensor.UpdatedBy, id});
      !r)
    sql::RaiseError(util::Errorf("failed exec statement: %w", r.error()));
  std::string tenant;
  if (sensor.TenantID) {
    if (auto st = updateResourceTenant("sensor", std::to_string(id), *sensor.TenantID, access); !st)
      return util::Fail(st.error());
    tenant = *sensor.TenantID;
  } else {
    // A failed lookup of the old tenant matters only here, where no new one was given. With a new
    // tenant, the sensor then simply counts as moved.
    if (!stored)
      return util::Fail(
          JoinedError(util::Sprintf("error fetch sensor %q's tenant ID", sensor.UID), domain::ErrInternal));
    tenant = *stored;
  }
  // A sensor that changes organisation takes nothing of the old one along.
  const bool moved_tenant = sensor.TenantID && (!stored || *stored != tenant);

  if (sensor.GroupID || moved_tenant) {
    int64_t group = 0;
    // Read back because a move between tenants may come without a group, and the group the sensor
    // already has must then fit too. Going through the same access shows the value written above.
    if (auto st = access.QueryRow("SELECT GroupID FROM Sensor WHERE ID = ?", {id}).Scan(group); !st)
      sql::RaiseError(st.error());
    auto owner = getResourceTenantID(*this, "sensor_group", std::to_string(group));
    if (!owner)
      return util::Fail(JoinedError(util::Sprintf("error fetch group %d's tenant ID", group), domain::ErrInternal));
    if (*owner != "ALL" && !TenantMayUse(*owner, tenant))
      return util::Fail(JoinedError("the sensor's tenant id didn't match the target group", domain::ErrConflict));
  }
  if (sensor.GroupID) {
    const auto policies = getSensorPolicyIDsByColumn(access, SensorColumn::ID, id);
    // The flag is set if the group or the global group has a policy, so ids 0 and 4 give true, and
    // 0 and 0 give false.
    access.Exec("UPDATE Sensor SET TavrinManagesBundleID = ? WHERE ID = ?",
                {policies.GroupPolicyID != 0 || policies.GlobalPolicyID != 0, id});
    // The desired state is worked out between the two flags, first calculating and then applying,
    // so the three calls must stay in this order.
    setSensorCalculatingDesiredStateFlag(access, id, tenant, sensor.UpdatedBy);
    updateSensorDesiredStateByID(access, id, sensor.UpdatedBy);
    setSensorApplyingDesiredStateFlag(access, id, tenant, sensor.UpdatedBy);
  }

  // Comes after the group step, which writes the same TavrinManagesBundleID column. A bundle of 0
  // given together with a new group therefore ends with the flag at 1, whatever the policies say.
  if (auto st = updateSensorDirectBundleIDIfProvided(access, id, tenant, sensor.BundleID, sensor.UpdatedBy); !st)
    return util::Fail(st.error());
  // No new bundle was given, but the one the sensor keeps must also be allowed for its new tenant.
  // Without a bundle there is nothing to check.
  if (!sensor.BundleID && moved_tenant) {
    std::optional<int64_t> bundle;
    if (auto st = access.QueryRow("SELECT BundleID FROM Sensor WHERE ID = ?", {id}).Scan(bundle); !st)
      sql::RaiseError(st.error());
    if (bundle)
      if (auto st = checkResourceTenantHasConflict(access, tenant, {{"bundle", std::to_string(*bundle)}}, {}); !st)
        return util::Fail(st.error());
  }

  auto tagConflict = [&](int64_t tag_id, const std::string& owner) -> util::Status {
    if (TenantMayUse(owner, tenant)) return util::Ok();
    return util::Fail(
        JoinedError(util::Sprintf("tag %d's tenant ID conflict with sensor", tag_id), domain::ErrConflict));
  };
  // Replacing removes the old tags first, so an empty tag list clears them all.
  if (tags == SensorTags::Replace) {
    if (auto r = access.ExecRC("DELETE FROM SensorTags WHERE ParentID = ?", {id}); !r)
      sql::RaiseError(util::Errorf("failed exec statement: %v", r.error()));
    for (const auto& t : sensor.Tags) {
      if (auto r = access.ExecRC(
              "INSERT OR REPLACE INTO SensorTags (ParentID, TagID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?)",
              {id, t.ID, sensor.UpdatedBy, sensor.UpdatedBy});
          !r)
        sql::RaiseError(util::Errorf("failed exec statement: %v", r.error()));
      auto owner = getResourceTenantID(access, "tag", std::to_string(t.ID));
      if (!owner) return util::Fail(owner.error());
      // The tag row is already inserted at this point; a conflict undoes it only because the
      // failure keeps the caller from committing.
      if (auto st = tagConflict(t.ID, *owner); !st) return util::Fail(st.error());
    }
  } else if (moved_tenant) {
    // The tags are kept, but each of them must be the new tenant's own or shared, or the move is
    // refused.
    for (const auto& t : getSensorTagsBySensorID(access, id))
      if (auto st = tagConflict(t.ID, t.TenantID.value_or("")); !st) return util::Fail(st.error());
  }

  if (!sensor.PkgExceptions.empty())
    configSide("a change of package switches")
        .updateSensorPkgs(*this, access, id, sensor.UpdatedBy, sensor.PkgExceptions);
  vxjson::JSONObject result = vxjson::JSONObject::New();
  if (!sensor.Exceptions.empty())
    result = configSide("a change of configuration values")
                 .updateSensorConfig(*this, access, id, sensor.UpdatedBy, sensor.Exceptions);
  const bool filters_given = !sensor.FilterExceptions.empty();
  if (filters_given)
    configSide("a change of exporter filters")
        .updateSensorExporterFilters(*this, access, id, sensor.UpdatedBy, sensor.FilterExceptions);
  // Runs after the filter change so that it sees the new rows, and also for a plain move, where
  // the existing filters meet a new tenant. Each filter is checked once, with its id as text
  // because resource ids are compared in that form.
  if (filters_given || moved_tenant) {
    auto ids = CollectTexts(
        access, "SELECT DISTINCT CAST(FilterID AS TEXT) FROM SensorDesiredExporterFilter WHERE ParentID = ?", {id});
    if (!ids) return util::Fail(ids.error());
    std::vector<domain::ResourceTypeID> filters;
    for (auto& f : *ids) filters.push_back({"exporter_filter", std::move(f)});
    if (auto st = checkResourceTenantHasConflict(access, tenant, filters, {}); !st) return util::Fail(st.error());
  }
  return result;
}

// Runs the change as one transaction and hands out the result only if that succeeded. The record's
// ID may be filled in even when the update fails.
util::Result<vxjson::JSONObject> SensorDB::UpdateSensor(domain::SensorCatalogItem& sensor, SensorTags tags) {
  logctl::Debugf("SensorDB.UpdateSensor");
  vxjson::JSONObject result = vxjson::JSONObject::New();
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r = updateSensor(tx, sensor, tags);
    if (!r) return util::Fail(r.error());
    result = std::move(*r);
    tx.Commit();
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return result;
}

}  // namespace tavrin::sensordb
