// Changes of the sensor catalogue: registering a software sensor, deleting
// and detaching a sensor, and the change of one sensor's catalogue settings.
#include <algorithm>
#include <charconv>
#include <tuple>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/configfilter.h"
#include "domain/errors.h"
#include "domain/filestores.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/metadata/exporter.h"
#include "lib/sql/sql.h"
#include "lib/util/random.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/redact.h"
#include "pkg/queue/events.h"
#include "pkg/zeek/collections.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
namespace cfg = sensorapi::configuration;
using audit_type = security::audit::ActionType;

namespace {

// A catalogue item of a request is checked by its own rules only ("uid"
// required): nested records are not, since an item names its tags by id
// alone, without the name and colour a new tag needs.

constexpr std::string_view kSensorNamePattern = "^[0-9a-zA-Z][0-9a-zA-Z_.-]*$";
// Names are host-like labels, bounded as every name a client writes is
// (validate::kMaxNameLength; the pattern admits only one-byte characters).
// The bound comes before the pattern, so that neither the check nor the log
// line quoting a refused name grows with what a client sends.
constexpr size_t kMaxSensorNameLength = validate::kMaxNameLength;

// kSensorNamePattern in one pass over the text, without a matcher whose
// depth grows with the text (libstdc++'s regex recursed once per character
// and overflowed the stack on a long name).
bool MatchesSensorNamePattern(std::string_view name) {
  // Spelled-out ranges keep the test to ASCII in every locale; std::isalnum follows the C locale
  // and is undefined for a negative char.
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty test has to come first, because front() on an empty view is undefined. The first
  // character must be a letter or digit, so "a-1" passes while "-a1" and ".a" do not.
  if (name.empty() || !alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

struct apiSensorCreate {
  std::string Name;
  std::string Provider;
  std::optional<std::string> TenantID;  // read, not used: the session's tenant decides
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &apiSensorCreate::Name), Field("provider", &apiSensorCreate::Provider),
                          Field("tenant_id", &apiSensorCreate::TenantID));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"name", "The new sensor's name", "branch-office-1"},
                         {"provider", "The kind of sensor: its driver's name", "software"},
                         {"tenant_id", "Ignored: the sensor belongs to the session's organisation", ""}});
  }
};

// Filled by position in addSensorCatalogInstance. Four of the five members are strings, so a
// changed order here would still compile there and answer values under the wrong keys.
struct apiSensorCreateResp {
  int64_t ID = 0;
  std::string TenantID;
  std::string ServerSSLName;
  std::string TetheringToken;
  std::string UID;
  template <class R = apiSensorCreateResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &R::ID), Field("tenant_id", &R::TenantID),
                          Field("server_sslname", &R::ServerSSLName), Field("tethering_token", &R::TetheringToken),
                          Field("uid", &R::UID));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"id", "The sensor's id", "17"},
                         {"tenant_id", "The organisation it belongs to", "default"},
                         {"server_sslname", "The name the sensor checks in the server's certificate", "tavrin.example.com"},
                         {"tethering_token", "The one-time token the sensor pairs with", "6f1d0c8e2b"},
                         {"uid", "The sensor's unique id", "c0a8012a-sensor"}});
  }
};

// The type hides nothing itself: Delta and Old have to go through Shown before they are put in, or
// password values would reach the client.
struct updateSensorReply {
  std::string UID;
  std::string Status;
  vxjson::JSONObject Delta;
  vxjson::JSONObject Old;
  template <class R = updateSensorReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uid", &R::UID), Field("status", &R::Status),
                          Field("configuration.delta", &R::Delta), Field("configuration.old", &R::Old));
  }
};


// For handlers that must not run unrecorded. They call it before their first database access, so a
// missing builder ends the request with a 500 while nothing has been changed. The throw leaves the
// handler directly, without a Status to check.
security::audit::RecordBuilder& auditOf(webctx::Context& c) {
  auto* b = security::audit::RecordBuilderOf(c);
  if (!b) throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage));
  return *b;
}

// A configuration as shown to a client: every entry, password values only
// as set or not.
vxjson::JSONObject Shown(const vxjson::JSONObject& config, const metadata::ConfigMetadata& md,
                         const metadata::ExporterMetadata* em) {
  auto f = domain::FilterFetchConfig(nullptr, &config, md, em);
  // Both halves of the filter's result are joined, so an entry the filter rejects still shows up
  // in the view.
  return f.rejected.Merge(f.accepted);
}

