/*
 * Works through the replies of one poll: it saves the sensor's schemas, package list and exporter
 * types as content files, records them in the database and decides whether changes may be applied
 * in this poll. The prepare steps save content and collect in a metadataWrites what differs from
 * the stored hashes, one database call stores the collection, and the finish steps do what depends
 * on its outcome. The connection's "needed" flags carry failures over: a flag left or set again
 * makes the next poll fetch that part again. A process-wide, locked table remembers what each
 * schema in use was saved as.
 */
#include "sensorapi/configuration/digester.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/filemgr/filemgr.h"
#include "lib/logctl/logctl.h"
#include "lib/util/text.h"
#include "lib/util/version.h"
#include "lib/vxjson/codec.h"
#include "security/audit/logger.h"
#include "sensorapi/configuration/propsupport.h"

namespace tavrin::sensorapi::configuration {

namespace {

constexpr std::string_view kIconStore = "exporter-icon";
constexpr std::string_view kSystem = "SYSTEM";

// A reply may be missing altogether; that counts as not good, just like a status outside 200 to
// 299.
bool Good(const fetchData::Reply& r) { return r && r->StatusCode >= 200 && r->StatusCode <= 299; }

// Takes the encoder's result as it is, so a failed encoding and a failed save reach the caller as
// one error.
util::Result<domain::FileMgrContent> StoreJSON(const domain::SensorMetadataRepo& db, util::Result<std::string> json) {
  if (!json) return util::Fail(json.error());
  return filemgr::SaveJSON(db.Config().FileContentPath, std::move(*json), "", "", false);
}

// Whether the store holds this content already (by the hash it gave).
bool Stored(const std::string& hash, const domain::FileMgrContent& content) {
  return !hash.empty() && hash == content.Hash;
}

// The content each schema in use was saved as. Connections of sensors that
// report the same schema share one decoded copy (DecodeSchema), and nearly
// every connect finds that content stored already: encoding and hashing a
// schema of a thousand parameters to learn so was most of the step's time.
// A schema is read-only once decoded, so its content never changes.
class SchemaContents {
 public:
  // Matches the shared object itself, not its content: two equal schemas decoded separately are
  // two entries. The content is returned as a copy, so it stays valid after the lock is released.
  std::optional<domain::FileMgrContent> Find(const metadata::ConfigMetadataPtr& md) {
    std::lock_guard g(mu_);
    for (const auto& [held, content] : kept_)
      if (held.lock() == md) return content;
    return std::nullopt;
  }
  void Note(const metadata::ConfigMetadataPtr& md, const domain::FileMgrContent& content) {
    std::lock_guard g(mu_);
    // What no connection holds any more goes: as many entries as schemas
    // in use.
    std::erase_if(kept_, [&](const auto& e) { return e.first.expired() || e.first.lock() == md; });
    kept_.emplace_back(md, content);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::weak_ptr<metadata::ConfigMetadata>, domain::FileMgrContent>> kept_;
};

SchemaContents& SavedSchemas() {
  // Allocated once and not destroyed, so connections still working while the process exits find a
  // live object.
  static SchemaContents* kept = new SchemaContents;  // lives until exit
  return *kept;
}

// The schema's content saved in the file store: none when `stored_hash`
// names the content it was saved as before (nothing to save or store),
// else the content as saved now.
util::Result<std::optional<domain::FileMgrContent>> SaveSchema(const domain::SensorMetadataRepo& db,
                                                               const metadata::ConfigMetadataPtr& md,
                                                               const std::string& stored_hash) {
  // Suppose one sensor's schema was saved with hash H. Another sensor that shares the decoded
  // schema and has H stored is done here, without any encoding. If its stored hash differs, the
  // schema is encoded and saved again below, and the content is returned for storing.
  if (auto known = SavedSchemas().Find(md); known && Stored(stored_hash, *known))
    return std::optional<domain::FileMgrContent>();
  auto saved = StoreJSON(db, md->Encode());
  if (!saved) return util::Fail(saved.error());
  // Noted even when the content turns out to be stored already, so that the next connect with this
  // schema can take the short way above.
  SavedSchemas().Note(md, *saved);
  if (Stored(stored_hash, *saved)) return std::optional<domain::FileMgrContent>();
  return std::optional<domain::FileMgrContent>(*std::move(saved));
}

std::string NameList(const metadata::ExporterMetadata& types) {
  std::vector<std::string> names;
  for (const auto& [name, t] : types.Types) names.push_back(name);
  // Sorted so that the log line does not depend on the order of the map.
  std::sort(names.begin(), names.end());
  return "[" + vxjson::Join(names, " ") + "]";
}

}  // namespace

sensorWork realDigester::Digest(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd) {
  sensorWork work;
  // Changes may go out only if the sensor answered the question whether it is updating, and
  // answered no. A failed query blocks them as well.
  work.okToApplyChanges = Good(fd.updatingResp) && !fd.updatingErr && !fd.updating.Updating;
  if (fd.migrating) work.okToApplyChanges = false;
  // Every connect fetches the schemas again, nearly always those stored:
  // one read of the stored hashes spares a write-lock hold per file.
  std::optional<domain::SensorMetadataHashes> stored;
  if (c.metadataNeeded || c.packagesMetaNeeded || c.exporterMetaNeeded) {
    // A failed read only costs the saving: without hashes each content counts as changed and is
    // written again.
    if (auto h = db_.GetSensorMetadataHashes(c.RemoteIdentity)) {
      stored = *std::move(h);
    } else {
      logctl::Debugf("reading the stored metadata hashes of sensor %v: %v", c.RemoteIdentity, h.error());
    }
  }
  const domain::SensorMetadataHashes* known = stored ? &*stored : nullptr;
  // What changed is stored in one write (a new sensor brings four files,
  // each its own write hold and commit before), and before the desired
  // state is recomputed, which reads the sensor's exporter types.
  metadataWrites writes;
  if (c.metadataNeeded) prepareConfigMetadata(c, fd, known, writes);
  if (c.packagesMetaNeeded) preparePackagesMeta(c, fd, known, writes);
  if (c.exporterMetaNeeded) prepareExporterMeta(c, fd, known, writes);
  // Has to come between the two groups: the finish steps read w.failed, which is set here.
  storeMetadataFiles(c, writes);
  finishExporterMeta(ctx, c, writes);
  finishConfigMetadata(c, fd, writes);
  // Skipped while changes are blocked anyway; a failed reconciliation blocks them for this poll.
  if (c.reconcileMetadata && work.okToApplyChanges) work.okToApplyChanges = reconcileMetadata(c);
  processLogs(fd);
  // The update check is optional, and its failure does not affect what was digested before it.
  if (updates_)
    if (auto st = updates_->checkSoftwareUpdates(c, fd, work); !st)
      logctl::Warnf("failed to check update status: %v", st.error());
  return work;
}

void realDigester::prepareConfigMetadata(ConnectionProperties& c, const fetchData& fd,
                                         const domain::SensorMetadataHashes* hashes, metadataWrites& w) {
  // Returning early leaves metadataNeeded set, so a failed fetch is repeated by the next poll.
  if (fd.metaErr || !Good(fd.metaRsp) || !c.rawMetadata || !c.metadata) return;
  c.metadataNeeded = false;
  // Present from here on even if nothing has changed: finishConfigMetadata uses it as the sign
  // that a schema was fetched.
  w.config = metadataWrites::Schema{};
  auto& schema = *w.config;

  if (auto raw = SaveSchema(db_, c.rawMetadata, hashes ? hashes->RawConfig : ""); !raw) {
    logctl::Errorf("Failed to update sensor metadata in database: %v", raw.error());
    c.metadataNeeded = true;
  } else {
    schema.raw = *std::move(raw);
  }
  if (auto augmented = SaveSchema(db_, c.metadata, hashes ? hashes->Config : ""); !augmented) {
    logctl::Errorf("Failed to update augmented metadata io: %v", augmented.error());
    c.metadataNeeded = true;
  } else {
    // Kept apart from the content, which is also absent when the schema was stored before. Only
    // this flag tells "unchanged" from "failed to save".
    schema.augmentedSaved = true;
    schema.augmented = *std::move(augmented);
  }
  // The file list points into w.config, so that schema must not be replaced before
  // storeMetadataFiles has run.
  if (schema.raw) w.files.RawConfig = &*schema.raw;
  if (schema.augmented) w.files.Config = &*schema.augmented;
}

void realDigester::preparePackagesMeta(ConnectionProperties& c, const fetchData& fd,
                                       const domain::SensorMetadataHashes* hashes, metadataWrites& w) {
  if (fd.pkgErr || !Good(fd.pkgRsp)) return;
  c.packagesMetaNeeded = false;
  metadata::PackagesMeta packages;
  // Each entry is copied, so the renaming below does not reach into the fetched data.
  for (const auto& p : fd.pkgData) packages.Packages.push_back(std::make_shared<metadata::MorskApidPackageInfo>(p));
  packages.ToNewNames();
  c.packagesMeta = packages;
  auto json = packages.Encode();
  auto content = json ? filemgr::SaveJSON(db_.Config().FileContentPath, std::move(*json), "", "", false)
                      : util::Result<domain::FileMgrContent>(util::Fail(json.error()));
  if (!content) {
    logctl::Errorf("Failed to update sensor metadata in marshal: %v", content.error());
    c.packagesMetaNeeded = true;
    return;
  }
  // Nothing to store, but the connection has received the new list already, so it is current
  // either way.
  if (Stored(hashes ? hashes->Packages : "", *content)) return;
  w.packages = metadataWrites::Packages{std::move(packages), *std::move(content)};
  w.files.Packages = &w.packages->content;
  w.files.PackageList = &w.packages->list;
}

// Three outcomes. A good reply is prepared for storing, and its flag is cleared later in
// finishExporterMeta. A 404 means the sensor has no exporter types, which ends the asking and
// clears what was stored. Anything else is logged and leaves the flag set for the next poll.
void realDigester::prepareExporterMeta(ConnectionProperties& c, const fetchData& fd,
                                       const domain::SensorMetadataHashes* hashes, metadataWrites& w) {
  const std::string& uid = c.RemoteIdentity;
  if (fd.expErr) {
    logctl::Warnf("Failed to query exporter metadata from sensor %v: %v", uid, *fd.expErr);
    return;
  }
  const int code = fd.expRsp ? fd.expRsp->StatusCode : 0;
  if (Good(fd.expRsp)) {
    w.exporter = metadataWrites::Exporters{};
    auto& e = *w.exporter;
    if (fd.expMeta)
      for (const auto& [name, t] : fd.expMeta->Types)
        if (!t.Elements.empty()) e.types.Types.emplace(name, t);
    if (auto content = StoreJSON(db_, vxjson::Encode(e.types)); !content) {
      logctl::Errorf("Failed to update sensor %v exporter metadata in io: %v", uid, content.error());
    } else {
      // Set for unchanged content too; as with the schema, "saved" and "to be written" are
      // separate facts.
      e.saved = true;
      if (!Stored(hashes ? hashes->Exporter : "", *content)) {
        e.content = *std::move(content);
        w.files.Exporter = &*e.content;
        w.files.ExporterTypes = &e.types;
      }
    }
    return;
  }
  if (code == 404) {
    c.exporterMetaNeeded = false;
    c.exporterMeta.reset();
    logctl::Infof("Sensor %v does not support exporter metadata", uid);
    w.exporter = metadataWrites::Exporters{};
    w.exporter->none = true;
    // An empty content and an empty type list are handed over as a write, which replaces what the
    // database held for this sensor.
    w.exporter->content = domain::FileMgrContent{};
    w.files.Exporter = &*w.exporter->content;
    w.files.ExporterTypes = &w.exporter->types;
    return;
  }
  logctl::Warnf("Failed to query exporter metadata from sensor %v: %v", uid,
                httpforwarder::String(fd.expRsp ? &*fd.expRsp : nullptr));
}

// The collected files go out in one call, so a failure concerns all of them: each part that was in
// the call gets its own log line, and the flags of the schemas and packages are set again. Parts
// that were unchanged are not in w.files and keep their cleared flags.
void realDigester::storeMetadataFiles(ConnectionProperties& c, metadataWrites& w) {
  if (w.files.empty()) return;
  const std::string& uid = c.RemoteIdentity;
  auto st = db_.UpdateSensorMetadataFiles(uid, w.files);
  if (st) return;
  w.failed = true;
  // What was given is asked for again by the next poll.
  if (w.files.RawConfig) logctl::Errorf("Failed to update sensor metadata in database: %v", st.error());
  if (w.files.Config) logctl::Errorf("Failed to update augmented metadata in database: %v", st.error());
  if (w.files.RawConfig || w.files.Config) c.metadataNeeded = true;
  if (w.files.Packages) {
    logctl::Errorf("Failed to update sensor metadata in database: %v", st.error());
    c.packagesMetaNeeded = true;
  }
  if (w.files.Exporter) {
    if (w.exporter && w.exporter->none) {
      logctl::Errorf("Failed to remove sensor %v exporter metadata in database: %v", uid, st.error());
    } else {
      logctl::Errorf("Failed to update sensor %v exporter metadata in database: %v", uid, st.error());
    }
  }
}

void realDigester::finishExporterMeta(const RemoteUserContext* ctx, ConnectionProperties& c,
                                      const metadataWrites& w) {
  if (!w.exporter || w.exporter->none) return;
  const auto& e = *w.exporter;
  const std::string& uid = c.RemoteIdentity;
  // A failed write matters only if the exporter file was part of it. If just the package list was
  // to be written and that failed, the unchanged exporter types are still taken over and the flag
  // is cleared.
  if (e.saved && !(w.failed && w.files.Exporter)) {
    c.exporterMetaNeeded = false;
    c.exporterMeta = std::make_shared<metadata::ExporterMetadata>(e.types);
    logctl::Infof("Sensor %v supports exporter metadata types %v", uid, NameList(e.types));
  }
  // The secrets and icons are handled even if the types could not be stored; they depend on the
  // fetched types alone.
  if (auto st = db_.CheckForNewExporterSecrets(e.types); !st)
    logctl::Warnf("Failed to update new exporter secrets in database: %v", st.error());
  processExporterIcons(ctx, c, e.types);
}

void realDigester::finishConfigMetadata(ConnectionProperties& c, const fetchData& fd, const metadataWrites& w) {
  if (!w.config) return;
  const std::string& uid = c.RemoteIdentity;
  // The same rule as for exporters: an unchanged schema counts as stored even when the write of
  // another part failed.
  if (w.config->augmentedSaved && !(w.failed && w.files.Config)) {
    // A new schema may turn package switches into configuration values:
    // the sensor's exceptions follow, and what was added is audited.
    auto added = db_.SyncExceptionsByID(c.SensorDatabaseID, std::string(kSystem));
    if (!added) logctl::Errorf("sync sensor %d exceptions: %v", c.SensorDatabaseID, added.error());
    security::audit::SensorExceptionsUpdated(uid, "sync config and package exceptions",
                                             added ? *added : vxjson::JSONObject::New());
  }
  if (fd.configMeta)
    if (auto st = db_.CheckForNewPasswords(*fd.configMeta); !st)
      logctl::Warnf("Failed to update new passwords in database: %v", st.error());
  // Comes last, after the exceptions and the new passwords have been brought in line with the
  // fetched schema.
  if (auto st = db_.UpdateSensorDesiredState(uid, std::string(kSystem)); !st)
    logctl::Warnf("Failed to update sensor desired state: %v", st.error());
}

// Fetches the icons the store lacks or holds only in an older version. The store is shared by all
// sensors and keyed by "type/icon", so an icon that one sensor delivered serves the others. A
// problem with one icon is logged and the loop goes on with the next.
void realDigester::processExporterIcons(const RemoteUserContext* ctx, ConnectionProperties& c,
                                        const metadata::ExporterMetadata& types) {
  const std::string& uid = c.RemoteIdentity;
  for (const auto& [type, meta] : types.Types) {
    for (const auto& [icon, unused] : meta.Icons) {
      const std::string name = type + "/" + icon;
      auto stored = db_.GetFileInfoByName(std::string(kIconStore), name);
      if (!stored) {
        logctl::Errorf("Database query for exporter %s icon %s failed: %v", type, icon, stored.error());
        // A failed query is treated like an empty store, so the icon is fetched again; with no old
        // ids known, nothing is deleted afterwards.
        stored = std::vector<domain::FileMgrFile>{};
      }
      bool current = false;
      for (const auto& f : *stored) {
        IconMetadata im;
        if (auto st = vxjson::Decode(f.Desc, im); !st) {
          logctl::Warnf("Failed to decode exporter %s icon %s metadata: %v", type, icon, st.error());
          continue;
        }
        // An equal or newer stored version is enough. A sensor with older exporter types therefore
        // does not replace the icon a newer one delivered.
        if (util::CompareVersions(im.Version, meta.Version) >= 0) {
          current = true;
          break;
        }
      }
      if (current) continue;

      // The type name comes from the sensor: it stays one segment of the path.
      if (!detail::PlainSegment(type)) {
        logctl::Warnf("Failed to get exporter %s icon %s from sensor %v: err=%v response: %v", type, icon, uid,
                      util::Error("the exporter type is not a plain name"), httpforwarder::String(nullptr));
        continue;
      }
      util::QueryValues q;
      q["type"] = {icon};
      auto r = c.driver ? c.driver->GetURL(ctx, URL{"/api/exporter/types/" + util::PathEscape(type) + "/icon",
                                                    util::EncodeQuery(q)},
                                           nullptr, sensordriver::Into())
                        : sensordriver::CallResult{std::nullopt, util::Error("Not connected to remote endpoint")};
      // The checks form a chain: the first refusal is kept and the later checks are skipped. That
      // order also guards the access to the body, since a missing response has been refused by the
      // status check before its size is read.
      std::optional<util::Error> refused = r.error;
      if (!refused && (!r.response || r.response->StatusCode != 200))
        refused = util::Error("unexpected status");
      // The icons are shown by the UI later: only images, and small ones.
      const std::string contentType = r.response ? r.response->Header("Content-Type") : "";
      if (!refused && !contentType.starts_with("image/"))
        refused = util::Errorf("content type %q is not an image", contentType);
      if (!refused && r.response->Body.size() > kMaxExporterIcon)
        refused = util::Errorf("icon of %d bytes is larger than %d", r.response->Body.size(), kMaxExporterIcon);
      if (refused) {
        logctl::Warnf("Failed to get exporter %s icon %s from sensor %v: err=%v response: %v", type, icon, uid,
                      *refused, httpforwarder::String(r.response ? &*r.response : nullptr));
        continue;
      }
      fileapi::StringReader body(r.response->Body);
      auto content = filemgr::SaveAndValidate(db_.Config().FileContentPath, body, std::string(kIconStore), name, false);
      if (!content) {
        logctl::Errorf("Failed to persist icon %s: %v", name, content.error());
        continue;
      }
      // The content type and version go into the file's description, which the version check above
      // decodes on the next poll. Without the version the icon would be fetched every time.
      auto desc = vxjson::Encode(IconMetadata{contentType, meta.Version}, vxjson::EncodeOptions{.trailing_newline = false});
      auto created = desc ? db_.CreateFile(std::string(kIconStore), name, *desc, std::string(kSystem), "ALL", *content)
                          : util::Result<domain::FileMgrFile>(util::Fail(desc.error()));
      if (!created) {
        logctl::Errorf("Failed to persist icon %s: %v", name, created.error());
        continue;
      }
      // The old files go only after the new one exists, so a failure on the way leaves the
      // previous icon in place. The ids were read before the creation and cannot include the new
      // file.
      domain::IDList old;
      for (const auto& f : *stored) old.push_back(f.ID);
      if (!old.empty())
        if (auto st = db_.DeleteFiles(old); !st) logctl::Errorf("Failed to delete old %v icons: %v", name, st.error());
    }
  }
}

void realDigester::processLogs(const fetchData& fd) {
  // Without log names there is nothing to add, and the database call is spared.
  if (fd.broLogs.empty()) return;
  std::vector<std::string> names;
  for (const auto& l : fd.broLogs) names.push_back(l.Name);
  if (auto st = db_.UpdateLogNames(names); !st)
    logctl::Errorf("Failed to update global log names in database: %v", st.error());
}

// False blocks applying changes in this poll. The connection's reconcileMetadata flag is cleared
// only on success, so after a failure the next poll that may apply changes tries again.
bool realDigester::reconcileMetadata(ConnectionProperties& c) {
  // Still set here if the schema could not be fetched or stored; reconciling would then work from
  // an outdated one.
  if (c.metadataNeeded) {
    logctl::Warnf("requires current sensor metadata");
    return false;
  }
  auto changed = db_.ReconcileSensorMetadata(c.RemoteIdentity, std::string(kSystem));
  if (!changed) {
    logctl::Warnf("ReconcileSensorMetadata failed: %v", changed.error());
    return false;
  }
  if (*changed) logctl::Infof("Updated types of sensor %v config properties", c.RemoteIdentity);
  c.reconcileMetadata = false;
  return true;
}

}  // namespace tavrin::sensorapi::configuration
