// The sensor software-update routes: marking sensors for an update and
// taking the mark back, what a sensor offers and how far its update has
// got, the update records the server keeps, and the offline update queue's
// state and settings.
#include "sensorapi/app/sensor_update.h"

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/config.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/httputil/httputil.h"
#include "lib/util/nospace.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/kept_replies.h"
#include "sensorapi/app/transfer.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/updates.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "sensorapi/upgrademanager/facade.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
using audit_type = security::audit::ActionType;

void setAuditType(webctx::Context& c, security::audit::ActionType t) {
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(t);
}

namespace {

constexpr std::string_view kSensorNotFound = "Sensor not Found";

// The tenant check of every uid of a list (see checkSensorTenantIDs); none
// when all pass, else the reply to the first refusal, a 404 answered with
// `not_found` when given.
std::optional<util::Status> checkUIDs(webctx::Context& c, domain::DBRepo& db, const std::vector<std::string>& uids,
                                      bool shared, std::optional<std::string_view> not_found) {
  auto refused = tc::checkSensorTenantIDs(customContext(c), db, shared, uids, false);
  if (!refused) return std::nullopt;
  if (not_found && refused->Code() == 404) return httputil::NotFound(c, *not_found);
  return replyHTTPError(c, *refused);
}

// The same for one uid, read flag on.
std::optional<util::Status> checkReadUID(webctx::Context& c, domain::DBRepo& db, const std::string& uid,
                                         std::optional<std::string_view> not_found) {
  auto v = tc::checkSensorTenantID(customContext(c), db, false, uid, true);
  if (!v.error) return std::nullopt;
  if (not_found && v.error->Code() == 404) return httputil::NotFound(c, *not_found);
  return replyHTTPError(c, *v.error);
}

// The refusal of an offline-queue setting out of its range: the first one
// the validator names, in the words of the settings page.
std::string OutOfRange(const util::Error& err) {
  const auto* failed = err.As<validate::FieldErrors>();
  if (failed && !failed->errors.empty())
    for (const auto& r : domain::UpgradeManagerConfig::kRanges)
      if (r.key == failed->errors.front().field)
        return util::Sprintf("%s must be between %d and %d", r.key, r.min, r.max);
  return "Invalid request data";
}

}  // namespace

