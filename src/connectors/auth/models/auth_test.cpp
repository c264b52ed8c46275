#include "connectors/auth/models/auth.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/ui/models/forms.h"
#include "lib/logctl/logger.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/proxyserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::auth::models {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using ::testing::Not;
using ::testing::StartsWith;

std::string Key(uint8_t fill = 1) {
  std::vector<uint8_t> k(32, fill);
  return util::Base64Encode(k);
}

ClientOptions NoWaits(std::vector<ui::models::Clock::duration>* waits = nullptr) {
  ClientOptions o;
  o.sleeper = [waits](const ui::models::Context&, ui::models::Clock::duration d) {
    if (waits) waits->push_back(d);
    return true;
  };
  return o;
}

std::vector<std::string> HeaderValues(const HttpRequest& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (util::EqualFold(k, name)) out.push_back(v);
  return out;
}

TEST(AuthType, ExactValuesAndGraphQLInput) {
  EXPECT_TRUE(authtypes::KeyPair.IsValid());
  EXPECT_FALSE(AuthType("basic").IsValid());
  AuthType t;
  EXPECT_EQ(t.UnmarshalGQL(vxjson::JSONValue(true)).error().Message(), "enums must be strings");
  EXPECT_EQ(t.UnmarshalGQL(vxjson::JSONValue("LDAP")).error().Message(), "LDAP is not a valid AuthType");
  EXPECT_EQ(AuthTypeLabels.at("NO_AUTH"), "No Authentication");
}

TEST(KindRecords, JSONFormsKeepTheClearSecretOutWhereAsked) {
  BasicAuth b;
  b.Username = "u";
  b.Password = "p";
  EXPECT_EQ(vxjson::MustEncode(b), R"({"username":"u","password":"p","passwordEncrypted":""})"
                                   "\n");
  TokenAuth t;
  t.TokenHeader = "Authorization";
  EXPECT_EQ(vxjson::MustEncode(t), R"({"authToken":"","authTokenEncrypted":"","authTokenHeader":"Authorization"})"
                                   "\n");
  KeyPairAuth k;
  EXPECT_EQ(vxjson::MustEncode(k), R"({"customHeader":"","accessKey":"","secretKey":"","secretKeyEncrypted":""})"
                                   "\n");

  OAuth2Auth o;
  ASSERT_TRUE(
      vxjson::Decode(R"({"clientID":"id","clientSecret":"shh","tokenURL":"/t","token":{"access_token":"x"}})", o));
  EXPECT_EQ(o.ClientSecret, "shh");
  EXPECT_FALSE(o.Token().has_value());
  EXPECT_EQ(vxjson::MustEncode(o),
            R"({"clientID":"id","clientSecretEncrypted":"","tokenURL":"/t","scopes":null,"grantTypes":null})"
            "\n");
  o.Scopes = {"read"};
  EXPECT_THAT(vxjson::MustEncode(o), HasSubstr(R"("scopes":["read"],"grantTypes":null)"));
}

TEST(KindRecords, SecretFieldsAreSealedAndOpened) {
  BasicAuth b;
  ASSERT_TRUE(b.Encrypt(Key()));
  EXPECT_EQ(b.PasswordEncrypted, "");  // nothing to seal
  b.PasswordEncrypted = "keep";
  ASSERT_TRUE(b.Encrypt(Key()));
  EXPECT_EQ(b.PasswordEncrypted, "keep");

  b.Password = "pw";
  ASSERT_TRUE(b.Encrypt(Key()));
  EXPECT_EQ(b.Password, "");
  EXPECT_EQ(b.PasswordEncrypted.size(), 2u * (12 + 2 + 16));
  EXPECT_THAT(vxjson::MustEncode(b), HasSubstr(R"("password":"")"));
  ASSERT_TRUE(b.Decrypt(Key()));
  EXPECT_EQ(b.Password, "pw");
  EXPECT_FALSE(b.PasswordEncrypted.empty());

  // A failure leaves the record as it was.
  KeyPairAuth k;
  k.SecretKey = "s";
  EXPECT_FALSE(k.Encrypt("not base64!").has_value());
  EXPECT_EQ(k.SecretKey, "s");
  EXPECT_EQ(k.SecretKeyEncrypted, "");
  ASSERT_TRUE(k.Encrypt(Key()));
  EXPECT_THAT(k.Decrypt(Key(2)).error().Message(), StartsWith("opening cipher: "));

  TokenAuth t;
  EXPECT_EQ(t.Decrypt(Key()).error().Message(), "unable to decrypt secure value");
  OAuth2Auth o;
  o.ClientSecret = "cs";
  ASSERT_TRUE(o.Encrypt(Key()));
  EXPECT_EQ(o.ClientSecret, "");
  ASSERT_TRUE(o.Decrypt(Key()));
  EXPECT_EQ(o.ClientSecret, "cs");
}

