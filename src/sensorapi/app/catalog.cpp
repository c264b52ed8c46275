// The sensor catalogue: the list with its health counters, the compact list
// for API clients, the in-memory completion of a stored item with what the
// configuration manager knows, and the detail of one sensor.
#include <algorithm>
#include <charconv>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/configfilter.h"
#include "domain/errors.h"
#include "domain/filestores.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/metadata/exporter.h"
#include "lib/sql/sql.h"
#include "lib/util/text.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/schema.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/health.h"
#include "sensorapi/configuration/limits.h"
#include "config/blocks.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
namespace cfg = sensorapi::configuration;

// Clears the token on the caller's own item, so it comes after the last use of it. The list and
// the detail call it just before moving the item into the reply; the compact list needs no call,
// since it copies five other fields.
void SensorAPI::Impl::hideLinkCredential(domain::SensorCatalogItem& item) { item.TetheringToken.clear(); }

namespace {

// One element of the compact list.
struct listSensorsForAPIItem {
  // listSensorsForAPI fills these by position, so the declaration order matters: swapping Message
  // and Diagnostics, both strings, would still compile and exchange their values in the reply.
  std::string UID;
  std::string SyncStatus;
  bool Connected = false;
  std::string Message;
  std::string Diagnostics;
  template <class R = listSensorsForAPIItem>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("uid", &R::UID), Field("sync-status", &R::SyncStatus),
                          Field("connected", &R::Connected), Field("message", &R::Message, OmitEmpty),
                          Field("diagnostics", &R::Diagnostics, OmitEmpty));
  }
};

// The detail reply: the shared detail record, then the metadata the web UI
// edits with.
struct apiSensorDetail {
  // Has no name of its own in the JSON: Inline puts its fields beside the metadata ones, so a name
  // used in both would clash.
  domain::SensorDetail Detail;
  vxjson::JSONValue ConfigMetadata;
  vxjson::JSONValue ExporterMetadata;
  vxjson::JSONValue PackagesMetadata;
  // Set together with ZPCAPSchemaIncompatible, and only when the store holds a schema for the
  // sensor; otherwise both stay unset and are omitted.
  std::optional<vxjson::JSONValue> ZPCAPSchema;
  std::optional<bool> ZPCAPSchemaIncompatible;
  std::vector<metadata::MorskApidCommand> StorageCommands;
  // The same record as FileInfo holds under "suricata-file-id", given a second time under a name
  // of its own.
  std::optional<domain::FileInfo> SuricataFile;
  std::map<std::string, domain::FileInfo> FileInfo;
  std::map<std::string, std::string> FileContents;
  template <class R = apiSensorDetail>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("", &R::Detail, vxjson::Inline), Field("configuration.metadata", &R::ConfigMetadata),
                          Field("exporter.metadata", &R::ExporterMetadata),
                          Field("packages.metadata", &R::PackagesMetadata),
                          Field("zorpapcap.schema", &R::ZPCAPSchema, OmitEmpty),
                          Field("zorpapcap.schema.incompatible", &R::ZPCAPSchemaIncompatible, OmitEmpty),
                          Field("options.zorpapcap.storageconfigure", &R::StorageCommands, OmitEmpty),
                          Field("suricata-file", &R::SuricataFile, OmitEmpty),
                          Field("file-info", &R::FileInfo, OmitEmpty),
                          Field("file-contents", &R::FileContents, OmitEmpty));
  }
};

// The item as logged: never with its link credential.
std::string LogForm(const domain::SensorCatalogItem& item) {
  // Works on a copy, so the caller's item keeps its token. Copying and encoding a whole item costs
  // something per sensor, which is why callers first ask whether DEBUG is enabled. An item that
  // fails to encode is logged by its UID alone.
  domain::SensorCatalogItem copy = item;
  copy.TetheringToken.clear();
  auto text = vxjson::Encode(copy, false);
  return text ? *text : copy.UID;
}

// A metadata document as a JSON value; one that does not encode is logged
// and shown empty.
vxjson::JSONValue AsValue(const util::Result<std::string>& text) {
  // A failed encode and a text that does not decode end the same way, in an empty object, so a bad
  // metadata document costs the detail reply that one field and not the whole answer.
  vxjson::JSONValue v;
  if (!text || !vxjson::Decode(*text, v)) {
    logctl::Errorf("Failed to encode sensor metadata: %v", text ? util::Error("not JSON") : text.error());
    return vxjson::JSONValue(vxjson::JSONObject::New());
  }
  return v;
}

}  // namespace

