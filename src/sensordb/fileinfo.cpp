// Files deployed to sensors: per sensor and file store, which stored file
// the sensor holds under which name, and the questions the configuration
// manager asks around a push. Also the sensor-id lookup.

#include "domain/errors.h"
#include "domain/filestores.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/attributes.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Reads, writes and deletes SensorFileInfo rows and answers hash, pending-file and desired-key
// questions from related tables. The free functions run on the statement interface they are given
// and take no lock. The SensorDB methods hold lock_ around their reads and writes, except
// GetSensorDesiredKeys, which goes through ReadOnPool, and fileInfoOrLog, which runs under its
// caller's hold. ColumnOf bridges two libraries: it turns a scanned sql::Value into the variant
// from which vxjson::Scan fills a record's attributes.
vxjson::ColumnValue ColumnOf(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Null: return std::monostate{};
    case sql::Value::Type::Int: return v.int_value();
    case sql::Value::Type::Float: return v.float_value();
    case sql::Value::Type::Text: return v.text();
    case sql::Value::Type::Blob: return v.blob();
  }
  return std::monostate{};
}

// ---------------------------------------------------------------------------
// Sensor ids

int64_t getSensorID(sql::DBAccess& access, const std::string& uid) {
  static constexpr std::string_view kQuery = "SELECT ID FROM Sensor WHERE UID = ?";
  int64_t id = 0;
  auto st = access.QueryRow(kQuery, {uid}).Scan(id);
  logQueryAndScanResultRowExpectedNoPII(st, kQuery, {uid});
  // An unknown uid makes the scan fail with ErrNoRows, and the error is raised rather than
  // returned. Callers need sql::RecoverErrors around them to hand it on as a status.
  if (!st) {
    logctl::Errorf("getSensorId failed to Scan: %v", st.error());
    sql::RaiseError(st.error());
  }
  return id;
}

util::Result<int64_t> SensorDB::GetSensorID(const std::string& uid) {
  static constexpr std::string_view kQuery = "SELECT ID FROM Sensor WHERE UID = ?";
  ReadHold hold(lock_);
  int64_t id = 0;
  auto st = QueryRow(kQuery, {uid}).Scan(id);
  logQueryAndScanResultRowExpectedNoPII(st, kQuery, {uid});
  if (!st) return util::Fail(st.error());
  return id;
}

// ---------------------------------------------------------------------------
// Deployed-file records

namespace {

// Values are matched to these columns by position, in ScanFileInfo and in the seven placeholders
// and bound values of UpdateSensorFileInfo. A column added or moved here must change there too.
constexpr std::string_view kFileInfoColumns = "ParentID, StoreID, FileID, Name, DeployedAt, LoadedVia, Attributes";

util::Status ScanFileInfo(sql::SQLQueryResult& r, domain::SensorFileInfo& info) {
  sql::Value attributes;
  if (auto st =
          r.Scan(info.ParentID, info.StoreID, info.FileID, info.Name, info.DeployedAt, info.LoadedVia, attributes);
      !st)
    return st;
  // Attributes is decoded only after the whole row was scanned; an earlier scan error is returned
  // as it came, so getSensorFileInfo can still recognise ErrNoRows.
  return vxjson::Scan(info.Attributes, ColumnOf(attributes));
}

}  // namespace

util::Result<std::optional<domain::SensorFileInfo>> getSensorFileInfo(sql::DBAccess& access, int64_t sensor_id,
                                                                      const domain::FileStoreName& store,
                                                                      const std::string& name) {
  auto s = getFileStoreByName(access, store);
  if (!s) return util::Fail(s.error());
  sql::Row row = access.QueryRow(
      util::Sprintf("SELECT %s FROM SensorFileInfo WHERE ParentID=? AND StoreID=? AND Name=?", kFileInfoColumns),
      {sensor_id, s->ID, name});
  domain::SensorFileInfo info;
  if (auto st = ScanFileInfo(row, info); !st) {
    // A missing row is a normal answer, an empty optional, and is not logged. An unknown store has
    // already returned as an error above.
    if (st.error().Is(sql::ErrNoRows)) return std::optional<domain::SensorFileInfo>();
    logctl::SensorDB.Errorf("Failed to scan row: %v", st.error());
    return util::Fail(st.error());
  }
  return std::optional<domain::SensorFileInfo>(std::move(info));
}

