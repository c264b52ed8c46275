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

  // The requests of a poll go out in rounds: each round's requests are in
  // flight together and their replies are taken in the order the record
  // lists them, but for the two reads with a second step, taken first. A
  // request waits for a later round only when it needs an answer of an
  // earlier one: the configuration for the schema (when the schema is read
  // anew), everything past the services for the migration check (but in
  // the pass after an apply, which has its services), YARA for the
  // configuration, the tenants' bag and rules for their probe, the file
  // reads of the families for the round's lists and YARA's for its answer.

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

  // ---- The first round.
  sensordriver::Pending<sensordriver::CallResult> updatesP, updatingP, metaP, expP;
  if (applied) {
    fd->updatesResp = applied->updatesResp;
    fd->updatesErr = applied->updatesErr;
    fd->updates = applied->updates;
    fd->updatingResp = applied->updatingResp;
    fd->updatingErr = applied->updatingErr;
    fd->updating = applied->updating;
  } else {
    updatesP = driver.StartGetURL(ctx, URL{"/api/updates", ""}, nullptr, IntoIgnoringErrors(fd->updates));
    updatingP = driver.StartGetURL(ctx, URL{"/api/updates/updating", ""}, nullptr, Into(fd->updating));
  }
  const URL metaURL{"/api/configuration/metadata", "all=1"};
  if (metadataNeeded) metaP = own.StartGetURL(ctx, metaURL, nullptr, Into());
  const URL expURL{"/api/exporter/types", ""};
  if (exporterMetaNeeded) {
    fd->expMeta = std::make_shared<metadata::ExporterMetadata>();
    expP = own.StartGetURL(ctx, expURL, nullptr, IntoIgnoringErrors(*fd->expMeta));
  }
  // The configuration is decoded with the schema and exporter types: with
  // both known it goes now, else once they are read.
  sensordriver::Pending<util::Result<JSONObject>> cfgP;
  if (!metadataNeeded && !exporterMetaNeeded) cfgP = driver.StartGetConfiguration(ctx, schema.get(), exporters.get());
  auto infoP = c->startLoadJSON(ctx, URL{std::string(infoconst::InformationPath), ""});
  sensordriver::Pending<sensordriver::StatusResult<std::vector<domain::ServiceStatus>>> svcP;
  if (!applied) svcP = driver.StartGetServicesStatus(ctx);

  auto take = [&](sensordriver::Pending<sensordriver::CallResult>& p, const URL& url, fetchData::Reply& resp,
                  fetchData::Failure& err) {
    auto r = p.Wait();
    resp = std::move(r.response);
    err = std::move(r.error);
    logFetchFailure(uid, url.String(), resp ? &*resp : nullptr, err ? &*err : nullptr);
  };
  // Taken once the configuration is in, which may be a round later.
  auto takeConfiguration = [&] {
    if (!cfgP.Valid()) return;
    auto cfg = cfgP.Wait();
    fd->cfgData = cfg ? std::move(*cfg) : JSONObject::New();
    if (!cfg) fd->cfgErr = cfg.error();
    if (fd->cfgData->IsAbsent()) fd->cfgData = JSONObject::New();
  };
  // ---- The second round. Its requests wait for the migration check on
  // the services; the pass after an apply takes the services of the pass
  // that pushed, so its second round goes out with the first.
  bool supportsYara = false;
  FilesMetadataReads files(ctx, *c);
  const URL bannerURL{"/api/authentication/banner/pre-login", ""};
  const URL capURL{"/api/system/capabilities/features", ""};
  const URL logsURL{"/api/bro/logs", ""};
  const URL caURL{"/api/ssl/ca-bundles", ""};
  const URL metURL{"/api/metrics/current", ""};
  const URL pkgURL{"/api/bro/packages", packagesMetaNeeded ? "include_metadata=1" : ""};
  sensordriver::Pending<sensordriver::CallResult> bannerP, capP, logsP, caP, metP, pkgP;
  sensordriver::Pending<sensordriver::StatusResult<std::vector<metadata::BroInput>>> inputsP;
  sensordriver::Pending<sensordriver::StatusResult<sensordriver::ResourceFileInfoResponse>> resourcesP;
  Started histP, pcapP, tenantsP;
  bool secondStarted = false;
  auto startSecond = [&] {
    secondStarted = true;
    // The API list, asked until known (a software sensor's first poll),
    // decides whether the banner and capabilities are asked at all: that
    // once, it is a round of its own.
    if (!applied)
      if (auto st = PollAPIList(ctx, c.get()); !st) logctl::Warnf("Failed to query API list from %v: %v", uid, st.error());
    auto listed = [&](std::string_view path) { return !c->APIPaths || c->APIPaths->Contains(path); };
    if (listed(bannerURL.Path)) bannerP = driver.StartGetURL(ctx, bannerURL, nullptr, Into(fd->resp));
    if (applied) {
      fd->capResp = applied->capResp;
      fd->capErr = applied->capErr;
      fd->capabilities = applied->capabilities;
    } else if (listed(capURL.Path)) {
      capP = driver.StartGetURL(ctx, capURL, nullptr, IntoIgnoringErrors(fd->capabilities));
    }
    inputsP = driver.StartGetBroInputFilesStatus(ctx);
    resourcesP = driver.StartGetResourceFilesStatus(ctx);
    if (applied) {
      fd->broLogsResp = applied->broLogsResp;
      fd->broLogsErr = applied->broLogsErr;
      fd->broLogs = applied->broLogs;
    } else {
      logsP = driver.StartGetURL(ctx, logsURL, nullptr, IntoIgnoringErrors(fd->broLogs));
    }
    caP = driver.StartGetURL(ctx, caURL, nullptr, IntoIgnoringErrors(fd->caBundles));
    if (applied) {
      fd->metRsp = applied->metRsp;
      fd->metErr = applied->metErr;
      fd->metricsOfApplied = true;
    } else {
      metP = driver.StartGetURL(ctx, metURL, nullptr, IntoIgnoringErrors(fd->metData));
      histP = StartPollHistoricMetricsOptions(ctx, c.get());
    }
    pkgP = own.StartGetURL(ctx, pkgURL, nullptr, IntoIgnoringErrors(fd->pkgData));
    pcapP = StartPollZorpaPCAP(ctx, c.get());
    tenantsP = StartPollSuricataTenants(ctx, *c, *fd);
    // The file reads that need only the schema go with this round.
    files.Early(schema.get(), *fd);
  };
  auto takeSecond = [&] {
    takeConfiguration();
    auto yaraP = StartPollYaraSupport(ctx, c.get(), *fd->cfgData, fd->infData);
    // The two reads with a second step take their first answers first, so
    // that the second goes out while the rest of the round comes in: the
    // resource walk asks for each service's file once it has the list, the
    // tenants' poll for their bag and rules once the probe is answered.
    TakeResult(resourcesP.Wait(), fd->resourceServicesResp, fd->resourceServices, fd->resourceServicesErr);
    logFetchFailure(uid, "/api/resource_services", fd->resourceServicesResp ? &*fd->resourceServicesResp : nullptr,
                    fd->resourceServicesErr ? &*fd->resourceServicesErr : nullptr);
    (void)tenantsP.Wait();
    if (bannerP.Valid()) take(bannerP, bannerURL, fd->bannerResp, fd->bannerErr);
    if (capP.Valid()) take(capP, capURL, fd->capResp, fd->capErr);
    TakeResult(inputsP.Wait(), fd->broInputsResp, fd->broInputs, fd->broInputsErr);
    if (logsP.Valid()) take(logsP, logsURL, fd->broLogsResp, fd->broLogsErr);
    take(caP, caURL, fd->caBundlesResp, fd->caBundlesErr);
    if (metP.Valid()) take(metP, metURL, fd->metRsp, fd->metErr);
    if (histP.Valid())
      if (auto st = histP.Wait(); !st)
        logctl::Warnf("Failed to query historic metrics options from %v: %v", uid, st.error());
    take(pkgP, pkgURL, fd->pkgRsp, fd->pkgErr);
    if (auto st = pcapP.Wait(); !st) logctl::Warnf("Failed to query Zorpa PCAP information from %v: %v", uid, st.error());
    auto yara = yaraP.Wait();
    if (yara)
      supportsYara = *yara;
    else
      logctl::Warnf("Failed to query Yara information from %v: %v", uid, yara.error());
  };
  auto migrationCheck = [&] {
    for (const auto& svc : fd->svcData) {
      if (svc.ID != "sensor_implementation") continue;
      fd->migrating = svc.Name.starts_with("Migrating ");
      if (fd->migrating) fd->migrationState = svc.Name;
      break;
    }
  };
  if (applied) {
    fd->svcRsp = applied->svcRsp;
    fd->svcErr = applied->svcErr;
    fd->svcData = applied->svcData;
    migrationCheck();
    if (!fd->migrating) startSecond();
  } else {
    take(updatesP, URL{"/api/updates", ""}, fd->updatesResp, fd->updatesErr);
    take(updatingP, URL{"/api/updates/updating", ""}, fd->updatingResp, fd->updatingErr);
  }

  if (metadataNeeded) {
    metadata::ConfigMetadataPtr serverSchema;
    auto r = metaP.Wait();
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
    logFetchFailure(uid, metaURL.String(), fd->metaRsp ? &*fd->metaRsp : nullptr,
                    fd->metaErr ? &*fd->metaErr : nullptr);
    if (!fd->metaErr && Answered2xx(fd->metaRsp)) {
      logctl::Debugf("Successfully read sensor metadata");
      rawSchema = fd->configMeta;
      schema = serverSchema;
    }
  }

  if (exporterMetaNeeded) {
    take(expP, expURL, fd->expRsp, fd->expErr);
    exporters = fd->expMeta;
  }

  if (!cfgP.Valid()) cfgP = driver.StartGetConfiguration(ctx, schema.get(), exporters.get());
  if (!metadataNeeded && !exporterMetaNeeded) takeConfiguration();

  auto info = infoP.Wait();
  fd->infData = info ? std::move(*info) : JSONObject::New();
  if (!info) fd->infErr = info.error();
  if (fd->infData.IsAbsent()) fd->infData = JSONObject::New();

  if (!applied) {
    TakeResult(svcP.Wait(), fd->svcRsp, fd->svcData, fd->svcErr);
    migrationCheck();
  }
  if (!fd->migrating) {
    if (!secondStarted) startSecond();
    takeSecond();
  } else {
    takeConfiguration();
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
  // The other file reads need this round's lists and the schema and YARA
  // answer just published.
  if (!fd->migrating) files.Finish(*fd);

  if (!GetConnProps(&driver)) return nullptr;
  return fd;
}

}  // namespace tavrin::sensorapi::configuration
