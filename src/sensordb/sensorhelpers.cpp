// Per-key metadata of a sensor's exception tables, the recomputation of a
// sensor's desired state, and the packet-capture rule schema a sensor
// reports.

#include <charconv>

#include "domain/defaultmeta.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/schema.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// A table name cannot be bound as a query argument, so callers put this text into the SQL. It can
// only be one of these two literals. A new ExceptionTable value would fall through to the config
// table until it is handled here.
std::string_view TableName(ExceptionTable table) {
  return table == ExceptionTable::SensorPkgExceptions ? "SensorPkgExceptions" : "SensorConfigExceptions";
}

// Reads who created, changed and acknowledged each exception, keyed by parameter name, without the
// values themselves. A sensor with no exceptions gives an empty map, not an error.
util::Result<std::map<std::string, domain::ExceptionsData>> getSensorExceptionsDataByID(sql::DBAccess& access,
                                                                                        ExceptionTable table,
                                                                                        int64_t sensor_id) {
  using Entry = std::pair<std::string, domain::ExceptionsData>;
  auto rows = CollectRows<Entry>(
      access,
      util::Sprintf("SELECT Key, Acknowledged, AcknowledgedBy, CreatedBy, UpdatedBy, AcknowledgedAt, CreatedAt, "
                    "UpdatedAt FROM %s WHERE ParentID = ?",
                    TableName(table)),
      {sensor_id}, [](sql::SQLQueryResult& r, Entry& e) -> util::Status {
        // Both columns are NULL in a row that was inserted without them. They are read through
        // optionals so that such a row counts as unacknowledged, by nobody.
        std::optional<bool> acknowledged;
        std::optional<std::string> by;
        auto st = r.Scan(e.first, acknowledged, by, e.second.CreatedBy, e.second.UpdatedBy, e.second.AcknowledgedAt,
                         e.second.CreatedAt, e.second.UpdatedAt);
        e.second.Acknowledged = acknowledged.value_or(false);
        e.second.AcknowledgedBy = by.value_or("");
        return st;
      });
  if (!rows) return util::Fail(rows.error());
  return std::map<std::string, domain::ExceptionsData>(rows->begin(), rows->end());
}

// The same read for many sensors, with the IDs split into batches so that one statement does not
// carry them all.
util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> getSensorExceptionsDataByIDs(
    sql::DBAccess& access, ExceptionTable table, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::map<std::string, domain::ExceptionsData>> out;
  // Each requested ID gets an entry up front, so callers find an empty map for a sensor without
  // exceptions. An ID given twice is still one entry.
  for (int64_t id : ids) out.emplace(id, std::map<std::string, domain::ExceptionsData>{});
  util::Status failed = util::Ok();
  ForEachIDBatch(ids, [&](const sql::Args& batch) {
    // The callback has no way to stop the loop, so after the first failure the remaining batches
    // do nothing and that first error is the one returned.
    if (!failed) return;
    using Entry = std::pair<int64_t, std::pair<std::string, domain::ExceptionsData>>;
    auto rows = CollectRows<Entry>(
        access,
        util::Sprintf("SELECT ParentID, Key, Acknowledged, AcknowledgedBy, CreatedBy, UpdatedBy, AcknowledgedAt, "
                      "CreatedAt, UpdatedAt FROM %s WHERE ParentID IN (%s)",
                      TableName(table), InMarks(batch.size())),
        batch, [](sql::SQLQueryResult& r, Entry& e) -> util::Status {
          auto& [key, data] = e.second;
          std::optional<bool> acknowledged;
          std::optional<std::string> by;
          auto st = r.Scan(e.first, key, acknowledged, by, data.CreatedBy, data.UpdatedBy, data.AcknowledgedAt,
                           data.CreatedAt, data.UpdatedAt);
          data.Acknowledged = acknowledged.value_or(false);
          data.AcknowledgedBy = by.value_or("");
          return st;
        });
    if (!rows) {
      failed = util::Fail(rows.error());
      return;
    }
    // The query asks for no other parents than the requested IDs, so the entry made above is
    // already there.
    for (auto& [parent, entry] : *rows) out[parent].insert(std::move(entry));
  });
  if (!failed) return util::Fail(failed.error());
  return out;
}

