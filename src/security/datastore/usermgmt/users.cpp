// The user routes: list, create, read, edit, delete one and several, and
// the personal settings of several users at once.
#include <algorithm>

#include "ctx/ctx.h"
#include "lib/libc/crypt.h"
#include "lib/pwgen/pwgen.h"
#include "lib/util/gofmt.h"
#include "lib/util/nospace.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "security/authentication/authentication.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/datastore/usermgmt/internal.h"
#include "security/providers/providertypes/providertypes.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::datastore::usermgmt {

namespace {

namespace pt = providers::providertypes;
using userdb::User;

// Compared with matchedAction: when this is the action that let the request in, the handler itself
// holds the caller to their own id.
constexpr std::string_view kMyself = "get_user_myself";

// A created user: who created it, its id, its organisation, and the
// password the server made for it (only then).
struct userCreatedReply {
  std::string AuthenticatedUserID, ID;
  std::string Password, TenantID;

  template <class R = userCreatedReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    // OmitEmpty leaves a key out of the reply when its text is empty, so a creation with a
    // password chosen by the caller answers without "password".
    return vxjson::Fields(Field("authenticatedUserID", &R::AuthenticatedUserID), Field("id", &R::ID),
                          Field("password", &R::Password, vxjson::OmitEmpty),
                          Field("tenant_id", &R::TenantID, vxjson::OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"authenticatedUserID", "The id of the user who made it", ""},
                         {"id", "The new user's id", "6f1c3a52-8d7e-4b1a-9c3f-2e5d7a9b0c14"},
                         {"password", "The password the server generated, shown once", ""},
                         {"tenant_id", "The user's organisation", "acme"}});
  }
};

// The outcome of deleting several users: each one's, and whether any failed.
struct usersDeletedReply {
  std::vector<statusType> Status;
  bool Errors = false;

  template <class R = usersDeletedReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("status", &R::Status), Field("errors", &R::Errors));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"status", "Each user's outcome, in the order asked", ""},
                         {"errors", "Whether any deletion failed", "false"}});
  }
};

// A request may have no record builder; the null test then makes this a no-op instead of a crash.
void setActionType(webctx::Context& c, audit::ActionType t) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(t);
}

// Both parts must match exactly: an "admin" who comes from another authenticator is an ordinary
// user here. Needs the stored record, since a request need not name the authenticator.
bool IsBuiltInSystemUser(const User& u) {
  return u.Authenticator == "local" && (u.Username == "admin" || u.Username == "monitor");
}

// The password rules of the server settings.
pwgen::PasswordOptions PasswordRules(const serversettings::PropertySet& s) {
  pwgen::PasswordOptions o;
  o.MinLength = s.StrictPwMinLength.Value();
  o.MaxLength = s.StrictPwMaxLength.Value();
  o.MinLengthEnable = s.StrictPwMinLengthEnable.Value();
  o.MaxLengthEnable = s.StrictPwMaxLengthEnable.Value();
  // One setting drives both flags: the upper and lower case rules are switched on and off
  // together.
  o.RequireUpper = o.RequireLower = s.StrictPwUpperAndLower.Value();
  o.RequireSpecial = s.StrictPwSpecials.Value();
  o.RequireDigit = s.StrictPwDigits.Value();
  o.StrictMode = s.StrictPwEnable.Value();
  return o;
}

// A settings value as the store keeps it (its text).
std::string SettingText(const vxjson::JSONValue& v) {
  // A value without a text form becomes the empty string, so callers compare texts and need no
  // error path.
  auto t = vxjson::ValueAsString(v);
  return t ? t->first : std::string();
}

