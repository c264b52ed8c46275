// How a client follows and drives the configuration manager's work on one
// sensor: the sync-status resource (answered as the sensor's own API would:
// 202 with "Location" while an apply runs, then the outcome), the
// apply-changes preview and start, the apply status, the desired-state
// calculations of the session's tenant and the parameter metadata of
// configuration forms.
//
// Every read of a sensor's connection state copies what it needs under the
// state's shared lock and releases it before any database work, apply
// request or reply.
#include <shared_mutex>

#include "ctx/ctx.h"
#include "domain/defaultmeta.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/record.h"
#include "security/audit/builder.h"
#include "security/audit/middleware.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace {

namespace cfg = sensorapi::configuration;
using vxjson::JSONObject;
using vxjson::JSONValue;

constexpr std::string_view kNotConnected = "Not connected to server";
constexpr std::string_view kLocalSyncStatusURL = "http://localhost/api/configuration/sync-status";

// What the handlers copy out of the connection state.
struct StateCopy {
  std::string status;
  std::string error;
  std::string diagnostics;
  JSONObject pending;
};
StateCopy copyState(const cfg::ConnectionProperties& props) {
  StateCopy out;
  out.pending = JSONObject::New();
  std::shared_lock lock(props.Lock);
  if (const auto& s = props.ApplyStatusProperties) {
    out.status = s->ConfigurationApplyStatus;
    out.error = s->ConfigurationErrorMessage;
    out.diagnostics = s->ConfigurationDiagnostics;
  }
  if (!props.RequestDataExceptions.empty()) out.pending = props.RequestDataExceptions;
  return out;
}

// The sync status of a sensor whose apply runs or failed: the error as the
// title, the sensor's diagnostics.
struct syncStatusReply {
  std::string title;
  std::string diagnostics;

  template <class R = syncStatusReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("title", &R::title, vxjson::OmitEmpty),
                          Field("diagnostics", &R::diagnostics, vxjson::OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"title", "Why the last apply failed", "configuration rejected by the sensor"},
                         {"diagnostics", "What the sensor reported with it", ""}});
  }
};

// What an apply (or its dry run) changes on the sensor and how it stands.
struct applyChangesReply {
  JSONObject delta;
  std::string status;

  template <class R = applyChangesReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("delta", &R::delta), Field("status", &R::status));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"delta", "The configuration keys the apply changes, with their new values", ""},
                         {"status", "The apply's state", "in-progress"}});
  }
};

struct applyStatusReply {
  std::string status;

  template <class R = applyStatusReply>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("status", &R::status));
  }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"status", "The state of the sensor's last apply", "success"}}); }
};

// What configuration forms are built from: the release's parameter
// metadata, the exporters' and the capture rules' JSON schema.
struct sensorMetadataReply {
  JSONValue configuration;
  JSONValue exporters;
  JSONValue capture;

  template <class R = sensorMetadataReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("configuration.metadata", &R::configuration), Field("exporter.metadata", &R::exporters),
                          Field("zorpapcap.schema", &R::capture));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"configuration.metadata", "The configuration parameters of the current release", ""},
                         {"exporter.metadata", "The exporters' parameters", ""},
                         {"zorpapcap.schema", "The JSON schema of a capture rule", ""}});
  }
};

// A boolean query parameter in its standard forms; none when absent or no
// boolean.
std::optional<bool> boolFilter(const webctx::Context& c, std::string_view name) {
  const auto& q = c.QueryParams();
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return std::nullopt;
  auto b = util::ParseBool(it->second.front());
  if (!b) return std::nullopt;
  return *b;
}

}  // namespace

std::string SensorAPI::Impl::Proxy::syncStatusURL(webctx::Context& c, const std::string& uid) const {
  return impl.urlRewrite.Rewrite(&c, kLocalSyncStatusURL, {{":uid", uid}});
}

util::Status SensorAPI::Impl::Proxy::checkSensorSyncStatusForAPI(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *impl.api.services_.DB;
  const std::string uid = impl.sensorUID(c);
  auto verdict = tenant_check::checkSensorTenantID(cc, db, false, uid, true);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  auto props = impl.connectionOf(uid);
  if (!props) return replyRecord(c, 410, syncStatusReply{});
  const StateCopy s = copyState(*props);
  const syncStatusReply reply{s.error, s.diagnostics};
  if (s.status == cfg::ApplyStatusInProgress) {
    c.ResponseHeaders().Set("Location", syncStatusURL(c, uid));
    return replyRecord(c, 202, reply);
  }
  const int status = s.error.empty() ? 200 : 422;
  // The exceptions the last request stored for the sensor, if any.
  if (!s.pending.empty()) return replyJSON(c, status, JSONValue(s.pending));
  return replyRecord(c, status, reply);
}

