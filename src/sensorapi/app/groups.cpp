// Sensor groups and the global group: the list with each group's member
// sensors completed from the configuration manager, one group, creation,
// the change of one or several groups (stored with the members' desired
// states, then applied to the group's sensors through the configuration
// manager), deletion; and the global group's policy, whose change reaches
// every grouped sensor through the job queue.
#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "domain/queue.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/describe.h"
#include "pkg/queue/events.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/policyview.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
using audit_type = security::audit::ActionType;

namespace {

constexpr std::string_view kGroupKind = "sensor_group";

void SetGroupAction(webctx::Context& c, audit_type t) {
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(t);
}

bool SharesGroups(const webctx::Context& c) { return matchedAction(c) == "edit_sensor_group_shared"; }

// The store's refusals of a group change: the client's mistakes keep their
// first joined text, anything else is the server's.
util::Status ReplyGroupStoreError(webctx::Context& c, const util::Error& err, std::string_view log, int64_t id) {
  if (err.Is(domain::ErrUnassignedGroupRO)) {
    logctl::Debugf(log, id, err);
    return httputil::HTTPMessage(c, 422, err.Message());
  }
  if (err.Is(domain::ErrBadRequest)) return httputil::BadRequest(c, domain::UnwrapErrJoin(err).Message());
  if (err.Is(domain::ErrForbidden)) return httputil::Forbidden(c, domain::UnwrapErrJoin(err).Message());
  if (err.Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(err).Message());
  logctl::Errorf(log, id, err);
  return replyInternal(c);
}

// A name another group already has (any letter case), or the reply.
std::optional<util::Status> RefuseUsedGroupName(webctx::Context& c, domain::DBRepo& db, const std::string& name,
                                                int64_t own_id) {
  auto found = db.GetSensorGroupByName(name);
  if (!found) {
    logctl::Errorf("Failed to query database: %v", found.error());
    return replyInternal(c);
  }
  if (*found && (*found)->ID != own_id)
    return httputil::Conflict(c, util::Sprintf("A sensor group with name %s already exists", name));
  return std::nullopt;
}

// The policy a group is to take; the reply when it cannot.
std::optional<util::Status> RefuseGroupPolicy(webctx::Context& c, domain::DBRepo& db, int64_t policy_id,
                                              bool refuse_global) {
  auto p = db.GetPolicyByID(policy_id);
  if (!p) {
    if (p.error().Is(sql::ErrNoRows)) return httputil::BadRequest(c, "Policy not found");
    logctl::Errorf("Failed to find policy %v: %v", policy_id, p.error());
    return replyInternal(c);
  }
  if (refuse_global && p->IsGlobal)
    return httputil::BadRequest(c, util::Sprintf("Policy %q (%v) is already assigned as the global policy", p->Name,
                                                 p->ID));
  return std::nullopt;
}

const metadata::ConfigMetadata& GroupMeta() { return *domain::Defaults().PolicyMetadata; }

}  // namespace

// ---- reads

