/*
 * Builds the user management object, mounts its HTTP routes and holds the helpers its handlers
 * share. New checks the services, settles the hash pool and the token revoker, and binds handlers
 * by name; SetupEndpoints then walks the route table, looks up each name and adds the middleware.
 * The handler name is thus the link between the table, the handler map and the API document rows.
 * The helpers write replies, read bodies, update users, end sessions, and check that a caller
 * grants only actions they hold themselves.
 */
#include "security/datastore/usermgmt/usermgmt.h"

#include <algorithm>
#include <set>
#include <thread>

#include "ctx/ctx.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/describe.h"
#include "security/audit/middleware.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/usermgmt/internal.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"
#include "web/router.h"

namespace tavrin::security::datastore::usermgmt {

// A static inside the function rather than a global: other source files add their rows while their
// own globals are initialised, in no fixed order between files, and this way the table exists at
// the first call.
vxjson::BodyDocs& Bodies() {
  static vxjson::BodyDocs rows;
  return rows;
}

// Complete only after the static initialisers that add rows have run, so don't read it from
// another one.
const std::vector<vxjson::BodyDoc>& BodyTable() { return Bodies().Rows(); }

namespace {

using vxjson::SchemaOf;
// What the OAuth2 server's client handlers, bound to this table's rows, bind
// and answer, for the API document. The new client's "secret" is the secret
// itself, shown only in that answer; the list shows its secret-store key.
const bool kOauth2Bodies = Bodies().Add({
     {"createOauth2Client", SchemaOf<oauth2::oauth2ClientRequest>, {{201, SchemaOf<userdb::Oauth2Client>}}},
     {"listOauth2Client", nullptr, {{200, SchemaOf<oauth2::GetOauth2ClientsResp>}}},
     {"deleteOauth2Client", nullptr, {{204, nullptr}}},
});

}  // namespace

// One row per method and path: number, method, path, handler name, permission actions, audit
// action, tag and documented statuses. An empty action list, as for getRolesAllActions, adds no
// permission check, and nullopt adds no audit setter. A handler name must match a bound one
// exactly, or SetupEndpoints passes over the row. Two rows may share a handler, as the two
// updateTenant paths do.
const std::vector<RouteRow>& RouteTable() {
  using audit::ActionType;
  using std::nullopt;
  // The statuses each operation answers, for the API document.
  static const std::vector<RouteRow> rows = {
    {1, "GET", "/auth/providers", "getAuthProviders", {"read_auth_providers"}, nullopt, "auth", {200, 401, 403}},
    {2, "PUT", "/auth/providers/:id", "putAuthProvidersID", {"update_auth_providers"}, nullopt, "auth", {200, 400, 401, 403, 404, 500}},
    {3, "POST", "/oauth2/clients", "createOauth2Client", {"edit_all_oauth2_clients", "get_user_myself"}, nullopt, "oauth2", {201, 400, 401, 403, 500}},
    {4, "GET", "/oauth2/clients", "listOauth2Client", {"list_all_oauth2_clients", "get_user_myself"}, nullopt, "oauth2", {200, 401, 500}},
    {5, "DELETE", "/oauth2/clients/:client_id", "deleteOauth2Client", {"edit_all_oauth2_clients", "get_user_myself"}, nullopt, "oauth2", {204, 400, 401, 404, 500}},
    {6, "GET", "/oauth2/authorize", "authorizeOauth2", {"get_user_myself"}, nullopt, "oauth2", {302, 400, 401, 403, 500}},
    {7, "POST", "/roles", "postRoles", {"create_user_role"}, ActionType::RoleCreate, "roles", {200, 400, 401, 403, 500}},
    {8, "GET", "/roles", "getRoles", {"list_user_roles"}, nullopt, "roles", {200, 401, 403, 404}},
    {9, "GET", "/roles/all_actions", "getRolesAllActions", {}, nullopt, "roles", {200, 401}},
    {10, "PUT", "/roles", "putRoles", {"create_user_role"}, ActionType::RoleUpdate, "roles", {200, 400, 401, 403, 404, 500}},
    {11, "PUT", "/roles/:id", "putRolesID", {"create_user_role"}, ActionType::RoleUpdate, "roles", {200, 400, 401, 403, 404, 500}},
    {12, "DELETE", "/roles/:id", "deleteRolesID", {"create_user_role"}, ActionType::RoleDelete, "roles", {204, 400, 401, 403, 500}},
    {13, "DELETE", "/roles", "deleteRoles", {"create_user_role"}, ActionType::RoleDelete, "roles", {204, 400, 401, 403, 500}},
    {14, "PATCH", "/userinfo", "switchMySessionTenant", {"get_user_myself"}, nullopt, "userinfo", {200, 400, 401, 403}},
    {15, "GET", "/userinfo", "getMySession", {"get_user_myself"}, nullopt, "userinfo", {200, 401}},
    {16, "GET", "/users", "getUsers", {"list_all_users"}, nullopt, "users", {200, 401, 403, 500}},
    {17, "POST", "/users", "postUser", {"edit_all_users"}, nullopt, "users", {201, 400, 401, 403, 409, 500}},
    {18, "GET", "/users/:id", "getUsersID", {"list_all_users", "get_user_myself"}, nullopt, "users", {200, 400, 401, 500}},
    {19, "PUT", "/users/:id", "putUsersID", {"edit_all_users", "get_user_myself"}, ActionType::UserUpdate, "users", {200, 400, 401, 403, 404, 500}},
    {20, "DELETE", "/users/:id", "deleteUsersID", {"edit_all_users"}, nullopt, "users", {204, 400, 401, 403, 500}},
    {21, "DELETE", "/users", "deleteUsers", {"edit_all_users"}, nullopt, "users", {207, 400, 401, 403}},
    {22, "PUT", "/current/password-reset", "putPasswordReset", {"edit_all_users", "get_user_myself"}, nullopt, "current", {200, 400, 401, 403, 500}},
    {23, "GET", "/tenants", "getTenants", {"list_tenants_meta"}, nullopt, "tenants", {200, 401, 403, 404}},
    {24, "POST", "/tenants", "createTenant", {"edit_tenants_meta"}, ActionType::TenantCreate, "tenants", {200, 400, 401, 403, 409, 500}},
    {25, "PUT", "/tenants/", "updateTenant", {"edit_tenants_meta"}, ActionType::TenantUpdate, "tenants", {200, 400, 401, 403, 404, 500}},
    {26, "PUT", "/tenants/:tenant_id", "updateTenant", {"edit_tenants_meta"}, ActionType::TenantUpdate, "tenants", {200, 400, 401, 403, 404, 500}},
    {27, "DELETE", "/tenants/:tenant_id", "deleteTenant", {"edit_tenants_meta"}, ActionType::TenantDelete, "tenants", {204, 400, 401, 403, 404, 409, 500}},
    {28, "PUT", "/tenants/:tenant_id/users", "updateTenantUsers", {"edit_all_users"}, ActionType::TenantUpdate, "tenants", {200, 400, 401, 403, 404, 500}},
    {29, "GET", "/tenants/:tenant_id/users", "getTenantUsers", {"list_all_users"}, nullopt, "tenants", {200, 401, 403, 500}},
    {30, "GET", "/settings", "getSettings", {"get_user_myself"}, nullopt, "settings", {200, 401, 500}},
    {31, "PATCH", "/settings", "patchSettings", {"edit_system_security_settings"}, ActionType::GlobalSettingsUpdate, "settings", {200, 400, 401, 403, 500}},
    {32, "GET", "/settings/:key", "getSettingsKey", {"get_user_myself"}, nullopt, "settings", {200, 401, 404}},
    {33, "GET", "/current/settings/:key", "getSelfSetting", {"list_all_users", "get_user_myself"}, nullopt, "current", {200, 400, 401, 404}},
    {34, "PUT", "/current/settings/:key", "putSelfSetting", {"edit_all_users", "get_user_myself"}, nullopt, "current", {200, 400, 401, 500}},
    {35, "POST", "/current/2fa/enroll", "enrollEndpoint", {"get_user_myself"}, nullopt, "current", {200, 400, 401, 500}},
    {36, "POST", "/users/:id/2fa/reset", "post2faReset", {"edit_all_users", "get_user_myself"}, nullopt, "users", {200, 400, 401, 403, 500}},
    {37, "POST", "/current/2fa/recovery/codes", "postRecoveryCodes", {"get_user_myself"}, nullopt, "current", {200, 400, 401, 500}},
    {38, "PATCH", "/users", "patchUsers", {"edit_all_users", "get_user_myself"}, nullopt, "users", {204, 400, 401, 404}},
  };
  return rows;
}

// Taken from the default settings, so a new user setting becomes acceptable once it has a default.
// The list is built at the first call and then kept.
const std::vector<std::string>& ValidUserKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [k, _] : userdb::DefaultUserSettings()) out.push_back(k);
    return out;
  }();
  return keys;
}