// The second-factor keys only the enrolment and verification routes may
// change: an "is enrolled" that differs from the stored one, or a passcode
// that would be stored, makes the settings invalid.
bool TouchesEnrolment(const vxjson::JSONObject& asked, const User& stored) {
  // Compared as text, so the boolean false and a stored "false" are the same value. Asking for
  // true over a stored "false" is a change and gives true here; a key that is not in the request
  // is skipped.
  if (const auto* v = asked.Find("2fa.is_enrolled"))
    if (SettingText(*v) != SettingText(stored.UserSettings.Get("2fa.is_enrolled"))) return true;
  if (const auto* v = asked.Find("passcode_2fa"))
    if (SettingText(*v) != SettingText(stored.UserSettings.Get("passcode_2fa"))) return true;
  return false;
}

// An empty secret counts the same as none. putUsersID and patchUsers both take this, and not the
// "2fa.enabled" setting, as the sign that a second factor is set up.
bool HasSecret(const User& u) { return u.TotpSecret && !u.TotpSecret->empty(); }

// Strict on type: only the JSON boolean true passes. The text "true" or the number 1 gives false,
// so a caller must first know that the key is there before reading false as "no".
bool AsksTrue(const vxjson::JSONValue& v) {
  const bool* b = v.bool_if();
  return b && *b;
}

// The names a user is given: the users list shows them to every editor,
// so they are bounded as every listed name is (the user name keeps the
// store's own rule, 3 to 255 bytes).
struct UserNames {
  std::optional<std::string> FirstName, LastName;

  static constexpr auto ValidationRules() {
    using namespace validate;
    // IfPresent lets an absent name through, which a partial update relies on; a name that is
    // given may be at most kMaxNameLength long.
    return Rules(Rule("first_name", &UserNames::FirstName, IfPresent, Max(kMaxNameLength)),
                 Rule("last_name", &UserNames::LastName, IfPresent, Max(kMaxNameLength)));
  }
};

// The body of PUT "/users/:id": what is present, null counting as absent.
struct putUserReq {
  // The optionals keep "not sent" apart from "sent empty": an absent Roles leaves the roles alone,
  // while an empty list is a request about them and counts as one in putUsersID.
  std::optional<std::string> FirstName, LastName, TenantID, RolesDefaultGroupPermission;
  std::optional<std::vector<userdb::GroupPermission>> RolesPermissions;
  vxjson::JSONObject UserSettings;
  std::optional<std::vector<userdb::Role>> Roles;
  std::string Theme;
};

// Reads just the keys named below; others in the body, such as a user name or a password, are
// ignored without an error. A body that is not an object fails, and so does the first field of a
// wrong type.
util::Result<putUserReq> DecodePutUser(const vxjson::JSONValue& body) {
  const auto* o = body.object_if();
  if (!o) return util::Fail(vxjson::DecodeFailure(util::Error("json: cannot unmarshal into the user change")));
  putUserReq r;
  util::Status st;
  // Decodes one key into an optional target. The first failure is kept in `st` and turns the later
  // calls into no-ops, so the caller hears of the first bad field in the order of the calls below.
  auto field = [&](std::string_view key, auto& target) {
    const auto* v = o->Find(key);
    if (!st || !v || v->IsNull()) return;
    // The optional's inner type, decoded aside first: the target is set only once the whole value
    // has decoded, never to half of one.
    std::remove_reference_t<decltype(*target)> value{};
    if (auto d = vxjson::FromJSON(*v, value); !d) {
      st = util::Fail(vxjson::DecodeFailure(d.error()));
      return;
    }
    target = std::move(value);
  };
  field("first_name", r.FirstName);
  field("last_name", r.LastName);
  field("tenant_id", r.TenantID);
  field("permission_for_new_groups", r.RolesDefaultGroupPermission);
  field("permissions", r.RolesPermissions);
  field("roles", r.Roles);
  // A detour through an optional, because the helper needs one. When the key is absent or null,
  // UserSettings stays as constructed, which putUsersID tests with IsAbsent.
  std::optional<vxjson::JSONObject> settings;
  field("settings", settings);
  if (settings) r.UserSettings = std::move(*settings);
  std::optional<std::string> theme;
  field("theme", theme);
  if (theme) r.Theme = std::move(*theme);
  if (!st) return util::Fail(st.error());
  return r;
}

}  // namespace

