// Backup and restore of the server's whole persistent state as one zip
// archive: the worker that builds, checks, accepts and restores archives, and
// the vocabulary the backup manager (backupmgr/imp) and the REST routes share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/fileapi.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"

namespace tavrin::archive {
class Zipper;
}
namespace tavrin::sql {
class Database;
}
namespace tavrin::sensordb {
class SensorDB;
}
namespace tavrin::webctx {
class Identity;
}
namespace tavrin::vxsync {
class BlockingPool;
class OneShot;
}

namespace tavrin::backupmgr {

// Entry names of the archive.
inline constexpr std::string_view infoFileName = "info.json";
inline constexpr std::string_view adminDatabaseName = "admin";
inline constexpr std::string_view secretsName = "secrets";
inline constexpr std::string_view sensorCatalogName = "sensor-catalog";
inline constexpr std::string_view metricsDirName = "metrics";
inline constexpr std::string_view bundlesDirName = "bundle-files";
inline constexpr std::string_view fileContentDirName = "file-content";

inline const util::Error ErrNotFound = util::Error::Sentinel("no backup file present");
inline const util::Error ErrBackupPending = util::Error::Sentinel("new backup currently being generated");
inline const util::Error ErrRestorePending = util::Error::Sentinel("full restore is already started");
inline const util::Error ErrClonePending = util::Error::Sentinel("settings restore is already started");
inline const util::Error ErrInvalidBackup = util::Error::Sentinel("backup file malformed");
inline const util::Error ErrIncorrectVersion = util::Error::Sentinel("incorrect backup file version");
inline const util::Error ErrIncorrectSchema = util::Error::Sentinel("incorrect database schema");
inline const util::Error ErrInsufficientStorage = util::Error::Sentinel("insufficient storage");
inline const util::Error ErrInvalidScheduleConfig = util::Error::Sentinel("invalid schedule config");
// A failed restore whose previous files could not all be put back: the live
// paths hold neither the previous state nor the archive's.
inline const util::Error ErrRollbackFailed = util::Error::Sentinel("the previous files could not be put back");
// The name pattern of an archive being built; never the current backup.
inline constexpr std::string_view kTempArchivePrefix = "tmp_backup_";

// The file work goes through these; tests put failing ones here.
extern fileapi::Filer* filer;
extern archive::Zipper* zipper;
// The clock of the archives' creation dates.
extern util::TimePoint (*timeNow)();

struct Config {
  std::string BackupPath;   // the current archive and the build's temporary files
  std::string RestorePath;  // an uploaded archive of a full restore, until it has succeeded
  std::string ClonePath;    // an uploaded archive of a clone (settings restore)
  sql::Database* AdminDB = nullptr;
  std::string AdminPath;
  std::string SecretsPath;
  std::string MetricsPath;
  sensordb::SensorDB* SensorDB = nullptr;
  std::string SensorCatalogPath;
  std::string BundlesPath;
  std::string FileContentPath;