// Checks the names only, not the values. Empty settings pass, and the first unknown name refuses
// the whole object.
bool IsValidUserSettings(const vxjson::JSONObject& settings) {
  const auto& valid = ValidUserKeys();
  for (const auto& [key, _] : settings) {
    if (std::find(valid.begin(), valid.end(), key) == valid.end()) {
      logctl::Errorf("Setting '%s' is invalid", key);
      return false;
    }
  }
  return true;
}

// ---- replies and requests ----

util::Status replyError(webctx::Context& c, int status, std::string_view text) {
  return ReplyRecord(c, status, HTTPErrorResp{std::string(text)});
}

// The status goes out twice, as the HTTP code and inside the body, as in {"message":"User not
// found","status":404}.
util::Status replyWithStatus(webctx::Context& c, int status, std::string_view text) {
  return ReplyRecord(c, status, HTTPErrorRespWithStatus{std::string(text), status});
}

// Tells the caller nothing of the cause, so log the error before calling this.
util::Status replyInternal(webctx::Context& c) { return httputil::InternalServerError(c, httputil::kCheckLogsMessage); }

// The ID is that of the authenticated caller, not of the user acted upon; it appears in the body
// as "authenticatedUserID" beside "error".
util::Status replyWithUserID(webctx::Context& c, int status, std::string_view text, std::string_view user_id) {
  return ReplyRecord(c, status, HTTPErrorRespWithUserID{std::string(user_id), std::string(text)});
}