TEST(AuthLayers, TheServiceSeesTheCredentialsOfEachKind) {
  HttpServer server;
  struct Case {
    std::string name;
    AuthConfig auth;
    std::string path;
    std::string header;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  {
    AuthConfig a;
    a.Type = authtypes::Basic;
    a.Basic.Username = "alice";
    a.Basic.Password = "open sesame";
    cases.push_back({"basic", a, "/", "Authorization", {"Basic YWxpY2U6b3BlbiBzZXNhbWU="}});
  }
  {
    AuthConfig a;
    a.Type = authtypes::Token;
    a.Token.TokenHeader = "authorization";
    a.Token.TokenScheme = "Bearer";
    a.Token.TokenValue = "tok";
    cases.push_back({"token with scheme", a, "/", "Authorization", {"Bearer tok"}});
    a.Token.TokenScheme = "";
    a.Token.TokenHeader = "x-auth-token";
    cases.push_back({"token alone", a, "/", "X-Auth-Token", {"tok"}});
    cases.push_back(
        {"pre-signed URL", a, "/obj?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=s", "X-Auth-Token", {}});
    cases.push_back({"empty signature algorithm", a, "/obj?X-Amz-Algorithm=", "X-Auth-Token", {"tok"}});
  }
  {
    AuthConfig a;
    a.Type = authtypes::KeyPair;
    a.KeyPair.CustomHeader = "x-apikeys";
    a.KeyPair.AccessKey = "A";
    a.KeyPair.SecretKey = "S";
    cases.push_back({"key pair", a, "/", "X-Apikeys", {"accessKey=A;secretKey=S"}});
  }
  {
    AuthConfig a;
    a.Type = authtypes::NoAuth;
    cases.push_back({"no auth", a, "/", "Authorization", {}});
    a.Type = AuthType("LDAP");
    cases.push_back({"unsupported kind", a, "/", "Authorization", {}});
  }
  for (auto& c : cases) {
    auto client = NewHTTPClient(c.auth, server.url(), {}, {}, NoWaits());
    auto r = client.Get(ui::models::Context(), server.url() + c.path);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(HeaderValues(server.requests().back(), c.header), c.want) << c.name;
  }

  // A key pair adds its value after one the request already has.
  AuthConfig kp = cases[5].auth;
  auto client = NewHTTPClient(kp, server.url(), {}, {}, NoWaits());
  ui::models::Request req;
  req.url = server.url();
  req.header.Add("X-Apikeys", "first");
  ASSERT_TRUE(client.Do(req).has_value());
  EXPECT_THAT(HeaderValues(server.requests().back(), "X-Apikeys"), ElementsAre("first", "accessKey=A;secretKey=S"));
}

TEST(AuthLayers, HostOfTheObjectStoreGetsNoToken) {
  TokenAuth t;
  t.TokenHeader = "Authorization";
  t.TokenValue = "tok";
  struct Capture : ui::models::RoundTripper {
    ui::models::Header seen;
    util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override {
      seen = req.header;
      return ui::models::Response{.status_code = 200};
    }
  };
  auto capture = std::make_shared<Capture>();
  t.Base = capture;
  ASSERT_TRUE(t.RoundTrip(ui::models::Request{.url = "https://bucket.s3.US-east-1.AmazonAWS.com/key"}));
  EXPECT_FALSE(capture->seen.Has("Authorization"));
  ASSERT_TRUE(t.RoundTrip(ui::models::Request{.url = "https://api.example.com/"}));
  EXPECT_EQ(capture->seen.Get("Authorization"), "tok");
}

// An OAuth2 token endpoint that counts its exchanges.
class OAuth2Test : public ::testing::Test {
 protected:
  std::atomic<int> exchanges{0};
  std::atomic<int> expires_in{3600};
  std::string last_body, last_auth;
  std::mutex mu;
  HttpServer server{[this](const HttpRequest& r) {
    if (r.target.ends_with("/token")) {
      int n = ++exchanges;
      std::lock_guard lock(mu);
      last_body = r.body;
      last_auth = r.Header("Authorization");
      return HttpResponse{200,
                          {{"Content-Type", "application/json"}},
                          R"({"access_token":"t)" + std::to_string(n) + R"(","token_type":"bearer","expires_in":)" +
                              std::to_string(expires_in.load()) + "}"};
    }
    return HttpResponse{200, {}, "ok"};
  }};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  AuthConfig Config(std::string token_url = "/oauth/token") {
    AuthConfig a;
    a.Type = authtypes::OAuth2;
    a.OAuth2.ClientID = "client";
    a.OAuth2.ClientSecret = "s&cret";
    a.OAuth2.TokenURL = std::move(token_url);
    a.OAuth2.Scopes = {"read", "write"};
    a.OAuth2.GrantTypes = {"client_credentials"};
    a.OAuth2.Now = [this] { return now; };
    return a;
  }
  std::string Locked(const std::string& s) {
    std::lock_guard lock(mu);
    return s;
  }
  std::string LastAuth() { return server.requests().back().Header("Authorization"); }
};

TEST_F(OAuth2Test, TokenIsFetchedOnceAndRenewedBeforeItExpires) {
  AuthConfig a = Config();
  auto client = NewHTTPClient(a, server.url(), {}, {}, NoWaits());
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(LastAuth(), "Bearer t1");
  EXPECT_EQ(Locked(last_body), "grant_type=client_credentials&scope=read+write");
  EXPECT_EQ(Locked(last_auth), "Basic Y2xpZW50OnMlMjZjcmV0");  // client:s%26cret
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(exchanges, 1);
  // The configuration sees the token its client fetched.
  ASSERT_TRUE(a.OAuth2.Token().has_value());
  EXPECT_EQ(a.OAuth2.Token()->AccessToken, "t1");

  now += 3589s;  // 11 s left: still good
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(exchanges, 1);
  now += 2s;  // 9 s left: renewed first
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(exchanges, 2);
  EXPECT_EQ(LastAuth(), "Bearer t2");

  // A cached token 5 s from its expiry is replaced; one without expiry is kept.
  a.OAuth2.SetToken(OAuth2Token{"soon", "bearer", "", now + 5s});
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(exchanges, 3);
  a.OAuth2.SetToken(OAuth2Token{"forever", "bearer", "", std::nullopt});
  now += 1000h;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(exchanges, 3);
  EXPECT_EQ(LastAuth(), "Bearer forever");
}

TEST_F(OAuth2Test, EndpointIsBaseURLFollowedByTokenURL) {
  AuthConfig a = Config("/token");
  auto client = NewHTTPClient(a, server.url() + "/", {}, {}, NoWaits());
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url() + "/api"));
  EXPECT_EQ(server.requests().front().target, "//token");
}

