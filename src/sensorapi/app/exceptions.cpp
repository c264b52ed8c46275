// One sensor's own values against its policy: configuration exceptions
// written through the sensor paths "/api/configuration" and
// "/api/configuration/exceptions", read, deleted, acknowledged and
// disavowed for one sensor or many; the forced recompute of a sensor's
// desired state; package switches through the proxy ("/api/bro/packages");
// and the two checks a configuration form runs before it saves (password
// candidate, proposed values).
//
// A change reaches the sensor through the configuration manager's apply,
// which these handlers start and never wait for; a connected sensor's reply
// is 202 with the sync-status "Location" the client then follows.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/configfilter.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/metadata/exporter.h"
#include "lib/sql/sql.h"
#include "lib/util/text.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/redact.h"
#include "security/audit/builder.h"
#include "security/authz/password.h"
#include "sensorapi/app/checkbodies.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/app/sensorwrites.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensorapi::app {

namespace {

namespace tc = tenant_check;
namespace cfg = sensorapi::configuration;
using audit_type = security::audit::ActionType;
using vxjson::JSONObject;
using vxjson::JSONValue;

constexpr std::string_view kSensorNotFound = "Sensor not Found";
constexpr std::string_view kAsExceptions =
    "The configuration change will be applied to the sensor as exceptions where applicable";
constexpr std::string_view kToSensor = "The configuration change will be applied to the sensor";

// The one reply body of a configuration change.
util::Status replyMessage(webctx::Context& c, int status, std::string_view message) {
  return replyRecord(c, status, messageReply{std::string(message)});
}

// A tenant refusal, with 404 answered in this handler's own words when
// given.
util::Status refuseTenant(webctx::Context& c, const webctx::HTTPError& err, std::string_view notFound = {}) {
  // With notFound left empty the error goes out as the tenant check gave it. Codes other than 404
  // do so in either case.
  if (err.Code() == 404 && !notFound.empty()) return httputil::NotFound(c, notFound);
  return replyHTTPError(c, err);
}

// The keys of a body that sorts them into lists, joined as the log lines
// show them.
std::string joinKeys(const std::vector<std::string>& keys) { return vxjson::Join(keys, ","); }

}  // namespace

// Throws where the handlers around it return a status, so callers can use the reference at once.
// Call it before anything is stored, so that a missing record stops the request with nothing
// changed.
security::audit::RecordBuilder& auditRecordOf(webctx::Context& c) {
  // Every changing route is audited; a route without a record is a set-up
  // fault, answered by the recovery middleware.
  auto* b = security::audit::RecordBuilderOf(c);
  if (!b) throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage));
  return *b;
}

// Returns the apply status as text, or nullopt with reply filled as a 500, which the caller must
// then return. On success reply is left untouched. Callers store their change first, so a 500 from
// here means stored but not applied.
std::optional<std::string> SensorAPI::Impl::applyForStatus(webctx::Context& c, const std::string& uid,
                                                            util::Status& reply) {
  auto* applier = api.services_.ConfigManager;
  if (!applier) {
    // Stored, but nothing can take it to the sensor: said so, not shown as
    // a success.
    logctl::Errorf("Failed to apply configuration: no configuration manager applies changes on this server");
    reply = replyInternal(c);
    return std::nullopt;
  }
  auto status = applier->ApplyConfigurationToSensor(customContext(c), uid);
  if (!status) {
    logctl::Errorf("Failed to apply configuration: %v", status.error());
    reply = replyInternal(c);
    return std::nullopt;
  }
  return std::string(*status);
}

// ---- configuration exceptions --------------------------------------------------------

