// The content-addressed file store: named stores, one row per stored file,
// one content row per distinct hash, and the blobs named by their hash in
// the file-content directory.

#include <algorithm>
#include <filesystem>

#include "domain/errors.h"
#include "lib/fileapi/io.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// ScanStore reads the columns of this list by position, so a column added, dropped or moved here
// needs the same change in its Scan call. The file and content lists below are tied to ScanFile
// and ScanContent in the same way.
constexpr std::string_view kStoreColumns = "SELECT ID, CreatedAt, UpdatedAt, Name, Desc FROM FileStore";
constexpr std::string_view kFileColumns =
    "SELECT ID, CreatedAt, UpdatedAt, StoreID, Name, Desc, CreatedBy, UpdatedBy, ContentID FROM File";
constexpr std::string_view kContentColumns = "SELECT ID, CreatedAt, SizeBytes, Hash FROM FileContent";

// Joins a column list and a condition with one space: kFileColumns with "WHERE StoreID = ?" ends
// in "FROM File WHERE StoreID = ?". The condition holds placeholders, and the values travel
// separately as arguments.
std::string Statement(std::string_view select, std::string_view where) {
  return std::string(select) + " " + std::string(where);
}

util::Status ScanStore(sql::SQLQueryResult& r, domain::FileMgrStore& s) {
  return r.Scan(s.ID, s.CreatedAt, s.UpdatedAt, s.Name, s.Desc);
}

// ContentID is read through an optional so that a NULL column has somewhere to land; it then
// becomes 0. The defaults are filled in even when the scan fails, so a caller has to look at the
// status before it uses the file.
util::Status ScanFile(sql::SQLQueryResult& r, domain::FileMgrFile& f) {
  std::optional<int64_t> content;
  auto st = r.Scan(f.ID, f.CreatedAt, f.UpdatedAt, f.StoreID, f.Name, f.Desc, f.CreatedBy, f.UpdatedBy, content);
  f.ContentID = content.value_or(0);
  return st;
}

// Size and hash may be NULL in the row and fall back to defaults. A CreatedAt that can't be read
// still fails the scan, and insertFileContent relies on that failure being distinct from a missing
// row.
util::Status ScanContent(sql::SQLQueryResult& r, domain::FileMgrContent& c) {
  std::optional<int64_t> size;
  std::optional<std::string> hash;
  auto st = r.Scan(c.ID, c.CreatedAt, size, hash);
  c.SizeBytes = size.value_or(0);
  c.Hash = hash.value_or("");
  return st;
}

// A single-row read: a missing row is the record kind's not-found error,
// any other failure is logged and passed on.
template <class T, class ScanFn>
util::Result<T> ReadOne(sql::DBAccess& access, const std::string& query, const sql::Args& args, std::string_view kind,
                        ScanFn scan) {
  // The query's outcome surfaces in Scan, so one check covers a failed query, a missing row and a
  // bad column. For a missing store the caller gets "File Manager Store: not found", which still
  // matches domain::ErrNotFound because the error is wrapped.
  sql::Row row = access.QueryRow(query, args);
  T out;
  if (auto st = scan(row, out); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(util::Errorf("%s: %w", kind, domain::ErrNotFound));
    logctl::SensorDB.Errorf("Failed to scan row: %v", st.error());
    return util::Fail(st.error());
  }
  return out;
}

// The many-row counterpart of ReadOne: no match gives an empty vector instead of a not-found
// error. Failures are raised, not returned, so a caller has to run inside something that turns
// raised errors into a status, such as View, Update or sql::RecoverErrors.
template <class T, class ScanFn>
std::vector<T> ReadAll(sql::DBAccess& access, const std::string& query, const sql::Args& args, ScanFn scan) {
  sql::Rows rows = access.Query(query, args);
  std::vector<T> out;
  while (rows.Next()) {
    T item;
    if (auto st = scan(rows, item); !st) {
      logctl::SensorDB.Errorf("Failed to scan row: %v", st.error());
      sql::RaiseError(st.error());
    }
    out.push_back(std::move(item));
  }
  // Next also ends the loop when the read breaks off, so without this check a partial list would
  // pass for the full one.
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  return out;
}

// Bridges the two error styles used here: a failed Result becomes a raised error, and a good one
// gives up its value by move. The transaction wrappers turn the raised error back into a status.
template <class T>
T OrRaise(util::Result<T> r) {
  if (!r) sql::RaiseError(r.error());
  return std::move(*r);
}

