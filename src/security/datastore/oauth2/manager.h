// The OAuth2 authorisation server's grant logic (RFC 6749 authorisation-
// code and refresh-token grants, PKCE of RFC 7636): the client store over
// the user store and the secret store, the error kinds with their table,
// and the manager that issues codes and tokens into the token store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "security/datastore/oauth2/tokenstore.h"
#include "security/datastore/userdb/records.h"
#include "security/session/token.h"

namespace tavrin::domain {
class TavrinSecretRepo;
struct Oauth2Config;
}  // namespace tavrin::domain
namespace tavrin::security::datastore::userdb {
class UserRepository;
}

namespace tavrin::security::datastore::oauth2 {

// ---- errors ----

// One row of the OAuth2 error table: the code ("error" of RFC 6749 §5.2),
// the HTTP status and the description.
struct ErrorRow {
  std::string_view Code;
  int Status = 0;
  std::string_view Description;
};
// The table, in its order; several kinds share the code "invalid_request".
std::span<const ErrorRow> ErrorTable();

// The error kinds; each error of the OAuth2 layer is (or wraps) one.
inline const util::Error ErrInvalidRequest = util::Error::Sentinel("invalid_request");
inline const util::Error ErrUnauthorizedClient = util::Error::Sentinel("unauthorized_client");
inline const util::Error ErrAccessDenied = util::Error::Sentinel("access_denied");
inline const util::Error ErrUnsupportedResponseType = util::Error::Sentinel("unsupported_response_type");
inline const util::Error ErrInvalidScope = util::Error::Sentinel("invalid_scope");
inline const util::Error ErrServerError = util::Error::Sentinel("server_error");
inline const util::Error ErrTemporarilyUnavailable = util::Error::Sentinel("temporarily_unavailable");
inline const util::Error ErrInvalidClient = util::Error::Sentinel("invalid_client");
inline const util::Error ErrInvalidGrant = util::Error::Sentinel("invalid_grant");
inline const util::Error ErrUnsupportedGrantType = util::Error::Sentinel("unsupported_grant_type");
inline const util::Error ErrMissingCodeChallenge = util::Error::Sentinel("missing code_challenge");
inline const util::Error ErrUnsupportedCodeChallengeMethod = util::Error::Sentinel("unsupported code_challenge_method");
inline const util::Error ErrInvalidCodeChallengeLen = util::Error::Sentinel("invalid code_challenge length");

// The row of an error; any error that is no kind of the table is a
// "server_error".
const ErrorRow& RowOf(const util::Error& err);
// An error of the kind whose message says what went wrong (for the log).
util::Error Refused(const util::Error& kind, std::string_view why);

// ---- PKCE (RFC 7636) ----

inline constexpr std::string_view kPlain = "plain";
inline constexpr std::string_view kS256 = "S256";
// Whether the text is 43 to 128 characters of the unreserved set
// (A-Z a-z 0-9 "-" "." "_" "~"), as verifiers and challenges are.
bool IsPKCEText(std::string_view text);
// base64url(SHA-256(verifier)) without padding.
std::string S256Challenge(std::string_view verifier);
// Whether the verifier answers the challenge by its method ("plain" or
// "S256"), compared in constant time.
bool VerifyCodeChallenge(std::string_view verifier, std::string_view challenge, std::string_view method);

// The items of a comma-separated action list, trimmed, empty ones skipped.
std::vector<std::string> ScopeItems(std::string_view list);
// The same items joined by ",".
std::string NormalisedActions(std::string_view list);

// Equality of two secrets in time that depends only on their lengths.
bool SecretsEqual(std::string_view a, std::string_view b);

// Whether the redirect URI may receive codes of a client of this domain:
// an absolute URI without fragment or user information, whose host is the
// domain or a name under it, over https (http only to a loopback host).
// The failure says why.
util::Status CheckRedirectURI(std::string_view uri, std::string_view domain);

// ---- clients ----

// Client look-up for the grants: the stored row with the clear secret.
class ClientStore {
 public:
  ClientStore(userdb::UserRepository* users, domain::TavrinSecretRepo* secrets) : users_(users), secrets_(secrets) {}
  // The client with `Secret` replaced by the secret store's value under its
  // key; nothing for an empty id or one that names no client; a failure of
  // either read unchanged.
  util::Result<std::optional<userdb::Oauth2Client>> GetByID(const std::string& id) const;

 private:
  userdb::UserRepository* users_;
  domain::TavrinSecretRepo* secrets_;
};

// ---- the manager ----

// What the authorisation step records with the code for the session that
// the token will carry (the "Oath2AccessCodeRequest" markers).
struct AuthorisationMarkers {
  bool Oath2AccessCodeRequest = false;
  std::string username;
  std::string tenant_id;
  std::vector<std::string> available_tenants;
  std::string permission_actions;
  std::string global_permission_level;
};

// An authorisation request, validated by the server.
struct AuthorizeRequest {
  std::string ClientID;
  std::string UserID;
  std::string RedirectURI;  // never empty: the client's default stands in
  bool RedirectURISent = false;
  std::string Scope;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;  // "plain" or "S256"
  const AuthorisationMarkers* Context = nullptr;
};

// A token request as the server read it.
struct TokenRequest {
  std::string GrantType;  // "authorization_code" or "refresh_token"
  std::string ClientID, ClientSecret;
  std::string Code, RedirectURI, CodeVerifier;
  std::string Refresh, Scope;
  const AuthorisationMarkers* Context = nullptr;  // none at the token route
};

class Manager {
 public:
  // The extension step: adds values to a code or token record being made.
  using ExtensionHandler = std::function<void(const AuthorisationMarkers* context, TokenInfo& info)>;

  Manager(ClientStore clients, std::shared_ptr<TokenStore> tokens, session::JWTAccessGenerate generate,
          std::chrono::nanoseconds code_lifetime);

  void SetExtensionHandler(ExtensionHandler h) { extension_ = std::move(h); }
  const ClientStore& Clients() const { return clients_; }
  TokenStore& Tokens() const { return *tokens_; }
  std::chrono::nanoseconds AccessLifetime() const { return generate_.AccessTokenTimeout; }

  // A new code (32 random bytes, base64url) for the request, stored with
  // the code lifetime and the extension step's values.
  util::Result<std::string> GenerateAuthCode(const AuthorizeRequest& r);
  // The token pair of the grant (client authenticated by its secret; code,
  // redirect URI and verifier checked; or the refresh token rotated).
  util::Result<TokenInfo> GenerateAccessToken(const TokenRequest& r);

  // Ends every grant of the client, or of the users.
  void RevokeClient(const std::string& client_id);
  void RevokeUsers(const std::vector<std::string>& user_ids);

 private:
  util::Result<userdb::Oauth2Client> Authenticate(const TokenRequest& r);
  util::Result<TokenInfo> Issue(TokenInfo base);

  ClientStore clients_;
  std::shared_ptr<TokenStore> tokens_;
  session::JWTAccessGenerate generate_;
  std::chrono::nanoseconds code_lifetime_;
  ExtensionHandler extension_;
};

// The manager of the "oauth2" block (its defaults applied): code lifetime,
// access and refresh lifetimes of the generator, the token store, and the
// client store over the two stores.
util::Result<std::shared_ptr<Manager>> SetupOauth2Manager(userdb::UserRepository* users,
                                                          domain::TavrinSecretRepo* secrets,
                                                          std::shared_ptr<TokenStore> tokens,
                                                          const domain::Oauth2Config& config);

}  // namespace tavrin::security::datastore::oauth2