// An error that carries an Exception, such as one made by Refusal, keeps that exception's status.
// Any other becomes 500. The error's message goes to the caller in both cases, so it must be fit
// to show.
util::Status sendErrorResponse(webctx::Context& c, const session::Session& s, const util::Error& err) {
  auto ex = vxexception::Exception::FromError(err);
  return replyWithUserID(c, ex ? ex->HTTPStatusCode() : 500, err.Message(), s.ID);
}

// Only the type is taken from kind; the text is the caller's own. The type is what later gives
// sendErrorResponse its status.
util::Error Refusal(const vxexception::ExceptionBase& kind, std::string text) {
  return vxexception::Exception(std::move(text), kind.ExceptionType()).ToError();
}

// Accepts any JSON value, so the handler has to check the shape itself. The error is passed on
// unchanged, which lets refuseBody recognise a body that was too large.
util::Result<vxjson::JSONValue> readBody(webctx::Context& c) {
  vxjson::JSONValue v;
  if (auto st = httputil::BindJSON(c, v); !st) return util::Fail(st.error());
  return v;
}

// A 413 keeps its code and text, because the client can act on it by sending less. Every other
// failure to read the body becomes 400 with the one fixed message.
util::Status refuseBody(webctx::Context& c, const util::Error& err) {
  if (const auto* h = err.As<webctx::HTTPError>(); h && h->Code() == 413)
    return httputil::HTTPMessage(c, 413, h->MessageText());
  return httputil::BadRequest(c, kBadBody);
}

