// Policy changes: creation, copy and the policy made from a sensor; the
// full and the configuration-only update, handed to the sensors as one
// policy-update job; deletion; and the two checks the policy editor calls
// before saving (a candidate password, a configuration).
#include <filesystem>
#include <sstream>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/configfilter.h"
#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "domain/queue.h"
#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/httputil/httputil.h"
#include "lib/metadata/exporter.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/describe.h"
#include "pkg/queue/events.h"
#include "security/audit/builder.h"
#include "security/authz/password.h"
#include "sensorapi/app/checkbodies.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/policyview.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "config/blocks.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
using audit_type = security::audit::ActionType;

namespace {

// A Sprintf pattern with one %s for the name. It serves the lookup before an insert and also the
// conflicts AddPolicy reports for a copy or a policy made from a sensor, so a client reads the
// same text whichever of the two found the clash.
constexpr std::string_view kPolicyNameUsed = "A policy with name %s already exists";
// Both updates answer 403 with this text when the stored policy is the global one and the request
// was matched to another action than edit_global_policy.
constexpr std::string_view kGlobalPolicyRefused = "Only authorized users can edit the current global policy";
// The package switch a policy made from a sensor never carries: the
// packet-capture package follows the sensor's own hardware.
constexpr std::string_view kZPCAPPackage = "vantrel:zorpapcap";

// The metadata is dereferenced without a check, so the defaults must hold a policy metadata before
// a handler here runs. Creation, both updates, the copy from a sensor and the validation share it
// and so judge properties by one set of definitions.
const metadata::ConfigMetadata& ChangeMeta() { return *domain::Defaults().PolicyMetadata; }

// Sets the action on the request's audit record and does nothing when the request has none. The
// handlers call it ahead of their checks, so a request refused later already carries its action
// type.
void SetPolicyAction(webctx::Context& c, audit_type t) {
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(t);
}

// The body of a copy request. The name must be given because policy names are unique over all
// tenants, so a copy cannot take over its source's name.
struct copyPolicyParms {
  std::string Name;
  std::optional<std::string> TenantID;
  std::optional<std::string> Description;
  template <class R = copyPolicyParms>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &R::Name), Field("tenantID", &R::TenantID),
                          Field("description", &R::Description));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"name", "The copy's name", "Branch offices (copy)"},
                         {"tenantID", "The organisation the copy belongs to; the session's when absent", "default"},
                         {"description", "The copy's description", "Copied for the new branches"}});
  }
  template <class R = copyPolicyParms>
  static constexpr auto ValidationRules() {
    using namespace validate;
    // Min(1) refuses an empty name and NotBlank one made of blanks only. The description is
    // measured only when the body has one.
    return Rules(Rule("name", &R::Name, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &R::Description, IfPresent, Max(kMaxTextLength)));
  }
};

// The body for making a policy from a sensor. The settings themselves are read from the store by
// the sensor's UID, so the caller sends just the UID and the texts for the new record.
struct policyFromSensorRequest {
  std::string SensorUID;
  std::string Name;
  std::optional<std::string> Description;
  template <class R = policyFromSensorRequest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("sensor-uid", &R::SensorUID), Field("name", &R::Name),
                          Field("description", &R::Description));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"sensor-uid", "The sensor whose configuration the policy takes", "c0a8012a-sensor"},
                         {"name", "The new policy's name", "From branch-office-1"},
                         {"description", "The new policy's description", ""}});
  }
  // The name's emptiness is refused before these, with a message of its
  // own; the new policy's bundle is named after the policy.
  template <class R = policyFromSensorRequest>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &R::Name, NotBlank, Max(kMaxNameLength)),
                 Rule("description", &R::Description, IfPresent, Max(kMaxTextLength)));
  }
};

// The body of the configuration-only update. It has no rules of its own: the handler passes the
// properties to filterConfig, which compares them with the stored configuration and names those it
// rejects.
struct updatePolicyConfigRequest {
  vxjson::JSONObject Configuration;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("configuration", &updatePolicyConfigRequest::Configuration));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"configuration", "The configuration properties to change, by name, with their new values", R"({"authentication.ldap.bind_dn": "cn=reader,dc=example,dc=com"})"}});
  }
};

// A policy body: the record, its inline file contents and, for an update,
// the package switches as sent (values checked by the handler).
struct PolicyBody {
  // Filled last, from what is left of the body once the parts read apart have been taken out.
  domain::Policy policy;
  // Stays empty when the body has no "file-contents" or has it as null.
  std::map<std::string, std::string> contents;
  // Set only for an update whose body holds "packages.enabled" as an object. A creation leaves it
  // unset, since its switches go into the policy record itself.
  std::optional<vxjson::JSONObject> packages;
};