// For a single record. A loop works out IsEditor once and calls the other overload, as getUsers
// does.
void UserMgmt::Impl::setUserDisplayPermission(const session::Session& s, User& u) {
  setUserDisplayPermission(s, u, IsEditor(s));
}

bool UserMgmt::Impl::IsEditor(const session::Session& s) {
  // The call returns the actions that matched, so a non-empty answer means the caller holds
  // "edit_all_users".
  return !authz::permissionaction::HasPermissionAction(s.PermissionActions, {"edit_all_users"}).empty();
}

// Sets the two flags a reply carries about what this caller may do with `u`. They inform the
// client only: putUsersID and deleteRefusal make their own checks and do not read them, so a rule
// changed here has to be changed there as well.
void UserMgmt::Impl::setUserDisplayPermission(const session::Session& s, User& u, bool editor) {
  // On a single sensor the built-in users get neither flag, whoever asks, even when they look at
  // their own record.
  if (SingleSensor() && IsBuiltInSystemUser(u)) {
    u.DisplayPermissions.AllowEdit = vxjson::TriBoolFalse;
    u.DisplayPermissions.AllowDelete = vxjson::TriBoolFalse;
    return;
  }
  // Nobody is offered to delete themselves. An editor who views their own local account gets
  // delete false and edit true; a caller who is no editor gets delete false on every record and
  // edit on their own at most.
  const bool own = u.ID == s.ID;
  u.DisplayPermissions.AllowDelete = editor && !own ? vxjson::TriBoolTrue : vxjson::TriBoolFalse;
  // An unknown authenticator yields no provider and counts as not editable, as does a provider
  // that is neither local nor Radius.
  auto provider = pt::Get(pt::AuthProviderID(u.Authenticator));
  const bool editable = provider && (provider->Type == pt::AuthTypeLocal || provider->Type == pt::AuthTypeRadius);
  u.DisplayPermissions.AllowEdit = editable && (own || editor) ? vxjson::TriBoolTrue : vxjson::TriBoolFalse;
}

util::Status UserMgmt::Impl::getUsers(webctx::Context& c) {
  auto s = callerSession(c);
  auto users = Store().FindUsers("");
  if (!users) {
    // The store's text goes to the log alone; the client gets a fixed message.
    logctl::Warnf("listing users: %v", users.error());
    return replyError(c, 500, "request failed");
  }
  // The caller's rights are the same for every row, so they are looked up once and not per user.
  const bool editor = IsEditor(*s);
  for (auto& u : *users) setUserDisplayPermission(*s, u, editor);
  // Set before the reply is written, and skipped when the request carries no such context.
  if (auto* cc = ctx::From(c)) cc->SetContentType(ctx::JSONContentTypeArray());
  return ReplyRecord(c, 200, *users);
}