// Gives an empty string when the context holds no action, which equals no action's name.
// post2faReset uses the result to tell a caller limited to their own account from one who may act
// on others.
std::string matchedAction(const webctx::Context& c) {
  const auto* v = c.Get<std::string>(ctx::kHighestPermActionKey);
  return v ? *v : std::string();
}

std::shared_ptr<session::Session> callerSession(webctx::Context& c) { return permission::requireSession(c); }

// Splits on commas, trims each part and drops empty ones: "getUsers, ,postUser," gives "getUsers"
// and "postUser". Order and duplicates are kept.
std::vector<std::string> splitActions(std::string_view actions) {
  std::vector<std::string> out;
  while (!actions.empty()) {
    const size_t comma = actions.find(',');
    // Without a further comma the position is npos, and substr then takes the whole rest, so the
    // last part needs no special case before the break below.
    auto t = util::TrimSpace(actions.substr(0, comma));
    if (!t.empty()) out.emplace_back(t);
    if (comma == std::string_view::npos) break;
    actions.remove_prefix(comma + 1);
  }
  return out;
}

// ---- the object ----

namespace {

// A password change ends the user's grants in the OAuth2 server's store.
class ManagerRevoker final : public TokenRevoker {
 public:
  // Keeps a reference only, so the manager must outlive this object.
  explicit ManagerRevoker(oauth2::Manager& m) : m_(m) {}
  // The manager takes a list of users, so the one ID is wrapped in a list.
  util::Status RevokeUserTokens(const std::string& user_id) override {
    m_.RevokeUsers({user_id});
    return util::Ok();
  }

 private:
  oauth2::Manager& m_;
};

}  // namespace

// Handlers are not bound here, because they need the pool and the revoker that New settles after
// construction. Create objects through New.
UserMgmt::UserMgmt(Services services) : services_(std::move(services)), impl_(std::make_unique<Impl>(*this)) {}
// Defined here rather than in the header because destroying the unique_ptr needs the complete Impl
// type.
UserMgmt::~UserMgmt() = default;

// The only step that can fail is the check of the services, made before anything is built. After
// that the order matters: pool first, then revoker, then the handlers, which copy both pointers.
util::Result<std::shared_ptr<UserMgmt>> UserMgmt::New(Services services) {
  if (!services.SessionCache || !services.DB || !services.GeneralProvider)
    return util::Fail("user management: the session cache, the user store and the login service are required");
  // BindHandlers hands the secret store to the OAuth2 server whenever there is a token manager, so
  // the two have to come together.
  if (services.TokenManager && !services.SecretService)
    return util::Fail("user management: the OAuth2 server needs the secret store");
  // The argument is moved from here on; the code below must read m->services_ instead.
  std::shared_ptr<UserMgmt> m(new UserMgmt(std::move(services)));
  auto& impl = *m->impl_;
  // A pool passed in by the caller is used but not owned, so it must outlive this object.
  impl.hash_pool = m->services_.HashPool;
  if (!impl.hash_pool) {
    // bcrypt at cost 10 takes tens of milliseconds of one core: a few
    // threads keep many creations from taking every core from the server.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    // Half the cores, held between 1 and 4: 16 cores give 4 threads, 6 give 3, and 2 give 1.
    // hardware_concurrency may return 0 when the number is unknown, which also ends up as 1.
    impl.own_pool = std::make_unique<vxsync::BlockingPool>(threads, 1024, "user-hash");
    impl.hash_pool = impl.own_pool.get();
  }
  // Four for each thread but never fewer than 8: one thread gives 8, four threads give 16.
  impl.max_hashing = static_cast<int>(std::max<size_t>(8, 4 * impl.hash_pool->Threads()));
  // A revoker supplied by the caller wins. Otherwise the manager is wrapped in one that Impl owns,
  // and services_ holds a plain pointer to it.
  if (m->services_.TokenManager && !m->services_.Tokens) {
    impl.own_revoker = std::make_unique<ManagerRevoker>(*m->services_.TokenManager);
    m->services_.Tokens = impl.own_revoker.get();
  }
  // Has to come last: it copies the pool and the revoker into the account routes, and a later
  // change to either would not reach them.
  impl.BindHandlers();
  return m;
}