util::Result<std::vector<domain::SensorFileInfo>> getAllSensorFileInfo(sql::DBAccess& access, int64_t sensor_id,
                                                                       const domain::FileStoreName& store) {
  auto s = getFileStoreByName(access, store);
  if (!s) return util::Fail(s.error());
  return CollectRows<domain::SensorFileInfo>(
      access, util::Sprintf("SELECT %s FROM SensorFileInfo WHERE ParentID=? AND StoreID=?", kFileInfoColumns),
      {sensor_id, s->ID}, ScanFileInfo);
}

util::Result<std::optional<domain::SensorFileInfo>> SensorDB::GetSensorFileInfo(const domain::FileStoreName& store,
                                                                                const std::string& name,
                                                                                const std::string& uid) {
  ReadHold hold(lock_);
  std::optional<domain::SensorFileInfo> out;
  auto st = sql::RecoverErrors([&]() -> util::Status {
    // getSensorID is an argument here, so it runs before the store is looked up: with both
    // unknown, the caller sees the sensor's error. It may raise, hence RecoverErrors.
    auto info = getSensorFileInfo(*this, getSensorID(*this, uid), store, name);
    if (!info) return util::Fail(info.error());
    out = std::move(*info);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Status SensorDB::UpdateSensorFileInfo(const domain::FileStoreName& store, const domain::SensorFileInfo& record) {
  WriteHold hold(lock_);
  return sql::RecoverErrors([&]() -> util::Status {
    auto s = getFileStoreByName(*this, store);
    if (!s) return util::Fail(s.error());
    domain::SensorFileInfo info = record;
    info.StoreID = s->ID;
    // An unnamed record takes its store's default name, so a suricata file becomes suricata.rules;
    // a store whose default is empty, such as input, gives ErrNoName before anything is written.
    if (info.Name.empty()) {
      for (const auto& entry : domain::StoreInfoList())
        if (entry.StoreName == store) info.Name = entry.DefaultName;
      if (info.Name.empty()) return util::Fail(domain::ErrNoName);
    }
    auto attributes = vxjson::Value(info.Attributes);
    if (!attributes) return util::Fail(attributes.error());
    // An existing row is replaced whole, not merged: a DeployedAt or LoadedVia left unset in the
    // record clears the earlier value.
    auto r = ExecRC(
        util::Sprintf("INSERT OR REPLACE INTO SensorFileInfo (%s) VALUES (?, ?, ?, ?, ?, ?, ?)", kFileInfoColumns),
        {info.ParentID, info.StoreID, info.FileID, info.Name, info.DeployedAt, info.LoadedVia, *attributes});
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSensorFileInfo(const domain::FileStoreName& store, const std::string& name,
                                            const std::string& uid) {
  WriteHold hold(lock_);
  return sql::RecoverErrors([&]() -> util::Status {
    const int64_t sensor = getSensorID(*this, uid);
    auto s = getFileStoreByName(*this, store);
    if (!s) return util::Fail(s.error());
    // The number of deleted rows is not checked, so deleting a name that is not there succeeds; an
    // unknown uid still fails, in getSensorID.
    auto r = ExecRC("DELETE FROM SensorFileInfo WHERE StoreID=? AND ParentID=? AND Name=?", {s->ID, sensor, name});
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
}

util::Result<std::optional<int64_t>> SensorDB::HashToFileID(const std::string& hash, const std::string& tenant) {
  ReadHold hold(lock_);
  std::optional<int64_t> id;
  // The tenant is bound twice, to filter and to rank. For tenant acme its own file ranks 0, a
  // shared one 1 and an ALL one 2, and LIMIT 1 keeps the lowest; files of other tenants are
  // filtered out. ResourceID is compared as text, hence the cast.
  auto st = QueryRow(
                "SELECT f.ID FROM File AS f JOIN FileContent AS c ON c.ID = f.ContentID "
                "JOIN ResourceTenant AS rt ON rt.ResourceType = 'file' AND rt.ResourceID = CAST(f.ID AS TEXT) "
                "WHERE c.Hash = ? AND rt.TenantID IN (?, 'shared', 'ALL') "
                "ORDER BY CASE rt.TenantID WHEN ? THEN 0 WHEN 'shared' THEN 1 ELSE 2 END LIMIT 1",
                {hash, tenant, tenant})
                .Scan(id);
  if (!st) {
    // ErrNoRows goes back without the prefix, as the plain answer that no file visible to the
    // tenant has this hash.
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(st.error());
    return util::Fail(util::Errorf("unable to query file id by hash: %w", st.error()));
  }
  return id;
}

// Builds the record from three reads: the file row, its content for hash and size, and its tenant.
// out is set last, so a failure in any of them gives an empty optional and a log line, not a
// half-filled record.
std::optional<domain::FileMgrFile> SensorDB::fileInfoOrLog(int64_t file_id) {
  std::optional<domain::FileMgrFile> out;
  auto st = sql::RecoverErrors([&]() -> util::Status {
    domain::FileMgrFile f = getFile(*this, file_id);
    const domain::FileMgrContent content = getFileContent(*this, f.ContentID);
    f.Hash = content.Hash;
    f.SizeBytes = content.SizeBytes;
    auto tenant = getResourceTenantID(*this, "file", std::to_string(file_id));
    if (!tenant) return util::Fail(tenant.error());
    f.TenantID = *tenant;
    out = std::move(f);
    return util::Ok();
  });
  if (!st) logctl::Errorf("GetFileInfo failed for file ID %v: %v", file_id, st.error());
  return out;
}

std::string SensorDB::GetHash(const domain::SensorFileInfo& info) {
  // A missing or zero FileID is answered without a lookup, so it logs nothing.
  if (!info.FileID || *info.FileID == 0) return "";
  ReadHold hold(lock_);
  auto f = fileInfoOrLog(*info.FileID);
  return f ? f->Hash : "";
}

bool SensorDB::SensorFileInfoHasHash(const domain::SensorFileInfo& info, const std::string& hash) {
  if (!info.FileID) return false;
  ReadHold hold(lock_);
  auto f = fileInfoOrLog(*info.FileID);
  // False covers both different content and a file that can't be read; the second case leaves a
  // log line.
  return f && f->Hash == hash;
}

std::optional<domain::FileMgrFile> SensorDB::GetPendingFile(int64_t sensor_id, const std::string& key) {
  ReadHold hold(lock_);
  int64_t desired = 0, known = 0;
  // The operation has no error result; an unreadable configuration is
  // logged and leaves nothing pending rather than escaping as an exception.
  auto st = sql::RecoverErrors([&] {
    auto number = [&](ParameterTable table) -> int64_t {
      auto value = getJSONParameterValue(*this, *crypter_, table, sensor_id, key);
      return value.NumberAsInt64(key).value_or(0);
    };
    desired = number(ParameterTable::SensorDesiredConfig);
    if (desired != 0) known = number(ParameterTable::SensorLastKnownConfig);
  });
  if (!st) {
    logctl::Errorf("GetPendingFile of sensor %v key %v: %v", sensor_id, key, st.error());
    return std::nullopt;
  }
  // Desired 7 with known 5, or with known 0, leaves file 7 pending; desired 7 with known 7, or
  // desired 0, leaves nothing.
  if (desired == 0 || known == desired) return std::nullopt;
  return fileInfoOrLog(desired);
}

util::Result<std::vector<std::string>> SensorDB::GetSensorDesiredKeys(int64_t sensor_id) {
  return ReadOnPool<std::vector<std::string>>([&] {
    static const std::string statement = "SELECT Key FROM " +
                                         std::string(TableName(ParameterTable::SensorDesiredConfig)) +
                                         " WHERE ParentID = ? ORDER BY Key";
    std::vector<std::string> keys;
    sql::Rows rows = Query(statement, {sensor_id});
    while (rows.Next()) {
      std::string_view key;
      if (auto st = rows.ScanInPlace(key); !st) sql::RaiseError(st.error());
      // emplace_back makes an owned copy, so no view into the row is kept when Next moves on.
      keys.emplace_back(key);
    }
    // Next also ends the loop when reading fails; without this check a partial list would pass as
    // complete.
    if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
    return keys;
  });
}

}  // namespace tavrin::sensordb
