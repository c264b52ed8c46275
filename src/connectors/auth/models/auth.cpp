/*
 * Seals and opens the secret fields of the authentication records, puts their credentials on
 * outgoing requests, and assembles a connector's client. Each authentication kind is a link in a
 * chain of transports: its RoundTrip adds a header and hands the request to Base, failing when
 * Base is unset. NewHTTPClient sets Base and stacks the links. The OAuth2 link also fetches its
 * token first, through a cache guarded by a mutex and shared by copies of the record. Clear
 * secrets must be in the record before the client is built, since the chain works on a copy.
 */
#include "connectors/auth/models/auth.h"

#include "connectors/shared-libs/encryption/encryption.h"
#include "connectors/ui/models/url.h"
#include "lib/logctl/logger.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::auth::models {

// Keyed by the values of AuthTypeTag; std::less<> allows a lookup by string_view without building
// a string.
const std::map<std::string, std::string, std::less<>> AuthTypeLabels = {
    {"BASIC", "Basic Authentication"}, {"OAUTH2", "OAuth2 Authentication"},     {"NO_AUTH", "No Authentication"},
    {"TOKEN", "Token Authentication"}, {"KEY_PAIR", "Key Pair Authentication"},
};

namespace {

// Seals a clear field into its partner; an empty clear field leaves both.
util::Status Seal(std::string_view key, std::string& clear, std::string& sealed) {
  // A record that holds just the sealed value therefore keeps it, and sealing twice in a row does
  // no harm.
  if (clear.empty()) return util::Ok();
  auto s = shared_libs::encryption::EncryptToHex(key, clear);
  if (!s) return util::Fail(s.error());
  sealed = std::move(*s);
  // Wiped only after the sealed value is in place; when encryption fails, both fields stay as they
  // were.
  clear.clear();
  return util::Ok();
}

// The reverse of Seal, except that the sealed field is kept, so both forms are present afterwards.
// On failure `clear` is left untouched.
util::Status Open(std::string_view key, const std::string& sealed, std::string& clear) {
  auto c = shared_libs::encryption::Decrypt(key, sealed);
  if (!c) return util::Fail(c.error());
  clear = std::move(*c);
  return util::Ok();
}

std::string Base64(std::string_view s) {
  return util::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The shared answer of the RoundTrip methods for a record that was never linked into a chain.
util::Result<ui::models::Response> NoBase() { return util::Fail("authentication layer has no next link"); }

}  // namespace

// ---- Basic ---------------------------------------------------------------------------

util::Status BasicAuth::Encrypt(std::string_view key) { return Seal(key, Password, PasswordEncrypted); }
// Needed after Encrypt before the record can authenticate again, because Encrypt empties the field
// that RoundTrip reads.
util::Status BasicAuth::Decrypt(std::string_view key) { return Open(key, PasswordEncrypted, Password); }

util::Result<ui::models::Response> BasicAuth::RoundTrip(ui::models::Request req) {
  if (!Base) return NoBase();
  // For the user "u" with the password "p" the header value is "Basic dTpw", the Base64 form of
  // "u:p".
  if (req.send_credentials) req.header.Set("Authorization", "Basic " + Base64(Username + ":" + Password));
  return Base->RoundTrip(std::move(req));
}

// ---- Token ---------------------------------------------------------------------------

util::Status TokenAuth::Encrypt(std::string_view key) { return Seal(key, TokenValue, TokenValueEncrypted); }
util::Status TokenAuth::Decrypt(std::string_view key) { return Open(key, TokenValueEncrypted, TokenValue); }

util::Result<ui::models::Response> TokenAuth::RoundTrip(ui::models::Request req) {
  if (!Base) return NoBase();
  // Pre-signed object-store addresses carry their own signature.
  bool exempt = !req.url.empty() && (req.Hostname().find(kAWSServiceDomain) != std::string::npos ||
                                     !req.QueryValue("X-Amz-Algorithm").empty());
  // With the scheme "Bearer" and the token "abc" the value is "Bearer abc"; with an empty scheme
  // it is the bare "abc".
  if (!exempt && req.send_credentials)
    req.header.Set(TokenHeader, TokenScheme.empty() ? TokenValue : util::Sprintf("%s %s", TokenScheme, TokenValue));
  return Base->RoundTrip(std::move(req));
}

// ---- Key pair ------------------------------------------------------------------------

util::Status KeyPairAuth::Encrypt(std::string_view key) { return Seal(key, SecretKey, SecretKeyEncrypted); }
util::Status KeyPairAuth::Decrypt(std::string_view key) { return Open(key, SecretKeyEncrypted, SecretKey); }

util::Result<ui::models::Response> KeyPairAuth::RoundTrip(ui::models::Request req) {
  if (!Base) return NoBase();
  // Both halves of the pair travel in one header value: the keys "a" and "s" give
  // "accessKey=a;secretKey=s".
  if (req.send_credentials)
    req.header.Add(CustomHeader, util::Sprintf("accessKey=%s;secretKey=%s", AccessKey, SecretKey));
  return Base->RoundTrip(std::move(req));
}

// ---- OAuth2 --------------------------------------------------------------------------

OAuth2Auth::OAuth2Auth() : cache_(std::make_shared<Cache>()) {}

// Returns a copy taken under the lock, so the caller can read it while another request replaces
// the cached token.
std::optional<OAuth2Token> OAuth2Auth::Token() const {
  std::lock_guard lock(cache_->mu);
  return cache_->token;
}

// Seen by every copy of the record that shares the cache. Passing no token makes the next request
// fetch one, unless a fetch already under way stores its own first.
void OAuth2Auth::SetToken(std::optional<OAuth2Token> token) {
  std::lock_guard lock(cache_->mu);
  cache_->token = std::move(token);
}

util::Status OAuth2Auth::Encrypt(std::string_view key) { return Seal(key, ClientSecret, ClientSecretEncrypted); }
util::Status OAuth2Auth::Decrypt(std::string_view key) { return Open(key, ClientSecretEncrypted, ClientSecret); }

std::chrono::system_clock::time_point OAuth2Auth::Clock() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

// Decides both whether a cached token may be reused and whether a fetched one is accepted. With an
// expiry of 12:00:00 a token is usable up to and including 11:59:50; without an expiry it stays
// usable.
bool OAuth2Auth::Usable(const std::optional<OAuth2Token>& t) const {
  if (!t || t->AccessToken.empty()) return false;
  return !t->Expiry || Clock() <= *t->Expiry - kExpiryDelta;
}

// Makes one exchange with the token endpoint and leaves the cache alone, so AccessToken can call
// it without holding the lock. `secret_in_body` chooses where the client credentials go: into the
// form or into a Basic header.
util::Result<OAuth2Token> OAuth2Auth::FetchToken(const ui::models::Context& ctx, bool secret_in_body) const {
  // Plain joining: TokenURL is expected to continue BaseURL, which NewHTTPClient sets to the
  // connector's base address.
  const std::string endpoint = BaseURL + TokenURL;
  logctl::Debugf("obtaining auth token from %q", ui::models::RedactURL(endpoint));
  ui::models::Request req;
  req.method = "POST";
  req.url = endpoint;
  // Carries the waiting request's context, so that the exchange is bound to the same deadline and
  // cancellation.
  req.ctx = ctx;
  // Limits the reply to 1,048,576 bytes.
  req.max_response_body = 1 << 20;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  std::string body = "grant_type=client_credentials";
  if (!Scopes.empty()) {
    std::string scope;
    // Scopes are joined by single spaces and then escaped as one form value: "read" and "write"
    // become "read write" before escaping.
    for (const auto& s : Scopes) scope += (scope.empty() ? "" : " ") + s;
    body += "&scope=" + util::QueryEscape(scope);
  }
  if (secret_in_body) {
    body += "&client_id=" + util::QueryEscape(ClientID) + "&client_secret=" + util::QueryEscape(ClientSecret);
  } else {
    // Each half is escaped before joining, so a colon inside the ID or the secret cannot be taken
    // for the separator.
    req.header.Set("Authorization",
                   "Basic " + Base64(util::QueryEscape(ClientID) + ":" + util::QueryEscape(ClientSecret)));
  }
  req.body = std::move(body);

  // TokenTransport is the bare network transport. An exchange sent through this authentication
  // layer would need a token itself and wait for its own fetch.
  ui::models::HttpClient client(TokenTransport ? TokenTransport : ui::models::NewTransport({}));
  auto resp = client.Do(std::move(req));
  if (!resp) return util::Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string code;
    // The "error" member of a JSON reply is added to the message when there is one; a reply that
    // is not JSON still gives an error with the status.
    if (auto j = vxjson::Parse(resp->body); j && j->object_if()) code = j->object_if()->AsString("error");
    std::string text = util::Sprintf("oauth2: cannot fetch token: %s", resp->status);
    if (!code.empty()) text += util::Sprintf(" (%s)", code);
    // The status code travels as an int payload, which AccessToken reads to decide on a second
    // try. Changing its type would silently disable that.
    return util::Fail(util::Error::WithPayload(std::move(text), resp->status_code));
  }
  auto j = vxjson::Parse(resp->body);
  if (!j || !j->object_if()) return util::Fail("oauth2: cannot parse token reply");
  const vxjson::JSONObject& o = *j->object_if();
  OAuth2Token t;
  // A missing token is not refused here; it is left to the Usable check in AccessToken.
  t.AccessToken = o.AsString("access_token");
  t.TokenType = o.AsString("token_type");
  t.RefreshToken = o.AsString("refresh_token");
  // "expires_in" comes as a number or, from some servers, as a text.
  int64_t expires_in = 0;
  if (const vxjson::JSONValue* e = o.Find("expires_in")) {
    if (auto n = vxjson::EnsureInt64(*e)) expires_in = *n;
  }
  // Counted from the moment the reply is read: 3600 gives an expiry one hour ahead, and so 3590
  // seconds of use. With zero, or a value that cannot be read, no expiry is set.
  if (expires_in != 0) t.Expiry = Clock() + std::chrono::seconds(expires_in);
  return t;
}