util::Status SensorAPI::Impl::addSensorExceptions(webctx::Context& c) {
  // The order matters: body, tenant, metadata, values, exporter filters and files are all checked
  // before UpdateSensor, the first write, so a refusal leaves the stored exceptions as they were.
  // Only then come the apply, the pending data and the "Location".
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto& b = auditRecordOf(c);
  // Action and UID are set before the body is read, so the audit record of a refused request
  // carries them too.
  b.ActionType(audit_type::ExceptionUpdate);
  const std::string uid = sensorUID(c);
  b.AddDetail("UID", JSONValue(uid));

  auto raw = bindJSONValue(c);
  // Null both for a body that does not parse and for one that is no object, such as a list. Only
  // the first has an error to pass on. The pointer leads into raw, so raw must stay alive and
  // unchanged while body is used.
  const JSONObject* body = raw ? raw->object_if() : nullptr;
  if (!body) {
    logctl::Warnf("Failed to deserialize request data: %v", raw ? util::Error("not an object") : raw.error());
    return raw ? refuseBody(c) : refuseBody(c, raw.error());
  }
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", uid, false);
  if (verdict.error) return refuseTenant(c, *verdict.error, kSensorNotFound);
  auto id = db.GetSensorID(uid);
  if (!id) {
    logctl::Errorf("Failed to query sensor ID: %v", id.error());
    return replyInternal(c);
  }
  SensorMeta meta;
  if (util::Status reply; !readSensorMeta(c, uid, kInitialQuery, meta, reply)) return reply;
  // md and em lead into meta, which has to live until the last check that uses them.
  const metadata::ConfigMetadata& md = *meta.md;
  const metadata::ExporterMetadata* em = meta.em.get();
  auto desired = db.GetSensorDesiredConfig(*id);
  if (!desired) {
    logctl::Errorf("Failed to query sensor desired config: %v", desired.error());
    return replyInternal(c);
  }

  // One rejected key refuses the whole request. Of five values with one rejected, none is stored,
  // and the 400 names that one and carries the reasons.
  auto checked = domain::filterConfig(&*desired, body, md, em, true, false);
  if (!checked.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid configuration - " + checked.rejected.FmtPropNames(),
                                         checked.errors);
  domain::SensorCatalogItem item;
  item.UID = uid;
  item.TenantID = verdict.tenant;
  item.UpdatedBy = cc.Username();
  item.Exceptions = checked.accepted;
  // Works on the accepted exceptions, so it has to follow filterConfig. Its two failures differ:
  // error is a fault on the server and is answered 500, while rejected names filters the client
  // must correct and is answered 400.
  auto reconciled = reconcileExporterFilters(item.Exceptions, item.FilterExceptions, verdict.tenant, *desired, md, em);
  if (reconciled.error) {
    logctl::Errorf("Failed to reconcileSensorExporterFilters: %v", *reconciled.error);
    return replyInternal(c);
  }
  if (!reconciled.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid filter exceptions - " + reconciled.rejected.FmtPropNames(),
                                         reconciled.reasons);
  std::map<std::string, std::string> none;
  if (auto err = validateFiles(uid, none, item.Exceptions, true)) return httputil::BadRequest(c, err->Message());

  // A dry run has passed the same checks as a real change by now. It skips the store, the apply,
  // the pending data and the "Location".
  const bool dry = getDryRunSetting(c);
  // Stays 200 for a dry run and for a sensor without a connection. Only a stored change to a
  // connected sensor makes it 202.
  int status = 200;
  if (!dry) {
    auto changed = db.UpdateSensor(item, domain::SensorTags::Keep);
    if (!changed) {
      logctl::Errorf("Failed to add sensor exceptions: %v", changed.error());
      return replyInternal(c);
    }
    // The record shows what the database reports as changed, not what was sent, and gets no such
    // detail when nothing changed. The apply below runs in both cases, so sending the same values
    // again starts another apply.
    if (!changed->empty()) b.AddDetail("updatedExceptions", JSONValue(vxjson::FilterBodyObj(*changed)));
    if (util::Status reply; !applyForStatus(c, uid, reply)) return reply;
    // A dry run leaves the pending data of the last real change alone: a
    // sync status must never show values that were not stored.
    if (auto props = connectionOf(uid)) {
      {
        // What the sync status shows readers: the values as sent, a
        // password only as set or not.
        JSONObject pending = domain::hidePasswords(*body, md, em);
        // The copy with hidden passwords is made before the lock is taken, and the block ends
        // right after the move. The exclusive lock is thus held for a single assignment and barely
        // delays others who need these properties.
        std::unique_lock lock(props->Lock);
        props->RequestDataExceptions = std::move(pending);
      }
      c.ResponseHeaders().Set("Location", proxy->syncStatusURL(c, uid));
      status = 202;
    }
  }
  // One handler serves two paths. A URI ending in "/configuration" gets the header, because its
  // caller may not expect the values to become exceptions; one ending in
  // "/configuration/exceptions" does not match. This stands outside the dry-run block, so a dry
  // run gets the header as well.
  if (!body->empty() && c.RequestURI().ends_with("/configuration")) {
    const auto policies = db.GetSensorPolicyIDs(uid);
    // An ID of 0 means no such policy. With group policy 0 and global policy 7 the sensor is
    // governed and the values are announced as exceptions; with both 0 they are announced as going
    // to the sensor.
    const bool governed = policies.GroupPolicyID != 0 || policies.GlobalPolicyID != 0;
    c.ResponseHeaders().Set("X-Info-Message", std::string(governed ? kAsExceptions : kToSensor));
  }
  return replyMessage(c, status, "ok");
}

