// The metadata each sensor publishes (its configuration schema as the
// server augments it and as the sensor sent it, its Zeek packages), kept as
// files of the store "sensor-metadata" whose ids the sensor row holds; the
// pairing of packages with their "loaded" configuration keys; and the
// bringing of stored values in line with new configuration metadata.

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "domain/filestores.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/text.h"
#include "lib/vxjson/numparse.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// Moves sensor metadata between a Sensor column holding a file id, its File row and the hashed
// FileContent behind it. The writers come down to storeMetadataFiles, which skips unchanged
// content, writes the rest in one transaction and publishes package pairs to the in-memory maps
// after the commit. Readers go from the column to the file and decode it; the by-id config readers
// ask the schemas_ memo for the content hash first. memo_mu_ guards the pair maps. Helpers taking
// a DBAccess serve both the store itself and an open transaction.
constexpr std::string_view kMetadataStore = "sensor-metadata";

struct KindInfo {
  std::string_view column;
  std::string_view file_name;
};

// The column goes straight into SQL text, so a new kind needs its own case here: falling through
// to the empty pair would leave statements without a column name.
KindInfo Info(MetadataKind kind) {
  switch (kind) {
    case MetadataKind::Config: return {"ConfigMetaFileID", "config-meta"};
    case MetadataKind::RawConfig: return {"RawConfigMetaFileID", "raw-config-meta"};
    case MetadataKind::Packages: return {"PkgMetaFileID", "pkg-meta"};
    case MetadataKind::Exporter: return {"ExporterMetaFileID", "exporter-meta"};
  }
  return {};
}

// The file id the sensor's column holds (0 for none); a failed read is
// returned.
util::Result<int64_t> MetadataFileID(sql::DBAccess& access, MetadataKind kind, std::string_view where,
                                     const sql::Value& key) {
  // Column and condition names are formatted into the text and only the key is bound, so `where`
  // must be a fixed column name such as "UID" or "ID", not input.
  const std::string statement = util::Sprintf("SELECT %s FROM Sensor WHERE %s=?", Info(kind).column, where);
  std::optional<int64_t> id;
  auto st = access.QueryRow(statement, {key}).Scan(id);
  logQueryAndScanResultRowExpectedNoPII(st, statement, {key});
  if (!st) return util::Fail(st.error());
  // A NULL column and a stored 0 both mean no file; storeMetadataFiles writes 0 when it clears
  // one.
  return id.value_or(0);
}

// Where each listed sensor's metadata file of the kind is: its file id (0
// for none) and its content hash (none when the file row is missing). A
// sensor that is not stored is absent. Raises when the batch cannot be read.
struct MetadataRef {
  int64_t file_id = 0;
  std::optional<std::string> hash;
};
std::map<int64_t, MetadataRef> MetadataRefs(sql::DBAccess& access, MetadataKind kind, const domain::IDList& ids) {
  std::map<int64_t, MetadataRef> out;
  ForEachIDBatch(ids, [&](const sql::Args& batch) {
    // The left joins keep a sensor whose file or content row is gone. With inner joins it would
    // drop out of the result and look like a sensor that is not stored.
    sql::Rows rows = access.Query(util::Sprintf("SELECT s.ID, s.%s, c.Hash FROM Sensor AS s LEFT JOIN File AS f ON "
                                                "f.ID = s.%s LEFT JOIN FileContent AS c ON c.ID = f.ContentID WHERE "
                                                "s.ID IN (%s)",
                                                Info(kind).column, Info(kind).column, InMarks(batch.size())),
                                  batch);
    while (rows.Next()) {
      int64_t id = 0;
      std::optional<int64_t> file;
      MetadataRef ref;
      if (auto st = rows.Scan(id, file, ref.hash); !st) sql::RaiseError(st.error());
      ref.file_id = file.value_or(0);
      out.insert_or_assign(id, std::move(ref));
    }
    // Next() ends the loop on a failure as well as at the last row. Without this check a broken
    // read would pass for sensors that do not exist.
    if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  });
  return out;
}

