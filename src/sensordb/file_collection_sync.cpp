// What a collection delivers, derived from its sources. An INTEL
// collection delivers the one entry "bro_intel.dat" built from all its
// sources and keeps the file's indicator count as its metadata; every other
// collection one entry per source name. One eligible source (enabled, with
// a file) gives its own file; several give a new stored file merged from
// theirs: Zeek TSV files by the TSV merger, certificate bundles joined end
// to end. Resource files are never merged. Every sync runs inside its
// caller's transaction and write lock, file work included.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "connectors/shared-libs/tsv-utils/merger.h"
#include "domain/errors.h"
#include "lib/filemgr/filemgr.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace collection_sync {

namespace fs = std::filesystem;
namespace tsv = connectors::shared_libs::tsv_utils;

bool IsIntel(const domain::FileCollection& c) { return c.Type == domain::CollectionIntel; }

bool Eligible(const domain::FileSource& s) { return s.Enabled && s.FileID && *s.FileID != 0; }

// The blob of a hash inside the content directory; only the blob writer's
// own form names one (any other text could lead out of the directory).
util::Result<std::string> BlobPath(const std::string& content_dir, const std::string& hash) {
  const bool plain = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!plain) return util::Fail(util::Errorf("invalid content hash %q", hash));
  return (fs::path(content_dir) / hash).string();
}

std::string ErrnoText(int err) { return std::strerror(err); }

// A fresh directory for one merge, removed with its content on every way
// out.
class MergeDir {
 public:
  static util::Result<MergeDir> Make(const std::string& database_path) {
    const fs::path base = fs::path(database_path).parent_path() / "tmp";
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
      return util::Fail(util::Errorf("creating tmp base directory: %w",
                                     util::Error(util::Sprintf("mkdir %s: %s", base.string(), ErrnoText(errno)))));
    std::string pattern = (base / "tavrin-merge-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return util::Fail(util::Errorf("creating temp directory: %w",
                                     util::Error(util::Sprintf("mkdtemp %s: %s", pattern, ErrnoText(errno)))));
    return MergeDir(pattern);
  }
  MergeDir(MergeDir&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  MergeDir& operator=(MergeDir&&) = delete;
  ~MergeDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) logctl::Errorf("removing merge directory %s: %v", path_, ec.message());
  }
  const std::string& path() const { return path_; }

 private:
  explicit MergeDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The contents of several readers one after the other, with a line end
// put after any but the last that does not end in one: certificate
// bundles joined bare would run one PEM block into the next
// ("-----END CERTIFICATE----------BEGIN CERTIFICATE-----").
class JoinedLines : public fileapi::Reader {
 public:
  explicit JoinedLines(std::vector<fileapi::Reader*> parts) : parts_(std::move(parts)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    while (!buf.empty() && i_ < parts_.size()) {
      if (pending_newline_) {
        pending_newline_ = false;
        buf[0] = '\n';
        return 1;
      }
      auto n = parts_[i_]->Read(buf);
      if (!n && !n.error().Is(fileapi::ErrEOF)) return util::Fail(n.error());
      if (n && *n > 0) {
        last_ = buf[*n - 1];
        return *n;
      }
      // This part has ended.
      pending_newline_ = last_ && *last_ != '\n' && i_ + 1 < parts_.size();
      last_.reset();
      ++i_;
    }
    return 0;
  }

 private:
  std::vector<fileapi::Reader*> parts_;
  size_t i_ = 0;
  std::optional<char> last_;
  bool pending_newline_ = false;
};

// The stored merge's file store and merger kind of a collection type.
struct MergeKind {
  std::string store;
  std::optional<tsv::MergeType> tsv;  // none: certificate bundles
};

util::Result<MergeKind> KindOf(const domain::FileCollection& c) {
  if (c.Type == domain::CollectionInput) return MergeKind{"input", tsv::MergeTypeInput};
  if (c.Type == domain::CollectionIntel) return MergeKind{"intel", tsv::MergeTypeIntel};
  if (c.Type == domain::CollectionCABundles) return MergeKind{"ca-bundles", std::nullopt};
  return util::Fail(util::Errorf("unsupported collection type %q for merging", c.Type));
}