// Decodes a policy body object. For a creation a null switch counts as
// false; an update keeps the switches apart, as sent.
util::Status DecodePolicyBody(const vxjson::JSONObject& body, bool update, PolicyBody& out) {
  // Works on a copy because keys are removed and replaced below, while updatePolicy still asks the
  // original body which keys the client sent.
  vxjson::JSONObject copy = body.Copy();
  if (const auto* fc = copy.Find("file-contents"); fc && !fc->IsNull())
    if (auto st = vxjson::FromJSON(*fc, out.contents); !st) return st;
  // Already decoded above, so it is taken out before the rest is read as a policy record.
  copy.Remove("file-contents");
  // Only an object is treated specially. Another type of value stays in the copy and is left to
  // the decoding of the record at the end.
  if (const auto* pk = copy.Find("packages.enabled"); pk && pk->object_if()) {
    if (update) {
      // Copied before the key is removed, because pk was found in the object that is about to
      // change. Keeping the switches as JSON preserves the difference between null and false,
      // which a map of booleans would lose.
      out.packages = pk->object_if()->Copy();
      copy.Remove("packages.enabled");
    } else {
      // Nulls are replaced in a second copy while the loop walks its own, so Set does not disturb
      // the walk. For a creation {"a": null, "b": true} becomes {"a": false, "b": true}.
      vxjson::JSONObject switches = pk->object_if()->Copy();
      for (const auto& [name, on] : pk->object_if()->Copy())
        if (on.IsNull()) switches.Set(name, vxjson::JSONValue(false));
      copy.Set("packages.enabled", vxjson::JSONValue(std::move(switches)));
    }
  }
  return vxjson::FromJSON(vxjson::JSONValue(std::move(copy)), out.policy);
}

// The name is free in every tenant, or the reply (409 or 500).
std::optional<util::Status> RefuseUsedPolicyName(webctx::Context& c, domain::DBRepo& db, const std::string& name,
                                                 std::string_view db_log) {
  // The lookup takes no tenant, so a name used in another tenant is refused too. An empty result
  // means the caller may go on; it reserves nothing, which is why callers still handle a conflict
  // from AddPolicy.
  auto found = db.GetPolicyByName(name);
  if (found) {
    logctl::Infof("A policy with name %s already exists", name);
    return httputil::Conflict(c, util::Sprintf(kPolicyNameUsed, name));
  }
  // "No rows" is the good case here: the name is free. Another error says nothing about the name,
  // so it ends in a 500. The db_log argument is a format that must take exactly the error.
  if (!found.error().Is(sql::ErrNoRows)) {
    logctl::Errorf(db_log, found.error());
    return replyInternal(c);
  }
  return std::nullopt;
}

// A bundle file name a sensor reported: a plain base name, never a path
// out of the bundle directory.
bool PlainBundleFileName(const std::string& name) {
  // The name is joined to the bundle directory, so separators of both kinds are refused, as are
  // the two dot names and a NUL, which would cut the name short in a C string. For example
  // "sensor.zip" passes, while "../sensor.zip" fails on its slash and "" on being empty.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// ---- creation, copy, from a sensor

util::Status SensorAPI::Impl::addPolicy(webctx::Context& c) {
  // Creation runs in a fixed order: decode, settle the tenant, check record and name, filter the
  // configuration, reconcile the exporter filters, check the files, and only then write. Checks
  // that can refuse the request belong before persistFileContents, the first step that stores
  // something.
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetPolicyAction(c, audit_type::PolicyCreate);
  PolicyBody body;
  {
    auto raw = bindJSONValue(c);
    const auto* o = raw ? raw->object_if() : nullptr;
    // When the body could not be read there is no object, and st first says "not an object". The
    // next line then replaces that with the read error, so the log and the reply give the real
    // cause.
    util::Status st = o ? DecodePolicyBody(*o, false, body) : util::Status(util::Fail("not an object"));
    if (!raw) st = util::Fail(raw.error());
    if (!st) {
      logctl::Warnf("Failed to deserialize request data: %v", st.error());
      return refuseBody(c, st.error());
    }
  }
  auto& p = body.policy;
  // The matched action tells by which right the request came in. The tenant check needs it to
  // judge a tenant other than the session's.
  const bool shared = matchedAction(c) == "edit_policies_shared";
  if (p.TenantID) {
    if (auto refused = tc::checkCreatedTenantID(cc, *p.TenantID, shared)) return replyHTTPError(c, *refused);
  } else {
    // From here on the tenant is set on both branches, which the dereference for
    // persistFileContents below relies on.
    p.TenantID = cc.GetSessionTenantID();
  }
  // The store assigns the id the record's rules demand.
  if (util::Status reply; !validRequest(c, p, reply, {.skip = {"id"}})) return reply;
  if (auto refused = RefuseUsedPolicyName(c, db, p.Name, "Failed to query database: %v")) return *refused;
  auto em = db.GetPolicyExporterMeta();
  // There is no stored configuration to compare with, hence the null first argument. One rejected
  // property refuses the whole request; the accepted ones are not saved without it.
  auto checked = domain::filterConfig(nullptr, &p.Configuration, ChangeMeta(), em.get(), true, false);
  if (!checked.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid configuration - " + checked.rejected.FmtPropNames(),
                                         checked.errors);
  p.Configuration = checked.accepted;
  // The empty object stands in for the previous configuration, which a new policy does not have.
  // The updates pass the stored one in its place.
  auto reconciled = reconcileExporterFilters(p.Configuration, p.FilterConfig, p.TenantID, vxjson::JSONObject::New(),
                                             ChangeMeta(), em.get());
  // Two kinds of failure are kept apart: error means the reconciling itself could not be done and
  // gives a 500, while rejected lists filters the client has to correct and gives a 400 with the
  // reasons.
  if (reconciled.error) {
    logctl::Errorf("Failed to reconcilePolicyExporterFilters: %v", *reconciled.error);
    return replyInternal(c);
  }
  if (!reconciled.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid exporter filters - " + reconciled.rejected.FmtPropNames(),
                                         reconciled.reasons);
  // The files are checked against the accepted configuration, so this has to follow the filtering.
  if (auto err = validateFiles("", body.contents, p.Configuration, false))
    return httputil::BadRequest(c, err->Message());
  // The files go in before the record. If storing them fails, the request ends here and no policy
  // is added.
  if (auto st = persistFileContents(cc.Username(), *p.TenantID, body.contents, p.Configuration); !st) {
    logctl::Errorf("Failed to persist file-contents: %v", st.error());
    return replyInternal(c);
  }
  // An id sent in the body is dropped. AddPolicy puts the new one into p, from where the reply at
  // the end reads it.
  p.ID = 0;
  // Overwrites what the body may have said about its authors with the user of the session.
  p.CreatedBy = p.UpdatedBy = cc.Username();
  if (auto st = db.AddPolicy(p); !st) {
    logctl::Errorf("Failed to add policy: %v", st.error());
    // The order decides the status: a broken constraint gives 400, a conflict 409, an error that
    // carries its own HTTP status keeps it, and the rest become a 500 without details. The details
    // of all of them are in the log line above.
    if (isConstraintError(st.error())) return httputil::BadRequest(c, st.error().Message());
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(st.error()).Message());
    if (const auto* he = st.error().As<webctx::HTTPError>()) return replyHTTPError(c, *he);
    return replyInternal(c);
  }
  return httputil::CreatedOK(c, p.ID);
}

