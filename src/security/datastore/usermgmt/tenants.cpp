// The organisation routes: list, create, rename, delete, and the users that
// belong to one.
#include <algorithm>
#include <set>

#include "domain/errors.h"
#include "domain/repo.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/describe.h"
#include "security/datastore/usermgmt/internal.h"

namespace tavrin::security::datastore::usermgmt {

namespace {

// "^[a-z0-9_]+$"
bool ValidTenantID(std::string_view id) {
  // The empty id needs its own test, since all_of holds on an empty range. "acme_1" passes;
  // "Org-1" fails at its first letter, "a-b" at the hyphen.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

std::string Trimmed(std::string_view s) { return std::string(util::TrimSpace(s)); }

// Gives 0 for an error that carries no vxexception, so a caller comparing with 409 takes it for an
// ordinary failure.
int StatusOf(const util::Error& e) {
  auto ex = vxexception::Exception::FromError(e);
  return ex ? ex->HTTPStatusCode() : 0;
}

// Carries no id, because the organisation is named by the path. updateTenant checks these limits
// before it trims, so blanks around a name count towards its length.
struct putTenantReq {
  std::string Name, Description;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &putTenantReq::Name), Field("description", &putTenantReq::Description));
  }
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &putTenantReq::Name, Max(kMaxNameLength)),
                 Rule("description", &putTenantReq::Description, Max(kMaxTextLength)));
  }
};

struct GetTenantsResp {
  std::vector<userdb::Tenant> Tenants;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("tenants", &GetTenantsResp::Tenants)); }
};

// Serves both directions: updateTenantUsers reads it and getTenantUsers answers with it, so a list
// that was read can be edited and sent back.
struct UIDsBody {
  std::vector<std::string> UIDs;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("uids", &UIDsBody::UIDs)); }
};

}  // namespace

util::Status UserMgmt::Impl::getTenants(webctx::Context& c) {
  auto tenants = Store().FindTenants();
  if (!tenants) {
    logctl::Warnf("listing organisations: %v", tenants.error());
    return replyWithStatus(c, 404, "Tenants not found");
  }
  return ReplyRecord(c, 200, GetTenantsResp{std::move(*tenants)});
}

// Uniqueness isn't looked up beforehand: the store's insert decides it, so two requests with the
// same id can't both pass a check made here.
util::Status UserMgmt::Impl::createTenant(webctx::Context& c) {
  userdb::Tenant t;
  if (util::Status reply; !decodeOrRefuse(c, t, reply)) return reply;
  // Trimming comes before the checks, so they judge the text that is stored: " acme_1 " is
  // accepted as "acme_1", and an id of blanks counts as missing.
  t.TenantID = Trimmed(t.TenantID);
  t.Name = Trimmed(t.Name);
  t.Description = Trimmed(t.Description);
  if (auto st = validate::Struct(t); !st) return httputil::InvalidRequestData(c, st.error());
  // ValidTenantID would refuse an empty id too, but with the message about allowed characters;
  // this test has to come first to say that the id is missing.
  if (t.TenantID.empty()) return httputil::BadRequest(c, "tenant_id is required");
  if (!ValidTenantID(t.TenantID))
    return httputil::BadRequest(c, "tenant id only allows lowercase, number and underscore");
  if (auto st = Store().CreateTenant(t.TenantID, t.Name, t.Description); !st) {
    // A 409 from the store means the id is taken and is the client's to solve. Other failures are
    // logged and answered without their cause.
    if (StatusOf(st.error()) == 409) return httputil::Conflict(c, "tenant id isn't unique");
    logctl::Errorf("create tenant err: %s", st.error().Message());
    return replyInternal(c);
  }
  return httputil::OK(c, "OK");
}

// The id is passed on as the path gives it, and an empty one is allowed: it names the default
// organisation, which can be renamed though not deleted. Both fields go to the store on each call,
// so a body without "description" passes an empty one.
util::Status UserMgmt::Impl::updateTenant(webctx::Context& c) {
  const std::string id = c.Param("tenant_id");
  putTenantReq req;
  if (util::Status reply; !decodeOrRefuse(c, req, reply)) return reply;
  if (auto st = validate::Struct(req); !st) return httputil::InvalidRequestData(c, st.error());
  if (auto st = Store().UpdateTenant(id, Trimmed(req.Name), Trimmed(req.Description)); !st) {
    if (st.error().Is(userdb::ErrRecordNotFound)) return httputil::NotFound(c, "tenant id isn't found");
    logctl::Errorf("update tenant %q err: %s", id, st.error().Message());
    return replyInternal(c);
  }
  return httputil::OK(c, "OK");
}