// Creates a user in this order: decode, check names, fill in a password if none came, check
// settings and roles, hash, store, read back. The cheap refusals come before the hash, so a bad
// request never takes a hashing slot.
util::Status UserMgmt::Impl::postUser(webctx::Context& c) {
  setActionType(c, audit::ActionType::UserCreate);
  auto s = callerSession(c);
  User u;
  if (auto st = decodeBody(c, u); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    return replyError(c, 400, st.error().Message());
  }
  if (auto st = validate::Struct(UserNames{u.FirstName, u.LastName}); !st)
    return httputil::InvalidRequestData(c, st.error());
  // Remembered here because the password is no longer empty after this block, and the reply has to
  // know who made it.
  bool generated = false;
  if (u.Password.empty()) {
    auto pw = pwgen::GenerateFromOptions(PasswordRules(*Settings()));
    if (!pw) {
      logctl::Errorf("generating a password for %v: %v", u.Username, pw.error());
      return replyInternal(c);
    }
    u.Password = std::move(*pw);
    generated = true;
  }
  if (!u.UserSettings.IsAbsent() && !IsValidUserSettings(u.UserSettings))
    return httputil::BadRequest(c, "Invalid settings");
  // Without a role list there is nothing to check. Otherwise the caller must be entitled to grant
  // the roles, and a refusal brings its own status and text.
  if (u.Roles)
    if (auto refused = checkGrantableRoles(*s, *u.Roles)) return httputil::HTTPMessage(c, refused->Code(), refused->MessageText());
  // No authenticator means local. Only local users get a hash made here.
  const bool local = u.Authenticator.empty() || u.Authenticator == "local";
  // The hash is made on the hashing pool, so that creations never take the
  // handler threads' cores; the store then keeps it as it is.
  const std::string password = u.Password;
  if (local) {
    // Gives the slot back on each way out of this block, the failed hash and an exception
    // included. The block ends before the store is called, so the counter covers hashing alone.
    struct Slot {
      std::atomic<int>& n;
      ~Slot() { --n; }
    };
    // fetch_add returns the count before this request. With a limit of 4, the fifth concurrent
    // creation reads 4, takes its own increment back and gets the 503. Adding first and testing
    // the result leaves no gap in which two requests could both take the last slot.
    if (hashing.fetch_add(1) >= max_hashing) {
      --hashing;
      logctl::Warnf("refusing the creation of user %v: %d creations are waiting for their password hash", u.Username,
                    max_hashing);
      c.ResponseHeaders().Set("Retry-After", "1");
      return httputil::HTTPMessage(c, 503, "Too many users are being created at once, try again shortly");
    }
    // Made only after admission: the refusal above has already lowered the counter by hand, and a
    // guard made earlier would lower it twice.
    Slot slot{hashing};
    // The handler thread waits in get() while a pool thread does the work. The task holds its own
    // copy of the password.
    auto hash = hash_pool->Submit([password] { return libc::BcryptHash(password, libc::kBcryptCost); }).get();
    if (!hash) {
      return sendErrorResponse(c, *s, Refusal(userdb::ErrBadRequest(), hash.error().Message()));
    }
    u.HashedPassword = std::move(*hash);
  }
  // The clear text is blanked before the record reaches the store; the copy in `password` is kept
  // for the reply below.
  u.Password.clear();
  // Copied before the store gets the record by reference, so the look-up below does not depend on
  // what CreateUser leaves in it. An empty authenticator is replaced by "local", the name it is
  // looked up under.
  const std::string name = u.Username, authenticator = local ? std::string("local") : u.Authenticator;
  if (auto st = Store().CreateUser(u); !st) {
    // The store could not write: no fault of the request's.
    if (st.error().Is(util::ErrNoSpace)) return httputil::InsufficientStorage(c, "insufficient storage");
    return sendErrorResponse(c, *s, Refusal(userdb::ErrBadRequest(), st.error().Message()));
  }
  // Read back by name and authenticator, as the reply needs the id and organisation that were
  // stored.
  auto stored = Store().FindUserByUsernameAuthenticator(name, authenticator);
  if (!stored) return sendErrorResponse(c, *s, stored.error());
  userCreatedReply out{s->ID, stored->ID};
  // The clear password leaves the server only when the server made it.
  if (generated && local) out.Password = password;
  out.TenantID = stored->TenantID;
  return ctx::ReplyRecord(c, 201, out);
}

// The record is read first; a caller let in for their own record alone is then refused any other
// id. The display flags are worked out for this caller before the reply.
util::Status UserMgmt::Impl::getUsersID(webctx::Context& c) {
  auto s = callerSession(c);
  auto u = Store().FindUserByID(c.Param("id"));
  if (!u) return sendErrorResponse(c, *s, u.error());
  if (matchedAction(c) == kMyself && u->ID != s->ID) return httputil::Unauthorized(c, "user isn't accessible");
  setUserDisplayPermission(*s, *u);
  return ReplyRecord(c, 200, *u);
}