// Describes a stored file and, where it matches, what the sensor reported on deploying it. Gives
// nullopt for id 0, which means no file, and also when the read fails; the failure is only logged,
// so callers cannot tell the two apart.
std::optional<domain::FileInfo> SensorAPI::Impl::newSensorFileInfo(int64_t file_id,
                                                                   const domain::SensorFileInfo* deployed) {
  if (file_id == 0) return std::nullopt;
  auto f = api.services_.DB->GetFileInfo(file_id);
  if (!f) {
    logctl::Errorf("sensorapi.newSensorFileInfo failed to GetFileInfo: %v", f.error());
    return std::nullopt;
  }
  domain::FileInfo out;
  out.ID = file_id;
  out.Name = f->Name;
  out.Desc = f->Desc;
  out.SizeBytes = f->SizeBytes;
  out.LoadedAt = f->UpdatedAt;
  out.LoadedBy = f->UpdatedBy;
  out.LoadedVia = api.services_.SingleSensorMode ? domain::UploadMethod::ViaSensorUI : domain::UploadMethod::ViaTavrin;
  // The deployment record counts only for the very same file. If the configuration now names file
  // 12 while the sensor deployed file 9, the deployment time and rule counts belong to 9 and are
  // left out.
  if (deployed && deployed->FileID && *deployed->FileID == file_id) {
    out.DeployedAt = deployed->DeployedAt;
    if (auto n = deployed->Attributes.NumberAsInt64("rules-loaded")) out.RulesLoaded = *n;
    if (auto n = deployed->Attributes.NumberAsInt64("rules-failed")) out.RulesFailed = *n;
    // Replaces the default taken from the mode above; a record without an upload method becomes
    // enum value 0.
    out.LoadedVia = static_cast<domain::UploadMethod>(deployed->LoadedVia.value_or(0));
    out.Attributes = deployed->Attributes;
  }
  return out;
}

// Null has three causes: no connection registry, no driver under this uid, or a driver without
// connection properties. Callers treat them all as not connected. The status fields behind the
// pointer change while the sensor is connected and are read under its Lock.
cfg::ConnectionPropertiesPtr SensorAPI::Impl::connectionOf(std::string_view uid) const {
  auto* connected = api.services_.Connections;
  if (!connected) return nullptr;
  auto d = connected->Get(uid);
  return d ? cfg::GetConnProps(d.get()) : nullptr;
}

// Asks the registry alone. The catalogue's Connected flag instead follows connectionOf, which also
// needs the driver to have connection properties.
bool SensorAPI::Impl::isConnected(std::string_view uid) const {
  auto* connected = api.services_.Connections;
  return connected && connected->IsConnected(uid);
}

// What the completion reads from the store for a page of sensors: each kind
// once for all of them, so that the statements of a list do not grow with
// its page.
struct SensorAPI::Impl::CatalogReads {
  // PerSensor batches carry an error for each sensor besides the error of the batch, so they are
  // read through ValueOf; the plain maps below go through EntryOf.
  util::Result<domain::PerSensor<domain::ConfigMetadataPtr>> md;
  util::Result<domain::PerSensor<domain::ExporterMetadataPtr>> em;
  util::Result<std::map<int64_t, vxjson::JSONObject>> exceptions;
  util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> exceptionsData;
  util::Result<domain::PerSensor<vxjson::JSONObject>> desired;
  util::Result<std::map<int64_t, vxjson::JSONObject>> filters;
  util::Result<std::map<int64_t, vxjson::BoolMap>> pkgs;
  util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> pkgData;

  // Runs eight batch reads whatever the page size: 50 sensors cost 8 calls here, not 400. Nothing
  // fails in the constructor; each result keeps its error, and completeCatalogItem judges it when
  // it reaches that kind of data.
  CatalogReads(domain::DBRepo& db, const std::vector<domain::SensorCatalogItem>& items) {
    domain::IDList ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.ID);
    md = db.GetSensorsMetadata(ids);
    em = db.GetSensorsExporterMeta(ids);
    exceptions = db.GetSensorsExceptions(ids);
    exceptionsData = db.GetSensorsExceptionsData(ids);
    desired = db.GetSensorsDesiredConfig(ids);
    filters = db.GetSensorsExporterFilterExceptions(ids);
    pkgs = db.GetSensorsPkgExceptions(ids);
    pkgData = db.GetSensorsPkgExceptionsData(ids);
  }
};