// Reads the source, checks the request, then changes the loaded record into a new one and inserts
// it. Fields not assigned below are carried over from the source as they were loaded.
util::Status SensorAPI::Impl::copyPolicy(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetPolicyAction(c, audit_type::PolicyCreate);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const bool shared = matchedAction(c) == "edit_policies_shared";
  // The right to the source is checked before its record is loaded. A 404 from the check gets this
  // handler's own text; other refusals go out unchanged.
  if (auto v = tc::checkResourceTenantID(cc, db, shared, "policy", std::to_string(id), false, false); v.error) {
    if (v.error->Code() == 404) return httputil::NotFound(c, "Policy not found");
    return replyHTTPError(c, *v.error);
  }
  auto source = db.GetPolicyByID(id);
  // The check above has its own 404, so a policy that cannot be loaded at this point is treated as
  // a server error.
  if (!source) {
    logctl::Errorf("Failed to find policy %v: %v", id, source.error());
    return replyInternal(c);
  }
  copyPolicyParms req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  if (util::Status reply; !validRequest(c, req, reply)) return reply;
  if (auto refused = RefuseUsedPolicyName(c, db, req.Name, "Failed to query database: %v")) return *refused;
  // The record is moved, not copied, so source must not be read below this line.
  domain::Policy copy = std::move(*source);
  if (req.TenantID) {
    // A tenant named by the client has to pass its own check; the one above covered only the
    // source policy.
    if (auto refused = tc::checkUpdatedTenantID(cc, *req.TenantID, shared)) return replyHTTPError(c, *refused);
    copy.TenantID = req.TenantID;
  }
  copy.ID = 0;
  copy.Name = req.Name;
  // A missing description gives an empty one and not the source's.
  copy.Description = req.Description.value_or("");
  copy.CreatedBy = copy.UpdatedBy = cc.Username();
  // The copy starts as an ordinary policy in no group. Leaving these two as loaded would make a
  // copy of the global policy global as well and tie the copy to the source's groups.
  copy.IsGlobal = false;
  copy.Groups.clear();
  if (auto st = db.AddPolicy(copy); !st) {
    // Catches a name that was taken between the lookup above and this insert, and answers it like
    // the lookup does.
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, util::Sprintf(kPolicyNameUsed, copy.Name));
    logctl::Errorf("Failed to add policy: %v", st.error());
    return replyInternal(c);
  }
  return httputil::CreatedOK(c, copy.ID);
}

