/*
 * Serves the HTTP side of the authorisation code grant with PKCE: client registration, listing and
 * deletion, codes sent by redirect, and tokens given for codes or refresh tokens. Handlers check
 * the request and pass an AuthorizeRequest or TokenRequest to the shared Manager. The session's
 * rights travel as AuthorisationMarkers in the request's Context, and extractExtensionHandle
 * copies them into the TokenInfo, so newOauth2Server must install that handler before codes are
 * issued. Refusals are errors that RowOf maps to a code and status; they go out as JSON, or as a
 * redirect once the redirect URI has been checked.
 */
#include "security/datastore/oauth2/server.h"

#include <array>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/datastore/userdb/userdb.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "security/session/token.h"

namespace tavrin::security::datastore::oauth2 {

namespace {

// When this is the action the request matched, listing is narrowed to the session's tenant and
// deletion to the session user's own clients.
constexpr std::string_view kMyself = "get_user_myself";
constexpr std::string_view kInvalidClientID = "invalid client id";

vxjson::JSONValue Text(std::string_view s) { return vxjson::JSONValue(std::string(s)); }

std::string MatchedAction(const webctx::Context& c) {
  const auto* v = c.Get<std::string>(ctx::kHighestPermActionKey);
  return v ? *v : std::string();
}

// A session made from an OAuth2 access token stands for a client, not for
// its user: it neither registers clients nor authorises grants.
bool IsOAuth2Session(const webctx::Context& c) {
  // The kind is read from the session token itself. A request without a token is not an OAuth2
  // session, and ParseToken is not called for it.
  const std::string token = session::TokenOf(c);
  return !token.empty() && session::ParseToken(token).kind == session::kOAuth2Kind;
}

// Called near the top of the authorise and token handlers, so refusals carry the headers as well
// as the replies that hold a code or a token.
void NoStore(webctx::Context& c) {
  c.ResponseHeaders().Set("Cache-Control", "no-store");
  c.ResponseHeaders().Set("Pragma", "no-cache");
}

// The parameters, each at most once (RFC 6749 §3.1); the first repeated
// name fails.
util::Status Single(const util::QueryValues& values) {
  // Counts values without comparing them, so a=1&a=1 is refused too.
  for (const auto& [k, v] : values)
    if (v.size() > 1) return util::Fail(Refused(ErrInvalidRequest, util::Sprintf("parameter %q given more than once", k)));
  return util::Ok();
}

// A missing key, a key without values and an empty value all come back as an empty string, so the
// callers treat client_id= just like no client_id.
std::string First(const util::QueryValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

// ---- helpers ----

util::Status CheckDomain(std::string_view d) {
  if (d.empty()) return util::Fail("domain name is empty");
  // 254 bytes pass only if the last one is the root dot, which leaves 253 for the name itself.
  if (d.size() > 254 || (d.size() == 254 && d.back() != '.'))
    return util::Fail(util::Sprintf("domain name length is %d, can't exceed 253 with a trailing dot", d.size()));
  if (d == ".") return util::Fail("domain name is a single dot");
  // Starting as if a dot had just been read lets the first character follow the rule for any label
  // start: a leading hyphen and a leading dot are both refused at offset 0.
  char last = '.';
  size_t label_start = 0;
  // Start of the label before the current one, needed when the name ends in a dot and the current
  // label is empty.
  size_t top_start = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // a label character
    } else if (c == '-') {
      // Catches only a hyphen that opens a label. One that closes a label shows up at the next dot
      // or after the loop.
      if (last == '.') return util::Fail(util::Sprintf("domain has invalid character '-' at offset %d", i));
    } else if (c == '.') {
      if (last == '.') return util::Fail(util::Sprintf("domain has an empty label at offset %d", i));
      // The fault is the character before this dot, hence i - 1: a-.example reports offset 1.
      if (last == '-') return util::Fail(util::Sprintf("domain has invalid character '-' at offset %d", i - 1));
      if (i - label_start > 63)
        return util::Fail(util::Sprintf("domain byte length of label '%s' is %d, can't exceed 63",
                                        d.substr(label_start, i - label_start), i - label_start));
      // For example.com. the final dot sets top_start to 8 and label_start to 12, so com is still
      // known as the top label after the loop.
      top_start = label_start;
      label_start = i + 1;
    } else {
      return util::Fail(util::Sprintf("domain has invalid character '%c' at offset %d", c, i));
    }
    last = c;
  }
  // The last label has no dot to trigger the check in the loop; example- ends here with offset 7.
  if (last == '-') return util::Fail(util::Sprintf("domain has invalid character '-' at offset %d", d.size() - 1));
  // After a final dot label_start equals the size, so the length is 0 and the check passes.
  if (d.size() - label_start > 63)
    return util::Fail(util::Sprintf("domain byte length of label '%s' is %d, can't exceed 63", d.substr(label_start),
                                    d.size() - label_start));
  // The top-level label is the last one, or the one before a final dot.
  if (last != '.') top_start = label_start;
  if (d[top_start] >= '0' && d[top_start] <= '9') {
    auto top = d.substr(top_start);
    // The message names the label without the root dot: example.1a. reports 1a.
    if (top.ends_with('.')) top.remove_suffix(1);
    return util::Fail(util::Sprintf("domain's top level domain '%s' at offset %d begins with a digit", top, top_start));
  }
  return util::Ok();
}

// One random byte per character gives 26 x 5 = 130 random bits. A byte of 200, for example, gives
// 200 & 31 = 8 and so the letter I.
std::string NewClientSecret() {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<uint8_t, 26> b{};
  util::MustSecureRandomBytes(b);
  std::string out;
  out.reserve(b.size());
  // Five bits of each byte: 32 divides 256, so every character is as likely.
  for (uint8_t x : b) out.push_back(kBase32[x & 31]);
  return out;
}

// Takes the client's id and secret from the form if both are there, otherwise from a Basic
// Authorization header. Any failure on the way returns empty credentials, which the caller passes
// on for the manager to judge.
ClientCredentials clientInfoHandler(const webctx::Context& c, const util::QueryValues& form) {
  ClientCredentials out;
  out.ID = First(form, "client_id");
  out.Secret = First(form, "client_secret");
  if (!out.ID.empty() && !out.Secret.empty()) return out;
  // Drops half a pair from the form, so that a form id is never combined with a header secret.
  out = {};
  auto h = c.RequestHeaders().Get("Authorization");
  // The scheme name is case-insensitive. The length test comes first because the prefix, with its
  // space, takes six characters.
  if (!h || h->size() < 6 || !util::EqualFold(h->substr(0, 6), "Basic ")) return out;
  auto decoded = util::Base64Decode(util::TrimSpace(h->substr(6)));
  if (!decoded) return out;
  // Splits at the first colon, so a secret may contain colons. An id may not, unless it is escaped
  // as %3A, since unescaping happens after the split.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return out;
  // RFC 6749 §2.3.1 has both halves form-encoded before the Base64 step, so they are unescaped one
  // by one here.
  auto id = util::QueryUnescape(std::string_view(*decoded).substr(0, colon));
  auto secret = util::QueryUnescape(std::string_view(*decoded).substr(colon + 1));
  if (!id || !secret) return out;
  out.ID = std::move(*id);
  out.Secret = std::move(*secret);
  // Set only once the header has been read completely; createOauth2Token uses it to decide on the
  // WWW-Authenticate header.
  out.basic = true;
  return out;
}

// Copies the rights of the authorising session into the token's extension. Without markers, or
// with the flag unset, the info is left as it was, including Extension.set.
void extractExtensionHandle(const AuthorisationMarkers* m, TokenInfo& info) {
  if (!m || !m->Oath2AccessCodeRequest) return;
  std::string tenants;
  // Joins the tenants into one string without a trailing comma: t1 and t2 become t1,t2.
  for (const auto& t : m->available_tenants) tenants += (tenants.empty() ? "" : ",") + t;
  info.Extension.set = true;
  info.Extension.username = m->username;
  info.Extension.tenant_id = m->tenant_id;
  info.Extension.available_tenants = std::move(tenants);
  info.Extension.permission_actions = m->permission_actions;
  info.Extension.global_permission_level = m->global_permission_level;
}

// The handler is installed before the server exists, so no request it serves can reach the manager
// without it.
std::unique_ptr<oauth2Server> newOauth2Server(Manager& manager, userdb::UserRepository* users,
                                              domain::TavrinSecretRepo* secrets) {
  manager.SetExtensionHandler(extractExtensionHandle);
  return std::make_unique<oauth2Server>(manager, users, secrets);
}

// ---- errors ----

namespace {

// The row of a refusal, logged: a server error with its cause, any other
// at debug level only.
const ErrorRow& LoggedRow(const util::Error& err, std::string_view refusal) {
  const ErrorRow& row = RowOf(err);
  // The cause is written to the log because the replies built from this row do not contain it: for
  // a server error the caller sees just the row's general text.
  if (row.Code == "server_error") {
    vxjson::JSONObject data{{"error", Text(row.Code)}, {"cause", Text(err.Message())}};
    logctl::Errorf("oauth2 internal err:%s", vxjson::MustEncode(vxjson::JSONValue(std::move(data))));
  } else {
    logctl::Debugf("%s: %v", refusal, err);
  }
  return row;
}

}  // namespace

// Answers with the row's code and description under two pairs of names, title and message as well
// as OAuth2's error and error_description. The message of err itself goes to the log and not into
// the body.
util::Status oauth2Server::HandleError(webctx::Context& c, const util::Error& err) {
  const ErrorRow& row = LoggedRow(err, "oauth2 refusal");
  vxjson::JSONObject body{{"message", Text(row.Description)},
                          {"title", Text(row.Code)},
                          {"error", Text(row.Code)},
                          {"error_description", Text(row.Description)}};
  return ctx::ReplyJSON(c, row.Status, vxjson::JSONValue(std::move(body)));
}

// ---- clients ----

util::Status oauth2Server::createOauth2Client(webctx::Context& c) {
  // Registration writes to two stores: the client record, then its secret. They share no
  // transaction, so the order of the steps and the undo further down keep them in step.
  auto s = permission::requireSession(c);
  if (IsOAuth2Session(c)) return HandleError(c, Refused(ErrAccessDenied, "a client registering a client"));
  oauth2ClientRequest req;
  {
    util::Status st = httputil::BindJSON(c, req);
    if (!st) {
      logctl::Warnf("Failed to deserialize request data: %v", st.error());
      return httputil::BadRequest(c, "Unable to deserialize request data");
    }
  }
  if (auto st = validate::Struct(req); !st) return httputil::InvalidRequestData(c, st.error());
  userdb::Oauth2Client client;
  client.ID = audit::NewUUID();
  client.Name = std::string(util::TrimSpace(req.Name));
  // Tested again after trimming, because a name of blanks is not empty until then.
  if (client.Name.empty()) return httputil::BadRequest(c, "oauth2 client name is empty");
  client.Domain = std::string(util::TrimSpace(req.Domain));
  if (client.Domain.empty()) return httputil::BadRequest(c, "oauth2 domain is empty");
  if (auto st = CheckDomain(client.Domain); !st)
    return httputil::BadRequest(c, util::Sprintf("oauth2 domain err: %s", st.error().Message()));
  // Owner and tenant come from the session and not from the request. authorizeOauth2 later
  // compares this owner with the user who asks for a code.
  client.UserID = s->ID;
  client.TenantID = s->TenantID;
  // The record stores the name under which the secret is kept, not the secret itself.
  client.Secret = client.SecretKey();
  const std::string secret = NewClientSecret();

  auto& store = users_->Repository();
  if (auto st = store.CreateOauth2Client(client); !st) {
    logctl::Errorf("oauth2 client failed to create: %s", st.error().Message());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  domain::SecretData sd;
  sd.Key = client.SecretKey();
  sd.Value = secret;
  sd.TenantID = client.TenantID;
  if (auto r = secrets_->CreateSecret(sd); !r) {
    // Undoes the record when its secret could not be stored. If that fails as well, the log names
    // the client left behind; the caller gets a 500 in both cases.
    if (auto st = store.DeleteOauth2Client(client.ID, ""); !st)
      logctl::Errorf("oauth2 client %s left without its secret: %s", client.ID, st.error().Message());
    logctl::Errorf("oauth2 secret storage err: %s", r.error().Message());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  // Changes the local copy after the record has been stored, so the secret appears in this reply
  // while the stored record keeps the key name.
  client.Secret = secret;
  return ctx::ReplyRecord(c, 201, client);
}

util::Status oauth2Server::listOauth2Client(webctx::Context& c) {
  auto s = permission::requireSession(c);
  // With the narrower action the filter is the tenant, not the user, so it covers clients of
  // others in the same tenant. Any other action passes an empty tenant.
  const std::string tenant = MatchedAction(c) == kMyself ? s->TenantID : std::string();
  auto clients = users_->Repository().FindOauth2Clients(tenant, "");
  if (!clients) {
    logctl::Errorf("oauth2 client listing: %s", clients.error().Message());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  GetOauth2ClientsResp resp;
  resp.Clients = std::move(*clients);
  return ctx::ReplyRecord(c, 200, resp);
}

// Deletes in three steps: the record, the grants, the secret. The record goes first, so a refused
// deletion revokes nothing.
util::Status oauth2Server::deleteOauth2Client(webctx::Context& c) {
  auto s = permission::requireSession(c);
  const std::string id = c.Param("client_id");
  if (id.empty()) return httputil::BadRequest(c, "oauth2 client id is empty");
  // Narrower than in listing: the limit here is the user's own id, not the tenant.
  const std::string owner = MatchedAction(c) == kMyself ? s->ID : std::string();
  if (auto st = users_->Repository().DeleteOauth2Client(id, owner); !st) {
    if (st.error().Is(userdb::ErrRecordNotFound)) return httputil::NotFound(c, "oauth2 client not found");
    logctl::Errorf("oauth2 client deleting err: %s", st.error().Message());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  // Its grants end with it, whatever becomes of the secret.
  manager_.RevokeClient(id);
  // The key must equal what SecretKey() gave at registration. A 500 from here still means that the
  // record and the grants are gone.
  if (auto st = secrets_->DeleteSecret("oauth-client-secret-" + id); !st) {
    logctl::Errorf("oauth2 client deleting secret err: %s", st.error().Message());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  return c.NoContent(204);
}

// ---- authorisation ----

namespace {

// RFC 6749 §4.1.2.1's characters of "error_description": printable ASCII
// without '"' and the backslash; anything else (a requested action is the caller's
// text) becomes '?'.
std::string DescriptionText(std::string_view text) {
  std::string out(text);
  // Works whether char is signed or not: a byte above 0x7f is either negative, and so below 0x20,
  // or above 0x7e. Each byte is replaced on its own, so a two-byte UTF-8 letter becomes two
  // question marks.
  for (char& ch : out)
    if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') ch = '?';
  return out;
}

}  // namespace

// Sends a refusal to the client through the user's browser. The caller must have passed
// redirect_uri through CheckRedirectURI already, since the address is used here as given.
util::Status oauth2Server::RedirectError(webctx::Context& c, const std::string& redirect_uri, const std::string& state,
                                         const util::Error& err, std::string_view description) {
  const ErrorRow& row = LoggedRow(err, "oauth2 refusal sent to the client");
  std::string location = redirect_uri;
  // A redirect URI may bring its own query: /cb?x=1 continues with an ampersand, /cb with a
  // question mark.
  location += location.find('?') == std::string::npos ? '?' : '&';
  location += "error=" + util::QueryEscape(row.Code);
  location += "&error_description=" +
              util::QueryEscape(DescriptionText(description.empty() ? row.Description : description));
  // Returned as it came, so that the client can match the answer to its request. Escaping keeps it
  // a single parameter and keeps line breaks out of the header.
  if (!state.empty()) location += "&state=" + util::QueryEscape(state);
  c.ResponseHeaders().Set("Location", location);
  return c.NoContent(302);
}

// Runs in three stages. Until the client and redirect URI are checked, errors are answered
// directly; after that they travel by redirect; a code is generated only when every check has
// passed.
util::Status oauth2Server::authorizeOauth2(webctx::Context& c) {
  auto s = permission::requireSession(c);
  NoStore(c);
  const auto& q = c.QueryParams();
  // Until the client and its redirect URI are known good, a refusal is
  // answered to the caller: a redirect then could send the user anywhere
  // (RFC 6749 §4.1.2.1).
  for (std::string_view key : {"client_id", "redirect_uri"})
    if (auto it = q.find(std::string(key)); it != q.end() && it->second.size() > 1)
      return HandleError(c, Refused(ErrInvalidRequest, util::Sprintf("parameter %q given more than once", key)));
  AuthorizeRequest r;
  r.ClientID = First(q, "client_id");
  if (r.ClientID.empty()) return HandleError(c, Refused(ErrInvalidRequest, "no client_id"));
  if (IsOAuth2Session(c)) return HandleError(c, Refused(ErrAccessDenied, "a client authorising a client"));
  // An outer failure is a lookup error and gives a 500. An empty inner value is an unknown client,
  // which gets the same reply as a client owned by someone else, so the answer does not reveal
  // which ids exist.
  auto client = manager_.Clients().GetByID(r.ClientID);
  if (!client) {
    logctl::Errorf("oauth2 get client err: %s", client.error().Message());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  // Codes only for the user's own clients: a crafted link cannot make a
  // signed-in user grant rights to someone else's application.
  if (!*client || (*client)->UserID != s->ID) return httputil::Forbidden(c, kInvalidClientID);
  r.UserID = s->ID;
  r.RedirectURI = First(q, "redirect_uri");
  // Remembers whether the URI was in the request, because the default below fills the field either
  // way. RFC 6749 §4.1.3 asks the token request to repeat the URI only if it was sent here.
  r.RedirectURISent = !r.RedirectURI.empty();
  if (!r.RedirectURISent) r.RedirectURI = "https://" + (*client)->Domain + "/";
  // The default built from the client's domain goes through the same check as a URI that was sent.
  if (auto st = CheckRedirectURI(r.RedirectURI, (*client)->Domain); !st)
    return HandleError(c, Refused(ErrInvalidRequest, st.error().Message()));

  // From here on every refusal goes back to the client, with its state.
  const std::string state = First(q, "state");
  // Captures by reference, so it relies on r.RedirectURI being final by now. Without a description
  // the client gets the row's own text.
  auto refuse = [&](const util::Error& err, std::string_view description = {}) {
    return RedirectError(c, r.RedirectURI, state, err, description);
  };
  // Covers the remaining parameters: scope=a&scope=b ends as a redirect with invalid_request. A
  // repeated state comes here too, and its first value is sent back.
  if (auto st = Single(q); !st) return refuse(st.error());
  const std::string response_type = First(q, "response_type");
  r.CodeChallenge = First(q, "code_challenge");
  r.CodeChallengeMethod = First(q, "code_challenge_method");
  if (response_type.empty()) return refuse(Refused(ErrUnsupportedResponseType, "no response_type"));
  if (response_type != "code") return refuse(Refused(ErrUnauthorizedClient, "response_type " + response_type));
  if (r.CodeChallenge.empty()) return refuse(ErrMissingCodeChallenge);
  // Length is tested before the characters because it has an error kind, and so a description, of
  // its own.
  if (r.CodeChallenge.size() < 43 || r.CodeChallenge.size() > 128) return refuse(ErrInvalidCodeChallengeLen);
  if (!IsPKCEText(r.CodeChallenge))
    return refuse(Refused(ErrInvalidRequest, "code_challenge outside the unreserved characters"));
  // RFC 7636 makes plain the default when no method is given.
  if (r.CodeChallengeMethod.empty()) r.CodeChallengeMethod = std::string(kPlain);
  if (r.CodeChallengeMethod != kPlain && r.CodeChallengeMethod != kS256) return refuse(ErrUnsupportedCodeChallengeMethod);

  r.Scope = First(q, "scope");
  AuthorisationMarkers m;
  // Without this flag extractExtensionHandle copies nothing and the token would carry no rights.
  m.Oath2AccessCodeRequest = true;
  m.username = s->Username;
  m.tenant_id = s->TenantID;
  m.available_tenants = s->AvailableTenants;
  m.global_permission_level = s->GlobalPermissionLevel;
  // The word all takes over every action the session has at this moment. Any other scope has to
  // lie within those actions, so a client cannot gain more than its user holds.
  if (r.Scope == "all") {
    m.permission_actions = s->PermissionActions;
  } else {
    auto [missing, ok] = authz::permissionaction::CheckPermissionActionsScope(r.Scope, s->PermissionActions);
    if (!ok) {
      // Used twice: as the reason in the log and as the description for the client, which would
      // otherwise not learn which action was refused.
      const std::string why = util::Sprintf("%s is out of scope", missing);
      return refuse(Refused(ErrInvalidScope, why), why);
    }
    // The items as the check read them: sessions compare actions exactly,
    // so " a" or a trailing comma must not reach the token.
    m.permission_actions = NormalisedActions(r.Scope);
  }
  // Points at a local variable, so the markers are valid only until this function returns; the
  // manager must have copied what it needs by the end of GenerateAuthCode.
  r.Context = &m;

  auto code = manager_.GenerateAuthCode(r);
  // Adds ErrServerError as a cause so that the row is server_error whatever went wrong. The
  // original message stays for the log, and the client gets the general description.
  if (!code) return refuse(util::Error::WithCauses(code.error().Message(), {ErrServerError}));
  std::string location = r.RedirectURI;
  location += location.find('?') == std::string::npos ? '?' : '&';
  location += "code=" + util::QueryEscape(*code);
  if (!state.empty()) location += "&state=" + util::QueryEscape(state);
  c.ResponseHeaders().Set("Location", location);
  return c.NoContent(302);
}

// ---- tokens ----

util::Status TokenMethodNotAllowed(webctx::Context& c) {
  // The error table has no row with status 405, so the body is built here with the same four
  // fields as HandleError. HTTP requires the Allow header with this status.
  NoStore(c);
  c.ResponseHeaders().Set("Allow", "POST");
  const std::string description = "The token endpoint takes POST requests only";
  vxjson::JSONObject body{{"message", Text(description)},
                          {"title", Text("invalid_request")},
                          {"error", Text("invalid_request")},
                          {"error_description", Text(description)}};
  return ctx::ReplyJSON(c, 405, vxjson::JSONValue(std::move(body)));
}

// Exchanges a code or a refresh token for an access token. The form's shape and the grant type are
// checked here; the client, code and verifier are passed to the manager together.
util::Status oauth2Server::createOauth2Token(webctx::Context& c) {
  NoStore(c);
  const std::string type = util::ToLower(c.RequestHeader("Content-Type"));
  // A prefix test on the lower-cased value, so a parameter such as ; charset=UTF-8 after the type
  // is accepted.
  if (!type.starts_with("application/x-www-form-urlencoded"))
    return HandleError(c, Refused(ErrInvalidRequest, "the body is not form-encoded"));
  auto body = c.ReadAllBody();
  if (!body) return HandleError(c, Refused(ErrInvalidRequest, body.error().Message()));
  auto form = util::ParseQuery(*body);
  if (!form) return HandleError(c, Refused(ErrInvalidRequest, "malformed form"));
  // Comes before any parameter is read, because First would silently take the first of several
  // values.
  if (auto st = Single(*form); !st) return HandleError(c, st.error());

  TokenRequest r;
  r.GrantType = First(*form, "grant_type");
  if (r.GrantType.empty()) return HandleError(c, Refused(ErrInvalidRequest, "no grant_type"));
  // The grant type is settled before the credentials are read, so an unsupported one is reported
  // whoever the client is.
  if (r.GrantType != "authorization_code" && r.GrantType != "refresh_token")
    return HandleError(c, Refused(ErrUnsupportedGrantType, r.GrantType));
  const ClientCredentials creds = clientInfoHandler(c, *form);
  r.ClientID = creds.ID;
  r.ClientSecret = creds.Secret;
  r.Code = First(*form, "code");
  r.RedirectURI = First(*form, "redirect_uri");
  r.CodeVerifier = First(*form, "code_verifier");
  r.Refresh = First(*form, "refresh_token");
  r.Scope = First(*form, "scope");

  auto t = manager_.GenerateAccessToken(r);
  if (!t) {
    // RFC 6749 §5.2: a client that tried the Authorization header learns
    // the scheme it must use.
    if (creds.basic && t.error().Is(ErrInvalidClient))
      c.ResponseHeaders().Set("WWW-Authenticate", R"(Basic realm="oauth2")");
    // Must follow the header set above, as this call writes the reply.
    return HandleError(c, t.error());
  }
  // The lifetime is the manager's setting in whole seconds, so two hours are sent as 7200.
  return ctx::ReplyRecord(
      c, 200,
      TokenResp{t->Access, "Bearer",
                static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(manager_.AccessLifetime()).count()),
                t->Scope, t->Refresh});
}

// Describes the body and reply of createOauth2Token for documentation. The form rows are the
// parameters which that handler and clientInfoHandler read, so a new one has to be added here as
// well. The table is built on first use, and the returned reference stays valid afterwards.
const std::vector<vxjson::BodyDoc>& TokenBodyTable() {
  static const std::vector<vxjson::BodyDoc> rows = {
      {.handler = "createOauth2Token",
       .replies = {{200, vxjson::SchemaOf<TokenResp>}},
       .form = {{"grant_type", false},
                {"code", false, false},
                {"redirect_uri", false, false},
                {"code_verifier", false, false},
                {"refresh_token", false, false},
                {"scope", false, false},
                {"client_id", false, false},
                {"client_secret", false, false}},
       .consumes = "application/x-www-form-urlencoded"},
  };
  return rows;
}

}  // namespace tavrin::security::datastore::oauth2
