#include "sensorapi/configuration/fetcher.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "domain/defaultmeta.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/reentrant.h"
#include "sensorapi/configuration/capabilities.h"
#include "sensorapi/configuration/infoconst.h"
#include "sensorapi/configuration/virtualprops.h"

namespace tavrin::sensorapi::configuration {

using sensordriver::Into;
using sensordriver::IntoIgnoringErrors;
using sensordriver::URL;

void logFetchFailure(const std::string& identity, std::string_view path, const httpforwarder::HTTPResponse* resp,
                     const util::Error* err) {
  if (err) {
    logctl::Errorf("Sensor %v GET %v: err: %v, resp: %v", identity, path, *err, httpforwarder::String(resp));
    return;
  }
  if (resp && resp->StatusCode >= 200 && resp->StatusCode <= 299) return;
  logctl::Infof("Sensor %v GET %v: %v", identity, path, httpforwarder::String(resp));
}

namespace {

// One GET into `into`: with `decodeErrors` a 4xx/5xx JSON body lands in it
// too, else such a body is not decoded.
template <class T>
void FetchInto(SensorDriver& d, const RemoteUserContext* ctx, const std::string& identity, const URL& url, T& into,
         bool decodeErrors, fetchData::Reply& resp, fetchData::Failure& err) {
  auto r = d.GetURL(ctx, url, nullptr, decodeErrors ? Into(into) : IntoIgnoringErrors(into));
  resp = std::move(r.response);
  err = std::move(r.error);
  logFetchFailure(identity, url.String(), resp ? &*resp : nullptr, err ? &*err : nullptr);
}

template <class T>
void TakeResult(sensordriver::StatusResult<T>&& r, fetchData::Reply& resp, T& value, fetchData::Failure& err) {
  resp = std::move(r.response);
  value = std::move(r.value);
  err = std::move(r.error);
}

bool Answered2xx(const fetchData::Reply& r) { return r && r->StatusCode >= 200 && r->StatusCode <= 299; }

// The schema as the server uses it: current names, the server's file-valued
// parameters, the built-in corrections, the device-specific overrides and
// the server settings marked.
metadata::ConfigMetadataPtr ServerSchema(const metadata::ConfigMetadata& fetched) {
  auto md = metadata::ToNewNames(&fetched);
  md = md->InjectVirtualProps();
  md = md->ApplyMutations({});
  for (const auto& [pattern, flag] : domain::Defaults().DeviceSpecificOverrides)
    if (const bool* on = flag.bool_if()) domain::patchOneDeviceSpecific(*md, pattern, *on);
  domain::IdentifyServerSettings(*md);
  return md;
}

}  // namespace

util::Result<DecodedSchema> DecodeSchema(std::string_view text) {
  struct Held {
    std::weak_ptr<metadata::ConfigMetadata> raw, server;
  };
  static std::mutex mu;
  static std::unordered_map<std::string, Held> held;
  {
    std::lock_guard g(mu);
    if (auto it = held.find(std::string(text)); it != held.end()) {
      DecodedSchema out{it->second.raw.lock(), it->second.server.lock()};
      if (out.raw && out.server) return out;
    }
  }
  // Decoded outside the lock: another connection's schema does not wait
  // for this one.
  auto decoded = metadata::ConfigMetadata::Decode(text);
  if (!decoded) return util::Fail(decoded.error());
  DecodedSchema out{*decoded, nullptr};
  if (!out.raw->Properties.empty()) out.server = ServerSchema(*out.raw);
  if (!out.server) return out;  // an empty schema is a failed read: not kept
  std::lock_guard g(mu);
  // What no connection holds any more goes; the table has as many entries
  // as there are schemas in use.
  std::erase_if(held, [](const auto& e) { return e.second.raw.expired(); });
  auto [it, added] = held.try_emplace(std::string(text), Held{out.raw, out.server});
  if (!added) {
    // Decoded meanwhile by another connection: share that one.
    DecodedSchema first{it->second.raw.lock(), it->second.server.lock()};
    if (first.raw && first.server) return first;
    it->second = Held{out.raw, out.server};
  }
  return out;
}

std::shared_ptr<fetchData> realFetcher::Fetch(const RemoteUserContext* ctx, SensorDriver& driver,
                                              sensorHealth* health) {
  return fetch(ctx, driver, health, nullptr);
}

std::shared_ptr<fetchData> realFetcher::FetchAfterApply(const RemoteUserContext* ctx, SensorDriver& driver,
                                                        sensorHealth* health, const fetchData& applied) {
  return fetch(ctx, driver, health, &applied);
}

std::shared_ptr<fetchData> realFetcher::fetch(const RemoteUserContext* ctx, SensorDriver& driver,
                                              sensorHealth* health, const fetchData* applied) {
  auto c = GetConnProps(&driver);
  if (!c) return nullptr;
  if (health) {
    if (health->services) health->services->OverallHealth = std::string(domain::SensorHealthHealthy);
    health->nonServiceHealth = std::string(domain::SensorHealthHealthy);
  }
  auto fd = std::make_shared<fetchData>();
  fd->begun = std::chrono::steady_clock::now();
  const std::string& uid = c->RemoteIdentity;
  SensorDriver& own = c->driver ? *c->driver : driver;

  if (applied) {
    fd->updatesResp = applied->updatesResp;
    fd->updatesErr = applied->updatesErr;
    fd->updates = applied->updates;
    fd->updatingResp = applied->updatingResp;
    fd->updatingErr = applied->updatingErr;
    fd->updating = applied->updating;
  } else {
    FetchInto(driver, ctx, uid, URL{"/api/updates", ""}, fd->updates, false, fd->updatesResp, fd->updatesErr);
    FetchInto(driver, ctx, uid, URL{"/api/updates/updating", ""}, fd->updating, true, fd->updatingResp,
              fd->updatingErr);
  }

  // The needed flags are only read here; the digester clears them once it
  // took the data.
  metadata::ConfigMetadataPtr schema, rawSchema;
  bool metadataNeeded = false, exporterMetaNeeded = false, packagesMetaNeeded = false;
  std::shared_ptr<metadata::ExporterMetadata> exporters;
  {
    vxsync::ReentrantLocker lock(c->Lock, *c);
    lock.LockShared();
    metadataNeeded = c->metadataNeeded;
    exporterMetaNeeded = c->exporterMetaNeeded;
    packagesMetaNeeded = c->packagesMetaNeeded;
    exporters = c->exporterMeta;
    schema = c->metadata;
    lock.Unlock();
  }

  if (metadataNeeded) {
    metadata::ConfigMetadataPtr serverSchema;
    const URL url{"/api/configuration/metadata", "all=1"};
    auto r = own.GetURL(ctx, url, nullptr, Into());
    fd->metaRsp = std::move(r.response);
    fd->metaErr = std::move(r.error);
    // One target: an error reply's body is decoded as a schema too.
    const int code = fd->metaRsp ? fd->metaRsp->StatusCode : 0;
    if (!fd->metaErr && ((code >= 200 && code <= 299) || (code >= 400 && code <= 599)) && !fd->metaRsp->Body.empty()) {
      auto decoded = DecodeSchema(fd->metaRsp->Body);
      if (decoded) {
        fd->configMeta = std::move(decoded->raw);
        serverSchema = std::move(decoded->server);
      } else {
        fd->metaErr = decoded.error();
      }
    }
    if (!fd->metaErr && Answered2xx(fd->metaRsp) && (!fd->configMeta || fd->configMeta->Properties.empty()))
      fd->metaErr = util::Error("empty configuration metadata");
    logFetchFailure(uid, url.String(), fd->metaRsp ? &*fd->metaRsp : nullptr, fd->metaErr ? &*fd->metaErr : nullptr);
    if (!fd->metaErr && Answered2xx(fd->metaRsp)) {
      logctl::Debugf("Successfully read sensor metadata");
      rawSchema = fd->configMeta;
      schema = serverSchema;
    }
  }

  if (exporterMetaNeeded) {
    fd->expMeta = std::make_shared<metadata::ExporterMetadata>();
    FetchInto(own, ctx, uid, URL{"/api/exporter/types", ""}, *fd->expMeta, false, fd->expRsp, fd->expErr);
    exporters = fd->expMeta;
  }

  auto cfg = driver.GetConfiguration(ctx, schema.get(), exporters.get());
  fd->cfgData = cfg ? std::move(*cfg) : JSONObject::New();
  if (!cfg) fd->cfgErr = cfg.error();
  if (fd->cfgData->IsAbsent()) fd->cfgData = JSONObject::New();

  auto info = c->loadJSONFromConnection(ctx, URL{std::string(infoconst::InformationPath), ""});
  fd->infData = info ? std::move(*info) : JSONObject::New();
  if (!info) fd->infErr = info.error();
  if (fd->infData.IsAbsent()) fd->infData = JSONObject::New();

  if (applied) {
    fd->svcRsp = applied->svcRsp;
    fd->svcErr = applied->svcErr;
    fd->svcData = applied->svcData;
  } else {
    TakeResult(driver.GetServicesStatus(ctx), fd->svcRsp, fd->svcData, fd->svcErr);
  }
  for (const auto& svc : fd->svcData) {
    if (svc.ID != "sensor_implementation") continue;
    fd->migrating = svc.Name.starts_with("Migrating ");
    if (fd->migrating) fd->migrationState = svc.Name;
    break;
  }

  bool supportsYara = false;
  if (!fd->migrating) {
    if (!applied)
      if (auto st = PollAPIList(ctx, c.get()); !st)
        logctl::Warnf("Failed to query API list from %v: %v", uid, st.error());
    auto listed = [&](std::string_view path) { return !c->APIPaths || c->APIPaths->Contains(path); };
    if (listed("/api/authentication/banner/pre-login"))
      FetchInto(driver, ctx, uid, URL{"/api/authentication/banner/pre-login", ""}, fd->resp, true, fd->bannerResp,
          fd->bannerErr);
    if (applied) {
      fd->capResp = applied->capResp;
      fd->capErr = applied->capErr;
      fd->capabilities = applied->capabilities;
    } else if (listed("/api/system/capabilities/features")) {
      FetchInto(driver, ctx, uid, URL{"/api/system/capabilities/features", ""}, fd->capabilities, false, fd->capResp,
                fd->capErr);
    }

    TakeResult(driver.GetBroInputFilesStatus(ctx), fd->broInputsResp, fd->broInputs, fd->broInputsErr);
    TakeResult(driver.GetResourceFilesStatus(ctx), fd->resourceServicesResp, fd->resourceServices,
         fd->resourceServicesErr);
    logFetchFailure(uid, "/api/resource_services", fd->resourceServicesResp ? &*fd->resourceServicesResp : nullptr,
                    fd->resourceServicesErr ? &*fd->resourceServicesErr : nullptr);
    if (applied) {
      fd->broLogsResp = applied->broLogsResp;
      fd->broLogsErr = applied->broLogsErr;
      fd->broLogs = applied->broLogs;
    } else {
      FetchInto(driver, ctx, uid, URL{"/api/bro/logs", ""}, fd->broLogs, false, fd->broLogsResp, fd->broLogsErr);
    }
    FetchInto(driver, ctx, uid, URL{"/api/ssl/ca-bundles", ""}, fd->caBundles, false, fd->caBundlesResp, fd->caBundlesErr);
    if (applied) {
      fd->metRsp = applied->metRsp;
      fd->metErr = applied->metErr;
      fd->metData = applied->metData;
    } else {
      FetchInto(driver, ctx, uid, URL{"/api/metrics/current", ""}, fd->metData, false, fd->metRsp, fd->metErr);
      if (auto st = PollHistoricMetricsOptions(ctx, c.get()); !st)
        logctl::Warnf("Failed to query historic metrics options from %v: %v", uid, st.error());
    }
    FetchInto(own, ctx, uid, URL{"/api/bro/packages", packagesMetaNeeded ? "include_metadata=1" : ""}, fd->pkgData, false,
        fd->pkgRsp, fd->pkgErr);
    if (auto st = PollZorpaPCAP(ctx, c.get()); !st)
      logctl::Warnf("Failed to query Zorpa PCAP information from %v: %v", uid, st.error());
    PollSuricataTenants(ctx, *c, *fd);
    auto yara = PollYaraSupport(ctx, c.get(), *fd->cfgData, fd->infData);
    if (yara)
      supportsYara = *yara;
    else
      logctl::Warnf("Failed to query Yara information from %v: %v", uid, yara.error());
  }

  {
    vxsync::ReentrantLocker lock(c->Lock, *c);
    lock.LockExclusive();
    if (rawSchema) {
      c->rawMetadata = rawSchema;
      c->metadata = schema;
    }
    if (!fd->migrating) c->SupportsYara = supportsYara;
    lock.Unlock();
  }
  // The file poll reads the schema just published.
  if (!fd->migrating) FetchFilesMetadata(ctx, *c, *fd);

  if (!GetConnProps(&driver)) return nullptr;
  return fd;
}

}  // namespace tavrin::sensorapi::configuration