util::Status SensorAPI::Impl::getSensorGroups(webctx::Context& c) {
  auto& cc = customContext(c);
  domain::SensorGroupQuery query;
  query.TenantID = cc.GetSessionTenantID();
  query.SensorPagination = loadPagination(c, "sensor_");
  auto groups = api.services_.DB->GetSensorGroups(query);
  if (!groups) {
    logctl::Errorf("Failed to query database: %v", groups.error());
    return replyInternal(c);
  }
  for (auto& g : *groups) {
    // A group's members completed as one batch: the statements stay a few
    // per group whatever its size.
    fillInMemoryCatalogProperties(g.Sensors);
    for (auto& item : g.Sensors) {
      hideLinkCredential(item);
      logctl::Debugf("Returning sensor item: %v in catalog", item.UID);
    }
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  return ctx::ReplyRecordInOrder(c, 200, *groups);
}

util::Status SensorAPI::Impl::getSensorGroup(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  auto group = db.GetSensorGroupByID(id);
  if (!group) {
    logctl::Errorf("Failed to query database: %v", group.error());
    return replyInternal(c);
  }
  if (!*group) return httputil::NotFound(c, "Not Found");
  if (auto v = tc::checkResourceTenantID(cc, db, false, kGroupKind, std::to_string(id), true, false); v.error)
    return replyHTTPError(c, *v.error);
  for (auto& item : (*group)->Sensors) hideLinkCredential(item);
  return ctx::ReplyRecordInOrder(c, 200, **group);
}

// ---- creation

util::Status SensorAPI::Impl::addSensorGroup(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetGroupAction(c, audit_type::SensorGroupCreate);
  domain::SensorGroup g;
  if (util::Status reply; !decodeBody(c, g, reply)) return reply;
  const bool shared = SharesGroups(c);
  if (g.TenantID) {
    if (auto refused = tc::checkCreatedTenantID(cc, *g.TenantID, shared)) return replyHTTPError(c, *refused);
  } else {
    g.TenantID = cc.GetSessionTenantID();
  }
  g.CreatedBy = g.UpdatedBy = cc.Username();
  // What the store would refuse without saying why is the client's mistake:
  // no name, a used name, an unknown policy.
  if (util::Status reply; !validRequest(c, g, reply)) return reply;
  if (auto refused = RefuseUsedGroupName(c, db, *g.Name, -1)) return *refused;
  if (g.PolicyID && *g.PolicyID != 0)
    if (auto refused = RefuseGroupPolicy(c, db, *g.PolicyID, false)) return *refused;
  g.Tags.clear();
  g.Sensors.clear();
  auto id = db.AddSensorGroup(g);
  if (!id) {
    if (id.error().Is(domain::ErrBadRequest) || id.error().Is(domain::ErrConflict))
      return ReplyGroupStoreError(c, id.error(), "Failed to add sensor group %v: %v", -1);
    logctl::Errorf("Failed to add sensor group: %v", id.error());
    return replyInternal(c);
  }
  return httputil::CreatedOK(c, *id);
}

// ---- changes

namespace {

// One group's change as checked and previewed, before it is stored.
struct GroupChange {
  domain::SensorGroup group;
  deltaApplyResponseGroup reply;
};

}  // namespace

// The checks and the preview of one group's change (steps common to the
// single and the multiple change); the reply of a refusal.
static std::optional<util::Status> PrepareGroupChange(webctx::Context& c, domain::DBRepo& db,
                                                      domain::ConfigManagerRepo* repo, bool shared,
                                                      GroupChange& change) {
  auto& cc = customContext(c);
  auto& g = change.group;
  g.UpdatedBy = cc.Username();
  if (auto v = tc::checkResourceTenantID(cc, db, shared, kGroupKind, std::to_string(g.ID), false, false); v.error)
    return replyHTTPError(c, *v.error);
  if (g.TenantID)
    if (auto refused = tc::checkUpdatedTenantID(cc, *g.TenantID, shared)) return replyHTTPError(c, *refused);
  if (g.PolicyID && *g.PolicyID != 0)
    if (auto refused = RefuseGroupPolicy(c, db, *g.PolicyID, true)) return *refused;
  if (g.Name && !g.Name->empty())
    if (auto refused = RefuseUsedGroupName(c, db, *g.Name, g.ID)) return *refused;
  auto previous = db.GetGroupConfigByID(g.ID);
  if (!previous) {
    logctl::Errorf("Failed to query group configuration %v: %v", g.ID, previous.error());
    return replyInternal(c);
  }
  auto em = db.GetPolicyExporterMeta();
  change.reply.PreviousValues = previous->IsAbsent() ? vxjson::JSONObject::New()
                                                     : displayedConfig(*previous, GroupMeta(), em.get());
  if (repo)
    change.reply.ConfigurationDelta =
        displayedConfig(configuration::CalculateDeltaForGroup(*repo, g.ID, g.PolicyID), GroupMeta(), em.get());
  return std::nullopt;
}

// Stores the change and applies it to the group's sensors; the reply of a
// failure (a change stored but not applied answers 500 and stays).
static std::optional<util::Status> CommitGroupChange(webctx::Context& c, domain::DBRepo& db,
                                                     domain::ConfigurationManagerApplier& applier,
                                                     const domain::SensorGroup& g) {
  if (auto st = db.UpdateSensorGroup(g); !st)
    return ReplyGroupStoreError(c, st.error(), "Failed to update sensor group %v: %v", g.ID);
  if (auto st = applier.ApplyConfigurationToGroup(customContext(c), g.ID); !st) {
    logctl::Errorf("Failed to apply configuration: %v", st.error());
    return replyInternal(c);
  }
  return std::nullopt;
}

util::Status SensorAPI::Impl::updateSensorGroup(webctx::Context& c) {
  auto& db = *api.services_.DB;
  SetGroupAction(c, audit_type::SensorGroupUpdate);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  const bool shared = SharesGroups(c);
  GroupChange change;
  if (util::Status reply; !decodeBody(c, change.group, reply)) return reply;
  change.group.ID = id;
  // A change without a name keeps the stored one; what is sent is checked.
  if (util::Status reply; !validRequest(c, change.group, reply, {.partial = true})) return reply;
  if (auto refused = PrepareGroupChange(c, db, api.services_.ConfigRepo, shared, change)) return *refused;
  if (getDryRunSetting(c)) return ctx::ReplyRecordInOrder(c, 200, change.reply);
  if (auto refused = CommitGroupChange(c, db, *api.services_.ConfigManager, change.group)) return *refused;
  return ctx::ReplyRecordInOrder(c, 200, change.reply);
}

util::Status SensorAPI::Impl::updateSensorGroups(webctx::Context& c) {
  auto& db = *api.services_.DB;
  SetGroupAction(c, audit_type::SensorGroupUpdate);
  std::vector<domain::SensorGroup> groups;
  if (util::Status reply; !decodeBody(c, groups, reply)) return reply;
  const bool dry = getDryRunSetting(c);
  const bool shared = SharesGroups(c);
  if (groups.empty()) return replyJSON(c, 200, vxjson::JSONValue());
  for (const auto& g : groups)
    if (util::Status reply; !validRequest(c, g, reply, {.partial = true})) return reply;
  // The first failure answers; the groups before it stay changed.
  std::vector<deltaApplyResponseGroup> out;
  for (auto& g : groups) {
    GroupChange change{std::move(g), {}};
    if (auto refused = PrepareGroupChange(c, db, api.services_.ConfigRepo, shared, change)) return *refused;
    if (!dry)
      if (auto refused = CommitGroupChange(c, db, *api.services_.ConfigManager, change.group)) return *refused;
    out.push_back(std::move(change.reply));
  }
  customContext(c).SetContentType(ctx::JSONContentTypeArray());
  return ctx::ReplyRecordInOrder(c, 200, out);
}

// ---- deletion

namespace {

std::optional<util::Status> DeleteOneGroup(webctx::Context& c, domain::DBRepo& db, int64_t id, bool shared) {
  if (auto v = tc::checkResourceTenantID(customContext(c), db, shared, kGroupKind, std::to_string(id), false, true);
      v.error)
    return replyHTTPError(c, *v.error);
  auto st = db.DeleteSensorGroup(id);
  if (st) return std::nullopt;
  if (st.error().Is(domain::ErrUnassignedGroupRO)) {
    logctl::Debugf("Failed to delete sensor group %v: %v", id, st.error());
    return httputil::HTTPMessage(c, 422, st.error().Message());
  }
  // Every sensor refers to its group: the database refuses to delete a
  // group that still has sensors.
  if (isConstraintError(st.error())) {
    logctl::Debugf("Failed to delete sensor group %v: %v", id, st.error());
    return httputil::Conflict(c, "Sensor group is not empty");
  }
  logctl::Errorf("Failed to delete sensor group %v: %v", id, st.error());
  return replyInternal(c);
}

}  // namespace

util::Status SensorAPI::Impl::deleteSensorGroup(webctx::Context& c) {
  SetGroupAction(c, audit_type::SensorGroupDelete);
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  if (auto refused = DeleteOneGroup(c, *api.services_.DB, id, SharesGroups(c))) return *refused;
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::deleteSensorGroups(webctx::Context& c) {
  SetGroupAction(c, audit_type::SensorGroupDelete);
  std::vector<int64_t> ids;
  if (util::Status reply; !decodeBody(c, ids, reply)) return reply;
  const bool shared = SharesGroups(c);
  // The first failure answers; the groups deleted before it stay deleted.
  for (int64_t id : ids)
    if (auto refused = DeleteOneGroup(c, *api.services_.DB, id, shared)) return *refused;
  return c.NoContent(204);
}

// ---- the global group

util::Status SensorAPI::Impl::getSuperGroup(webctx::Context& c) {
  auto g = api.services_.DB->GetGlobalGroup();
  if (!g) {
    logctl::Errorf("Failed to query database: %v", g.error());
    return replyInternal(c);
  }
  return ctx::ReplyRecordInOrder(c, 200, *g);
}

util::Status SensorAPI::Impl::updateSuperGroup(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  SetGroupAction(c, audit_type::SensorGroupUpdate);
  domain::GroupOfGroups g;
  if (util::Status reply; !decodeBody(c, g, reply)) return reply;
  // Only the policy is changed: a name or description is checked when sent.
  if (util::Status reply; !validRequest(c, g, reply, {.partial = true})) return reply;
  g.ID = 0;
  g.UpdatedBy = cc.Username();
  if (g.PolicyID && *g.PolicyID != 0) {
    auto p = db.GetPolicyByID(*g.PolicyID);
    if (!p) {
      if (p.error().Is(sql::ErrNoRows)) return httputil::BadRequest(c, "Policy not found");
      logctl::Errorf("Failed to find policy %v: %v", *g.PolicyID, p.error());
      return replyInternal(c);
    }
    if (!p->Groups.empty())
      return httputil::BadRequest(
          c, util::Sprintf("Policy %q (%v) is already assigned to one or more sensor groups", p->Name, p->ID));
  }
  if (getDryRunSetting(c)) return c.NoContent(200);
  auto changed = db.UpdateGlobalGroup(g);
  if (!changed) {
    if (changed.error().Is(domain::ErrConflict))
      return httputil::Conflict(c, domain::UnwrapErrJoin(changed.error()).Message());
    logctl::Errorf("Failed to update global group: %v", changed.error());
    return replyInternal(c);
  }
  if (*changed) {
    auto event = pkg::queue::NewGlobalPolicyUpdateEvent(cc);
    if (auto st = api.services_.Queue->Publish(*event, true); !st) {
      logctl::Errorf("Failed to apply configuration: %v", st.error());
      return replyInternal(c);
    }
  }
  return c.NoContent(200);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kGroupsBodies = Bodies().Add({
     {"getSensorGroups", nullptr, {{200, SchemaOf<std::vector<domain::SensorGroup>>}}},
     {"getSensorGroup", nullptr, {{200, SchemaOf<domain::SensorGroup>}}},
     {"addSensorGroup", SchemaOf<domain::SensorGroup>, {{200, SchemaOf<httputil::CreatedResp>}}},
     {"updateSensorGroup", SchemaOf<domain::SensorGroup>, {{200, SchemaOf<deltaApplyResponseGroup>}}},
     // No groups: null.
     {"updateSensorGroups", SchemaOf<std::vector<domain::SensorGroup>>,
      {{200, SchemaOf<std::optional<std::vector<deltaApplyResponseGroup>>>}}},
     {"deleteSensorGroups", SchemaOf<std::vector<int64_t>>, {{204, nullptr}}},
     {"deleteSensorGroup", nullptr, {{204, nullptr}}},
     {"getSuperGroup", nullptr, {{200, SchemaOf<domain::GroupOfGroups>}}},
     {"updateSuperGroup", SchemaOf<domain::GroupOfGroups>, {{200, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