// Each listed sensor's metadata of the kind, each distinct content read and
// parsed once: `none` for a sensor without a file, none_error() when that
// is an error, parse(text) otherwise. A content found(hash) answers (a
// pointer: null when not known) is neither read nor parsed; each parsed one
// goes to keep(hash, parsed).
template <class T, class Blob, class Parse, class NoFile, class Found, class Keep>
domain::PerSensor<T> MetadataByIDs(sql::DBAccess& access, MetadataKind kind, const domain::IDList& ids, Blob&& blob,
                                   Parse&& parse, NoFile&& no_file, Found&& found, Keep&& keep) {
  // One pass fetches all file ids and hashes, so the loop below reads content only for hashes it
  // has not met. Failures from here on are entries of single sensors and do not end the batch.
  const auto refs = MetadataRefs(access, kind, ids);
  std::map<std::string, util::Result<T>> parsed;
  domain::PerSensor<T> out;
  for (int64_t id : ids) {
    auto ref = refs.find(id);
    // Every requested id gets an entry, even one that has no Sensor row.
    if (ref == refs.end()) {
      out.insert_or_assign(id, util::Fail(sql::ErrNoRows));
    } else if (ref->second.file_id == 0) {
      out.insert_or_assign(id, no_file(id));
    } else if (!ref->second.hash) {
      out.insert_or_assign(id, util::Fail(util::Errorf("metadata file %v: %w", ref->second.file_id, sql::ErrNoRows)));
    } else {
      // The placeholder failure is replaced at once when the entry is fresh. Three sensors with
      // hashes A, A, B cause two lookups: the second sensor finds A already filled in and takes
      // the same result.
      auto [it, fresh] = parsed.try_emplace(*ref->second.hash, util::Fail("unread"));
      if (fresh) {
        // T must test as false when nothing is known, which is why both users pass pointer types.
        if (T known = found(*ref->second.hash)) {
          it->second = std::move(known);
        } else {
          auto text = blob(*ref->second.hash);
          if (!text)
            logctl::Debugf("reading the metadata file %v of sensor %v: %v", ref->second.file_id, id, text.error());
          // A failed read or parse stays in `parsed`, so the other sensors with this content get
          // the same error without another attempt and the fault is logged once per call.
          it->second = text ? parse(*text) : util::Result<T>(util::Fail(text.error()));
          // Only successes are kept beyond this call; a failed content is tried again next time.
          if (it->second) keep(*ref->second.hash, *it->second);
        }
      }
      out.insert_or_assign(id, it->second);
    }
  }
  return out;
}

}  // namespace

// Decoded schemas are shared through schemas_ by content hash, so sensors publishing identical
// bytes receive the same object. A sensor without a file gets ErrNoMetadata as its own entry.
domain::PerSensor<domain::ConfigMetadataPtr> SensorDB::configMetadataByIDs(sql::DBAccess& access,
                                                                          const domain::IDList& ids) {
  return MetadataByIDs<domain::ConfigMetadataPtr>(
      access, MetadataKind::Config, ids, [this](const std::string& hash) { return readContentBlob(hash); },
      [](const std::string& text) -> util::Result<domain::ConfigMetadataPtr> {
        auto md = metadata::ConfigMetadata::Decode(text);
        if (!md) {
          logctl::Errorf("GetSensorMetadata - json.Unmarshal: %v", md.error());
          return util::Fail(md.error());
        }
        return *md;
      },
      [](int64_t id) -> util::Result<domain::ConfigMetadataPtr> {
        return util::Fail(util::Errorf("%w: %v", domain::ErrNoMetadata, id));
      },
      [this](const std::string& hash) { return schemas_.Find(hash); },
      [this](const std::string& hash, const domain::ConfigMetadataPtr& md) { schemas_.Keep(hash, md); });
}

