#include "sensorapi/configuration/digester.h"

#include <algorithm>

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

bool Good(const fetchData::Reply& r) { return r && r->StatusCode >= 200 && r->StatusCode <= 299; }

util::Result<domain::FileMgrContent> StoreJSON(const domain::SensorMetadataRepo& db, util::Result<std::string> json) {
  if (!json) return util::Fail(json.error());
  return filemgr::SaveJSON(db.Config().FileContentPath, std::move(*json), "", "", false);
}

// Whether the store holds this content already (by the hash it gave).
bool Stored(const std::string& hash, const domain::FileMgrContent& content) {
  return !hash.empty() && hash == content.Hash;
}

std::string NameList(const metadata::ExporterMetadata& types) {
  std::vector<std::string> names;
  for (const auto& [name, t] : types.Types) names.push_back(name);
  std::sort(names.begin(), names.end());
  return "[" + vxjson::Join(names, " ") + "]";
}

}  // namespace

sensorWork realDigester::Digest(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd) {
  sensorWork work;
  work.okToApplyChanges = Good(fd.updatingResp) && !fd.updatingErr && !fd.updating.Updating;
  if (fd.migrating) work.okToApplyChanges = false;
  // Every connect fetches the schemas again, nearly always those stored:
  // one read of the stored hashes spares a write-lock hold per file.
  std::optional<domain::SensorMetadataHashes> stored;
  if (c.metadataNeeded || c.packagesMetaNeeded || c.exporterMetaNeeded) {
    if (auto h = db_.GetSensorMetadataHashes(c.RemoteIdentity)) {
      stored = *std::move(h);
    } else {
      logctl::Debugf("reading the stored metadata hashes of sensor %v: %v", c.RemoteIdentity, h.error());
    }
  }
  const domain::SensorMetadataHashes* known = stored ? &*stored : nullptr;
  if (c.metadataNeeded) processConfigMetadata(c, fd, known);
  if (c.packagesMetaNeeded) processPackagesMeta(c, fd, known);
  if (c.exporterMetaNeeded) processExporterMeta(ctx, c, fd, known);
  if (c.reconcileMetadata && work.okToApplyChanges) work.okToApplyChanges = reconcileMetadata(c);
  processLogs(fd);
  if (updates_)
    if (auto st = updates_->checkSoftwareUpdates(c, fd, work); !st)
      logctl::Warnf("failed to check update status: %v", st.error());
  return work;
}