// Builds a policy from a sensor's desired state: configuration, exporter filters and, if it has a
// bundle, package switches and the bundle. The policy is inserted last, so a failure while
// gathering these leaves no policy behind.
util::Status SensorAPI::Impl::addPolicyFromSensor(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetPolicyAction(c, audit_type::PolicyCreate);
  policyFromSensorRequest req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  if (req.Name.empty()) {
    logctl::Warnf("Failed to validate request data: policy name is empty");
    return httputil::BadRequest(c, "Invalid request data: policy name is empty");
  }
  if (util::Status reply; !validRequest(c, req, reply)) return reply;
  if (auto refused = RefuseUsedPolicyName(c, db, req.Name, "DB error checking policy name availability: %v"))
    return *refused;
  auto sensor = db.GetSensorByUID(req.SensorUID);
  if (!sensor) {
    // An unknown UID is the client's mistake and gets a 404; other database errors become a 500.
    if (sensor.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Sensor not found");
    logctl::Errorf("DB error getting sensor info %s: %v", req.SensorUID, sensor.error());
    return replyInternal(c);
  }
  // This follows the lookup because it uses the UID of the record found. It passes false for the
  // sharing right, whatever action the request was matched to.
  if (auto v = tc::checkSensorTenantID(cc, db, false, sensor->UID, true); v.error) return replyHTTPError(c, *v.error);
  auto desired = db.GetSensorDesiredConfig(sensor->ID);
  if (!desired) {
    logctl::Errorf("DB error getting sensor desired configuration: %v", desired.error());
    return replyInternal(c);
  }
  auto em = db.GetPolicyExporterMeta();
  domain::Policy p;
  // Only the first half of Filter's result is kept. Properties in the second half are left out of
  // the new policy without an error, unlike in a creation, where a rejected property refuses the
  // request.
  p.Configuration = metadata::Filter(ChangeMeta(), em.get(), vxjson::JSONObject::New(), *desired).first;
  auto filters = db.GetSensorDesiredExporterFilters(sensor->ID);
  if (!filters) {
    logctl::Errorf("DB error getting sensor desired exporter filters: %v", filters.error());
    return replyInternal(c);
  }
  p.FilterConfig = *filters;
  auto bundle = db.GetSensorBundleInfoBySensorID(sensor->ID);
  if (!bundle) {
    logctl::Errorf("DB error getting sensor bundle info: %v", bundle.error());
    return replyInternal(c);
  }
  // Three cases mean there is no bundle: no bundle info, info without an id, and an id of 0. The
  // policy is then saved without a bundle and without package switches.
  if (*bundle && (*bundle)->BundleID && *(*bundle)->BundleID != 0) {
    const auto& info = **bundle;
    auto pkgs = db.GetSensorDesiredPkgs(sensor->ID);
    if (!pkgs) {
      logctl::Errorf("Error reading bundle file: %v", pkgs.error());
      return replyInternal(c);
    }
    for (const auto& [name, on] : *pkgs)
      if (name != kZPCAPPackage) p.Packages.Set(name, on);
    // The switch's configuration twin would bring it back when stored.
    if (const std::string twin = db.GetConfigForPackage(std::string(kZPCAPPackage)); !twin.empty())
      p.Configuration.Remove(twin);
    // A managed bundle is already in the store and is only referred to by its id. For the other
    // kind the file is read from the bundle directory and saved as a new bundle below.
    if (info.TavrinManagesBundleID) {
      p.Bundle = info.BundleID;
    } else {
      // The file name comes from what the sensor reported: only a plain
      // name inside the bundle directory is opened.
      if (!PlainBundleFileName(info.BundleFileName)) {
        logctl::Errorf("Error reading bundle file: %v",
                       util::Error(util::Sprintf("refused bundle file name %q", info.BundleFileName)));
        return replyInternal(c);
      }
      auto* bundles = api.services_.Bundles;
      // A server may run without a bundle store. Asking before the file is opened leaves nothing
      // to close on this path.
      if (!bundles) {
        logctl::Errorf("DB error saving new bundle: %v", util::Error("no bundle store on this server"));
        return replyInternal(c);
      }
      const auto path = std::filesystem::path(api.services_.Config->BundleDirectoryPath) / info.BundleFileName;
      auto file = fileapi::Default()->Open(path.string());
      if (!file) {
        logctl::Errorf("Error reading bundle file: %v", file.error());
        return replyInternal(c);
      }
      // The bundle is named after the policy: a policy "Branch" gives "Branch Bundle". The file is
      // closed right after the call and before the result is looked at, so success and failure
      // both release it.
      auto saved = bundles->Save(util::Sprintf("%s Bundle", req.Name), req.Description.value_or(""),
                                 sensor->TenantID, info.BundleFileName, **file, cc.Username());
      (*file)->Close();
      if (!saved) {
        logctl::Errorf("DB error saving new bundle: %v", saved.error());
        return replyInternal(c);
      }
      // Save returns the id of the new bundle, which ties it to the policy inserted below.
      p.Bundle = *saved;
    }
  }
  p.Name = req.Name;
  // The policy belongs to the tenant of the session that asked for it; the body has no field to
  // choose another.
  p.TenantID = cc.GetSessionTenantID();
  p.Description = req.Description.value_or("");
  p.CreatedBy = p.UpdatedBy = cc.Username();
  if (auto st = db.AddPolicy(p); !st) {
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, util::Sprintf(kPolicyNameUsed, p.Name));
    logctl::Errorf("DB error saving policy: %v", st.error());
    return replyInternal(c);
  }
  return httputil::CreatedOK(c, p.ID);
}