// Returns the cached token or fetches a new one, with one request fetching while the others wait
// on the condition variable. The mutex guards the cache but is released during the network
// exchange.
util::Result<std::string> OAuth2Auth::AccessToken(const ui::models::Context& ctx) {
  std::unique_lock lock(cache_->mu);
  // State is checked anew after each wake, because the other fetch may have failed. In that case
  // the first waiter to get the lock leaves the loop and fetches itself.
  for (;;) {
    if (Usable(cache_->token)) return cache_->token->AccessToken;
    if (!cache_->fetching) break;
    // Another request is fetching: wait for it, not for the network.
    auto until = ctx.Deadline().value_or(ui::models::Clock::now() + std::chrono::hours(24));
    // Wakes when the fetch ends, on a stop request or at the deadline. Without a deadline the wait
    // is cut into spans of 24 hours, after which the loop simply goes round again.
    cache_->cv.wait_until(lock, ctx.StopToken(), until, [&] { return !cache_->fetching; });
    if (auto err = ctx.Err()) return util::Fail(util::Errorf("unable to get oauth2 token: %w", *err));
  }
  // Set before the lock is released, so no second request can pass the check above and start its
  // own exchange.
  cache_->fetching = true;
  const bool in_body = cache_->secret_in_body;
  lock.unlock();

  auto fetched = FetchToken(ctx, in_body);
  bool switched = false;
  if (!fetched && !in_body) {
    // Endpoints that refuse client credentials in the header take them in
    // the body.
    const int* status = fetched.error().As<int>();
    // Only a refusal with a 4xx status is worth the other form. Failures without a status payload,
    // such as a broken connection, and 5xx replies are returned as they are.
    if (status && *status >= 400 && *status < 500) {
      auto again = FetchToken(ctx, true);
      // If the second try fails too, `fetched` keeps the error of the first.
      if (again) {
        fetched = std::move(again);
        switched = true;
      }
    }
  }

  lock.lock();
  // Reset before the result is examined, so that failures release the waiters as well. They cannot
  // look at the cache until this method gives up the lock, by which time a good token is stored.
  cache_->fetching = false;
  cache_->cv.notify_all();
  if (!fetched) return util::Fail(util::Errorf("unable to get oauth2 token: %w", fetched.error()));
  // Catches an empty access token and one that expires within the 10 seconds of kExpiryDelta;
  // neither is cached.
  if (!Usable(*fetched)) return util::Fail("oauth2 token is invalid: the token endpoint gave no usable token");
  // Remembered only once the body form has given a usable token; later fetches then skip the
  // header attempt.
  if (switched) cache_->secret_in_body = true;
  cache_->token = std::move(*fetched);
  return cache_->token->AccessToken;
}

