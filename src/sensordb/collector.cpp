// The store's background tasks: the file-store collector (a pass at start,
// then hourly) and the notification groomer.
//
// A store sweep scans in a read transaction under the read lock; only when
// it finds files to delete (or has directories to sweep) does it take the
// write lock and, in one write transaction, scan again and delete what is
// still unreferenced. So a pass that deletes nothing holds up no writer.
// Whatever removes files that rows name does so under the write lock:
// readers do not keep writers out.
//
// Directory sweeps act on directory entries as they are: a symbolic link is
// removed as a link, never followed, and linked directories are not entered.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "domain/filestores.h"
#include "domain/services.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using IDSet = std::set<int64_t>;

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

std::optional<int64_t> DecimalName(std::string_view name) {
  int64_t n = 0;
  if (name.empty() || name.front() == '+' || name.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return n;
}

bool NotExist(const util::Error& e) {
  const auto* pe = e.As<fileapi::PathError>();
  return pe && pe->Errno == ENOENT;
}

// Adds the file id in the first column of every row; empty and NULL values
// are skipped, anything else that is no decimal integer raises.
void CollectIDs(sql::DBAccess& access, const std::string& query, const sql::Args& args, IDSet& out) {
  sql::Rows rows = access.Query(query, args);
  while (rows.Next()) {
    sql::Value v;
    if (auto st = rows.Scan(v); !st) sql::RaiseError(st.error());
    if (v.is_null()) continue;
    if (v.type() == sql::Value::Type::Int) {
      out.insert(v.int_value());
      continue;
    }
    std::string text;
    (void)sql::ScanInto(v, text);
    if (text.empty()) continue;
    auto id = DecimalName(text);
    if (!id) sql::RaiseError(util::Errorf("file id %q is not a number (%s)", text, query));
    out.insert(*id);
  }
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
}

// The configuration-file ids of every Suricata policy.
util::Result<IDSet> getSuricataPolicyFileIDs(sql::DBAccess& access) {
  auto rows = access.QueryRC(
      "SELECT ClassificationFileID FROM SuricataPolicies WHERE ClassificationFileID IS NOT NULL "
      "UNION SELECT ConfigFileID FROM SuricataPolicies WHERE ConfigFileID IS NOT NULL "
      "UNION SELECT ReferenceFileID FROM SuricataPolicies WHERE ReferenceFileID IS NOT NULL "
      "UNION SELECT RulesFileID FROM SuricataPolicies WHERE RulesFileID IS NOT NULL "
      "UNION SELECT ThresholdFileID FROM SuricataPolicies WHERE ThresholdFileID IS NOT NULL");
  if (!rows) return util::Fail(util::Errorf("querying suricata policy file IDs: %w", rows.error()));
  IDSet out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st)
      return util::Fail(util::Errorf("scanning suricata policy file ID: %w", st.error()));
    out.insert(id);
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  return out;
}

// The parameter tables whose values name stored files.
constexpr std::string_view kParameterTables[] = {"PolicyConfig", "SensorLastKnownConfig", "SensorConfigExceptions",
                                                 "SensorDesiredConfig", "SensorPropHistory"};

void ParameterReferences(sql::DBAccess& access, const std::string& key, IDSet& out) {
  for (std::string_view table : kParameterTables) {
    if (key.ends_with('*')) {
      const std::string prefix = key.substr(0, key.size() - 1);
      CollectIDs(access, "SELECT Value FROM " + std::string(table) + " WHERE substr(Key, 1, length(?)) = ?",
                 {prefix, prefix}, out);
    } else {
      CollectIDs(access, "SELECT Value FROM " + std::string(table) + " WHERE Key = ?", {key}, out);
    }
  }
}