// The user and time are written for either value, so withdrawing an acknowledgement records who
// did it and when. The number of changed rows is not checked: a key without a row changes nothing
// and still returns Ok.
util::Status updateSensorExceptionAckState(sql::DBAccess& access, ExceptionTable table, int64_t sensor_id,
                                           const std::string& user, const std::string& key, bool acknowledged) {
  auto r = access.ExecRC(util::Sprintf("UPDATE %s SET Acknowledged = ?, AcknowledgedBy = ?, AcknowledgedAt = ? WHERE "
                                       "ParentID = ? AND Key = ?",
                                       TableName(table)),
                         {acknowledged, user, util::Clock::now(), sensor_id, key});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// Recomputes a single sensor with a snapshot object of its own, which is dropped after the call.
void SensorDB::updateSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user) {
  PolicySnapshots alone;
  updateSensorDesiredStateByID(access, sensor_id, user, alone);
}

// Computes the intended configuration and packages first and stores them only when both are known.
// A caller that recomputes several sensors can pass the same snapshots object to each call.
void SensorDB::updateSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                            PolicySnapshots& shared) {
  SensorConfigSide& side = configSide("recomputing a sensor's desired state");
  const IntendedConfig intended = side.getIntendedConfig(*this, access, sensor_id, shared);
  storeSensorDesiredStateByID(access, sensor_id, user, intended, side.getIntendedPkgs(*this, access, sensor_id));
}

// Full form: replaces the sensor's desired configuration, then brings the filters, exporter
// exceptions and packages in line with it. It opens no transaction, so the caller must provide one
// if the steps are to stand or fall together.
void SensorDB::storeSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                           const IntendedConfig& intended, const vxjson::BoolMap& pkgs) {
  if (intended.stored_desired)
    replaceDesiredConfigByID(access, *crypter_, sensor_id, user, *intended.stored_desired, intended.config);
  else
    replaceDesiredConfigByID(access, *crypter_, sensor_id, user, intended.config);
  updateExporterFilters(access, FilterTable::SensorDesiredExporterFilter, sensor_id, user, intended.filters);
  // Both prunes take the configuration just stored, so what they keep follows the exporter
  // instances that are now desired. They come after the filter update, which could otherwise bring
  // back rows already pruned.
  pruneExporterFilterInstancesByID(access, sensor_id, intended.config);
  pruneDynamicExporterExceptionsByID(access, sensor_id, intended.config);
  reconcileBoolParametersByID(access, BoolTable::SensorDesiredPkgs, sensor_id, user, pkgs);
}

// Takes a prepared change in place of the whole configuration. The prunes go by change.instances,
// so that field must describe the instances as they are after the change, not just the altered
// ones. The steps and their order mirror the full form above, and a new step has to go into both.
void SensorDB::storeSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                           const DesiredChange& change, const vxjson::JSONObject& filters,
                                           const vxjson::BoolMap& pkgs) {
  writeDesiredChange(access, sensor_id, change);
  updateExporterFilters(access, FilterTable::SensorDesiredExporterFilter, sensor_id, user, filters);
  pruneExporterFilterInstancesByID(access, sensor_id, change.instances);
  pruneDynamicExporterExceptionsByID(access, sensor_id, change.instances);
  reconcileBoolParametersByID(access, BoolTable::SensorDesiredPkgs, sensor_id, user, pkgs);
}