void realDigester::processConfigMetadata(ConnectionProperties& c, const fetchData& fd,
                                         const domain::SensorMetadataHashes* hashes) {
  if (fd.metaErr || !Good(fd.metaRsp) || !c.rawMetadata || !c.metadata) return;
  const std::string& uid = c.RemoteIdentity;
  c.metadataNeeded = false;

  auto raw = StoreJSON(db_, c.rawMetadata->Encode());
  util::Status stored = util::Ok();
  if (!raw)
    stored = util::Fail(raw.error());
  else if (!Stored(hashes ? hashes->RawConfig : "", *raw))
    stored = db_.UpdateRawSensorMetadata(uid, *raw);
  if (!stored) {
    logctl::Errorf("Failed to update sensor metadata in database: %v", stored.error());
    c.metadataNeeded = true;
  }

  auto augmented = StoreJSON(db_, c.metadata->Encode());
  if (!augmented) {
    logctl::Errorf("Failed to update augmented metadata io: %v", augmented.error());
    c.metadataNeeded = true;
  } else if (auto st = Stored(hashes ? hashes->Config : "", *augmented) ? util::Ok()
                                                                      : db_.UpdateSensorMetadata(uid, *augmented);
             !st) {
    logctl::Errorf("Failed to update augmented metadata in database: %v", st.error());
    c.metadataNeeded = true;
  } else {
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
  if (auto st = db_.UpdateSensorDesiredState(uid, std::string(kSystem)); !st)
    logctl::Warnf("Failed to update sensor desired state: %v", st.error());
}

void realDigester::processPackagesMeta(ConnectionProperties& c, const fetchData& fd,
                                       const domain::SensorMetadataHashes* hashes) {
  if (fd.pkgErr || !Good(fd.pkgRsp)) return;
  c.packagesMetaNeeded = false;
  metadata::PackagesMeta packages;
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
  if (Stored(hashes ? hashes->Packages : "", *content)) return;
  if (auto st = db_.UpdatePackagesMeta(c.RemoteIdentity, packages, *content); !st) {
    logctl::Errorf("Failed to update sensor metadata in database: %v", st.error());
    c.packagesMetaNeeded = true;
  }
}

void realDigester::processExporterMeta(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                       const domain::SensorMetadataHashes* hashes) {
  const std::string& uid = c.RemoteIdentity;
  if (fd.expErr) {
    logctl::Warnf("Failed to query exporter metadata from sensor %v: %v", uid, *fd.expErr);
    return;
  }
  const int code = fd.expRsp ? fd.expRsp->StatusCode : 0;
  if (Good(fd.expRsp)) {
    metadata::ExporterMetadata types;
    if (fd.expMeta)
      for (const auto& [name, t] : fd.expMeta->Types)
        if (!t.Elements.empty()) types.Types.emplace(name, t);
    auto content = StoreJSON(db_, vxjson::Encode(types));
    if (!content) {
      logctl::Errorf("Failed to update sensor %v exporter metadata in io: %v", uid, content.error());
    } else if (auto st = Stored(hashes ? hashes->Exporter : "", *content)
                             ? util::Ok()
                             : db_.UpdateSensorExporterMeta(uid, types, *content);
               !st) {
      logctl::Errorf("Failed to update sensor %v exporter metadata in database: %v", uid, st.error());
    } else {
      c.exporterMetaNeeded = false;
      c.exporterMeta = std::make_shared<metadata::ExporterMetadata>(types);
      logctl::Infof("Sensor %v supports exporter metadata types %v", uid, NameList(types));
    }
    if (auto st = db_.CheckForNewExporterSecrets(types); !st)
      logctl::Warnf("Failed to update new exporter secrets in database: %v", st.error());
    processExporterIcons(ctx, c, types);
    return;
  }
  if (code == 404) {
    c.exporterMetaNeeded = false;
    c.exporterMeta.reset();
    logctl::Infof("Sensor %v does not support exporter metadata", uid);
    if (auto st = db_.UpdateSensorExporterMeta(uid, metadata::ExporterMetadata{}, domain::FileMgrContent{}); !st)
      logctl::Errorf("Failed to remove sensor %v exporter metadata in database: %v", uid, st.error());
    return;
  }
  logctl::Warnf("Failed to query exporter metadata from sensor %v: %v", uid,
                httpforwarder::String(fd.expRsp ? &*fd.expRsp : nullptr));
}

void realDigester::processExporterIcons(const RemoteUserContext* ctx, ConnectionProperties& c,
                                        const metadata::ExporterMetadata& types) {
  const std::string& uid = c.RemoteIdentity;
  for (const auto& [type, meta] : types.Types) {
    for (const auto& [icon, unused] : meta.Icons) {
      const std::string name = type + "/" + icon;
      auto stored = db_.GetFileInfoByName(std::string(kIconStore), name);
      if (!stored) {
        logctl::Errorf("Database query for exporter %s icon %s failed: %v", type, icon, stored.error());
        stored = std::vector<domain::FileMgrFile>{};
      }
      bool current = false;
      for (const auto& f : *stored) {
        IconMetadata im;
        if (auto st = vxjson::Decode(f.Desc, im); !st) {
          logctl::Warnf("Failed to decode exporter %s icon %s metadata: %v", type, icon, st.error());
          continue;
        }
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
      auto desc = vxjson::Encode(IconMetadata{contentType, meta.Version}, vxjson::EncodeOptions{.trailing_newline = false});
      auto created = desc ? db_.CreateFile(std::string(kIconStore), name, *desc, std::string(kSystem), "ALL", *content)
                          : util::Result<domain::FileMgrFile>(util::Fail(desc.error()));
      if (!created) {
        logctl::Errorf("Failed to persist icon %s: %v", name, created.error());
        continue;
      }
      domain::IDList old;
      for (const auto& f : *stored) old.push_back(f.ID);
      if (!old.empty())
        if (auto st = db_.DeleteFiles(old); !st) logctl::Errorf("Failed to delete old %v icons: %v", name, st.error());
    }
  }
}

void realDigester::processLogs(const fetchData& fd) {
  if (fd.broLogs.empty()) return;
  std::vector<std::string> names;
  for (const auto& l : fd.broLogs) names.push_back(l.Name);
  if (auto st = db_.UpdateLogNames(names); !st)
    logctl::Errorf("Failed to update global log names in database: %v", st.error());
}

bool realDigester::reconcileMetadata(ConnectionProperties& c) {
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