util::Status SensorAPI::Impl::getSensorExceptions(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const std::string uid = sensorUID(c);
  if (auto v = tc::checkSensorTenantID(cc, db, false, uid, true); v.error) return replyHTTPError(c, *v.error);
  auto md = db.GetSensorMetadata(uid);
  // Three cases are told apart: a known sensor whose metadata has not arrived yet is answered 503,
  // an unknown sensor 404, and other failures 500.
  if (!md) {
    if (md.error().Is(domain::ErrNoMetadata)) return httputil::HTTPMessage(c, 503, kInitialQuery);
    if (md.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, kSensorNotFound);
    logctl::Errorf("Failed to query sensor metadata: %v", md.error());
    return replyInternal(c);
  }
  auto em = db.GetSensorExporterMeta(uid);
  if (!em) {
    logctl::Errorf("Failed to query sensor exporter metadata: %v", em.error());
    return replyInternal(c);
  }
  // A missing desired configuration does not stop the reply. The failure is logged, the filter
  // below gets a null pointer instead, and the exceptions can still be listed.
  std::optional<JSONObject> desired;
  if (auto d = db.GetSensorDesiredConfigByUID(uid))
    desired = std::move(*d);
  else
    logctl::Errorf("Failed to get sensor desired config for %q while fetching exceptions: %v", uid, d.error());
  auto exceptions = db.GetSensorExceptionsByUID(uid);
  if (!exceptions) {
    logctl::Errorf("Failed to query sensor exceptions: %v", exceptions.error());
    return replyInternal(c);
  }
  // Both halves are merged again for the reply, so an exception that the metadata rejects is still
  // shown to the client and does not silently vanish from the list.
  auto sorted = domain::FilterFetchConfig(desired ? &*desired : nullptr, &*exceptions, **md, em->get());
  return replyJSON(c, 200, JSONValue(sorted.accepted.Merge(sorted.rejected)));
}

util::Status SensorAPI::Impl::forceUpdateSensorDesiredState(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  // A recompute is a configuration sync, not the login the record would
  // otherwise keep.
  auditRecordOf(c).ActionType(audit_type::SensorConfigSync);
  const std::string uid = sensorUID(c);
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", uid, false);
  if (verdict.error) return refuseTenant(c, *verdict.error, kSensorNotFound);
  if (auto st = db.UpdateSensorDesiredState(uid, cc.Username()); !st) {
    logctl::Errorf("Failed to update sensor desired state: %v", st.error());
    return replyInternal(c);
  }
  // The reply is a 200 with the apply status as its message even when the sensor is connected.
  // Unlike addSensorExceptions, this handler sends no "Location" and stores no pending data.
  util::Status reply;
  auto status = applyForStatus(c, uid, reply);
  if (!status) return reply;
  return replyMessage(c, 200, *status);
}

