// The role routes: create, list, change one and several, delete one and
// several, and the catalogue of permission actions.
#include <charconv>
#include <limits>

#include "ctx/ctx.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/describe.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/datastore/usermgmt/internal.h"
#include "security/session/session.h"

namespace tavrin::security::datastore::usermgmt {

namespace {

using userdb::Role;

// The built-in roles, which the store writes again at every start: a change
// would last only until the next one.
bool IsPredefined(int64_t id) { return id >= 1 && id <= 5; }

struct GetRolesResp {
  std::vector<Role> Roles;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("roles", &GetRolesResp::Roles)); }
};

webctx::HTTPError PredefinedRefusal(int64_t id) {
  return webctx::HTTPError(400, util::Sprintf("predefined role %d can't be changed", id));
}

util::Status Refuse(webctx::Context& c, const webctx::HTTPError& e) {
  return httputil::HTTPMessage(c, e.Code(), e.MessageText());
}

// The path's "id": an unsigned decimal number of up to 64 bits. One beyond
// what the store can hold names no role (-1).
std::optional<int64_t> RoleIDParam(webctx::Context& c) {
  const std::string text = c.Param("id");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    logctl::Warnf("Failed to parse ID: %v", util::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", text));
    return std::nullopt;
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return -1;
  return static_cast<int64_t>(v);
}

}  // namespace

util::Status UserMgmt::Impl::postRoles(webctx::Context& c) {
  Role role;
  if (util::Status reply; !decodeOrRefuse(c, role, reply)) return reply;
  if (auto st = validate::Struct(role); !st) return httputil::InvalidRequestData(c, st.error());
  if (IsPredefined(role.ID)) return Refuse(c, PredefinedRefusal(role.ID));
  if (auto refused = checkGrantable(*callerSession(c), role.PermissionActions)) return Refuse(c, *refused);
  role.Type = "custom";
  if (auto st = Store().CreateRole(role); !st) {
    // Only the id is unique: a role that names one already taken.
    if (auto ex = vxexception::Exception::FromError(st.error()); ex && ex->HTTPStatusCode() == 409)
      return httputil::Conflict(c, util::Sprintf("a role with id %d already exists", role.ID));
    logctl::Errorf("creating roles error: %v", st.error());
    return replyInternal(c);
  }
  return httputil::OK(c, "OK");
}

util::Status UserMgmt::Impl::getRoles(webctx::Context& c) {
  auto roles = Store().FindRoles();
  if (!roles) {
    logctl::Warnf("listing roles: %v", roles.error());
    return replyWithStatus(c, 404, "failed to get roles");
  }
  return ReplyRecord(c, 200, GetRolesResp{std::move(*roles)});
}

util::Status UserMgmt::Impl::getRolesAllActions(webctx::Context& c) {
  return c.Blob(200, ctx::JSONContentTypeArray(), authz::permissionaction::AllActionsJSON());
}

namespace {

// The checks of a role change before anything is written.
std::optional<webctx::HTTPError> ChangeRefusal(UserMgmt::Impl& impl, const session::Session& s, const Role& r) {
  if (IsPredefined(r.ID)) return PredefinedRefusal(r.ID);
  return impl.checkGrantable(s, r.PermissionActions);
}

}  // namespace

util::Status UserMgmt::Impl::putRoles(webctx::Context& c) {
  std::vector<Role> roles;
  if (util::Status reply; !decodeOrRefuse(c, roles, reply)) return reply;
  // An empty name keeps the stored one; what is sent is checked.
  for (const auto& r : roles)
    if (auto st = validate::Struct(r, {.partial = true}); !st) return httputil::InvalidRequestData(c, st.error());
  auto s = callerSession(c);
  std::vector<int64_t> ids;
  for (const auto& r : roles) {
    if (auto refused = ChangeRefusal(*this, *s, r)) return Refuse(c, *refused);
    ids.push_back(r.ID);
  }
  if (auto st = Store().UpdateRoles(roles); !st) {
    logctl::Warnf("updating roles: %v", st.error());
    return replyWithStatus(c, 404, "failed to update role");
  }
  if (auto st = m.logoutAffectedUser(ids); !st) return httputil::InternalServerError(c, kInternalLogout);
  return httputil::OK(c, "success");
}

