// The connector settings of a file source (its filters, how far back to
// look, ...): one JSON object per source, kept whole and not interpreted
// here beyond the rule that an added one has a member.

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace source_data_store {

// The column order has to match the Scan call in ScanData, which reads by position. Both lookups
// append their own WHERE clause.
constexpr std::string_view kDataColumns =
    "SELECT ID, FileSourceID, Data, CreatedBy, CreatedAt, UpdatedBy, UpdatedAt FROM FileSourceData";

// The Data column is read as an optional text first, so a NULL does not fail the scan, and
// ReadRawJSON then turns it into the record's value. The error returned may therefore come from
// the row or from the JSON.
util::Status ScanData(sql::SQLQueryResult& r, domain::FileSourceData& d) {
  std::optional<std::string> data;
  if (auto st = r.Scan(d.ID, d.FileSourceID, data, d.CreatedBy, d.CreatedAt, d.UpdatedBy, d.UpdatedAt); !st) return st;
  return ReadRawJSON(data, d.Data);
}

// The data as stored: a JSON object with at least one member.
util::Result<sql::Value> CheckedData(const vxjson::JSONValue& data) {
  // Null is sorted out first so that it is reported as empty data, like {}, and not as a value of
  // the wrong kind. A 7 or [1] gets past this line and fails below with its kind in the message.
  if (data.IsNull()) return util::Fail("FileSourceData cannot be empty");
  const vxjson::JSONObject* object = data.object_if();
  if (!object)
    return util::Fail(
        util::Errorf("invalid FileSourceData JSON data: %w",
                     util::Error(util::Sprintf("a JSON %s is not an object", vxjson::JSONKindName(data)))));
  if (object->IsAbsent() || object->empty()) return util::Fail("FileSourceData cannot be empty");
  return RawJSONColumn(data);
}

// A missing row is an error here, unlike in DataBySource, because the caller asked for one
// particular ID.
util::Result<domain::FileSourceData> DataByID(sql::DBAccess& access, int64_t id) {
  sql::Row row = access.QueryRow(util::Sprintf("%s WHERE ID = ? LIMIT 1", kDataColumns), {id});
  domain::FileSourceData d;
  if (auto st = ScanData(row, d); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    // A status tests true when it is good, so !row.Err() is the case where the query itself
    // failed. Otherwise a row came back and could not be read.
    if (!row.Err()) return util::Fail(util::Errorf("querying FileSourceData ID %d: %w", id, st.error()));
    return util::Fail(util::Errorf("scanning FileSourceData ID %d: %w", id, st.error()));
  }
  return d;
}

// No row is a normal answer and comes back as an empty optional inside a successful result.
// UpsertFileSourceData relies on this to tell "nothing there yet" from a failed lookup.
util::Result<std::optional<domain::FileSourceData>> DataBySource(sql::DBAccess& access, int64_t source_id) {
  sql::Row row = access.QueryRow(util::Sprintf("%s WHERE FileSourceID = ? LIMIT 1", kDataColumns), {source_id});
  domain::FileSourceData d;
  if (auto st = ScanData(row, d); !st) {
    if (st.error().Is(sql::ErrNoRows)) return std::optional<domain::FileSourceData>();
    return util::Fail(util::Errorf("scanning FileSourceData: %w", st.error()));
  }
  return std::optional<domain::FileSourceData>(std::move(d));
}

// The data is checked before the transaction starts, so refused data does not reach the database.
util::Status AddData(sql::Database& db, domain::FileSourceData& data) {
  auto stored = CheckedData(data.Data);
  if (!stored) return util::Fail(stored.error());
  // The new ID waits in a local and is copied to the caller's record only after the transaction
  // has succeeded. A failed insert or commit leaves data.ID as it was.
  int64_t id = 0;
  auto st = sql::RunInTx(db, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC("INSERT INTO FileSourceData (FileSourceID, Data, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?)",
                       {data.FileSourceID, *stored, data.CreatedBy, data.UpdatedBy});
    if (!r)
      return util::Fail(
          util::Errorf("failed to insert FileSourceData for FileSourceID %d: %w", data.FileSourceID, r.error()));
    auto last = r->LastInsertId();
    if (!last) return util::Fail(util::Errorf("invalid last insert id: %w", last.error()));
    id = *last;
    // The callback commits by itself, which lets a failed commit be reported with the source's ID.
    if (auto c = tx.CommitRC(); !c)
      return util::Fail(util::Errorf("committing transaction for FileSourceData %d: %w", data.FileSourceID, c.error()));
    return util::Ok();
  });
  if (!st) return st;
  data.ID = id;
  return util::Ok();
}