namespace {

// The values serve as indexes into the table in rowOf. A new operation needs its row at the same
// position, a case in storeOp and its own log text in the two handlers.
enum class ExceptionOp { Delete, Acknowledge, Disavow };

// What differs between the operations apart from the database call, so that the single and the
// bulk handler share one flow for all three.
struct ExceptionOpRow {
  audit_type type;
  bool notFoundAsSensor;  // a tenant 404 answered "Sensor not Found"
  // Set for Delete alone, which changes the values the sensor should run with. Acknowledging or
  // disavowing is only stored, so there is nothing to take to the sensor.
  bool apply;
};

// The index is not checked, so op must be one of the three enumerators. Acknowledge is 1 and picks
// the second row: audited as ExceptionAcknowledgedUpdate, tenant errors passed on unchanged, no
// apply. The table is static, so the returned reference stays valid.
const ExceptionOpRow& rowOf(ExceptionOp op) {
  static const ExceptionOpRow rows[] = {
      {audit_type::ExceptionDelete, true, true},
      {audit_type::ExceptionAcknowledgedUpdate, false, false},
      {audit_type::ExceptionAcknowledgedDelete, false, false},
  };
  return rows[static_cast<int>(op)];
}

util::Status storeOp(domain::DBRepo& db, ExceptionOp op, const std::string& uid, const std::string& user,
                     const std::vector<std::string>& keys) {
  switch (op) {
    case ExceptionOp::Delete:
      return db.DeleteExceptionsByUID(uid, user, keys);
    case ExceptionOp::Acknowledge:
      return db.AcknowledgeExceptionsByUID(uid, user, keys);
    case ExceptionOp::Disavow:
      return db.UnacknowledgeExceptionsByUID(uid, user, keys);
  }
  return util::Ok();
}

}  // namespace

