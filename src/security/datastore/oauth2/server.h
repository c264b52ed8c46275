// The OAuth2 authorisation server's HTTP side: the client routes, the
// authorisation route and the token route, and the error replies of the
// OAuth2 layer. The user-management object builds it from the manager and
// binds its handlers to its route rows; the token route is registered by
// the web shell outside the authenticated group.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/util/error.h"
#include "lib/util/text.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/describer.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::security::datastore::oauth2 {

// The body of POST "/oauth2/clients".
struct oauth2ClientRequest {
  std::string Name;
  std::string Domain;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &oauth2ClientRequest::Name), Field("domain", &oauth2ClientRequest::Domain));
  }
  // Both are listed to every reader of the clients list: bounded as every
  // listed name is.
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &oauth2ClientRequest::Name, Max(kMaxNameLength)),
                 Rule("domain", &oauth2ClientRequest::Domain, Max(kMaxNameLength)));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"name", "The client's name", "ticket-sync"},
                         {"domain", "The DNS host name the client is served from", "sync.example.org"}});
  }
};

// The reply of GET "/oauth2/clients": the rows as stored ("secret" holds
// the secret-store key).
struct GetOauth2ClientsResp {
  std::vector<userdb::Oauth2Client> Clients;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("clients", &GetOauth2ClientsResp::Clients));
  }
};

// The reply of the token route (RFC 6749 §5.1).
struct TokenResp {
  std::string AccessToken, TokenType;
  int64_t ExpiresIn = 0;
  std::string Scope, RefreshToken;

  template <class R = TokenResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("access_token", &R::AccessToken), Field("token_type", &R::TokenType),
                          Field("expires_in", &R::ExpiresIn), Field("scope", &R::Scope, vxjson::OmitEmpty),
                          Field("refresh_token", &R::RefreshToken, vxjson::OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"access_token", "The bearer token", ""},
                         {"token_type", "Always \"Bearer\"", "Bearer"},
                         {"expires_in", "Seconds until the token expires", "3600"},
                         {"scope", "The scope granted", ""},
                         {"refresh_token", "A token that obtains the next access token", ""}});
  }
};

// What the token route reads and answers, for the API document (its
// operation id there is "createOauth2Token").
const std::vector<vxjson::BodyDoc>& TokenBodyTable();

// The DNS host-name check of a client's domain; the failure is the
// checker's message ("domain has invalid character '-' at offset 0").
util::Status CheckDomain(std::string_view domain);

// A new client secret: 26 characters of the RFC 4648 base32 alphabet.
std::string NewClientSecret();

// The client credentials of a token request: the form's "client_id" and
// "client_secret" when both are set, else HTTP Basic (each half
// form-decoded, RFC 6749 §2.3.1), else both empty. `basic` tells which.
struct ClientCredentials {
  std::string ID, Secret;
  bool basic = false;
};
ClientCredentials clientInfoHandler(const webctx::Context& c, const util::QueryValues& form);

// The extension step: with the authorisation markers set, their five
// values go with the record; otherwise nothing changes.
void extractExtensionHandle(const AuthorisationMarkers* context, TokenInfo& info);

class oauth2Server {
 public:
  oauth2Server(Manager& manager, userdb::UserRepository* users, domain::TavrinSecretRepo* secrets)
      : manager_(manager), users_(users), secrets_(secrets) {}

  // POST, GET "/oauth2/clients", DELETE "/oauth2/clients/:client_id".
  util::Status createOauth2Client(webctx::Context& c);
  util::Status listOauth2Client(webctx::Context& c);
  util::Status deleteOauth2Client(webctx::Context& c);
  // GET "/oauth2/authorize": 302 to the redirect URI with "code" (and
  // "state"). A refusal before the client and its redirect URI are known
  // good is answered to the caller as JSON (HandleError; an unknown client,
  // or one of another user, 403 "invalid client id"); every later one goes
  // back to the client by redirect with "error", "error_description" and
  // "state" (RFC 6749 §4.1.2.1), an action the user lacks as
  // "invalid_scope".
  util::Status authorizeOauth2(webctx::Context& c);
  // POST "/tavrin/v1/oauth2/token": form-encoded; the token reply or the
  // error, never cached.
  util::Status createOauth2Token(webctx::Context& c);

  // The reply to an error of the OAuth2 layer: the table's status with
  // "message" (description), "title" (code), "error" and
  // "error_description"; a "server_error" is logged first.
  util::Status HandleError(webctx::Context& c, const util::Error& err);
  // The same refusal sent to the client: 302 to the redirect URI with
  // "error", "error_description" (the table's description unless given)
  // and "state" when the request had one.
  util::Status RedirectError(webctx::Context& c, const std::string& redirect_uri, const std::string& state,
                             const util::Error& err, std::string_view description = {});

 private:
  Manager& manager_;
  userdb::UserRepository* users_;
  domain::TavrinSecretRepo* secrets_;
};

// Any other method on the token route: 405 with "Allow: POST" and an OAuth2
// error object ("invalid_request"), never a page.
util::Status TokenMethodNotAllowed(webctx::Context& c);

std::unique_ptr<oauth2Server> newOauth2Server(Manager& manager, userdb::UserRepository* users,
                                              domain::TavrinSecretRepo* secrets);

}  // namespace tavrin::security::datastore::oauth2