util::Result<ui::models::Response> OAuth2Auth::RoundTrip(ui::models::Request req) {
  if (!Base) return NoBase();
  if (req.send_credentials) {
    // May block on the network or on another request's fetch. A failure here ends the request
    // before anything is sent to Base.
    auto token = AccessToken(req.ctx);
    if (!token) return util::Fail(token.error());
    req.header.Set("Authorization", "Bearer " + *token);
  }
  return Base->RoundTrip(std::move(req));
}

void EncodeJSON(vxjson::Writer& w, const OAuth2Auth& v) {
  auto list = [&](const std::vector<std::string>& l) {
    // An empty list is written as null, not as an empty array.
    if (l.empty()) return w.Null();
    w.BeginArray();
    for (const auto& s : l) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("clientID");
  w.String(v.ClientID);
  w.Key("clientSecretEncrypted");
  w.String(v.ClientSecretEncrypted);
  w.Key("tokenURL");
  w.String(v.TokenURL);
  w.Key("scopes");
  list(v.Scopes);
  w.Key("grantTypes");
  list(v.GrantTypes);
  w.EndObject();
}

namespace {
// The members OAuth2Auth reads.
struct OAuth2Fields {
  // DecodeJSON fills these by position, so their order must match its initializer list; two
  // swapped strings would still compile.
  std::string ClientID, ClientSecret, ClientSecretEncrypted, TokenURL;
  std::vector<std::string> Scopes, GrantTypes;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("clientID", &OAuth2Fields::ClientID),
                          Field("clientSecret", &OAuth2Fields::ClientSecret),
                          Field("clientSecretEncrypted", &OAuth2Fields::ClientSecretEncrypted),
                          Field("tokenURL", &OAuth2Fields::TokenURL), Field("scopes", &OAuth2Fields::Scopes),
                          Field("grantTypes", &OAuth2Fields::GrantTypes));
  }
};
}  // namespace

