// Exporter filters: the stored log filters referenced by id from policies
// and sensors, their routes, the exporter forms' reads (log names, type
// icons), and the reconciliation that writes a referenced filter's text
// into the configuration that holds the reference.
#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/errors.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/httputil/httputil.h"
#include "lib/metadata/exporter.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"
#include "lib/util/text.h"
#include "lib/vxjson/describe.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/policyview.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;

namespace {

// Both the single and the bulk delete answer 409 with this text, so the two replies cannot drift
// apart.
constexpr std::string_view kStillReferenced = "exporter filter is still referenced";

// One entry of the filter list. The filter's own fields sit at the top level of the JSON object,
// beside two maps of what refers to it: policies keyed by their ID as decimal text, sensors keyed
// by UID. A filter used by policy 7 and sensor uid-8 ends in
// "policies":{"7":"seventh"},"sensors":{"uid-8":"eighth"}.
struct apiExporterFilter {
  domain::ExporterFilter Filter;
  std::map<std::string, std::string> Policies;
  std::map<std::string, std::string> Sensors;
  template <class R = apiExporterFilter>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("", &R::Filter, vxjson::Inline), Field("policies", &R::Policies),
                          Field("sensors", &R::Sensors));
  }
};

// What a configuration holds for a filter: its expression without comments,
// compact, keys in order.
std::string FilterText(const domain::ExporterFilter& f) {
  // The encoder ends its text with a newline, which must not become part of the configuration
  // value, hence the trim. A filter stored as {"value":"dns","comment":"x","op":"eq"} comes out as
  // {"op":"eq","value":"dns"}.
  return std::string(util::TrimSpace(vxjson::MustEncode(vxjson::JSONValue(metadata::RemoveComments(f.Value)))));
}

// The config passed here has to be the complete one: which field a key means can depend on other
// keys, as bro.exporters.k1.filter does on bro.exporters.k1.type. A key the metadata does not know
// is not a log filter.
bool IsLogFilter(const metadata::ExporterMetadata* em, const vxjson::JSONObject& config, std::string_view key) {
  const auto* field = metadata::Find(em, config, key);
  return field && field->Type == "logFilter";
}

}  // namespace

// Changes config and filters in place and reports through the result: error when the store could
// not be read, rejected and reasons per key otherwise. Callers have to look at both. A rejected
// key does not stop the others, so config may already hold new filter texts when the result
// carries rejections.
ReconcileResult SensorAPI::Impl::reconcileExporterFilters(vxjson::JSONObject& config, vxjson::JSONObject& filters,
                                                          const std::optional<std::string>& tenant,
                                                          const vxjson::JSONObject& base,
                                                          const metadata::ConfigMetadata& md,
                                                          const metadata::ExporterMetadata* em) {
  ReconcileResult out;
  for (const auto& [key, value] : config)
    if (filters.Contains(key)) {
      // A key may be given as text or as a reference, not both. All conflicting keys are gathered
      // before returning, and up to that return neither input has been touched.
      out.rejected.Set(key, value);
      out.reasons[key] = "conflicting configuration and filter";
    }
  if (!out.rejected.empty()) return out;
  if (config.IsAbsent()) config = vxjson::JSONObject::New();
  if (filters.IsAbsent()) filters = vxjson::JSONObject::New();
  // A change often carries only the filter key while the exporter's type sits in the base, so
  // fields are looked up in the two combined. The copy is taken before the loop below writes
  // filter texts into config.
  const vxjson::JSONObject merged = base.Merge(config);
  // A log filter sent as plain text has no stored filter behind it, which is recorded as reference
  // 0. The main loop then accepts the 0 and leaves the text as it was sent. Keys described by the
  // sensor's own metadata are left out.
  for (const auto& [key, value] : config)
    if (!md.Find(key) && IsLogFilter(em, merged, key)) filters.Set(key, vxjson::JSONValue(int64_t{0}));
  // Only what this tenant's query returns can be referenced: another tenant's filter ID ends up as
  // "filter does not exist", the same as an ID that was never used.
  auto stored = api.services_.DB->GetExporterFilters(tenant);
  if (!stored) {
    out.error = stored.error();
    return out;
  }
  // The map points into the stored list, which therefore has to stay unchanged and in scope until
  // the loop is done.
  std::map<int64_t, const domain::ExporterFilter*> byID;
  for (const auto& f : *stored) byID[f.ID] = &f;
  const vxjson::JSONObject refs = filters.Copy();  // filters changes below
  for (const auto& [key, value] : refs) {
    // This check comes before the number is parsed, so a key such as bro.exporters.k1.host is
    // refused as unrecognized even when its value is a valid number.
    if (!IsLogFilter(em, merged, key)) {
      out.rejected.Set(key, value);
      out.reasons[key] = "unrecognized filter exception";
      continue;
    }
    auto id = filters.NumberAsInt64(key);
    if (!id) {
      out.rejected.Set(key, value);
      out.reasons[key] = "non-numeric filter exception";
      continue;
    }
    // Stored as the number it was read as (a numeric text included).
    filters.Set(key, vxjson::JSONValue(*id));
    // Reference 0 means no stored filter. Text sent with the change is kept; without any, the key
    // is set to an empty string so that the change states the value explicitly.
    if (*id == 0) {
      if (!config.Contains(key)) config.Set(key, vxjson::JSONValue(std::string()));
    } else if (auto it = byID.find(*id); it != byID.end()) {
      config.Set(key, vxjson::JSONValue(FilterText(*it->second)));
    } else {
      // The value comes from the copy, so the rejection shows it as the client sent it, not as the
      // number written to filters above.
      out.rejected.Set(key, value);
      out.reasons[key] = "filter does not exist";
    }
  }
  return out;
}