// Unlike the config schemas these are not remembered between calls: the lookup answers null and
// the keeper does nothing, so each call decodes every distinct content once. A sensor without a
// file is a success holding a null pointer, which callers must test for.
domain::PerSensor<domain::ExporterMetadataPtr> SensorDB::exporterMetaByIDs(sql::DBAccess& access,
                                                                          const domain::IDList& ids) {
  return MetadataByIDs<domain::ExporterMetadataPtr>(
      access, MetadataKind::Exporter, ids, [this](const std::string& hash) { return readContentBlob(hash); },
      [](const std::string& text) -> util::Result<domain::ExporterMetadataPtr> {
        auto md = metadata::ExporterMetadata::Decode(text);
        if (!md) {
          logctl::Errorf("GetSensorExporterMeta - unmarshal failed: %v", md.error());
          return util::Fail(md.error());
        }
        return std::make_shared<metadata::ExporterMetadata>(*std::move(md));
      },
      [](int64_t) -> util::Result<domain::ExporterMetadataPtr> { return domain::ExporterMetadataPtr(); },
      [](const std::string&) { return domain::ExporterMetadataPtr(); },
      [](const std::string&, const domain::ExporterMetadataPtr&) {});
}

util::Result<domain::PerSensor<domain::ConfigMetadataPtr>> SensorDB::GetSensorsMetadata(const domain::IDList& ids) {
  ReadHold hold(lock_);
  domain::PerSensor<domain::ConfigMetadataPtr> out;
  // Only a failure of the batch itself, raised by MetadataRefs, fails the whole call. A single
  // sensor's fault stays in its entry of the map.
  if (auto st = sql::RecoverErrors([&] { out = configMetadataByIDs(*this, ids); }); !st) return util::Fail(st.error());
  return out;
}