// An unknown name gives an empty handler, which tests as false, so a caller must check it before
// use.
webctx::Handler UserMgmt::HandlerFor(std::string_view name) const {
  auto it = impl_->handlers.find(name);
  return it == impl_->handlers.end() ? webctx::Handler() : it->second;
}

// Mounts the rows that have a handler and notes their numbers in registered_. The list is cleared
// first, so it describes the latest call only.
void UserMgmt::SetupEndpoints(web::Group& group, webctx::Middleware password_reset_hook) {
  registered_.clear();
  for (const auto& row : RouteTable()) {
    webctx::Handler h = HandlerFor(row.Handler);
    // Expected when an optional service is absent: deleteTenant is bound only with a sensor
    // database, and the OAuth2 client and authorise handlers only with a token manager.
    if (!h) continue;
    // Filled in a fixed order: the audit action, the permission check, then the password reset
    // hook.
    std::vector<webctx::Middleware> mw;
    if (row.Setter) mw.push_back(audit::SetActionType(*row.Setter));
    if (!row.Guard.empty())
      mw.push_back(permission::RequirePermissionAction(std::vector<std::string>(row.Guard.begin(), row.Guard.end())));
    // The hook applies to this one route, and an empty one is left out.
    if (row.Handler == "putPasswordReset" && password_reset_hook) mw.push_back(password_reset_hook);
    // HandlerFor returned a copy, so moving it here leaves the handler map intact for later
    // lookups.
    group.Add(row.Method, row.Path, std::move(h), std::move(mw));
    registered_.push_back(row.No);
  }
}

userdb::Repository& UserMgmt::Impl::Store() const { return m.services_.DB->Repository(); }

// Settings passed in with the services come before the process-wide ones. They are fetched anew at
// each call, so code that needs several values from the same state should keep one returned
// pointer.
std::shared_ptr<const serversettings::PropertySet> UserMgmt::Impl::Settings() const {
  return m.services_.Settings ? m.services_.Settings->Get() : serversettings::Get();
}

bool UserMgmt::Impl::SingleSensor() const { return Store().SingleSensorMode(); }

// ---- shared helpers ----

UpdateResponse UserMgmt::updateUser(userdb::User& change) {
  // Blanked in the caller's own object, so neither value can reach the store by this path,
  // whatever the request held.
  change.Username.clear();
  change.Authenticator.clear();
  // Failure is reported in the result and not as an error: callers test Errors and find the
  // store's message in Status.Error. Status also carries the user's ID.
  UpdateResponse out;
  out.Status.ID = change.ID;
  auto st = impl_->Store().UpdateUser(change);
  logctl::Debugf("update(): after UpdateUser(): err == %v", st ? std::string("<nil>") : st.error().Message());
  if (!st) {
    logctl::Errorf("failed to update user %s with request, error: %v", change.ID, st.error());
    out.Status.Status = 500;
    out.Status.Error = st.error().Message();
    out.Errors = true;
    return out;
  }
  out.Status.Status = 200;
  return out;
}

// Names come in the order of the given IDs, and an ID with no tenant is left out. For IDs b, x, a
// with x unknown the result is the names of b and a, so positions in the two lists need not agree.
util::Result<std::vector<std::string>> UserMgmt::getTenantNames(const std::vector<std::string>& tenant_ids) {
  auto tenants = impl_->Store().FindTenants();
  if (!tenants) return util::Fail(tenants.error());
  std::vector<std::string> names;
  for (const auto& id : tenant_ids)
    for (const auto& t : *tenants)
      if (t.TenantID == id) names.push_back(t.Name);
  return names;
}