TEST_F(OAuth2Test, FailedOrUnusableTokenStopsTheRequestAndIsRetried) {
  AuthConfig a = Config();
  std::vector<ui::models::Clock::duration> waits;
  ui::models::ClientConfigInput cc;
  cc.MaxRetries = 2;
  expires_in = 5;  // expired on arrival (within the 10 s margin)
  auto client = NewHTTPClient(a, server.url(), cc, {}, NoWaits(&waits));
  auto r = client.Get(ui::models::Context(), server.url() + "/api");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("oauth2 token is invalid"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("t1")));
  EXPECT_EQ(exchanges, 3);
  EXPECT_EQ(waits.size(), 2u);
  for (const auto& req : server.requests()) EXPECT_TRUE(req.target.ends_with("/token")) << req.target;

  HttpServer refusing([](const HttpRequest&) { return HttpResponse{401, {}, R"({"error":"invalid_client"})"}; });
  AuthConfig b = Config();
  auto c2 = NewHTTPClient(b, refusing.url(), {}, {}, NoWaits());
  r = c2.Get(ui::models::Context(), refusing.url() + "/api");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "unable to get oauth2 token: oauth2: cannot fetch token: 401 Unauthorized (invalid_client)");
  // The header form was tried, then the body form; the API was never called.
  auto seen = refusing.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_THAT(seen[1].body, HasSubstr("client_secret=s%26cret"));
  for (const auto& req : seen) EXPECT_TRUE(req.target.ends_with("/token"));
}