// The collections whose sources changed after their last full sync, one
// JSON list of ids in the store's global values. The file replacement adds
// to it in its own transaction, and the full sync takes its collection out
// in its own, so a crash between the two (the debouncer holds a sync back
// for its buffer) leaves the collection listed for the next start.
constexpr std::string_view kUnsyncedName = "collection_sync.unsynced";

util::Result<std::set<int64_t>> ReadUnsynced(sql::DBAccess& access) {
  std::string text;
  if (auto st = access.QueryRow("SELECT Value FROM GlobalStorage WHERE Name = ?", {std::string(kUnsyncedName)})
                    .Scan(text);
      !st) {
    if (st.error().Is(sql::ErrNoRows)) return std::set<int64_t>{};
    return util::Fail(util::Errorf("reading the unsynced file collections: %w", st.error()));
  }
  // A list that does not read must not fail every file replacement and
  // sync after it: it is started afresh, and what it held is said.
  vxjson::JSONValue value;
  std::vector<int64_t> ids;
  util::Status decoded = vxjson::Decode(text, value);
  if (decoded) decoded = vxjson::FromJSON(value, ids);
  if (!decoded) {
    logctl::Errorf("the stored list of unsynced file collections %q does not read, and is started afresh: %v", text,
                   decoded.error());
    return std::set<int64_t>{};
  }
  return std::set<int64_t>(ids.begin(), ids.end());
}

util::Status WriteUnsynced(sql::DBAccess& access, const std::set<int64_t>& ids) {
  vxjson::JSONArray list = vxjson::JSONArray::New();
  for (int64_t id : ids) list.Append(vxjson::JSONValue(id));
  auto text = vxjson::Encode(vxjson::JSONValue(std::move(list)));
  if (!text) return util::Fail(text.error());
  if (auto r = access.ExecRC(
          "INSERT OR REPLACE INTO GlobalStorage (Name, Value, UpdatedAt) VALUES (?, ?, CURRENT_TIMESTAMP)",
          {std::string(kUnsyncedName), *text});
      !r)
    return util::Fail(util::Errorf("writing the unsynced file collections: %w", r.error()));
  return util::Ok();
}

}  // namespace collection_sync

using namespace collection_sync;

// ---------------------------------------------------------------------------
// Collections left unsynced

util::Status SensorDB::markCollectionsUnsynced(sql::DBAccess& access, const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  auto stored = ReadUnsynced(access);
  if (!stored) return util::Fail(stored.error());
  const size_t before = stored->size();
  stored->insert(ids.begin(), ids.end());
  if (stored->size() == before) return util::Ok();
  return WriteUnsynced(access, *stored);
}

util::Status SensorDB::clearCollectionUnsynced(sql::DBAccess& access, int64_t collection_id) {
  auto stored = ReadUnsynced(access);
  if (!stored) return util::Fail(stored.error());
  if (stored->erase(collection_id) == 0) return util::Ok();
  return WriteUnsynced(access, *stored);
}

util::Status SensorDB::MarkCollectionsUnsynced(const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  WriteHold hold(lock_);
  return RunInTxWrapped(*db_, "creating transaction for the unsynced file collections: %w",
                        [&](sql::SmarterTx& tx) -> util::Status {
                          if (auto st = markCollectionsUnsynced(tx, ids); !st) return st;
                          return tx.CommitRC();
                        });
}

