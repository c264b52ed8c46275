// The files a collection delivers: one FileCollectionData entry per name
// (the name sensors receive the file under), each naming a stored file or
// none. The collection sync derives them from the collection's sources;
// the single-entry operations serve the API.

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace collection_data_store {

// The column order has to match ScanEntry, which reads by position. Queries append their WHERE
// clause to this text.
constexpr std::string_view kEntryColumns =
    "SELECT ID, FileCollectionID, Name, FileID, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy FROM FileCollectionData";

util::Status ScanEntry(sql::SQLQueryResult& r, domain::FileCollectionData& e) {
  return r.Scan(e.ID, e.FileCollectionID, e.Name, e.FileID, e.CreatedAt, e.CreatedBy, e.UpdatedAt, e.UpdatedBy);
}

// Absent, zero and negative IDs all become NULL, the form of an entry that names no file. So 7 is
// stored as 7 and 0 as NULL.
sql::Value FileColumn(const std::optional<int64_t>& id) { return id && *id > 0 ? sql::Value(*id) : sql::Value(); }

// The type of a collection that must exist: "collection %d not found"
// (which is ErrNotFound) when it does not.
util::Result<std::string> ExistingCollectionType(sql::DBAccess& access, int64_t collection_id) {
  auto type = getFileCollectionType(access, collection_id);
  if (!type)
    return util::Fail(util::Errorf("resolving collection type for collection %d: %w", collection_id, type.error()));
  // An empty type without an error means the collection doesn't exist. This is kept apart from a
  // failed lookup above, which isn't reported as not found.
  if (type->empty())
    return util::Fail(
        util::Error::WithCauses(util::Sprintf("collection %d not found", collection_id), {domain::ErrNotFound}));
  return type;
}

}  // namespace collection_data_store

using namespace collection_data_store;

// ---------------------------------------------------------------------------
// Package helpers

util::Result<std::vector<domain::FileCollectionData>> getFileCollectionDataByCollectionID(sql::DBAccess& access,
                                                                                          int64_t collection_id) {
  // Sorts without regard to case first and uses the exact name to break ties, so a, B, b come in
  // that order on each call. The collection itself isn't checked: an unknown ID gives an empty
  // list, unlike the lookup by name.
  return CollectRowsWithContext<domain::FileCollectionData>(
      access, util::Sprintf("%s WHERE FileCollectionID = ? ORDER BY Name COLLATE NOCASE, Name", kEntryColumns),
      {collection_id}, ScanEntry, util::Sprintf("querying FileCollectionData for collection %d", collection_id),
      "scanning FileCollectionData");
}

// Has three outcomes: an error when the collection is missing or the query fails, an empty
// optional when the collection has no entry of that name, and otherwise the entry.
util::Result<std::optional<domain::FileCollectionData>> getFileCollectionDataByName(sql::DBAccess& access,
                                                                                    int64_t collection_id,
                                                                                    const std::string& name) {
  auto type = ExistingCollectionType(access, collection_id);
  if (!type) return util::Fail(type.error());
  domain::FileCollectionData e;
  sql::Row row = access.QueryRow(util::Sprintf("%s WHERE FileCollectionID = ? AND Name = ? LIMIT 1", kEntryColumns),
                                 {collection_id, name});
  if (auto st = ScanEntry(row, e); !st) {
    // No row is an ordinary answer here, so it must be separated from real scan errors before they
    // are wrapped.
    if (st.error().Is(sql::ErrNoRows)) return std::optional<domain::FileCollectionData>();
    return util::Fail(util::Errorf("querying FileCollectionData for collection %d (type %q) with name %q: %w",
                                   collection_id, *type, name, st.error()));
  }
  return std::optional<domain::FileCollectionData>(std::move(e));
}

// Inserts the entry after checking that its collection exists, so a missing collection is reported
// as ErrNotFound instead of whatever the insert would do. On success the ID is filled in and
// UpdatedBy is set to CreatedBy, whatever the caller had there. The timestamps aren't read back.
util::Status addFileCollectionData(sql::DBAccess& access, domain::FileCollectionData& entry) {
  if (auto type = ExistingCollectionType(access, entry.FileCollectionID); !type) return util::Fail(type.error());
  auto r = access.ExecRC(
      "INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?)",
      {entry.FileCollectionID, entry.Name, FileColumn(entry.FileID), entry.CreatedBy, entry.CreatedBy});
  if (!r)
    return util::Fail(util::Errorf("adding FileCollectionData for collection %d with name %q: %w",
                                   entry.FileCollectionID, entry.Name, r.error()));
  auto last = r->LastInsertId();
  if (!last) return util::Fail(util::Errorf("retrieving FileCollectionData last insert ID: %w", last.error()));
  entry.ID = *last;
  entry.UpdatedBy = entry.CreatedBy;
  return util::Ok();
}

// Only the file and the editor change; a different name or collection in the entry is ignored. An
// absent FileID isn't "keep the old one": it clears the column to NULL.
util::Status updateFileCollectionData(sql::DBAccess& access, const domain::FileCollectionData& entry) {
  auto r = access.ExecRC("UPDATE FileCollectionData SET FileID = ?, UpdatedBy = ? WHERE ID = ?",
                         {FileColumn(entry.FileID), entry.UpdatedBy, entry.ID});
  if (!r) return util::Fail(util::Errorf("updating FileCollectionData %d: %w", entry.ID, r.error()));
  auto n = r->RowsAffected();
  if (!n)
    return util::Fail(util::Errorf("failed to get rows affected for FileCollectionData %d: %w", entry.ID, n.error()));
  // An unknown ID matches no row and is reported as ErrNoRows, in contrast to the deletes below.
  if (*n != 1) return util::Fail(util::Errorf("FileCollectionData %d not found: %w", entry.ID, sql::ErrNoRows));
  return util::Ok();
}