// ---- updates

namespace {

// The sharing right of the two updates: the global policy's editors may
// change shared policies too.
bool MaySharePolicyUpdate(const std::string& action) {
  // For example "edit_policies_shared" and "edit_global_policy" both give true, and another action
  // gives false. The right to change the global policy itself is checked separately in the
  // handlers, once the record is loaded.
  return action == "edit_policies_shared" || action == "edit_global_policy";
}

// The changed entries as shown: against the stored configuration, passwords
// hidden.
vxjson::JSONObject DisplayedDelta(const vxjson::JSONObject& stored, const vxjson::JSONObject& delta,
                                  const metadata::ExporterMetadata* em) {
  // FilterFetchConfig splits the entries into accepted and rejected ones. Both halves are merged
  // again, so a changed entry it rejects still shows in the reply.
  auto f = domain::FilterFetchConfig(&stored, &delta, ChangeMeta(), em);
  return f.rejected.Merge(f.accepted);
}

}  // namespace

// The full update first works out everything it would change, answers a dry run with that, and
// otherwise stores files and record and then publishes the event for the sensors. Checks and the
// computed reply belong above the dry-run line, writes below it.
util::Status SensorAPI::Impl::updatePolicy(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetPolicyAction(c, audit_type::PolicyUpdate);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const std::string action = matchedAction(c);
  const bool shared = MaySharePolicyUpdate(action);
  if (auto v = tc::checkResourceTenantID(cc, db, shared, "policy", std::to_string(id), false, false); v.error)
    return replyHTTPError(c, *v.error);

  // Held until the handler returns, so reading the stored record, merging the body into it,
  // writing and publishing form one unit per policy id. Without it two updates could start from
  // the same stored state and the later one would undo the earlier. The configuration-only update
  // takes the same lock; both must keep doing so.
  KeyedMutex::Hold one_at_a_time(policyWrites, id);
  auto stored = db.GetPolicyByID(id);
  if (!stored) {
    if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Policy not found");
    logctl::Errorf("Failed to retrieve existing policy ID %d: %v", id, stored.error());
    return replyInternal(c);
  }
  // This can only be decided after the read, because the global flag is on the stored record.
  if (stored->IsGlobal && action != "edit_global_policy") return httputil::Forbidden(c, kGlobalPolicyRefused);

  vxjson::JSONValue raw;
  {
    auto st = httputil::BindJSON(c, raw);
    if (!st) {
      logctl::Warnf("Failed to deserialize request payload: %v", st.error());
      // A body that is too large keeps its 413 and its message, so the client can tell it from
      // malformed JSON, which gets the general 400.
      if (const auto* h = st.error().As<webctx::HTTPError>(); h && h->Code() == 413)
        return httputil::HTTPMessage(c, 413, h->MessageText());
      return httputil::BadRequest(c, "Unable to deserialize payload data");
    }
    if (!raw.object_if()) {
      logctl::Warnf("Failed to deserialize request payload: %v", "not a JSON object");
      return httputil::BadRequest(c, "Unable to deserialize payload data");
    }
  }
  // A reference into raw, which must outlive it. The body is kept because the decoded record
  // cannot show whether a field was left out or sent with its default value.
  const vxjson::JSONObject& sent = *raw.object_if();
  PolicyBody body;
  if (auto st = DecodePolicyBody(sent, true, body); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    return refuseBody(c);
  }
  auto& p = body.policy;
  // The id in the path decides; one in the body is overwritten.
  p.ID = id;
  // What the body leaves out keeps its stored value (an empty name too).
  if (util::Status reply; !validRequest(c, p, reply, {.partial = true})) return reply;
  // Only a string counts as a new tenant and has to pass the check. With null the policy stays in
  // its stored tenant, as if the key were missing.
  if (const auto* t = sent.Find("tenantID"); t && t->string_if()) {
    if (auto refused = tc::checkUpdatedTenantID(cc, *t->string_if(), shared)) return replyHTTPError(c, *refused);
    p.TenantID = *t->string_if();
  } else {
    p.TenantID = stored->TenantID;
  }
  // Presence of the key decides and not its value: a body without "yaraRulesetID" keeps the stored
  // ruleset, while a body that has the key uses what was decoded from it. A new field of this kind
  // needs its own line here, or updates that omit it would reset it.
  if (!sent.Contains("suricataPolicyID")) p.SuricataPolicyID = stored->SuricataPolicyID;
  if (!sent.Contains("intelCollectionID")) p.IntelCollectionID = stored->IntelCollectionID;
  if (!sent.Contains("yaraRulesetID")) p.YaraRulesetID = stored->YaraRulesetID;
  if (!sent.Contains("inputCollectionID")) p.InputCollectionID = stored->InputCollectionID;
  if (!sent.Contains("caBundleCollectionID")) p.CABundleCollectionID = stored->CABundleCollectionID;
  if (!sent.Contains("resourceCollectionID")) p.ResourceCollectionID = stored->ResourceCollectionID;
  if (!sent.Contains("enableSuricataVLAN")) p.EnableSuricataVLAN = stored->EnableSuricataVLAN;
  if (!sent.Contains("upgradeScheduleID")) p.UpgradeScheduleID = stored->UpgradeScheduleID;

  auto em = db.GetPolicyExporterMeta();
  deltaApplyResponseGroup out;
  // Taken from the stored record before anything is written, so the reply can show the old values
  // beside the delta.
  out.PreviousValues = displayedConfig(stored->Configuration, ChangeMeta(), em.get());
  // The stored configuration goes in as the base, unlike in a creation. As there, one rejected
  // property ends the request before anything is stored.
  auto checked = domain::filterConfig(&stored->Configuration, &p.Configuration, ChangeMeta(), em.get(), true, true);
  if (!checked.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid configuration - " + checked.rejected.FmtPropNames(),
                                         checked.errors);
  p.Configuration = checked.accepted;
  p.UpdatedBy = cc.Username();
  auto reconciled =
      reconcileExporterFilters(p.Configuration, p.FilterConfig, p.TenantID, stored->Configuration, ChangeMeta(), em.get());
  if (reconciled.error) {
    logctl::Errorf("Failed to reconcilePolicyExporterFilters: %v", *reconciled.error);
    return replyInternal(c);
  }
  if (!reconciled.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid exporter filters - " + reconciled.rejected.FmtPropNames(),
                                         reconciled.reasons);
  // An update hands its switches over in UpdatePackages, as the client sent them, so the plain map
  // is cleared. Without "packages.enabled" in the body both stay empty.
  p.Packages = vxjson::BoolMap();
  p.UpdatePackages = vxjson::JSONObject::New();
  if (body.packages) {
    vxjson::JSONObject refused = vxjson::JSONObject::New();
    std::map<std::string, std::string> reasons;
    for (const auto& [name, on] : *body.packages) {
      // Null is let through beside true and false, as DecodePolicyBody kept it apart for an
      // update. With {"a": true, "b": null, "c": "yes"} only "c" is collected, and the whole
      // request is refused with a 400 that names it.
      if (on.IsNull() || on.bool_if()) continue;
      refused.Set(name, on);
      reasons[name] = "incorrect type, expected boolean";
    }
    if (!refused.empty())
      return httputil::DetailedHTTPMessage(c, 400, "Invalid packages - " + refused.FmtPropNames(), reasons);
    p.UpdatePackages = *body.packages;
  }
  // Without a configuration repository the delta and the deletions keep their initial values and
  // the update still goes on.
  if (auto* repo = api.services_.ConfigRepo) {
    auto [delta, deletions] = configuration::CalculateDeltaForPolicy(*repo, id, p.Configuration);
    out.ConfigurationDelta = DisplayedDelta(stored->Configuration, delta, em.get());
    out.Deletions = std::move(deletions);
  }
  // Looks at the delta and not at the whole configuration as a creation does, so it must follow
  // the calculation above.
  if (auto err = validateFiles("", body.contents, out.ConfigurationDelta, true))
    return httputil::BadRequest(c, err->Message());
  // A dry run gets the same reply as a real update, but no file is stored, the record stays as it
  // is and no event is published.
  if (getDryRunSetting(c)) return ctx::ReplyRecordInOrder(c, 200, out);

  if (auto st = persistFileContents(cc.Username(), cc.GetSessionTenantID(), body.contents, p.Configuration); !st) {
    logctl::Errorf("Failed to persist file-contents: %v", st.error());
    return replyInternal(c);
  }
  if (auto st = db.UpdatePolicyByID(id, p); !st) {
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(st.error()).Message());
    logctl::Errorf("Failed to update policy: %v", st.error());
    return replyInternal(c);
  }
  // The event is given the policy's id and the request's context but not the configuration, so the
  // record has to be stored first. A 500 from the publishing below therefore means that the new
  // record is already saved.
  auto event = pkg::queue::NewPolicyUpdateEvent({id}, cc);
  if (auto st = api.services_.Queue->Publish(*event, true); !st) {
    logctl::Errorf("Failed to apply configuration: %v", st.error());
    return replyInternal(c);
  }
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// Works like the full update, with the same lock, dry run and event, but the body can change
// nothing except configuration properties. The other fields come from the stored record, so there
// is no merging by key.
util::Status SensorAPI::Impl::updatePolicyConfig(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetPolicyAction(c, audit_type::PolicyUpdate);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const std::string action = matchedAction(c);
  if (auto v = tc::checkResourceTenantID(cc, db, MaySharePolicyUpdate(action), "policy", std::to_string(id), false,
                                         false);
      v.error)
    return replyHTTPError(c, *v.error);

  // The same mutex and key as in updatePolicy, so the two kinds of update of one policy wait for
  // each other.
  KeyedMutex::Hold one_at_a_time(policyWrites, id);
  auto stored = db.GetPolicyByID(id);
  if (!stored) {
    if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Policy not found");
    logctl::Errorf("Failed to retrieve existing policy ID %d: %v", id, stored.error());
    return replyInternal(c);
  }
  if (stored->IsGlobal && action != "edit_global_policy") return httputil::Forbidden(c, kGlobalPolicyRefused);
  updatePolicyConfigRequest req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  auto em = db.GetPolicyExporterMeta();
  deltaApplyResponseGroup out;
  out.PreviousValues = displayedConfig(stored->Configuration, ChangeMeta(), em.get());
  auto checked = domain::filterConfig(&stored->Configuration, &req.Configuration, ChangeMeta(), em.get(), true, true);
  if (!checked.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid configuration - " + checked.rejected.FmtPropNames(),
                                         checked.errors);
  // Everything but the configuration keeps its stored value; the package
  // switches are not touched.
  domain::Policy p = *stored;
  p.Configuration = checked.accepted;
  // An empty map together with an empty UpdatePackages carries no switch to change, as in a full
  // update whose body has no "packages.enabled".
  p.Packages = vxjson::BoolMap();
  p.UpdatePackages = vxjson::JSONObject::New();
  // This body cannot send exporter filters, so the reconciling below starts from an empty set and
  // gets the new and the stored configuration to work from.
  p.FilterConfig = vxjson::JSONObject::New();
  p.UpdatedBy = cc.Username();
  auto reconciled =
      reconcileExporterFilters(p.Configuration, p.FilterConfig, p.TenantID, stored->Configuration, ChangeMeta(), em.get());
  if (reconciled.error) {
    logctl::Errorf("Failed to reconcilePolicyExporterFilters: %v", *reconciled.error);
    return replyInternal(c);
  }
  if (!reconciled.rejected.empty())
    return httputil::DetailedHTTPMessage(c, 400, "Invalid exporter filters - " + reconciled.rejected.FmtPropNames(),
                                         reconciled.reasons);
  if (auto* repo = api.services_.ConfigRepo) {
    auto [delta, deletions] = configuration::CalculateDeltaForPolicy(*repo, id, p.Configuration);
    out.ConfigurationDelta = DisplayedDelta(stored->Configuration, delta, em.get());
    out.Deletions = std::move(deletions);
  }
  // This request cannot carry file contents, yet the delta still goes through the file check, with
  // an empty map.
  std::map<std::string, std::string> none;
  if (auto err = validateFiles("", none, out.ConfigurationDelta, true)) return httputil::BadRequest(c, err->Message());
  if (getDryRunSetting(c)) return ctx::ReplyRecordInOrder(c, 200, out);
  if (auto st = db.UpdatePolicyByID(id, p); !st) {
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(st.error()).Message());
    logctl::Errorf("Failed to update policy: %v", st.error());
    return replyInternal(c);
  }
  auto event = pkg::queue::NewPolicyUpdateEvent({id}, cc);
  if (auto st = api.services_.Queue->Publish(*event, true); !st) {
    logctl::Errorf("Failed to apply configuration: %v", st.error());
    return replyInternal(c);
  }
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// ---- deletion