util::Status UserMgmt::Impl::putRolesID(webctx::Context& c) {
  auto id = RoleIDParam(c);
  if (!id) return httputil::BadRequest(c, "Unable to parse ID");
  Role role;
  if (util::Status reply; !decodeOrRefuse(c, role, reply)) return reply;
  role.ID = *id;
  if (auto st = validate::Struct(role, {.partial = true}); !st) return httputil::InvalidRequestData(c, st.error());
  if (auto refused = ChangeRefusal(*this, *callerSession(c), role)) return Refuse(c, *refused);
  if (*id < 0) return replyWithStatus(c, 404, "failed to update role");
  if (auto st = Store().UpdateRole(role); !st) {
    logctl::Warnf("updating role %d: %v", *id, st.error());
    return replyWithStatus(c, 404, "failed to update role");
  }
  if (auto st = m.logoutAffectedUser({*id}); !st) return httputil::InternalServerError(c, kInternalLogout);
  return httputil::OK(c, "success");
}

namespace {

// Deletes the roles; their holders, found before the roles go, are logged
// out after.
util::Status DeleteAndLogout(UserMgmt& m, userdb::Repository& store, webctx::Context& c, const std::vector<Role>& roles) {
  std::vector<int64_t> ids;
  for (const auto& r : roles) {
    if (IsPredefined(r.ID)) return Refuse(c, PredefinedRefusal(r.ID));
    if (r.ID > 0) ids.push_back(r.ID);
  }
  auto holders = store.FindUserIDsByRoleIDs(ids);
  if (!holders) {
    logctl::Errorf("logoutAffectedUser err: %v", holders.error());
    return httputil::InternalServerError(c, kInternalLogout);
  }
  if (auto st = store.DeleteRoles(roles); !st) {
    logctl::Errorf("deleting roles: %v", st.error());
    return replyInternal(c);
  }
  if (auto st = m.logoutUsers(*holders); !st) return httputil::InternalServerError(c, kInternalLogout);
  return c.NoContent(204);
}

}  // namespace

util::Status UserMgmt::Impl::deleteRolesID(webctx::Context& c) {
  auto id = RoleIDParam(c);
  if (!id) return httputil::BadRequest(c, "Unable to parse ID");
  if (*id < 0) return c.NoContent(204);
  Role role;
  role.ID = *id;
  return DeleteAndLogout(m, Store(), c, {role});
}

util::Status UserMgmt::Impl::deleteRoles(webctx::Context& c) {
  std::vector<Role> roles;
  if (util::Status reply; !decodeOrRefuse(c, roles, reply)) return reply;
  return DeleteAndLogout(m, Store(), c, roles);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kRoleBodies = Bodies().Add({
     {"postRoles", SchemaOf<Role>, {{200, SchemaOf<HTTPMessageResp>}}},
     {"getRoles", nullptr, {{200, SchemaOf<GetRolesResp>}, {404, SchemaOf<HTTPErrorRespWithStatus>}}},
     {"putRoles", SchemaOf<std::vector<Role>>, {{200, SchemaOf<HTTPMessageResp>}, {404, SchemaOf<HTTPErrorRespWithStatus>}}},
     {"putRolesID", SchemaOf<Role>, {{200, SchemaOf<HTTPMessageResp>}, {404, SchemaOf<HTTPErrorRespWithStatus>}}},
     {"deleteRoles", SchemaOf<std::vector<Role>>, {{204, nullptr}}},
     {"deleteRolesID", nullptr, {{204, nullptr}}},
     // The catalogue's text is made once from these records.
     {"getRolesAllActions", nullptr, {{200, SchemaOf<std::vector<authz::permissionaction::CategorizedActionDetail>>}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