namespace {

// The sensor's entry of a batch read, or the batch's error.
template <class T>
util::Result<const T*> EntryOf(const util::Result<std::map<int64_t, T>>& batch, int64_t id) {
  // The pointer returned leads into the batch itself, so it is valid only while the CatalogReads
  // object lives. An id missing from the map is an error, not an empty value.
  if (!batch) return util::Fail(batch.error());
  auto it = batch->find(id);
  if (it == batch->end()) return util::Fail(util::Errorf("sensor %d was not read", id));
  return &it->second;
}

// The same for a batch of per-sensor results: the sensor's own error too.
template <class T>
util::Result<const T*> ValueOf(const util::Result<domain::PerSensor<T>>& batch, int64_t id) {
  auto entry = EntryOf(batch, id);
  if (!entry) return util::Fail(entry.error());
  if (!**entry) return util::Fail((**entry).error());
  // The three stars unwrap in turn the Result around the pointer, the pointer to the map entry,
  // and the sensor's own Result, leaving the address of the value inside the batch.
  return &***entry;
}

}  // namespace

// Nullopt means that the configured limits did not validate. Callers differ on it: the catalogue
// leaves the combined health unknown, while the services handler answers with an internal error.
std::optional<cfg::HealthSettings> SensorAPI::Impl::healthSettings() const {
  // The limits as the configuration manager judges them, from the same block.
  cfg::HealthSettings settings{api.services_.Config->MetricLimits, api.services_.Config->SuppressServiceAlarms};
  if (auto st = cfg::validate(settings); !st) {
    logctl::Errorf("Failed to read the metric limits: %v", st.error());
    return std::nullopt;
  }
  return settings;
}

cfg::ConnectionPropertiesPtr SensorAPI::Impl::fillInMemoryCatalogInstanceProperties(domain::SensorCatalogItem& item) {
  std::vector<domain::SensorCatalogItem> one;
  // CatalogReads takes a vector, so the item is moved into one of a single element and moved back
  // before completion. In between, the caller's item is in a moved-from state and must not be
  // read.
  one.push_back(std::move(item));
  const CatalogReads reads(*api.services_.DB, one);
  item = std::move(one.front());
  return completeCatalogItem(item, reads);
}

void SensorAPI::Impl::fillInMemoryCatalogProperties(std::vector<domain::SensorCatalogItem>& items) {
  // Spares the eight reads when there are no ids to ask for.
  if (items.empty()) return;
  const CatalogReads reads(*api.services_.DB, items);
  for (auto& item : items) completeCatalogItem(item, reads);
}