// Changes one user in stages: parse both ids, decode the body, read the stored record, apply the
// rules for oneself or for others, check the settings and the organisation, save, end sessions,
// answer with the record read anew. Nothing is written before updateUser, so each refusal above
// that call leaves the user untouched. A new check belongs there too.
util::Status UserMgmt::Impl::putUsersID(webctx::Context& c) {
  setActionType(c, audit::ActionType::UserUpdate);
  // The session is tested here, for presence and for a passed second factor, before its id is
  // used.
  auto s = session::Get(c);
  if (!s || !s->HasPassed2FA) return httputil::Unauthorized(c, "not authenticated");
  const std::string path_id = c.Param("id");
  auto target = userdb::ParseUUID(path_id);
  if (!target) return httputil::BadRequest(c, "unable to parse userID");
  auto caller = userdb::ParseUUID(s->ID);
  if (!caller) return httputil::BadRequest(c, "unable to parse session userID");
  const bool myself_only = matchedAction(c) == kMyself;
  if (myself_only && path_id != s->ID) return replyError(c, 403, "No access to make this change");

  auto body = readBody(c);
  // A body that cannot be read and one that cannot be decoded end in the same Result, so both get
  // the same 400 reply.
  util::Result<putUserReq> req = body ? DecodePutUser(*body) : util::Result<putUserReq>(util::Fail(body.error()));
  if (!req) {
    logctl::Warnf("Failed to deserialize request data: %v", req.error());
    vxjson::JSONObject o{{"error", vxjson::JSONValue(req.error().Message())},
                         {"authenticatedUserID", vxjson::JSONValue(s->ID)}};
    return ReplyJSON(c, 400, vxjson::JSONValue(std::move(o)));
  }
  if (auto st = validate::Struct(UserNames{req->FirstName, req->LastName}); !st)
    return httputil::InvalidRequestData(c, st.error());

  // Holds the id and the fields to change, nothing else. Do not start from the stored record:
  // updateUser takes what is set here as the change.
  User change;
  change.ID = *target;
  change.FirstName = req->FirstName;
  change.LastName = req->LastName;
  change.UserSettings = req->UserSettings;
  change.Theme = req->Theme;

  auto stored = Store().FindUserByID(*target);
  if (!stored)
    return sendErrorResponse(c, *s, Refusal(userdb::ErrNotFound(), "User no longer exists"));

  // Null when the key was not sent, and then neither flag below can be true. For a user with a
  // secret, a false gives `disabling`; for one without, a true gives `enabling`. The other two
  // pairings ask for the state that already holds and set neither.
  const vxjson::JSONValue* asked_2fa = req->UserSettings.IsAbsent() ? nullptr : req->UserSettings.Find("2fa.enabled");
  const bool enabling = !HasSecret(*stored) && asked_2fa && AsksTrue(*asked_2fa);
  const bool disabling = asked_2fa && !AsksTrue(*asked_2fa) && HasSecret(*stored);
  // Sessions end when a role list is sent, even an empty one, or when the second factor is being
  // switched on. A changed organisation is added further down.
  bool logout = req->Roles.has_value() || enabling;
  bool passcode_used = false;

  auto refuse = [&](std::string text) {
    return sendErrorResponse(c, *s, Refusal(userdb::ErrBadRequest(), std::move(text)));
  };
  // Decides which rules apply, by the parsed ids and not by the text of the path.
  const bool self = *target == *caller;
  // For oneself, merely sending roles or permissions is refused, even if they equal the stored
  // ones. None of them is copied into `change` on this branch.
  if (self) {
    if (req->Roles) return refuse("User must not change their own roles");
    if (req->RolesDefaultGroupPermission) {
      logctl::Warnf("User must not change their own default permission update %v default %v", change.ID,
                    *req->RolesDefaultGroupPermission);
      return refuse("User must not change their own default permission");
    }
    if (req->RolesPermissions) return refuse("User must not change their own direct group permissions");
    // Switching off one's own second factor needs three things in turn: the server does not demand
    // it, a passcode was sent, and the provider accepts it.
    if (disabling) {
      if (Settings()->Login2faEnabled.Value()) return refuse("Server setting 2fa enabled");
      const auto* passcode = req->UserSettings.Find("passcode_2fa");
      const std::string code = passcode ? SettingText(*passcode) : std::string();
      if (code.empty()) return refuse("User must provide 2fa passcode");
      // An error during the check and a wrong passcode are told apart, with the error looked at
      // first.
      auto [ok, err] = m.services_.GeneralProvider->Verify2faUser(c, code, *s);
      if (err) return refuse("Error verifying the user");
      if (!ok) return refuse("Invalid 2fa passcode");
      // The passcode did its work; it is never kept.
      change.UserSettings.Set("passcode_2fa", vxjson::JSONValue(std::string()));
      // Tells the enrolment check below that this passcode has been used and must not count as a
      // change of the stored one.
      passcode_used = true;
    }
  } else {
    if (SingleSensor() && IsBuiltInSystemUser(*stored))
      return httputil::BadRequest(c, "Cannot update built-in system user account details");
    const bool privileged_change = (req->Roles && !req->Roles->empty()) || req->RolesDefaultGroupPermission ||
                                   (req->RolesPermissions && !req->RolesPermissions->empty());
    if (stored->Username == "admin" && s->Authenticator != "local" && privileged_change)
      return httputil::BadRequest(c, "Only local users with admin role can change the \"admin\" user");
    if (req->Roles)
      if (auto refused = checkGrantableRoles(*s, *req->Roles))
        return httputil::HTTPMessage(c, refused->Code(), refused->MessageText());
    // This branch alone copies roles and permissions into the change, after checkGrantableRoles
    // has passed the roles.
    change.Roles = req->Roles;
    if (req->RolesDefaultGroupPermission) change.RolesDefaultGroupPermission = *req->RolesDefaultGroupPermission;
    if (req->RolesPermissions) change.RolesPermissions = *req->RolesPermissions;
  }
  if (!req->UserSettings.IsAbsent()) {
    if (!IsValidUserSettings(req->UserSettings)) return httputil::BadRequest(c, "Invalid settings");
    // A copy for the enrolment check only; keys removed from it are still in `change`, which is
    // what gets saved.
    vxjson::JSONObject kept = req->UserSettings;
    if (passcode_used) kept.Remove("passcode_2fa");
    // Disabling ends the enrolment anyway; saying so is no change of it.
    if (const auto* v = kept.Find("2fa.is_enrolled"); disabling && v && SettingText(*v) == "false")
      kept.Remove("2fa.is_enrolled");
    if (TouchesEnrolment(kept, *stored)) {
      logctl::Warnf("refusing a change of the second-factor enrolment of %v outside its routes", stored->Username);
      return httputil::BadRequest(c, "Invalid settings");
    }
  }
  // Reached only after every check of the settings has passed, and only for a user who has a
  // secret.
  if (disabling) change.Reset2FAEnrollment();
  // A caller limited to their own record may not send an organisation at all, not even the current
  // one. For others the value is always written, but sessions end only when it differs: "acme"
  // sent over a stored "acme" logs nobody out.
  if (req->TenantID) {
    if (myself_only) {
      auto text = util::Sprintf("Updating the user %v with tenantID %s by tenant %s is not allowed", change.ID,
                                *req->TenantID, s->TenantID);
      logctl::Warnf("%v", text);
      return replyError(c, 403, text);
    }
    change.TenantID = *req->TenantID;
    change.ForceTenantIDUpdate = true;
    if (*req->TenantID != stored->TenantID) logout = true;
  }
  auto saved = m.updateUser(change);
  if (saved.Errors) {
    logctl::Errorf("Error updating the user %v", change.ID);
    return replyError(c, saved.Status.Status, saved.Status.Error);
  }
  // Noted in the caller's own session, and only once the save has succeeded.
  if (self && disabling) s->GetOrAddSessionProperty(std::string(session::k2faDisabledProperty), std::string("true"));
  // Runs after the save, so that the next login picks up the new rights. If it ran earlier, a
  // login in between could still carry the old ones. When it fails, the reply is a 400 but the
  // change is already stored.
  if (logout) {
    if (auto st = m.logoutUsers({change.ID}); !st) {
      logctl::Errorf("Session expire error: %v", st.error());
      return httputil::BadRequest(c, "Session expire failed");
    }
  }
  // Read again so that the answer shows what the store holds now, and not the partial change.
  auto after = Store().FindUserByID(*target);
  if (!after)
    return sendErrorResponse(c, *s, Refusal(userdb::ErrNotFound(), "User no longer exists"));
  setUserDisplayPermission(*s, *after);
  return ReplyRecord(c, 200, *after);
}

