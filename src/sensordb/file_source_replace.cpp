// A connector's output becoming a file source's file: stored once by its
// hash, recorded as a new file of the source's store, the source's file
// (and, for intel, its indicator count) updated. The caller syncs the
// source's collections when a new file was stored.
//
// The output's path and desired name come from a connector, which runs
// code and fetches from outside: the path is taken only inside the
// connectors' own working folders, and the name only as a plain file name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "connectors/ui/models/forms.h"
#include "domain/errors.h"
#include "lib/filemgr/filemgr.h"
#include "lib/logctl/logctl.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace source_replace {

namespace fs = std::filesystem;
using connectors::ui::models::AppConnectorOutput;

// A checked connector output file.
struct IngestFile {
  std::string path;
  // Files of a connector's temporary folder are used once; those of its
  // persistent folder stay between runs.
  bool remove = false;
};

util::Error NotIngestPath(const std::string& path, const fs::path& connectors, std::string_view why) {
  return util::Errorf("connector output %q is not a file below %s/tmp/<connector>/ or %s/persist/<connector>/: %s",
                      path, connectors.string(), connectors.string(), why);
}

std::optional<fs::path> RealPath(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

// The path must be absolute and canonical (no ".", "..", repeated or
// trailing "/"), lie in a connector's folder below "tmp" or "persist" of
// the connectors directory, compared by path components, and reach its
// file through no symbolic link below that directory.
util::Result<IngestFile> CheckIngestPath(const std::string& connectors_dir, const std::string& path) {
  const fs::path connectors = fs::path(connectors_dir).lexically_normal();
  const fs::path p(path);
  if (connectors_dir.empty() || !connectors.is_absolute())
    return util::Fail(util::Errorf("connector output %q refused: no connectors directory is configured", path));
  if (path.empty() || !p.is_absolute() || p.lexically_normal().native() != p.native() || !p.has_filename())
    return util::Fail(NotIngestPath(path, connectors, "not an absolute canonical path"));
  fs::path base = connectors;
  if (!base.has_filename()) base = base.parent_path();  // a trailing "/"
  const fs::path rel = p.lexically_relative(base);
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  if (parts.size() < 3 || parts.front() == ".." || (parts.front() != "tmp" && parts.front() != "persist"))
    return util::Fail(NotIngestPath(path, connectors, "outside the connectors' folders"));
  const auto real_base = RealPath(base);
  const auto real_parent = RealPath(p.parent_path());
  if (!real_base || !real_parent || *real_parent != *real_base / rel.parent_path())
    return util::Fail(NotIngestPath(path, connectors, "reached through a link or missing"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return util::Fail(NotIngestPath(path, connectors, "not a regular file"));
  return IngestFile{path, parts.front() == "tmp"};
}

// A desired name becomes the delivered file's name and part of the keys
// sensors are configured with: a plain file name only.
util::Status CheckDesiredName(const std::string& name) {
  auto refuse = [&](std::string_view why) {
    return util::Fail(util::Errorf("invalid desired file name %q: %s", name, why));
  };
  if (name.size() > 255) return refuse("longer than 255 bytes");
  if (name == "." || name == "..") return refuse("not a file name");
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return refuse("holds a path separator or control character");
  return util::Ok();
}

// Removes the ingest file once the replacement ends, however it ends.
class IngestRemoval {
 public:
  IngestRemoval(const IngestFile& f, int64_t source_id) : f_(f), source_id_(source_id) {}
  ~IngestRemoval() {
    if (!f_.remove) return;
    if (::unlink(f_.path.c_str()) != 0)
      logctl::Errorf("file source %d %s unable to remove original connector file: %v", source_id_, f_.path,
                     std::strerror(errno));
  }
  IngestRemoval(const IngestRemoval&) = delete;
  IngestRemoval& operator=(const IngestRemoval&) = delete;

 private:
  const IngestFile& f_;
  int64_t source_id_;
};

// Opened without following a link at the last step, so the file checked
// is the file read.
util::Result<std::unique_ptr<fileapi::File>> OpenIngest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::Fail(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::unique_ptr<fileapi::File> f = fileapi::FileFromFd(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return util::Fail(util::Errorf("open %s: not a regular file", path));
  return f;
}

std::string Describe(const AppConnectorOutput& o) {
  return util::Sprintf("{EntityID:%s Feature:%v Sha256:%s Filepath:%s CustomFilename:%s}", o.EntityID, o.Feature,
                       o.Sha256, o.Filepath, o.CustomFilename);
}

}  // namespace source_replace

using namespace source_replace;

util::Result<bool> SensorDB::fileSourceReplaceFile(sql::DBAccess& access, int64_t source_id,
                                                   const AppConnectorOutput& output, const std::string& user) {
  logctl::Debugf("Replacing file for file source %d with output %s", source_id, Describe(output));
  auto ingest = CheckIngestPath(config_.ConnectorsPath, output.Filepath);
  if (!ingest) return util::Fail(ingest.error());
  IngestRemoval removal(*ingest, source_id);
  if (!output.CustomFilename.empty())
    if (auto st = CheckDesiredName(output.CustomFilename); !st) return util::Fail(st.error());

  auto source = getFileSource(access, source_id);
  if (!source) return util::Fail(util::Errorf("getting file source %d: %w", source_id, source.error()));
  if (source->FileID) {
    logctl::Debugf("fileSourceReplaceFile is not nil for file source %d", source_id);
    const domain::FileMgrFile stored = getFile(access, *source->FileID);
    const domain::FileMgrContent content = getFileContent(access, stored.ContentID);
    logctl::Debugf("fileSourceReplaceFile comparing file hashes: existing %q - new %q", content.Hash, output.Sha256);
    if (output.Sha256.empty()) return util::Fail(util::Errorf("file output for %s has no hash", output.EntityID));
    if (content.Hash == output.Sha256) {
      logctl::Infof("Skipping connector processing for file source %d since it already has a file %d with hash %s",
                    source_id, *source->FileID, content.Hash);
      return false;
    }
  }

  auto opened = OpenIngest(ingest->path);
  if (!opened) {
    logctl::Errorf("file source %d %s unable to open file %s: %v", source_id, source->Name, ingest->path,
                   opened.error());
    return util::Fail(util::Errorf("opening file %s: %w", ingest->path, opened.error()));
  }
  std::unique_ptr<fileapi::File> file = std::move(*opened);
  struct Close {
    fileapi::File& f;
    ~Close() { (void)f.Close(); }
  } close{*file};
  auto saved = filemgr::SaveAndValidate(config_.FileContentPath, *file, source->Type, source->Name, true);
  if (!saved)
    return util::Fail(util::Errorf("file manager failed to save and validate %s, %s, %s: %w", config_.FileContentPath,
                                   source->Type, source->Name, saved.error()));

  domain::FileSource updated = *source;
  if (!output.CustomFilename.empty()) updated.Name = output.CustomFilename;
  auto created =
      createFile(access, updated.Type, user, updated.TenantID.value_or(""), updated.Name, updated.Description, *saved);
  if (!created) {
    logctl::Errorf("file source %d %s unable to create file %s: %v", source_id, updated.Name, ingest->path,
                   created.error());
    return util::Fail(util::Errorf("creating file %s: %w", ingest->path, created.error()));
  }
  updated.FileID = created->ID;
  if (updated.Type == "intel") {
    const std::string blob = (fs::path(config_.FileContentPath) / saved->Hash).string();
    if (auto count = countIntelIndicatorsInFile(blob))
      updated.Metadata = IntelMetadata(*count);
    else
      logctl::Warnf("file source %d: could not count intel indicators in %s: %v", source_id, blob, count.error());
  }
  logctl::Debugf("fileSourceReplaceFile updating file source with new file %d", created->ID);
  // The source keeps its last updater: a connector run is no user's change.
  if (auto st = updateFileSourceRow(access, updated); !st) return util::Fail(st.error());
  // The source's collections now lag behind it until their sync, which the
  // caller may hold back: listed with the replacement, so that a crash
  // before that sync cannot lose it.
  auto collections = CollectRows<int64_t>(
      access, "SELECT FileCollectionID FROM FileCollection_FileSource WHERE FileSourceID = ?", {source_id},
      [](sql::SQLQueryResult& r, int64_t& id) { return r.Scan(id); });
  if (!collections)
    return util::Fail(util::Errorf("getting collection ids for file source %d: %w", source_id, collections.error()));
  if (auto st = markCollectionsUnsynced(access, *collections); !st) return util::Fail(st.error());
  return true;
}

util::Result<bool> SensorDB::FileSourceReplaceFile(int64_t source_id, const AppConnectorOutput& output,
                                                   const std::string& user) {
  WriteHold hold(lock_);
  bool replaced = false;
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = fileSourceReplaceFile(tx, source_id, output, user);
    if (!r) return util::Fail(util::Errorf("failed to replace file source %d: %w", source_id, r.error()));
    if (auto c = tx.CommitRC(); !c) return c;
    replaced = *r;
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return replaced;
}

}  // namespace tavrin::sensordb
