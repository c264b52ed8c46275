/*
 * Validates backup archives, finds the newest one and restores from an uploaded one. UploadBackup
 * stores and checks the upload; Restore then moves the live files aside under ".save" names,
 * unpacks the archive in their place, prunes sensor data if asked and puts the old files back when
 * a step fails. The renaming, the undo, the cleanup and the report of what is left walk the same
 * SaveList, so a path that unpack writes has to be in that list to be rolled back. File access
 * goes through the exchangeable filer and zipper pointers.
 */
#include "backupmgr/backupmgr.h"
#include "backupmgr/detail.h"
#include "lib/archive/zip.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"
#include "lib/vxsync/overlapcopy.h"
#include "lib/vxsync/pool.h"
#include "sensordb/sensordb.h"

namespace tavrin::backupmgr {

using detail::BaseName;
using detail::DirName;
using detail::kSideFiles;

namespace {

// An "info.json" is a few lines; anything much larger is not one.
constexpr size_t kMaxInfoSize = 64 * 1024;

std::string SavedName(const std::string& path) { return path + ".save"; }

// Uses Lstat, so a symbolic link counts even when its target is gone. A path that cannot be
// examined counts as absent.
bool Exists(const std::string& path) { return filer->Lstat(path).has_value(); }

// A missing key gives 0 and no error, while a value that does not fit an int64 is an error. An
// info file without "backup-version" therefore passes as version 0.
util::Result<int64_t> JSONInt(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = o.Find(key);
  if (!v) return int64_t{0};
  return vxjson::NumberAsInt64(*v);
}

// Unknown keys are ignored. The creation date may be missing, and CreationDate then keeps its
// default, but one that is present has to be an RFC 3339 text.
util::Result<Info> ParseInfo(std::string_view text) {
  auto parsed = vxjson::Parse(text);
  if (!parsed) return util::Fail(parsed.error());
  const vxjson::JSONObject* o = parsed->object_if();
  if (!o) return util::Fail("not a JSON object");
  Info info;
  auto version = JSONInt(*o, "backup-version");
  if (!version) return util::Fail(version.error());
  auto schema = JSONInt(*o, "sensor-schema");
  if (!schema) return util::Fail(schema.error());
  info.BackupVersion = *version;
  info.SensorSchema = *schema;
  if (const vxjson::JSONValue* d = o->Find("creation-date")) {
    const std::string* text = d->string_if();
    if (!text) return util::Fail("creation-date is not a text");
    auto t = util::ParseRFC3339(*text);
    if (!t) return util::Fail(t.error());
    info.CreationDate = *t;
  }
  return info;
}

}  // namespace

// Accepts an archive that holds the three database and secrets files and an info file of a version
// and schema this program can take. The contents of the databases and the directory trees are not
// looked at here.
util::Result<Info> validateBackup(const std::string& path, sensordb::SensorDB& db) {
  auto opened = archive::ZipArchive::Open(path);
  if (!opened) return util::Fail(util::Errorf("failed to open %s: %v", path, opened.error()));
  archive::ZipArchive& a = **opened;
  for (std::string_view name : {adminDatabaseName, secretsName, sensorCatalogName}) {
    auto entry = a.OpenByName(name);
    if (!entry) return util::Fail(util::Errorf("%s missing in backup file %s", name, path));
    (void)(*entry)->Close();
  }
  auto entry = a.OpenByName(infoFileName);
  if (!entry) return util::Fail(util::Errorf("%s missing %s", path, infoFileName));
  std::string text;
  char buf[4096];
  bool read_ok = true;
  // The limit is checked before each read, so at most 65536 + 4096 = 69632 bytes are held, however
  // large the entry is. A text that ends up above the limit is refused below.
  while (text.size() <= kMaxInfoSize) {
    auto n = (*entry)->Read(buf);
    if (!n) {
      read_ok = false;
      break;
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)(*entry)->Close();
  // A read error, an oversized text and a parse error end in the same message; the details are
  // dropped.
  auto info = read_ok && text.size() <= kMaxInfoSize ? ParseInfo(text) : util::Result<Info>(util::Fail("unreadable"));
  if (!info) return util::Fail(util::Errorf("%s contains invalid %s", path, infoFileName));
  if (info->BackupVersion != 0) return util::Fail(ErrIncorrectVersion);
  // The schema number is compared with the count of migrations this program knows. With 40 known
  // steps an archive at 38 or 40 passes, and one at 41 is refused because it needs a step that
  // does not exist here.
  const auto steps = static_cast<int64_t>(sensordb::DBMigrations(db.GetCrypter(), db.Config()).size());
  if (info->SensorSchema > steps) return util::Fail(ErrIncorrectSchema);
  return info;
}

// Picks the archive with the latest creation date from its own info file, not from the file
// system. An invalid archive is logged and skipped, while a directory or file that cannot be read
// ends the search with an error. No usable archive gives an empty optional, not an error.
util::Result<std::optional<Metadata>> FindBackup(const std::string& dir, sensordb::SensorDB& db) {
  auto listed = filer->ReadDir(dir);
  if (!listed) return util::Fail("failed to access backup directory");
  std::optional<Metadata> best;
  for (const fileapi::DirEntry& e : *listed) {
    if (e.IsDir() || !e.Name.ends_with(".zip")) continue;
    // An archive whose build never finished is no backup, valid or not.
    if (e.Name.starts_with(kTempArchivePrefix)) continue;
    const std::string path = dir + "/" + e.Name;
    auto info = validateBackup(path, db);
    if (!info) {
      logctl::Warnf("failed to validate existing backup file %s: %v", e.Name, info.error());
      continue;
    }
    // On equal dates the one listed first stays.
    if (best && info->CreationDate <= best->CreationDate) continue;
    auto st = filer->Stat(path);
    if (!st) return util::Fail(util::Errorf("failed to access backup file info %s: %w", e.Name, st.error()));
    best = Metadata{.FileName = e.Name, .BackupSize = st->Size(), .CreationDate = info->CreationDate};
  }
  return best;
}

namespace {

constexpr size_t kUploadBuffer = 256 << 10;

}  // namespace

Worker::Worker(Config config)
    : config_(std::move(config)), upload_writes_(std::make_unique<vxsync::BlockingPool>(1, 2, "backup-write")) {}

Worker::~Worker() = default;

namespace {

// A directory that is missing or cannot be listed counts as empty.
bool DirHoldsEntries(const std::string& dir) {
  auto listed = filer->ReadDir(dir);
  return listed && !listed->empty();
}

}  // namespace

// Any entry counts, not just archives. This is why UploadBackup and Restore take their archive
// away again when they fail.
bool Worker::hasRestorePending() { return DirHoldsEntries(config_.RestorePath); }
bool Worker::hasClonePending() { return DirHoldsEntries(config_.ClonePath); }

// Takes over the content and closes it on each way out. Once dest has been created, a failure
// removes it again, so a file left at dest has passed validateBackup.
util::Status Worker::UploadBackup(std::unique_ptr<fileapi::ReadCloser> content, const std::string& dest,
                                  sensordb::SensorDB& db) {
  // Holds a reference to the pointer, not the pointer. After the explicit close below resets
  // content, the destructor sees null and does not close it twice.
  struct CloseContent {
    std::unique_ptr<fileapi::ReadCloser>& c;
    ~CloseContent() {
      if (!c) return;
      if (auto st = c->Close(); !st) logctl::Warnf("failed to close restore content: %v", st.error());
    }
  } close_content{content};
  if (!content) return util::Fail(ErrInvalidBackup);
  // Asked before dest is created: a file made first in the restore or clone directory would itself
  // look like a pending operation.
  if (hasRestorePending()) return util::Fail(ErrRestorePending);
  if (hasClonePending()) return util::Fail(ErrClonePending);

  auto created = filer->Create(dest);
  if (!created) return util::Fail(util::Errorf("failed to create %s: %w", dest, created.error()));
  std::unique_ptr<fileapi::File> out = std::move(*created);
  // out is still set when the copy failed and is closed first; after the regular close it is null.
  // A failed removal is just logged, so the caller gets the original error.
  auto discard = [&](util::Error e) -> util::Status {
    if (out) (void)out->Close();
    if (auto st = filer->Remove(dest); !st) logctl::Warnf("failed to remove %s: %v", dest, st.error());
    return util::Fail(std::move(e));
  };
  // Large pieces, each written while the next is read: the upload's reads
  // wait on the client, its writes on the disk.
  if (auto n = vxsync::CopyOverlapped(*out, *content, *upload_writes_, kUploadBuffer); !n)
    return discard(util::Errorf("failed to write %s: %w", dest, n.error()));
  // The result matters, since a write error can show up as late as the close.
  auto closed = out->Close();
  out.reset();
  if (!closed) return discard(util::Errorf("failed to close %s: %w", dest, closed.error()));
  closed = content->Close();
  content.reset();
  if (!closed) return discard(util::Errorf("failed to close upload content: %v", closed.error()));
  if (auto info = validateBackup(dest, db); !info) {
    logctl::Warnf("refused uploaded backup %s: %v", dest, info.error());
    // These two errors reach the caller unchanged, so that it can tell an archive of another
    // version from a damaged one. Other causes become ErrInvalidBackup and are spelled out in the
    // log alone.
    if (info.error().Is(ErrIncorrectVersion) || info.error().Is(ErrIncorrectSchema)) return discard(info.error());
    return discard(ErrInvalidBackup);
  }
  return util::Ok();
}

// Clears what an earlier restore left under the ".save" names. An old directory there could block
// the new rename, and an old side file would later be put back beside a database it does not
// belong to.
util::Status Worker::deletedSavedFiles() {
  for (const std::string& live : config_.SaveList()) {
    const std::string saved = SavedName(live);
    std::vector<std::string> paths{saved};
    for (const char* side : kSideFiles) paths.push_back(saved + side);
    for (const std::string& p : paths)
      if (auto st = filer->RemoveAll(p); !st) return util::Fail(util::Errorf("failed to remove %s: %v", p, st.error()));
  }
  return util::Ok();
}

namespace {

// The live path and its SQLite side files that exist, each with its
// set-aside name.
std::vector<std::pair<std::string, std::string>> MovesOf(const std::string& live) {
  // The live path is listed without a check, so a missing one makes its rename, and with it the
  // restore, fail. Side files come and go with SQLite's work and are listed just when present.
  std::vector<std::pair<std::string, std::string>> moves{{live, SavedName(live)}};
  for (const char* side : kSideFiles)
    if (Exists(live + side)) moves.emplace_back(live + side, SavedName(live) + side);
  return moves;
}

}  // namespace

// Moves either the whole list or nothing: at the first failure the moves made so far, kept in
// done, are reversed. If the third of six renames fails, the first two go back.
util::Status Worker::renameFiles() {
  std::vector<std::pair<std::string, std::string>> done;
  for (const std::string& live : config_.SaveList()) {
    for (const auto& [from, to] : MovesOf(live)) {
      if (auto st = filer->Rename(from, to); !st) {
        util::Error e = util::Errorf("renameFiles failed to rename %s: %v", from, st.error());
        // A pair is stored as (from, to), so the way back reads it in reverse. A failed undo is
        // logged and the rest still goes on; Restore finds the leftover through setAside.
        for (const auto& [back_to, back_from] : done)
          if (auto undo = filer->Rename(back_from, back_to); !undo)
            logctl::Errorf("renameFiles failed to restore %s: %v", back_to, undo.error());
        return util::Fail(std::move(e));
      }
      done.emplace_back(from, to);
    }
  }
  return util::Ok();
}

// Reverses a complete renameFiles, judging the side files by what is on disk. The live paths have
// to be cleared first, because a rename onto a directory with entries fails. One failure does not
// stop the rest.
void Worker::undoRename() {
  for (const std::string& live : config_.SaveList()) {
    const std::string saved = SavedName(live);
    if (auto st = filer->Rename(saved, live); !st)
      logctl::Errorf("renameFiles failed to restore %s: %v", live, st.error());
    for (const char* side : kSideFiles)
      if (Exists(saved + side))
        if (auto st = filer->Rename(saved + side, live + side); !st)
          logctl::Errorf("renameFiles failed to restore %s: %v", live + side, st.error());
  }
}

namespace {

// Removes whatever stands at the live paths (with SQLite's side files).
void RemoveLive(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (Exists(p))
      if (auto st = filer->RemoveAll(p); !st) logctl::Warnf("failed to cleanup %s: %v", p, st.error());
    // Done even when the main file is absent. SQLite matches side files to a database by name, so
    // a journal from the unpacked file must not meet the old one that returns.
    for (const char* side : kSideFiles) (void)filer->RemoveAll(p + side);
  }
}

}  // namespace

// Writes the archive's files and trees to the live paths. Call it after renameFiles has succeeded:
// on failure it removes whatever stands at those paths, which without the renames would be the
// current data.
util::Status Worker::unpack(const std::string& archive_path) {
  auto opened = archive::ZipArchive::Open(archive_path);
  if (!opened) return util::Fail(util::Errorf("failed to open archive %s: %v", archive_path, opened.error()));
  archive::ZipArchive& a = **opened;
  auto run = [&]() -> util::Status {
    const std::pair<std::string_view, const std::string*> files[] = {
        {adminDatabaseName, &config_.AdminPath},
        {secretsName, &config_.SecretsPath},
        {sensorCatalogName, &config_.SensorCatalogPath},
    };
    for (const auto& [entry, dest] : files)
      if (auto st = zipper->UnzipFile(a, std::string(entry), *dest); !st)
        return util::Fail(util::Errorf("failed to unpack %s: %v", entry, st.error()));
    const std::pair<std::string_view, const std::string*> trees[] = {
        {bundlesDirName, &config_.BundlesPath},
        {fileContentDirName, &config_.FileContentPath},
        {metricsDirName, &config_.MetricsPath},
    };
    for (const auto& [prefix, dest] : trees)
      if (auto st = zipper->UnzipDir(a, std::string(prefix), *dest); !st)
        return util::Fail(util::Errorf("failed to unpack %s: %v", prefix, st.error()));
    return util::Ok();
  };
  auto st = run();
  if (!st) RemoveLive(config_.SaveList());
  return st;
}

// The operator can still look at it there; never the backup directory, where
// it would be taken for a backup.
void SetAsideFailedArchive(const std::string& archive_path) {
  // An archive at /data/restore/up.zip goes to /data/restore-failed/up.zip, beside the upload
  // directory and not inside it, where it would count as pending.
  const std::string dir = DirName(archive_path) + "-failed";
  const std::string dest = dir + "/" + BaseName(archive_path);
  // The archive contains secrets, so the directory is open to its owner alone.
  if (auto st = filer->MkdirAll(dir, 0700); st) {
    if (auto moved = filer->Rename(archive_path, dest); moved) {
      logctl::Warnf("the archive of the failed restore was moved to %s", dest);
      return;
    } else {
      logctl::Warnf("failed to move %s to %s: %v", archive_path, dest, moved.error());
    }
  } else {
    logctl::Warnf("failed to create %s: %v", dir, st.error());
  }
  // Reached when the directory could not be made or the move failed. The archive is then given up,
  // so that it does not block the next upload.
  if (auto st = filer->Remove(archive_path); !st) logctl::Warnf("failed to remove %s: %v", archive_path, st.error());
}

// Lists the ".save" paths that still exist. After a complete put-back the list is empty, so an
// entry means that a live path did not get its old content back.
std::vector<std::string> Worker::setAside() const {
  std::vector<std::string> out;
  for (const std::string& live : config_.SaveList()) {
    const std::string saved = SavedName(live);
    if (Exists(saved)) out.push_back(saved);
    for (const char* side : kSideFiles)
      if (Exists(saved + side)) out.push_back(saved + side);
  }
  return out;
}

// Returns true when the archive's state is in place. An error means the old state was put back,
// unless it also carries ErrRollbackFailed, in which case the live paths are a mix and the caller
// must not go on with them.
util::Result<bool> Worker::Restore(const std::string& archive_path, bool prune) {
  // The flags tell fail how far things went. With neither set no live path was touched; moving
  // asks for a check of what is left aside; renamed asks for the full put-back as well.
  bool moving = false, renamed = false;
  auto fail = [&](util::Error e) -> util::Result<bool> {
    logctl::Errorf("error while attempting to restore from %s", archive_path);
    if (renamed) {
      logctl::Errorf("attempting to put things back where we found them");
      // Clears the unpacked files before the old ones return. unpack has already done so when it
      // failed itself, but after a failed prune the new files are still there.
      RemoveLive(config_.SaveList());
      undoRename();
    }
    // Once the live paths began to move, what is still set aside was not put
    // back (by the rename's own undo or by the one above): the live paths
    // are a mix.
    if (moving) {
      if (auto left = setAside(); !left.empty()) {
        std::string names;
        for (const auto& p : left) names += (names.empty() ? "" : ", ") + p;
        logctl::Errorf("restore from %s could not put back %s", archive_path, names);
        // Both causes are attached, so a caller can ask for ErrRollbackFailed with Is and still
        // see the first error. The text names the paths, so an operator knows where the old data
        // lies.
        e = util::Error::WithCauses(util::Sprintf("%s; %s: %s stay set aside", e.Message(),
                                                  ErrRollbackFailed.Message(), names),
                                    {e, ErrRollbackFailed});
      }
    }
    SetAsideFailedArchive(archive_path);
    return util::Fail(std::move(e));
  };
  if (auto st = deletedSavedFiles(); !st) {
    logctl::Errorf("restore failed to remove previous save files: %v", st.error());
    return fail(st.error());
  }
  // Set before the call, because renameFiles can fail halfway and then fail to undo a move.
  moving = true;
  if (auto st = renameFiles(); !st) {
    logctl::Errorf("restore failed to rename current files: %v", st.error());
    return fail(st.error());
  }
  renamed = true;
  if (auto st = unpack(archive_path); !st) {
    logctl::Errorf("restore failed to unpack %s: %v", archive_path, st.error());
    return fail(st.error());
  }
  if (prune) {
    // Works on the freshly unpacked catalog and bundles, not on the set-aside ones. A failure here
    // still rolls the whole restore back.
    if (auto st = pruneSensors(config_.SensorCatalogPath, config_.BundlesPath); !st) {
      logctl::Errorf("restore failed to prune sensor data: %v", st.error());
      return fail(st.error());
    }
  }
  // The restore is done; an archive that cannot be removed must not undo it.
  if (auto st = filer->Remove(archive_path); !st) logctl::Warnf("failed to remove %s: %v", archive_path, st.error());
  // The ".save" copies stay on disk after a success; the next Restore removes them before it
  // renames anything.
  return true;
}

namespace {

// The tables emptied by a prune. The names go into the SQL text as they are, since a table name
// cannot be a bound parameter, so keep them constants.
constexpr const char* kSensorTableNames[] = {
    "Sensor",
    "SensorConfigExceptions",
    "SensorDesiredConfig",
    "SensorDesiredPkgs",
    "SensorFileInfo",
    "SensorLastKnownConfig",
    "SensorLastKnownPkgs",
    "SensorPkgExceptions",
    "SensorPropHistory",
    "SensorUpdate",
    "SensorDesiredExporterFilter",
    "SensorExporterFilterExceptions",
};

// No row means that the table is absent. Other errors are thrown, as a bool could not tell them
// from a missing table. The comparison ignores case, as SQLite does for table names.
bool TableExists(sql::DBAccess& tx, std::string_view name) {
  int64_t one = 0;
  auto st = tx.QueryRow("SELECT 1 FROM sqlite_master WHERE type='table' and name=? COLLATE NOCASE", {std::string(name)})
                .Scan(one);
  if (!st && !st.error().Is(sql::ErrNoRows)) throw sql::RaisedError(st.error());
  return st.has_value();
}

// A bundle's file name as stored: a plain name inside the bundle directory,
// nothing that reaches elsewhere.
bool PlainFileName(const std::string& name) {
  // A NUL is refused as well, since a system call would take the path as ending there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Removes the sensors' rows and the imported bundles from a catalog. The order is rows in one
// transaction, then the bundle files, then the vacuum, and an error at any step is returned.
util::Status pruneSensors(const std::string& db_path, const std::string& bundle_dir) {
  auto opened = sql::OpenSQLite(db_path);
  if (!opened) return util::Fail(util::Errorf("failed to open %s: %v", db_path, opened.error()));
  std::unique_ptr<sql::SQLiteDB> db = std::move(*opened);
  struct CloseDB {
    sql::SQLiteDB& db;
    // Closes the database on each way out, including the early returns after the transaction.
    ~CloseDB() { db.Close(); }
  } close_db{*db};

  // Declared outside the transaction, because the files it names are removed after the commit.
  std::vector<std::string> bundle_files;
  auto st = sql::RunInTx(*db, [&](sql::SmarterTx& tx) -> util::Status {
    for (const char* table : kSensorTableNames) {
      // An archive with an older schema passes validateBackup, so a table of a later migration may
      // not exist yet.
      if (!TableExists(tx, table)) {
        logctl::Infof("table %q does not exist yet, skipping", table);
        continue;
      }
      auto r = tx.Exec(util::Sprintf("DELETE FROM %s", table));
      if (auto n = r.RowsAffected(); !n) return util::Fail(util::Errorf("failed to empty %q: %v", table, n.error()));
    }
    // Asked once and used for the sensors here and for each imported bundle below.
    const bool tenancy = TableExists(tx, "ResourceTenant");
    if (tenancy) tx.Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'sensor'");
    struct Imported {
      int64_t id;
      std::string file;
    };
    std::vector<Imported> imported;
    {
      // The ids are collected first, and the block ends the query before rows are deleted from the
      // same table.
      sql::Rows rows = tx.Query("SELECT ID, Name, FileName FROM BroBundle");
      while (rows.Next()) {
        int64_t id = 0;
        std::string name, file;
        if (auto scanned = rows.Scan(id, name, file); !scanned)
          return util::Fail(util::Errorf("failed to read bundle table: %v", scanned.error()));
        // Just bundles whose name starts with "imported:" go; one called "site-rules" stays with
        // its file.
        if (name.starts_with("imported:")) imported.push_back({id, file});
      }
      if (auto err = rows.Err(); !err) return util::Fail(util::Errorf("failed to read bundle table: %v", err.error()));
    }
    for (const Imported& b : imported) {
      tx.Exec(util::Sprintf("DELETE FROM BroBundle WHERE ID = %d", b.id));
      if (tenancy) tx.Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'bundle' AND ResourceID = ?", {b.id});
      // The file name comes from the archive's database. One that could lead out of the bundle
      // directory is logged and its file left alone, while its row is deleted all the same.
      if (PlainFileName(b.file))
        bundle_files.push_back(b.file);
      else
        logctl::Warnf("imported bundle %d names the file %q outside the bundle directory: not removed", b.id, b.file);
    }
    return tx.CommitRC();
  });
  // On an error no bundle file has been touched yet. In the loop below a file that is already
  // missing counts as removed.
  if (!st) return st;
  // Only once the rows are gone for good: a rolled-back prune keeps every
  // bundle with its file.
  for (const std::string& f : bundle_files)
    if (auto removed = Exists(bundle_dir + "/" + f) ? filer->Remove(bundle_dir + "/" + f) : util::Ok(); !removed)
      return util::Fail(util::Errorf("failed to remove %s: %v", f, removed.error()));
  // SQLite refuses VACUUM inside a transaction, so it runs after the commit. It rebuilds the file
  // without the pages that the deleted rows left free.
  if (auto v = db->ExecRC("vacuum"); !v) return util::Fail(util::Errorf("failed to vacuum %s: %v", db_path, v.error()));
  return util::Ok();
}

}  // namespace tavrin::backupmgr