// Fills the item in stages, each needing the ones before. A stage that cannot be read logs and
// returns at once, keeping what is already filled. The connection's status comes last, so a
// connected sensor without metadata shows Connected true but unknown health and configuration
// status. The connection is returned on every path, so the detail handler need not look it up
// again.
cfg::ConnectionPropertiesPtr SensorAPI::Impl::completeCatalogItem(domain::SensorCatalogItem& item,
                                                                  const CatalogReads& reads) {
  auto& db = *api.services_.DB;
  // These resets come before any early return, so a stage that is never reached shows unknown or
  // empty instead of values carried in with the stored item.
  item.ASGCount.reset();
  item.ConfigurationStatus = std::string(domain::ApplyStatusUnknown);
  item.ConfigurationErrorMessage.clear();
  item.ConfigurationDiagnostics.clear();
  item.ConfigurationValidationFailedFields.clear();
  item.ServicesHealth = {};
  item.ServicesHealth.OverallHealth = std::string(domain::SensorHealthUnknown);
  item.FailedMetrics.clear();
  item.WarningMetrics.clear();
  item.UnknownMetrics.clear();

  auto props = connectionOf(item.UID);
  item.Connected = props != nullptr;
  auto* connected = api.services_.Connections;
  const bool autoScaling = connected && props && props->AutoScalingMode;
  if (autoScaling) item.ASGCount = static_cast<int64_t>(connected->Count(item.UID));

  auto md = ValueOf(reads.md, item.ID);
  if (!md) {
    // Missing metadata is an expected state of a sensor, so it ends the completion without an
    // error in the log.
    if (!md.error().Is(domain::ErrNoMetadata)) logctl::Errorf("Failed to query sensor metadata: %v", md.error());
    return props;
  }
  auto exporters = ValueOf(reads.em, item.ID);
  if (!exporters) {
    logctl::Errorf("Failed to query sensor exporter metadata: %v", exporters.error());
    return props;
  }
  auto exceptions = EntryOf(reads.exceptions, item.ID);
  // Carries the error of the exceptions batch over into data, so the single check below covers
  // both reads and *exceptions may be used after it.
  auto data = exceptions ? EntryOf(reads.exceptionsData, item.ID)
                         : util::Result<const std::map<std::string, domain::ExceptionsData>*>(
                               util::Fail(exceptions.error()));
  if (!data) {
    logctl::Errorf("Failed to query sensor exceptions data: %v", data.error());
    return props;
  }
  auto desired = ValueOf(reads.desired, item.ID);
  if (!desired) {
    logctl::Errorf("failed to get sensor config %d for in-memory catalog: %v", item.ID, desired.error());
    return props;
  }
  // Exporter metadata is optional even after a successful read, so em may be null from here on.
  const metadata::ExporterMetadata* em = **exporters ? (*exporters)->get() : nullptr;
  auto filtered = domain::FilterFetchConfig(*desired, *exceptions, ***md, em);
  // Accepted and rejected settings are joined again, so the item shows both; the later steps test
  // their keys against this merged set.
  item.Exceptions = filtered.rejected.Merge(filtered.accepted);
  item.HasExceptions = !item.Exceptions.empty();
  // Data is kept only for settings that are still exceptions: with exceptions {a} and data for {a,
  // b}, only the entry for a is copied.
  item.ExceptionsData.clear();
  for (auto& [k, v] : **data)
    if (item.Exceptions.Contains(k)) item.ExceptionsData.emplace(k, v);

  auto filters = EntryOf(reads.filters, item.ID);
  if (!filters) {
    logctl::Errorf("Failed to query sensor filter exceptions: %v", filters.error());
    return props;
  }
  // The batch is const and serves the whole page, so the item gets its own copy.
  item.FilterExceptions = (*filters)->Copy();
  auto pkgs = EntryOf(reads.pkgs, item.ID);
  if (!pkgs) {
    logctl::Errorf("Failed to query sensor package exceptions data: %v", pkgs.error());
    return props;
  }
  // Trims against item.Exceptions, so it must run after they have been filtered above.
  item.PkgExceptions = db.TrimLoadablePackages(**pkgs, item.Exceptions);
  auto pkgData = EntryOf(reads.pkgData, item.ID);
  if (!pkgData) {
    logctl::Errorf("Failed to query sensor package exceptions data: %v", pkgData.error());
    return props;
  }
  item.PackageExceptionsData.clear();
  for (auto& [k, v] : **pkgData)
    if (item.PkgExceptions.Contains(k)) item.PackageExceptionsData.emplace(k, v);

  // Without a connection the unknown and empty values set at the top stand, and only the stored
  // part has been filled.
  if (!props) return props;
  bool mergeInstances = false;
  {
    // Held for the whole copy so that the fields belong to one state of the connection. All values
    // are copied out; nothing in the item refers back to props.
    std::shared_lock lock(props->Lock);
    item.BroInputs = props->BroInputs;
    item.BroInputsQueryStatus = props->BroInputsQueryStatus;
    // An auto-scaling sensor's record is one instance's; the item shows
    // them all.
    if (autoScaling) {
      // Only noted here, because the merge takes the instances' locks and has to wait until this
      // one is released.
      mergeInstances = true;
    } else if (props->ServicesStatus) {
      item.ServicesHealth = *props->ServicesStatus;
    }
    item.FailedMetrics = props->FailedMetrics;
    item.WarningMetrics = props->WarningMetrics;
    item.UnknownMetrics = props->UnknownMetrics;
    item.MetricsQueryStatus = props->MetricsQueryStatus;
    // A connection without an apply record leaves the configuration status at the unknown value
    // set earlier.
    if (const auto& s = props->ApplyStatusProperties) {
      item.ConfigurationStatus = s->ConfigurationApplyStatus;
      item.ConfigurationErrorMessage = s->ConfigurationErrorMessage;
      item.ConfigurationDiagnostics = s->ConfigurationDiagnostics;
      item.ConfigurationValidationFailedFields = s->GetFailedFields();
    }
  }
  // The instances' records combined, without asking the sensors; each
  // instance's lock is taken there, so not while this one is held.
  if (mergeInstances)
    if (auto settings = healthSettings())
      item.ServicesHealth = cfg::GetServicesHealth(*settings, connected->GetAll(item.UID), nullptr, false);
  return props;
}

