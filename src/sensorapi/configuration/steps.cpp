/*
 * Carries out the single steps that bring a sensor and its stored state into line. The sending
 * steps share one pattern: call the driver, treat a result without a response as a transport
 * failure, then take HTTP status 200 as success. Outcomes are recorded in the caller's
 * ApplyStatusProps, and most steps also return a Status, so a caller has to look at both. The last
 * two functions work on the database instead: they compare what the sensor runs with the last
 * known and the desired state and store the differences as exceptions.
 */
#include "sensorapi/configuration/steps.h"

#include "domain/defaultmeta.h"
#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"
#include "security/audit/builder.h"
#include "security/audit/logger.h"
#include "sensordb/sensordb.h"
#include "sensorapi/configuration/limits.h"

namespace tavrin::sensorapi::configuration {
namespace {

using sensordriver::Into;
using sensordriver::IntoOnError;
using sensordriver::URL;

// Used where a call brought no response; the driver may have left no error either, so there is a
// fixed text for that case.
std::string ErrorText(const sensordriver::CallResult& r) {
  return r.error ? r.error->Message() : std::string("no reply");
}

// The counterpart of ErrorText for the returned Status: it passes on the driver's own error where
// there is one.
util::Error TransportError(const sensordriver::CallResult& r) {
  return r.error ? *r.error : util::Error("no reply from the sensor");
}

// Picks the names whose switch equals on: from {a: true, b: false, c: true} it gives "a,c" for
// true and "b" for false. Without a match the result is empty, which updatePkgs relies on.
std::string JoinNames(const BoolMap& m, bool on) {
  std::string out;
  for (const auto& [name, v] : m)  // the map is in ascending byte order
    if (v == on) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Starts from a clone, or from an empty set if there are no base defaults, so the process-wide
// defaults are not the object being merged into. Sets that are null are skipped.
metadata::ConfigMetadataPtr PolicyCatalogue() {
  const domain::DefaultMeta& d = domain::Defaults();
  metadata::ConfigMetadataPtr out =
      d.PolicyMetadata ? d.PolicyMetadata->Clone() : std::make_shared<metadata::ConfigMetadata>();
  for (const auto& md : {d.SuricataPolicyMetadata, d.YaraPolicyMetadata, d.InputPolicyMetadata,
                         d.CABundlePolicyMetadata})
    if (md) out = out->Merge(md.get());
  return out;
}

}  // namespace

util::Status applyConfig(ConnectionProperties& c, const RemoteUserContext* ctx, ApplyStatusProps& status,
                         const JSONObject& changes) {
  // With nothing to change the sensor is not contacted and status stays as it is.
  if (changes.empty()) return util::Ok();
  logctl::Infof("%v", vxjson::Splat(changes, util::Sprintf("Applying %v configuration properties to sensor %v",
                                                           changes.size(), c.RemoteIdentity)));
  // A single property marked as needing a reboot sets the flag for the whole call. Keys the
  // metadata does not know, or a connection without metadata, leave it false.
  bool reboot = false;
  if (c.metadata)
    for (const auto& [key, value] : changes)
      if (const auto* p = c.metadata->Find(key); p && p->RequiresReboot) reboot = true;
  SensorErrorResponse err;
  auto r = c.driver->PutConfiguration(ctx, changes, reboot, IntoOnError(err));
  if (!r.response) {
    logctl::Warnf("Failed to send configuration sync command to %v:%v", c.RemoteIdentity, ErrorText(r));
    status.setFailed("Failed to synchronize configuration to sensor.");
    return util::Fail(TransportError(r));
  }
  const int code = r.response->StatusCode;
  logctl::Infof("Started configuration property application to sensor %v. httpResponse=%v", c.RemoteIdentity, code);
  // Held back until the end so that the failed fields and the description from the sensor's reply
  // still get into status.
  std::optional<util::Error> failure;
  if (code != 200) {
    logctl::Warnf("Status of sensor %v PutConfiguration: %v response: %s", c.RemoteIdentity, code, String(&err));
    const std::string text = "Failed to synchronize configuration to sensor. Response: " + PlainForm(err);
    status.setFailed(text);
    failure = util::Error(text);
  }
  status.AddFailedFields(err.Fields);
  if (!err.Description.empty()) {
    status.ConfigurationErrorMessage = err.Description;
    // The names are taken from the description text only when no failed fields are known by now;
    // fields the sensor listed itself take precedence.
    if (status.GetFailedFields().empty()) status.AddFailedFieldNames(parseConfigurationErrorFields(err.Description));
    status.ConfigurationDiagnostics = err.Diagnostics;
  }
  if (failure) return util::Fail(*failure);
  return util::Ok();
}

util::Status applyBundle(const RemoteUserContext* ctx, ConnectionProperties& c, SensorDriver& d,
                         const brobundle::Manager& bundles, domain::ConfigManagerRepo& db,
                         const domain::Bundle& bundle, ApplyStatusProps& status) {
  const std::string uid = d.RemoteIdentity();
  logctl::Infof("Applying bundle %v (%v) to sensor: %v", bundle.Name, bundle.ID, uid);
  // Opened before the sensor is called, so a bundle that cannot be read from disk fails without
  // any traffic.
  auto file = bundles.OpenFileStream(bundle.ID);
  if (!file) {
    const std::string msg = util::Sprintf(
        "Failed to open bundle %v from disk. Check the tavrin application logs for details.", bundle.Name);
    status.setFailed(msg);
    return util::Fail(util::Error(msg));
  }
  SensorErrorResponse err;
  auto r = d.PutFile(ctx, URL{"/api/bro/packages/bundle", ""}, "bundle", "filename", "tavrinProvided.bundle", *file,
                     Into(err));
  // From here on the outcome is collected in this variable and not returned at once, so that every
  // path reaches the Close at the end.
  util::Status result = util::Ok();
  if (!r.response) {
    logctl::Warnf("Failed to apply bundle to sensor %v, err: %v", uid, ErrorText(r));
    status.setFailed(util::Sprintf("Failed apply bundle '%v' to sensor.", bundle.Name));
    result = util::Fail(TransportError(r));
  } else {
    const int code = r.response->StatusCode;
    if (code != 200) {
      // Only 400 is reported as a verdict on the bundle itself; any other code is quoted with its
      // status text.
      const std::string reason =
          code == 400 ? util::Sprintf("The sensor reports that the bundle is invalid (%d)", code)
                      : util::Sprintf("Response status %v: %v", code, util::StatusText(code));
      logctl::Warnf("Failed to apply bundle to sensor %v: %v response: %s", uid, reason, String(&err));
      status.setFailedWithResponse(&err, util::Sprintf("Failed to apply bundle '%v'", bundle.Name),
                                   util::Sprintf("Failed to wait for bundle '%v' apply to finish. %v", bundle.Name,
                                                 reason));
      // The error is built from the message in status, so setFailedWithResponse has to run before
      // this line.
      result = util::Fail(util::Error(status.ConfigurationErrorMessage));
    }
    // Whatever the sensor answered, the bundle it now runs is its own
    // decision again in single-sensor mode.
    if (globals::SingleSensorMode())
      if (auto st = db.ClearBundleIsExplicitlyTavrinControlled(c.SensorDatabaseID); !st)
        logctl::Warnf("unable to update sensor: %v, err: %v", uid, st.error());
  }
  // A failing Close is logged and does not change the outcome of the upload.
  if (auto st = file->Close(); !st) logctl::Warnf("closing stream to sensor: %v, err: %v", uid, st.error());
  return result;
}

util::Status removeBundle(const RemoteUserContext* ctx, SensorDriver& d, domain::ConfigManagerRepo& db,
                          ApplyStatusProps& status) {
  const std::string uid = d.RemoteIdentity();
  logctl::Infof("Removing zeek bundle from sensor %v", uid);
  SensorErrorResponse err;
  auto r = d.DeleteURL(ctx, URL{"/api/bro/packages/bundle", ""}, IntoOnError(err));
  if (!r.response) {
    status.setFailed(util::Sprintf("Failed to remove bundle: %v", ErrorText(r)));
    logctl::Warnf("Failed to remove bundle on sensor: %v, err: %v", uid, ErrorText(r));
    return util::Fail(TransportError(r));
  }
  if (const int code = r.response->StatusCode; code != 200) {
    logctl::Warnf("delete bundle on sensor %q failed: status=%d response: %v", uid, code, String(&err));
    const std::string msg = util::Sprintf("Failed to remove bundle, status=%v", code);
    status.setFailedWithResponse(&err, msg, msg);
  }
  // Unlike in applyBundle, a database failure here is returned to the caller and not only logged.
  if (globals::SingleSensorMode()) {
    if (auto st = db.UnconfigureSensorDirectBundleByUID(uid); !st) {
      logctl::Errorf("unable to update sensor: %v, err: %v", uid, st.error());
      return st;
    }
  }
  return util::Ok();
}

// Has no return value, so a caller learns of a failure only through status. With fetch false it
// does nothing.
void importBundle(bool fetch, const std::string& tenant_id, SensorDriver& d, brobundle::Manager& bundles,
                  ApplyStatusProps& status) {
  if (!fetch) return;
  const std::string uid = d.RemoteIdentity();
  logctl::Infof("Syncing bundle from sensor: %v", uid);
  auto r = d.DownloadBroBundle(nullptr);
  // An error that comes with a 2xx response does not end the import here: the code goes on and
  // judges by whether a bundle arrived. An error with no response, or with a code such as 500,
  // does end it.
  if (r.error && (!r.response || r.response->StatusCode < 200 || r.response->StatusCode > 299)) {
    logctl::Warnf("Failed to download sensor bundle from sensor: %v, err: %v", uid, *r.error);
    status.setFailed(util::Sprintf("Failed to import bundle from sensor: %v", *r.error));
    return;
  }
  // Empty content counts as no bundle, so an empty file is not saved over an earlier import.
  if (r.value.Bundle && !r.value.Bundle->Content.empty()) {
    fileapi::StringReader content(r.value.Bundle->Content);
    // An empty tenant id is handed on as no tenant at all.
    const std::optional<std::string> tenant = tenant_id.empty() ? std::nullopt : std::optional(tenant_id);
    if (auto id = bundles.SaveOrUpdateImported(uid, tenant, content); !id) {
      logctl::Warnf("Failed to save imported bundle on sensor: %v, err: %v", uid, id.error());
      status.setFailed("Failed to persist bundle from sensor");
    }
    return;
  }
  // Reached when the download passed the check above but brought no content; the log shows 0 as
  // the code if there was no response.
  logctl::Warnf("The bro bundle download payload is missing a bundle file on sensor %v, %v - %+v", uid,
                r.response ? r.response->StatusCode : 0,
                util::Sprintf("{Message:%s Diagnostics:%s Bundle:<nil>}", r.value.Message, r.value.Diagnostics));
  status.setFailed("Failed to import bundle from sensor: no file");
}

// The bag's GeneratorID chooses the direction: a bag with one is posted to the sensor, a bag
// without one deletes the tenant bag there. Both calls use the same path, and their results are
// judged by the same code below.
util::Status applyTenantBag(const RemoteUserContext* ctx, SensorDriver& d, domain::TenantBag& bag,
                            ApplyStatusProps& status) {
  const std::string uid = d.RemoteIdentity();
  const bool applying = !bag.GeneratorID.empty();
  const std::string action = applying ? "applying" : "deleting";
  SensorErrorResponse err;
  sensordriver::CallResult r;
  if (applying) {
    logctl::Infof("Applying tenant bag %v to sensor: %v", bag.GeneratorID, uid);
    // The driver takes a JSON value as its body, so the bag's serialized text is parsed back into
    // one.
    auto text = bag.MarshalJSON();
    if (!text) return util::Fail(text.error());
    auto body = vxjson::Parse(*text);
    if (!body) return util::Fail(body.error());
    r = d.PostURL(ctx, URL{"/api/suricata/tenant", ""}, &*body, IntoOnError(err));
  } else {
    logctl::Infof("Deleting tenant bag from sensor: %v", uid);
    r = d.DeleteURL(ctx, URL{"/api/suricata/tenant", ""}, IntoOnError(err));
  }
  if (!r.response) {
    logctl::Warnf("failed %s tenantBag on sensor: %v, err: %v", action, uid, ErrorText(r));
    const std::string msg = util::Sprintf("%s tenant bag: %v", action, ErrorText(r));
    status.setFailedWithResponse(nullptr, msg, msg);
    // Wrapping with %w keeps the transport error as the cause behind the added text.
    return util::Fail(util::Errorf("%s tenant bag => %w", action, TransportError(r)));
  }
  const int code = r.response->StatusCode;
  if (code == 200) return util::Ok();
  logctl::Warnf("failed %s tenantBag on sensor: %v, status=%d response: %s", action, uid, code, String(&err));
  const std::string msg = util::Sprintf("Failed to %s tenant bag", action);
  status.setFailedWithResponse(&err, msg, msg);
  return util::Fail(util::Sprintf("%s tenant bag response: %d, %v", action, code, status.String()));
}

// Tries to switch all packages in one request and goes package by package only if the sensor
// answers 405. An empty delta sends nothing and succeeds.
util::Status updatePkgs(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                        const BoolMap& delta) {
  const std::string uid = d.RemoteIdentity();
  if (delta.empty()) {
    logctl::Debugf("Sensor %v. updatePkgs called with an empty delta", uid);
    return util::Ok();
  }
  // For {a: true, b: false, c: true} this gives load "a,c" and unload "b".
  const std::string load = JoinNames(delta, true), unload = JoinNames(delta, false);
  util::QueryValues q;
  // A side without names is left out of the query, so the sensor is not sent an empty load or
  // unload.
  if (!load.empty()) q["load"] = {load};
  if (!unload.empty()) q["unload"] = {unload};
  SensorErrorResponse err;
  // The switches travel in the query; the body is just an empty object.
  const vxjson::JSONValue body = JSONObject::New();
  auto r = d.PutURL(ctx, URL{"/api/bro/packages", util::EncodeQuery(q)}, &body, Into(err));
  const std::string context = "Failed to enable/disable packages";
  // Names both lists, because one request covers both and its failure does not tell here which
  // side caused it.
  const std::string message = util::Sprintf("Failed to enable:%v disable:%v", load, unload);
  if (!r.response) {
    logctl::Warnf("Failed to send bulk packages update command to sensor: %v, err: %v", uid, ErrorText(r));
    status.setFailedWithResponse(&err, context, message);
    return util::Fail(TransportError(r));
  }
  const int code = r.response->StatusCode;
  if (code == 200) {
    logctl::Debugf("Sensor %v. updatePkgs enable/disable SUCCESS", uid);
    return util::Ok();
  }
  // 405 means the method is not allowed on this path, so the same delta is sent as one request for
  // each package. The result of that run then becomes the result of this step.
  if (code == 405) {
    logctl::Debugf("Sensor %v. updatePkgs FALLING BACK to one at a time enable/disable", uid);
    auto st = enableDisablePackagesV17(d, ctx, status, delta);
    if (!st) logctl::Warnf("enableDisablePackagesV17 failed on sensor: %v, err: %v", uid, st.error());
    return st;
  }
  logctl::Warnf("Failed to enable/disable packages on sensor %v: status=%d, response: %s", uid, code, String(&err));
  status.setFailedWithResponse(&err, context, message);
  return util::Fail(util::Error(status.ConfigurationErrorMessage));
}

// Runs over the packages twice, first switching off and then on, so no package is enabled before
// the disabling pass is over. An error in the first pass keeps the second from starting.
util::Status enableDisablePackagesV17(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                                      const BoolMap& packages) {
  const std::string uid = d.RemoteIdentity();
  logctl::Debugf("Sensor %v. Disable packages start", uid);
  auto st = _enableDisablePackagesV17(d, ctx, status, packages, false);
  logctl::Debugf("Sensor %v. Disable packages end", uid);
  if (!st) return st;
  logctl::Debugf("Sensor %v. Enable packages start", uid);
  st = _enableDisablePackagesV17(d, ctx, status, packages, true);
  logctl::Debugf("Sensor %v. Enable packages end", uid);
  return st;
}

util::Status _enableDisablePackagesV17(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                                       const BoolMap& packages, bool enable) {
  // The connection is needed for its apply-requested flag; without one the packages are not
  // touched.
  auto c = GetConnProps(&d);
  if (!c) return util::Fail(util::Error("Not connected to remote endpoint"));
  for (const auto& [name, on] : packages) {
    // Checked before each package: an earlier failure in status or a newly requested apply ends
    // the run. That exit still returns Ok with the remaining packages unsent, so Ok alone does not
    // mean that all were switched.
    if (!status.Succeeded() || c->configurationApplyRequested.load()) break;
    if (on != enable) continue;
    if (auto st = _enableDisablePackage(d, ctx, status, name, on); !st) return st;
  }
  return util::Ok();
}

util::Status _enableDisablePackage(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                                   const std::string& name, bool enable) {
  const std::string uid = d.RemoteIdentity();
  const std::string verb = enable ? "enable" : "disable";
  logctl::Infof("(DE)Activating package %v on sensor: %v, enabled: %v", name, uid, enable);
  SensorErrorResponse err;
  const vxjson::JSONValue body = JSONObject::New();
  // Package "foo" being disabled becomes a PUT to /api/bro/packages/foo with the query
  // loaded=false.
  auto r = d.PutURL(ctx, URL{"/api/bro/packages/" + name, enable ? "loaded=true" : "loaded=false"}, &body, Into(err));
  const std::string msg = util::Sprintf("Failed to %s package '%v'", verb, name);
  if (!r.response) {
    logctl::Warnf("Failed to %v package %v on sensor: %v, err: %v", verb, name, uid, ErrorText(r));
    status.setFailed(msg);
    return util::Fail(TransportError(r));
  }
  if (const int code = r.response->StatusCode; code != 200) {
    // Has to precede the return below, which takes its text from the message in status.
    status.setFailedWithResponse(&err, msg, msg);
    logctl::Warnf("Failed to %v package %v on sensor: %v, status=%d response: %s", verb, name, uid, code,
                  String(&err));
    return util::Fail(util::Error(status.ConfigurationErrorMessage));
  }
  return util::Ok();
}

// Sends the text as an uploaded file under a fixed name. An empty text is sent in the same way;
// there is no separate call to remove the banner.
util::Status applyAuthBannerPreLogin(const RemoteUserContext* ctx, SensorDriver& d, const std::string& text,
                                     ApplyStatusProps& status) {
  const std::string uid = d.RemoteIdentity();
  logctl::Infof("Applying bannerText (%v) to sensor %v", text, uid);
  SensorErrorResponse err;
  fileapi::StringReader content(text);
  auto r = d.PutFile(ctx, URL{"/api/authentication/banner/pre-login", ""}, "file", "filename", "tavrinBanner.txt",
                     content, IntoOnError(err));
  if (!r.response) {
    logctl::Warnf("Failed to sync banner on sensor: %v, err: %v", uid, ErrorText(r));
    const std::string msg = util::Sprintf("Failed to sync banner: %v", ErrorText(r));
    status.setFailedWithResponse(nullptr, msg, msg);
    return util::Fail(TransportError(r));
  }
  if (const int code = r.response->StatusCode; code != 200) {
    logctl::Warnf("Failed to sync banner on sensor %v, status=%d response: %s", uid, code, String(&err));
    const std::string msg = util::Sprintf("Failed to sync banner, status=%d", code);
    status.setFailedWithResponse(&err, msg, msg);
    return util::Fail(util::Error(status.ConfigurationErrorMessage));
  }
  return util::Ok();
}

// Stores the live state under the user "SYSTEM". Package names are converted to their new form
// first, as in updatePkgExceptions, so that stored and live names can be compared.
util::Status replaceConfigurationInDatabase(domain::ConfigManagerRepo& db, const ConnectionProperties& c) {
  return db.ReplaceSensorConfigurationByID(c.SensorDatabaseID, "SYSTEM", c.LiveConfiguration,
                                           sensordb::PkgsToNewNames(c.livePkgs));
}

// Puts the whole status into the audit record, whether the sync succeeded or failed. The returned
// Status covers only turning it into JSON.
util::Status auditSensorConfigSync(const ApplyStatusProps& status) {
  auto context = vxjson::ToJSON(status);
  if (!context) return util::Fail(context.error());
  security::audit::RecordBuilder b;
  b.ActionType(security::audit::ActionType::SensorConfigSync)
      .Actor("TAVRIND")
      .Success(status.Succeeded())
      .AddDetail("apply_context", *context);
  // The shared logger logs its own write failures.
  security::audit::WriteShared(b.Build());
  return util::Ok();
}

// Keeps changes found on the sensor as exceptions. Suppose a property was last known as 2 and is
// now 3: that is drift, and it is recorded if the desired value is still 2, but not if 3 is
// desired too. Once the stored configuration equals the live one there is no drift, so this has to
// run before that copy is replaced.
void updateConfigExceptions(ConnectionProperties& c, domain::ConfigManagerRepo& db) {
  const metadata::ConfigMetadataPtr catalogue = PolicyCatalogue();
  const ExporterMetadataPtr exporters = db.GetPolicyExporterMeta();
  const JSONObject live = metadata::FilterByControllers(*catalogue, exporters.get(), c.LiveConfiguration,
                                                        JSONObject::New());
  auto last = db.GetSensorConfigurationBySensorID(c.SensorDatabaseID);
  if (!last) {
    logctl::Errorf("updateConfigExceptions failed to load last known: %v", last.error());
    return;
  }
  // Filtered with the same catalogue and exporter data as the live side; otherwise a property
  // dropped from one side only would look like a change.
  const JSONObject last_filtered = metadata::FilterByControllers(*catalogue, exporters.get(), *last, JSONObject::New());
  const JSONObject drift = last_filtered.Delta(live);
  if (drift.empty()) return;
  auto desired = DesiredConfigOf(c, db);
  if (!desired) {
    logctl::Errorf("updateConfigExceptions failed to load desired: %v", desired.error());
    return;
  }
  JSONObject::Rep kept;
  for (const auto& [key, value] : desired->Delta(drift)) {
    const metadata::ParamMetadata* p = catalogue->Find(key);
    // The catalogue decides for the keys it knows, the exporter metadata for the others. Without
    // either, a key counts as an ordinary property.
    const bool password =
        p ? p->CoreType == "Password" : (exporters && exporters->IsPassword(c.LiveConfiguration, key));
    // Passwords are left out here, before the log line, the database write and the audit record
    // below.
    if (!password) kept.emplace_back(key, value);
  }
  JSONObject exceptions = JSONObject::FromEntries(std::move(kept));
  // Checked after the filter, since the drift may have consisted of passwords alone or have
  // matched the desired values.
  if (exceptions.empty()) return;
  // Logs only the keys, so the values do not get into the log.
  logctl::Infof("Sensor %v. Invocation ID changed: updating exceptions: %v", c.RemoteIdentity,
                exceptions.SortedKeys());
  auto recorded = db.AddSensorConfigByUID(c.RemoteIdentity, "SYSTEM", exceptions);
  if (!recorded) {
    logctl::Errorf("updateConfigExceptions update failed: %v", recorded.error());
    return;
  }
  // Audits what the database call returned, and only after it succeeded.
  security::audit::SensorExceptionsUpdated(c.RemoteIdentity, "tavrin.invocation_id changed", *recorded);
}

// The package counterpart of updateConfigExceptions: a package last known as on, now off and still
// desired on is kept as an exception with the value off. Any failed load ends it with a log line
// and no change.
void updatePkgExceptions(ConnectionProperties& c, domain::ConfigManagerRepo& db) {
  auto last = db.GetLastKnownPkgs(c.SensorDatabaseID);
  if (!last) {
    logctl::Errorf("failed to load last known: %v", last.error());
    return;
  }
  // The live names are converted before the comparison, or a renamed package would show up as a
  // change.
  const BoolMap drift = last->Delta(sensordb::PkgsToNewNames(c.livePkgs), true);
  auto desired = db.GetSensorDesiredPkgs(c.SensorDatabaseID);
  if (!desired) {
    logctl::Errorf("failed to load desired: %v", desired.error());
    return;
  }
  const BoolMap exceptions = desired->Delta(drift, true);
  if (exceptions.empty()) return;
  logctl::Infof("Sensor %v. Invocation ID changed: updating packages: %v", c.RemoteIdentity, exceptions.List());
  // Returning on failure keeps the audit record from reporting exceptions that were not stored.
  if (auto st = db.PatchPkgExceptions(c.SensorDatabaseID, "SYSTEM", exceptions); !st) {
    logctl::Errorf("failed: %v", st.error());
    return;
  }
  JSONObject audit = JSONObject::New();
  for (const auto& [name, on] : exceptions) {
    // The audit record lists a package under its configuration key where it has one, and under its
    // own name otherwise.
    const std::string key = db.GetConfigForPackage(name);
    audit.Set(key.empty() ? name : key, on);
  }
  security::audit::SensorExceptionsUpdated(c.RemoteIdentity, "tavrin.invocation_id changed", audit);
}

}  // namespace tavrin::sensorapi::configuration
