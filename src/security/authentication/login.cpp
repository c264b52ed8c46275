// Login, the provider chain, the local password check with its lockout and
// password expiry, and the two endpoints that end a session.
#include <cmath>

#include "ctx/ctx.h"
#include "lib/globals/process.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "security/audit/logger.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/providertypes/providertypes.h"
#include "security/session/session.h"
#include "security/session/token.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::authentication {

namespace pt = providers::providertypes;
using namespace std::chrono_literals;

namespace {

// Never returns an empty list, which login() relies on when it calls front(): "" gives one empty
// entry. Blanks are kept, so "1, 2" gives "1" and " 2".
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

util::Error AuthFailed(std::optional<util::Error> cause) {
  return userdb::StoreError(userdb::ErrAuthFailed(), "Authenticate", cause);
}

// A bcrypt hash of nothing anyone types: an unknown user costs the same
// crypt as a known one, so timing does not tell which names exist.
const std::string& DummyHash() {
  static const std::string hash = libc::BcryptHash("tavrin-no-such-user").value_or("");
  return hash;
}

// An account without a stored hash never matches, whatever password is given.
bool PasswordMatches(const std::string& password, const std::string& stored) {
  if (stored.empty()) return false;
  return libc::MatchesHash(password, stored);
}

// The challenge text that an error of a challenge carries between its last
// "[" and its final "]".
// Replies in the value model's form, keys sorted, as the UI has them.
const vxjson::EncodeOptions kSorted{.value_form = true};

// "Challenge [a] [b]" gives "b"; without a bracket pair in the right order the result is empty.
std::string ChallengeText(const std::string& text) {
  const auto open = text.rfind('[');
  const auto close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

// Finds the account, lets its provider type decide who checks the password, and for local accounts
// applies lockout, strikes and password expiry. LDAP, RADIUS and TACACS+ results are returned as
// they come, so the local rules further down do not touch them.
AuthResult Authenticator::authenticate(webctx::Context& c, const std::string& remote_addr, const std::string& username,
                                       const std::string& password, const std::string& provider, bool local_override) {
  std::optional<userdb::User> user;
  std::optional<util::Error> lookup_error;
  auto& repo = userRepository_->Repository();
  // With the override on, a local account of this name is tried first. If the provider is "local"
  // anyway, the lookup below asks the same, so this one is skipped.
  if (local_override && provider != "local") {
    auto u = repo.FindUserByUsernameAuthenticator(username, "local");
    if (u) {
      user = std::move(*u);
    } else {
      lookup_error = u.error();
    }
  }
  if (!user) {
    auto u = repo.FindUserByUsernameAuthenticator(username, provider);
    if (u) {
      user = std::move(*u);
      lookup_error.reset();
    } else {
      lookup_error = u.error();
    }
  }
  // The account found outranks the provider asked for: with "ldap" asked and a local "ann" found
  // by the override, the type is "local" and LDAP is not contacted.
  const std::string effective = user ? user->Authenticator : provider;
  const std::string type = pt::AuthProviderID(effective).Type().String();

  // Outside providers also handle users the store does not hold yet.
  if (type == "ldap" && providers_.ldap) return providers_.ldap->DoAuthenticate(username, password, true);
  if (type == "radius" && providers_.radius) return providers_.radius->Authenticate(username, password);
  if (type == "tacacs-plus" && providers_.tacacs)
    return providers_.tacacs->DoAuthenticate(userRepository_.get(), remote_addr, username, password);

  // Only the time of the dummy check counts, so its result is dropped. The refusal carries no
  // user, so Login() reports no strikes or lock time.
  if (!user) {
    if (type == "local") (void)PasswordMatches(password, DummyHash());
    logctl::Debugf("Authenticate: %v", lookup_error ? lookup_error->Message() : std::string("no user"));
    return {std::nullopt, AuthFailed(lookup_error)};
  }
  // Reached by an account whose outside provider is not set in this process, or whose type has no
  // check above; it is refused without a look at the password.
  if (type != "local") {
    logctl::Warnf("authenticator not found. actual_type:%v", type);
    return {std::nullopt, AuthFailed(std::nullopt)};
  }

  auto s = settings_->Get();
  const bool brute = s->LoginBruteForceEnable.Value();
  const auto now = std::chrono::system_clock::now();
  // Tested before the password, so during a lock even the right password is refused and no strike
  // is added. A default time point means no lock.
  if (brute && user->PwLockedOutUntil != util::TimePoint{} && user->PwLockedOutUntil > now)
    return {std::move(user), userdb::StoreError(userdb::ErrUserLockedOut(), "Locked out", std::nullopt)};

  if (!PasswordMatches(password, user->HashedPassword)) {
    logctl::Warnf("Password does not match hash. not found. actual_type:%v", type);
    // A failure to store the strike is only logged, and the caller gets the same refusal. The
    // lockout is audited only when this attempt reached the limit.
    if (brute) {
      const auto lockout = std::chrono::minutes(s->LoginBruteForceLockout.Value());
      auto reached = repo.IncrementStrikeCount(*user, s->LoginBruteForceMaxAttempts.Value(), lockout);
      if (!reached) {
        logctl::Warnf("Failed to persist IncrementStrikeCount: %v", reached.error());
      } else if (*reached) {
        audit::UserLockedOutFailure(c, user->Username);
      }
    }
    return {std::move(user), AuthFailed(std::nullopt)};
  }

  user->PwStrikesSinceLastLogin = user->PwTotalStrikes;
  if (auto st = repo.ClearStrikeCount(*user); !st) logctl::Warnf("Failed to persist ClearStrikeCount: %v", st.error());
  if (s->ExpirePwEnable.Value()) {
    // Starting at 0 means that without a known password time, or when reading it fails, the
    // password counts as expired.
    int64_t days_left = 0;
    auto newest = repo.NewestPreviousPasswordTime(user->ID);
    if (!newest) {
      logctl::Warnf("reading the previous passwords of %v: %v", user->Username, newest.error());
    } else if (*newest) {
      const double hours = std::chrono::duration<double, std::ratio<3600>>(now - **newest).count();
      // Part days are dropped: with 90 days allowed and an age of 89.5 days, 90 - 89 leaves 1; at
      // a full 90 days it is 0 and a change is demanded.
      days_left = s->ExpirePwDays.Value() - static_cast<int64_t>(std::trunc(hours / 24));
    }
    user->PasswordExpireDays = days_left;
    // The flag is set on the user first, so this login's session demands the change even if
    // storing it fails. An existing demand is not written again.
    if (days_left <= 0 && !user->GetRequirePasswordChange()) {
      user->SetRequirePasswordChange(true);
      if (auto st = repo.RequirePasswordChange(user->ID); !st)
        logctl::Warnf("Failed to persist the password change demand: %v", st.error());
    }
  }
  return {std::move(user), std::nullopt};
}

// Serves both Login() and the basic authentication path. A refusal with a known user returns user
// and response but no session; only success fills the session.
LoginResult Authenticator::login(webctx::Context& c, const loginRequest& req) {
  LoginResult out;
  // A request that names its provider gets exactly that one: the local override applies only when
  // the default provider is used.
  const bool named = !req.Method.empty();
  const std::string provider = named ? req.Method : defaultAuthenticator_;
  AuthResult r = authenticate(c, req.RemoteAddr, req.Username, req.Password, provider,
                              named ? false : config_.LocalUsersOverrideDefault);
  out.error = r.error;
  if (!r.user) return out;
  const userdb::User& u = *r.user;
  auto s = settings_->Get();
  const bool enrolled = u.UserSettings.AsBoolean("2fa.is_enrolled");
  // Either the user's own setting or the server-wide one demands a second factor. A user not yet
  // enrolled then gets both reply flags true, an enrolled one only SecondFactorRequired.
  const bool required = u.UserSettings.AsBoolean("2fa.enabled") || s->Login2faEnabled.Value();
  out.response = LoginReply{.User = u,
                             .ExpirePwEnable = s->ExpirePwEnable.Value(),
                             .ExpirePwDaysNotice = s->ExpirePwDaysNotice.Value(),
                             .SecondFactorRequired = required,
                             .SecondFactorShouldEnroll = required && !enrolled};
  // A copy, not a move: u still refers to r.user and fills the session below.
  out.user = r.user;
  if (r.error) return out;

  auto sess = std::make_shared<session::Session>();
  sess->ID = u.ID;
  sess->Username = u.Username;
  sess->AvailableTenants = SplitComma(u.TenantID);
  sess->TenantID = sess->AvailableTenants.front();
  // The last tenant is taken up again only if the user still has it: with "1,2,5" and last "5" it
  // becomes 5; with last "7" the first one, 1, stays.
  if (auto [last, found] = userRepository_->Repository().FindLastSessionTenantID(u.ID); found)
    if (std::find(sess->AvailableTenants.begin(), sess->AvailableTenants.end(), last) != sess->AvailableTenants.end())
      sess->TenantID = last;
  sess->Authenticator = u.Authenticator;
  sess->IsSystemUser = u.IsSystemUser(globals::SingleSensorMode());
  sess->PermissionActions = u.PermissionActions();
  if (sess->PermissionActions.empty()) sess->PermissionActions = "get_notifications,list_sensors_none";
  sess->GlobalPermissionLevel = u.GlobalPermissionLevel.String();
  sess->HasPassed2FA = !required;
  sess->RequirePasswordChange = u.GetRequirePasswordChange();
  if (!required) sess->GetOrAddSessionProperty(std::string(session::k2faDisabledProperty), std::string("true"));
  out.session = std::move(sess);
  return out;
}

namespace {
util::Result<loginRequest> DecodeLogin(webctx::Context& c) {
  // Only ever lowers the limit, and must come before BindJSON reads the body.
  if (c.BodyLimit() > kMaxLoginBody) c.SetBodyLimit(kMaxLoginBody);
  loginRequest r;
  if (auto st = httputil::BindJSON(c, r); !st) return util::Fail(st.error());
  return r;
}
}  // namespace

util::Status Authenticator::Login(webctx::Context& c) {
  audit::RecordBuilder* record = audit::RecordBuilderOf(c);
  auto req = DecodeLogin(c);
  if (!req) {
    logctl::Warnf("Failed to deserialize request data: %v", req.error());
    const auto* h = req.error().As<webctx::HTTPError>();
    if (h && h->Code() == 413) return c.NoContent(413);
    return c.NoContent(400);
  }
  // Without a method, "ldap|ann" becomes method "ldap" and user "ann"; only the first bar splits.
  // A method given in the body leaves the name untouched.
  if (req->Method.empty()) {
    if (const auto bar = req->Username.find('|'); bar != std::string::npos) {
      req->Method = req->Username.substr(0, bar);
      req->Username = req->Username.substr(bar + 1);
    }
  }
  // Overwrites whatever the body may have set, so the address comes from the request context.
  req->RemoteAddr = std::string(c.RemoteAddr());
  c.Set(std::string(ctx::kUsernameAttemptKey), req->Username);
  LoginResult r = login(c, *req);
  if (r.error || !r.session) {
    const util::Error err = r.error.value_or(util::Error("no session"));
    if (record && !Trim(req->Username).empty()) record->Actor(req->Username);
    LoginRefusal bad;
    const bool challenge = userdb::ErrChallengeRequired().IsInstance(err);
    bad.ChallengeRequired = challenge;
    if (r.user) {
      auto s = settings_->Get();
      // With a threshold of 3, remaining strikes of 3, 2 or 1 are shown; 4 is above the threshold
      // and 0 is left out.
      if (s->LoginBruteForceEnable.Value() && s->LoginBruteForceWarnThreshold.Value() >= r.user->PwRemainingStrikes &&
          r.user->PwRemainingStrikes != 0)
        bad.PwRemainingStrikes = r.user->PwRemainingStrikes;
      if (r.user->PwLockedOutUntil != util::TimePoint{})
        bad.PwLockedOutUntil = util::FormatRFC3339Nano(r.user->PwLockedOutUntil);
    }
    // For LDAP and TACACS+ the more precise text needs the provider to call the error a
    // credentials failure; other errors keep this one. So does a login through the default
    // provider with no method named, unless it is a challenge.
    std::string message = "Login failed.";
    if (challenge) {
      message = ChallengeText(err.Message());
    } else if (req->Method == "local" ||
               (req->Method == "tacacs-plus" && providers_.tacacs && providers_.tacacs->IsAuthFailure(err)) ||
               (req->Method == "ldap" && providers_.ldap && providers_.ldap->IsAuthFailure(err))) {
      message = "Invalid username or password.";
    }
    bad.Message = message;
    return c.JSON(401, vxjson::mustBytes(vxjson::Encode(bad, kSorted)));
  }
  if (record) record->Actor(r.session->Username);
  auto token = sessionCache_->RegisterSession(c, r.session, -1ns);
  if (!token) {
    logctl::Errorf("registering the session of %v: %v", r.session->Username, token.error());
    return c.NoContent(500);
  }
  // The response is set whenever the session is, so it needs no test here. The token goes out
  // twice, in the body and in the cookie.
  r.response->Token = *token;
  c.ResponseHeaders().Add("Set-Cookie", session::NewCookie(*token));
  return c.JSON(200, vxjson::mustBytes(vxjson::Encode(*r.response, kSorted)));
}

namespace {
// Max-Age=0 tells the browser to drop the cookie; it does so only if name and path match the
// stored one. A cookie without "Bearer " in front is left alone.
void clearAuthCookie(webctx::Context& c) {
  auto cookie = c.Cookie(session::kCookieName);
  if (!cookie) return;
  if (!cookie->starts_with("Bearer ")) {
    logctl::Debugf("Error while clearing out the auth cookie %v", "malformed value");
    return;
  }
  logctl::Debugf("Clearing out the cookie");
  // Formatted: GCC 12 warns falsely about the copy that concatenation
  // inlines (-Warray-bounds).
  c.ResponseHeaders().Add("Set-Cookie",
                          util::Sprintf("%s=\"%s\"; Path=/; Max-Age=0; Secure", session::kCookieName, *cookie));
}
}  // namespace

// A failure to forget the session is only logged: the cookie step still runs and the answer is 200
// either way.
util::Status Authenticator::Logout(webctx::Context& c) {
  if (auto st = sessionCache_->ForgetSession(c); !st) logctl::Debugf("Logout error: %v", st.error());
  clearAuthCookie(c);
  return httputil::HTTPMessage(c, 200, "Logout successful");
}

// Takes the same steps as Logout; the difference lies in the texts and in the audit action its
// route is registered with.
util::Status Authenticator::SessionExpire(webctx::Context& c) {
  if (auto st = sessionCache_->ForgetSession(c); !st) logctl::Debugf("Session expiry error: %v", st.error());
  clearAuthCookie(c);
  return httputil::HTTPMessage(c, 200, "Session expiry successful");
}

}  // namespace tavrin::security::authentication
