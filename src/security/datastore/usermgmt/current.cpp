// The caller's own account: the session view and organisation switch, the
// own password change under the password policy, and the personal
// settings.
#include <algorithm>

#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "security/authz/password.h"
#include "lib/httputil/httputil.h"
#include "security/datastore/userdb/userdb.h"
#include "security/datastore/usermgmt/account.h"
#include "security/datastore/usermgmt/internal.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::datastore::usermgmt {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// The personal settings a user may write through PUT
// "/current/settings/:key". The second-factor keys are left out: switching
// the second factor off there would need no passcode, and enrolment is the
// login service's to record (PUT "/users/:id" with a passcode is the way).
bool SelfWritableKey(std::string_view key) {
  const auto& valid = ValidUserKeys();
  // A key outside ValidUserKeys is refused too. "2fa.enabled" is not excluded here; putSelfSetting
  // limits which values an enrolled user may write to it.
  return key != "2fa.is_enrolled" && key != "passcode_2fa" && std::find(valid.begin(), valid.end(), key) != valid.end();
}

// The caller's session as the UI reads it.
struct SessionResp {
  std::string UserID, Username, CurrentTenant;
  std::vector<std::string> AvailableTenants, TenantNames;
  std::string PermissionActions;

  // The tenant comes in apart from the session, and the names must follow the order of
  // s.AvailableTenants, because a reader pairs the two lists by position.
  SessionResp(const session::Session& s, const std::string& tenant, const std::vector<std::string>& names,
              const std::string& actions)
      : UserID(s.ID),
        Username(s.Username),
        CurrentTenant(tenant),
        AvailableTenants(s.AvailableTenants),
        TenantNames(names),
        PermissionActions(actions) {}

  template <class R = SessionResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    // JSONDocs describes these same six keys by name, so renaming one here alone would leave the
    // description naming a key that the reply lacks.
    return vxjson::Fields(Field("user_id", &R::UserID), Field("username", &R::Username),
                          Field("current_tenant", &R::CurrentTenant), Field("available_tenants", &R::AvailableTenants),
                          Field("tenant_names", &R::TenantNames), Field("permission_actions", &R::PermissionActions));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"user_id", "The user's id", "6f1c3a52-8d7e-4b1a-9c3f-2e5d7a9b0c14"},
                         {"username", "The user's name", "admin"},
                         {"current_tenant", "The organisation the session acts for", "ALL"},
                         {"available_tenants", "The organisations the user may switch to", "[\"ALL\", \"shared\"]"},
                         {"tenant_names", "Their names, in the same order", "[\"All organisations\", \"Shared\"]"},
                         {"permission_actions", "The session's permission actions, comma-separated; empty after a switch", ""}});
  }
};

// A password change of the caller's own: "id" is accepted and ignored.
struct passwordResetReq {
  // Empty means not given: putPasswordReset answers 403 for an empty CurPassword and 400 for an
  // empty Password.
  std::string Password, CurPassword;

  template <class R = passwordResetReq>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("password", &R::Password), Field("cur_password", &R::CurPassword));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"password", "The new password", "N3w-passw0rd!"},
                         {"cur_password", "The current password", "Old-passw0rd!"}});
  }
};


// Wraps the 400 status in a util::Error, so that a check returning only util::Status can still
// decide the HTTP answer when the handler passes its error on.
util::Error BadRequestError(std::string text) { return webctx::HTTPError(400, std::move(text)).ToError(); }

}  // namespace

// The tenant and the permission actions come straight from the session; only the organisations'
// names are looked up, and a failed lookup gives an internal error rather than a session without
// names.
util::Status AccountRoutes::getMySession(webctx::Context& c) {
  auto s = session::Get(c);
  if (!s) return httputil::HTTPMessage(c, 401, "not authenticated");
  auto names = sv_.mgmt->getTenantNames(s->AvailableTenants);
  if (!names) {
    logctl::Errorf("error fetching tenant names: %v", names.error());
    return replyInternal(c);
  }
  return ctx::ReplyRecord(c, 200, SessionResp(*s, s->TenantID, *names, s->PermissionActions));
}