// The references beyond the parameters, by store.
void FurtherReferences(sql::DBAccess& access, const std::string& store, IDSet& out) {
  if (store == "ca-bundles" || store == "input" || store == "resource") {
    CollectIDs(access, "SELECT FileID from FileSource where FileID is not null", {}, out);
    CollectIDs(access, "SELECT FileID FROM FileCollectionData WHERE FileID IS NOT NULL", {}, out);
  } else if (store == "intel") {
    CollectIDs(access, "SELECT FileID from FileSource where FileID is not null AND Type = 'intel'", {}, out);
    CollectIDs(access,
               "SELECT d.FileID FROM FileCollectionData AS d JOIN FileCollection AS c ON c.ID = d.FileCollectionID "
               "WHERE c.Type = 'INTEL' AND d.FileID IS NOT NULL",
               {}, out);
  } else if (store == "suricata") {
    CollectIDs(access, "SELECT FileID FROM SuricataSources WHERE FileID IS NOT NULL", {}, out);
  } else if (store == "yara") {
    CollectIDs(access,
               "SELECT FileID FROM YaraSource WHERE FileID IS NOT NULL UNION "
               "SELECT FileID FROM YaraRuleset WHERE FileID IS NOT NULL",
               {}, out);
  }
}

// The files of the store that nothing refers to and that are an hour old
// or older.
struct Sweep {
  std::string store;
  // Fills the ids the store's files are kept for; may raise.
  std::function<util::Status(sql::DBAccess&, IDSet&)> references;
  bool log_pruning = false;
};

util::Result<std::vector<int64_t>> Unreferenced(sql::DBAccess& access, const Sweep& sweep, util::TimePoint now) {
  auto store = getFileStoreByName(access, sweep.store);
  if (!store) return util::Fail(store.error());
  std::map<int64_t, domain::FileMgrFile> files;
  for (auto& f : getFiles(access, store->ID)) files.emplace(f.ID, std::move(f));
  IDSet keep;
  if (auto st = sweep.references(access, keep); !st) return util::Fail(st.error());
  std::vector<int64_t> out;
  for (const auto& [id, f] : files) {
    if (keep.contains(id)) continue;
    if (now - f.CreatedAt >= std::chrono::hours(1)) out.push_back(id);
  }
  return out;
}