// Deleting an ID that doesn't exist succeeds, since the number of deleted rows isn't looked at.
// The two deletes that follow behave alike.
util::Status deleteFileCollectionData(sql::DBAccess& access, int64_t id) {
  if (auto r = access.ExecRC("DELETE FROM FileCollectionData WHERE ID = ?", {id}); !r)
    return util::Fail(util::Errorf("deleting FileCollectionData %d: %w", id, r.error()));
  return util::Ok();
}

util::Status deleteFileCollectionDataByCollectionIDAndName(sql::DBAccess& access, int64_t collection_id,
                                                           const std::string& name) {
  if (auto r = access.ExecRC("DELETE FROM FileCollectionData WHERE FileCollectionID = ? AND Name = ?",
                             {collection_id, name});
      !r)
    return util::Fail(
        util::Errorf("deleting FileCollectionData for collection %d with name %q: %w", collection_id, name, r.error()));
  return util::Ok();
}

// Clears the entries only; the collection's own row is not touched.
util::Status deleteFileCollectionDataByCollectionID(sql::DBAccess& access, int64_t collection_id) {
  if (auto r = access.ExecRC("DELETE FROM FileCollectionData WHERE FileCollectionID = ?", {collection_id}); !r)
    return util::Fail(util::Errorf("deleting FileCollectionData for collection %d: %w", collection_id, r.error()));
  return util::Ok();
}

// ---------------------------------------------------------------------------
// Operations

util::Result<std::vector<domain::FileCollectionData>> SensorDB::GetFileCollectionDataByCollectionID(
    int64_t collection_id) {
  // The hold is taken before the transaction starts and is released after it ends, the order the
  // other operations here follow too.
  ReadHold hold(lock_);
  std::vector<domain::FileCollectionData> out;
  auto st = sql::RunInReadTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto entries = getFileCollectionDataByCollectionID(tx, collection_id);
    if (!entries) return util::Fail(entries.error());
    // The transaction's callback can return only a status, so the rows leave it through out.
    out = std::move(*entries);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Takes neither the lock nor a transaction of its own: it reads through the access the caller
// passes in, including changes that caller has made but not yet committed.
util::Result<std::vector<domain::FileCollectionData>> SensorDB::GetFileCollectionDataByCollectionIDWithTx(
    sql::DBAccess& tx, int64_t collection_id) {
  return getFileCollectionDataByCollectionID(tx, collection_id);
}

util::Result<std::optional<domain::FileCollectionData>> SensorDB::GetFileCollectionDataByName(int64_t collection_id,
                                                                                              const std::string& name) {
  ReadHold hold(lock_);
  std::optional<domain::FileCollectionData> out;
  auto st = sql::RunInReadTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto entry = getFileCollectionDataByName(tx, collection_id, name);
    if (!entry) return util::Fail(entry.error());
    // An empty optional passes through as success, so callers must test both the result and the
    // optional inside it.
    out = std::move(*entry);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Status SensorDB::AddFileCollectionData(domain::FileCollectionData& entry) {
  WriteHold hold(lock_);
  // The insert fills in the ID before the commit. Working on a copy keeps the caller's entry
  // unchanged if the insert or the commit then fails.
  domain::FileCollectionData added = entry;
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto s = addFileCollectionData(tx, added); !s) return s;
    return tx.CommitRC();
  });
  if (!st) return st;
  entry = std::move(added);
  return util::Ok();
}

util::Status SensorDB::UpdateFileCollectionData(const domain::FileCollectionData& entry) {
  WriteHold hold(lock_);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // Returning here skips the commit, so a failed update leaves the stored entry as it was.
    if (auto s = updateFileCollectionData(tx, entry); !s) return s;
    return tx.CommitRC();
  });
}

// Creates the entry, or points the existing one of that name at another file, in a single
// statement. The caller's entry is replaced only after the commit, as in AddFileCollectionData.
util::Status SensorDB::UpsertFileCollectionData(domain::FileCollectionData& entry) {
  WriteHold hold(lock_);
  domain::FileCollectionData stored = entry;
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto type = ExistingCollectionType(tx, entry.FileCollectionID); !type) return util::Fail(type.error());
    // On a conflict over collection and name the row keeps its ID and CreatedBy, and only FileID
    // and UpdatedBy are overwritten. A NULL file also overwrites, so an upsert without a file
    // clears the old one. RETURNING supplies the ID in both cases; a last insert ID would not
    // identify a row that was merely updated.
    sql::Row row = tx.QueryRow(
        "INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (FileCollectionID, Name) DO UPDATE SET FileID = excluded.FileID, UpdatedBy = excluded.UpdatedBy "
        "RETURNING ID, CreatedAt, UpdatedAt",
        {entry.FileCollectionID, entry.Name, FileColumn(entry.FileID), entry.CreatedBy, entry.UpdatedBy});
    if (auto s = row.Scan(stored.ID, stored.CreatedAt, stored.UpdatedAt); !s)
      return util::Fail(util::Errorf("upserting FileCollectionData for collection %d with name %q: %w",
                                     entry.FileCollectionID, entry.Name, s.error()));
    if (auto s = tx.CommitRC(); !s)
      return util::Fail(util::Errorf("committing FileCollectionData upsert: %w", s.error()));
    return util::Ok();
  });
  if (!st) return st;
  entry = std::move(stored);
  return util::Ok();
}

// Succeeds for an unknown ID as well, so repeating a delete does no harm.
util::Status SensorDB::DeleteFileCollectionData(int64_t id) {
  WriteHold hold(lock_);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto s = deleteFileCollectionData(tx, id); !s) return s;
    return tx.CommitRC();
  });
}

}  // namespace tavrin::sensordb
