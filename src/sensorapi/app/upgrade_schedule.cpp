// The upgrade-schedule routes: schedules created, changed, listed and
// deleted (each change told to the schedule manager after it is stored),
// the last run of every schedule, the window status of each policy, and
// the retry and dismissal of a policy's window results.
#include <map>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/config/rrule.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/describe.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/sensor_update.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "sensorapi/upgrademanager/facade.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
using audit_type = security::audit::ActionType;

namespace {

constexpr std::string_view kScheduleKind = "upgrade_schedule_policy";
constexpr std::string_view kPolicyKind = "policy";
// Passed to admittedBy for changes to schedules and for the retry and dismissal of a policy's
// results. The read routes pass false in its place.
constexpr std::string_view kScheduleSharer = "edit_upgrade_schedule_policies_shared";
constexpr std::string_view kScheduleNotFound = "Schedule Window not found";

// What a list shows: everything in single-organisation mode, else what
// belongs to the session's tenant or to "shared".
bool visible(const ctx::CustomContext& cc, const std::optional<std::string>& tenant) {
  // In single-organisation mode the tenant is not looked at, so records without one are listed
  // too. With several organisations a record without a tenant is hidden from everyone.
  if (!serversettings::Get()->MultipleOrgEnable.Value()) return true;
  return tenant && cc.IsAuthorizedTenant(*tenant);
}

// The refusal of a tenant check, or none.
std::optional<util::Status> refusal(webctx::Context& c, const tc::Verdict& v) {
  // An empty result means that the caller may go on. Otherwise the reply has already been made,
  // and the caller must return it without writing another.
  if (!v.error) return std::nullopt;
  return replyHTTPError(c, *v.error);
}

// The stored schedule's tenant check for a change; one without a tenant
// record is refused.
std::optional<util::Status> checkScheduleChange(webctx::Context& c, domain::DBRepo& db, int64_t id) {
  // The ID is the one from the path, so this judges the stored schedule and not the tenant a
  // client names in the body.
  return refusal(c, tc::checkResourceTenantID(customContext(c), db, admittedBy(c, kScheduleSharer), kScheduleKind,
                                              std::to_string(id), false, false));
}

// The checks of a create or change body, in order; none when it passes.
// The tenant named in the body (the session's when none is named) is left
// in the request.
std::optional<util::Status> checkScheduleBody(webctx::Context& c, domain::UpdateScheduleRequest& req) {
  // The first check that fails decides the reply. The tenant comes first, so a body naming a
  // foreign tenant is refused as such even if its window or rule is wrong as well.
  auto& cc = customContext(c);
  if (req.TenantID) {
    if (auto refused = tc::checkCreatedTenantID(cc, *req.TenantID, admittedBy(c, kScheduleSharer)))
      return replyHTTPError(c, *refused);
  } else {
    // The store receives the tenant only through the request. Left unset, a new schedule would
    // have no tenant named by this route.
    req.TenantID = cc.GetSessionTenantID();
  }
  // Only strict mode needs a length: a strict window of 0 minutes is answered with a bad request,
  // while another mode passes with the same 0.
  if (req.ScheduleMode == domain::ScheduleMode::Strict && req.WindowDurationMinutes <= 0)
    return httputil::BadRequest(c, "Window duration must be greater than 0");
  if (req.RRule.empty()) return httputil::BadRequest(c, "RRule is required");
  // The parser's message goes to the client as well as to the log, so the user can see which part
  // of the rule was rejected.
  if (auto ok = config::ValidateStrictRRule(req.RRule); !ok) {
    logctl::Warnf("Failed to convert rrule to rrule.Set: %v", ok.error());
    return httputil::BadRequest(c, "RRule is invalid: " + ok.error().Message());
  }
  return std::nullopt;
}

// The schedule manager rebuilds the schedule's windows; the change is
// stored whatever it answers.
void notifyScheduleChange(upgrademanager::SensorUpdateManager& updates, int64_t id) {
  // A failure ends here in the log. Failing the request instead would tell the client that nothing
  // was stored, and repeating a create would then add a second schedule.
  if (auto st = updates.ScheduleChangeNotify(id); !st)
    logctl::Warnf("Failed to notify the schedule manager of schedule %d: %v", id, st.error());
}

using createdID = httputil::CreatedResp;

}  // namespace