void DecodeJSON(const vxjson::JSONValue& j, OAuth2Auth& v, vxjson::DecodeContext& c) {
  // Starts from the record's current values, so a member the codec leaves alone is written back
  // unchanged.
  OAuth2Fields f{v.ClientID, v.ClientSecret, v.ClientSecretEncrypted, v.TokenURL, v.Scopes, v.GrantTypes};
  // Anything but an object or null is reported as a mismatch, and `v` is left as it was.
  if (!j.IsNull() && !j.object_if()) return c.Mismatch(j, "models.OAuth2Auth");
  vxjson::Codec<OAuth2Fields>::Decode(j, f, c);
  // Members are moved back one by one, so Base, the clock, the token transport and the shared
  // cache of `v` survive decoding.
  v.ClientID = std::move(f.ClientID);
  v.ClientSecret = std::move(f.ClientSecret);
  v.ClientSecretEncrypted = std::move(f.ClientSecretEncrypted);
  v.TokenURL = std::move(f.TokenURL);
  v.Scopes = std::move(f.Scopes);
  v.GrantTypes = std::move(f.GrantTypes);
}

// ---- profiles and the client -------------------------------------------------------------

AuthConfig AuthProfiles::ToAuthConfig() const {
  // Fills the records of all kinds whatever Type says. Secrets arrive in their clear fields and
  // the sealed partners stay empty until Encrypt is called.
  AuthConfig a;
  a.Type = Type;
  a.Basic.Username = AuthBasicUsername;
  a.Basic.Password = AuthBasicPassword;
  a.OAuth2.ClientID = AuthOAuth2ClientID;
  a.OAuth2.ClientSecret = AuthOAuth2ClientSecret;
  a.OAuth2.TokenURL = AuthOAuth2TokenURL;
  a.OAuth2.Scopes = AuthOAuth2Scopes;
  a.OAuth2.GrantTypes = AuthOAuth2GrantTypes;
  a.Token.TokenValue = AuthTokenValue;
  a.Token.TokenHeader = AuthTokenHeader;
  a.Token.TokenScheme = AuthTokenScheme;
  a.KeyPair.CustomHeader = AuthKeyPairHeader;
  a.KeyPair.AccessKey = AuthKeyPairAccessKey;
  a.KeyPair.SecretKey = AuthKeyPairSecretKey;
  return a;
}