util::Result<domain::IDList> SensorDB::UnsyncedCollections() {
  WriteHold hold(lock_);
  domain::IDList out;
  auto st = RunInTxWrapped(
      *db_, "creating transaction for the unsynced file collections: %w", [&](sql::SmarterTx& tx) -> util::Status {
        auto stored = ReadUnsynced(tx);
        if (!stored) return util::Fail(stored.error());
        if (stored->empty()) return util::Ok();
        // A collection deleted since has nothing left to sync.
        auto existing = CollectRows<int64_t>(
            tx, util::Sprintf("SELECT ID FROM FileCollection WHERE ID IN (%s) ORDER BY ID", InMarks(stored->size())),
            sql::Args(stored->begin(), stored->end()),
            [](sql::SQLQueryResult& r, int64_t& id) { return r.Scan(id); });
        if (!existing) return util::Fail(util::Errorf("reading the unsynced file collections: %w", existing.error()));
        out = *existing;
        if (out.size() == stored->size()) return util::Ok();
        if (auto w = WriteUnsynced(tx, std::set<int64_t>(out.begin(), out.end())); !w) return w;
        return tx.CommitRC();
      });
  if (!st) return util::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Intel files

vxjson::JSONValue IntelMetadata(int64_t indicators) {
  vxjson::JSONObject o = vxjson::JSONObject::New();
  o.Set("numberOfIndicators", vxjson::JSONValue(indicators));
  return vxjson::JSONValue(std::move(o));
}

util::Result<int64_t> countIntelIndicatorsInFile(const std::string& path) {
  auto opened = fileapi::Default()->Open(path);
  if (!opened) return util::Fail(opened.error());
  std::unique_ptr<fileapi::File> f = std::move(*opened);
  constexpr size_t kBuffer = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  int64_t lines = 0;
  size_t line_length = 0;  // bytes of the line being read, its line end not counted
  util::Status ok;
  while (ok) {
    auto n = f->Read(std::span<char>(buf.get(), kBuffer));
    if (!n) {
      if (!n.error().Is(fileapi::ErrEOF)) ok = util::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    const char* p = buf.get();
    const char* end = p + *n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      line_length += static_cast<size_t>((nl ? nl : end) - p);
      if (line_length > tsv::kMaxLineLength) {
        ok = util::Fail(util::Errorf("line %d of %s is longer than %d bytes", lines + 1, path, tsv::kMaxLineLength));
        break;
      }
      if (!nl) break;
      ++lines;
      line_length = 0;
      p = nl + 1;
    }
  }
  if (line_length > 0) ++lines;  // a last line without a line end
  if (auto st = f->Close(); !st && ok) ok = util::Fail(st.error());
  if (!ok) return util::Fail(ok.error());
  return lines >= 2 ? lines - 1 : 0;
}

// ---------------------------------------------------------------------------
// Syncs

util::Status SensorDB::syncCollection(sql::DBAccess& access, const domain::FileCollection& c,
                                      const std::optional<std::string>& name, const std::string& user) {
  const bool intel = IsIntel(c);
  if (!intel && (!name || name->empty())) return util::Fail("per-name syncer requires name");
  auto sources = intel ? getFileCollectionSources(access, c.ID) : getFileCollectionSourcesByName(access, c.ID, *name);
  if (!sources) return util::Fail(sources.error());
  if (auto st = intel ? deleteFileCollectionDataByCollectionID(access, c.ID)
                      : deleteFileCollectionDataByCollectionIDAndName(access, c.ID, *name);
      !st)
    return st;

  domain::FileCollection updated = c;
  updated.UpdatedBy = user;
  if (sources->empty()) {
    if (!intel) return util::Ok();
    updated.Metadata = vxjson::JSONValue();
    if (auto st = updateFileCollection(access, updated); !st)
      return util::Fail(util::Errorf("clearing intel collection %d metadata: %w", c.ID, st.error()));
    return util::Ok();
  }

  std::vector<domain::FileSource> eligible;
  std::copy_if(sources->begin(), sources->end(), std::back_inserter(eligible), Eligible);
  std::optional<int64_t> file;
  if (eligible.size() == 1) {
    file = eligible.front().FileID;
  } else if (eligible.size() > 1) {
    auto merged = mergeFileSources(access, std::move(eligible), c, user);
    if (!merged) return util::Fail(util::Errorf("merging file sources for collection %d: %w", c.ID, merged.error()));
    file = *merged;
  }
  domain::FileCollectionData entry;
  entry.FileCollectionID = c.ID;
  entry.Name = intel ? std::string(kIntelFileName) : *name;
  entry.FileID = file;
  entry.CreatedBy = user;
  if (auto st = addFileCollectionData(access, entry); !st)
    return util::Fail(util::Errorf("adding FileCollectionData for collection %d: %w", c.ID, st.error()));
  if (!intel) return util::Ok();

  // The collection's indicator count follows its one file.
  if (file) {
    const domain::FileMgrFile f = getFile(access, *file);
    const domain::FileMgrContent content = getFileContent(access, f.ContentID);
    auto path = BlobPath(config_.FileContentPath, content.Hash);
    auto count = path ? countIntelIndicatorsInFile(*path) : util::Result<int64_t>(util::Fail(path.error()));
    if (count)
      updated.Metadata = IntelMetadata(*count);
    else
      logctl::Warnf("intel collection %d: could not count indicators in %s: %v", c.ID, path.value_or(content.Hash),
                    count.error());
  } else {
    updated.Metadata = vxjson::JSONValue();
  }
  return updateFileCollection(access, updated);
}

util::Status SensorDB::syncCollectionName(sql::DBAccess& access, int64_t collection_id, const std::string& name,
                                          const std::string& user) {
  auto c = getFileCollection(access, collection_id);
  if (!c) return util::Fail(util::Errorf("getting file collection %d: %w", collection_id, c.error()));
  return syncCollection(access, *c, IsIntel(*c) ? std::nullopt : std::optional<std::string>(name), user);
}

util::Status SensorDB::syncFileSourceToCollection(sql::DBAccess& access, const domain::FileSource& source,
                                                  const domain::FileCollection& c) {
  return syncCollection(access, c, IsIntel(c) ? std::nullopt : std::optional<std::string>(source.Name),
                        source.UpdatedBy);
}

util::Status SensorDB::syncFileSourceToCollections(sql::DBAccess& access, const domain::FileSource& source) {
  auto collections = getFileSourceCollections(access, source.ID);
  if (!collections)
    return util::Fail(util::Errorf("getting collections for file source %d: %w", source.ID, collections.error()));
  for (const auto& c : *collections)
    if (auto st = syncFileSourceToCollection(access, source, c); !st)
      return util::Fail(util::Errorf("syncing file source %d to collection %d: %w", source.ID, c.ID, st.error()));
  return util::Ok();
}

util::Status SensorDB::SyncCollection(int64_t collection_id, const std::string& user) {
  WriteHold hold(lock_);
  const std::string begin_failure =
      util::Sprintf("creating transaction for sync collection %d: ", collection_id) + "%w";
  return RunInTxWrapped(*db_, begin_failure, [&](sql::SmarterTx& tx) -> util::Status {
    auto c = getFileCollection(tx, collection_id);
    if (!c) return util::Fail(util::Errorf("getting file collection %d: %w", collection_id, c.error()));
    if (IsIntel(*c)) {
      if (auto st = syncCollection(tx, *c, std::nullopt, user); !st)
        return util::Fail(util::Errorf("syncing collection %d: %w", collection_id, st.error()));
      if (auto st = clearCollectionUnsynced(tx, collection_id); !st) return st;
      return tx.CommitRC();
    }
    auto sources = getFileCollectionSources(tx, collection_id);
    if (!sources)
      return util::Fail(util::Errorf("getting sources for collection %d: %w", collection_id, sources.error()));
    std::vector<std::string> names;
    for (const auto& s : *sources)
      if (std::find(names.begin(), names.end(), s.Name) == names.end()) names.push_back(s.Name);
    for (const auto& name : names)
      if (auto st = syncCollection(tx, *c, name, user); !st)
        return util::Fail(util::Errorf("syncing collection %d name %q: %w", collection_id, name, st.error()));
    if (auto st = clearCollectionUnsynced(tx, collection_id); !st) return st;
    return tx.CommitRC();
  });
}

// ---------------------------------------------------------------------------
// Merges

util::Result<int64_t> SensorDB::mergeFileSources(sql::DBAccess& access, std::vector<domain::FileSource> sources,
                                                 const domain::FileCollection& c, const std::string& user) {
  if (sources.empty()) return util::Fail("no sources to merge");
  auto kind = KindOf(c);
  if (!kind) return util::Fail(kind.error());

  // One source per distinct content (a later one taking the place of an
  // earlier one of the same content); the first position of a content
  // keeps the order stable.
  std::vector<std::string> hashes;
  std::vector<domain::FileSource> distinct;
  for (auto& s : sources) {
    const domain::FileMgrFile f = getFile(access, s.FileID.value_or(0));
    const std::string hash = getFileContent(access, f.ContentID).Hash;
    if (auto at = std::find(hashes.begin(), hashes.end(), hash); at != hashes.end()) {
      distinct[static_cast<size_t>(at - hashes.begin())] = std::move(s);
    } else {
      hashes.push_back(hash);
      distinct.push_back(std::move(s));
    }
  }
  if (distinct.empty()) return util::Fail("no valid file content to merge");

  domain::FileMgrContent content;
  if (kind->tsv) {
    std::vector<std::string> paths;
    for (const auto& hash : hashes) {
      auto path = BlobPath(config_.FileContentPath, hash);
      if (!path) return util::Fail(path.error());
      paths.push_back(std::move(*path));
    }
    auto dir = MergeDir::Make(config_.DatabasePath);
    if (!dir) return util::Fail(dir.error());
    auto merger = tsv::NewMerger(dir->path(), "merged", paths, false, *kind->tsv);
    if (!merger) return util::Fail(util::Errorf("creating merger: %w", merger.error()));
    auto merged = merger->Merge();
    if (!merged) return util::Fail(util::Errorf("merging files: %w", merged.error()));
    auto info = filer().Stat(merged->OutputPath);
    if (!info) return util::Fail(util::Errorf("statting merged file: %w", info.error()));
    auto target = BlobPath(config_.FileContentPath, merged->SHA256);
    if (!target) return util::Fail(util::Errorf("renaming merged file to final location: %w", target.error()));
    // A stored blob is never rewritten; the merger's file is readable by
    // all, a blob only by the server.
    if (!filer().Lstat(*target)) {
      if (::chmod(merged->OutputPath.c_str(), 0600) != 0)
        return util::Fail(
            util::Errorf("renaming merged file to final location: %w",
                         util::Error(util::Sprintf("chmod %s: %s", merged->OutputPath, ErrnoText(errno)))));
      if (auto st = filer().Rename(merged->OutputPath, *target); !st)
        return util::Fail(util::Errorf("renaming merged file to final location: %w", st.error()));
    }
    content.SizeBytes = info->Size();
    content.Hash = merged->SHA256;
  } else {
    std::vector<std::unique_ptr<fileapi::FsFile>> opened;
    struct CloseAll {
      std::vector<std::unique_ptr<fileapi::FsFile>>& files;
      ~CloseAll() {
        for (auto& f : files)
          if (auto st = f->Close(); !st) logctl::Warnf("closing merged bundle part: %v", st.error());
      }
    } close_all{opened};
    std::vector<fileapi::Reader*> parts;
    for (const auto& s : distinct) {
      auto reader = getFileContentReaderViaTX(access, *s.FileID);
      if (!reader)
        return util::Fail(
            util::Errorf("reading file content for source %d file %d: %w", s.ID, *s.FileID, reader.error()));
      parts.push_back(reader->get());
      opened.push_back(std::move(*reader));
    }
    JoinedLines joined(std::move(parts));
    auto saved = filemgr::SaveFileIfNotExist(config_.FileContentPath, joined);
    if (!saved) return util::Fail(util::Errorf("saving merged file content: %w", saved.error()));
    content = saved->content;
  }
  auto f = createFile(access, kind->store, user, c.TenantID.value_or(""), distinct.front().Name,
                      util::Sprintf("merged file for collection %d", c.ID), content);
  if (!f) return util::Fail(util::Errorf("creating merged file: %w", f.error()));
  return f->ID;
}

}  // namespace tavrin::sensordb