util::Status AccountRoutes::switchMySessionTenant(webctx::Context& c) {
  auto s = session::Get(c);
  if (!s) return httputil::HTTPMessage(c, 401, "not authenticated");
  const std::string tenant(util::TrimSpace(c.QueryParam("tenant_id")));
  // The trimmed id must equal an entry of the session's own list exactly. An empty or missing
  // tenant_id is therefore refused with 401 unless the list itself holds an empty entry.
  if (std::find(s->AvailableTenants.begin(), s->AvailableTenants.end(), tenant) == s->AvailableTenants.end())
    return httputil::HTTPMessage(c, 401, "target tenant isn't available to user");
  // A session's fields are fixed once it is registered: the switch stores a
  // new session under the same token, which requests already holding the
  // old one finish with.
  auto next = std::make_shared<session::Session>(*s);
  next->TenantID = tenant;
  if (auto st = sv_.db->Repository().AddLastSessionTenantID(s->ID, tenant); !st) {
    logctl::Errorf("switchMySessionTenant err: %v", st.error());
    return replyInternal(c);
  }
  auto names = sv_.mgmt->getTenantNames(next->AvailableTenants);
  if (!names) {
    logctl::Errorf("error fetching tenant names: %v", names.error());
    return replyInternal(c);
  }
  // In place of the old one, with its lifetime: storing it afresh would
  // restart the session's absolute lifetime at every switch.
  if (auto st = sv_.sessionCache->ReplaceSession(c, next); !st) {
    logctl::Errorf("switchMySessionTenant err: %v", st.error());
    return replyInternal(c);
  }
  session::AttachSession(c, next);
  // The copy in next still carries the old session's permission actions, so the reply passes an
  // empty string instead of reading them from next.
  return ctx::ReplyRecord(c, 200, SessionResp(*next, tenant, *names, ""));
}

// Compares the password with each earlier hash in turn. Every comparison is a hash computation, so
// call this on the hashing pool, as putPasswordReset does. A failed read of the history is
// returned as an error and so stops the change.
util::Status AccountRoutes::checkPwHistory(const std::string& user_id, const std::string& password) {
  auto set = Settings().Get();
  const int64_t n = set->StrictPwHistoryCount.Value();
  if (!set->StrictPwEnable.Value() || !set->StrictPwHistoryCountEnable.Value() || n <= 0) return util::Ok();
  // Asks for one record more than the configured count: with a count of 5, it requests 6.
  auto previous = sv_.db->Repository().FindPreviousPasswords(user_id, n + 1);
  if (!previous) return util::Fail(previous.error());
  for (const auto& p : *previous)
    if (libc::MatchesHash(password, p.HashedPassword)) return util::Fail(BadRequestError("recently used password"));
  return util::Ok();
}

// The age is read from the password history, so the rule applies only while the strict policy,
// expiry and history are all switched on and both the history count and the minimum days are above
// zero.
util::Status AccountRoutes::checkPwMinDays(const std::string& user_id) {
  auto set = Settings().Get();
  const int64_t days = set->ExpirePwMinDays.Value();
  if (!set->StrictPwEnable.Value() || !set->ExpirePwEnable.Value() || !set->StrictPwHistoryCountEnable.Value() ||
      set->StrictPwHistoryCount.Value() <= 0 || days <= 0)
    return util::Ok();
  auto previous = sv_.db->Repository().FindPreviousPasswords(user_id, 2);
  if (!previous) return util::Fail(previous.error());
  // With fewer than two records there is no earlier change to measure from, so a user with a
  // single recorded password may change it at once.
  if (previous->size() < 2) return util::Ok();
  // The wait counts full 24-hour days from the first record returned, and the limit itself still
  // refuses: with 2 days and a record made on Monday at 10:00, a change passes only after
  // Wednesday 10:00.
  if (Now() > previous->front().CreatedAt + std::chrono::hours(24) * days) return util::Ok();
  return util::Fail(BadRequestError(util::Sprintf("Password changed too frequently. Please wait at least %d days ", days)));
}