util::Status SensorAPI::Impl::getExporterFilters(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto filters = db.GetExporterFilters(cc.GetSessionTenantID());
  if (!filters) {
    logctl::Errorf("Failed to query database: %v", filters.error());
    return replyInternal(c);
  }
  // The references of every filter listed, read for all of them at once.
  domain::IDList ids;
  ids.reserve(filters->size());
  for (const auto& f : *filters) ids.push_back(f.ID);
  auto policies = db.GetPolicyReferencesByFilterIDs(ids);
  if (!policies) {
    logctl::Errorf("Failed to query for policies: %v", policies.error());
    return replyInternal(c);
  }
  auto sensors = db.GetSensorReferencesByFilterIDs(ids);
  if (!sensors) {
    logctl::Errorf("Failed to query for sensors: %v", sensors.error());
    return replyInternal(c);
  }
  std::vector<apiExporterFilter> out;
  out.reserve(filters->size());
  for (auto& f : *filters) {
    apiExporterFilter e;
    // Indexing creates an empty map for a filter without references, so it is listed with {} and
    // needs no special case. Policy IDs become text because JSON object keys are strings.
    for (const auto& [id, name] : (*policies)[f.ID]) e.Policies[std::to_string(id)] = name;
    e.Sensors = std::move((*sensors)[f.ID]);
    // The filter is moved out last, after its ID has served as the key for both lookups.
    e.Filter = std::move(f);
    out.push_back(std::move(e));
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  return ctx::ReplyRecordInOrder(c, 200, out);
}

util::Status SensorAPI::Impl::addExporterFilter(webctx::Context& c) {
  auto& cc = customContext(c);
  // The action the route was matched under, not anything in the body, sets the mode in which the
  // tenant checks run.
  const bool shared = matchedAction(c) == "edit_exporter_filters_shared";
  domain::ExporterFilter f;
  if (util::Status reply; !decodeBody(c, f, reply)) return reply;
  // Partial validation lets an empty name through, and the store then refuses it with 422. A name
  // of blanks only, such as " \t", is already stopped here with 400.
  if (util::Status reply; !validRequest(c, f, reply, {.partial = true})) return reply;
  // Assigned after decoding, so an author named in the body is overwritten.
  f.CreatedBy = f.UpdatedBy = cc.Username();
  // A tenant named in the body has to pass the check; without one the filter goes to the session's
  // tenant.
  if (f.TenantID) {
    if (auto refused = tc::checkCreatedTenantID(cc, *f.TenantID, shared)) return replyHTTPError(c, *refused);
  } else {
    f.TenantID = cc.GetSessionTenantID();
  }
  if (auto st = api.services_.DB->AddExporterFilter(f); !st) {
    const auto& err = st.error();
    // These errors stem from the client's input, such as a duplicate name, so their message is
    // returned. Other errors are only logged and answered as internal.
    if (isConstraintError(err) || err.Is(domain::ErrNoName) || err.Is(domain::ErrValidation)) {
      logctl::Debugf("Failed to add exporter filter %v: %v", f.Name, err);
      return httputil::HTTPMessage(c, 422, err.Message());
    }
    logctl::Errorf("Failed to add exporter filter: %v", err);
    return replyInternal(c);
  }
  return httputil::CreatedOK(c, f.ID);
}

util::Status SensorAPI::Impl::updateExporterFilter(webctx::Context& c) {
  auto& cc = customContext(c);
  domain::ExporterFilter f;
  if (util::Status reply; !decodeBody(c, f, reply)) return reply;
  if (util::Status reply; !validRequest(c, f, reply, {.partial = true})) return reply;
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // The ID in the path replaces whatever ID the body carried, so the checks and the write below
  // concern the same filter.
  f.ID = id;
  f.UpdatedBy = cc.Username();
  const bool shared = matchedAction(c) == "edit_exporter_filters_shared";
  // With the last argument false, an ID that does not exist is answered with 404; the delete
  // handlers pass true and let it through.
  auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "exporter_filter", std::to_string(id), false, false);
  if (v.error) return replyHTTPError(c, *v.error);
  // The check above covers the tenant that holds the filter now, this one the tenant the body
  // would give it to.
  if (f.TenantID)
    if (auto refused = tc::checkUpdatedTenantID(cc, *f.TenantID, shared)) return replyHTTPError(c, *refused);
  if (auto st = api.services_.DB->UpdateExporterFilter(f); !st) {
    logctl::Errorf("Failed to update exporter filter: %v", st.error());
    return replyInternal(c);
  }
  // The stored filter has already changed at this point, so an error reply from here on concerns
  // only applying it to the configurations.
  auto* applier = api.services_.ConfigManager;
  if (!applier) {
    logctl::Errorf("Failed to apply configuration: no configuration manager applies changes on this server");
    return replyInternal(c);
  }
  if (auto st = applier->ApplyConfigurationToExporterFilter(cc, id); !st) {
    logctl::Errorf("Failed to apply configuration: %v", st.error());
    return replyInternal(c);
  }
  return httputil::OK(c, "OK");
}