// Returns the new row's ID. CreatedAt and UpdatedAt are not in the column list, so they are left
// to the table, and the struct passed in does not learn them.
int64_t InsertFile(sql::DBAccess& access, const domain::FileMgrFile& f) {
  auto r =
      access.Exec("INSERT INTO File (StoreID, CreatedBy, UpdatedBy, Name, Desc, ContentID) VALUES (?, ?, ?, ?, ?, ?)",
                  {f.StoreID, f.CreatedBy, f.UpdatedBy, f.Name, f.Desc, f.ContentID});
  return OrRaise(r.LastInsertId());
}

// Writes the editable fields plus the editor; CreatedBy, StoreID and ContentID stay as they were.
// The number of changed rows is not looked at, so an unknown ID has to be caught beforehand, as
// UpdateFile does by reading the file first.
void UpdateFileRow(sql::DBAccess& access, const domain::FileMgrFile& f) {
  sql::Stmt stmt =
      access.Prepare("UPDATE File SET UpdatedAt=CURRENT_TIMESTAMP, UpdatedBy=?, Name=?, Desc=? WHERE ID=?");
  auto r = stmt.Exec({f.UpdatedBy, f.Name, f.Desc, f.ID});
  if (!r) sql::RaiseError(r.error());
}

// The file with its content's size and hash.
void FillContent(sql::DBAccess& access, domain::FileMgrFile& f) {
  // Raises a not-found error when the content row is missing, so a file that points at no content
  // fails here instead of showing a size of 0.
  auto content = getFileContent(access, f.ContentID);
  f.SizeBytes = content.SizeBytes;
  f.Hash = content.Hash;
}