// The organisation record goes last: every step before it can fail and be
// repeated by the same request, and none leaves links or resources behind
// an organisation that no longer exists.
util::Status UserMgmt::Impl::deleteTenant(webctx::Context& c) {
  // Trimming turns the path "/tenants/%20" into the empty id of the default organisation.
  const std::string id = Trimmed(c.Param("tenant_id"));
  auto& sensors = *m.services_.SensorDB;
  // An empty id yields a filter that names no organisation, so the sensors of every organisation
  // are listed, not just those of the default one.
  auto uids = sensors.GetSensorUIDs(id.empty() ? domain::TenantFilter() : domain::TenantFilter(id));
  if (!uids) {
    logctl::Errorf("delete tenant id, finding sensors err: %s", uids.error().Message());
    return replyInternal(c);
  }
  // May be null. Then no sensor counts as connected: the loop below refuses nothing and in_use
  // stays empty.
  const SensorConnections* links = m.services_.ConfigMgr;
  for (const auto& uid : *uids)
    if (links && links->IsConnected(uid)) return httputil::Conflict(c, util::Sprintf("sensor %s is in use", uid));
  // Stands after the sensor check, so a request for the default organisation gets 409 while any
  // sensor is connected and 400 otherwise.
  if (id.empty()) return httputil::BadRequest(c, "default tenant id isn't changable");
  // Looked up before the first deletion, so an unknown id is answered with 404 and nothing has
  // been touched.
  if (auto t = Store().FindTenantByID(id); !t) {
    if (t.error().Is(domain::ErrNotFound)) return httputil::NotFound(c, "tenant id isn't found");
    logctl::Errorf("delete tenant id err: %s", t.error().Message());
    return replyInternal(c);
  }
  // A sensor may connect after the check above: the store asks again under
  // the write hold its delete keeps, so no record goes from under a link.
  domain::SensorInUse in_use;
  if (links) in_use = [links](std::string_view uid) { return links->IsConnected(uid); };
  if (auto st = sensors.DeleteOrgResources(id, in_use); !st) {
    // The error's own text goes to the client, because it names the sensor, as the earlier check
    // does.
    if (st.error().Is(domain::ErrSensorInUse)) return httputil::Conflict(c, st.error().Message());
    logctl::Errorf("deleting org err: %v", st.error());
    return replyInternal(c);
  }
  // The members have to be read before RemoveTenantFromUsers drops their links; afterwards nothing
  // would tell whose sessions to end.
  auto linked = Store().FindTenantUsers(id);
  if (!linked) {
    logctl::Errorf("delete tenant id, finding users err: %v", linked.error());
    return replyInternal(c);
  }
  if (auto st = Store().RemoveTenantFromUsers(id); !st) {
    logctl::Errorf("delete tenant id err: %v", st.error());
    return replyInternal(c);
  }
  // Besides deleting the records, this gives back the users who last worked in the organisation.
  // They need not be members, so the list above may lack them.
  auto recorded = Store().DeleteUserSessionRecord(id);
  if (!recorded) {
    logctl::Errorf("delete tenant id, last sessions err: %v", recorded.error());
    return replyInternal(c);
  }
  // Members lose the organisation and those last working in it lose their
  // current one: neither may go on with the session they have.
  std::vector<std::string> affected = *linked;
  affected.insert(affected.end(), recorded->begin(), recorded->end());
  if (auto st = m.logoutUsers(affected); !st) return replyInternal(c);
  // Another request may have deleted the record since the look-up above, hence a second 404
  // answer.
  if (auto st = Store().DeleteTenantByID(id); !st) {
    if (st.error().Is(userdb::ErrRecordNotFound)) return httputil::NotFound(c, "tenant id isn't found");
    logctl::Errorf("delete tenant id err: %s", st.error().Message());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

// Replaces the whole membership with the list in the body; an empty list removes everyone. The ids
// are checked before the organisation is looked up, so a malformed id gets 400 even when the
// organisation doesn't exist.
util::Status UserMgmt::Impl::updateTenantUsers(webctx::Context& c) {
  const std::string id = Trimmed(c.Param("tenant_id"));
  UIDsBody body;
  if (util::Status reply; !decodeOrRefuse(c, body, reply)) return reply;
  // Links hold the ids in their stored form, or no user would match them.
  for (auto& uid : body.UIDs) {
    // An id in upper case is rewritten to the form the store uses. The first malformed one ends
    // the request before anything is saved.
    auto canonical = userdb::ParseUUID(uid);
    if (!canonical) return httputil::BadRequest(c, util::Sprintf("invalid user id %q", uid));
    uid = std::move(*canonical);
  }
  if (auto t = Store().FindTenantByID(id); !t) {
    if (t.error().Is(domain::ErrNotFound)) return httputil::NotFound(c, "tenant id is not found");
    logctl::Errorf("finding tenant %q err: %v", id, t.error());
    return replyInternal(c);
  }
  // Read before the save overwrites the links, so that users who are dropped can still be logged
  // out.
  auto before = Store().FindTenantUsers(id);
  if (!before) {
    logctl::Errorf("getting tenant users err: %v", before.error());
    return replyInternal(c);
  }
  if (auto st = Store().SaveTenantUsers(id, body.UIDs); !st) {
    logctl::Errorf("saving tenant users err: %v", st.error());
    return replyInternal(c);
  }
  // Old and new members together: with a and b before and b and c in the body, the list is a, b,
  // b, c. So b, who stays a member, is logged out as well.
  std::vector<std::string> affected = *before;
  affected.insert(affected.end(), body.UIDs.begin(), body.UIDs.end());
  if (auto st = m.logoutUsers(affected); !st) return replyInternal(c);
  return httputil::OK(c, "success");
}

// The organisation itself isn't looked up, so an unknown id gets 200 with an empty list, not 404.
util::Status UserMgmt::Impl::getTenantUsers(webctx::Context& c) {
  auto ids = Store().FindTenantUsers(Trimmed(c.Param("tenant_id")));
  if (!ids) {
    logctl::Errorf("getting tenant users err: %v", ids.error());
    return replyInternal(c);
  }
  UIDsBody out{std::move(*ids)};
  return ReplyRecord(c, 200, out);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kTenantBodies = Bodies().Add({
     {"getTenants", nullptr, {{200, SchemaOf<GetTenantsResp>}}},
     {"createTenant", SchemaOf<userdb::Tenant>, {{200, SchemaOf<HTTPMessageResp>}}},
     {"updateTenant", SchemaOf<putTenantReq>, {{200, SchemaOf<HTTPMessageResp>}}},
     {"updateTenantUsers", SchemaOf<UIDsBody>, {{200, SchemaOf<HTTPMessageResp>}}},
     {"deleteTenant", nullptr, {{204, nullptr}}},
     {"getTenantUsers", nullptr, {{200, SchemaOf<UIDsBody>}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
