#include "sensorapi/configuration/connprops.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/configuration/infoconst.h"

namespace tavrin::sensorapi::configuration {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(SensorErrorResponse);
VXJSON_DEFINE_OUT_OF_LINE_CODEC(FileMetadata);
VXJSON_DEFINE_OUT_OF_LINE_CODEC(ApplyStatusProps);

namespace {
std::atomic<int64_t> connection_seq{0};
}  // namespace

std::string String(const SensorErrorResponse* r) {
  if (!r) return "nil";
  std::vector<std::string> parts;
  for (const std::string* s : {&r->Title, &r->Description, &r->Diagnostics})
    if (!s->empty()) parts.push_back(*s);
  if (!r->Fields.empty()) {
    std::string m = "fields:map[";
    bool first = true;
    for (const auto& [k, v] : r->Fields) {
      if (!first) m += ' ';
      first = false;
      m += util::Quote(k) + ":" + util::Quote(v);
    }
    parts.push_back(m + "]");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " - " : "") + parts[i];
  return out;
}

std::string PlainForm(const SensorErrorResponse& r) {
  std::string m = "map[";
  bool first = true;
  for (const auto& [k, v] : r.Fields) {
    if (!first) m += ' ';
    first = false;
    m += k + ":" + v;
  }
  return "{" + r.Title + " " + r.Description + " " + r.Diagnostics + " " + m + "]}";
}

void ApplyStatusProps::AddFailedFields(const std::map<std::string, std::string>& fields) {
  for (const auto& [k, v] : fields) failedFields.push_back(k);
  std::sort(failedFields.begin(), failedFields.end());
}

void ApplyStatusProps::AddFailedFieldNames(const std::vector<std::string>& names) {
  failedFields.insert(failedFields.end(), names.begin(), names.end());
  std::sort(failedFields.begin(), failedFields.end());
}

std::string ApplyStatusProps::String() const {
  std::string out = "apply status:" + ConfigurationApplyStatus;
  if (!ConfigurationErrorMessage.empty()) out += " - " + ConfigurationErrorMessage;
  if (!ConfigurationDiagnostics.empty()) out += " - " + ConfigurationDiagnostics;
  if (!failedFields.empty()) {
    out += " - fields:[";
    for (size_t i = 0; i < failedFields.size(); ++i) {
      if (i) out += ' ';
      out += util::Quote(failedFields[i]);
    }
    out += "]";
  }
  return out;
}

void ApplyStatusProps::setFailed(std::string message) {
  ConfigurationApplyStatus = std::string(ApplyStatusFailed);
  ConfigurationErrorMessage = std::move(message);
  ConfigurationDiagnostics.clear();
}

void ApplyStatusProps::setFailedWithResponse(const SensorErrorResponse* r, std::string_view prefix,
                                             std::string message) {
  setFailed(std::move(message));
  if (!r) return;
  if (!r->Title.empty() && !r->Description.empty())
    ConfigurationErrorMessage = util::Sprintf("%s: %s. %s.", prefix, r->Title, r->Description);
  else if (!r->Title.empty() || !r->Description.empty())
    ConfigurationErrorMessage = util::Sprintf("%s: %s.", prefix, r->Title.empty() ? r->Description : r->Title);
  ConfigurationDiagnostics = r->Diagnostics;
}

JSONObject ConnectionProperties::Live() const {
  if (!LiveConfiguration.IsAbsent() || keptLive.IsAbsent()) return LiveConfiguration;
  return keptLive.Unpack();
}

void ConnectionProperties::TakeLive() {
  if (!LiveConfiguration.IsAbsent() || keptLive.IsAbsent()) return;
  LiveConfiguration = keptLive.Unpack();
  keptLive = {};
}

void ConnectionProperties::PackLive() {
  if (LiveConfiguration.IsAbsent()) return;
  keptLive = vxjson::PackedObject::Pack(LiveConfiguration);
  LiveConfiguration = JSONObject();
}

ConnectionPropertiesPtr NewConnectionProps(SensorDriver* driver) {
  auto c = std::make_shared<ConnectionProperties>();
  c->driver = driver;
  c->RemoteIdentity = driver ? driver->RemoteIdentity() : std::string();
  c->serverConnectionSeqNum = ++connection_seq;
  c->clock = timeapi::SystemClock();
  c->BroInputs = {};
  c->LivePkgInfo.emplace();
  c->RawLiveConfiguration = JSONObject::New();
  c->LiveConfiguration = JSONObject::New();
  c->Information = JSONObject::New();
  c->PendingConfigurationDeltaToApply = JSONObject::New();
  c->ServicesStatus = std::make_shared<domain::SensorServicesHealth>();
  c->ServicesStatus->OverallHealth = std::string(domain::SensorHealthUnknown);
  c->NonServiceHealth = std::string(domain::SensorHealthUnknown);
  c->ApplyStatusProperties = std::make_shared<ApplyStatusProps>();
  c->exporterMetaNeeded = c->metadataNeeded = c->packagesMetaNeeded = c->zpcapSchemaNeeded = c->reconcileMetadata =
      true;
  return c;
}

ConnectionPropertiesPtr GetConnProps(const SensorDriver* driver) {
  if (!driver) return nullptr;
  auto v = driver->GetConnProps();
  if (!v || !v->has_value()) return nullptr;
  if (const auto* p = std::any_cast<ConnectionPropertiesPtr>(&*v)) return *p;
  logctl::Errorf("invalid connection properties value found on sensor: %v, connProps: %v", driver->RemoteIdentity(),
                 v->type().name());
  return nullptr;
}

void ConnectionProperties::SetAllMetadataNeeded() {
  exporterMetaNeeded = metadataNeeded = packagesMetaNeeded = zpcapSchemaNeeded = true;
}

std::string ConnectionProperties::infoString(std::string_view key, std::optional<std::string> def) const {
  if (!Information.Contains(key) && def) return *def;
  auto v = Information.ValueAsString(key);
  if (!v) {
    logctl::Warnf("Could not get sensor information value '%v': %v", key, v.error());
    return std::string();
  }
  return v->first;
}

util::Result<JSONObject> ConnectionProperties::loadJSONFromConnection(const RemoteUserContext* ctx,
                                                                      const sensordriver::URL& url,
                                                                      const sensordriver::HeaderMap* headers) const {
  return startLoadJSON(ctx, url, headers).Wait();
}

sensordriver::Pending<util::Result<JSONObject>> ConnectionProperties::startLoadJSON(
    const RemoteUserContext* ctx, const sensordriver::URL& url, const sensordriver::HeaderMap* headers) const {
  using Done = sensordriver::Pending<util::Result<JSONObject>>;
  if (!driver) return Done::Ready(util::Fail(util::Error("Not connected to remote endpoint")));
  auto out = std::make_unique<JSONObject>(JSONObject::New());
  auto reply = driver->StartGetURL(ctx, url, headers, sensordriver::Into(*out));
  return Done([this, url, out = std::move(out), reply = std::move(reply)]() mutable -> util::Result<JSONObject> {
    auto r = reply.Wait();
    if (!r.response) return util::Fail(r.error ? *r.error : util::Error("no reply"));
    if (r.response->StatusCode >= 200 && r.response->StatusCode <= 299) {
      if (r.error) return util::Fail(*r.error);
      if (out->empty()) return util::Fail(util::Error("Empty JSON object"));
      logctl::Infof("loadJSONFromConnection(): '%v'", url.String());
      return std::move(*out);
    }
    const std::string text = httpforwarder::String(&*r.response);
    logctl::Warnf("Sensor %v GET %v: %v", RemoteIdentity, url.String(), text);
    return util::Fail(util::Error(text));
  });
}

void ConnectionProperties::computeLivePkgs() {
  livePkgs = BoolMap();
  if (!LivePackagesQueryStatus) {
    logctl::Warnf("Unable to determine if bundle is enabled for %v due to package query failure stat:%v",
                  RemoteIdentity, LivePackagesQueryStatus);
    return;
  }
  if (LivePkgInfo)
    for (const auto& p : *LivePkgInfo) livePkgs.Set(p.PackageName, p.Loaded);
}

namespace {

// The dot-separated numbers of a version text; none when a part is not a
// number.
std::optional<std::vector<int64_t>> VersionNumbers(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n < 0) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool AtLeast(const std::vector<int64_t>& v, const std::vector<int64_t>& min) {
  for (size_t i = 0; i < std::max(v.size(), min.size()); ++i) {
    const int64_t a = i < v.size() ? v[i] : 0, b = i < min.size() ? min[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace

bool isV18OrLater(const ConnectionProperties& c) {
  const std::string version = c.infoString(infoconst::OSVersion, std::string());
  const std::string name = c.infoString(infoconst::OSName, std::string());
  auto numbers = VersionNumbers(version);
  if (!numbers) return false;
  return AtLeast(*numbers, {18}) || (name == infoconst::DevelopmentOSName && AtLeast(*numbers, {1, 15}));
}

void ConnectionProperties::RecordFileUpload(const std::string& key, FileMetadata meta, domain::SensorFilesRepo* db,
                                            domain::FileMgrID id) {
  PendingFileUploads[key] = std::make_shared<FilePushInfo>(FilePushInfo{std::move(meta), db, id});
}

void ConnectionProperties::RecordSuricataUpload(const std::string& key, FileMetadata meta,
                                                domain::SensorFilesRepo* db, domain::FileMgrID id) {
  PendingSuricataUploads[key] = std::make_shared<FilePushInfo>(FilePushInfo{std::move(meta), db, id});
}

}  // namespace tavrin::sensorapi::configuration