// Builds the chain from the network outwards, so the link added last sees a request first. Secrets
// must be decrypted by then: a later Decrypt on `auth` does not reach the copy in the chain.
ui::models::HttpClient NewHTTPClient(AuthConfig& auth, std::string_view base_url,
                                     const ui::models::ClientConfigInput& client,
                                     const ui::models::TransportConfigInput& transport, const ClientOptions& options) {
  ui::models::RoundTripperPtr network = ui::models::NewTransport(
      transport,
      ui::models::TransportOptions{.insecure_skip_verify = client.SslSkipVerify,
                                   .ca_file = transport.CAFile.empty() ? options.ca_file : transport.CAFile,
                                   .guard_destinations = options.guard_destinations,
                                   .guard_allow_loopback = options.guard_allow_loopback,
                                   .connect_to = options.connect_to});
  ui::models::RoundTripperPtr chain = network;
  // Sits beneath the authentication link, so a request already has its credentials when the custom
  // headers are applied.
  if (!client.Headers.empty()) chain = std::make_shared<ui::models::HeadersRoundTripper>(chain, client.Headers);

  const std::string& type = auth.Type.String();
  if (type == "BASIC") {
    // Base is set before the copy is made, so both the record in `auth` and its copy in the chain
    // can send.
    auth.Basic.Base = chain;
    chain = std::make_shared<BasicAuth>(auth.Basic);
  } else if (type == "TOKEN") {
    auth.Token.Base = chain;
    chain = std::make_shared<TokenAuth>(auth.Token);
  } else if (type == "KEY_PAIR") {
    auth.KeyPair.Base = chain;
    chain = std::make_shared<KeyPairAuth>(auth.KeyPair);
  } else if (type == "OAUTH2") {
    auth.OAuth2.Base = chain;
    auth.OAuth2.BaseURL = std::string(base_url);
    // Takes `network`, not `chain`, so the token exchange goes out without the connector's custom
    // headers.
    auth.OAuth2.TokenTransport = network;
    chain = std::make_shared<OAuth2Auth>(auth.OAuth2);
  } else if (type != "NO_AUTH") {
    // An unsupported kind is logged and the client is still built, without an authentication link.
    logctl::Errorf("%s is not supported", type);
  }

  // A negative setting means 3 retries, 0 means none, and 25 is cut to 10. The limit is applied in
  // 64 bits, before the cast, so a huge value cannot wrap.
  int retries = client.MaxRetries < 0 ? 3 : static_cast<int>(std::min<int64_t>(client.MaxRetries, 10));
  // Outermost, so each try passes through authentication again and an OAuth2 token that has
  // expired meanwhile is renewed.
  auto retry = std::make_shared<ui::models::RetryRoundTripper>(chain, retries, std::chrono::milliseconds(500));
  if (options.sleeper) retry->Sleep = options.sleeper;
  return ui::models::HttpClient(retry, options.timeout);
}

}  // namespace tavrin::connectors::auth::models
