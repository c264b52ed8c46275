/*
 * Issues OAuth2 codes and token pairs, and gives each refusal a kind that RowOf finds in a table.
 * GenerateAuthCode stores a TokenInfo under a fresh code. GenerateAccessToken authenticates the
 * client, takes that record back by its code or finds one by its refresh token, checks it and
 * hands it to Issue, which stores it with a new pair. The old code or pair is removed before the
 * new pair is made. The functions ahead of the manager check PKCE values, action lists and
 * redirect URIs.
 */
#include "security/datastore/oauth2/manager.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <set>

#include "domain/config.h"
#include "domain/repo.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "security/datastore/userdb/userdb.h"

namespace tavrin::security::datastore::oauth2 {

// ---- errors ----

namespace {

struct KindRow {
  const util::Error* Kind;
  ErrorRow Row;
};

// Refusals of the token route are 400, but a failed client authentication
// 401 (RFC 6749 §5.2); those of the authorisation route mostly go back to
// the client by redirect, where the status does not reach it.
const KindRow kRows[] = {
    {&ErrInvalidRequest,
     {"invalid_request", 400,
      "The request is missing a required parameter, includes an invalid parameter value, includes a parameter more "
      "than once, or is otherwise malformed"}},
    {&ErrUnauthorizedClient,
     {"unauthorized_client", 401, "The client is not authorized to request an authorization code using this method"}},
    {&ErrAccessDenied, {"access_denied", 403, "The resource owner or authorization server denied the request"}},
    {&ErrUnsupportedResponseType,
     {"unsupported_response_type", 400,
      "The authorization server does not support obtaining an authorization code using this method"}},
    {&ErrInvalidScope, {"invalid_scope", 400, "The requested scope is invalid, unknown, or malformed"}},
    {&ErrServerError,
     {"server_error", 500,
      "The authorization server encountered an unexpected condition that prevented it from fulfilling the request"}},
    {&ErrTemporarilyUnavailable,
     {"temporarily_unavailable", 503,
      "The authorization server is currently unable to handle the request due to a temporary overloading or "
      "maintenance of the server"}},
    {&ErrInvalidClient, {"invalid_client", 401, "Client authentication failed"}},
    {&ErrInvalidGrant,
     {"invalid_grant", 400,
      "The provided authorization grant (e.g., authorization code, resource owner credentials) or refresh token is "
      "invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was "
      "issued to another client"}},
    {&ErrUnsupportedGrantType,
     {"unsupported_grant_type", 400, "The authorization grant type is not supported by the authorization server"}},
    {&ErrMissingCodeChallenge, {"invalid_request", 400, "PKCE is required. code_challenge is missing"}},
    {&ErrUnsupportedCodeChallengeMethod, {"invalid_request", 400, "Selected code_challenge_method not supported"}},
    {&ErrInvalidCodeChallengeLen,
     {"invalid_request", 400, "Code challenge length must be between 43 and 128 charachters long"}},
};

// The rows without their kinds, in the order of kRows, copied into one array so that ErrorTable
// can hand out a span that stays valid for the whole run.
const std::array<ErrorRow, std::size(kRows)> kTable = [] {
  std::array<ErrorRow, std::size(kRows)> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = kRows[i].Row;
  return t;
}();

}  // namespace

std::span<const ErrorRow> ErrorTable() { return kTable; }

const ErrorRow& RowOf(const util::Error& err) {
  // The specific kinds first: they are found before the kind they share a
  // code with.
  for (auto it = std::rbegin(kRows); it != std::rend(kRows); ++it)
    if (err.Is(*it->Kind)) return it->Row;
  // Index 5 is the server_error row, counted from 0; a row added or removed above it changes this
  // number.
  return kRows[5].Row;
}

// The kind goes in as a cause, so err.Is(kind), and with it RowOf, still works on the new error.
// ErrInvalidClient with "wrong secret" reads "invalid_client: wrong secret".
util::Error Refused(const util::Error& kind, std::string_view why) {
  return util::Error::WithCauses(util::Sprintf("%s: %s", kind.Message(), why), {kind});
}

std::vector<std::string> ScopeItems(std::string_view list) {
  std::vector<std::string> out;
  // With no comma left, find gives npos and min turns it into the end of the list, so start
  // becomes size + 1 and the loop stops. "a, b,,c" has commas at 1, 4 and 5: the items are "a",
  // "b", an empty one that is skipped, and "c".
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    auto item = util::TrimSpace(list.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::string NormalisedActions(std::string_view list) {
  std::string out;
  for (const auto& item : ScopeItems(list)) (out += out.empty() ? "" : ",") += item;
  return out;
}

// ---- PKCE ----

bool IsPKCEText(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string S256Challenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return util::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both, so the sizes have to match first. Two
  // empty texts count as equal, so a caller for whom empty means missing has to refuse it
  // beforehand, as Authenticate does.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyCodeChallenge(std::string_view verifier, std::string_view challenge, std::string_view method) {
  // Refuses an empty or short verifier before any comparison. A method other than the two, "s256"
  // in lower case included, falls through to false.
  if (!IsPKCEText(verifier)) return false;
  if (method == kS256) return SecretsEqual(S256Challenge(verifier), challenge);
  if (method == kPlain) return SecretsEqual(verifier, challenge);
  return false;
}

// ---- redirect URIs ----

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (util::EqualFold(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

std::string_view WithoutFinalDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

util::Status CheckRedirectURI(std::string_view uri, std::string_view domain) {
  for (unsigned char c : uri)
    if (c <= 0x20 || c >= 0x7f) return util::Fail("the redirect URI holds a blank or control character");
  if (uri.find('#') != std::string_view::npos) return util::Fail("the redirect URI has a fragment");
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return util::Fail("the redirect URI is not absolute");
  const std::string scheme = util::ToLower(uri.substr(0, sep));
  std::string_view rest = uri.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return util::Fail("the redirect URI names a user");
  std::string_view host = authority;
  // An IPv6 host holds colons itself, so it is cut at its bracket and not at the first colon:
  // "[::1]:8080" gives the host "[::1]" and leaves ":8080" for the port check below.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return util::Fail("the redirect URI's host is malformed");
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
    authority.remove_prefix(host.size());
  }
  if (!authority.empty()) {
    // The 6 counts the colon and up to five digits. Text straight after a bracket, as in "[::1]x",
    // fails on its first character; a colon with no digits passes.
    if (authority.front() != ':' || authority.size() > 6) return util::Fail("the redirect URI's port is malformed");
    for (char c : authority.substr(1))
      if (c < '0' || c > '9') return util::Fail("the redirect URI's port is malformed");
  }
  if (host.empty()) return util::Fail("the redirect URI has no host");
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(host)))
    return util::Fail("the redirect URI must use https (http only to a loopback host)");
  const std::string h = util::ToLower(WithoutFinalDot(host));
  const std::string d = util::ToLower(WithoutFinalDot(domain));
  // The character before the shared ending has to be a dot. For the domain "example.com" (11
  // characters), "app.example.com" has 15, and index 15 - 11 - 1 = 3 is a dot; "badexample.com"
  // has 14, and index 2 is "d", so it is refused. An empty domain matches no host.
  if (d.empty() || !(h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.')))
    return util::Fail("the redirect URI's host is not the client's domain or a name under it");
  return util::Ok();
}

// ---- clients ----

util::Result<std::optional<userdb::Oauth2Client>> ClientStore::GetByID(const std::string& id) const {
  if (id.empty()) return std::optional<userdb::Oauth2Client>();
  auto row = users_->Repository().GetOauth2ClientByID(id);
  // An absent client can show in two ways, as this error or as an empty optional below; both
  // become an empty result, so callers tell absent from failed by one test.
  if (!row && row.error().Is(userdb::ErrRecordNotFound)) return std::optional<userdb::Oauth2Client>();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::optional<userdb::Oauth2Client>();
  auto secret = secrets_->RetrieveSecretValue((*row)->SecretKey());
  // A client whose secret cannot be read is a failure, not an absent client: Authenticate then
  // answers server_error and not invalid_client.
  if (!secret) return util::Fail(secret.error());
  (*row)->Secret = std::move(*secret);
  return row;
}

// ---- the manager ----

Manager::Manager(ClientStore clients, std::shared_ptr<TokenStore> tokens, session::JWTAccessGenerate generate,
                 std::chrono::nanoseconds code_lifetime)
    : clients_(clients), tokens_(std::move(tokens)), generate_(generate), code_lifetime_(code_lifetime) {}

namespace {

// Without padding, 32 bytes give 43 characters and 9 bytes give 12.
template <size_t N>
std::string RandomText() {
  std::array<uint8_t, N> b{};
  util::MustSecureRandomBytes(b);
  return util::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Codes: 256 random bits.
std::string RandomCode() { return RandomText<32>(); }
// Grant ids only group a grant's tokens (they are never shown): 72 bits
// keep them apart and short enough to be stored without an allocation.
std::string RandomGrantID() { return RandomText<9>(); }

}  // namespace

util::Result<std::string> Manager::GenerateAuthCode(const AuthorizeRequest& r) {
  TokenInfo info;
  info.ClientID = r.ClientID;
  info.UserID = r.UserID;
  info.RedirectURI = r.RedirectURI;
  info.RedirectURISent = r.RedirectURISent;
  info.Scope = r.Scope;
  // Issue leaves this id as it is, so the code's record, its token pair and the pairs refreshed
  // from it share one grant.
  info.Grant = RandomGrantID();
  info.Code = RandomCode();
  info.CodeExpiresAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(code_lifetime_);
  info.CodeChallenge = r.CodeChallenge;
  info.CodeChallengeMethod = r.CodeChallengeMethod;
  if (extension_) extension_(r.Context, info);
  if (auto st = tokens_->Create(info); !st) return util::Fail(st.error());
  return info.Code;
}

util::Result<userdb::Oauth2Client> Manager::Authenticate(const TokenRequest& r) {
  if (r.ClientID.empty() || r.ClientSecret.empty()) return util::Fail(Refused(ErrInvalidClient, "no credentials"));
  auto client = clients_.GetByID(r.ClientID);
  if (!client) return util::Fail(util::Error::WithCauses("reading the client", {ErrServerError, client.error()}));
  // An unknown client and a wrong secret answer alike: the reply tells a
  // prober nothing about which ids exist.
  if (!*client) return util::Fail(Refused(ErrInvalidClient, "unknown client"));
  if (!SecretsEqual((*client)->Secret, r.ClientSecret)) return util::Fail(Refused(ErrInvalidClient, "wrong secret"));
  return std::move(**client);
}

util::Result<TokenInfo> Manager::Issue(TokenInfo info) {
  auto t = generate_.Token(info.ClientID, true);
  if (!t) return util::Fail(util::Error::WithCauses("making the tokens", {ErrServerError, t.error()}));
  const auto now = Clock::now();
  // The spent code must not be stored again with the pair.
  info.Code.clear();
  info.Access = std::move(t->access);
  info.AccessExpiresAt = now + std::chrono::duration_cast<Clock::duration>(generate_.AccessTokenTimeout);
  info.Refresh = std::move(t->refresh);
  info.RefreshExpiresAt = now + std::chrono::duration_cast<Clock::duration>(generate_.RefreshTokenTimeout);
  // By now the code or the old pair is gone, so after a failure here the client needs a new
  // authorisation.
  if (auto st = tokens_->Create(info); !st)
    return util::Fail(util::Error::WithCauses("storing the tokens", {ErrServerError, st.error()}));
  return info;
}

namespace {

// Whether every item of `requested` is among those of `granted`.
bool WithinScope(std::string_view requested, std::string_view granted, std::string& missing) {
  const auto held = ScopeItems(granted);
  const std::set<std::string, std::less<>> have(held.begin(), held.end());
  for (const auto& item : ScopeItems(requested)) {
    if (!have.contains(item)) {
      missing = item;
      return false;
    }
  }
  return true;
}

}  // namespace

util::Result<TokenInfo> Manager::GenerateAccessToken(const TokenRequest& r) {
  // The client comes first, so a caller without its secret can neither spend a code nor remove a
  // refresh token.
  auto client = Authenticate(r);
  if (!client) return util::Fail(client.error());

  if (r.GrantType == "authorization_code") {
    if (r.Code.empty()) return util::Fail(Refused(ErrInvalidRequest, "no code"));
    // Both parameters are looked at before the code is taken, so a request that lacks one leaves
    // the code unspent.
    if (r.CodeVerifier.empty()) return util::Fail(Refused(ErrInvalidRequest, "no code_verifier"));
    // Taken before any other check: a code is spent by its first exchange,
    // right or wrong.
    auto code = tokens_->TakeByCode(r.Code);
    if (!code) return util::Fail(Refused(ErrInvalidGrant, "unknown, expired or used code"));
    if (code->ClientID != client->ID) return util::Fail(Refused(ErrInvalidGrant, "code of another client"));
    // A URI sent at the authorisation has to be repeated, so leaving it out fails the comparison.
    // If none was sent, it may be left out here too, but one that is given has to equal the
    // default kept in the record.
    if ((code->RedirectURISent || !r.RedirectURI.empty()) && r.RedirectURI != code->RedirectURI)
      return util::Fail(Refused(ErrInvalidGrant, "redirect URI differs from the authorisation's"));
    if (!VerifyCodeChallenge(r.CodeVerifier, code->CodeChallenge, code->CodeChallengeMethod))
      return util::Fail(Refused(ErrInvalidGrant, "code_verifier does not match the challenge"));
    // The handler runs a second time for this grant, and the context may be null here, so it has
    // to cope with that.
    if (extension_) extension_(r.Context, *code);
    return Issue(std::move(*code));
  }

  if (r.GrantType == "refresh_token") {
    if (r.Refresh.empty()) return util::Fail(Refused(ErrInvalidRequest, "no refresh_token"));
    auto old = tokens_->GetByRefresh(r.Refresh);
    // Another client's token gets the same answer as an unknown one and stays in the store, since
    // nothing has been removed yet.
    if (!old || old->ClientID != client->ID)
      return util::Fail(Refused(ErrInvalidGrant, "unknown, expired or foreign refresh token"));
    TokenInfo next = *old;
    if (!r.Scope.empty()) {
      // A narrower scope narrows the actions the new token carries.
      std::string missing;
      // Measured against the actions in the extension, not against Scope, and before the removal
      // below, so a refused scope leaves the refresh token usable.
      if (!WithinScope(r.Scope, old->Extension.permission_actions, missing))
        return util::Fail(Refused(ErrInvalidScope, util::Sprintf("%s was not granted", missing)));
      next.Scope = NormalisedActions(r.Scope);
      // A later refresh is measured against this list in turn: with "read,write" held, a refresh
      // for "read" leaves "read" for the next one, unless the extension step changes it.
      if (next.Extension.set) next.Extension.permission_actions = next.Scope;
    }
    // Rotation: the old pair goes before the new one exists, so a refresh
    // token raced by two requests yields one pair.
    if (!tokens_->RemoveByRefresh(r.Refresh))
      return util::Fail(Refused(ErrInvalidGrant, "refresh token already used"));
    if (extension_) extension_(r.Context, next);
    return Issue(std::move(next));
  }
  return util::Fail(Refused(ErrUnsupportedGrantType, r.GrantType));
}

void Manager::RevokeClient(const std::string& client_id) { tokens_->RemoveByClient(client_id); }

void Manager::RevokeUsers(const std::vector<std::string>& user_ids) {
  tokens_->RemoveByUsers(std::set<std::string, std::less<>>(user_ids.begin(), user_ids.end()));
}

util::Result<std::shared_ptr<Manager>> SetupOauth2Manager(userdb::UserRepository* users,
                                                          domain::TavrinSecretRepo* secrets,
                                                          std::shared_ptr<TokenStore> tokens,
                                                          const domain::Oauth2Config& config) {
  if (!users || !secrets || !tokens) return util::Fail("oauth2: the user store, secret store and token store are required");
  // Validate works on a copy, since the caller's block is const; the lifetimes below have to be
  // read from that copy, where the defaults are.
  domain::Oauth2Config c = config;
  if (auto st = c.Validate(); !st) return util::Fail(st.error());
  session::JWTAccessGenerate gen;
  gen.AccessTokenTimeout = std::chrono::nanoseconds(c.AccessTokenTimeout);
  gen.RefreshTokenTimeout = std::chrono::nanoseconds(c.RefreshTokenTimeout);
  // The client store keeps the two raw pointers, so both stores have to outlive the manager. No
  // extension handler is set yet; until SetExtensionHandler is called, records are stored without
  // that step.
  return std::make_shared<Manager>(ClientStore(users, secrets), std::move(tokens), gen,
                                   std::chrono::nanoseconds(c.AuthorizationCodeTimeout));
}

}  // namespace tavrin::security::datastore::oauth2