// Says why a user must not be deleted, or nothing when no rule objects. On a single sensor the
// local "admin" and "monitor" are refused to every caller; elsewhere just the name "admin" is
// protected, and only from callers who are not local. Both delete routes use it, so they keep the
// same rules.
std::optional<webctx::HTTPError> UserMgmt::Impl::deleteRefusal(const session::Session& caller, const std::string& id) {
  auto u = Store().FindUserByID(id);
  // An id that cannot be read is no refusal: the deletion itself then reports the failure.
  if (!u) return std::nullopt;
  if (SingleSensor()) {
    if (IsBuiltInSystemUser(*u)) return webctx::HTTPError(400, std::string("Cannot delete system users"));
  } else if (u->Username == "admin" && caller.Authenticator != "local") {
    return webctx::HTTPError(400, std::string("Only local users with admin role can delete the \"admin\" user"));
  }
  return std::nullopt;
}

util::Status UserMgmt::Impl::deleteUsersID(webctx::Context& c) {
  setActionType(c, audit::ActionType::UserDelete);
  auto s = callerSession(c);
  const std::string id = c.Param("id");
  if (auto refused = deleteRefusal(*s, id)) return httputil::BadRequest(c, refused->MessageText());
  // Sessions end before the record goes. When that fails the user is still there and the request
  // can be repeated.
  if (auto st = m.logoutUsers({id}); !st) {
    logctl::Warnf("Session expire error: %v", st.error());
    return httputil::BadRequest(c, "Session expire failed");
  }
  if (auto st = Store().DeleteUserByID(id); !st) return sendErrorResponse(c, *s, st.error());
  return c.NoContent(204);
}