namespace {

// One policy's removal, after its tenant check; the reply of a failure.
std::optional<util::Status> DeleteOnePolicy(webctx::Context& c, domain::DBRepo& db, int64_t id, bool shared,
                                            std::string_view log) {
  // The check runs for the one id right before its removal, so the bulk deletion judges its
  // policies one by one. An empty result means the policy was deleted.
  if (auto v = tc::checkResourceTenantID(customContext(c), db, shared, "policy", std::to_string(id), false, true);
      v.error)
    return replyHTTPError(c, *v.error);
  auto st = db.DeletePolicy(id);
  if (st) return std::nullopt;
  // A broken constraint means something still refers to the policy. That is an ordinary answer to
  // the client, so it is logged at debug level and sent as a 409; other failures are logged as
  // errors and give a 500. The log format must take the id and then the error.
  if (isConstraintError(st.error())) {
    logctl::Debugf(log, id, st.error());
    return httputil::Conflict(c, "Policy is in use");
  }
  logctl::Errorf(log, id, st.error());
  return replyInternal(c);
}

}  // namespace

util::Status SensorAPI::Impl::deletePolicy(webctx::Context& c) {
  SetPolicyAction(c, audit_type::PolicyDelete);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const bool shared = matchedAction(c) == "edit_policies_shared";
  if (auto refused = DeleteOnePolicy(c, *api.services_.DB, id, shared, "Failed to delete policy %v: %v"))
    return *refused;
  return c.NoContent(204);
}