util::Status SensorAPI::Impl::Proxy::applyChanges(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *impl.api.services_.DB;
  logctl::Debugf("SensorAPI.applyChanges");
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(security::audit::ActionType::SensorCatalogUpdate);
  const std::string uid = impl.sensorUID(c);
  auto verdict = tenant_check::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", uid, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  auto props = impl.connectionOf(uid);
  auto* repo = impl.api.services_.ConfigRepo;
  if (!props || !repo) return httputil::HTTPMessage(c, 502, kNotConnected);
  JSONObject live = JSONObject::New();
  int64_t sensorID = 0;
  {
    std::shared_lock lock(props->Lock);
    live = props->Live();
    sensorID = props->SensorDatabaseID;
  }
  if (live.empty()) return httputil::HTTPMessage(c, 424, "Not able to calculate delta");
  // Computed from the copy: the database work does not hold the state's
  // lock, which the sensor's poll takes exclusively.
  JSONObject delta = cfg::CalculateDeltaForSensor(*repo, sensorID, live);
  auto answer = [&](const std::string& status) {
    return replyRecord(c, 200, applyChangesReply{std::move(delta), status});
  };
  if (getDryRunSetting(c)) return answer(std::string(cfg::ApplyStatusInProgress));
  auto* applier = impl.api.services_.ConfigManager;
  if (!applier) return httputil::HTTPMessage(c, 502, kNotConnected);
  auto applied = applier->ApplyConfigurationToSensor(cc, uid);
  if (!applied) {
    logctl::Errorf("Failed to apply changes to sensor: %v", applied.error());
    return replyInternal(c);
  }
  if (*applied == cfg::ApplyStatusPending) return httputil::HTTPMessage(c, 502, kNotConnected);
  return answer(*applied);
}

util::Status SensorAPI::Impl::Proxy::applyChangeStatus(webctx::Context& c) {
  auto& cc = customContext(c);
  const std::string uid = impl.sensorUID(c);
  auto verdict = tenant_check::checkSensorTenantID(cc, *impl.api.services_.DB, false, uid, true);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  auto props = impl.connectionOf(uid);
  if (!props) return httputil::HTTPMessage(c, 502, kNotConnected);
  const StateCopy s = copyState(*props);
  return replyRecord(c, 200, applyStatusReply{s.status});
}

util::Status SensorAPI::Impl::Proxy::getSensorDesiredConfigQueue(webctx::Context& c) {
  auto& cc = customContext(c);
  auto rows = impl.api.services_.DB->GetSensorApplyingDesiredState(cc.GetSessionTenantID(),
                                                                   boolFilter(c, "calculating"),
                                                                   boolFilter(c, "applying"));
  if (!rows) {
    logctl::Errorf("Failed to query database: %v", rows.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *rows);
}

util::Status SensorAPI::Impl::Proxy::getSensorMetadata(webctx::Context& c) {
  sensorMetadataReply out;
  JSONValue& configuration = out.configuration;
  if (const auto& md = domain::CurrentReleaseMetadata()) {
    auto text = md->Clone()->Encode();
    if (!text || !vxjson::Decode(*text, configuration)) {
      logctl::Errorf("Failed to encode the parameter metadata: %v", text ? "decode" : text.error().Message());
      return replyInternal(c);
    }
  }
  JSONValue& exporters = out.exporters;
  if (auto em = impl.api.services_.DB->GetPolicyExporterMeta()) {
    auto text = em->Encode();
    if (!text || !vxjson::Decode(*text, exporters)) {
      logctl::Errorf("Failed to encode the exporter metadata: %v", text ? "decode" : text.error().Message());
      return replyInternal(c);
    }
  }
  loadJSONResource("zorpapcap-rule-schema.json", out.capture);
  return replyRecord(c, 200, out);
}

namespace {

using vxjson::SchemaOf;
// What these handlers answer, for the API document.
const bool kSyncStatusBodies = Bodies().Add({
     // Done (or failed): the exceptions the last request stored, by key, or
     // else the reply record.
     {"checkSensorSyncStatusForAPI", nullptr,
      {{200, SchemaOf<JSONObject>}, {202, SchemaOf<syncStatusReply>}, {410, SchemaOf<syncStatusReply>},
       {422, SchemaOf<JSONObject>}}},
     {.handler = "applyChanges", .replies = {{200, SchemaOf<applyChangesReply>}}, .bodiless = true},
     {"applyChangeStatus", nullptr, {{200, SchemaOf<applyStatusReply>}}},
     {"getSensorDesiredConfigQueue", nullptr, {{200, SchemaOf<std::vector<domain::SensorApplyingDesiredStateStatus>>}}},
     {"getSensorMetadata", nullptr, {{200, SchemaOf<sensorMetadataReply>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