// Works in two passes. The first asks deleteRefusal about every id, so one protected user in the
// list stops the request before anything is deleted. The second logs out and deletes one id at a
// time and notes each result.
util::Status UserMgmt::Impl::deleteUsers(webctx::Context& c) {
  setActionType(c, audit::ActionType::UserDelete);
  std::vector<std::string> ids;
  if (auto st = decodeBody(c, ids); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    return replyError(c, 400, st.error().Message());
  }
  auto s = callerSession(c);
  for (const auto& id : ids)
    if (auto refused = deleteRefusal(*s, id)) return httputil::BadRequest(c, refused->MessageText());
  std::vector<statusType> status;
  bool errors = false;
  for (const auto& id : ids) {
    if (auto st = m.logoutUsers({id}); !st) {
      logctl::Warnf("Session expire error: %v", st.error());
      return httputil::BadRequest(c, "Session expire failed");
    }
    statusType one{id, 200, ""};
    if (auto st = Store().DeleteUserByID(id); !st) {
      // An error that carries its own HTTP status passes it on, and any other becomes 500. The
      // loop goes on, so one failed deletion does not hold up the rest.
      auto ex = vxexception::Exception::FromError(st.error());
      one.Status = ex ? ex->HTTPStatusCode() : 500;
      one.Error = st.error().Message();
      errors = true;
    }
    status.push_back(std::move(one));
  }
  // The status is 207 even when deletions failed; a client has to look at "errors" and at each
  // entry.
  return ctx::ReplyRecord(c, 207, usersDeletedReply{std::move(status), errors});
}