// Ends the cached sessions of the given users and, where the OAuth2 server runs, their grants. An
// empty list returns at once, without scanning the cache.
util::Status UserMgmt::logoutUsers(const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return util::Ok();
  const std::set<std::string, std::less<>> wanted(user_ids.begin(), user_ids.end());
  auto& cache = *services_.SessionCache;
  std::vector<std::string> tokens;
  // The IDs are read first and looked up one by one, so a session may be gone by the time of its
  // lookup; the null check covers that. All sessions of a user are collected, not just one.
  for (const auto& token : cache.GetAllSessionIDs())
    if (auto s = cache.Lookup(token); s && wanted.contains(s->ID)) tokens.push_back(token);
  // OAuth2 sessions are made afresh from the token store at each request,
  // with the rights recorded at authorisation: the users' grants end here.
  if (services_.TokenManager) services_.TokenManager->RevokeUsers(user_ids);
  // By now the grants are already revoked, so a failure here leaves the users without grants but
  // possibly with live sessions. It is returned so that the caller can report it.
  if (auto st = cache.ForgetSessions(tokens, true); !st) {
    logctl::Errorf("logging out %d users: %v", user_ids.size(), st.error());
    return st;
  }
  return util::Ok();
}

// Finds who holds the given roles and logs those users out, because a live session carries its own
// copy of the permission actions.
util::Status UserMgmt::logoutAffectedUser(const std::vector<int64_t>& role_ids) {
  auto ids = impl_->Store().FindUserIDsByRoleIDs(role_ids);
  if (!ids) {
    logctl::Errorf("logoutAffectedUser err: %v", ids.error());
    // The caller gets 500 with a fixed text, and the store's error travels along as the cause.
    return util::Fail(webctx::HTTPError(500, std::string(kInternalLogout), ids.error()).ToError());
  }
  // Roles that nobody holds give an empty list, which logoutUsers treats as success.
  return logoutUsers(*ids);
}

// ---- granting ----

std::optional<webctx::HTTPError> UserMgmt::Impl::checkGrantable(const session::Session& caller,
                                                                std::string_view requested) {
  // An empty result means that the caller may grant everything requested. Say they hold
  // "list_all_users,edit_all_users" and request "edit_all_users,create_user_role": the first
  // passes, and the second is refused with 403. The first refusal ends the check, and an empty
  // request passes.
  const auto held = splitActions(caller.PermissionActions);
  for (const auto& a : splitActions(requested)) {
    // Tested before the caller's own actions, so a misspelt action is answered with 400 as a bad
    // request and not with 403 as a missing right.
    if (!authz::permissionaction::FindAction(a)) return webctx::HTTPError(400, util::Sprintf("unknown permission action %q", a));
    if (std::find(held.begin(), held.end(), a) == held.end()) {
      logctl::Warnf("%v may not grant %q, which they do not hold", caller.Username, a);
      return webctx::HTTPError(403, std::string("Required access missed to perform this action"));
    }
  }
  return std::nullopt;
}

std::optional<webctx::HTTPError> UserMgmt::Impl::checkGrantableRoles(const session::Session& caller,
                                                                     const std::vector<userdb::Role>& roles) {
  // With no roles to assign there is nothing to check, and the store is not read.
  if (roles.empty()) return std::nullopt;
  auto stored = Store().FindRoles();
  // Unknown ids are the store's to refuse when it saves.
  if (!stored) return std::nullopt;
  // Roles are matched by ID, and the actions checked are those stored with the role. Actions that
  // the request itself lists for a role play no part, so they cannot make it look smaller than it
  // is.
  for (const auto& r : roles)
    for (const auto& s : *stored)
      if (s.ID == r.ID)
        if (auto refused = checkGrantable(caller, s.PermissionActions)) return refused;
  return std::nullopt;
}