util::Status SensorAPI::Impl::sensorExceptionsOp(webctx::Context& c, int which) {
  // The operation arrives as an int because ExceptionOp is local to this source file and the class
  // declaration cannot name it. BindSensorWriteHandlers makes the int from an enumerator, which
  // keeps the cast in range.
  const auto op = static_cast<ExceptionOp>(which);
  const auto& row = rowOf(op);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auditRecordOf(c).ActionType(row.type);
  const std::string uid = sensorUID(c);
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", uid, false);
  if (verdict.error) return refuseTenant(c, *verdict.error, row.notFoundAsSensor ? kSensorNotFound : "");
  std::vector<std::string> keys;
  if (util::Status reply; !decodeBody(c, keys, reply)) return reply;
  // A dry run has had its tenant and body checked and then gets the same 204 as a real change.
  if (!getDryRunSetting(c)) {
    if (auto st = storeOp(db, op, uid, cc.Username(), keys); !st) {
      switch (op) {
        case ExceptionOp::Delete:
          logctl::Errorf("Failed to delete sensor exceptions '%v': %v", joinKeys(keys), st.error());
          break;
        case ExceptionOp::Acknowledge:
          logctl::Errorf("Failed to acknowledge sensor %v exceptions '%v': %v", uid, joinKeys(keys), st.error());
          break;
        case ExceptionOp::Disavow:
          logctl::Errorf("Failed to rescind sensor %v exception acknowledgements '%v': %v", uid, joinKeys(keys),
                         st.error());
          break;
      }
      return replyInternal(c);
    }
    // Comes after the store, so a failed apply is answered 500 although the exceptions are already
    // deleted. The status of a successful apply is dropped, since a 204 has no body for it.
    if (row.apply)
      if (util::Status reply; !applyForStatus(c, uid, reply)) return reply;
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::bulkExceptionsOp(webctx::Context& c, int which) {
  const auto op = static_cast<ExceptionOp>(which);
  const auto& row = rowOf(op);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auditRecordOf(c).ActionType(row.type);
  std::map<std::string, std::vector<std::string>> body;
  if (util::Status reply; !decodeBody(c, body, reply)) return reply;
  // Answered before the sensors are looked at, unlike in sensorExceptionsOp. A 204 to a bulk dry
  // run therefore says only that the body could be decoded.
  if (getDryRunSetting(c)) return c.NoContent(204);
  // Used in the log lines only.
  const std::string_view name = op == ExceptionOp::Delete        ? "deleteBulkExceptions"
                                : op == ExceptionOp::Acknowledge ? "bulkAcknowledgeExceptions"
                                                                 : "bulkDisavowExceptions";
  const bool shared = matchedAction(c) == "edit_sensors_shared";

  // Phase one: every sensor checked before any is changed. A sensor named
  // under many keys is checked once.
  std::map<std::string, std::vector<std::string>> keysOf;
  std::set<std::string> skipped;
  // Turns the body round, from sensors per key to keys per sensor: {"a": ["s1", "s2"], "b":
  // ["s1"]} becomes s1 with a and b, and s2 with a. Each sensor then needs one store and at most
  // one apply, however many keys name it.
  for (const auto& [key, uids] : body) {
    for (const auto& uid : uids) {
      // Sensors that were not found are remembered, so each is checked and logged once. An entry
      // in keysOf marks the opposite case, a sensor that has already passed.
      if (skipped.contains(uid)) continue;
      if (!keysOf.contains(uid)) {
        auto v = tc::checkSensorTenantID(cc, db, shared, uid, false);
        if (v.error) {
          // Only a 404 is forgiven. Another refusal ends the whole request, and since nothing has
          // been stored in this phase, no sensor is left changed.
          if (v.error->Code() != 404) return replyHTTPError(c, *v.error);
          logctl::Infof("Sensor %q not found in %v, ignored", uid, name);
          skipped.insert(uid);
          continue;
        }
      }
      // Repeats are kept: a sensor listed twice under one key gets that key twice in its list.
      keysOf[uid].push_back(key);
    }
  }
  // Phase two: stored sensor by sensor; a failure leaves the ones before
  // it changed.
  for (const auto& [uid, keys] : keysOf) {
    if (auto st = storeOp(db, op, uid, cc.Username(), keys); !st) {
      // A sensor may have no row to disavow, or may have gone since the first phase. That is
      // skipped for Disavow alone; for the other two operations the same error ends the request
      // with a 500.
      if (op == ExceptionOp::Disavow && st.error().Is(sql::ErrNoRows)) {
        logctl::Infof("Sensor %q not found in %v, ignored", uid, name);
        continue;
      }
      if (op == ExceptionOp::Acknowledge)
        logctl::Errorf("Failed to acknowledge sensor %q exceptions '%v': %v", uid, joinKeys(keys), st.error());
      else
        logctl::Errorf("Failed to revert sensor %q exceptions '%v': %v", uid, joinKeys(keys), st.error());
      return replyInternal(c);
    }
    if (row.apply) {
      auto* applier = api.services_.ConfigManager;
      // A missing configuration manager is turned into a failed result, so that one branch logs
      // and answers both cases. Sensors are applied one after another, each right after its own
      // store.
      auto applied = applier ? applier->ApplyConfigurationToSensor(cc, uid)
                             : util::Result<domain::ConfigurationApplyStatus>(util::Fail("no configuration manager"));
      if (!applied) {
        logctl::Errorf("Failed to apply sensor %q configuration: %v", uid, applied.error());
        return replyInternal(c);
      }
    }
  }
  return c.NoContent(204);
}

// ---- package switches through the proxy ----------------------------------------------

namespace {

// A list query parameter: split at every ","; absent or empty: none.
std::vector<std::string> listParam(const webctx::Context& c, std::string_view name) {
  // Empty pieces are kept and names are not trimmed: "a,,b" gives "a", "" and "b".
  const std::string text = c.QueryParam(name);
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t at = 0;
  for (;;) {
    // The last piece has no comma after it, so npos takes the rest of the text and ends the loop.
    // After a trailing comma, at equals text.size(), which substr allows, and the last piece is
    // empty.
    const size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

// Collects the names a package switch may use. Each known package counts under its full name and
// under what follows each colon: "x:y:z" also gives "y:z" and "z". "vantrel:x" gives only itself,
// and so does a name without a colon. Whether the package is loaded plays no part.
std::set<std::string> KnownPackageNames(const vxjson::BoolMap& lastKnown) {
  std::set<std::string> known;
  for (const auto& [name, on] : sensordb::PkgsToNewNames(lastKnown)) {
    known.insert(name);
    // The maker's own packages are named in full only.
    if (name.starts_with("vantrel:") || name.find(':') == std::string::npos) continue;
    for (size_t at = name.find(':'); at != std::string::npos; at = name.find(':', at + 1))
      known.insert(name.substr(at + 1));
  }
  return known;
}

// Bound as a proxy intercept, so the sensor's record arrives already looked up. The switches are
// stored as package exceptions and reach the sensor through the apply. Tenant, names and dry run
// are settled before the first write.
util::Status SensorAPI::Impl::updateSensorPackageExceptions(webctx::Context& c, domain::SensorCatalogItem& sensor) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  logctl::Debugf("SensorAPI.updateSensorPackageExceptions");
  auto& b = auditRecordOf(c);
  b.ActionType(audit_type::SensorCatalogUpdate);
  b.AddDetail("UID", JSONValue(sensor.UID));
  const auto load = listParam(c, "load");
  const auto unload = listParam(c, "unload");
  logctl::Debugf("updateSensorPackageExceptions sensor:%v loadPkgs:%v unloadPkgs:%v", sensor.UID, joinKeys(load),
                 joinKeys(unload));
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", sensor.UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  // Placed after the tenant check, so a caller without access to the sensor gets the refusal and
  // not an "ok". Without names there is nothing to store or apply.
  if (load.empty() && unload.empty()) return replyMessage(c, 200, "ok");

  // Unload wins over load for a name in both lists.
  vxjson::BoolMap switches;
  // The order of the two loops makes the rule: load=a,b with unload=b ends as a on and b off.
  for (const auto& n : load) switches.Set(n, true);
  for (const auto& n : unload) switches.Set(n, false);
  domain::SensorCatalogItem item;
  item.UID = sensor.UID;
  item.UpdatedBy = cc.Username();
  // KnownPackageNames puts the sensor's own list through the same renaming, so a switch sent under
  // an old name is compared, and stored, under the new one.
  item.PkgExceptions = sensordb::PkgsToNewNames(switches);

  auto lastKnown = db.GetLastKnownPkgs(sensor.ID);
  if (!lastKnown) {
    logctl::Errorf("Failed to query sensor last known packages: %v", lastKnown.error());
    return replyInternal(c);
  }
  // The list is built only when debug logging is on.
  if (logctl::Enabled(logctl::Level::DEBUG)) {
    std::vector<std::string> names;
    for (const auto& [name, on] : *lastKnown) names.push_back(name + (on ? ":loaded" : ":unloaded"));
    logctl::Debugf("lastKnownPkgs: %v", joinKeys(names));
  }
  const auto known = KnownPackageNames(*lastKnown);
  std::vector<std::string> unknown;
  for (const auto& [name, on] : item.PkgExceptions)
    if (!known.contains(name)) unknown.push_back(name);
  // One unknown name refuses the whole request, the valid ones included. Sorting gives the message
  // a fixed order.
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    const std::string names = joinKeys(unknown);
    logctl::Debugf("These packages are new and were not valid with the previous configuration: %v", names);
    return httputil::BadRequest(c, "Unknown package(s) - " + names);
  }
  // Comes after the check for unknown names, so a dry run reports those like a real change.
  if (getDryRunSetting(c)) return replyMessage(c, 200, "ok");
  if (auto changed = db.UpdateSensor(item, domain::SensorTags::Keep); !changed) {
    logctl::Errorf("Failed to update sensor: %v", changed.error());
    return replyInternal(c);
  }
  util::Status reply;
  auto status = applyForStatus(c, sensor.UID, reply);
  if (!status) return reply;
  // Only an apply still in progress gives the client something to follow, hence the 202 and the
  // "Location". Another status is final for this request and goes out as the message of a 200.
  if (*status == cfg::ApplyStatusInProgress) {
    c.ResponseHeaders().Set("Location", proxy->syncStatusURL(c, sensor.UID));
    c.ResponseHeaders().Set("X-Info-Message", "The configuration change is being applied to the sensor");
    return replyMessage(c, 202, *status);
  }
  return replyMessage(c, 200, *status);
}

// ---- checks before saving ------------------------------------------------------------

util::Status SensorAPI::Impl::sensorPwCheck(webctx::Context& c) {
  // Stores nothing. The sensor's record is needed first, because the tenant check takes its UID
  // and the password history goes by its numeric ID.
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const std::string uid = sensorUID(c);
  auto sensor = db.GetSensorByUID(uid);
  if (!sensor) {
    logctl::Errorf("Failed to query database: %v", sensor.error());
    if (sensor.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Not Found");
    return replyInternal(c);
  }
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", sensor->UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  pwCheckParms req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  // The framework's error handler answers each refusal with its own status.
  if (auto st = security::authz::ValidatePassword(req.Password); !st) return st;
  // Asked last, so the database is only consulted for a candidate that already meets the general
  // password rules. The history is kept per sensor and parameter, hence both the ID and PropName.
  if (auto st = db.CheckSensorPwHistory(sensor->ID, req.PropName, req.Password); !st) return st;
  return c.NoContent(200);
}

// Gives a form the refusals it would meet on saving: filterConfig gets the same flags here as in
// addSensorExceptions. The exporter filter and file checks of that handler are not run, so an
// answer without errors does not promise that the save will succeed.
util::Status SensorAPI::Impl::postSensorValidation(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  const std::string uid = sensorUID(c);
  cfgValidationRequest req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  auto sensor = db.GetSensorByUID(uid);
  if (!sensor) {
    if (sensor.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Not Found");
    logctl::Errorf("Failed to query database: %v", sensor.error());
    return replyInternal(c);
  }
  auto verdict = tc::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", sensor->UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  // A sensor whose first poll has not completed cannot be checked yet: the
  // client is told to retry, as a configuration write tells it.
  SensorMeta meta;
  if (util::Status reply; !readSensorMeta(c, sensor->UID, kInitialQuery, meta, reply)) return reply;
  auto desired = db.GetSensorDesiredConfig(sensor->ID);
  if (!desired) {
    logctl::Errorf("Failed to query sensor config: %v", desired.error());
    return replyInternal(c);
  }
  // The accepted values are dropped and only the texts in errors are sent. Refused values are the
  // result the client asked for, so the status is 200 with or without them.
  auto checked = domain::filterConfig(&*desired, &req.Config, *meta.md, meta.em.get(), true, false);
  return ctx::ReplyRecordInOrder(c, 200, cfgValidationResponse{checked.errors});
}

// Fills the handler table and the proxy's intercept table by name. The proxy must exist before
// this runs, because intercept writes into it. The stored functions keep a plain pointer to this
// object, so they must not be called after it is gone.
void SensorAPI::Impl::BindSensorWriteHandlers() {
  auto bind = [this](std::string name, util::Status (Impl::*f)(webctx::Context&)) {
    handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
  };
  // Lets one method serve three names. The operation is captured by value, so it stays valid after
  // this function has returned.
  auto bindOp = [this](std::string name, util::Status (Impl::*f)(webctx::Context&, int), ExceptionOp op) {
    handlers[std::move(name)] = [this, f, op](webctx::Context& c) { return (this->*f)(c, static_cast<int>(op)); };
  };
  bind("getSensorExceptions", &Impl::getSensorExceptions);
  bind("addSensorExceptions", &Impl::addSensorExceptions);
  bind("forceUpdateSensorDesiredState", &Impl::forceUpdateSensorDesiredState);
  bindOp("deleteSensorExceptions", &Impl::sensorExceptionsOp, ExceptionOp::Delete);
  bindOp("acknowledgeSensorExceptions", &Impl::sensorExceptionsOp, ExceptionOp::Acknowledge);
  bindOp("disavowSensorExceptions", &Impl::sensorExceptionsOp, ExceptionOp::Disavow);
  bindOp("bulkDeleteExceptions", &Impl::bulkExceptionsOp, ExceptionOp::Delete);
  bindOp("bulkAcknowledgeExceptions", &Impl::bulkExceptionsOp, ExceptionOp::Acknowledge);
  bindOp("bulkDisavowExceptions", &Impl::bulkExceptionsOp, ExceptionOp::Disavow);
  bind("sensorPwCheck", &Impl::sensorPwCheck);
  bind("postSensorValidation", &Impl::postSensorValidation);
  bind("uploadFile", &Impl::uploadFile);
  // The proxy's intercepts reach this object, which outlives the proxy.
  auto intercept = [this](std::string name, util::Status (Impl::*f)(webctx::Context&, domain::SensorCatalogItem&)) {
    proxy->intercepts[std::move(name)] = [this, f](webctx::Context& c, domain::SensorCatalogItem& s) {
      return (this->*f)(c, s);
    };
  };
  intercept("updateSensorPackageExceptions", &Impl::updateSensorPackageExceptions);
  BindBundleHandlers();
  BindSensorFileHandlers();
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kExceptionsBodies = Bodies().Add({
     {"deleteSensorExceptions", SchemaOf<std::vector<std::string>>, {{204, nullptr}}},
     {"acknowledgeSensorExceptions", SchemaOf<std::vector<std::string>>, {{204, nullptr}}},
     {"disavowSensorExceptions", SchemaOf<std::vector<std::string>>, {{204, nullptr}}},
     {"bulkDeleteExceptions", SchemaOf<std::map<std::string, std::vector<std::string>>>, {{204, nullptr}}},
     {"bulkAcknowledgeExceptions", SchemaOf<std::map<std::string, std::vector<std::string>>>, {{204, nullptr}}},
     {"bulkDisavowExceptions", SchemaOf<std::map<std::string, std::vector<std::string>>>, {{204, nullptr}}},
     {"sensorPwCheck", SchemaOf<pwCheckParms>, {{200, nullptr}}},
     // The exceptions by configuration key, each with its value.
     {"addSensorExceptions", SchemaOf<std::map<std::string, JSONValue>>,
      {{200, SchemaOf<messageReply>}, {202, SchemaOf<messageReply>}}},
     {"getSensorExceptions", nullptr, {{200, SchemaOf<std::map<std::string, JSONValue>>}}},
     {.handler = "forceUpdateSensorDesiredState", .replies = {{200, SchemaOf<messageReply>}}, .bodiless = true},
     {"postSensorValidation", SchemaOf<cfgValidationRequest>, {{200, SchemaOf<cfgValidationResponse>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