// Saves only the settings of the records; names, roles and other fields in the body are ignored.
// It is no way around putUsersID: enrolment changes, and switching off a second factor that has a
// secret, are refused here.
util::Status UserMgmt::Impl::patchUsers(webctx::Context& c) {
  auto s = callerSession(c);
  std::vector<User> records;
  // On failure the helper has filled `reply`, which is returned as it is.
  if (util::Status reply; !decodeOrRefuse(c, records, reply)) return reply;
  for (const auto& r : records)
    if (!r.UserSettings.IsAbsent() && !IsValidUserSettings(r.UserSettings))
      return httputil::BadRequest(c, "Invalid settings");
  const bool myself_only = matchedAction(c) == kMyself;
  // Every record is checked before any is written.
  std::vector<vxjson::JSONObject> writes;
  for (const auto& r : records) {
    auto stored = Store().FindUserByID(r.ID);
    if (!stored) return replyWithStatus(c, 404, "User not found");
    if (myself_only && r.ID != s->ID) return httputil::Unauthorized(c, "user is not accessible");
    // A record without settings is treated as an empty object, so it still gets its entry in
    // `writes`.
    vxjson::JSONObject settings = r.UserSettings.IsAbsent() ? vxjson::JSONObject::New() : r.UserSettings;
    if (TouchesEnrolment(settings, *stored)) {
      logctl::Warnf("refusing a change of the second-factor enrolment of %v outside its routes", stored->Username);
      return httputil::BadRequest(c, "Invalid settings");
    }
    if (const auto* v = settings.Find("2fa.enabled"); v && !AsksTrue(*v) && HasSecret(*stored))
      return httputil::BadRequest(c, "User must provide 2fa passcode");
    // Users of outside providers never switch the second factor on.
    if (stored->Authenticator != "local" && settings.Contains("2fa.enabled"))
      settings.Set("2fa.enabled", vxjson::JSONValue(false));
    // Each record that passes adds exactly one entry, which keeps `writes` in step with `records`;
    // the loop below pairs them by index.
    writes.push_back(std::move(settings));
  }
  for (size_t i = 0; i < records.size(); ++i)
    if (auto st = Store().UpdateUserSettings(records[i].ID, writes[i]); !st)
      logctl::Warnf("writing the settings of user %v: %v", records[i].ID, st.error());
  return c.NoContent(204);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kUserBodies = Bodies().Add({
     {"getUsers", nullptr, {{200, SchemaOf<std::vector<User>>}}},
     {"postUser", SchemaOf<User>, {{201, SchemaOf<userCreatedReply>}}},
     {"patchUsers", SchemaOf<std::vector<User>>, {{204, nullptr}}},
     {"getUsersID", nullptr, {{200, SchemaOf<User>}, {400, SchemaOf<HTTPErrorRespWithUserID>}, {500, SchemaOf<HTTPErrorRespWithUserID>}}},
     {"putUsersID", SchemaOf<User>, {{200, SchemaOf<User>}, {500, SchemaOf<HTTPErrorRespWithUserID>}}},
     {"deleteUsersID", nullptr, {{204, nullptr}, {500, SchemaOf<HTTPErrorRespWithUserID>}}},
     {"deleteUsers", SchemaOf<std::vector<std::string>>, {{207, SchemaOf<usersDeletedReply>}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