util::Result<domain::PerSensor<domain::ExporterMetadataPtr>> SensorDB::GetSensorsExporterMeta(
    const domain::IDList& ids) {
  ReadHold hold(lock_);
  domain::PerSensor<domain::ExporterMetadataPtr> out;
  if (auto st = sql::RecoverErrors([&] { out = exporterMetaByIDs(*this, ids); }); !st) return util::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Package pairs

void SensorDB::addPackagePairs(const metadata::PackagesMeta& packages) {
  std::unique_lock hold(memo_mu_);
  for (const auto& p : packages.Packages) {
    // A package without a "loaded" key has nothing to be paired with.
    if (!p || p->Metadata.Key.empty()) continue;
    // The first package to claim a "loaded" key keeps it.
    auto claimed = config_loaded_to_pkg_.find(p->Metadata.Key);
    // If package A holds key K and package B names K too, neither map changes: K still leads to A,
    // and B has no key through this entry. Skipping both writes keeps a losing package from
    // pointing at a key that answers with another name.
    if (claimed != config_loaded_to_pkg_.end() && !claimed->second.empty()) continue;
    pkg_to_config_loaded_[p->Name] = p->Metadata.Key;
    config_loaded_to_pkg_[p->Metadata.Key] = p->Name;
  }
}

util::Status SensorDB::initPkgConfigMaps() {
  // The defaults go in before the sensors' lists because the first claim wins; a sensor cannot
  // take over a key that the defaults have paired.
  addPackagePairs(domain::Defaults().PolicyPackagesMeta);
  {
    // This block releases the mutex before the loop, where addPackagePairs locks it again; holding
    // it on would deadlock.
    std::unique_lock hold(memo_mu_);
    // Assigned directly, past the first-claim rule, so this pair replaces whatever the defaults
    // gave for either name. Sensor lists read later then find the key claimed.
    pkg_to_config_loaded_["vantrel:zorpapcap"] = "bro.pkgs.vantrel.zorpapcap.loaded";
    config_loaded_to_pkg_["bro.pkgs.vantrel.zorpapcap.loaded"] = "vantrel:zorpapcap";
  }
  // Failing to list the sensors does fail the start, unlike a single unreadable package list
  // below.
  auto uids = CollectTexts(*this, "SELECT UID FROM Sensor");
  if (!uids) return util::Fail(uids.error());
  for (const auto& uid : *uids) {
    // One sensor's unreadable package list must not keep the server from
    // starting: its pairs are missed until it publishes the list again.
    auto packages = readPackagesMeta(*this, uid);
    if (!packages) {
      logctl::Errorf("initPkgConfigMaps: skipping the package list of sensor %v: %v", uid, packages.error());
      continue;
    }
    addPackagePairs(*packages);
  }
  return util::Ok();
}

// Needs only memo_mu_, so it can be used by methods that already hold lock_. An unknown package
// gives an empty string, and the result is a copy made under the mutex.
std::string SensorDB::configForPackage(std::string_view package) const {
  std::shared_lock hold(memo_mu_);
  auto it = pkg_to_config_loaded_.find(package);
  return it == pkg_to_config_loaded_.end() ? "" : it->second;
}

std::string SensorDB::packageForConfig(std::string_view key) const {
  std::shared_lock hold(memo_mu_);
  auto it = config_loaded_to_pkg_.find(key);
  return it == config_loaded_to_pkg_.end() ? "" : it->second;
}

// The public form adds the read hold; code already inside one uses configForPackage.
std::string SensorDB::GetConfigForPackage(const std::string& package) {
  ReadHold hold(lock_);
  return configForPackage(package);
}

std::string SensorDB::GetPackageForConfig(const std::string& key) {
  ReadHold hold(lock_);
  return packageForConfig(key);
}

// Returns a new map and leaves the input as it is. Packages without a known "loaded" key are kept.
vxjson::BoolMap SensorDB::TrimLoadablePackages(const vxjson::BoolMap& packages, const vxjson::JSONObject& config) {
  ReadHold hold(lock_);
  vxjson::BoolMap out;
  for (const auto& [name, on] : packages) {
    const std::string key = configForPackage(name);
    // The configuration already decides whether this package loads.
    if (!key.empty() && config.Contains(key)) continue;
    out.Set(name, on);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Storing

util::Status SensorDB::storeMetadata(MetadataKind kind, const std::string& uid, const domain::FileMgrContent& content,
                                     const metadata::PackagesMeta* packages,
                                     const metadata::ExporterMetadata* exporters) {
  // The write borrows pointers to the caller's objects, which only have to outlive this call.
  return storeMetadataFiles(uid, {MetadataWrite{kind, &content, packages, exporters}});
}

util::Status SensorDB::storeMetadataFiles(const std::string& uid, const std::vector<MetadataWrite>& writes) {
  // Checked for the whole list before the transaction opens, so one empty config file refuses all
  // the writes. Packages and exporter metadata may be empty.
  for (const MetadataWrite& w : writes)
    if ((w.kind == MetadataKind::Config || w.kind == MetadataKind::RawConfig) && w.content->SizeBytes == 0)
      return util::Fail(util::Errorf(
          w.kind == MetadataKind::Config ? "sensor metadata is nil: %v" : "raw sensor metadata is nil: %v", uid));
  // The same bytes again write nothing (the digest asks for the stored
  // hashes first, GetSensorMetadataHashes, and seldom gets here then).
  // A sensor without exporter metadata whose column is clear is the same.
  auto stored = [&](sql::DBAccess& access, const MetadataWrite& w) {
    auto current = MetadataFileID(access, w.kind, "UID", uid);
    // A failed lookup counts as not stored, so the write goes ahead. For an unknown uid that ends
    // at the UPDATE, which touches no row and yields "Sensor not found".
    if (!current) return false;
    // With no file in the column, only empty exporter metadata is already in its final state; any
    // other write still has work to do.
    if (*current == 0) return w.kind == MetadataKind::Exporter && w.content->SizeBytes == 0;
    const domain::FileMgrFile f = getFile(access, *current);
    // Content is compared by hash rather than by file id, since each write that goes ahead creates
    // a new file.
    return getFileContent(access, f.ContentID).Hash == w.content->Hash;
  };
  // Nothing to write is a success without a transaction, and the uid is not looked up.
  if (writes.empty()) return util::Ok();
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    // Collected here and published after the commit, because the in-memory maps would not be
    // rolled back with the transaction.
    std::vector<const metadata::PackagesMeta*> paired;
    for (const MetadataWrite& w : writes) {
      // Skipping also leaves out the exporter merge and the package pairs below; they belong to
      // content that is new to this sensor.
      if (stored(tx, w)) continue;
      const KindInfo info = Info(w.kind);
      // A sensor without exporter metadata clears its column.
      int64_t file_id = 0;
      // Empty exporter content creates no file: file_id stays 0 and the UPDATE below stores that
      // 0, which readers take as none.
      if (w.kind != MetadataKind::Exporter || w.content->SizeBytes > 0) {
        auto file = createFile(tx, std::string(kMetadataStore), "SYSTEM", std::string("ALL"),
                               std::string(info.file_name), "", *w.content);
        if (!file) {
          if (w.kind == MetadataKind::Config) logctl::Errorf("Failed to write config meta: %v", file.error());
          if (w.kind == MetadataKind::RawConfig) logctl::Errorf("Failed to write raw config meta: %v", file.error());
          // Returning before tx.Commit() gives up the earlier writes of the list too, so the
          // columns of one sensor change together or not at all.
          return util::Fail(file.error());
        }
        file_id = file->ID;
      }
      auto r = tx.ExecRC(util::Sprintf("UPDATE Sensor SET %s=? WHERE UID=?", info.column), {file_id, uid});
      if (!r) {
        logctl::Errorf("Failed exec statement: %v", r.error());
        return util::Fail(r.error());
      }
      // Every kind, packages included: a list for no sensor is no success.
      if (r->rows_affected != 1) return util::Fail(util::Errorf("Sensor not found: %v", uid));
      // Merged in the same transaction as the column, so the policy's exporter metadata and the
      // sensor's file cannot get out of step when one of them fails. Cleared metadata has nothing
      // to merge.
      if (w.exporters && w.content->SizeBytes > 0)
        if (auto st = mergePolicyExporterMeta(tx, *w.exporters); !st) return st;
      if (w.packages) paired.push_back(w.packages);
    }
    tx.Commit();
    for (const auto* packages : paired) addPackagePairs(*packages);
    return util::Ok();
  });
}

util::Status SensorDB::UpdateSensorMetadata(const std::string& uid, const domain::FileMgrContent& content) {
  return storeMetadata(MetadataKind::Config, uid, content, nullptr, nullptr);
}

util::Status SensorDB::UpdateRawSensorMetadata(const std::string& uid, const domain::FileMgrContent& content) {
  return storeMetadata(MetadataKind::RawConfig, uid, content, nullptr, nullptr);
}

// `content` is what gets stored and `packages` is what feeds the pair maps. Nothing here compares
// the two, so the caller must pass the decoded form of the same bytes.
util::Status SensorDB::UpdatePackagesMeta(const std::string& uid, const metadata::PackagesMeta& packages,
                                          const domain::FileMgrContent& content) {
  return storeMetadata(MetadataKind::Packages, uid, content, &packages, nullptr);
}

// Content of size 0 clears the sensor's column, and `meta` is then not merged.
util::Status SensorDB::UpdateSensorExporterMeta(const std::string& uid, const metadata::ExporterMetadata& meta,
                                                const domain::FileMgrContent& content) {
  return storeMetadata(MetadataKind::Exporter, uid, content, nullptr, &meta);
}

// Stores all the given files in one transaction, so a failure in one leaves none of them stored.
util::Status SensorDB::UpdateSensorMetadataFiles(const std::string& uid, const domain::SensorMetadataFiles& files) {
  // In the order the single writers ran them at a connect.
  std::vector<MetadataWrite> writes;
  // A null pointer leaves that kind's column untouched. That differs from an Exporter file of size
  // 0, which clears its column.
  if (files.RawConfig) writes.push_back({MetadataKind::RawConfig, files.RawConfig, nullptr, nullptr});
  if (files.Config) writes.push_back({MetadataKind::Config, files.Config, nullptr, nullptr});
  if (files.Packages) {
    // The decoded list must come with the file, or the new packages would be stored without their
    // pairs. The refusal comes before anything is written, the files queued above included.
    if (!files.PackageList) return util::Fail(util::Errorf("package metadata of sensor %v without its list", uid));
    writes.push_back({MetadataKind::Packages, files.Packages, files.PackageList, nullptr});
  }
  if (files.Exporter) {
    if (!files.ExporterTypes) return util::Fail(util::Errorf("exporter metadata of sensor %v without its types", uid));
    writes.push_back({MetadataKind::Exporter, files.Exporter, nullptr, files.ExporterTypes});
  }
  return storeMetadataFiles(uid, writes);
}

util::Result<domain::SensorMetadataHashes> SensorDB::GetSensorMetadataHashes(const std::string& uid) {
  domain::SensorMetadataHashes out;
  auto st = ViewOnPool([&] {
    const int64_t id = getSensorID(*this, uid);
    // The pointers lead into `out`, so the loop fills the result's fields directly, with one query
    // per kind.
    const std::pair<MetadataKind, std::string*> kinds[] = {{MetadataKind::RawConfig, &out.RawConfig},
                                                           {MetadataKind::Config, &out.Config},
                                                           {MetadataKind::Packages, &out.Packages},
                                                           {MetadataKind::Exporter, &out.Exporter}};
    for (const auto& [kind, hash] : kinds) {
      const auto refs = MetadataRefs(*this, kind, {id});
      // The hash stays empty both for a sensor without a file and for one whose file or content
      // row is gone.
      if (auto it = refs.find(id); it != refs.end() && it->second.hash) *hash = *it->second.hash;
    }
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Reading

util::Result<domain::ConfigMetadataPtr> SensorDB::readConfigMetadata(sql::DBAccess& access, MetadataKind kind,
                                                                     const std::string& uid) {
  // Serves the config and the raw config kind and decodes on every call; schemas_ is neither asked
  // nor filled here.
  auto id = MetadataFileID(access, kind, "UID", uid);
  if (!id) return util::Fail(id.error());
  // A missing schema is an error of its own kind, so callers can tell it from a failed read.
  if (*id == 0) return util::Fail(util::Errorf("%w: %v", domain::ErrNoMetadata, uid));
  auto text = readFileContent(access, *id);
  if (!text) {
    logctl::Debugf("reading the metadata file %v of sensor %v: %v", *id, uid, text.error());
    return util::Fail(text.error());
  }
  auto md = metadata::ConfigMetadata::Decode(*text);
  if (!md) {
    logctl::Errorf(kind == MetadataKind::Config ? "GetSensorMetadata - json.Unmarshal: %v"
                                                : "getRawSensorMetadata - json.Unmarshal: %v",
                   md.error());
    return util::Fail(md.error());
  }
  return *md;
}

util::Result<metadata::PackagesMeta> SensorDB::readPackagesMeta(sql::DBAccess& access, const std::string& uid) {
  auto id = MetadataFileID(access, MetadataKind::Packages, "UID", uid);
  if (!id) return util::Fail(id.error());
  // No file means no packages and is a success, where missing config metadata is an error.
  // initPkgConfigMaps relies on this for sensors that never published a list.
  if (*id == 0) return metadata::PackagesMeta{};
  auto text = readFileContent(access, *id);
  if (!text) {
    logctl::Debugf("reading the package list %v of sensor %v: %v", *id, uid, text.error());
    return util::Fail(text.error());
  }
  // Empty content is accepted by storeMetadataFiles, so it is answered here as an empty list and
  // not handed to the decoder.
  if (text->empty()) return metadata::PackagesMeta{};
  return metadata::PackagesMeta::Decode(*text);
}

util::Result<domain::ConfigMetadataPtr> SensorDB::GetSensorMetadata(const std::string& uid) {
  ReadHold hold(lock_);
  return readConfigMetadata(*this, MetadataKind::Config, uid);
}

util::Result<domain::ConfigMetadataPtr> SensorDB::GetRawSensorMetadata(const std::string& uid) {
  ReadHold hold(lock_);
  return readConfigMetadata(*this, MetadataKind::RawConfig, uid);
}

util::Result<metadata::PackagesMeta> SensorDB::GetPackagesMeta(const std::string& uid) {
  ReadHold hold(lock_);
  return readPackagesMeta(*this, uid);
}

// Reports failures by raising, so it must run inside something that recovers them. `lenient`
// excuses only a sensor without a file, answered with null; failed reads and decodes raise either
// way.
domain::ConfigMetadataPtr SensorDB::getSensorMetadataByID(sql::DBAccess& access, int64_t sensor_id, bool lenient) {
  auto id = MetadataFileID(access, MetadataKind::Config, "ID", sensor_id);
  if (!id) {
    logctl::Errorf("getSensorMetadata - row.Scan: %v", id.error());
    sql::RaiseError(id.error());
  }
  if (*id == 0) {
    if (lenient) return nullptr;
    sql::RaiseError(util::Errorf("%w: %v", domain::ErrNoMetadata, sensor_id));
  }
  // The content's hash names the decoded schema; without one (a file row
  // whose content row is gone) the read below reports the fault.
  std::optional<std::string> hash;
  {
    const std::string statement =
        "SELECT c.Hash FROM File AS f JOIN FileContent AS c ON c.ID = f.ContentID WHERE f.ID = ?";
    // A missing row is let through with `hash` unset; other failures raise.
    if (auto st = access.QueryRow(statement, {*id}).Scan(hash); !st && !st.error().Is(sql::ErrNoRows))
      sql::RaiseError(st.error());
  }
  if (hash)
    if (auto known = schemas_.Find(*hash)) return known;
  auto text = readFileContent(access, *id);
  if (!text) {
    logctl::Debugf("reading the metadata file %v of sensor %v: %v", *id, sensor_id, text.error());
    sql::RaiseError(text.error());
  }
  auto md = metadata::ConfigMetadata::Decode(*text);
  if (!md) {
    logctl::Errorf("getSensorMetadata - json.Unmarshal: %v", md.error());
    sql::RaiseError(md.error());
  }
  // Kept only after a successful decode, so broken content does not enter the memo.
  if (hash) schemas_.Keep(*hash, *md);
  return *md;
}

util::Result<domain::ExporterMetadataPtr> SensorDB::getSensorExporterMetaByColumn(sql::DBAccess& access,
                                                                                  SensorColumn column,
                                                                                  const sql::Value& value) {
  // The column name comes from the SensorColumn enumeration and goes into the text; the value is
  // bound.
  const std::string statement = util::Sprintf("SELECT ExporterMetaFileID FROM Sensor WHERE %s=?", ColumnName(column));
  std::optional<int64_t> id;
  auto st = access.QueryRow(statement, {value}).Scan(id);
  logQueryAndScanResultRowExpectedNoPII(st, statement, {value});
  if (!st) return util::Fail(st.error());
  // No exporter metadata is a success with a null pointer, matching exporterMetaByIDs.
  if (id.value_or(0) == 0) return domain::ExporterMetadataPtr();
  auto text = readFileContent(access, *id);
  if (!text) {
    logctl::Debugf("reading the exporter metadata file %v: %v", *id, text.error());
    return util::Fail(text.error());
  }
  auto md = metadata::ExporterMetadata::Decode(*text);
  if (!md) {
    logctl::Errorf("GetSensorExporterMeta - unmarshal failed: %v", md.error());
    return util::Fail(md.error());
  }
  return std::make_shared<metadata::ExporterMetadata>(*std::move(md));
}

util::Result<domain::ExporterMetadataPtr> SensorDB::GetSensorExporterMeta(const std::string& uid) {
  ReadHold hold(lock_);
  return getSensorExporterMetaByColumn(*this, SensorColumn::UID, uid);
}

// ---------------------------------------------------------------------------
// Reconciling stored values with new metadata

namespace {

// The stored value converted to the wanted type, or none when it cannot be.
std::optional<vxjson::JSONValue> Converted(const std::string& text, vxjson::JSONType stored, vxjson::JSONType wanted) {
  using vxjson::JSONType;
  if (stored == JSONType::TypeString && wanted == JSONType::TypeNumber) {
    // The number is built from the stored text itself; parsing only decides whether it qualifies.
    // "42" becomes the number 42, while text that is no 64-bit integer gives none.
    if (vxjson::ParseInt64(text)) return vxjson::JSONValue::Number(text);
  } else if (stored == JSONType::TypeString && wanted == JSONType::TypeBoolean) {
    if (auto b = util::ParseBool(text)) return vxjson::JSONValue(*b);
  } else if (stored == JSONType::TypeNumber && wanted == JSONType::TypeBoolean) {
    // Only 0 and 1 have a boolean meaning: 1 becomes true, 0 becomes false, and 2 gives none, so
    // the caller drops the value.
    if (auto n = vxjson::ParseInt64(text); n && (*n == 0 || *n == 1)) return vxjson::JSONValue(*n == 1);
  }
  // Every other pair of types ends here too, such as a boolean where the schema wants a string.
  return std::nullopt;
}

}  // namespace

// Works in two passes over the same computation: a read that usually finds nothing to do, then a
// transaction that computes again and writes. Returns true when at least one table was rewritten.
util::Result<bool> SensorDB::ReconcileSensorMetadata(const std::string& uid, const std::string& user) {
  // Each table's values with those the schema types differently converted
  // (or dropped when they cannot be), for the tables that have any.
  auto converted = [&](sql::DBAccess& access, bool log) {
    std::vector<std::pair<ParameterTable, vxjson::JSONObject>> out;
    const int64_t id = getSensorID(access, uid);
    // Not lenient: without a schema there is nothing to measure the values against, so a sensor
    // that has none makes the whole call fail.
    const domain::ConfigMetadataPtr md = getSensorMetadataByID(access, id, false);
    for (ParameterTable table : {ParameterTable::SensorConfigExceptions, ParameterTable::SensorDesiredConfig,
                                 ParameterTable::SensorLastKnownConfig}) {
      vxjson::JSONObject values = getJSONParametersByID(access, *crypter_, table, id);
      bool changed = false;
      // Walks the schema and not the values, so `values` can be changed inside the loop, and
      // stored keys the schema does not list stay as they are.
      for (const auto& [key, param] : md->Properties) {
        if (!values.Contains(key)) continue;
        const auto [text, stored] = values.MustValueAsString(key);
        if (!param) continue;
        const vxjson::JSONType wanted = param->GetJSONType();
        // A parameter whose type the metadata cannot name (numbers, lists
        // and objects of sensor metadata) says nothing about its values:
        // they stay as they are.
        if (stored == wanted || wanted == vxjson::JSONType::TypeInvalid) continue;
        // Set for a conversion and for a removal alike, since either one means the table must be
        // written.
        changed = true;
        if (auto v = Converted(text, stored, wanted)) {
          if (log)
            logctl::Debugf("Converting sensor %v %v type %v to %v for field %v", uid, TableName(table),
                           vxjson::String(stored), vxjson::String(wanted), key);
          values.Set(key, *std::move(v));
        } else {
          if (log)
            logctl::Infof("Deleting sensor %v %v field %v, unable to convert type %v to %v", uid, TableName(table),
                          key, vxjson::String(stored), vxjson::String(wanted));
          values.Remove(key);
        }
      }
      // Unchanged tables are left out, so an empty result means that everything fits.
      if (changed) out.emplace_back(table, std::move(values));
    }
    return out;
  };
  // Run at each connect, and nearly always every value fits already: seen
  // under a read hold, that takes no write hold. A failed read is left to
  // the writing pass, whose failure is the one to report.
  bool fits = false;
  // Logging is off in this pass, otherwise each conversion would be reported twice.
  if (auto st = ViewOnPool([&] { fits = converted(*this, false).empty(); }); st && fits) return false;
  bool changed_any = false;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    const int64_t id = getSensorID(tx, uid);
    // Computed afresh inside the transaction, because the values or the schema may have changed
    // since the read pass let go of its hold.
    for (const auto& [table, values] : converted(tx, true)) {
      reconcileJSONParametersByID(tx, *crypter_, table, id, user, values);
      // Stays false if the second look finds that everything fits by now; the call then reports no
      // change.
      changed_any = true;
    }
    tx.Commit();
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return changed_any;
}

}  // namespace tavrin::sensordb