TEST_F(OAuth2Test, ConcurrentRequestsShareOneExchange) {
  HttpServer slow([this](const HttpRequest& r) {
    if (r.target.ends_with("/token")) {
      ++exchanges;
      return HttpResponse{200, {}, R"({"access_token":"shared","expires_in":3600})", std::chrono::milliseconds(200)};
    }
    return HttpResponse{200, {}, ""};
  });
  AuthConfig a = Config();
  auto client = NewHTTPClient(a, slow.url(), {}, {}, NoWaits());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (client.Get(ui::models::Context(), slow.url() + "/api")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(exchanges, 1);
}

TEST_F(OAuth2Test, TokenExchangeUsesTheConnectorsProxyAndTLSSettings) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  HttpServer tls(
      [this](const HttpRequest& r) {
        if (r.target.ends_with("/token")) {
          ++exchanges;
          return HttpResponse{200, {}, R"({"access_token":"via-proxy","expires_in":3600})"};
        }
        return HttpResponse{200, {}, "api"};
      },
      testing::HttpServerTls{cert.cert, cert.key, {}});
  testing::ProxyServer proxy;
  const std::string base = "https://localhost:" + std::to_string(tls.port());

  AuthConfig a = Config();
  ui::models::TransportConfigInput tc;
  tc.Proxy = "http://" + proxy.address();
  ui::models::ClientConfigInput cc;
  cc.MaxRetries = 0;
  // Certificates checked: the self-signed token endpoint is refused.
  auto strict = NewHTTPClient(a, base, cc, tc, NoWaits());
  auto r = strict.Get(ui::models::Context(), base + "/api");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(util::ToLower(r.error().Message()), HasSubstr("certificate"));
  EXPECT_EQ(exchanges, 0);

  cc.SslSkipVerify = true;
  AuthConfig b = Config();
  auto lax = NewHTTPClient(b, base, cc, tc, NoWaits());
  r = lax.Get(ui::models::Context(), base + "/api");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "api");
  EXPECT_EQ(tls.requests().back().Header("Authorization"), "Bearer via-proxy");
  // Both the exchange and the API call went through the tunnel.
  size_t tunnels = 0;
  for (const auto& p : proxy.requests()) tunnels += p.protocol == "CONNECT";
  EXPECT_GE(tunnels, 1u);
  EXPECT_EQ(exchanges, 1);
}

TEST(NewHTTPClient, RetryCountsAndCustomHeaders) {
  std::atomic<int> calls{0};
  HttpServer busy([&](const HttpRequest&) {
    ++calls;
    return HttpResponse{503, {}, ""};
  });
  struct Case {
    int64_t max_retries;
    int tries;
  };
  for (const Case& c : {Case{-1, 4}, Case{0, 1}, Case{3, 4}, Case{25, 11}}) {
    calls = 0;
    AuthConfig a;
    a.Type = authtypes::NoAuth;
    ui::models::ClientConfigInput cc;
    cc.MaxRetries = c.max_retries;
    std::vector<ui::models::Clock::duration> waits;
    auto client = NewHTTPClient(a, "", cc, {}, NoWaits(&waits));
    auto r = client.Get(ui::models::Context(), busy.url());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_code, 503);
    EXPECT_EQ(calls, c.tries) << c.max_retries;
    if (c.max_retries == 3) {
      ASSERT_EQ(waits.size(), 3u);
      EXPECT_GE(waits[0], 500ms);
      EXPECT_LE(waits[0], 550ms);
      EXPECT_GE(waits[1], 1s);
      EXPECT_LE(waits[1], 1100ms);
      EXPECT_GE(waits[2], 2s);
      EXPECT_LE(waits[2], 2200ms);
    }
  }

  // Custom headers go out under the authentication, with the connectors' agent.
  HttpServer server;
  AuthConfig a;
  a.Type = authtypes::Token;
  a.Token.TokenHeader = "Authorization";
  a.Token.TokenValue = "t";
  ui::models::ClientConfigInput cc;
  cc.Headers = {{"X-Tenant", {"a", "b"}, true, {}}};
  auto client = NewHTTPClient(a, "", cc, {}, NoWaits());
  ASSERT_TRUE(client.Get(ui::models::Context(), server.url()));
  const auto got = server.requests().back();
  EXPECT_THAT(HeaderValues(got, "X-Tenant"), ElementsAre("a", "b"));
  EXPECT_EQ(got.Header("User-Agent"), "Vantrel Inc.; Connectors");
  EXPECT_EQ(got.Header("Authorization"), "t");
}