std::string IDListText(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory sweeps

namespace {

// Removes the numbered files of `dir` whose number is not kept, and, when
// asked, every other name not in `keep_names`; sub-directories stay.
void SweepDirectory(fileapi::Filer& filer, const std::string& dir, const IDSet& keep_ids,
                    const std::set<std::string>& keep_names, bool remove_unknown) {
  if (dir.empty()) return;
  auto entries = filer.ReadDir(dir);
  if (!entries) {
    logctl::Warnf("Unable to clean up %v: %v", dir, entries.error());
    return;
  }
  for (const auto& e : *entries) {
    if (e.IsDir() || keep_names.contains(e.Name)) continue;
    const std::string path = Join(dir, e.Name);
    if (auto id = DecimalName(e.Name)) {
      if (keep_ids.contains(*id)) continue;
      if (auto st = filer.Remove(path); !st) logctl::Warnf("Unable to remove %v: %v", path, st.error());
      continue;
    }
    if (!remove_unknown) {
      logctl::Warnf("Unexpected file in %v: %v, skipped", dir, e.Name);
      continue;
    }
    logctl::Infof("GC removing unknown file: %s", path);
    if (auto st = filer.Remove(path); !st) logctl::Warnf("Unable to remove unknown %v: %v", path, st.error());
  }
}

// Removes the sub-directories of the Suricata sources directory that no
// current source's content hash names.
void SweepSourceHashDirectories(fileapi::Filer& filer, const std::string& dir, const std::set<std::string>& hashes) {
  auto entries = filer.ReadDir(dir);
  if (!entries) {
    logctl::Warnf("reading directory %q: %v", dir, entries.error());
    return;
  }
  for (const auto& e : *entries) {
    if (!e.IsDir() || hashes.contains(e.Name)) continue;
    const std::string path = Join(dir, e.Name);
    if (auto st = filer.RemoveAll(path); !st) logctl::Warnf("removing %q: %v", path, st.error());
  }
}

// Depth first in name order; the first failure ends the walk.
util::Status RemoveStaleFiles(fileapi::Filer& filer, const std::string& dir, util::TimePoint cutoff) {
  auto entries = filer.ReadDir(dir);
  if (!entries) return util::Fail(util::Errorf("walking directory at %q: %w", dir, entries.error()));
  for (const auto& e : *entries) {
    const std::string path = Join(dir, e.Name);
    if (e.IsDir()) {
      if (auto st = RemoveStaleFiles(filer, path, cutoff); !st) return st;
      continue;
    }
    auto info = filer.Lstat(path);
    if (!info) return util::Fail(util::Errorf("reading dir %q info: %w", path, info.error()));
    if (info->ModTime() >= cutoff) continue;
    logctl::Debugf("removing stale file: %q", path);
    if (auto st = filer.Remove(path); !st)
      return util::Fail(util::Errorf("failed to remove file %q: %w", path, st.error()));
  }
  return util::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// The pass

namespace {

// The scan, then (when there is something to delete, or an `after`) the
// write phase. `after` runs at its end, under the write lock and with its
// transaction still open.
util::Status SweepStore(SensorDB& db, sql::Database& pool, const Sweep& sweep,
                        const std::function<util::Status(sql::DBAccess&)>& after) {
  const util::TimePoint now = util::Clock::now();
  std::vector<int64_t> found;
  {
    ReadHold hold(db.DataConsistencyMutex());
    auto st = sql::RunInReadTx(pool, [&](sql::SmarterTx& tx) -> util::Status {
      auto ids = Unreferenced(tx, sweep, now);
      if (!ids) return util::Fail(ids.error());
      found = std::move(*ids);
      return util::Ok();
    });
    if (!st) return st;
  }
  // `after` removes files that no row names: under the write hold, since
  // readers no longer keep writers out and a writer could otherwise add a
  // row and its file between the sweep's read and its removal.
  if (found.empty() && !after) return util::Ok();
  WriteHold hold(db.DataConsistencyMutex());
  return sql::RunInTx(pool, [&](sql::SmarterTx& tx) -> util::Status {
    // What was unreferenced may have gained a reference between the two
    // holds; only what is still unreferenced now goes.
    auto ids = Unreferenced(tx, sweep, now);
    if (!ids) return util::Fail(ids.error());
    if (sweep.log_pruning && !ids->empty())
      logctl::Debugf("cleanupFileStore %s: pruning %d unreferenced file(s) (age >= 1h): %v", sweep.store, ids->size(),
                     IDListText(*ids));
    for (int64_t id : *ids) {
      deleteFile(tx, id);
      if (auto st = deleteResourceTenant("file", std::to_string(id), tx); !st) return st;
    }
    if (after)
      if (auto st = after(tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

}  // namespace

void SensorDB::CollectGarbage() {
  const util::TimePoint pass_start = util::Clock::now();
  fileapi::Filer& fs = filer();

  // 1. The stores whose files sensor parameters name.
  for (const auto& info : domain::StoreInfoList()) {
    Sweep sweep;
    sweep.store = info.StoreName;
    sweep.log_pruning = true;
    sweep.references = [&](sql::DBAccess& access, IDSet& keep) -> util::Status {
      ParameterReferences(access, info.PropName, keep);
      FurtherReferences(access, info.StoreName, keep);
      auto policy_files = getSuricataPolicyFileIDs(access);
      if (!policy_files) return util::Fail(policy_files.error());
      keep.insert(policy_files->begin(), policy_files->end());
      return util::Ok();
    };
    std::function<util::Status(sql::DBAccess&)> after;
    if (info.StoreName == "suricata" && !config_.SuricataSourcesPath.empty()) {
      after = [&](sql::DBAccess& access) -> util::Status {
        IDSet source_files;
        CollectIDs(access, "SELECT FileID FROM SuricataSources WHERE FileID IS NOT NULL", {}, source_files);
        SweepDirectory(fs, config_.SuricataSourcesPath, source_files, {}, false);
        auto hashes =
            CollectTexts(access,
                         "SELECT c.Hash FROM SuricataSources AS s JOIN File AS f ON f.ID = s.FileID "
                         "JOIN FileContent AS c ON c.ID = f.ContentID WHERE c.Hash IS NOT NULL AND c.Hash != ''");
        if (!hashes) return util::Fail(hashes.error());
        SweepSourceHashDirectories(fs, config_.SuricataSourcesPath, {hashes->begin(), hashes->end()});
        return util::Ok();
      };
    }
    if (auto st = SweepStore(*this, *db_, sweep, after); !st)
      logctl::Errorf("cleanupFileStore '%s' error: %v", info.StoreName, st.error());
  }

  // 2. The enable, disable and modify files of Suricata policies, and the
  // modifier-files directory.
  {
    Sweep sweep;
    sweep.store = "suricata-configuration-files";
    sweep.references = [](sql::DBAccess& access, IDSet& keep) -> util::Status {
      CollectIDs(access, "SELECT FileID FROM SuricataModifierFiles WHERE FileID != 0 AND FileID IS NOT NULL", {}, keep);
      return util::Ok();
    };
    auto after = [&](sql::DBAccess& access) -> util::Status {
      if (config_.SuricataModifierFilesPath.empty()) return util::Ok();
      IDSet modifier_files;
      CollectIDs(access, "SELECT FileID FROM SuricataModifierFiles WHERE FileID != 0 AND FileID IS NOT NULL", {},
                 modifier_files);
      std::set<std::string> names;
      auto rows = access.QueryRC("SELECT ID || '.modifiers.conf' FROM SuricataPolicies;");
      if (!rows) return util::Fail(util::Errorf("querying suricata policy ids for modifier cleanup: %w", rows.error()));
      while (rows->Next()) {
        std::string name;
        if (auto st = rows->Scan(name); !st)
          return util::Fail(util::Errorf("scanning modifier for exclusion list: %w", st.error()));
        names.insert(name);
      }
      if (auto st = rows->Err(); !st)
        return util::Fail(util::Errorf("querying suricata policy ids for modifier cleanup: %w", st.error()));
      SweepDirectory(fs, config_.SuricataModifierFilesPath, modifier_files, names, true);
      return util::Ok();
    };
    if (auto st = SweepStore(*this, *db_, sweep, after); !st)
      logctl::Errorf("cleanupSuricataConfigurationFilesFileStore %s error: %v", sweep.store, st.error());
  }

  // 3. Sensors' metadata documents.
  {
    Sweep sweep;
    sweep.store = "sensor-metadata";
    sweep.references = [](sql::DBAccess& access, IDSet& keep) -> util::Status {
      for (std::string_view column : {"ConfigMetaFileID", "RawConfigMetaFileID", "PkgMetaFileID", "ExporterMetaFileID"})
        CollectIDs(access, util::Sprintf("SELECT %s FROM Sensor where %s != 0", column, column), {}, keep);
      return util::Ok();
    };
    if (auto st = SweepStore(*this, *db_, sweep, nullptr); !st)
      logctl::Errorf("cleanupSensorMetadataFileStore %s error: %v", sweep.store, st.error());
  }

  // 4. Contents no file uses, and blobs without a content row.
  if (auto st = cleanupFileContent(pass_start); !st) logctl::Errorf("cleanupFileContent error: %v", st.error());

  // 5. Stale work files of the file processor.
  {
    const std::string root = Join(config_.DataPath, "file-processor");
    logctl::Debugf("recursively cleaning files at %q", root);
    if (auto st = RemoveStaleFiles(fs, root, util::Clock::now() - std::chrono::hours(72)); !st)
      logctl::Errorf("recursiveCleanupFilesBefore error: %v", st.error());
  }

  // 6. Give the freed pages back.
  {
    WriteHold hold(lock_);
    if (auto r = db_->ExecRC("vacuum"); !r) {
      logctl::Errorf("failed to vacuum error: %v", r.error());
    } else if (auto v = db_->ExecRC("UPDATE UpdateStatusListVersion SET Version = random() WHERE ID = 1"); !v) {
      // VACUUM may number anew the rows of a table without an INTEGER
      // PRIMARY KEY, the update records among them, whose order the status
      // list shows; no trigger sees that, so the list's version is renewed.
      logctl::Errorf("failed to renew the update status list's version after the vacuum: %v", v.error());
    }
  }
}

util::Status SensorDB::cleanupFileContent(util::TimePoint pass_start) {
  std::set<std::string> hashes;
  auto st = Update([&](sql::SmarterTx& tx) {
    tx.Exec(
        "DELETE FROM FileContent AS content WHERE NOT EXISTS "
        "(SELECT ContentID FROM File as file WHERE file.ContentID = content.ID)");
    {
      sql::Rows rows = tx.Query("SELECT Hash FROM FileContent");
      while (rows.Next()) {
        std::optional<std::string> h;
        if (auto s = rows.Scan(h); !s)
          sql::RaiseError(util::Errorf("cleanupFileContent failed to scan file hash: %w", s.error()));
        if (h) hashes.insert(*h);
      }
      if (auto s = rows.Err(); !s) sql::RaiseError(s.error());
    }
    tx.Commit();
  });
  if (!st) return st;

  fileapi::Filer& fs = filer();
  auto entries = fs.ReadDir(config_.FileContentPath);
  if (!entries)
    return util::Fail(util::Errorf("cleanupFileContent failed to access file-content directory: %w", entries.error()));
  std::vector<std::string> strays;
  for (const auto& e : *entries) {
    const std::string path = Join(config_.FileContentPath, e.Name);
    if (e.IsDir()) {
      logctl::Warnf("cleanupFileContent skipping unexpected directory: %s", path);
      continue;
    }
    if (hashes.contains(e.Name)) continue;
    // A blob is written before its content row is committed: one written
    // since the pass began may belong to a file being created right now.
    auto info = fs.Lstat(path);
    if (!info) {
      if (!NotExist(info.error())) logctl::Warnf("cleanupFileContent failed to delete %s: %v", path, info.error());
      continue;
    }
    if (info->ModTime() > pass_start) continue;
    strays.push_back(e.Name);
  }
  if (strays.empty()) return util::Ok();
  // Removed under the write lock after a second look: a file created since
  // the hash list was read has its row by now, and one created later finds
  // its blob gone (CreateFile checks) instead of pointing at nothing. Not
  // under a read hold: readers do not keep CreateFile out, so its row could
  // commit between the look and the removal.
  WriteHold hold(lock_);
  for (const auto& name : strays) {
    if (queryFileHash(*this, name) != 0) continue;
    const std::string path = Join(config_.FileContentPath, name);
    logctl::Debugf("cleaning up %q", path);
    if (auto r = fs.Remove(path); !r && !NotExist(r.error()))
      logctl::Warnf("cleanupFileContent failed to delete %s: %v", path, r.error());
  }
  return util::Ok();
}

// ---------------------------------------------------------------------------
// Starting and stopping

void SensorDB::StartBackgroundTasks() {
  std::lock_guard g(tasks_mu_);
  if (collector_ || groomer_) return;
  TaskStarter start = options_.start_task ? options_.start_task : TaskStarter(vxsync::StartPeriodicTaskNow);
  collector_ = start(kCollectorInterval, [this] { CollectGarbage(); });
  const std::chrono::nanoseconds configured = config_.Notifications.GroomingInterval;
  const std::chrono::nanoseconds interval =
      configured == std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultGroomingInterval) : configured;
  // A lifetime that never passed the configuration's check would delete
  // every notification at once: it takes the configuration's default.
  std::chrono::nanoseconds lifetime = config_.Notifications.Lifetime;
  if (lifetime < std::chrono::minutes(1)) lifetime = kDefaultNotificationLifetime;
  groomer_ = start(interval, [this, lifetime] {
    if (auto st = deleteOldNotifications(lifetime); !st) logctl::Errorf("deleteOldNotifications error: %v", st.error());
  });
}

void SensorDB::StopBackgroundTasks() {
  std::unique_ptr<vxsync::PeriodicTask> collector, groomer;
  {
    std::lock_guard g(tasks_mu_);
    collector = std::move(collector_);
    groomer = std::move(groomer_);
  }
  if (collector) collector->Stop();
  if (groomer) groomer->Stop();
}

}  // namespace tavrin::sensordb