// The body is a bare JSON array of ids, handled in the order sent. With [4, 7, 9] and policy 7 in
// use, 4 is deleted, the reply is the 409 for 7, and 9 is not tried.
util::Status SensorAPI::Impl::deletePolicies(webctx::Context& c) {
  SetPolicyAction(c, audit_type::PolicyDelete);
  std::vector<int64_t> ids;
  if (util::Status reply; !decodeBody(c, ids, reply)) return reply;
  const bool shared = matchedAction(c) == "edit_policies_shared";
  // The first failure ends the walk; what was deleted before it stays so.
  for (int64_t id : ids)
    if (auto refused = DeleteOnePolicy(c, *api.services_.DB, id, shared, "Failed to delete policy %v: %v"))
      return *refused;
  return c.NoContent(204);
}

// ---- checks

util::Status SensorAPI::Impl::policyPwCheck(webctx::Context& c) {
  // Checks a candidate password without storing it. The password history comes before the general
  // rules, so a password that fails both is answered with the refusal from the history.
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetPolicyAction(c, audit_type::PolicyPasswordCheck);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  pwCheckParms req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  // With id 0 there is no stored policy to look up, so the tenant check and the history are
  // skipped and only the general password rules apply.
  if (id != 0) {
    auto stored = db.GetPolicyByID(id);
    if (!stored) {
      if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Policy not found");
      logctl::Errorf("Failed to query database: %v", stored.error());
      return replyInternal(c);
    }
    const bool shared = matchedAction(c) == "edit_policies_shared";
    if (auto v = tc::checkResourceTenantID(cc, db, shared, "policy", std::to_string(id), false, true); v.error)
      return replyHTTPError(c, *v.error);
    // The error handler answers with the refusal's own status.
    if (auto st = db.CheckPolicyPwHistory(stored->ID, req.PropName, req.Password); !st) return st;
  }
  // The error goes back as it is, like the one from the history check, so its status is settled
  // outside this handler.
  if (auto st = security::authz::ValidatePassword(req.Password); !st) return st;
  return c.NoContent(200);
}

