// Basic authentication: user name and password (with an optional provider
// and second-factor code) in the "Authorization" header, checked by a full
// login for one request, and the reverse proxy's check route.
#include <algorithm>
#include <cctype>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "security/audit/builder.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/session/session.h"

namespace tavrin::security::authentication {

using namespace std::chrono_literals;

namespace {

util::Error HTTPFail(int code, std::string text) { return webctx::HTTPError(code, std::move(text)).ToError(); }

// Sizes are compared first because std::equal reads as many characters of b as a has. The casts
// matter too: std::tolower is undefined for negative char values.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Never returns an empty list: "" gives one empty field, and "ann|" gives "ann" and "". At the
// last field bar is npos, and substr cuts the huge count down to what is left.
std::vector<std::string> SplitBar(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t bar = text.find('|', start);
    out.emplace_back(text.substr(start, bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

}  // namespace

// Accepts three shapes: "ann:pw", "ldap|ann:pw" and "2fa|ldap|ann:123456|pw". The split is at the
// first colon, so a password may hold colons but a user name may not.
util::Result<AuthInfo> ParseAuthInfo(std::string_view header) {
  constexpr std::string_view prefix = "Basic ";
  if (!header.starts_with(prefix))
    return util::Fail(HTTPFail(400, "Expected 'Basic ' preamble in authorization header"));
  auto decoded = util::Base64Decode(header.substr(prefix.size()));
  if (!decoded) return util::Fail(HTTPFail(400, "Unable to base64 decode basic authorization token"));
  const auto colon = decoded->find(':');
  if (colon == std::string::npos)
    return util::Fail(HTTPFail(400, "Basic auth auth username and password should be separated by a :"));
  const std::string user_part = decoded->substr(0, colon), password = decoded->substr(colon + 1);
  auto fields = SplitBar(user_part);
  AuthInfo info;
  switch (fields.size()) {
    // Provider stays empty, which makes login() use the default one.
    case 1:
      info.Username = fields[0];
      info.Password = password;
      return info;
    case 2:
      info.Provider = fields[0];
      info.Username = fields[1];
      info.Password = password;
      return info;
    case 3: {
      if (!EqualsFold(fields[0], "2fa") || fields[2].empty())
        return util::Fail(HTTPFail(400, "Basic auth auth username is not in a supported format"));
      // The code ends at the first bar, so a password may hold bars itself: "123456|a|b" gives the
      // code 123456 and the password "a|b".
      const auto bar = password.find('|');
      if (bar == std::string::npos) return util::Fail(HTTPFail(400, "2FA code expected"));
      // An empty provider means "local" in this form, not the default provider as in the shorter
      // ones.
      info.Provider = fields[1].empty() ? "local" : fields[1];
      info.Username = fields[2];
      info.TwoFactorCode = password.substr(0, bar);
      info.Password = password.substr(bar + 1);
      return info;
    }
    default:
      return util::Fail(
          HTTPFail(400, "Basic auth auth username is expected to be 1, 2 or 3 fields separated by a pipe"));
  }
}

namespace {
bool HasBasicCredentials(std::string_view header) { return header.size() >= 6 && header.starts_with("Basic "); }
}  // namespace

// Mirrors the two conditions under which ActivateSessionFromBasicAuth tries a login, so both must
// change together.
bool Authenticator::ChecksBasicAuth(const webctx::Context& c) const {
  return config_.BasicAuth.EnableAPIAccess && HasBasicCredentials(c.RequestHeader("Authorization"));
}

// Runs a full login for this request and attaches the session to the context without registering
// it in the cache. Ok also comes back when there are no basic credentials, so a caller that needs
// a session must still look for one.
util::Status Authenticator::setupBasicAuthSessionIfPresent(webctx::Context& c) {
  const std::string header = c.RequestHeader("Authorization");
  if (!HasBasicCredentials(header)) return util::Ok();
  // 6 is the length of "Basic ". Decoding here, before ParseAuthInfo does it again, gives bad
  // base64 and a missing colon their own messages; other format errors share one.
  auto decoded = util::Base64Decode(std::string_view(header).substr(6));
  if (!decoded) {
    logctl::Warnf("Client sent invalid base64 encoded value for basic auth. err: %v", decoded.error());
    return util::Fail(HTTPFail(400, "Invalid base64 encoded authorization header"));
  }
  if (decoded->find(':') == std::string::npos) {
    logctl::Warnf("Client did not send a : for user:password in http basic auth");
    return util::Fail(HTTPFail(400, "Invalid colon placement in encoded authorization header"));
  }
  auto info = ParseAuthInfo(header);
  if (!info) {
    logctl::Debugf("Invalid format of credentials in authHeader");
    return util::Fail(HTTPFail(400, "Invalid credential format in authorization header"));
  }
  loginRequest req{info->Username, info->Password, info->Provider, std::string(c.RemoteAddr())};
  // Set before the login, so a refused attempt also names its user in the audit record.
  if (auto* b = audit::RecordBuilderOf(c)) b->Actor(req.Username);
  LoginResult r = login(c, req);
  if (r.error || !r.session) {
    const util::Error err = r.error.value_or(util::Error("no session"));
    // Known refusals become 401 with a reason, and TACACS+ and LDAP, if present, are asked to
    // recognise their own errors. Whatever remains is logged and answered with 500.
    if (userdb::ErrChallengeRequired().IsInstance(err)) return util::Fail(HTTPFail(401, "Challenge Required"));
    if (userdb::ErrUserLockedOut().IsInstance(err)) return util::Fail(HTTPFail(401, "User is temporarily locked out"));
    if (userdb::ErrAuthFailed().IsInstance(err) || (providers_.tacacs && providers_.tacacs->IsAuthFailure(err)) ||
        (providers_.ldap && providers_.ldap->IsAuthFailure(err)))
      return util::Fail(HTTPFail(401, "Invalid credentials"));
    logctl::Warnf("web.Login: %s", err.Message());
    return util::Fail(HTTPFail(500, "An error occurred. Check the application logs for web.Login"));
  }
  // With no code given, the session goes on as login() made it, with HasPassed2FA false if a
  // second factor is required. A wrong code ends here, before the session is attached.
  if (!info->TwoFactorCode.empty()) {
    auto [ok, msg] = Verify2faUser(c, info->TwoFactorCode, *r.session);
    if (!ok) {
      logctl::Debugf("verifying the user failed");
      return util::Fail(HTTPFail(400, "Invalid 2fa code"));
    }
  }
  session::AttachSession(c, r.session);
  return util::Ok();
}

// A failed login ends the request with its error; a request without basic credentials goes on to
// the next handler.
webctx::Middleware Authenticator::ActivateSessionFromBasicAuth() {
  return [this](webctx::Handler next) -> webctx::Handler {
    return [this, next = std::move(next)](webctx::Context& c) -> util::Status {
      if (config_.BasicAuth.EnableAPIAccess) {
        if (auto st = setupBasicAuthSessionIfPresent(c); !st) {
          logctl::Warnf("Basic auth failed: %v", st.error());
          return st;
        }
      }
      return next(c);
    };
  };
}

namespace {
// A Basic challenge makes browsers ask for a password, which is no help to a client that sent a
// bearer token, so none is added then.
void addRequireBasicAuthHeader(webctx::Context& c, std::string_view scheme = "Basic") {
  if (c.RequestHeader("Authorization").starts_with("Bearer ")) return;
  // Formatted: GCC 12 warns falsely about the copy that concatenation
  // inlines (-Warray-bounds).
  c.ResponseHeaders().Add("WWW-Authenticate", util::Sprintf("%s realm=\"Restricted\"", scheme));
}
}  // namespace

// A 200 carries the user's identity in the configured response headers; refusals return before
// those are written. EnablePlugin alone opens the route: EnableAPIAccess is not consulted, though
// the same login helper runs.
util::Status Authenticator::BasicAuthPluginEndpoint(webctx::Context& c) {
  audit::RecordBuilder* record = audit::RecordBuilderOf(c);
  if (record) record->ActionType(audit::ActionType::UserAuthenticate);
  if (auto uri = c.RequestHeaders().Get("X-Original-Uri")) {
    // A path such as "/a?b=1" or a text with "://" is recorded; "a/b" is logged and ignored, and
    // the check goes on.
    if (uri->empty() || (uri->front() != '/' && uri->find("://") == std::string_view::npos)) {
      logctl::Warnf("Ignored unparsable X-Original-URI header: %v", *uri);
    } else if (record) {
      record->RequestURL(*uri);
    }
  }
  if (!config_.BasicAuth.EnablePlugin) return httputil::Unauthorized(c, "The auth plugin is disabled");
  if (auto st = setupBasicAuthSessionIfPresent(c); !st) {
    addRequireBasicAuthHeader(c);
    logctl::Warnf("Basic auth failed: %v", st.error());
    return st;
  }
  sessionCache_->ActivateSessionFromContext(c);
  auto s = session::Get(c);
  if (!s) {
    addRequireBasicAuthHeader(c);
    return httputil::Unauthorized(c, "No auth was provided");
  }
  if (record) record->Actor(s->Username);
  if (auto st = s->ValidatePrerequisites(c); !st) {
    c.ResponseHeaders().Add("WWW-Authenticate", "BasicWith2fa realm=\"Restricted\"");
    return st;
  }
  // A failed registration is not fatal: the token found in the request is handed on instead.
  auto token = sessionCache_->RegisterSession(c, s, -1ns);
  if (!token) logctl::Debugf("registering the proxied session: %v", token.error());
  const auto& b = config_.BasicAuth;
  auto& h = c.ResponseHeaders();
  // A level without a mapping, or mapped to "", sends no header. Here and in the lines below, an
  // empty header name switches that header off.
  if (!b.GlobalMorskAccessHeader.empty()) {
    auto it = b.PermissionLevelToAccessMapping.find(s->GlobalPermissionLevel);
    if (it != b.PermissionLevelToAccessMapping.end() && !it->second.empty())
      h.Add(b.GlobalMorskAccessHeader, it->second);
  }
  if (!b.GlobalAccessLevelHeader.empty()) h.Add(b.GlobalAccessLevelHeader, s->GlobalPermissionLevel);
  if (!b.UsernameHeaderName.empty()) h.Add(b.UsernameHeaderName, s->Username);
  if (!b.AuthenticatorHeaderName.empty()) h.Add(b.AuthenticatorHeaderName, s->Authenticator);
  h.Add("Authorization", "Bearer " + token.value_or(session::TokenOf(c)));
  return c.NoContent(200);
}

}  // namespace tavrin::security::authentication