util::Status SensorAPI::Impl::deleteExporterFilter(webctx::Context& c) {
  auto& cc = customContext(c);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const bool shared = matchedAction(c) == "edit_exporter_filters_shared";
  auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "exporter_filter", std::to_string(id), false, true);
  if (v.error) return replyHTTPError(c, *v.error);
  if (auto st = api.services_.DB->DeleteExporterFilter(id); !st) {
    // The store's constraints detect the remaining references, so no separate query is needed
    // before deleting.
    if (isConstraintError(st.error())) {
      logctl::Debugf("Failed to delete exporter filter %v: %v", id, st.error());
      return httputil::Conflict(c, kStillReferenced);
    }
    logctl::Errorf("Failed to delete exporter filter: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::deleteExporterFilters(webctx::Context& c) {
  auto& cc = customContext(c);
  const bool shared = matchedAction(c) == "edit_exporter_filters_shared";
  domain::IDList ids;
  if (util::Status reply; !decodeBody(c, ids, reply)) return reply;
  // Every ID is checked before anything is deleted, so one filter of a foreign tenant refuses the
  // whole list. An empty list passes straight through to 204.
  for (int64_t id : ids) {
    auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "exporter_filter", std::to_string(id), false, true);
    if (v.error) return replyHTTPError(c, *v.error);
  }
  if (auto st = api.services_.DB->DeleteExporterFilters(ids); !st) {
    if (isConstraintError(st.error())) {
      logctl::Debugf("Failed to delete exporter filters %v: %v", ids, st.error());
      return httputil::Conflict(c, kStillReferenced);
    }
    logctl::Errorf("Failed to delete exporter filters: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::getExporterLogs(webctx::Context& c) {
  customContext(c).SetContentType(ctx::JSONContentTypeArray());
  return ctx::ReplyRecordInOrder(c, 200, api.services_.DB->GetLogNames());
}

util::Status SensorAPI::Impl::getExporterIcon(webctx::Context& c) {
  auto& db = *api.services_.DB;
  const std::string type = c.Param("type");
  std::string variant = c.QueryParam("type");
  if (variant.empty()) variant = "default";
  // Icons are stored under type and variant: kafka without a query parameter reads
  // "kafka/default", with ?type=dark it reads "kafka/dark".
  const std::string name = type + "/" + variant;
  auto files = db.GetFileInfoByName("exporter-icon", name);
  if (!files) {
    logctl::Warnf("Failed to query %v %v: %v", "exporter-icon", name, files.error());
    return replyInternal(c);
  }
  if (files->empty()) return httputil::NotFound(c, "Exporter icon not found");
  const auto& file = files->back();
  domain::IconMetadata meta;
  if (auto st = vxjson::Decode(file.Desc, meta); !st) {
    logctl::Warnf("Failed to decode exporter %v icon %v metadata: %v", type, variant, st.error());
    return replyInternal(c);
  }
  auto reader = db.GetFileContentReader(file.ID);
  if (!reader) {
    logctl::Errorf("Failed to query exporter %v icon file content: %v", type, reader.error());
    return replyInternal(c);
  }
  // The reader is closed before the result is examined, so a failed read releases it too.
  auto bytes = fileapi::ReadAll(**reader);
  (*reader)->Close();
  if (!bytes) {
    logctl::Errorf("Failed to query exporter %v icon file content: %v", type, bytes.error());
    return replyInternal(c);
  }
  // The type comes from a sensor: only image types are served as such, an
  // SVG without the power to run script on this origin.
  static const std::set<std::string, std::less<>> images = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  std::string content_type = "application/octet-stream";
  // Parameters and letter case are dropped before comparing: "Image/PNG; q=1" becomes "image/png".
  // Without a semicolon find gives npos and substr keeps the whole text.
  const std::string declared = util::ToLower(util::TrimSpace(meta.ContentType.substr(0, meta.ContentType.find(';'))));
  if (images.contains(declared)) {
    content_type = declared;
  } else if (declared == "image/svg+xml") {
    content_type = declared;
    c.ResponseHeaders().Set("Content-Security-Policy", "sandbox");
  }
  // Keeps browsers from guessing another type from the bytes, which would undo the fallback to
  // application/octet-stream.
  c.ResponseHeaders().Set("X-Content-Type-Options", "nosniff");
  return c.Blob(200, content_type, *bytes);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kExportersBodies = Bodies().Add({
     {"getExporterFilters", nullptr, {{200, SchemaOf<std::vector<apiExporterFilter>>}}},
     {"addExporterFilter", SchemaOf<domain::ExporterFilter>, {{200, SchemaOf<httputil::CreatedResp>}}},
     {"updateExporterFilter", SchemaOf<domain::ExporterFilter>, {{200, SchemaOf<httputil::MessageResp>}}},
     {"deleteExporterFilters", SchemaOf<domain::IDList>, {{204, nullptr}}},
     {"deleteExporterFilter", nullptr, {{204, nullptr}}},
     {"getExporterLogs", nullptr, {{200, SchemaOf<std::vector<std::string>>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