// A positive sensor_id selects by ID and uid is then ignored. Any other value, such as the 0
// passed by the method below, selects by UID.
util::Result<domain::ZPCAPSchema> getSensorZPCAPSchema(sql::DBAccess& access, const std::string& uid,
                                                       int64_t sensor_id) {
  static constexpr std::string_view kByID =
      "SELECT ZorpaPCAPSchema, ZorpaPCAPSchemaIncompatible FROM Sensor WHERE ID = ?";
  static constexpr std::string_view kByUID =
      "SELECT ZorpaPCAPSchema, ZorpaPCAPSchemaIncompatible FROM Sensor WHERE UID = ?";
  const std::string_view query = sensor_id > 0 ? kByID : kByUID;
  const sql::Args args = sensor_id > 0 ? sql::Args{sensor_id} : sql::Args{uid};
  std::optional<std::string> text;
  std::optional<bool> incompatible;
  auto st = access.QueryRow(query, args).Scan(text, incompatible);
  logQueryAndScanResultRowExpectedNoPII(st, query, args);
  // An unknown sensor ends here too, with ErrNoRows passed on unchanged so that callers can tell
  // it from a sensor that has no schema.
  if (!st) {
    logctl::Errorf("GetSensorZorpaJSONSchema - row.Scan: %v", st.error());
    return util::Fail(st.error());
  }
  // A sensor that never reported a schema counts as incompatible.
  if (text.value_or("").empty()) return domain::ZPCAPSchema{nullptr, true};
  auto schema = std::make_shared<vxjson::Schema>();
  // Stored text that does not parse is an error. It is not treated like a schema that was never
  // reported.
  if (auto s = schema->UnmarshalJSON(*text); !s) {
    logctl::Errorf("GetSensorZorpaJSONSchema - json.Unmarshal: %v", s.error());
    return util::Fail(s.error());
  }
  // A stored schema whose flag is NULL counts as compatible, the opposite of having no schema at
  // all.
  return domain::ZPCAPSchema{std::move(schema), incompatible.value_or(false)};
}

util::Result<domain::ZPCAPSchema> SensorDB::GetSensorZPCAPSchema(const std::string& uid) {
  ReadHold hold(lock_);
  return getSensorZPCAPSchema(*this, uid, 0);
}

// Stores the schema along with whether it differs from the server's default. The schema is turned
// into text once, so the comparison with the stored row and the write use the same string.
util::Status SensorDB::UpdateSensorZPCAPSchema(const std::string& uid, const vxjson::Schema& schema) {
  auto text = schema.MarshalJSON();
  if (!text) return util::Fail(text.error());
  // In single-sensor mode no schema is incompatible. The flag is part of the comparison below, so
  // changing the mode makes the same schema be written again: the text still matches, but the
  // stored true no longer equals false.
  const bool incompatible = !single_sensor_mode_.load() && !schema.Equals(domain::Defaults().ZpcapJSONSchema);
  // Takes the access as a parameter so that one check serves both the plain read and the
  // transaction. False means no row matched, which covers a different schema, a different flag and
  // an unknown UID alike.
  auto stored = [&](sql::DBAccess& access) -> util::Result<bool> {
    int64_t same = 0;
    auto found =
        access.QueryRow("SELECT 1 FROM Sensor WHERE ZorpaPCAPSchema=? AND ZorpaPCAPSchemaIncompatible = ? AND UID=?",
                        {*text, incompatible, uid})
            .Scan(same);
    if (found) return true;
    if (!found.error().Is(sql::ErrNoRows)) return util::Fail(found.error());
    return false;
  };
  // Each connect reports the schema, nearly always the one stored: seen
  // under a read hold, it takes no write hold.
  {
    ReadHold hold(lock_);
    // A failed check is not returned here. The transaction below repeats it and reports the error
    // if it persists.
    if (auto same = stored(*this); same && *same) return util::Ok();
  }
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    // Checked again because the read hold has been released, and another report may have stored
    // the schema in between.
    auto same = stored(tx);
    if (!same) return util::Fail(same.error());
    if (*same) return util::Ok();  // nothing new to store
    auto r = tx.ExecRC("UPDATE Sensor SET ZorpaPCAPSchema = ?, ZorpaPCAPSchemaIncompatible = ? WHERE UID = ?",
                       {*text, incompatible, uid});
    if (!r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    // No changed row means the UID is unknown, which the check above could not tell from a changed
    // schema. Returning before Commit leaves nothing behind.
    if (r->rows_affected != 1) return util::Fail(util::Errorf("Sensor not found: %v", uid));
    tx.Commit();
    return util::Ok();
  });
}

// Accepts the text only if all of it is a number that fits: "12" gives 12 and "-3" gives -3, while
// "", "12x", " 12", "+12" and a value beyond int64 give nothing.
std::optional<int64_t> DecimalID(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// Lets callers read metadata without a null check. The empty object is shared and lives until the
// program ends. Otherwise the reference is good only as long as something still holds the metadata
// passed in.
const metadata::ConfigMetadata& MetadataOrEmpty(const std::shared_ptr<metadata::ConfigMetadata>& md) {
  static const metadata::ConfigMetadataPtr empty = metadata::ConfigMetadata::New();
  return md ? *md : *empty;
}

}  // namespace tavrin::sensordb
