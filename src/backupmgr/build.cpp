/*
 * Builds a backup archive as a temporary zip in the backup directory. BuildBackup creates the
 * file, has fillZipUp write the entries in a fixed order, closes it and reports its name, size and
 * creation date. Each database is first copied to a temporary file beside the archive, and that
 * copy is zipped and removed. File work goes through the shared filer and zipper, so both must be
 * set before a build. When a step fails after the archive was created, the build tries to remove
 * it and returns the error.
 */
#include <stop_token>

#include "backupmgr/backupmgr.h"
#include "backupmgr/detail.h"
#include "lib/archive/zip.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlbackup.h"
#include "lib/util/gofmt.h"
#include "sensordb/sensordb.h"

namespace tavrin::backupmgr {

using detail::BaseName;
using detail::kSideFiles;

namespace {

// A database copy may leave SQLite's side files next to it.
void RemoveWithSideFiles(const std::string& path) {
  (void)filer->Remove(path);
  // The results are ignored because a side file need not exist.
  for (const char* side : kSideFiles) (void)filer->Remove(path + side);
}

util::TimePoint timeStamp() { return std::chrono::floor<std::chrono::seconds>(timeNow()); }

util::Result<Info> generateInfoFile(archive::ZipWriter& w, sensordb::SensorDB* db) {
  if (!db) return util::Fail("internal error: sensor-catalog not open");
  auto out = w.Create(infoFileName);
  if (!out) return util::Fail(util::Errorf("failed to create %s: %w", infoFileName, out.error()));
  Info info;
  info.BackupVersion = 0;
  // The schema number is the count of migration steps this server knows, so adding a migration
  // raises it by one.
  info.SensorSchema = static_cast<int64_t>(sensordb::DBMigrations(db->GetCrypter(), db->Config()).size());
  info.CreationDate = timeStamp();
  const std::string text = info.String();
  if (auto n = (*out)->Write(text); !n || *n != text.size())
    return util::Fail(util::Errorf("failed to write %s: %w", infoFileName, n ? util::Error("short write") : n.error()));
  return info;
}

util::Status backupSQL(const std::string& work_dir, archive::ZipWriter& w, sql::Database& db, std::string_view entry) {
  auto created = filer->CreateTemp(work_dir, std::string(entry));
  if (!created) return util::Fail(util::Errorf("failed to create %s backup: %w", entry, created.error()));
  const std::string copy = (*created)->Name();
  auto closed = (*created)->Close();
  created->reset();
  if (!closed) {
    RemoveWithSideFiles(copy);
    return util::Fail(util::Errorf("failed to close %s backup: %w", entry, closed.error()));
  }
  // Declared before the copy is made, so the file and its side files are removed on success and on
  // each failure below. Removal comes only after ZipFile has returned.
  struct RemoveCopy {
    std::string path;
    ~RemoveCopy() { RemoveWithSideFiles(path); }
  } remove_copy{copy};
  if (auto st = sql::SQLBackupDB(std::stop_token{}, db, copy); !st)
    return util::Fail(util::Errorf("failed to backup %s: %w", entry, st.error()));
  if (auto st = zipper->ZipFile(w, copy, std::string(entry)); !st)
    return util::Fail(util::Errorf("failed to archive %s backup: %w", entry, st.error()));
  return util::Ok();
}

}  // namespace

util::Result<Info> Worker::fillZipUp(fileapi::File& file) {
  archive::ZipWriter w(file, archive::ZipStyle::kPlain);
  // A lambda, so that its early returns still lead to the Close of the zip writer below.
  auto fill = [&]() -> util::Result<Info> {
    auto info = generateInfoFile(w, config_.SensorDB);
    if (!info) return info;
    if (auto st = backupSQL(config_.BackupPath, w, *config_.AdminDB, adminDatabaseName); !st)
      return util::Fail(st.error());
    if (auto st = zipper->ZipFile(w, config_.SecretsPath, std::string(secretsName)); !st)
      return util::Fail(util::Errorf("failed to backup %s: %w", config_.SecretsPath, st.error()));
    if (auto st = backupSQL(config_.BackupPath, w, config_.SensorDB->DB(), sensorCatalogName); !st)
      return util::Fail(st.error());
    const std::pair<const std::string*, std::string_view> trees[] = {
        {&config_.MetricsPath, metricsDirName},
        {&config_.BundlesPath, bundlesDirName},
        {&config_.FileContentPath, fileContentDirName},
    };
    for (const auto& [dir, prefix] : trees)
      if (auto st = zipper->ZipDir(w, *dir, std::string(prefix)); !st)
        return util::Fail(util::Errorf("failed to backup %s: %w", *dir, st.error()));
    return info;
  };
  auto info = fill();
  // The central directory is written after a failure too; an archive whose
  // directory could not be written is no archive, whatever came before.
  auto closed = w.Close();
  // The error from filling wins over one from closing, since it came first.
  if (!info) return info;
  if (!closed) return util::Fail(util::Errorf("failed to finish archive %s: %w", file.Name(), closed.error()));
  return info;
}

util::Result<Metadata> Worker::BuildBackup() {
  auto created = filer->CreateTemp(config_.BackupPath, "tmp_backup_*.zip");
  if (!created) return util::Fail(util::Errorf("failed to create new archive file: %w", created.error()));
  std::unique_ptr<fileapi::File> file = std::move(*created);
  const std::string path = file->Name();
  // Closes the file only while it is still held: after the reset below, a failed close is not
  // followed by a second one. A failed removal is only logged, so the caller still gets the first
  // error.
  auto fail = [&](util::Error e) -> util::Result<Metadata> {
    if (file) (void)file->Close();
    if (auto st = filer->Remove(path); !st) logctl::Warnf("failed to remove %s: %v", path, st.error());
    return util::Fail(std::move(e));
  };
  auto info = fillZipUp(*file);
  if (!info) return fail(info.error());
  auto closed = file->Close();
  file.reset();
  if (!closed) return fail(util::Errorf("failed to close new archive %s: %w", path, closed.error()));
  // The size is taken after the close, so it includes the central directory.
  auto st = filer->Stat(path);
  if (!st) return fail(util::Errorf("failed to get file size %s: %w", path, st.error()));
  return Metadata{.FileName = BaseName(path), .BackupSize = st->Size(), .CreationDate = info->CreationDate};
}

}  // namespace tavrin::backupmgr
