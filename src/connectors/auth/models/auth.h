// The authentication kinds of connectors (Basic, OAuth2 client credentials,
// token, key pair), their records and JSON forms, the encryption of their
// secret fields, the request layers that put their credentials on outgoing
// requests, and NewHTTPClient, which builds a connector's client chain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ui/models/enums.h"
#include "connectors/ui/models/http.h"
#include "connectors/ui/models/settings.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::auth::models {

struct AuthTypeTag {
  static constexpr std::string_view kName = "AuthType";
  static constexpr std::array<std::string_view, 5> kValues{"BASIC", "OAUTH2", "NO_AUTH", "TOKEN", "KEY_PAIR"};
};
using AuthType = ui::models::TextEnum<AuthTypeTag>;

namespace authtypes {
inline const AuthType Basic{"BASIC"}, OAuth2{"OAUTH2"}, NoAuth{"NO_AUTH"}, Token{"TOKEN"}, KeyPair{"KEY_PAIR"};
}  // namespace authtypes

// "Basic Authentication", "OAuth2 Authentication", ...
extern const std::map<std::string, std::string, std::less<>> AuthTypeLabels;

// The domain under which object-store endpoints lie; requests to it carry
// their own signatures and get no token.
inline constexpr std::string_view kAWSServiceDomain = "amazonaws.com";

struct BasicAuth : ui::models::RoundTripper {
  std::string Username;
  std::string Password;
  std::string PasswordEncrypted;
  ui::models::RoundTripperPtr Base;

  util::Status Encrypt(std::string_view key_b64);
  util::Status Decrypt(std::string_view key_b64);
  util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("username", &BasicAuth::Username), Field("password", &BasicAuth::Password),
                          Field("passwordEncrypted", &BasicAuth::PasswordEncrypted));
  }
};

struct TokenAuth : ui::models::RoundTripper {
  std::string TokenValue;
  std::string TokenValueEncrypted;
  std::string TokenHeader;
  std::string TokenScheme;
  ui::models::RoundTripperPtr Base;

  util::Status Encrypt(std::string_view key_b64);
  util::Status Decrypt(std::string_view key_b64);
  util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("authToken", &TokenAuth::TokenValue),
                          Field("authTokenEncrypted", &TokenAuth::TokenValueEncrypted),
                          Field("authTokenHeader", &TokenAuth::TokenHeader),
                          Field("authTokenScheme", &TokenAuth::TokenScheme, vxjson::OmitEmpty));
  }
};

struct KeyPairAuth : ui::models::RoundTripper {
  std::string CustomHeader;
  std::string AccessKey;
  std::string SecretKey;
  std::string SecretKeyEncrypted;
  ui::models::RoundTripperPtr Base;

  util::Status Encrypt(std::string_view key_b64);
  util::Status Decrypt(std::string_view key_b64);
  util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("customHeader", &KeyPairAuth::CustomHeader),
                          Field("accessKey", &KeyPairAuth::AccessKey), Field("secretKey", &KeyPairAuth::SecretKey),
                          Field("secretKeyEncrypted", &KeyPairAuth::SecretKeyEncrypted));
  }
};

struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::optional<std::chrono::system_clock::time_point> Expiry;  // none: never expires
};

// OAuth2 client credentials. The token cache is shared by copies of the
// record (the chain holds a copy of the configuration's record), so the
// configuration and its client see one token.
struct OAuth2Auth : ui::models::RoundTripper {
  // A token counts as expired this long before its expiry time.
  static constexpr std::chrono::seconds kExpiryDelta{10};

  std::string ClientID;
  std::string ClientSecret;
  std::string ClientSecretEncrypted;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  std::vector<std::string> GrantTypes;  // kept for the form; not sent
  ui::models::RoundTripperPtr Base;
  std::string BaseURL;
  // The network transport of the token exchange: the connector's own, with
  // its proxy and TLS settings (NewHTTPClient sets it). When empty, a
  // transport with default settings is used.
  ui::models::RoundTripperPtr TokenTransport;
  // The clock of the expiry checks.
  std::function<std::chrono::system_clock::time_point()> Now;

  OAuth2Auth();

  std::optional<OAuth2Token> Token() const;
  void SetToken(std::optional<OAuth2Token> token);

  util::Status Encrypt(std::string_view key_b64);
  util::Status Decrypt(std::string_view key_b64);
  util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override;