// Fills the map that HandlerFor reads. The names have to equal those in the route table. Handlers
// that depend on an optional service are bound only when it is present, which also keeps their
// routes from being mounted.
void UserMgmt::Impl::BindHandlers() {
  // The closure holds a plain pointer to this Impl, so a handler copied into a router must not be
  // called after the object is gone.
  auto bind = [this](std::string name, util::Status (Impl::*f)(webctx::Context&)) {
    handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
  };
  bind("postRoles", &Impl::postRoles);
  bind("getRoles", &Impl::getRoles);
  bind("getRolesAllActions", &Impl::getRolesAllActions);
  bind("putRoles", &Impl::putRoles);
  bind("putRolesID", &Impl::putRolesID);
  bind("deleteRolesID", &Impl::deleteRolesID);
  bind("deleteRoles", &Impl::deleteRoles);
  bind("getUsers", &Impl::getUsers);
  bind("postUser", &Impl::postUser);
  bind("getUsersID", &Impl::getUsersID);
  bind("putUsersID", &Impl::putUsersID);
  bind("deleteUsersID", &Impl::deleteUsersID);
  bind("deleteUsers", &Impl::deleteUsers);
  bind("patchUsers", &Impl::patchUsers);
  bind("getTenants", &Impl::getTenants);
  bind("createTenant", &Impl::createTenant);
  bind("updateTenant", &Impl::updateTenant);
  bind("getTenantUsers", &Impl::getTenantUsers);
  bind("updateTenantUsers", &Impl::updateTenantUsers);
  // Deleting an organisation deletes its resources in the sensor database.
  if (m.services_.SensorDB) bind("deleteTenant", &Impl::deleteTenant);
  if (auto* manager = m.services_.TokenManager) {
    // The member and the namespace share a name. Before "::" the language looks only for
    // namespaces, types and templates, so the right-hand side still means the namespace.
    oauth2 = oauth2::newOauth2Server(*manager, m.services_.DB, m.services_.SecretService);
    // The closures below use this plain pointer, while the member keeps the server alive.
    auto* server = oauth2.get();
    // Like bind above, but the method runs on the OAuth2 server instead of on this Impl.
    auto slot = [&](std::string name, util::Status (oauth2::oauth2Server::*f)(webctx::Context&)) {
      handlers[std::move(name)] = [server, f](webctx::Context& c) { return (server->*f)(c); };
    };
    slot("createOauth2Client", &oauth2::oauth2Server::createOauth2Client);
    slot("listOauth2Client", &oauth2::oauth2Server::listOauth2Client);
    slot("deleteOauth2Client", &oauth2::oauth2Server::deleteOauth2Client);
    slot("authorizeOauth2", &oauth2::oauth2Server::authorizeOauth2);
    // The route table has no row with this name, so SetupEndpoints does not mount it; it is
    // reached through HandlerFor.
    slot("createOauth2Token", &oauth2::oauth2Server::createOauth2Token);
  }
  const auto& sv = m.services_;
  // The account routes get copies of the service pointers, with the pool chosen in New and not the
  // one in the services, which may be null.
  account = std::make_unique<AccountRoutes>(AccountServices{.mgmt = &m,
                                                            .sessionCache = sv.SessionCache,
                                                            .db = sv.DB,
                                                            .generalprovider = sv.GeneralProvider,
                                                            .settings = sv.Settings,
                                                            .hashing = hash_pool,
                                                            .tokens = sv.Tokens,
                                                            .now = sv.Now});
  // Merged last by assignment, so an account handler would replace an earlier one of the same
  // name. The account member has to live as long as the map, since its handlers run on it.
  for (auto& [name, h] : account->Handlers()) handlers[name] = std::move(h);
}

}  // namespace tavrin::security::datastore::usermgmt