// The hash names the blob inside the file-content directory, so only the
// form the blob writer produces (64 lower-case hex digits) is taken: any
// other text could name a path outside it.
bool PlainHashName(const std::string& hash) {
  // The length is tested first, so "../../etc/passwd" is refused for its 16 characters before any
  // is looked at. An upper-case digit is refused too, so one hash can't appear under two
  // spellings.
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Package helpers

util::Result<domain::FileMgrStore> getFileStoreByName(sql::DBAccess& access, const std::string& name) {
  // If several stores carry the name, the one with the lowest ID wins, which keeps the answer the
  // same from call to call.
  return ReadOne<domain::FileMgrStore>(access, Statement(kStoreColumns, "WHERE Name = ? ORDER BY ID LIMIT 1"), {name},
                                       "File Manager Store", ScanStore);
}

util::Result<domain::FileMgrStore> getFileStore(sql::DBAccess& access, int64_t id) {
  return ReadOne<domain::FileMgrStore>(access, Statement(kStoreColumns, "WHERE ID = ?"), {id}, "File Manager Store",
                                       ScanStore);
}

// Returns its errors as a Result, unlike ReadAll, so it can be called without a wrapper that
// recovers raised ones. The query has no ORDER BY, so callers can't count on the order of the
// stores.
util::Result<std::vector<domain::FileMgrStore>> getFileStores(sql::DBAccess& access) {
  auto rows = access.Query(std::string(kStoreColumns));
  std::vector<domain::FileMgrStore> out;
  while (rows.Next()) {
    domain::FileMgrStore s;
    if (auto st = ScanStore(rows, s); !st) {
      logctl::SensorDB.Errorf("Failed to scan row: %v", st.error());
      return util::Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  if (auto st = rows.Err(); !st) return util::Fail(st.error());
  return out;
}

domain::FileMgrFile getFile(sql::DBAccess& access, int64_t id) {
  return OrRaise(ReadOne<domain::FileMgrFile>(access, Statement(kFileColumns, "WHERE ID = ?"), {id},
                                              "File Manager File", ScanFile));
}

std::vector<domain::FileMgrFile> getFiles(sql::DBAccess& access, int64_t store_id) {
  return ReadAll<domain::FileMgrFile>(access, Statement(kFileColumns, "WHERE StoreID = ?"), {store_id}, ScanFile);
}

// Names are not unique within a store, hence a list. An unknown name gives an empty one.
std::vector<domain::FileMgrFile> getFilesByName(sql::DBAccess& access, int64_t store_id, const std::string& name) {
  return ReadAll<domain::FileMgrFile>(access, Statement(kFileColumns, "WHERE StoreID = ? and Name = ?"),
                                      {store_id, name}, ScanFile);
}

domain::FileMgrContent getFileContent(sql::DBAccess& access, int64_t id) {
  return OrRaise(ReadOne<domain::FileMgrContent>(access, Statement(kContentColumns, "WHERE ID = ?"), {id},
                                                 "File Manager Content", ScanContent));
}

domain::FileMgrContent getFileContentByHash(sql::DBAccess& access, const std::string& hash) {
  return OrRaise(ReadOne<domain::FileMgrContent>(access,
                                                 Statement(kContentColumns, "WHERE Hash = ? ORDER BY ID LIMIT 1"),
                                                 {hash}, "File Manager Content", ScanContent));
}

// Gives 0 when no row has the hash and also when the scan fails, so the caller can't tell the two
// apart. With several rows for one hash it picks the lowest ID, the same row that
// insertFileContent and getFileContentByHash settle on.
int64_t queryFileHash(sql::DBAccess& access, const std::string& hash) {
  int64_t id = 0;
  if (!access.QueryRow("SELECT ID FROM FileContent WHERE Hash = ? ORDER BY ID LIMIT 1", {hash}).Scan(id)) return 0;
  return id;
}

// RowsAffected is asked for its error and not for its count, so deleting an ID that has no row
// succeeds. The tenant row and the content row are left alone; deleteFiles removes the tenant row
// itself.
void deleteFile(sql::DBAccess& access, int64_t id) {
  auto r = access.Exec("DELETE from File WHERE Id = ?", {id});
  if (auto n = r.RowsAffected(); !n) {
    logctl::SensorDB.Errorf("Failed to delete file: %v, %v", id, n.error());
    sql::RaiseError(n.error());
  }
}

void purgeFileStore(sql::DBAccess& access, int64_t store_id) {
  access.Exec("DELETE from File WHERE StoreID = ?", {store_id});
}

// Finds or creates the content row for a hash. The flag in the result is false when an existing
// row was reused and true when this call added one. Lookup and insert are two statements, so they
// need to run in one write transaction to keep one row per hash.
ContentRow insertFileContent(sql::DBAccess& access, const domain::FileMgrContent& content) {
  domain::FileMgrContent found;
  sql::Row row = access.QueryRow(Statement(kContentColumns, "WHERE Hash = ? ORDER BY ID LIMIT 1"), {content.Hash});
  auto st = ScanContent(row, found);
  if (st) return {found.ID, false};
  // Only a missing row makes a new one: a lookup that failed for another
  // reason must not add a second row for the same hash.
  if (!st.error().Is(sql::ErrNoRows)) {
    logctl::SensorDB.Errorf("Failed to scan row: %v", st.error());
    sql::RaiseError(st.error());
  }
  auto r = access.Exec("INSERT INTO FileContent (SizeBytes, Hash) VALUES (?, ?)", {content.SizeBytes, content.Hash});
  return {OrRaise(r.LastInsertId()), true};
}

// Writes the rows of one new file in the caller's transaction and does not commit. Refused input
// comes back as a Result, while failed inserts are raised, so the caller has to handle both. The
// returned file has no timestamps, as they are not read back.
util::Result<domain::FileMgrFile> createFile(sql::DBAccess& access, const domain::FileStoreName& store,
                                             const std::string& user, const std::optional<std::string>& tenant,
                                             const std::string& name, const std::string& description,
                                             const domain::FileMgrContent& content) {
  if (name.empty()) return util::Fail(domain::ErrNoName);
  if (!PlainHashName(content.Hash)) return util::Fail(util::Errorf("invalid content hash %q", content.Hash));
  auto s = getFileStoreByName(access, store);
  if (!s) return util::Fail(s.error());
  // The content row comes first because the file row stores its ID. Name, hash and store have been
  // checked by now, so a refusal on those grounds leaves no content row behind.
  const ContentRow content_row = insertFileContent(access, content);
  domain::FileMgrFile f;
  f.StoreID = s->ID;
  f.CreatedBy = user;
  f.UpdatedBy = user;
  f.Name = name;
  f.Desc = description;
  f.SizeBytes = content.SizeBytes;
  f.Hash = content.Hash;
  f.ContentID = content_row.id;
  f.ID = InsertFile(access, f);
  // The tenant row is keyed by the file ID as text, so it can only be added once InsertFile has
  // given the ID. Without a tenant no row is written, and getFileInfo then fails on the file.
  // SensorDB::CreateFile passes a plain string, so files made through it get a row.
  if (tenant) {
    if (auto st = addResourceTenant("file", std::to_string(f.ID), *tenant, access); !st) return util::Fail(st.error());
    f.TenantID = *tenant;
  }
  return f;
}

// ---------------------------------------------------------------------------
// Operations

util::Result<domain::FileMgrFile> SensorDB::CreateFile(const domain::FileStoreName& store, const std::string& name,
                                                       const std::string& description, const std::string& user,
                                                       const std::string& tenant,
                                                       const domain::FileMgrContent& content) {
  domain::FileMgrFile out;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    auto f = createFile(tx, store, user, tenant, name, description, content);
    if (!f) return util::Fail(f.error());
    // The collector may have removed a blob that had no row when it looked;
    // under the write lock a blob seen now stays until this row is gone.
    const std::string blob = (std::filesystem::path(config_.FileContentPath) / content.Hash).string();
    // The rows are already inserted at this point but not committed. Returning an error here skips
    // the Commit, so a file whose blob is absent leaves neither a file row nor a content row.
    if (auto info = filer().Lstat(blob); !info)
      return util::Fail(util::Errorf("content %s is not stored: %w", content.Hash, info.error()));
    tx.Commit();
    out = std::move(*f);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<domain::FileMgrFile> SensorDB::UpdateFile(int64_t file_id, const std::string& user,
                                                       const std::optional<std::string>& name,
                                                       const std::optional<std::string>& description) {
  // Checked before the transaction starts, so a blank name also keeps a description given in the
  // same call from being written. An absent name is fine and means no change.
  if (name && name->empty()) return util::Fail(domain::ErrNoName);
  domain::FileMgrFile out;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    domain::FileMgrFile f = getFile(tx, file_id);
    f.UpdatedBy = user;
    if (name) f.Name = *name;
    if (description) f.Desc = *description;
    UpdateFileRow(tx, f);
    // Read again because the database sets UpdatedAt in the UPDATE; the copy from before still
    // holds the old time.
    f = getFile(tx, file_id);
    FillContent(tx, f);
    // Under the write lock the transaction's view of the tenant row is
    // the committed one.
    auto tenant = getResourceTenantID(tx, "file", std::to_string(file_id));
    if (!tenant) return util::Fail(tenant.error());
    f.TenantID = *tenant;
    tx.Commit();
    out = std::move(f);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Takes the write lock and hands over to deleteFiles, which takes none itself and so suits a
// caller that already holds it.
util::Status SensorDB::DeleteFiles(const domain::IDList& file_ids) {
  WriteHold hold(lock_);
  return deleteFiles(file_ids);
}

util::Status SensorDB::deleteFiles(const domain::IDList& file_ids) {
  // All the IDs share one transaction with a single Commit after the loop, so a failure on the
  // third ID also undoes the first two. Content rows and blobs are not touched, since other files
  // may share them.
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    for (int64_t id : file_ids) {
      deleteFile(tx, id);
      if (auto st = deleteResourceTenant("file", std::to_string(id), tx); !st) return st;
    }
    tx.Commit();
    return util::Ok();
  });
}

// Deletes the store's file rows but keeps the store row itself, along with content, blobs and
// tenant rows. An unknown store name is a not-found error, not an empty purge.
util::Status SensorDB::PurgeFileStore(const domain::FileStoreName& store) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    auto s = getFileStoreByName(tx, store);
    if (!s) return util::Fail(s.error());
    purgeFileStore(tx, s->ID);
    tx.Commit();
    return util::Ok();
  });
}