// Runs the filter the updates use, against the stored configuration, and reports what it finds.
// Nothing is written, so it takes no lock on the policy.
util::Status SensorAPI::Impl::postPolicyValidation(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const bool shared = matchedAction(c) == "edit_policies_shared";
  if (auto v = tc::checkResourceTenantID(cc, db, shared, "policy", std::to_string(id), false, false); v.error) {
    // Gives the 404 this handler's own text. A policy that then fails to load below is a server
    // error, since the check has already passed.
    if (v.error->Code() == 404) return httputil::NotFound(c, "Policy not found");
    return replyHTTPError(c, *v.error);
  }
  cfgValidationRequest req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  auto stored = db.GetPolicyByID(id);
  if (!stored) {
    logctl::Errorf("Failed to find policy %v: %v", id, stored.error());
    return replyInternal(c);
  }
  auto em = db.GetPolicyExporterMeta();
  auto checked = domain::filterConfig(&stored->Configuration, &req.Config, ChangeMeta(), em.get(), true, true);
  // Invalid properties are the result here and not a failure: the status is 200 and the errors are
  // in the body. The accepted configuration is dropped.
  return ctx::ReplyRecordInOrder(c, 200, cfgValidationResponse{checked.errors});
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kPolicychangesBodies = Bodies().Add({
     {"copyPolicy", SchemaOf<copyPolicyParms>, {{200, SchemaOf<httputil::CreatedResp>}}},
     {"addPolicyFromSensor", SchemaOf<policyFromSensorRequest>, {{200, SchemaOf<httputil::CreatedResp>}}},
     // Checked before the store gives it its "id".
     {"addPolicy", SchemaOf<domain::Policy>, {{200, SchemaOf<httputil::CreatedResp>}}, {"id"}},
     {"updatePolicy", SchemaOf<domain::Policy>, {{200, SchemaOf<deltaApplyResponseGroup>}}},
     {"updatePolicyConfig", SchemaOf<updatePolicyConfigRequest>, {{200, SchemaOf<deltaApplyResponseGroup>}}},
     {"deletePolicies", SchemaOf<std::vector<int64_t>>, {{204, nullptr}}},
     {"deletePolicy", nullptr, {{204, nullptr}}},
     {"policyPwCheck", SchemaOf<pwCheckParms>, {{200, nullptr}}},
     {"postPolicyValidation", SchemaOf<cfgValidationRequest>, {{200, SchemaOf<cfgValidationResponse>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
