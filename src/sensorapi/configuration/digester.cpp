// The metadata digester: the schema, package metadata and exporter types of
// one fetch stored as content files with their records (each only while
// its "needed" flag is set, the flag cleared once stored and set again when
// storing fails), the exporter icons, the log names, the reconciliation of
// stored values with a changed schema, and whether the poll may apply.
#include <algorithm>

#include "domain/updates.h"
#include "lib/filemgr/filemgr.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/version.h"
#include "lib/vxjson/codec.h"
#include "security/audit/logger.h"
#include "sensorapi/configuration/digester.h"

namespace tavrin::sensorapi::configuration {

namespace {

constexpr std::string_view kMetadataStore = "sensor-metadata";
constexpr std::string_view kIconStore = "exporter-icon";
const std::string kDigestUser(apidclient::SystemUser);

bool Good(const fetchData::Reply& r) { return httpforwarder::IsGood(r ? &*r : nullptr); }

std::string HeaderValue(const httpforwarder::HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (util::EqualFold(k, name) && !v.empty()) return v.front();
  return "";
}

// The stored form of one metadata document.
util::Result<domain::FileMgrContent> Store(const domain::SensorMetadataRepo& db, util::Result<std::string> json,
                                           std::string_view name) {
  if (!json) return std::unexpected(json.error());
  return filemgr::SaveJSON(db.Config().FileContentPath, std::move(*json), std::string(kMetadataStore),
                           std::string(name), false);
}

// Why an icon reply is not stored: only an image of at most
// kMaxExporterIconBytes is, since the UI shows it as it was stored.
std::optional<util::Error> RefuseIcon(const sensordriver::CallResult& r) {
  if (r.error) return r.error;
  if (!r.response) return util::Error("no reply from the sensor");
  if (r.response->StatusCode != 200) return util::Error(util::Sprintf("status %d", r.response->StatusCode));
  const std::string type = HeaderValue(r.response->Headers, "Content-Type");
  if (type.size() < 6 || !util::EqualFold(std::string_view(type).substr(0, 6), "image/"))
    return util::Error(util::Sprintf("content type %q is not an image", type));
  if (r.response->Body.size() > kMaxExporterIconBytes)
    return util::Error(util::Sprintf("icon of %d bytes is larger than %d", r.response->Body.size(),
                                     kMaxExporterIconBytes));
  return std::nullopt;
}

}  // namespace

sensorWork realDigester::Digest(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd) {
  sensorWork w;
  w.okToApplyChanges = Good(fd.updatingResp) && !fd.updating.Updating;
  if (fd.migrating) w.okToApplyChanges = false;
  if (c.metadataNeeded) processConfigMetadata(c, fd);
  if (c.packagesMetaNeeded) processPackagesMeta(c, fd);
  if (c.exporterMetaNeeded) processExporterMeta(ctx, c, fd);
  if (c.reconcileMetadata && w.okToApplyChanges) w.okToApplyChanges = reconcileMetadata(c);
  processLogs(fd);
  if (updates_)
    if (auto st = updates_->checkSoftwareUpdates(c, fd, w); !st)
      logctl::Warnf("failed to check update status: %v", st.error());
  return w;
}

void realDigester::processConfigMetadata(ConnectionProperties& c, const fetchData& fd) {
  if (fd.metaErr || !Good(fd.metaRsp)) return;
  c.metadataNeeded = false;

  auto raw = c.rawMetadata ? Store(db_, c.rawMetadata->Encode(), "raw-config-meta.json")
                           : util::Result<domain::FileMgrContent>(util::Fail("no raw metadata"));
  util::Status st = raw ? db_.UpdateRawSensorMetadata(c.RemoteIdentity, *raw) : util::Status(util::Fail(raw.error()));
  if (!st) {
    logctl::Errorf("Failed to update sensor metadata in database: %v", st.error());
    c.metadataNeeded = true;
  }

  auto augmented = c.metadata ? Store(db_, c.metadata->Encode(), "config-meta.json")
                              : util::Result<domain::FileMgrContent>(util::Fail("no metadata"));
  if (!augmented) {
    logctl::Errorf("Failed to update augmented metadata io: %v", augmented.error());
    c.metadataNeeded = true;
  } else if (auto recorded = db_.UpdateSensorMetadata(c.RemoteIdentity, *augmented); !recorded) {
    logctl::Errorf("Failed to update augmented metadata in database: %v", recorded.error());
    c.metadataNeeded = true;
  } else {
    JSONObject updated = JSONObject::New();
    if (auto synced = db_.SyncExceptionsByID(c.SensorDatabaseID, kDigestUser); !synced)
      logctl::Errorf("sync sensor %d exceptions: %v", c.SensorDatabaseID, synced.error());
    else
      updated = std::move(*synced);
    security::audit::SensorExceptionsUpdated(c.RemoteIdentity, "sync config and package exceptions", updated);
  }

  if (fd.configMeta)
    if (auto pw = db_.CheckForNewPasswords(*fd.configMeta); !pw)
      logctl::Warnf("Failed to update new passwords in database: %v", pw.error());
  if (auto ds = db_.UpdateSensorDesiredState(c.RemoteIdentity, kDigestUser); !ds)
    logctl::Warnf("Failed to update sensor desired state: %v", ds.error());
}

void realDigester::processPackagesMeta(ConnectionProperties& c, const fetchData& fd) {
  if (fd.pkgErr || !Good(fd.pkgRsp)) return;
  c.packagesMetaNeeded = false;
  metadata::PackagesMeta list;
  for (const auto& p : fd.pkgData) list.Packages.push_back(std::make_shared<metadata::MorskApidPackageInfo>(p));
  list.ToNewNames();
  c.packagesMeta = list;

  auto stored = Store(db_, list.Encode(), "pkg-meta.json");
  if (!stored) {
    logctl::Errorf("Failed to update sensor metadata in marshal: %v", stored.error());
    c.packagesMetaNeeded = true;
  } else if (auto st = db_.UpdatePackagesMeta(c.RemoteIdentity, list, *stored); !st) {
    logctl::Errorf("Failed to update sensor metadata in database: %v", st.error());
    c.packagesMetaNeeded = true;
  }
}

void realDigester::processExporterMeta(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd) {
  const std::string& uid = c.RemoteIdentity;
  if (fd.expErr) {
    logctl::Warnf("Failed to query exporter metadata from sensor %v: %v", uid, *fd.expErr);
    return;
  }
  const httpforwarder::HTTPResponse* resp = fd.expRsp ? &*fd.expRsp : nullptr;
  if (Good(fd.expRsp)) {
    auto types = std::make_shared<metadata::ExporterMetadata>();
    if (fd.expMeta)
      for (const auto& [name, type] : fd.expMeta->Types)
        if (!type.Elements.empty()) types->Types.emplace(name, type);
    auto stored = Store(db_, types->Encode(), "exporter-meta.json");
    if (!stored) {
      logctl::Errorf("Failed to update sensor %v exporter metadata in io: %v", uid, stored.error());
    } else if (auto st = db_.UpdateSensorExporterMeta(uid, *types, *stored); !st) {
      logctl::Errorf("Failed to update sensor %v exporter metadata in database: %v", uid, st.error());
    } else {
      c.exporterMetaNeeded = false;
      c.exporterMeta = types;
      logctl::Infof("Sensor %v supports exporter metadata types %v", uid, types->Keys());
    }
    if (auto st = db_.CheckForNewExporterSecrets(*types); !st)
      logctl::Warnf("Failed to update new exporter secrets in database: %v", st.error());
    processExporterIcons(ctx, c, *types);
    return;
  }
  if (resp && resp->StatusCode == 404) {
    c.exporterMetaNeeded = false;
    c.exporterMeta.reset();
    logctl::Infof("Sensor %v does not support exporter metadata", uid);
    if (auto st = db_.UpdateSensorExporterMeta(uid, metadata::ExporterMetadata{}, domain::FileMgrContent{}); !st)
      logctl::Errorf("Failed to remove sensor %v exporter metadata in database: %v", uid, st.error());
    return;
  }
  logctl::Warnf("Failed to query exporter metadata from sensor %v: %v", uid, httpforwarder::String(resp));
}

void realDigester::processExporterIcons(const RemoteUserContext* ctx, ConnectionProperties& c,
                                        const metadata::ExporterMetadata& types) {
  const std::string store(kIconStore);
  for (const auto& [type_name, type] : types.Types) {
    for (const auto& [icon, value] : type.Icons) {
      const std::string name = util::Sprintf("%s/%s", type_name, icon);
      std::vector<domain::FileMgrFile> stored;
      if (auto files = db_.GetFileInfoByName(store, name); !files)
        logctl::Errorf("Database query for exporter %s icon %s failed: %v", type_name, icon, files.error());
      else
        stored = std::move(*files);
      bool current = false;
      for (const auto& f : stored) {
        IconMetadata meta;
        if (auto st = vxjson::Decode(f.Desc, meta); !st) {
          logctl::Warnf("Failed to decode exporter %s icon %s metadata: %v", type_name, icon, st.error());
          continue;
        }
        if (util::CompareVersions(meta.Version, type.Version) >= 0) {
          current = true;
          break;
        }
      }
      if (current) continue;

      if (!c.driver) continue;
      const sensordriver::URL url{util::Sprintf("/api/exporter/types/%v/icon", type_name),
                                  util::Sprintf("type=%v", util::QueryEscape(icon))};
      auto r = c.driver->GetURL(ctx, url, nullptr, sensordriver::Into());
      if (auto refused = RefuseIcon(r)) {
        logctl::Warnf("Failed to get exporter %s icon %s from sensor %v: err=%v response: %v", type_name, icon,
                      c.RemoteIdentity, *refused, httpforwarder::String(r.response ? &*r.response : nullptr));
        continue;
      }
      fileapi::StringReader body(r.response->Body);
      auto content = filemgr::SaveAndValidate(db_.Config().FileContentPath, body, store, name, false);
      if (!content) {
        logctl::Errorf("Failed to persist icon %s: %v", name, content.error());
        continue;
      }
      const IconMetadata meta{HeaderValue(r.response->Headers, "Content-Type"), type.Version};
      auto desc = vxjson::Encode(meta);
      if (!desc) {
        logctl::Errorf("Failed to persist icon %s: %v", name, desc.error());
        continue;
      }
      while (!desc->empty() && desc->back() == '\n') desc->pop_back();
      auto created = db_.CreateFile(store, name, *desc, kDigestUser, std::string(domain::TenantAll), *content);
      if (!created) {
        logctl::Errorf("Failed to persist icon %s: %v", name, created.error());
        continue;
      }
      domain::IDList old;
      for (const auto& f : stored) old.push_back(f.ID);
      if (old.empty()) continue;
      if (auto st = db_.DeleteFiles(old); !st) logctl::Errorf("Failed to delete old %v icons: %v", name, st.error());
    }
  }
}

void realDigester::processLogs(const fetchData& fd) {
  if (fd.broLogs.empty()) return;
  std::vector<std::string> names;
  names.reserve(fd.broLogs.size());
  for (const auto& l : fd.broLogs) names.push_back(l.Name);
  if (auto st = db_.UpdateLogNames(names); !st)
    logctl::Errorf("Failed to update global log names in database: %v", st.error());
}

bool realDigester::reconcileMetadata(ConnectionProperties& c) {
  if (c.metadataNeeded) {
    logctl::Warnf("requires current sensor metadata");
    return false;
  }
  auto changed = db_.ReconcileSensorMetadata(c.RemoteIdentity, kDigestUser);
  if (!changed) {
    logctl::Warnf("ReconcileSensorMetadata failed: %v", changed.error());
    return false;
  }
  if (*changed) logctl::Infof("Updated types of sensor %v config properties", c.RemoteIdentity);
  c.reconcileMetadata = false;
  return true;
}

}  // namespace tavrin::sensorapi::configuration