// Checks the request, runs the password checks and the hashing on the pool, stores the change
// through updateUser, and then ends the user's other sessions and tokens. The audit action is set
// first, so that refused attempts carry it as well.
util::Status AccountRoutes::putPasswordReset(webctx::Context& c) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::UserPasswordReset);
  auto s = session::Get(c);
  if (!s) return httputil::HTTPMessage(c, 401, "not authenticated");

  // "id" is accepted and ignored: the user is always the session's.
  passwordResetReq req;
  if (util::Status decoded = decodeBody(c, req); !decoded) {
    logctl::Warnf("Failed to deserialize request data: %v", decoded.error());
    return httputil::HTTPMessage(c, 400, util::Sprintf("Failed to deserialize request data: %v", decoded.error()));
  }
  const std::string password = req.Password;
  const std::string current = req.CurPassword;
  // Answered before the database is read or any hash is computed.
  if (current.empty()) {
    logctl::Warnf("No current password specified!");
    return httputil::HTTPMessage(c, 403, "No current password specified");
  }
  auto id = userdb::ParseUUID(s->ID);
  if (!id) return httputil::HTTPMessage(c, 400, "unable to parse userID");
  auto& repo = sv_.db->Repository();
  auto stored = repo.FindHashByUserID(*id);
  if (!stored) {
    logctl::Warnf("failed to retrieve hash for user with id %v: %v", *id, stored.error());
    return replyInternal(c);
  }

  // Every bcrypt computation of the change, in the order the checks answer.
  enum class Refusal { None, WrongCurrent, NoPassword, Reused, Policy, Hashing };
  // Carries the verdict from the pool back to the handler, which alone writes replies. The error
  // is set for Policy and Hashing, the two cases that dereference it below; hash is filled only
  // with None.
  struct Outcome {
    Refusal refusal = Refusal::None;
    std::optional<util::Error> error;
    std::string hash;
  };
  // The lambda borrows the handler's locals by reference, so they must outlive its run; the
  // handler goes on only once it has the outcome.
  auto outcome = OnPool(*sv_.hashing, [&]() -> util::Result<Outcome> {
    Outcome o;
    // The current password is checked first, so a caller who doesn't know it gets only that
    // refusal and learns nothing from the later checks.
    if (!libc::MatchesHash(current, *stored)) return Outcome{Refusal::WrongCurrent};
    if (password.empty()) return Outcome{Refusal::NoPassword};
    if (libc::MatchesHash(password, *stored)) return Outcome{Refusal::Reused};
    auto policy = Settings().Get();
    util::Status st = authz::ValidatePassword(*policy, password);
    // Each check runs only if the one before passed, so the first failure is the one reported. The
    // character difference needs both plain passwords, which is possible here because the caller
    // has just supplied the current one.
    if (st) st = authz::ValidatePasswordCharacterDifference(*policy, current, password);
    if (st) st = checkPwHistory(*id, password);
    if (st) st = checkPwMinDays(*id);
    if (!st) return Outcome{Refusal::Policy, st.error()};
    // Hashing comes last, so a refused password never costs this computation.
    auto hash = libc::BcryptHash(password, libc::kBcryptCost);
    if (!hash) return Outcome{Refusal::Hashing, hash.error()};
    o.hash = std::move(*hash);
    return o;
  });
  // The lambda turns its own failures into a Refusal, so a failed result here means the pool run
  // itself did not deliver an outcome.
  if (!outcome) {
    logctl::Errorf("password reset of %v: %v", *id, outcome.error());
    return replyInternal(c);
  }
  switch (outcome->refusal) {
    case Refusal::WrongCurrent:
      return httputil::HTTPMessage(c, 403, "Wrong current password");
    case Refusal::NoPassword:
      return replyError(c, 400, "No password specified");
    case Refusal::Reused:
      logctl::Warnf("Attempt by user '%s' to reuse password for password reset", *id);
      return httputil::HTTPMessage(c, 400, "Cannot reuse password for password reset.");
    case Refusal::Policy:
      // Passes the check's own error on, so the 400 answers from checkPwHistory and checkPwMinDays
      // keep their status. A failed read of the history also arrives here.
      return util::Fail(*outcome->error);
    case Refusal::Hashing:
      return util::Fail(util::Sprintf("failed to hash password: %v", *outcome->error));
    case Refusal::None:
      break;
  }

  userdb::User change;
  change.ID = *id;
  change.Password = password;
  change.CurrentPassword = current;
  // The hash made on the pool goes along with the change.
  change.HashedPassword = outcome->hash;
  change.SetRequirePasswordChange(false);
  change.ClearPasswordLockoutFields();
  // The change record starts with cleared fields, so the stored ones are
  // written over whatever they hold.
  change.ShouldUpdatePasswordLockout = true;
  // Returning here leaves every session and token as it was; the clean-up below starts only once
  // updateUser has reported no errors.
  if (auto r = sv_.mgmt->updateUser(change); r.Errors) return replyError(c, r.Status.Status, r.Status.Error);
  s->RequirePasswordChange = false;

  // Whoever else holds a session or a token of this user held the old
  // password: only the caller's session outlives the change.
  const std::string mine = session::TokenOf(c);
  std::vector<std::string> others;
  for (auto& token : sv_.sessionCache->GetSessionIDsByUserID(*id))
    if (token != mine) others.push_back(std::move(token));
  // The new password is already stored by now, so a failure here or in the token revocation below
  // is logged and the reply stays a success.
  if (!others.empty())
    if (auto st = sv_.sessionCache->ForgetSessions(others, true); !st)
      logctl::Errorf("password reset of %v: ending other sessions: %v", *id, st.error());
  // The token revoker is optional; without one this step is skipped.
  if (sv_.tokens)
    if (auto st = sv_.tokens->RevokeUserTokens(*id); !st)
      logctl::Errorf("password reset of %v: revoking OAuth2 tokens: %v", *id, st.error());
  return httputil::OK(c, "Password has been reset");
}