// The data is not checked: an update may empty it.
util::Status UpdateData(sql::Database& db, const domain::FileSourceData& data) {
  auto stored = RawJSONColumn(data.Data);
  if (!stored) return util::Fail(util::Errorf("failed to update FileSourceData ID %d: %w", data.ID, stored.error()));
  // The row is found by data.ID, and only Data and UpdatedBy are written. The source and the
  // creator of the record passed in have no effect.
  return sql::RunInTx(db, [&](sql::SmarterTx& tx) -> util::Status {
    auto r =
        tx.ExecRC("UPDATE FileSourceData SET Data = ?, UpdatedBy = ? WHERE ID = ?", {*stored, data.UpdatedBy, data.ID});
    if (!r) return util::Fail(util::Errorf("failed to update FileSourceData ID %d: %w", data.ID, r.error()));
    auto n = r->RowsAffected();
    if (!n)
      return util::Fail(util::Errorf("failed to get rows affected for FileSourceData ID %d: %w", data.ID, n.error()));
    // An ID without a row affects 0 rows and ends here, ahead of the commit. Callers get
    // sql::ErrNoRows, not the domain::ErrNotFound that the read by ID returns.
    if (*n != 1) return util::Fail(sql::ErrNoRows);
    if (auto c = tx.CommitRC(); !c)
      return util::Fail(util::Errorf("committing transaction for FileSourceData ID %d: %w", data.ID, c.error()));
    return util::Ok();
  });
}

}  // namespace source_data_store

using namespace source_data_store;

// The lock is taken here and not in AddData, so that UpsertFileSourceData can call the same helper
// under a hold it already has.
util::Status SensorDB::AddFileSourceData(domain::FileSourceData& data) {
  WriteHold hold(lock_);
  return AddData(*db_, data);
}

util::Status SensorDB::UpdateFileSourceData(const domain::FileSourceData& data) {
  WriteHold hold(lock_);
  return UpdateData(*db_, data);
}

util::Result<domain::FileSourceData> SensorDB::GetFileSourceData(int64_t id) {
  ReadHold hold(lock_);
  return DataByID(*this, id);
}

util::Result<std::optional<domain::FileSourceData>> SensorDB::GetFileSourceDataByFileSourceID(int64_t source_id) {
  ReadHold hold(lock_);
  return DataBySource(*this, source_id);
}

// The number of deleted rows is not looked at, so deleting an ID that does not exist succeeds,
// whereas updating one fails.
util::Status SensorDB::DeleteFileSourceData(int64_t id) {
  WriteHold hold(lock_);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM FileSourceData WHERE ID = ?", {id}); !r)
      return util::Fail(util::Errorf("deleting FileSourceData ID %d: %w", id, r.error()));
    if (auto c = tx.CommitRC(); !c)
      return util::Fail(util::Errorf("committing transaction for FileSourceData ID %d: %w", id, c.error()));
    return util::Ok();
  });
}

// Replaces the data of the source's row, or adds a row if there is none. Only the adding path goes
// through CheckedData, so {} is refused for a source without a row and accepted for one that has
// it.
util::Result<domain::FileSourceData> SensorDB::UpsertFileSourceData(const domain::FileSourceData& data) {
  // One write hold spans the lookup and the write. Given up in between, another writer could add
  // the row and this insert would fail.
  WriteHold hold(lock_);
  auto existing = DataBySource(*this, data.FileSourceID);
  if (!existing) return util::Fail(util::Errorf("checking existing FileSourceData: %w", existing.error()));
  if (*existing) {
    // Starting from the stored row keeps its ID and creator. The record returned is this copy in
    // memory, not a second read of the table.
    domain::FileSourceData row = std::move(**existing);
    row.Data = data.Data;
    row.UpdatedBy = data.UpdatedBy;
    if (auto st = UpdateData(*db_, row); !st) return util::Fail(st.error());
    return row;
  }
  domain::FileSourceData added = data;
  if (auto st = AddData(*db_, added); !st) return util::Fail(st.error());
  return added;
}

}  // namespace tavrin::sensordb