util::Status SensorAPI::Impl::addScheduleWindow(webctx::Context& c) {
  auto& cc = customContext(c);
  // Set before the first check, so a request that is refused further down already carries its
  // audit type.
  setAuditType(c, audit_type::UpgradeScheduleCreate);
  domain::UpdateScheduleRequest req;
  // On failure the helper has filled in the reply, which is returned as it is. The same pattern
  // serves the ID and the validation checks in the handlers below.
  if (util::Status reply; !bindRouteBody(c, req, reply)) return reply;
  if (util::Status reply; !validRequest(c, req, reply)) return reply;
  if (auto refused = checkScheduleBody(c, req)) return *refused;
  auto id = api.services_.DB->AddUpgradeSchedulePolicy(req, cc.Username());
  if (!id) {
    logctl::Warnf("Failed to add upgrade schedule policy: %v", id.error());
    return replyInternal(c);
  }
  // The manager is given nothing but the ID, so the schedule has to be in the store before this
  // call.
  notifyScheduleChange(*api.services_.Updates, *id);
  return replyRecord(c, 200, createdID{*id});
}

util::Status SensorAPI::Impl::updateScheduleWindow(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  setAuditType(c, audit_type::UpgradeScheduleUpdate);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  domain::UpdateScheduleRequest req;
  if (util::Status reply; !bindRouteBody(c, req, reply)) return reply;
  if (util::Status reply; !validRequest(c, req, reply)) return reply;
  // Two separate rights are needed for a change: to the stored schedule here, and to the tenant
  // named in the body in the next check. Passing only one of them is not enough.
  if (auto refused = checkScheduleChange(c, db, id)) return *refused;
  // The body's tenant is only checked: the schedule keeps its own.
  if (auto refused = checkScheduleBody(c, req)) return *refused;
  if (auto st = db.UpdateUpgradeSchedulePolicy(id, cc.Username(), req); !st) {
    // The schedule can disappear between the tenant check and this write, so a missing one is told
    // apart from a failing store.
    if (isNotFound(st.error())) return httputil::NotFound(c, kScheduleNotFound);
    logctl::Warnf("Failed to update upgrade schedule policy: %v", st.error());
    return replyInternal(c);
  }
  notifyScheduleChange(*api.services_.Updates, id);
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::deleteScheduleWindow(webctx::Context& c) {
  auto& db = *api.services_.DB;
  setAuditType(c, audit_type::UpgradeScheduleDelete);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  if (auto refused = checkScheduleChange(c, db, id)) return *refused;
  if (auto st = db.DeleteUpgradeSchedulePolicy(id); !st) {
    logctl::Warnf("Failed to delete upgrade schedule policy: %v", st.error());
    return replyInternal(c);
  }
  // The schedule is already gone when the manager hears of it. The call is the same as for a
  // create or change and does not say which it was, so only the ID tells the manager what to look
  // at.
  notifyScheduleChange(*api.services_.Updates, id);
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::getScheduleWindow(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // Reading passes false for the sharing right and true for both closing flags, whereas
  // checkScheduleChange passes false for those two. Keep the pairs apart when copying a check from
  // one handler to another.
  if (auto refused =
          refusal(c, tc::checkResourceTenantID(cc, db, false, kScheduleKind, std::to_string(id), true, true)))
    return *refused;
  auto s = db.GetUpgradeSchedulePolicy(id);
  if (!s) {
    if (isNotFound(s.error())) {
      logctl::Warnf("Schedule Window not found: %v", s.error());
      return httputil::NotFound(c, kScheduleNotFound);
    }
    logctl::Warnf("Failed to get upgrade schedule policy: %v", s.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *s);
}

util::Status SensorAPI::Impl::getScheduleWindows(webctx::Context& c) {
  auto& cc = customContext(c);
  auto all = api.services_.DB->GetAllUpgradeSchedulePolicies();
  if (!all) {
    logctl::Warnf("Failed to get all upgrade schedule policies: %v", all.error());
    return replyInternal(c);
  }
  // The store returns the schedules of every tenant, so this filter is what keeps foreign ones out
  // of the reply. Kept entries are moved, which leaves the list that was read unusable afterwards.
  std::vector<domain::UpgradeSchedulePolicy> kept;
  for (auto& s : *all)
    if (visible(cc, s.TenantID)) kept.push_back(std::move(s));
  cc.SetContentType(ctx::JSONContentTypeArray());
  // An empty list is answered with JSON null and not with an empty array, as the reply type
  // registered at the end describes. Clients have to accept both forms.
  if (kept.empty()) return replyJSON(c, 200, vxjson::JSONValue());
  return replyRecord(c, 200, kept);
}

util::Status SensorAPI::Impl::getScheduleWindowStatus(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto runs = db.GetUpgradeScheduleWindowRuns();
  if (!runs) {
    logctl::Warnf("Failed to get upgrade schedule window runs: %v", runs.error());
    return replyInternal(c);
  }
  // A run is seen with its schedule's tenant, all read at once.
  std::map<int64_t, std::optional<std::string>> tenants;
  // Without runs there is nothing to match, so the second read is skipped.
  if (!runs->empty()) {
    auto schedules = db.GetAllUpgradeSchedulePolicies();
    if (!schedules) {
      logctl::Warnf("Failed to get all upgrade schedule policies: %v", schedules.error());
      return replyInternal(c);
    }
    for (const auto& s : *schedules) tenants[s.ID] = s.TenantID;
  }
  std::vector<domain::UpgradeScheduleRun> kept;
  for (auto& r : *runs) {
    // A run whose schedule is no longer stored has no entry here and counts as having no tenant:
    // it is listed in single-organisation mode and hidden otherwise.
    auto it = tenants.find(r.ScheduleID);
    if (visible(cc, it == tenants.end() ? std::nullopt : it->second)) kept.push_back(std::move(r));
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  if (kept.empty()) return replyJSON(c, 200, vxjson::JSONValue());
  return replyRecord(c, 200, kept);
}

util::Status SensorAPI::Impl::getScheduleStatusByPolicyID(webctx::Context& c) {
  auto& cc = customContext(c);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // The ID in this route is a policy's, so the check goes by the policy kind and the policy's own
  // tenant decides, not that of its schedule.
  if (auto refused = refusal(
          c, tc::checkResourceTenantID(cc, *api.services_.DB, false, kPolicyKind, std::to_string(id), true, true)))
    return *refused;
  auto st = api.services_.Updates->GetStatusByPolicyID(id);
  if (!st) {
    if (isNotFound(st.error())) return httputil::NotFound(c, "Policy not found");
    logctl::Warnf("Failed to get schedule status by policyID: %d error:%v", id, st.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *st);
}

util::Status SensorAPI::Impl::getAllPoliciesScheduleStatus(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  std::vector<std::string> wanted;
  if (std::string q = c.QueryParam("last_update_status"); !q.empty()) {
    // Splits at each comma and keeps empty pieces. For "a,b" the first pass finds the comma at 1,
    // stores "a" and moves on to 2; the second finds none, stores "b" and stops. "a,,b" gives
    // three entries, the middle one empty.
    for (size_t from = 0;;) {
      const size_t comma = q.find(',', from);
      wanted.push_back(q.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  auto all = api.services_.Updates->GetStatusByPolicy(wanted);
  if (!all) {
    logctl::Warnf("Failed to get all policies schedule status: %v", all.error());
    return replyInternal(c);
  }
  // Read once before the loop, so one reply does not mix the two modes if the setting changes
  // while it is built.
  const bool multi = serversettings::Get()->MultipleOrgEnable.Value();
  auto kept = vxjson::JSONArray::New();
  for (const auto& s : *all) {
    if (multi) {
      auto tenant = db.GetResourceTenantID(std::string(kPolicyKind), std::to_string(s.PolicyID));
      if (!tenant) {
        // A policy without a tenant record is left out and the list goes on. Any other error ends
        // the request, as a shortened list would look like a complete one.
        if (isNotFound(tenant.error())) continue;
        logctl::Warnf("Failed to get all policies schedule status: %v", tenant.error());
        return replyInternal(c);
      }
      if (!cc.IsAuthorizedTenant(*tenant)) continue;
    }
    auto v = vxjson::ToJSON(s);
    if (!v) {
      logctl::Warnf("Failed to encode the schedule status of policy %d: %v", s.PolicyID, v.error());
      return replyInternal(c);
    }
    // Entries are encoded one by one into an array that exists from the start, so a reply without
    // entries is an empty array here, unlike the null of the two schedule lists.
    kept.Append(std::move(*v));
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  return replyJSON(c, 200, vxjson::JSONValue(std::move(kept)));
}

util::Status SensorAPI::Impl::retryFailedScheduleUpdates(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // The right that allows editing shared schedules also counts here, although the resource checked
  // is the policy.
  if (auto refused = refusal(c, tc::checkResourceTenantID(cc, db, admittedBy(c, kScheduleSharer), kPolicyKind,
                                                          std::to_string(id), false, true)))
    return *refused;
  auto policy = db.GetPolicyByID(id);
  if (!policy) {
    if (isNotFound(policy.error())) return httputil::NotFound(c, "PolicyID not exist");
    logctl::Errorf("Failed to read policy %d: %v", id, policy.error());
    return replyInternal(c);
  }
  // An unset schedule ID and a stored 0 both mean that the policy has no schedule, and value_or
  // folds them into one case. The manager is then not asked to retry anything.
  if (policy->UpgradeScheduleID.value_or(0) == 0) return httputil::NotFound(c, "Schedule not exist");
  if (auto st = api.services_.Updates->RetryFailedScheduleUpdates(id); !st) {
    logctl::Errorf("Failed to retry failed schedule updates: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

namespace {

// Moves the update status of the policy's sensors from one status to
// another after the policy's tenant check for a change.
util::Status dismissScheduleResults(webctx::Context& c, domain::DBRepo& db, domain::UpdateStatus from) {
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // This check has to stay ahead of the update below, which takes just the policy's ID and
  // statuses and knows nothing of the session.
  if (auto refused = refusal(c, tc::checkResourceTenantID(customContext(c), db, admittedBy(c, kScheduleSharer),
                                                          kPolicyKind, std::to_string(id), false, true)))
    return *refused;
  // Only sensors that are in the given status go back to idle. Dismissing failures thus leaves
  // completed sensors of the same policy as they are, and the other way round.
  if (auto st = db.UpdateSensorUpdateStatusByPolicyID(id, from, domain::UpdateStatus::Idle); !st) {
    logctl::Errorf("Failed to dismiss the %s schedule updates of policy %d: %v", domain::String(from), id, st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

}  // namespace

// No audit type is set for the retry or for either dismissal, unlike the create, change and delete
// handlers.
util::Status SensorAPI::Impl::dismissFailedScheduleUpdates(webctx::Context& c) {
  return dismissScheduleResults(c, *api.services_.DB, domain::UpdateStatus::Failed);
}

// Differs from the dismissal of failures only in the starting status, so a change to the checks
// belongs in the shared helper, where it covers both routes.
util::Status SensorAPI::Impl::dismissSuccessScheduleUpdates(webctx::Context& c) {
  return dismissScheduleResults(c, *api.services_.DB, domain::UpdateStatus::Completed);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kUpgradeScheduleBodies = Bodies().Add({
     {"addScheduleWindow", SchemaOf<domain::UpdateScheduleRequest>, {{200, SchemaOf<createdID>}}},
     {"updateScheduleWindow", SchemaOf<domain::UpdateScheduleRequest>, {{200, nullptr}}},
     {"deleteScheduleWindow", nullptr, {{200, nullptr}}},
     {"getScheduleStatusByPolicyID", nullptr, {{200, SchemaOf<domain::UpgradeScheduleWindowStatusResult>}}},
     {"getAllPoliciesScheduleStatus", nullptr, {{200, SchemaOf<std::vector<domain::UpgradeScheduleWindowStatusResult>>}}},
     {.handler = "retryFailedScheduleUpdates", .replies = {{204, nullptr}}, .bodiless = true},
     {.handler = "dismissFailedScheduleUpdates", .replies = {{204, nullptr}}, .bodiless = true},
     {.handler = "dismissSuccessScheduleUpdates", .replies = {{204, nullptr}}, .bodiless = true},
     {"getScheduleWindows", nullptr, {{200, SchemaOf<std::optional<std::vector<domain::UpgradeSchedulePolicy>>>}}},  // null when none
     {"getScheduleWindow", nullptr, {{200, SchemaOf<domain::UpgradeSchedulePolicy>}}},
     {"getScheduleWindowStatus", nullptr, {{200, SchemaOf<std::optional<std::vector<domain::UpgradeScheduleRun>>>}}},  // null when none
});

}  // namespace

}  // namespace tavrin::sensorapi::app