util::Status AccountRoutes::getSelfSetting(webctx::Context& c) {
  auto s = session::Get(c);
  if (!s) return httputil::HTTPMessage(c, 401, "not authenticated");
  auto user = sv_.db->Repository().FindUserByID(s->ID);
  if (!user) return replyWithStatus(c, 404, "User not found");
  // A user without a settings object is treated like one whose object lacks the key: both answer
  // 404 "key does not exist".
  const auto* v = user->UserSettings.IsAbsent() ? nullptr : user->UserSettings.Find(c.Param("key"));
  if (!v) return replyError(c, 404, "key does not exist");
  return ReplyRecord(c, 200, SettingValue{*v});
}

// Changes one key of the caller's settings: the key comes from the path, the value from the body,
// and the user from the session, so no other account can be named.
util::Status AccountRoutes::putSelfSetting(webctx::Context& c) {
  auto s = session::Get(c);
  if (!s) return httputil::HTTPMessage(c, 401, "not authenticated");
  SettingValue req;
  util::Status decoded = decodeBody(c, req);
  if (!decoded) {
    logctl::Warnf("Failed to deserialize request data: %v", decoded.error());
    return httputil::HTTPMessage(c, 400, "Unable to deserialize request data");
  }
  auto user = sv_.db->Repository().FindUserByID(s->ID);
  if (!user) return replyWithStatus(c, 404, "User not found");
  const std::string key = c.Param("key");
  if (!SelfWritableKey(key)) return httputil::HTTPMessage(c, 400, "Invalid settings");
  // Null when left out.
  const JSONValue& value = req.Value;
  // For an enrolled user, anything but the boolean true counts as switching the second factor off:
  // false, null and the string "true" are all refused with 400, while true passes. A user who
  // isn't enrolled is not held to this.
  if (key == "2fa.enabled" && user->UserSettings.AsBoolean("2fa.is_enrolled") && !(value.bool_if() && *value.bool_if()))
    return replyWithUserID(c, 400, "User must provide 2fa passcode", s->ID);
  // The update hands over the whole settings object, so the new value is set in a copy of the
  // stored one; starting from an empty object would leave the user's other keys out of it.
  JSONObject settings = user->UserSettings.IsAbsent() ? JSONObject::New() : user->UserSettings.Copy();
  settings.Set(key, value);
  if (auto st = sv_.db->Repository().UpdateUserSettings(s->ID, settings); !st)
    logctl::Errorf("putSelfSetting of %v for %v: %v", key, s->ID, st.error());
  return c.NoContent(204);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kCurrentBodies = Bodies().Add({
     {"getSelfSetting", nullptr, {{200, SchemaOf<SettingValue>}, {404, SchemaOf<HTTPErrorResp>}}},
     {"getMySession", nullptr, {{200, SchemaOf<SessionResp>}}},
     {.handler = "switchMySessionTenant", .replies = {{200, SchemaOf<SessionResp>}}, .bodiless = true},
     {"putPasswordReset", SchemaOf<passwordResetReq>, {{200, SchemaOf<HTTPMessageResp>}}},
     {"putSelfSetting", SchemaOf<SettingValue>, {{204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
