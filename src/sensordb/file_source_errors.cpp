// The last failure of each connector instance and of each file source, so
// that an operator sees why an instance or a source has no fresh data. One
// row per owner (its ID is the key): a new failure replaces the row and its
// time, a clear deletes it, and it goes with its owner.

#include <type_traits>

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace owner_errors {

// One of the two tables with its messages.
struct ErrorTable {
  // The table and column names are put into the statement text, as SQL cannot bind identifiers.
  // They come from the two constants below, while owner IDs and messages are bound.
  std::string_view table, owner;
  // The begin texts have one place, for the error. The record, clear, query and scan texts take
  // the owner's ID first and then the error, so a new table's texts need the same places in the
  // same order.
  std::string_view nil_record, begin_record, record, begin_clear, clear, query, scan;
};

// The values are matched to the members by position, and as they share one type the compiler would
// not notice two of them swapped.
constexpr ErrorTable kConnectorErrors{
    "ConnectorErrors",
    "ConnectorID",
    "upsertConnectorError received a nil ConnectorError",
    "upserting connector error transaction (create): %w",
    "upserting connector error for ConnectorID %d: %w",
    "creating connector error transaction (delete): %w",
    "deleting connector error for ConnectorID %d: %w",
    "querying connector error for ConnectorID %d: %w",
    "scanning connector error for ConnectorID %d: %w",
};

constexpr ErrorTable kFileSourceErrors{
    "FileSourceErrors",
    "FileSourceID",
    "upsertFileSourceError received a nil FileSourceError",
    "upserting file source error transaction (create): %w",
    "upserting file source error for FileSourceID %d: %w",
    "creating file source error transaction (delete): %w",
    "deleting file source error for FileSourceID %d: %w",
    "querying file source error for FileSourceID %d: %w",
    "scanning file source error for FileSourceID %d: %w",
};

// For the connector table the statement becomes INSERT OR REPLACE INTO ConnectorErrors
// (ConnectorID, Message) VALUES (?, ?). Since the owner's ID is the key, a second failure takes
// the place of the first, with no lookup beforehand.
util::Status Record(sql::Database& db, const ErrorTable& t, int64_t owner, const std::string& message) {
  return RunInTxWrapped(db, t.begin_record, [&](sql::SmarterTx& in) -> util::Status {
    // The default CreatedAt renews the time of a replaced row.
    if (auto r = in.ExecRC(util::Sprintf("INSERT OR REPLACE INTO %s (%s, Message) VALUES (?, ?)", t.table, t.owner),
                           {owner, message});
        !r)
      return util::Fail(util::Errorf(t.record, owner, r.error()));
    return in.CommitRC();
  });
}

// The number of deleted rows is not checked, so clearing an owner that has no recorded failure
// succeeds.
util::Status Clear(sql::Database& db, const ErrorTable& t, int64_t owner) {
  return RunInTxWrapped(db, t.begin_clear, [&](sql::SmarterTx& in) -> util::Status {
    if (auto r = in.ExecRC(util::Sprintf("DELETE FROM %s WHERE %s = ?", t.table, t.owner), {owner}); !r)
      return util::Fail(util::Errorf(t.clear, owner, r.error()));
    return in.CommitRC();
  });
}

// Serves both record types. R needs Message and CreatedAt, plus ConnectorID for a ConnectorError
// or FileSourceID for the other type.
template <class R>
util::Result<R> Read(sql::DBAccess& access, const ErrorTable& t, int64_t owner) {
  sql::Row row = access.QueryRow(
      util::Sprintf("SELECT %s, Message, CreatedAt FROM %s WHERE %s = ?", t.owner, t.table, t.owner), {owner});
  R out;
  // The ID is read into a local because the two record types name that member differently.
  int64_t id = 0;
  if (auto st = row.Scan(id, out.Message, out.CreatedAt); !st) {
    // No row means that no failure is recorded for this owner, which the caller can tell from a
    // real error by ErrNotFound.
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    // A bad row.Err() means the query itself failed; otherwise the row was there but its columns
    // could not be read.
    if (!row.Err()) return util::Fail(util::Errorf(t.query, owner, st.error()));
    return util::Fail(util::Errorf(t.scan, owner, st.error()));
  }
  // Decided at compile time, so the branch naming a member that R lacks is not compiled.
  if constexpr (std::is_same_v<R, domain::ConnectorError>)
    out.ConnectorID = id;
  else
    out.FileSourceID = id;
  return out;
}

}  // namespace owner_errors

using namespace owner_errors;

// Only the owner's ID and the message are used. A CreatedAt set in the record passed in is
// ignored, as the table supplies the time.
util::Status SensorDB::UpsertConnectorError(const domain::ConnectorError& error) {
  WriteHold hold(lock_);
  return Record(*db_, kConnectorErrors, error.ConnectorID, error.Message);
}

util::Status SensorDB::DeleteConnectorError(int64_t connector_id) {
  WriteHold hold(lock_);
  return Clear(*db_, kConnectorErrors, connector_id);
}

util::Result<domain::ConnectorError> SensorDB::GetConnectorError(int64_t connector_id) {
  ReadHold hold(lock_);
  // The type and the table have to agree: the type decides which ID member is set, the table which
  // column it is read from.
  return Read<domain::ConnectorError>(*this, kConnectorErrors, connector_id);
}

util::Status SensorDB::UpsertFileSourceError(const domain::FileSourceError& error) {
  WriteHold hold(lock_);
  return Record(*db_, kFileSourceErrors, error.FileSourceID, error.Message);
}

util::Status SensorDB::DeleteFileSourceError(int64_t source_id) {
  WriteHold hold(lock_);
  return Clear(*db_, kFileSourceErrors, source_id);
}

util::Result<domain::FileSourceError> SensorDB::GetFileSourceError(int64_t source_id) {
  ReadHold hold(lock_);
  return Read<domain::FileSourceError>(*this, kFileSourceErrors, source_id);
}

// The errors table knows only the source, so the join with FileSource finds those that belong to
// the connector. Sources without a failure do not appear, and a connector with none gets an empty
// list, not ErrNotFound.
util::Result<std::vector<domain::FileSourceError>> SensorDB::GetFileSourceErrorsByConnectorID(int64_t connector_id) {
  ReadHold hold(lock_);
  auto rows = QueryRC(
      "SELECT e.FileSourceID, e.Message, e.CreatedAt FROM FileSourceErrors e JOIN FileSource fs ON fs.ID = "
      "e.FileSourceID WHERE fs.ConnectorID = ? ORDER BY e.FileSourceID",
      {connector_id});
  if (!rows)
    return util::Fail(util::Errorf("querying file source errors by connector ID %d => %w", connector_id, rows.error()));
  std::vector<domain::FileSourceError> out;
  while (rows->Next()) {
    domain::FileSourceError e;
    if (auto st = rows->Scan(e.FileSourceID, e.Message, e.CreatedAt); !st)
      return util::Fail(util::Errorf("scanning file source errors by connector ID %d => %w", connector_id, st.error()));
    out.push_back(std::move(e));
  }
  // Next ends the loop both at the last row and on a failure. Without this check a list cut short
  // by an error would pass for a complete one.
  if (auto st = rows->Err(); !st)
    return util::Fail(util::Errorf("scanning file source errors by connector ID %d => %w", connector_id, st.error()));
  return out;
}

}  // namespace tavrin::sensordb
