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
  JSONObject reply = JSONObject::New();
  if (!props) return replyJSON(c, 410, JSONValue(reply));
  const StateCopy s = copyState(*props);
  int status = 200;
  if (!s.error.empty()) {
    reply.Set("title", JSONValue(s.error));
    status = 422;
  }
  if (!s.diagnostics.empty()) reply.Set("diagnostics", JSONValue(s.diagnostics));
  if (s.status == cfg::ApplyStatusInProgress) {
    c.ResponseHeaders().Set("Location", syncStatusURL(c, uid));
    return replyJSON(c, 202, JSONValue(reply));
  }
  return replyJSON(c, status, JSONValue(s.pending.empty() ? reply : s.pending));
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
    return replyJSON(c, 200, JSONValue(JSONObject{{"delta", JSONValue(std::move(delta))}, {"status", JSONValue(status)}}));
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
  return replyJSON(c, 200, JSONValue(JSONObject{{"status", JSONValue(s.status)}}));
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
  JSONObject out = JSONObject::New();
  JSONValue configuration;
  if (const auto& md = domain::CurrentReleaseMetadata()) {
    auto text = md->Clone()->Encode();
    if (!text || !vxjson::Decode(*text, configuration)) {
      logctl::Errorf("Failed to encode the parameter metadata: %v", text ? "decode" : text.error().Message());
      return replyInternal(c);
    }
  }
  out.Set("configuration.metadata", std::move(configuration));
  JSONValue exporters;
  if (auto em = impl.api.services_.DB->GetPolicyExporterMeta()) {
    auto text = em->Encode();
    if (!text || !vxjson::Decode(*text, exporters)) {
      logctl::Errorf("Failed to encode the exporter metadata: %v", text ? "decode" : text.error().Message());
      return replyInternal(c);
    }
  }
  out.Set("exporter.metadata", std::move(exporters));
  JSONValue schema;
  loadJSONResource("zorpapcap-rule-schema.json", schema);
  out.Set("zorpapcap.schema", std::move(schema));
  return replyJSON(c, 200, JSONValue(std::move(out)));
}

}  // namespace tavrin::sensorapi::app