 private:
  struct Cache {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<OAuth2Token> token;
    bool fetching = false;        // one exchange at a time; the lock is not held across it
    bool secret_in_body = false;  // the endpoint refused Basic client authentication
  };
  std::chrono::system_clock::time_point Clock() const;
  bool Usable(const std::optional<OAuth2Token>& t) const;
  util::Result<std::string> AccessToken(const ui::models::Context& ctx);
  util::Result<OAuth2Token> FetchToken(const ui::models::Context& ctx, bool secret_in_body) const;

  std::shared_ptr<Cache> cache_;
};
// Reads "clientID", "clientSecret", "clientSecretEncrypted", "tokenURL",
// "scopes", "grantTypes"; writes the same without the clear secret, the
// lists as null when empty.
void EncodeJSON(vxjson::Writer& w, const OAuth2Auth& v);
void DecodeJSON(const vxjson::JSONValue& j, OAuth2Auth& v, vxjson::DecodeContext& c);

struct AuthConfig {
  AuthType Type;
  BasicAuth Basic;
  OAuth2Auth OAuth2;
  TokenAuth Token;
  KeyPairAuth KeyPair;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("type", &AuthConfig::Type), Field("basic", &AuthConfig::Basic),
                          Field("oauth2", &AuthConfig::OAuth2), Field("token", &AuthConfig::Token),
                          Field("keyPair", &AuthConfig::KeyPair));
  }
};

// The flat answers of the authentication form.
struct AuthProfiles {
  static constexpr std::string_view kJSONName = "models.AuthProfiles";
  AuthType Type;
  std::string AuthBasicUsername;
  std::string AuthBasicPassword;
  std::string AuthOAuth2ClientID;
  std::string AuthOAuth2ClientSecret;
  std::string AuthOAuth2TokenURL;
  std::vector<std::string> AuthOAuth2Scopes;
  std::vector<std::string> AuthOAuth2GrantTypes;
  std::string AuthTokenValue;
  std::string AuthTokenHeader;
  std::string AuthTokenScheme;
  std::string AuthKeyPairHeader;
  std::string AuthKeyPairAccessKey;
  std::string AuthKeyPairSecretKey;

  // The answers copied one to one into an AuthConfig.
  AuthConfig ToAuthConfig() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using P = AuthProfiles;
    return vxjson::Fields(Field("type", &P::Type), Field("username", &P::AuthBasicUsername),
                          Field("password", &P::AuthBasicPassword), Field("clientID", &P::AuthOAuth2ClientID),
                          Field("clientSecret", &P::AuthOAuth2ClientSecret), Field("tokenURL", &P::AuthOAuth2TokenURL),
                          Field("scopes", &P::AuthOAuth2Scopes), Field("grantTypes", &P::AuthOAuth2GrantTypes),
                          Field("authToken", &P::AuthTokenValue), Field("authTokenHeader", &P::AuthTokenHeader),
                          Field("authTokenScheme", &P::AuthTokenScheme), Field("customHeader", &P::AuthKeyPairHeader),
                          Field("accessKey", &P::AuthKeyPairAccessKey), Field("secretKey", &P::AuthKeyPairSecretKey));
  }
};

struct ClientOptions {
  // The overall limit of one request (all tries, waits and redirects).
  ui::models::Clock::duration timeout = ui::models::kDefaultRequestTimeout;
  // Extra certificates to trust (PEM file), for services with a private CA,
  // when the transport settings name none of their own (their CAFile wins).
  std::string ca_file;
  // The transport's destination guard (TransportOptions), for vendor hosts
  // that the settings name.
  bool guard_destinations = false;
  bool guard_allow_loopback = false;
  // The transport's connect_to (TransportOptions), for tests.
  std::vector<std::string> connect_to;
  // Replaces the waits between tries (tests).
  ui::models::RetryRoundTripper::Sleeper sleeper;
};

// The connector's client: retries, then the chosen authentication, then the
// custom headers, then a new network transport of the settings. The kind
// record of `auth` gets its Base (and, for OAuth2, BaseURL and
// TokenTransport) set; the chain holds a copy of it, which shares the OAuth2
// token cache with `auth`.
ui::models::HttpClient NewHTTPClient(AuthConfig& auth, std::string_view base_url,
                                     const ui::models::ClientConfigInput& client,
                                     const ui::models::TransportConfigInput& transport,
                                     const ClientOptions& options = {});

}  // namespace tavrin::connectors::auth::models
