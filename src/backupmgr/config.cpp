/*
 * Completes and checks the backup settings, and renders backup records as text. SetDefaultPath
 * fills in only the working directories still empty, so it must run before Validate wherever one
 * may be unset. Validate then refuses a missing path or database before it tries each working
 * directory with a real file. The String methods share FormatLocalRFC3339, so both records show
 * creation times in the same form. Disk access goes through the replaceable global filer, which
 * the manager uses too.
 */
#include <time.h>

#include "backupmgr/backupmgr.h"
#include "lib/archive/zip.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::backupmgr {

fileapi::Filer* filer = fileapi::Default();
archive::Zipper* zipper = &archive::DefaultZipper();
util::TimePoint (*timeNow)() = [] { return util::Clock::now(); };

void Config::SetDefaultPath(const std::string& data_dir) {
  if (BackupPath.empty()) BackupPath = util::CleanPath(data_dir + "/backup");
  if (RestorePath.empty()) RestorePath = util::CleanPath(data_dir + "/restore");
  if (ClonePath.empty()) ClonePath = util::CleanPath(data_dir + "/clone");
}

std::vector<std::string> Config::SaveList() const {
  // Only the data locations are listed; the backup, restore and clone directories stay out.
  return {AdminPath, MetricsPath, SecretsPath, SensorCatalogPath, BundlesPath, FileContentPath};
}

namespace {

// Proves access by using it: a probe file is created, written, closed, reopened and read, which
// permission bits alone would not show on a full or read-only disk.
util::Status checkDirPermission(const std::string& dir) {
  if (auto st = filer->MkdirAll(dir, 0755); !st)
    return util::Fail(util::Errorf("failed to create %s: %w", dir, st.error()));
  auto created = filer->CreateTemp(dir, "permCheck");
  if (!created) return util::Fail(util::Errorf("unable to create file in directory %s: %v", dir, created.error()));
  std::unique_ptr<fileapi::File> f = std::move(*created);
  const std::string probe = f->Name();
  // Removes the probe on every return path, early failures included; a failed removal is ignored.
  struct RemoveProbe {
    std::string path;
    ~RemoveProbe() { (void)filer->Remove(path); }
  } remove_probe{probe};
  if (auto n = f->WriteString("test"); !n || *n != 4) {
    (void)f->Close();
    return util::Fail(
        util::Errorf("unable to write to file in directory %s: %v", dir, n ? util::Error("short write") : n.error()));
  }
  auto closed = f->Close();
  f.reset();
  if (!closed) return util::Fail(util::Errorf("unable to close file in directory %s: %v", dir, closed.error()));
  auto opened = filer->Open(probe);
  if (!opened) return util::Fail(util::Errorf("unable to read file in directory %s: %v", dir, opened.error()));
  auto read = fileapi::ReadAll(**opened);
  (void)(*opened)->Close();
  if (!read) return util::Fail(util::Errorf("unable to read file in directory %s: %v", dir, read.error()));
  return util::Ok();
}

}  // namespace

// The cheap checks come first, so a missing setting is reported before any directory is created.
util::Status Config::Validate() const {
  const std::pair<const std::string*, std::string_view> paths[] = {
      {&AdminPath, "admin database location"}, {&MetricsPath, "metrics path location"},
      {&SecretsPath, "secrets file location"}, {&SensorCatalogPath, "sensor-catalog database location"},
      {&BundlesPath, "bundle file directory"}, {&FileContentPath, "file-content directory"},
  };
  for (const auto& [path, what] : paths)
    if (path->empty()) return util::Fail(util::Errorf("%s not specified", what));
  if (!SensorDB) return util::Fail("sensor-catalog database not specified");
  if (!AdminDB) return util::Fail("admin database not specified");
  for (const std::string* dir : {&BackupPath, &RestorePath, &ClonePath})
    if (auto st = checkDirPermission(*dir); !st) return st;
  return util::Ok();
}

std::string FormatLocalRFC3339(util::TimePoint t) {
  // Rounds down, also before 1970: half a second before the epoch becomes -1, not 0.
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = util::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off so that division and remainder work on a positive number: -12600 gives
  // 12600, then 3 hours and 30 minutes, printed as -03:30.
  const long a = off < 0 ? -off : off;
  return out + util::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string Info::String() const {
  return util::Sprintf("{\n    \"backup-version\": %d,\n    \"sensor-schema\": %d,\n    \"creation-date\": \"%s\"\n}\n",
                       BackupVersion, SensorSchema, FormatLocalRFC3339(CreationDate));
}

std::string Metadata::String() const {
  std::string out = "{\"file-name\":";
  // The name goes through the JSON encoder because a quote or backslash in it would break the
  // object.
  vxjson::AppendJSONString(out, FileName);
  out += util::Sprintf(",\"backup-size\":%d,\"creation-date\":\"%s\"}", BackupSize, FormatLocalRFC3339(CreationDate));
  return out;
}

}  // namespace tavrin::backupmgr