util::Status SensorAPI::Impl::postSensorUpdateTrigger(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  setAuditType(c, audit_type::SensorSoftwareUpdateTrigger);
  std::vector<std::string> uids;
  if (util::Status reply; !bindRouteBody(c, uids, reply)) return reply;
  if (auto refused = checkUIDs(c, db, uids, admittedBy(c, "edit_sensors_shared"), kSensorNotFound)) return *refused;
  if (auto st = db.SetImageUpdateTriggers(cc.Username(), uids, domain::TriggerUpdateRequested); !st) {
    if (isNotFound(st.error())) return httputil::NotFound(c, "sensor UID not found");
    logctl::Errorf("postSensorUpdateTrigger failed updating db: %v", st.error());
    return replyInternal(c);
  }
  // The apply cycle that each request starts runs the triggered update; a
  // failed request leaves the mark for the sensor's next cycle.
  for (const auto& uid : uids)
    if (auto st = api.services_.ConfigManager->ApplyConfigurationToSensor(cc, uid); !st)
      logctl::Warnf("failed to apply configuration to %s: %v", uid, st.error());
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::deleteSensorUpdateTrigger(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  setAuditType(c, audit_type::SensorSoftwareUpdateCancel);
  std::vector<std::string> uids;
  if (util::Status reply; !bindRouteBody(c, uids, reply)) return reply;
  if (auto refused = checkUIDs(c, db, uids, admittedBy(c, "edit_sensors_shared"), kSensorNotFound)) return *refused;
  if (auto st = db.SetImageUpdateTriggers(cc.Username(), uids, domain::TriggerUpdateCancelled); !st) {
    if (isNotFound(st.error())) return httputil::NotFound(c, "sensor UID not found");
    logctl::Errorf("deleteSensorUpdateTrigger failed updating db: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::getSensorUpdates(webctx::Context& c) {
  auto& cc = customContext(c);
  const std::string uid = sensorUID(c);
  if (uid.empty()) return httputil::BadRequest(c, "uid is required");
  if (auto refused = checkReadUID(c, *api.services_.DB, uid, std::nullopt)) return *refused;
  auto list = api.services_.Manager->Updates().GetUpdates(&cc, uid);
  if (!list) {
    const auto& e = list.error();
    if (e.Is(domain::ErrSensorTemporarilyUnavailable)) return httputil::HTTPMessage(c, 503, "Sensor temporarily unavailable");
    if (isNotFound(e)) return httputil::NotFound(c, isConnected(uid) ? "sensor not found" : "sensor not connected");
    logctl::Errorf("getSensorUpdates failed uid=%s err=%v", uid, e);
    return replyInternal(c);
  }
  cc.SetContentType("application/json");
  return replyRecord(c, 200, *list);
}

util::Status SensorAPI::Impl::getSensorUpdating(webctx::Context& c) {
  auto& cc = customContext(c);
  const std::string uid = sensorUID(c);
  if (uid.empty()) return httputil::BadRequest(c, "uid is required");
  if (auto refused = checkReadUID(c, *api.services_.DB, uid, std::nullopt)) return *refused;
  auto r = api.services_.Manager->Updates().GetUpdating(&cc, uid);
  if (r.err) {
    if (!r.connected) return httputil::HTTPMessage(c, 502, "Not connected to sensor.");
    if (isNotFound(*r.err)) return httputil::NotFound(c, "sensor not found");
    logctl::Warnf("getSensorUpdating failed uid=%s err=%v", uid, *r.err);
    return replyInternal(c);
  }
  return replyRecord(c, 200, r.record);
}

util::Status SensorAPI::Impl::resetUpdateError(webctx::Context& c) {
  setAuditType(c, audit_type::SensorSoftwareUpdateClearError);
  std::vector<std::string> uids;
  if (util::Status reply; !bindRouteBody(c, uids, reply)) return reply;
  // A change: the records of "shared" sensors only with the sharing action.
  if (auto refused = checkUIDs(c, *api.services_.DB, uids, admittedBy(c, "edit_sensors_shared"), std::nullopt))
    return *refused;
  if (auto st = api.services_.Updates->ResetUpdateError(uids); !st) {
    logctl::Errorf("resetUpdateError failed: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(200);
}

util::Status SensorAPI::Impl::getOfflineUpdateStatus(webctx::Context& c) {
  return replyRecord(c, 200, api.services_.Updates->GetOfflineManagerStatus());
}

util::Status SensorAPI::Impl::resumeUpdate(webctx::Context& c) {
  api.services_.Updates->ResumeOfflineUpdate();
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::getSensorUpdateStatus(webctx::Context& c) {
  auto& cc = customContext(c);
  const std::optional<std::string> tenant = cc.GetSessionTenantID();
  const bool pretty = cc.GetPrettyPrintJSON();
  // What the body depends on besides the rows the read sees.
  const std::string key = std::string(pretty ? "pretty" : "plain") + (tenant ? " tenant " + *tenant : " all");
  cc.SetContentType(ctx::JSONContentTypeArray());
  // Every request reading the same version of the list gets the same bytes:
  // the first reads and encodes them, those asking meanwhile wait for it.
  KeptReplies::Claim claim;
  auto read = api.services_.Updates->ReadUpdateItems(tenant, [&](int64_t version) {
    claim = statusLists->Ask(version, key);
    return !claim.Makes();
  });
  if (read && !read->list && claim.Waits()) {
    if (auto made = claim.Wait()) return replyKept(c, 200, *made);
    // The request making it failed: this one reads for itself.
    read = api.services_.Updates->ReadUpdateItems(tenant, [](int64_t) { return false; });
  }
  if (!read && !isNotFound(read.error())) {
    logctl::Errorf("getSensorUpdateStatus failed: %v", read.error());
    return replyInternal(c);
  }
  if (read && !read->list && claim.Kept()) return replyKept(c, 200, *claim.Kept());
  // An empty list answers null. The records are written straight to text:
  // a list of thousands skips the value model's copy.
  const bool none = !read || !read->list || read->list->empty();
  auto text = none ? vxjson::Encode(vxjson::JSONValue(), pretty) : vxjson::Encode(*read->list, pretty);
  if (!text) return ctx::ReplyEncodeFailure(c, text.error());
  auto body = read && read->stamped && claim.Makes() ? claim.Keep(std::move(*text))
                                                     : std::make_shared<const KeptReplies::Body>(std::move(*text));
  return replyKept(c, 200, *body);
}

util::Status SensorAPI::Impl::getSensorUpdateStatusByUID(webctx::Context& c) {
  const std::string uid = sensorUID(c);
  if (auto refused = checkReadUID(c, *api.services_.DB, uid, kSensorNotFound)) return *refused;
  auto item = api.services_.Updates->GetUpdateItem(uid);
  if (!item) {
    if (isNotFound(item.error())) return httputil::NotFound(c, "sensor not found");
    logctl::Errorf("getSensorUpdateStatusByUID failed uid=%s err=%v", uid, item.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *item);
}

util::Status SensorAPI::Impl::updateUpgradeManagerConfig(webctx::Context& c) {
  setAuditType(c, audit_type::SensorSoftwareUpdateUpdateConfig);
  domain::UpgradeManagerConfig in;
  if (util::Status reply; !bindRouteBody(c, in, reply)) return reply;
  // An omitted key reads as 0 and is refused with the others.
  if (auto st = validator.Validate(in); !st) return httputil::InvalidRequestData(c, st.error(), OutOfRange(st.error()));
  // The values apply at once. A failure to store them is the manager's to
  // log ("update upgrade manager config error: %v"): they stay in force
  // until the next start, and the change is answered as done; only a full
  // disk, which every write route reports, is said.
  if (auto st = api.services_.Updates->UpdateConfig(in.PollInterval, in.DownloadTimeout, in.MaxConcurrent,
                                                    in.FailureThreshold);
      !st && st.error().Is(util::ErrNoSpace))
    return httputil::InsufficientStorage(c, "disk out of space");
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::resetCompleted(webctx::Context& c) {
  setAuditType(c, audit_type::SensorSoftwareUpdateResetCompleted);
  std::vector<std::string> uids;
  if (util::Status reply; !bindRouteBody(c, uids, reply)) return reply;
  if (auto refused = checkUIDs(c, *api.services_.DB, uids, admittedBy(c, "edit_sensors_shared"), std::nullopt))
    return *refused;
  if (auto st = api.services_.Updates->ResetCompleted(uids); !st) {
    if (st.error().Is(domain::ErrBadRequest)) return httputil::BadRequest(c, "Empty UID list");
    logctl::Errorf("resetCompleted failed: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(200);
}

void SensorAPI::Impl::BindUpdateHandlers() {
  statusLists = std::make_shared<KeptReplies>();
  auto bind = [this](std::string name, util::Status (Impl::*f)(webctx::Context&)) {
    handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
  };
  bind("getTimezones", &Impl::getTimezones);
  const auto& sv = api.services_;
  // The routes that reach a sensor go through the configuration manager.
  if (sv.Manager && sv.ConfigManager) {
    bind("postSensorUpdateTrigger", &Impl::postSensorUpdateTrigger);
    bind("deleteSensorUpdateTrigger", &Impl::deleteSensorUpdateTrigger);
    bind("getSensorUpdates", &Impl::getSensorUpdates);
    bind("getSensorUpdating", &Impl::getSensorUpdating);
  }
  // The records, the queue and the schedules are the upgrade facade's; a
  // schedule stored without it would never open a window.
  if (!sv.Updates) return;
  bind("resetUpdateError", &Impl::resetUpdateError);
  bind("getOfflineUpdateStatus", &Impl::getOfflineUpdateStatus);
  bind("resumeUpdate", &Impl::resumeUpdate);
  bind("getSensorUpdateStatus", &Impl::getSensorUpdateStatus);
  bind("getSensorUpdateStatusByUID", &Impl::getSensorUpdateStatusByUID);
  bind("updateUpgradeManagerConfig", &Impl::updateUpgradeManagerConfig);
  bind("resetCompleted", &Impl::resetCompleted);
  bind("addScheduleWindow", &Impl::addScheduleWindow);
  bind("updateScheduleWindow", &Impl::updateScheduleWindow);
  bind("deleteScheduleWindow", &Impl::deleteScheduleWindow);
  bind("getScheduleWindow", &Impl::getScheduleWindow);
  bind("getScheduleWindows", &Impl::getScheduleWindows);
  bind("getScheduleWindowStatus", &Impl::getScheduleWindowStatus);
  bind("getScheduleStatusByPolicyID", &Impl::getScheduleStatusByPolicyID);
  bind("getAllPoliciesScheduleStatus", &Impl::getAllPoliciesScheduleStatus);
  bind("retryFailedScheduleUpdates", &Impl::retryFailedScheduleUpdates);
  bind("dismissFailedScheduleUpdates", &Impl::dismissFailedScheduleUpdates);
  bind("dismissSuccessScheduleUpdates", &Impl::dismissSuccessScheduleUpdates);
}

namespace {

using vxjson::SchemaOf;
using SensorUIDs = std::vector<std::string>;
// What these handlers bind and answer, for the API document.
const bool kSensorUpdateBodies = Bodies().Add({
     {"postSensorUpdateTrigger", SchemaOf<SensorUIDs>, {{200, nullptr}}},
     {"deleteSensorUpdateTrigger", SchemaOf<SensorUIDs>, {{204, nullptr}}},
     {"getSensorUpdates", nullptr, {{200, SchemaOf<std::vector<domain::Update>>}}},
     {"getSensorUpdating", nullptr, {{200, SchemaOf<domain::SensorUpdating>}}},
     {"resetUpdateError", SchemaOf<SensorUIDs>, {{200, nullptr}}},
     {"getOfflineUpdateStatus", nullptr, {{200, SchemaOf<domain::UpdateManagerStatus>}}},
     {.handler = "resumeUpdate", .replies = {{204, nullptr}}, .bodiless = true},
     // An empty list is written as null.
     {"getSensorUpdateStatus", nullptr, {{200, SchemaOf<std::optional<std::vector<domain::SensorUpdating>>>}}},
     {"getSensorUpdateStatusByUID", nullptr, {{200, SchemaOf<domain::SensorUpdating>}}},
     {"updateUpgradeManagerConfig", SchemaOf<domain::UpgradeManagerConfig>, {{204, nullptr}}},
     {"resetCompleted", SchemaOf<SensorUIDs>, {{200, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