util::Status SensorAPI::Impl::getSensorCatalog(webctx::Context& c) {
  auto& cc = customContext(c);
  domain::SensorList out;
  // The matched action decides this case: the caller gets an empty list with status 200, and the
  // database is not asked.
  if (matchedAction(c) == "list_sensors_none") return ctx::ReplyRecordInOrder(c, 200, out);

  domain::SensorCatalogQuery q;
  // Limits the query to the session's tenant; search, order and page only narrow or arrange what
  // is within it.
  q.TenantID = cc.GetSessionTenantID();
  q.Pagination = loadPagination(c, "");
  if (std::string search = c.QueryParam("search"); !search.empty()) q.Search = search;
  if (std::string order = c.QueryParam("order_by"); !order.empty()) {
    std::vector<std::string> parts;
    // Splits at every dot. "name.desc" gives name and desc; "name" gives one part and sorts
    // ascending; "name.asc.x" gives three and is refused; "name." gives an empty second part,
    // which is refused as a direction.
    for (size_t from = 0;;) {
      const size_t dot = order.find('.', from);
      parts.push_back(order.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    domain::SortDirection dir = "ASC";
    if (parts.size() > 2) return httputil::BadRequest(c, "invalid order by, please use this format name.asc");
    if (parts.size() == 2) {
      if (parts[1] == "asc") {
        dir = "ASC";
      } else if (parts[1] == "desc") {
        dir = "DESC";
      } else {
        return httputil::BadRequest(c, "unsupported order_by direction");
      }
    }
    // Only the two known columns set a field of the order; any other name ends in a bad request,
    // so the text of the parameter is never passed on to the query.
    domain::SensorCatalogOrder o;
    if (parts[0] == "uid") {
      o.UID = dir;
    } else if (parts[0] == "name") {
      o.Name = dir;
    } else {
      return httputil::BadRequest(c, "unsupported order_by");
    }
    q.Order = o;
  }
  auto sensors = api.services_.DB->GetSensors(q);
  if (!sensors) {
    logctl::Errorf("Failed to query database: %v", sensors.error());
    return replyInternal(c);
  }
  out.List.reserve(sensors->size());
  // Must come before the loop, since the counters read Connected and OverallHealth, which the
  // completion sets.
  fillInMemoryCatalogProperties(*sensors);
  for (auto& item : *sensors) {
    ++out.Information.Total;
    if (item.Connected) {
      // Connected sensors of unknown health count in Total only, so the other counters need not
      // add up to it: with 3 healthy, 1 offline and 1 unknown, Total is 5 and the rest add up to
      // 4.
      const auto& health = item.ServicesHealth.OverallHealth;
      if (health == domain::SensorHealthFailed) {
        ++out.Information.Failure;
      } else if (health == domain::SensorHealthHealthy) {
        ++out.Information.Healthy;
      } else if (health == domain::SensorHealthWarning) {
        ++out.Information.Warning;
      }
    } else {
      ++out.Information.Offline;
    }
    if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("Returning sensor item: %v in catalog", LogForm(item));
    hideLinkCredential(item);
    // The item is moved from here on, so the log line and the clearing of the token have to stand
    // above.
    out.List.push_back(std::move(item));
  }
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// Takes no search, order or page from the request: it asks for the tenant's sensors by tenant
// alone and runs the same completion as the full list, then keeps five fields of each item.
util::Status SensorAPI::Impl::listSensorsForAPI(webctx::Context& c) {
  auto& cc = customContext(c);
  domain::SensorCatalogQuery q;
  q.TenantID = cc.GetSessionTenantID();
  auto sensors = api.services_.DB->GetSensors(q);
  if (!sensors) {
    logctl::Errorf("Failed to query database: %v", sensors.error());
    return replyInternal(c);
  }
  std::vector<listSensorsForAPIItem> out;
  out.reserve(sensors->size());
  fillInMemoryCatalogProperties(*sensors);
  for (auto& item : *sensors) {
    if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("Returning sensor item: %v in catalog", LogForm(item));
    out.push_back({item.UID, item.ConfigurationStatus, item.Connected, item.ConfigurationErrorMessage,
                   item.ConfigurationDiagnostics});
  }
  // The content type and the indented output are set first, because the reply call below writes
  // the answer with them.
  cc.SetContentType(util::Sprintf("application/json; schema=collection; version=1; cache=%s", forwardingTag));
  cc.SetPrettyPrintJSON(true);
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// On false, reply already holds the answer and the caller must return it. Missing metadata gives a
// 503 with the text in initial, other failures an internal error.
bool SensorAPI::Impl::readSensorMeta(webctx::Context& c, const std::string& uid, std::string_view initial,
                                     SensorMeta& out, util::Status& reply) {
  auto& db = *api.services_.DB;
  auto md = db.GetSensorMetadata(uid);
  if (!md) {
    if (md.error().Is(domain::ErrNoMetadata)) {
      reply = httputil::HTTPMessage(c, 503, initial);
      return false;
    }
    logctl::Errorf("Failed to query sensor metadata: %v", md.error());
    reply = replyInternal(c);
    return false;
  }
  auto exporters = db.GetSensorExporterMeta(uid);
  if (!exporters) {
    logctl::Errorf("Failed to query sensor exporter metadata: %v", exporters.error());
    reply = replyInternal(c);
    return false;
  }
  // Assigned only once both reads have succeeded, so out is never half filled. The exporter
  // metadata may still be null.
  out.md = *md;
  out.em = *exporters;
  return true;
}

// In single-sensor mode the uid in the path is ignored and the fixed identity is used for lookups
// and connections alike. The detail handler shows the real UID by replacing item.UID later.
std::string SensorAPI::Impl::sensorUID(webctx::Context& c) const {
  if (api.services_.SingleSensorMode) return std::string(cfg::SingleSensorIdentity);
  return c.Param("uid");
}

// Builds the detail in an order that matters: lookup and tenant check, completion, live values
// from the connection, stored and desired configuration, the delta, then filtering for display,
// metadata and files. Most failed reads end the request, unlike in the completion, which logs and
// goes on with less.
util::Status SensorAPI::Impl::getSensorCatalogInstance(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const std::string uid = sensorUID(c);
  auto sensor = db.GetSensorByUID(uid);
  if (!sensor) {
    if (sensor.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Sensor not Found");
    logctl::Errorf("Failed to get sensor instance: %v", sensor.error());
    return replyInternal(c);
  }
  // Stops the request before anything of the sensor is logged, completed or returned. The lookup
  // comes first, so an unknown uid is answered with 404.
  if (auto v = tc::checkSensorTenantID(cc, db, false, uid, true); v.error) return replyHTTPError(c, *v.error);
  auto& item = *sensor;
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("Returning sensor item: %v in catalog", LogForm(item));
  // Packages are shown only as the policy's bundle gives them; without a policy, a bundle store or
  // a known bundle the list stays empty.
  item.CurrentPackages.clear();
  if (item.PolicyID) {
    item.BundleID = db.GetPolicyBundleID(*item.PolicyID);
    // The packages of the policy's bundle, as the bundle store knows them.
    if (auto* bundles = api.services_.Bundles; bundles && item.BundleID)
      if (auto bundle = bundles->Get(*item.BundleID); bundle && bundle->Metadata)
        item.CurrentPackages = bundle->Metadata->Packages;
    if (auto pkgs = db.GetPolicyPkgs(*item.PolicyID)) {
      item.PolicyPkgs = *pkgs;
    } else {
      // The policy's packages are not essential to the detail, so a failure here is a warning and
      // the reply goes on.
      logctl::Warnf("getSensorCatalogInstance: %v", pkgs.error());
    }
  }

  apiSensorDetail out;
  auto& d = out.Detail;
  d.LiveConfiguration = vxjson::JSONObject::New();
  d.CurrentConfiguration = vxjson::JSONObject::New();
  // Completes the item while item.UID is still the one it was stored under, which the completion
  // uses to find the connection. The result is null for an offline sensor and decides below
  // whether live values are shown.
  auto props = fillInMemoryCatalogInstanceProperties(item);

  // Swaps the displayed UID after the completion. The steps below that look up by uid keep using
  // the local variable, not item.UID.
  if (api.services_.SingleSensorMode) {
    auto single = db.GetSingleSensorUID();
    if (!single) {
      logctl::Errorf("Failed to query single sensor UID: %v", single.error());
      return replyInternal(c);
    }
    item.UID = *single;
  }
  SensorMeta meta;
  if (util::Status reply; !readSensorMeta(c, uid, kInitialQuery, meta, reply)) return reply;
  const metadata::ConfigMetadata* md = meta.md.get();
  const metadata::ExporterMetadata* em = meta.em.get();
  auto lastPkgs = db.GetLastKnownPkgs(item.ID);
  if (!lastPkgs) {
    logctl::Errorf("Failed to query last known sensor packages: %v", lastPkgs.error());
    return replyInternal(c);
  }
  // The last known packages stand in while the sensor is offline; a connection replaces them with
  // its own list, even an empty one.
  d.LivePackages = *lastPkgs;
  if (props) {
    std::shared_lock lock(props->Lock);
    d.LiveConfigurationQueryStatus = props->LiveConfigurationQueryStatus;
    // Copied because the connection may replace its configuration once the lock is released. When
    // it is absent, the empty object set earlier stays, and the delta then falls back to the
    // stored configuration.
    if (auto live = props->Live(); !live.IsAbsent()) d.LiveConfiguration = live.Copy();
    d.LivePackagesQueryStatus = props->LivePackagesQueryStatus;
    d.LivePackages = props->livePkgs;
    d.CurrentMetricsQueryStatus = props->MetricsQueryStatus;
    d.CurrentMetrics = props->Metrics.ToMap();
    d.ExtendedInfoQueryStatus = props->InformationQueryStatus;
    if (props->ZpcapConfigOptions) out.StorageCommands = *props->ZpcapConfigOptions;
  }
  // Each connected instance of an auto-scaling sensor.
  if (auto* connected = api.services_.Connections; connected && props && props->AutoScalingMode) {
    // The lock on props was released with the block above; its driver can be among these
    // instances, and the loop takes each one's lock in turn.
    for (const auto& driver : connected->GetAll(uid)) {
      auto p = cfg::GetConnProps(driver.get());
      if (!p) continue;
      std::shared_lock lock(p->Lock);
      domain::SensorInstanceDetail inst;
      inst.UID = p->Information.AsString("uid");
      inst.ExtendedInfo = p->Information.Copy();
      if (const auto& s = p->ApplyStatusProperties) {
        inst.ConfigurationStatus = s->ConfigurationApplyStatus;
        inst.ConfigurationErrorMessage = s->ConfigurationErrorMessage;
        inst.ConfigurationDiagnostics = s->ConfigurationDiagnostics;
        inst.ConfigurationValidationFailedFields = s->GetFailedFields();
      }
      // Instances are told apart by the uid in their own information, so one that has not reported
      // a uid is left out.
      if (!inst.UID.empty()) d.Instances.push_back(std::move(inst));
    }
  }
  // Runs after the choice between last known and live packages, so either list gets the new names.
  d.LivePackages = sensordb::PkgsToNewNames(d.LivePackages);

  auto last = db.GetSensorConfigurationBySensorID(item.ID);
  if (!last) {
    logctl::Errorf("Failed to query database: %v", last.error());
    return replyInternal(c);
  }
  // An empty stored configuration is answered like missing metadata, with a 503 and the same
  // message.
  if (last->empty()) return httputil::HTTPMessage(c, 503, kInitialQuery);
  auto filterExceptions = db.GetSensorExporterFilterExceptions(item.ID);
  if (!filterExceptions) {
    logctl::Errorf("Failed to query database: %v", filterExceptions.error());
    return replyInternal(c);
  }
  // Reads again what the completion may have skipped after an error, and here a failed read ends
  // the request.
  item.FilterExceptions = *filterExceptions;
  auto desired = db.GetSensorDesiredConfig(item.ID);
  if (!desired) {
    logctl::Errorf("Failed to query sensor desired config: %v", desired.error());
    return replyInternal(c);
  }
  // The stored configuration merged with the desired one, not yet filtered. The capability,
  // pending-change and file steps all work on this, not on the form shown to the client.
  const vxjson::JSONObject current = last->Merge(*desired);
  auto desiredFilters = db.GetSensorDesiredExporterFilters(item.ID);
  if (!desiredFilters) {
    logctl::Errorf("Failed to query database: %v", desiredFilters.error());
    return replyInternal(c);
  }
  d.CurrentFilterConfiguration = *desiredFilters;
  // Compares against the live configuration, or the last stored one when nothing live is known.
  // This must precede the filtering of LiveConfiguration below, or settings hidden from display
  // would distort the delta.
  if (auto* repo = api.services_.ConfigRepo)
    d.PendingChanges = cfg::CalculateDeltaForSensor(*repo, item.ID, d.LiveConfiguration.empty() ? *last
                                                                                                 : d.LiveConfiguration);
  // Lists capabilities that are switched on but not supported. If a capability has Supported false
  // and Controller "x", and current holds x = true, then x is set here; a missing or non-boolean x
  // adds nothing.
  d.FilteredPendingChanges = vxjson::JSONObject::New();
  if (item.Capabilities)
    for (const auto& [key, cap] : *item.Capabilities)
      if (const bool* on = current.Get(cap.Controller).bool_if(); !cap.Supported && !cap.Controller.empty() && on && *on)
        d.FilteredPendingChanges.Set(cap.Controller, vxjson::JSONValue(true));
  {
    auto f = domain::FilterFetchConfig(&current, &d.PendingChanges, *md, em);
    d.PendingChanges = f.rejected.Merge(f.accepted);
  }
  // Prepares a configuration for display: accepted settings, plus rejected ones unless the reason
  // is one of two. The reasons are compared as text, so these strings must match what
  // FilterFetchConfig writes, or such settings would appear. A setting rejected over its value
  // stays visible.
  auto shown = [&](const vxjson::JSONObject& config) {
    auto f = domain::FilterFetchConfig(nullptr, &config, *md, em);
    // This out is local to the lambda and hides the reply record of the same name.
    vxjson::JSONObject out = f.accepted.Copy();
    for (const auto& [k, v] : f.rejected) {
      auto reason = f.errors.find(k);
      const std::string why = reason == f.errors.end() ? "" : reason->second;
      if (why != "unrecognized configuration settings" && why != "cannot change a global system setting")
        out.Set(k, v);
    }
    return out;
  };
  d.CurrentConfiguration = shown(current);
  d.LiveConfiguration = shown(d.LiveConfiguration);
  // Judges the controllers by the unfiltered current, since a controller may be missing from the
  // form shown.
  d.PendingChanges = metadata::FilterByControllers(*md, em, d.PendingChanges, current);

  out.ConfigMetadata = AsValue(md->Encode());
  out.ExporterMetadata = em ? AsValue(em->Encode()) : vxjson::JSONValue(vxjson::JSONObject::New());
  auto packages = db.GetPackagesMeta(uid);
  if (!packages) {
    logctl::Errorf("Failed to query packages metadata: %v", packages.error());
    return replyInternal(c);
  }
  out.PackagesMetadata = AsValue(packages->Encode());
  auto schema = db.GetSensorZPCAPSchema(uid);
  if (!schema) {
    logctl::Errorf("Failed to query ZorpaPCAP JSON Schema: %v", schema.error());
    return replyInternal(c);
  }
  // A successful read may still hold no schema, which is not an error.
  if (schema->Schema) {
    out.ZPCAPSchema = AsValue(schema->Schema->MarshalJSON());
    out.ZPCAPSchemaIncompatible = schema->Incompatible;
  }
  for (const auto& [key, value] : current) {
    if (key.find("-file-id") == std::string::npos) continue;
    const auto store = domain::GetStoreInfo(key);
    const int64_t id = storedFileID(value);
    // Skips keys that match by name but belong to no file store, and those whose id is 0, meaning
    // that no file is chosen.
    if (store.StoreName.empty() || id == 0) continue;
    // Looked up by configuration key; newSensorFileInfo then compares the ids, so a record of a
    // previously deployed file adds nothing.
    auto deployed = item.FileInfo.find(key);
    auto info = newSensorFileInfo(id, deployed == item.FileInfo.end() ? nullptr : &deployed->second);
    if (info) out.FileInfo[key] = *info;
    if (key == "suricata-file-id") out.SuricataFile = info;
    // Each file found is described, but only stores marked InDetail also have their content read
    // into the reply.
    if (!store.InDetail) continue;
    auto reader = db.GetFileContentReader(id);
    if (!reader) {
      logctl::Errorf("Failed to query %v file content: %v", key, reader.error());
      return replyInternal(c);
    }
    // The result is checked only after the reader is closed, so a failed read closes it too.
    auto text = fileapi::ReadAll(**reader);
    (*reader)->Close();
    if (!text) {
      logctl::Errorf("Failed to read %v file content: %v", key, text.error());
      return replyInternal(c);
    }
    out.FileContents[key] = std::move(*text);
  }
  // Both trims use CurrentConfiguration in its filtered form, so they have to follow the call to
  // shown above.
  d.LivePackages = db.TrimLoadablePackages(d.LivePackages, d.CurrentConfiguration);
  item.PolicyPkgs = db.TrimLoadablePackages(item.PolicyPkgs, d.CurrentConfiguration);
  // The token is cleared just before the item moves into the reply; item must not be used after
  // that.
  hideLinkCredential(item);
  d.Information = std::move(item);
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// Passes the request context and true where the catalogue passes null and false, so the instances
// are asked for their state instead of combining the records at hand.
util::Status SensorAPI::Impl::getSensorCatalogInstanceServices(webctx::Context& c) {
  auto& cc = customContext(c);
  const std::string uid = sensorUID(c);
  if (auto v = tc::checkSensorTenantID(cc, *api.services_.DB, false, uid, true); v.error)
    return replyHTTPError(c, *v.error);
  auto settings = healthSettings();
  if (!settings) return replyInternal(c);
  std::vector<cfg::SensorDriverPtr> instances;
  // Without a connection registry the list stays empty, and the health is still computed and
  // answered with 200.
  if (auto* connected = api.services_.Connections) instances = connected->GetAll(uid);
  auto health = cfg::GetServicesHealth(*settings, instances, &cc, true);
  return ctx::ReplyRecordInOrder(c, 200, health);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kCatalogBodies = Bodies().Add({
     {"getSensorCatalog", nullptr, {{200, SchemaOf<domain::SensorList>}}},
     {"listSensorsForAPI", nullptr, {{200, SchemaOf<std::vector<listSensorsForAPIItem>>}}},
     {"getSensorCatalogInstance", nullptr, {{200, SchemaOf<apiSensorDetail>}}},
     {"getSensorCatalogInstanceServices", nullptr, {{200, SchemaOf<domain::SensorServicesHealth>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