// A service behind a private CA: trusted through the transport settings'
// CA file (which wins over the caller's), the caller's one when the settings
// name none, and refused otherwise; the token exchange of OAuth2 trusts the
// same file.
TEST(NewHTTPClient, TheTransportSettingsCAFileIsTrusted) {
  testing::TempDir dir;
  const auto ca = testing::MakeCA(dir.path(), "private");
  const auto other = testing::MakeCA(dir.path(), "other", "Other Test CA");
  const auto leaf = testing::MakeSignedCert(dir.path(), "service", ca, "localhost", testing::CertUse::Server);
  HttpServer service(
      [](const HttpRequest& r) {
        if (r.target == "/oauth/token")
          return HttpResponse{200, {{"Content-Type", "application/json"}}, R"({"access_token":"pc","expires_in":60})"};
        return HttpResponse{200, {}, r.Header("Authorization").empty() ? "anonymous" : r.Header("Authorization")};
      },
      testing::HttpServerTls{leaf.cert, leaf.key, {}});
  const std::string missing = (dir / "no-such-ca.pem").string();
  struct Case {
    std::string name;
    std::string settings_ca, caller_ca;
    std::string want;  // the body, or a text of the error
    bool oauth2 = false;
  };
  const std::vector<Case> cases = {
      {"no CA file: the system's store alone", "", "", "certificate"},
      {"the settings' CA file", ca.cert.string(), "", "anonymous"},
      {"the caller's CA file when the settings name none", "", ca.cert.string(), "anonymous"},
      {"the settings' CA file wins over the caller's", other.cert.string(), ca.cert.string(), "certificate"},
      {"a CA file that is not there", missing, "", "no-such-ca.pem"},
      {"the token exchange trusts it too", ca.cert.string(), "", "Bearer pc", true},
  };
  for (const auto& c : cases) {
    AuthConfig a;
    a.Type = authtypes::NoAuth;
    if (c.oauth2) {
      a.Type = authtypes::OAuth2;
      a.OAuth2.ClientID = "client";
      a.OAuth2.ClientSecret = "secret";
      a.OAuth2.TokenURL = "/oauth/token";
    }
    ui::models::TransportConfigInput tc;
    tc.CAFile = c.settings_ca;
    ClientOptions o = NoWaits();
    o.ca_file = c.caller_ca;
    auto client = NewHTTPClient(a, service.url(), {}, tc, o);
    auto r = client.Get(ui::models::Context(), service.url() + "/api");
    if (c.want == "anonymous" || c.want.starts_with("Bearer")) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->body, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(util::ToLower(r.error().Message()), HasSubstr(c.want)) << c.name;
    }
  }
}

TEST(NewHTTPClient, UnsupportedKindIsLoggedWithoutSecrets) {
  std::string captured;
  logctl::SetSink([](std::string_view line, void* user) { static_cast<std::string*>(user)->append(line); }, &captured);
  AuthConfig a;
  a.Type = AuthType("SAML");
  a.Basic.Password = "hidden";
  NewHTTPClient(a, "", {}, {});
  logctl::ResetSink();
  EXPECT_THAT(captured, HasSubstr("SAML is not supported"));
  EXPECT_THAT(captured, Not(HasSubstr("hidden")));
}

TEST(AuthProfiles, FlatAnswersBecomeAnAuthConfig) {
  auto p = ui::models::ExtractData<AuthProfiles>(ui::models::JSON{{"type", "OAUTH2"},
                                                                  {"clientID", "id"},
                                                                  {"clientSecret", "sec"},
                                                                  {"tokenURL", "/t"},
                                                                  {"scopes", vxjson::JSONArray{"a"}},
                                                                  {"grantTypes", vxjson::JSONArray::New()},
                                                                  {"authTokenHeader", "Authorization"}});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  AuthConfig a = p->ToAuthConfig();
  EXPECT_EQ(a.Type, authtypes::OAuth2);
  EXPECT_EQ(a.OAuth2.ClientSecret, "sec");
  EXPECT_EQ(a.OAuth2.Scopes, std::vector<std::string>{"a"});
  EXPECT_EQ(a.Token.TokenHeader, "Authorization");
  auto bad = ui::models::ExtractData<AuthProfiles>(ui::models::JSON{{"scopes", "not a list"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("extracting models.AuthProfiles data: "));
}

}  // namespace
}  // namespace tavrin::connectors::auth::models