// The request body as the audit record keeps it: the configuration values
// with their passwords hidden once the metadata is known, left out before.
void AuditBody(webctx::Context& c, const vxjson::JSONObject& body, const metadata::ConfigMetadata* md,
               const metadata::ExporterMetadata* em) {
  // Unlike auditOf, a missing builder is tolerated here: there is then no record to fill.
  auto* b = security::audit::RecordBuilderOf(c);
  if (!b) return;
  // Works on a filtered copy, since the handler goes on reading the original body after this call.
  vxjson::JSONObject copy = vxjson::FilterBodyObj(body);
  if (const auto* ex = body.Get("exceptions.current").object_if()) {
    copy.Set("exceptions.current",
             md ? vxjson::JSONValue(domain::hidePasswords(*ex, *md, em)) : vxjson::JSONValue(vxjson::kRedacted));
  }
  b->RequestBodyObj(std::move(copy));
}

// The whole text as a 64-bit integer whose base follows its prefix (0x, 0o
// or a leading 0, 0b, else decimal), underscores allowed between digits
// after a prefix.
std::optional<int64_t> parseGoInt(std::string_view text) {
  // Examples: "42" gives 42, "0x1F" gives 31, "010" gives 8 and "-0b11" gives -3. "09" fails
  // because 9 is no octal digit, and "1_000" fails because a plain decimal takes no underscores.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" is left to the decimal path. Stripping it as an octal prefix would leave no digits
  // and refuse a valid zero.
  if (s.size() > 1 && s[0] == '0') {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a non-ASCII byte can have where char is signed.
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  std::string digits;
  // Starting as true also refuses an underscore straight after the prefix: "0x_1" and "0_7" both
  // fail, while "0x1_0" gives 16.
  bool lastUnderscore = true;  // no underscore first
  for (char ch : s) {
    if (ch == '_') {
      if (!prefixed && base == 10) return std::nullopt;
      if (lastUnderscore) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    digits += ch;
    lastUnderscore = false;
  }
  // Catches a text with nothing after its sign or prefix, such as "", "-" or "0x", and one that
  // ends in an underscore, such as "0x1_".
  if (digits.empty() || (lastUnderscore && !s.empty())) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars reports a value beyond 64 bits through ec, but stops without an error at the first
  // foreign character. The pointer comparison is what refuses "12a". A second sign, as in "--5",
  // fails too, because an unsigned target accepts none.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  // The negative range reaches one further than the positive: 9223372036854775808 is refused,
  // -9223372036854775808 is accepted.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  // The negation is done in unsigned arithmetic, where it wraps. For v = 2^63 the signed form
  // would overflow, while 0 - v is again 2^63 and converts to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// Last step of a change, called once the database holds the new state. True means the sensor's
// configuration was applied. False means reply holds the error answer, which the caller must
// return as it is. Nothing is rolled back on failure, so the client can get an error for a change
// that stays stored.
bool SensorAPI::Impl::applyToSensor(webctx::Context& c, const std::string& uid, util::Status& reply) {
  auto* applier = api.services_.ConfigManager;
  if (!applier) {
    // The change is stored; without an applier it cannot reach the sensor
    // now, and the client is told so rather than shown a success.
    logctl::Errorf("Failed to apply configuration: no configuration manager applies changes on this server");
    reply = replyInternal(c);
    return false;
  }
  if (auto st = applier->ApplyConfigurationToSensor(customContext(c), uid); !st) {
    logctl::Errorf("Failed to apply configuration: %v", st.error());
    reply = replyInternal(c);
    return false;
  }
  return true;
}

// Checks the request from cheap to costly, then makes the token and the uid here and stores the
// item. No check touches the database, so a refused request leaves no trace in the catalogue.
util::Status SensorAPI::Impl::addSensorCatalogInstance(webctx::Context& c) {
  auto& cc = customContext(c);
  auditOf(c).ActionType(audit_type::SensorCatalogCreate);
  apiSensorCreate req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  // An empty name would fail the pattern as well; testing it apart gives the client a message that
  // says what is missing.
  if (req.Name.empty()) {
    logctl::Warnf("Failed to validate request data: %v", "name is empty");
    return httputil::BadRequest(c, "Invalid request data, name is empty");
  }
  if (req.Name.size() > kMaxSensorNameLength) {
    logctl::Warnf("Invalid sensor name of %d bytes; at most %d are allowed", req.Name.size(), kMaxSensorNameLength);
    return httputil::BadRequest(c,
                                util::Sprintf("Invalid sensor name: longer than %d characters", kMaxSensorNameLength));
  }
  if (!MatchesSensorNamePattern(req.Name)) {
    logctl::Warnf("Invalid sensor name: %v; must match the regex: %v", req.Name, kSensorNamePattern);
    return httputil::BadRequest(c, "Invalid sensor name");
  }
  // The comparison is exact, so "tethered" in lower case is refused too.
  if (req.Provider != "TETHERED") {
    logctl::Warnf("Failed to validate request data, invalid provider: %v", req.Provider);
    return httputil::BadRequest(c, "Invalid request data, provider must be TETHERED");
  }
  auto token = util::RandHex(16);
  if (!token) {
    logctl::Errorf("Failed to generate tethering token: %v", token.error());
    return replyInternal(c);
  }
  domain::SensorCatalogItem item;
  item.UID = security::audit::NewUUID();
  item.Name = req.Name;
  // The owner comes from the session, so a client cannot create a sensor for another tenant by
  // naming it in the body. The reply below dereferences this optional and relies on it being set
  // here.
  item.TenantID = cc.GetSessionTenantID();
  item.TetheringToken = *token;
  item.TetheredAPIVersion = std::string(domain::TetheredAPISoftSensor);
  item.CreatedBy = item.UpdatedBy = cc.Username();
  item.GroupID = 0;
  if (auto st = api.services_.DB->CreateSensor(item); !st) {
    logctl::Errorf("Failed to add sensor: %v", st.error());
    return replyInternal(c);
  }
  // Settings handed to the service take precedence; without them the process-wide ones supply the
  // server name.
  auto* settings = api.services_.Settings;
  // Nothing above sets item.ID, so the id answered is the one CreateSensor leaves in the item. The
  // reply can therefore only be built after the insert.
  apiSensorCreateResp out{item.ID, *item.TenantID,
                          (settings ? settings->Get() : serversettings::Get())->TavrinServerSSLName.Value(),
                          item.TetheringToken, item.UID};
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// The tenant check comes before the connection check, so a caller who may not touch the sensor is
// refused without learning whether it is online.
util::Status SensorAPI::Impl::deleteSensorCatalogInstance(webctx::Context& c) {
  auto& cc = customContext(c);
  // A deletion is recorded as one, not under the login's type.
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(audit_type::SensorCatalogDelete);
  const std::string uid = sensorUID(c);
  const bool shared = matchedAction(c) == "edit_sensors_shared";
  if (auto v = tc::checkSensorTenantID(cc, *api.services_.DB, shared, uid, false); v.error)
    return replyHTTPError(c, *v.error);
  // A connected sensor is not deleted: the client gets a conflict and the row stays.
  if (isConnected(uid)) return httputil::Conflict(c, "Sensor is connected");
  // A row that is gone by now counts as success. If two deletions overlap, the later one also
  // answers 204, since the state it asked for is reached.
  if (auto st = api.services_.DB->DeleteSensorByUID(uid); !st && !st.error().Is(sql::ErrNoRows)) {
    logctl::Errorf("Failed to delete sensor instance: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

// Detaching keeps the sensor's row. The stored item is loaded, its group, tags, exceptions,
// bundle, tenant and name are emptied, and the result is written back and applied to the sensor.
// Fields not touched here keep their loaded values.
util::Status SensorAPI::Impl::deleteSensorCatalogInstanceRelationship(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const std::string uid = sensorUID(c);
  auto& b = auditOf(c);
  b.ActionType(audit_type::SensorCatalogUpdate);
  b.AddDetail("UID", vxjson::JSONValue(uid));
  const bool shared = matchedAction(c) == "edit_sensors_shared";
  if (auto v = tc::checkSensorTenantID(cc, db, shared, uid, false); v.error) return replyHTTPError(c, *v.error);
  // The tenant check has already passed for this uid, so any failure here, a missing row included,
  // is answered as an internal error and not as "not found".
  auto sensor = db.GetSensorByUID(uid);
  if (!sensor) {
    logctl::Errorf("Failed to get sensor instance: %v", sensor.error());
    return replyInternal(c);
  }
  auto& item = *sensor;
  item.GroupID = 0;
  item.Tags.clear();
  item.Exceptions = vxjson::JSONObject::New();
  item.PkgExceptions = vxjson::BoolMap();
  item.BundleID.reset();
  item.TenantID.reset();
  item.Name.clear();
  auto filters = db.GetSensorDesiredExporterFilters(item.ID);
  if (!filters) {
    logctl::Errorf("Failed to retrieve sensor exporter filters: %v", filters.error());
    return replyInternal(c);
  }
  // Each exporter that has a desired filter now is named with the value 0, so that the update
  // mentions it explicitly. With filters {a: 5, b: 9} the item carries {a: 0, b: 0}; an empty
  // object would name neither.
  item.FilterExceptions = vxjson::JSONObject::New();
  for (const auto& [exporter, id] : *filters) item.FilterExceptions.Set(exporter, vxjson::JSONValue(int64_t{0}));
  // Replace makes the emptied tag list count. Keep is what the update handlers pass when a body
  // says nothing about tags.
  auto changed = db.UpdateSensor(item, domain::SensorTags::Replace);
  if (!changed) {
    logctl::Errorf("Failed to update sensor: %v", changed.error());
    return replyInternal(c);
  }
  if (!changed->empty()) b.AddDetail("updatedExceptions", vxjson::JSONValue(vxjson::FilterBodyObj(*changed)));
  if (util::Status reply; !applyToSensor(c, uid, reply)) return reply;
  return c.NoContent(204);
}

// Runs in three stages: read and check the body, compare it with the stored sensor and its
// metadata, then store and apply. The checks finish before the first write, so a request refused
// with a 400 for its configuration, filters or files has changed nothing.
util::Status SensorAPI::Impl::updateSensorCatalogInstance(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto& b = auditOf(c);
  b.ActionType(audit_type::SensorCatalogUpdate);
  const std::string uid = sensorUID(c);
  // Read once at the start and used only for the status in the reply; it does not decide whether
  // the change is stored or applied.
  const bool connected = isConnected(uid);

  // The body: the item, and which of its keys were sent.
  auto raw = bindJSONValue(c);
  // Points into raw, which therefore has to stay alive and unchanged to the end of the handler:
  // the body is asked again later which keys were sent.
  const vxjson::JSONObject* body = raw ? raw->object_if() : nullptr;
  domain::SensorCatalogItem item;
  std::map<std::string, std::string> contents;
  if (!body) {
    logctl::Warnf("Failed to deserialize request data: %v", raw ? util::Error("not an object") : raw.error());
    return raw ? refuseBody(c) : refuseBody(c, raw.error());
  }
  // Recorded before anything can be refused below, so a rejected request also leaves its body in
  // the audit record. No metadata is known yet, so the configuration is redacted as a whole.
  AuditBody(c, *body, nullptr, nullptr);
  if (auto st = vxjson::FromJSON(*raw, item); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    return refuseBody(c);
  }
  // The file contents are parsed apart from the item. An absent key and an explicit null both
  // leave the map empty.
  if (const auto* fc = body->Find("file-contents"); fc && !fc->IsNull()) {
    if (auto st = vxjson::FromJSON(*fc, contents); !st) {
      logctl::Warnf("Failed to deserialize request data: %v", st.error());
      return refuseBody(c);
    }
  }
  // The uid of the path replaces whatever uid the body carried, so the body cannot redirect the
  // change to another sensor. It must be set before validRequest, which requires a uid.
  item.UID = uid;
  if (util::Status reply; !validRequest(c, item, reply)) return reply;

  auto stored = db.GetSensorByUID(uid);
  if (!stored) {
    if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Sensor not Found");
    logctl::Errorf("Failed to get sensor instance: %v", stored.error());
    return replyInternal(c);
  }
  // The group the sensor will be in after this request: the one sent, else the stored one, else 0.
  // With group 7 stored, a body without a group gives 7, and a body with group 0 gives 0.
  const int64_t targetGroup = item.GroupID.value_or(stored->GroupID.value_or(0));
  const std::string action = matchedAction(c);
  // A transfer counts as shared here as well, while deleting and detaching accept only
  // edit_sensors_shared.
  const bool shared = action == "edit_sensors_shared" || action == "transfer_sensor";
  auto verdict = tc::checkSensorTenantID(cc, db, shared, uid, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  if (item.TenantID)
    if (auto refused = tc::checkUpdatedSensorTenantID(cc, *item.TenantID, verdict.tenant, action))
      return replyHTTPError(c, *refused);
  // A bundle of 0 assigns none, so it needs no check against the other sensors' own bundles.
  if (item.BundleID && *item.BundleID != 0 && db.IsSomeOtherSelfAssignedBundleID(uid, *item.BundleID))
    return httputil::BadRequest(c, "Cannot assign a different imported sensor bundle to this sensor");
  // For a sensor with a bundle of its own and no policy of its own. If its target group has a
  // policy, the sensor's bundle is set to 0, even over a value the client sent. Since targetGroup
  // falls back to the stored group, this also happens when the request leaves the group alone. A
  // group that is not found changes nothing.
  if (stored->BundleID && !stored->PolicyID && targetGroup != 0) {
    auto group = db.GetSensorGroupByID(targetGroup);
    if (!group) {
      logctl::Errorf("GetSensorGroupByID failed for groupID=%v: %v", targetGroup, group.error());
      return replyInternal(c);
    }
    if (*group && (*group)->PolicyID) item.BundleID = 0;
  }

  // Owns the metadata; md and em below are plain pointers into it and are valid only as long as it
  // lives.
  SensorMeta meta;
  if (util::Status reply; !readSensorMeta(c, uid, kInitialQuery, meta, reply)) return reply;
  const metadata::ConfigMetadata* md = meta.md.get();
  const metadata::ExporterMetadata* em = meta.em.get();
  // Second recording of the same body, now that the metadata tells which values are passwords: the
  // configuration can be kept with only those hidden.
  AuditBody(c, *body, md, em);
  auto desired = db.GetSensorDesiredConfig(stored->ID);
  if (!desired) {
    logctl::Errorf("Failed to query sensor config: %v", desired.error());
    return replyInternal(c);
  }
  auto last = db.GetSensorConfigurationBySensorID(stored->ID);
  if (!last) {
    logctl::Errorf("Failed to query sensor configuration: %v", last.error());
    return replyInternal(c);
  }
  // State before this request, and the base for the filter, the filter references and the reply.
  // Neither old nor delta takes in the values sent now: both are worked out from stored data
  // before the update.
  const vxjson::JSONObject old = last->Merge(*desired);
  vxjson::JSONObject delta = vxjson::JSONObject::New();
  // Without a configuration repository the delta stays empty, and the reply shows it so.
  if (auto* repo = api.services_.ConfigRepo) delta = cfg::CalculateDeltaForSensor(*repo, stored->ID, old);

  // One rejected entry refuses the whole request; the accepted rest is not stored on its own. The
  // reply names the rejected properties and gives the reason for each.
  auto checked = domain::filterConfig(&old, &item.Exceptions, *md, em, true, false);
  if (!checked.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid configuration - " + checked.rejected.FmtPropNames(),
                                         checked.errors);
  item.Exceptions = checked.accepted;
  // The level is asked first so that the dump of the exceptions is not built when nobody will read
  // it.
  if (logctl::Enabled(logctl::Level::DEBUG))
    logctl::Debugf("%v", vxjson::Splat(item.Exceptions, "accepted exceptions"));
  // References resolve among the filters of the sensor's tenant (the one it
  // moves to, else its own) and the shared ones, never every tenant's.
  auto reconciled = reconcileExporterFilters(item.Exceptions, item.FilterExceptions,
                                             item.TenantID ? item.TenantID : std::optional(verdict.tenant), old, *md, em);
  // An error means the lookup itself failed and is the server's; rejected entries are the client's
  // and come back as a 400 with their reasons.
  if (reconciled.error) {
    logctl::Errorf("Failed to reconcileSensorExporterFilters: %v", *reconciled.error);
    return replyInternal(c);
  }
  if (!reconciled.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid filter exceptions - " + reconciled.rejected.FmtPropNames(),
                                         reconciled.reasons);

  // Runs ahead of persistFileContents, so a bad file is refused before any content is stored.
  if (auto err = validateFiles(uid, contents, item.Exceptions, true)) return httputil::BadRequest(c, err->Message());

  // Turns each entry into an exception "input-file-id.<name>" holding the id in decimal. Name
  // "a.dat" with id "0x1F" is stored as "31"; an empty id or "0" is stored as an empty string and
  // no file is looked up.
  for (const auto& f : item.APIBroInputFiles) {
    int64_t id = 0;
    if (!f.ID.empty()) {
      auto parsed = parseGoInt(f.ID);
      if (!parsed) {
        logctl::Warnf("Failed to parse bro.input.files value: %v", f.ID);
        return httputil::BadRequest(c, "Invalid bro.input.files");
      }
      id = *parsed;
    }
    // The name becomes part of the exception's key below, so it is checked before it is used.
    if (auto st = pkg::zeek::ValidateInputFileName(f.Name); !st) return httputil::BadRequest(c, st.error().Message());
    if (id != 0) {
      auto file = db.GetFileInfo(id);
      if (!file) return httputil::BadRequest(c, util::Sprintf("Unknown bro.input.files id - %v", id));
      // The file name must carry the sensor's uid before its first underscore: "abc_list.dat"
      // belongs to "abc". Without an underscore find returns npos and the whole name is compared.
      // This keeps a sensor from referring to another sensor's file by guessing ids.
      if (file->Name.substr(0, file->Name.find('_')) != uid)
        return httputil::BadRequest(c, util::Sprintf("bro.input.files id not associated with sensor %s - %v", uid, id));
    }
    item.Exceptions.Set("input-file-id." + f.Name, vxjson::JSONValue(id == 0 ? std::string() : std::to_string(id)));
  }

  if (!item.PkgExceptions.empty()) {
    // Both the sent and the last known packages are brought to the new names before they are
    // compared; otherwise a package known under its old name would look new.
    item.PkgExceptions = sensordb::PkgsToNewNames(item.PkgExceptions);
    auto known = db.GetLastKnownPkgs(stored->ID);
    if (!known) {
      logctl::Errorf("Failed to query sensor last known packages: %v", known.error());
      return replyInternal(c);
    }
    const auto renamed = sensordb::PkgsToNewNames(*known);
    // Only feeds the debug line. A package the sensor has not reported is noted, not refused.
    std::vector<std::string> fresh;
    for (const auto& [k, on] : item.PkgExceptions)
      if (!renamed.Contains(k)) fresh.push_back(k);
    logctl::Debugf("These packages are new and were not valid with the previous configuration: %v",
                   vxjson::Join(fresh, ","));
  }

  // A dry run goes through all the checks above and gets the same form of reply, but stores and
  // applies nothing. A conflict that only UpdateSensor detects does not show up in it.
  if (!getDryRunSetting(c)) {
    // Comes before UpdateSensor, so a failure to store the files leaves the sensor's record as it
    // was.
    if (auto st = persistFileContents(cc.Username(), verdict.tenant, contents, item.Exceptions); !st) {
      logctl::Errorf("Failed to persist file-contents: %v", st.error());
      return replyInternal(c);
    }
    // A name set through the configuration wins over the item's own name field.
    if (const auto* n = item.Exceptions.Get("system.name").string_if()) item.Name = *n;
    item.UpdatedBy = cc.Username();
    // An absent "tags" key and an empty list both parse to empty Tags, so only the raw body tells
    // them apart: {"tags": []} removes the tags, a body without the key keeps them.
    const auto tags = body->Contains("tags") ? domain::SensorTags::Replace : domain::SensorTags::Keep;
    auto changed = db.UpdateSensor(item, tags);
    if (!changed) {
      // A conflict is the client's to resolve, so its message is passed on, taken out of the
      // joined error. Other failures are only logged.
      if (changed.error().Is(domain::ErrConflict))
        return httputil::Conflict(c, domain::UnwrapErrJoin(changed.error()).Message());
      logctl::Errorf("Failed to update sensor: %v", changed.error());
      return replyInternal(c);
    }
    if (body->Contains("updates.auto")) {
      // The item was parsed from the body, so its status and trigger are not the stored ones. They
      // are copied over so that changing the automatic update setting does not overwrite the state
      // of an image update.
      item.ImageUpdateStatus = stored->ImageUpdateStatus;
      item.ImageUpdateTrigger = stored->ImageUpdateTrigger;
      if (auto st = db.UpdateSensorUpdates(item); !st) {
        logctl::Errorf("Failed to update sensor updates: %v", st.error());
        return replyInternal(c);
      }
    }
    if (!changed->empty())
      b.AddDetail("updatedExceptions", vxjson::JSONValue(domain::hidePasswords(*changed, *md, em)));
    if (util::Status reply; !applyToSensor(c, uid, reply)) return reply;
  }
  updateSensorReply out{uid, connected ? "inprogress" : "unknown", Shown(delta, *md, em), Shown(old, *md, em)};
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// Handles the items one after another, each stored and applied before the next is looked at. There
// is no common transaction: if the third item is refused, the reply is that error while the first
// two stay changed. Only parsing and validRequest cover the whole list beforehand.
util::Status SensorAPI::Impl::updateSensorCatalogInstances(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto& b = auditOf(c);
  b.ActionType(audit_type::SensorCatalogUpdate);
  auto raw = bindJSONValue(c);
  const vxjson::JSONArray* bodies = raw ? raw->array_if() : nullptr;
  std::vector<domain::SensorCatalogItem> items;
  // The null test short-circuits, so *raw is not touched when binding the body failed.
  if (!bodies || !vxjson::FromJSON(*raw, items)) {
    logctl::Warnf("Failed to deserialize request data: %v", raw ? util::Error("not a list of sensors") : raw.error());
    return raw ? refuseBody(c) : refuseBody(c, raw.error());
  }
  // The audit record keeps no configuration value of the request.
  {
    vxjson::JSONArray kept = vxjson::JSONArray::New();
    for (const auto& v : *bodies) {
      const auto* o = v.object_if();
      if (!o) {
        kept.Append(v);
        continue;
      }
      vxjson::JSONObject k = vxjson::FilterBodyObj(*o);
      // Redacted as a whole, whatever its type: the metadata that tells passwords apart is read
      // per sensor, further down.
      if (k.Contains("exceptions.current")) k.Set("exceptions.current", vxjson::JSONValue(vxjson::kRedacted));
      kept.Append(vxjson::JSONValue(std::move(k)));
    }
    b.RequestBodyList(std::move(kept));
  }
  // Every item names its sensor, checked before any of them is changed.
  for (const auto& item : items)
    if (util::Status reply; !validRequest(c, item, reply)) return reply;
  const bool dry = getDryRunSetting(c);
  logctl::Debugf("Updating %v sensors. dry run? %v", items.size(), dry);
  const std::string action = matchedAction(c);
  const bool shared = action == "edit_sensors_shared" || action == "transfer_sensor";
  // Groups already read for this request, so that many sensors in one group cost a single query. A
  // group that was not found is kept as an empty optional and is not asked for again either.
  std::map<int64_t, std::optional<domain::SensorGroup>> groups;
  vxjson::JSONObject changedByUID = vxjson::JSONObject::New();

  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    // Items were parsed from this same array, so index i pairs each item with its raw object,
    // which tells which keys were sent. An element that is no object has no uid and does not get
    // past validRequest, so the dereference holds.
    const auto& sent = *(*bodies)[i].object_if();
    auto stored = db.GetSensorByUID(item.UID);
    if (!stored) {
      // An unknown sensor is the client's mistake, not the server's.
      if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Sensor not Found");
      logctl::Errorf("GetSensorByUID failed for uid=%v: %v", item.UID, stored.error());
      return replyInternal(c);
    }
    item.UpdatedBy = cc.Username();
    auto verdict = tc::checkSensorTenantID(cc, db, shared, item.UID, false);
    if (verdict.error) return replyHTTPError(c, *verdict.error);
    if (item.TenantID)
      if (auto refused = tc::checkUpdatedSensorTenantID(cc, *item.TenantID, verdict.tenant, action))
        return replyHTTPError(c, *refused);
    const int64_t targetGroup = item.GroupID.value_or(stored->GroupID.value_or(0));
    if (stored->BundleID && !stored->PolicyID && targetGroup != 0) {
      auto it = groups.find(targetGroup);
      if (it == groups.end()) {
        auto group = db.GetSensorGroupByID(targetGroup);
        if (!group) {
          logctl::Errorf("GetSensorGroupByID failed for groupID=%v: %v", targetGroup, group.error());
          return replyInternal(c);
        }
        it = groups.emplace(targetGroup, *group).first;
      }
      if (it->second && it->second->PolicyID) item.BundleID = 0;
    }
    SensorMeta meta;
    // The message names the sensor, since the client could not otherwise tell which item of its
    // list is not ready yet.
    if (util::Status reply; !readSensorMeta(
            c, item.UID,
            util::Sprintf("The initial query for sensor %v state is incomplete. Please try again later.", item.UID),
            meta, reply))
      return reply;
    const bool connected = isConnected(item.UID);
    auto desired = db.GetSensorDesiredConfig(stored->ID);
    if (!desired) {
      logctl::Errorf("Failed to query sensor config: %v", desired.error());
      return replyInternal(c);
    }
    auto last = db.GetSensorConfigurationBySensorID(stored->ID);
    if (!last) {
      logctl::Errorf("Failed to read sensor info for uid: %v : %v", item.UID, last.error());
      return replyInternal(c);
    }
    const vxjson::JSONObject old = last->Merge(*desired);
    auto checked = domain::filterConfig(&old, &item.Exceptions, *meta.md, meta.em.get(), true, false);
    if (!checked.rejected.empty())
      return httputil::DetailedHTTPMessage(c, 400, "Invalid configuration - " + checked.rejected.FmtPropNames(),
                                           checked.errors);
    // Stored as the single form stores them: converted to their types.
    item.Exceptions = checked.accepted;
    std::map<std::string, std::string> none;
    if (auto err = validateFiles(item.UID, none, item.Exceptions, true))
      return httputil::BadRequest(c, err->Message());
    // Set before the dry-run exit, so that a dry run also answers a definite status for each item.
    item.ConfigurationStatus = std::string(domain::ApplyStatusUnknown);
    if (dry) continue;
    if (sent.Contains("updates.auto")) {
      // As in the single form, the stored image update state is kept and only the setting itself
      // comes from the client.
      item.ImageUpdateStatus = stored->ImageUpdateStatus;
      item.ImageUpdateTrigger = stored->ImageUpdateTrigger;
      if (auto st = db.UpdateSensorUpdates(item); !st) {
        logctl::Errorf("Failed to update sensor updates: %v", st.error());
        return replyInternal(c);
      }
    }
    auto changed = db.UpdateSensor(item, sent.Contains("tags") ? domain::SensorTags::Replace : domain::SensorTags::Keep);
    if (!changed) {
      if (changed.error().Is(domain::ErrConflict))
        return httputil::Conflict(c, domain::UnwrapErrJoin(changed.error()).Message());
      logctl::Errorf("Failed to update sensor: %v", changed.error());
      return replyInternal(c);
    }
    if (!changed->empty())
      changedByUID.Set(item.UID, vxjson::JSONValue(domain::hidePasswords(*changed, *meta.md, meta.em.get())));
    // With a queue, the change is only announced here: success means the event was published, and
    // the reply does not wait for the sensor to be configured.
    if (auto* queue = api.services_.Queue) {
      auto event = pkg::queue::NewSensorApplyEvent(item.UID, cc);
      if (auto st = queue->Publish(*event, true); !st) {
        logctl::Errorf("unable to sync sensor apply %s: %v", item.UID, st.error());
        return replyInternal(c);
      }
    } else if (util::Status reply; !applyToSensor(c, item.UID, reply)) {
      // Without a job queue (beside one sensor) the change is applied at
      // once, as the single form applies it.
      return reply;
    }
    // Reached only after the item was stored and its apply published or done; a sensor that was
    // not connected keeps the unknown status.
    if (connected) item.ConfigurationStatus = "inprogress";
  }
  if (!changedByUID.empty()) b.AddDetail("updatedExceptions", vxjson::JSONValue(changedByUID));
  // The reply echoes the items, so the link credential is hidden in each of them first. This has
  // to wait until the loop is over, because UpdateSensor is given these same items.
  for (auto& item : items) hideLinkCredential(item);
  return ctx::ReplyRecordInOrder(c, 200, items);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSensorsBodies = Bodies().Add({
     {"addSensorCatalogInstance", SchemaOf<apiSensorCreate>, {{200, SchemaOf<apiSensorCreateResp>}}},
     {"deleteSensorCatalogInstance", nullptr, {{204, nullptr}}},
     {"deleteSensorCatalogInstanceRelationship", nullptr, {{204, nullptr}}},
     // The path gives the uid the record's rules require; they are checked
     // once it is filled in.
     {"updateSensorCatalogInstance", SchemaOf<domain::SensorCatalogItem>, {{200, SchemaOf<updateSensorReply>}}, {"uid"}},
     // Each item names its sensor: there the uid is required.
     {"updateSensorCatalogInstances", SchemaOf<std::vector<domain::SensorCatalogItem>>,
      {{200, SchemaOf<std::vector<domain::SensorCatalogItem>>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