util::Result<domain::FileMgrFile> getFileInfo(sql::DBAccess& access, int64_t id) {
  domain::FileMgrFile out;
  // getFile and FillContent raise their errors, so they are recovered here and the function can be
  // called from code that expects a Result. A file without a tenant row is a failure too, not a
  // file with a blank owner.
  auto st = sql::RecoverErrors([&]() -> util::Status {
    out = getFile(access, id);
    FillContent(access, out);
    auto tenant = getResourceTenantID(access, "file", std::to_string(id));
    if (!tenant) return util::Fail(tenant.error());
    out.TenantID = *tenant;
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<domain::FileMgrFile> SensorDB::GetFileInfo(int64_t file_id) {
  ReadHold hold(lock_);
  return getFileInfo(file_id);
}

util::Result<domain::FileMgrFile> SensorDB::getFileInfo(int64_t file_id) {
  // Starts as a failure so that there is a value to assign over. The lambda reports Ok even when
  // the lookup failed: that error travels inside `out`, and `st` covers the transaction itself.
  util::Result<domain::FileMgrFile> out = util::Fail(sql::ErrNoRows);
  auto st = sql::RunInReadTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The namespace is spelled out because the member function of the same name hides the free
    // one.
    out = sensordb::getFileInfo(tx, file_id);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Reads many files in a few queries instead of several per file. IDs that can't be resolved are
// left out of the map without an error, so a caller that needs them all has to compare against its
// own list. An empty ID list gives an empty map.
util::Result<std::map<int64_t, domain::FileMgrFile>> SensorDB::GetFilesInfo(const domain::IDList& file_ids) {
  std::map<int64_t, domain::FileMgrFile> out;
  auto st = View([&](sql::SmarterTx& tx) -> util::Status {
    // The file, its content and its tenant row joined: a file without
    // either is not found, as getFileInfo fails on it.
    return sql::RecoverErrors([&] {
      ForEachIDBatch(file_ids, [&](const sql::Args& batch) {
      // Tenant rows hold the resource ID as text, so file 7 is matched to "7" through the CAST.
      // InMarks writes as many placeholders as the batch has IDs, which keeps the query and its
      // arguments the same length.
      sql::Rows rows = tx.Query(
          "SELECT f.ID, f.CreatedAt, f.UpdatedAt, f.StoreID, f.Name, f.Desc, f.CreatedBy, f.UpdatedBy, f.ContentID, "
          "c.SizeBytes, c.Hash, rt.TenantID FROM File AS f JOIN FileContent AS c ON c.ID = f.ContentID JOIN "
          "ResourceTenant AS rt ON rt.ResourceType = 'file' AND rt.ResourceID = CAST(f.ID AS TEXT) WHERE f.ID IN (" +
              InMarks(batch.size()) + ")",
          batch);
      while (rows.Next()) {
        domain::FileMgrFile f;
        std::optional<int64_t> content, size;
        std::optional<std::string> hash, tenant;
        if (auto s = rows.Scan(f.ID, f.CreatedAt, f.UpdatedAt, f.StoreID, f.Name, f.Desc, f.CreatedBy, f.UpdatedBy,
                               content, size, hash, tenant);
            !s) {
          logctl::SensorDB.Errorf("Failed to scan row: %v", s.error());
          sql::RaiseError(s.error());
        }
        f.ContentID = content.value_or(0);
        f.SizeBytes = size.value_or(0);
        f.Hash = hash.value_or("");
        f.TenantID = tenant.value_or("");
        // Keyed by ID, so an ID listed twice gives one entry even if the two fall into different
        // batches.
        out[f.ID] = std::move(f);
      }
      if (auto s = rows.Err(); !s) sql::RaiseError(s.error());
      });
    });
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Returns the files of that name in the store, with content and tenant filled in. One match
// without a tenant row or content row fails the whole call, where GetFilesInfo would leave that
// file out.
util::Result<std::vector<domain::FileMgrFile>> SensorDB::GetFileInfoByName(const domain::FileStoreName& store,
                                                                           const std::string& name) {
  std::vector<domain::FileMgrFile> out;
  auto st = View([&](sql::SmarterTx& tx) -> util::Status {
    auto s = getFileStoreByName(tx, store);
    if (!s) return util::Fail(s.error());
    out = getFilesByName(tx, s->ID, name);
    for (auto& f : out) {
      FillContent(tx, f);
      auto tenant = getResourceTenantID(tx, "file", std::to_string(f.ID));
      if (!tenant) return util::Fail(tenant.error());
      f.TenantID = *tenant;
    }
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<domain::FileStoreName> SensorDB::GetFileStoreName(int64_t store_id) {
  domain::FileStoreName out;
  auto st = View([&](sql::SmarterTx& tx) -> util::Status {
    auto s = getFileStore(tx, store_id);
    if (!s) return util::Fail(s.error());
    out = s->Name;
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<domain::FileMgrContent> SensorDB::GetFileContent(int64_t file_id) {
  domain::FileMgrContent out;
  auto st = View([&](sql::SmarterTx& tx) {
    // Both reads raise when their row is missing, and View turns that into a status. The message
    // tells which step failed: "File Manager File: not found" or "File Manager Content: not
    // found".
    const domain::FileMgrFile f = getFile(tx, file_id);
    out = getFileContent(tx, f.ContentID);
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Resolves the file ID to a hash and opens the blob of that name. The caller owns the open file
// and has to close it. If the blob is gone although its rows remain, the error is the one from
// Open.
util::Result<std::unique_ptr<fileapi::FsFile>> SensorDB::GetFileContentReader(int64_t file_id) {
  auto content = GetFileContent(file_id);
  if (!content) return util::Fail(content.error());
  // Opened after the lock is given up: a blob is never rewritten.
  auto f = filer().Open((std::filesystem::path(config_.FileContentPath) / content->Hash).string());
  if (!f) return util::Fail(f.error());
  return std::unique_ptr<fileapi::FsFile>(std::move(*f));
}

// The same lookup through the caller's own access, for code already inside a transaction; it takes
// no lock. Raised errors are recovered here, and `content` holds a value whenever the status is
// good, because the lambda either sets it or raises.
util::Result<std::unique_ptr<fileapi::FsFile>> SensorDB::getFileContentReaderViaTX(sql::DBAccess& access,
                                                                                   int64_t file_id) {
  std::optional<domain::FileMgrContent> content;
  if (auto st = sql::RecoverErrors([&] {
        const domain::FileMgrFile f = getFile(access, file_id);
        content = getFileContent(access, f.ContentID);
      });
      !st)
    return util::Fail(st.error());
  auto f = filer().Open((std::filesystem::path(config_.FileContentPath) / content->Hash).string());
  if (!f) return util::Fail(f.error());
  return std::unique_ptr<fileapi::FsFile>(std::move(*f));
}

namespace {

// Reads the whole blob and closes it; `prefix` names the calling form in the
// messages.
util::Result<std::string> ReadWhole(util::Result<std::unique_ptr<fileapi::FsFile>> opened, std::string_view prefix) {
  // Takes the result of the open as it came, so the callers need no error check of their own.
  // Wrapping keeps the cause, so a missing file still matches domain::ErrNotFound behind the
  // prefix.
  if (!opened) return util::Fail(util::Errorf("%s failed to access file: %w", prefix, opened.error()));
  std::unique_ptr<fileapi::FsFile> f = std::move(*opened);
  bool closed = false;
  auto close_on_exit = [&] {
    if (closed) return;
    if (auto st = f->Close(); !st) logctl::Warnf("%s failed to close: %v", prefix, st.error());
  };
  auto bytes = fileapi::ReadAll(*f);
  // The file is closed on this path as well, but the caller gets the read error; a failure to
  // close is merely logged so that it doesn't hide the cause.
  if (!bytes) {
    close_on_exit();
    return util::Fail(util::Errorf("%s failed to read file: %w", prefix, bytes.error()));
  }
  auto st = f->Close();
  if (!st) {
    close_on_exit();
    return util::Fail(util::Errorf("%s failed to close file: %w", prefix, st.error()));
  }
  closed = true;
  return std::move(*bytes);
}

}  // namespace

util::Result<std::string> SensorDB::ReadFileContent(int64_t file_id) {
  return ReadWhole(GetFileContentReader(file_id), "ReadFileContent");
}

util::Result<std::string> SensorDB::readFileContent(sql::DBAccess& access, int64_t file_id) {
  return ReadWhole(getFileContentReaderViaTX(access, file_id), "readFileContent");
}

// Reads a blob by its hash without looking at any row. A failed open is passed through ReadWhole
// as well, so its message carries the same prefix as the other failures.
util::Result<std::string> SensorDB::readContentBlob(const std::string& hash) {
  auto f = filer().Open((std::filesystem::path(config_.FileContentPath) / hash).string());
  if (!f) return ReadWhole(util::Fail(f.error()), "readContentBlob");
  return ReadWhole(std::unique_ptr<fileapi::FsFile>(std::move(*f)), "readContentBlob");
}

// The database object itself serves as the DBAccess here, under a read lock held for the query. A
// result of 0 means that no content row was found.
int64_t SensorDB::QueryFileHash(const std::string& hash) {
  ReadHold hold(lock_);
  return queryFileHash(*this, hash);
}

}  // namespace tavrin::sensordb