  // Empty BackupPath, RestorePath and ClonePath become "backup", "restore"
  // and "clone" under the data directory.
  void SetDefaultPath(const std::string& data_dir);
  // AdminPath, MetricsPath, SecretsPath, SensorCatalogPath, BundlesPath,
  // FileContentPath: the order in which a restore sets them aside, puts them
  // back and cleans them up.
  std::vector<std::string> SaveList() const;
  // Every live path given, both databases given, and the three directories
  // creatable and writable.
  util::Status Validate() const;
};

// "info.json" of an archive.
struct Info {
  int64_t BackupVersion = 0;
  int64_t SensorSchema = 0;
  util::TimePoint CreationDate{};  // whole seconds
  // The JSON form written into the archive: four-space indent, keys in this
  // order, the time in the server's local zone, a final newline.
  std::string String() const;
};

// An archive file as the manager keeps and reports it.
struct Metadata {
  std::string FileName;  // without directory
  int64_t BackupSize = 0;
  util::TimePoint CreationDate{};
  std::string String() const;
};

struct ScheduleConfig {
  bool Enable = false;
  std::string ICalSpec;  // an iCalendar recurrence set
  bool operator==(const ScheduleConfig&) const = default;
};

// "2026-12-17T10:00:00+01:00": RFC 3339 in the local zone, whole seconds
// ("Z" when the zone is UTC).
std::string FormatLocalRFC3339(util::TimePoint t);

// What a restore has to stop before the live files are replaced (the
// time-series store's child process) and start again when the restore
// failed and the old files are back.
class RestoreHook {
 public:
  virtual ~RestoreHook() = default;
  virtual util::Status StopForRestore() = 0;
  virtual util::Status ResumeAfterFailedRestore() = 0;
};

// Checks an archive: the three single entries, its "info.json", the version
// and a schema no newer than this server's.
util::Result<Info> validateBackup(const std::string& path, sensordb::SensorDB& db);
// The newest valid archive (".zip", by creation date, the first in name order
// on ties) in the directory, or none.
util::Result<std::optional<Metadata>> FindBackup(const std::string& dir, sensordb::SensorDB& db);
// Empties the per-sensor tables of a restored sensor database, drops the
// sensors' tenancy rows and the bundles imported from sensors with their
// files.
util::Status pruneSensors(const std::string& db_path, const std::string& bundle_dir);
// Moves the archive of a failed restore out of its pending directory, where
// it would refuse every later upload, into "<pending directory>-failed";
// removes it when that fails.
void SetAsideFailedArchive(const std::string& archive_path);

class Worker {
 public:
  explicit Worker(Config config);
  ~Worker();

  // A new archive "tmp_backup_*.zip" in BackupPath; the caller names it.
  util::Result<Metadata> BuildBackup();
  // Stores an uploaded archive at `dest` and checks it; a refused archive is
  // removed. The content is closed on every way out.
  util::Status UploadBackup(std::unique_ptr<fileapi::ReadCloser> content, const std::string& dest,
                            sensordb::SensorDB& db);
  // Replaces the live paths with the archive's content (pruning the sensor
  // data when asked), keeping the old ones aside as "<path>.save"; on failure
  // the old ones are put back. True exactly on success. A failure whose
  // putting back failed too also wraps ErrRollbackFailed, its text naming
  // the set-aside paths left.
  util::Result<bool> Restore(const std::string& archive_path, bool prune);

  bool hasRestorePending();
  bool hasClonePending();
  const Config& config() const { return config_; }

 private:
  util::Result<Info> fillZipUp(fileapi::File& file);
  util::Status deletedSavedFiles();
  util::Status renameFiles();
  void undoRename();
  // The set-aside paths (with SQLite's side files) that still exist.
  std::vector<std::string> setAside() const;
  util::Status unpack(const std::string& archive_path);

  Config config_;
  // Writes an uploaded archive while the next bytes are read from the
  // request (one thread: the manager stores one upload at a time).
  std::unique_ptr<vxsync::BlockingPool> upload_writes_;
};

// The request on whose behalf an operation runs (its session's user names
// the audit records); null for the server's own work.
using RequestContext = std::shared_ptr<const webctx::Identity>;
// Signalled once when a background restore or clone has ended.
using CompletionSignal = std::shared_ptr<vxsync::OneShot>;

// The backup manager, as start-up and the REST routes reach it.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual util::Status Clone(RequestContext ctx, const std::string& file_name,
                             std::unique_ptr<fileapi::ReadCloser> content, std::vector<CompletionSignal> done = {}) = 0;
  virtual util::Status Delete() = 0;
  virtual util::Status Generate(RequestContext ctx) = 0;
  struct Download {
    Metadata metadata;
    std::unique_ptr<fileapi::File> file;  // the caller closes it
  };
  virtual util::Result<Download> GetBackup() = 0;
  virtual util::Result<ScheduleConfig> GetSchedule() = 0;
  virtual util::Status Restore(RequestContext ctx, const std::string& file_name,
                               std::unique_ptr<fileapi::ReadCloser> content,
                               std::vector<CompletionSignal> done = {}) = 0;
  virtual void StartBackups() = 0;
  virtual util::Result<Metadata> Status() = 0;
  virtual util::Status UpdateSchedule(const std::optional<ScheduleConfig>& schedule) = 0;
};

}  // namespace tavrin::backupmgr
