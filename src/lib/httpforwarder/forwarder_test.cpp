/*
 * Runs the forwarding server from end to end, with an in-memory web context as the inbound call
 * and a scripted sensor behind a Transport, and checks both sides: what the sensor received and
 * what the caller was sent. The usual path is to set the sensor's reply, build a server and a
 * request context, call HandleForward, and then read the recorded requests and the context's
 * status, headers and body. The reply must be set before the call, because the sensor answers
 * while HandleForward runs. Replies that need exact control come from small in-process transports
 * instead. The last two tests check the record and decoding helpers without a server.
 */
#include "lib/httpforwarder/forwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httpclient/httpclient.h"
#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/httpserver.h"

namespace tavrin::httpforwarder {
namespace {

using metadata::MorskApidCommand;
using metadata::MorskApidDataField;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vxjson::JSONValue;

// A transport that sends the call over HTTP to a loopback server playing
// the sensor.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(std::string base) : base_(std::move(base)) {}

  ForwardResult Forward(const RemoteUserContext&, HTTPRequest& req) override {
    // Counted before the request is sent, so the number tells how often the server tried to reach
    // the sensor, even when the call then fails. The tests on refused requests rely on this to
    // show that nothing was sent.
    ++calls;
    httpclient::Request out;
    out.method = req.Method;
    // The query is kept apart from the URL in the record, so the "?" is put back only when there
    // is one: "/api/x" with "a=1&b=2" becomes base + "/api/x?a=1&b=2", and an empty query leaves
    // no trailing "?".
    out.url = base_ + req.URL + (req.Query.empty() ? "" : "?" + req.Query);
    for (const auto& [k, vs] : req.Headers)
      for (const auto& v : vs) out.headers.Add(k, v);
    if (!req.Body.empty()) out.body = req.Body;
    auto reply = client_.Do(out);
    // A failure on the wire becomes an error without a response, which is the one outcome that
    // HandleForward hands back to its caller as a failed status.
    if (!reply) return {std::nullopt, reply.error()};
    HTTPResponse resp;
    resp.StatusCode = reply->status;
    // A header that the sensor sends several times is collected as several values under one name,
    // in the order received. The Location test needs this, as it sends two of them.
    for (const auto& [k, v] : reply->headers.Fields()) resp.Headers[k].push_back(v);
    resp.Body = std::move(reply->body);
    return {resp, std::nullopt};
  }
  std::string RemoteIdentity() const override { return "S1"; }

  int calls = 0;

 private:
  std::string base_;
  httpclient::Client client_;
};

// The request context of a proxied call: a web request that also says on
// whose behalf it is made.
class ProxyContext : public webctx::testsupport::MemoryContext, public RemoteUserContext {
 public:
  // The web request and the user are separate inputs: headers in the request are what the client
  // claims, while `user` is what the server is meant to believe. The tests set them against each
  // other.
  ProxyContext(Request r, apidclient::SimpleRemoteUserContext user)
      : webctx::testsupport::MemoryContext(std::move(r)), user_(user) {}
  std::string AddressForwardingChain() const override { return user_.AddressForwardingChain(); }
  std::string Authenticator() const override { return user_.Authenticator(); }
  std::string RemoteAddress() const override { return user_.RemoteAddress(); }
  std::string RequestID() const override { return user_.RequestID(); }
  std::string Username() const override { return user_.Username(); }

 private:
  apidclient::SimpleRemoteUserContext user_;
};

// The values are, in order, the address chain so far, the authenticator, the caller's own address,
// the request id and the user name. The header expectations below are derived from them.
const apidclient::SimpleRemoteUserContext kAlice{"198.51.100.1", "ldap", "10.0.0.9:5555", "req-1", "alice"};

ServerConfig Config(uint64_t max_body = 0) {
  ServerConfig c;
  c.MaxHTTPBody = max_body;
  c.BaseLocationURL = {"https", "tavrin.example", "/tavrin/v1/sensor/instance/:uid"};
  return c;
}

// An empty `level` describes a field that is shown whatever access the caller has.
MorskApidDataField Field(std::string name, std::string type, std::string level = "") {
  MorskApidDataField f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.NeededAccessLevel = std::move(level);
  return f;
}

struct Sensor {
  testing::HttpServer http;
  // Must stay declared after `http`: members are initialised in declaration order, and the
  // transport needs the URL of a server that already exists.
  HttpTransport transport{http.url()};
  void Answer(int status, testing::HeaderList headers, std::string body) {
    // Captures by copy, because the handler runs later, when the arguments of Answer are gone. A
    // test may call Answer again to change the reply for its next request.
    http.SetHandler([=](const testing::HttpRequest&) { return testing::HttpResponse{status, headers, body}; });
  }
};

// Builds an inbound call made by kAlice. The result is itself a RemoteUserContext, so it suits the
// HandleForward form that takes no separate caller.
ProxyContext Request(std::string method, std::string target, webctx::Headers headers = {}, std::string body = "") {
  return ProxyContext({.method = std::move(method),
                       .target = std::move(target),
                       .headers = std::move(headers),
                       .body = std::move(body)},
                      kAlice);
}

TEST(Forwarder, HeadersBothWays) {
  Sensor s;
  s.Answer(200,
           {{"Content-Type", "text/plain"}, {"Keep-Alive", "timeout=5"}, {"X-Api-User", "mallory"}, {"X-Sensor", "1"}},
           "ok");
  auto srv = NewServer(Config());
  // The client tries to name its own user, access level, authenticator and request id, in mixed
  // letter case, so the filter has to compare names without regard to case. The hop-by-hop fields
  // must be dropped as well, while the repeated X-Custom has to arrive twice.
  auto c = Request("PUT", "/tavrin/v1/sensor/instance/S1/api/x?a=1&b=2",
                   {{"x-api-user", "mallory"},
                    {"X-API-ACCESS", "system-only"},
                    {"X-Api-Authenticator", "none"},
                    {"Connection", "keep-alive"},
                    {"content-length", "4"},
                    {"TE", "trailers"},
                    {"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"X-Custom", "a"},
                    {"X-Custom", "b"},
                    {"X-Request-Id", "client-chosen"}},
                   "body");
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/x", c, "rw", nullptr));
  auto reqs = s.http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  // The path comes from the argument of HandleForward and the query from the inbound target; the
  // public prefix "/tavrin/v1/sensor/instance/S1" does not reach the sensor.
  EXPECT_EQ(r.target, "/api/x?a=1&b=2");
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.Header("X-Api-User"), "alice");
  EXPECT_EQ(r.Header("X-Api-Authenticator"), "ldap");
  EXPECT_EQ(r.Header("X-Api-Access"), "");
  EXPECT_EQ(r.Header("TE"), "");
  EXPECT_EQ(r.Header("Connection"), "");  // curl's own connection handling aside, not the client's value
  EXPECT_EQ(r.Header("X-Forwarded-For"), "198.51.100.1, 10.0.0.9:5555");
  EXPECT_EQ(r.Header("X-Request-Id"), "req-1");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  std::vector<std::string> custom;
  // Walks the raw fields rather than looking up one name, so that both values and their order are
  // checked.
  for (const auto& [k, v] : r.headers)
    if (util::EqualFold(k, "X-Custom")) custom.push_back(v);
  EXPECT_THAT(custom, ElementsAre("a", "b"));

  EXPECT_EQ(c.ResponseStatus(), 200);
  EXPECT_EQ(c.Body(), "ok");
  const auto& sent = c.SentHeaders();
  EXPECT_EQ(sent.Get("X-Sensor"), "1");
  for (const char* h : {"Keep-Alive", "X-Api-User", "Content-Length"}) EXPECT_FALSE(sent.Has(h)) << h;

  // Headers a real server would not send together, straight from a
  // transport.
  struct Fixed : Transport {
    ForwardResult Forward(const RemoteUserContext&, HTTPRequest&) override {
      return {HTTPResponse{200,
                           {{"Content-Length", {"2"}},
                            {"transfer-encoding", {"chunked"}},
                            {"CONNECTION", {"close"}},
                            {"X-Api-Access", {"rw"}},
                            {"x-multi", {"1", "2"}}},
                           "ok"},
              std::nullopt};
    }
    std::string RemoteIdentity() const override { return "S1"; }
  } fixed;
  auto d = Request("GET", "/x");
  // Set before the call to show that the sensor's values are appended to a header already on the
  // reply, not written over it: "0" is followed by "1" and "2", although the transport spells the
  // name in lower case.
  d.ResponseHeaders().Add("X-Multi", "0");
  ASSERT_TRUE(srv->HandleForward(fixed, "/api/x", d, "rw", nullptr));
  for (const char* h : {"Connection", "X-Api-Access", "Transfer-Encoding", "Content-Length"})
    EXPECT_FALSE(d.SentHeaders().Has(h)) << h;
  EXPECT_THAT(d.SentHeaders().Values("X-Multi"), ElementsAre("0", "1", "2"));
}

// The operator's credentials for this server stay here, and a sensor's
// cookies never reach the server's origin; the caller is the one given,
// also when the web context itself says nothing of the user.
TEST(Forwarder, CredentialsAndCookiesStayOnTheirSide) {
  Sensor s;
  s.Answer(200,
           {{"Content-Type", "text/plain"},
            {"Set-Cookie", "sessionid=sensor; Path=/"},
            {"set-cookie2", "x=1"},
            {"X-Sensor", "1"}},
           "ok");
  auto srv = NewServer(Config());
  webctx::testsupport::MemoryContext c({.method = "GET",
                                        .target = "/tavrin/v1/sensor/instance/S1/api/x",
                                        .headers = {{"Authorization", "Bearer operator-token"},
                                                    {"proxy-authorization", "Basic b3A6cHc="},
                                                    {"Cookie", "csrftoken=abc; session=def"},
                                                    {"X-CSRFToken", "abc"},
                                                    {"Accept", "application/json"}}});
  // Uses the form with an explicit caller, since a plain MemoryContext is no RemoteUserContext.
  // The same kind of context without a caller gets a 500 in a later test.
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/x", c, kAlice, "read", nullptr));
  auto reqs = s.http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie", "X-CSRFToken"})
    EXPECT_EQ(reqs[0].Header(h), "") << h;
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Api-User"), "alice");
  EXPECT_EQ(c.ResponseStatus(), 200);
  for (const char* h : {"Set-Cookie", "Set-Cookie2"}) EXPECT_FALSE(c.SentHeaders().Has(h)) << h;
  EXPECT_EQ(c.SentHeaders().Get("X-Sensor"), "1");
}

// Checks the identity headers directly, then the rule for the address chain. An unknown value is
// skipped, not blanked: with no user name the old "X-Api-User" stays in the map, so a client's
// entry has to be removed before this method is called. A null context changes nothing.
TEST(Forwarder, UserAccessHeadersAndForwardingChain) {
  auto srv = NewServer(Config());
  HeaderMap h{{"X-Api-User", {"old"}}};
  apidclient::SimpleRemoteUserContext anon{"", "", "unix:/run/tavrin.sock", "rid", ""};
  srv->PopulateUserAccessHeaders(&anon, h);
  EXPECT_EQ(h, (HeaderMap{{"X-Api-User", {"old"}}, {"X-Forwarded-For", {"127.0.0.111"}}, {"X-Request-Id", {"rid"}}}));
  HeaderMap untouched;
  srv->PopulateUserAccessHeaders(nullptr, untouched);
  EXPECT_TRUE(untouched.empty());

  struct Case {
    vxjson::TriBool update;
    std::string chain, remote, want;
  };
  // Unset behaves like true and appends the remote address: "A" and "B:1" give "A, B:1", and an
  // empty chain gives just "B:1" without a leading comma. False passes on the existing chain
  // alone, which may be empty.
  const Case cases[] = {
      {vxjson::TriBoolNull, "A", "B:1", "A, B:1"},
      {vxjson::TriBoolTrue, "", "B:1", "B:1"},
      {vxjson::TriBoolNull, "", "unix:@x", "127.0.0.111"},
      {vxjson::TriBoolFalse, "", "B:1", ""},
      {vxjson::TriBoolFalse, "A", "B:1", "A"},
  };
  for (const auto& c : cases) {
    ForwardingHeaderConfig cfg;
    cfg.UpdateForwardingHeaders = c.update;
    EXPECT_EQ(cfg.NextForwardingHeader(apidclient::SimpleRemoteUserContext{c.chain, "", c.remote, "", ""}), c.want);
  }
  // With the update off and no earlier chain the value is empty, and then the header is left out
  // altogether instead of being sent empty.
  ServerConfig off = Config();
  off.UpdateForwardingHeaders = vxjson::TriBoolFalse;
  HeaderMap none;
  NewServer(off)->PopulateUserAccessHeaders(&anon, none);
  EXPECT_FALSE(none.contains("X-Forwarded-For"));
}

TEST(Forwarder, ForwardingHeaderCleanup) {
  // Only an explicit true keeps the client's headers; unset has to act like false, so that a
  // configuration that says nothing does not let clients choose their own address.
  for (vxjson::TriBool honor : {vxjson::TriBoolNull, vxjson::TriBoolFalse, vxjson::TriBoolTrue}) {
    ForwardingHeaderConfig cfg;
    cfg.UseForwardingHeaders = honor;
    webctx::Headers h{
        {"x-forwarded-for", "1.2.3.4"}, {"Forwarded", "for=1.2.3.4"}, {"X-Real-IP", "1.2.3.4"}, {"Accept", "*/*"}};
    cfg.ForwardingHeaderCleanup()(h);
    bool kept = honor == vxjson::TriBoolTrue;
    EXPECT_EQ(h.Has("X-Forwarded-For"), kept);
    EXPECT_EQ(h.Has("Forwarded"), kept);
    EXPECT_EQ(h.Has("X-Real-IP"), kept);
    EXPECT_TRUE(h.Has("Accept"));
  }
  auto c = ServerConfig::FromJSON(R"({"honor-forwarding-header":true,"max-http-body":12})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->UseForwardingHeaders, vxjson::TriBoolTrue);
  EXPECT_EQ(c->UpdateForwardingHeaders, vxjson::TriBoolNull);
  EXPECT_EQ(c->MaxHTTPBody, 12u);
  // The unset "update-forwarding-header" is not written out, so the tri-state survives a round
  // trip instead of turning into false.
  EXPECT_EQ(c->ToJSON(), R"({"honor-forwarding-header":true,"max-http-body":12})");
  // The limit is unsigned, so a negative number must be refused and not wrapped round to a huge
  // limit.
  EXPECT_FALSE(ServerConfig::FromJSON(R"({"max-http-body":-1})"));
}

TEST(Forwarder, BodyLimit) {
  Sensor s;
  s.Answer(200, {}, "");
  // The limit is inclusive: with 10, a body of 10 bytes is forwarded and one of 11 bytes is
  // answered with 413.
  auto srv = NewServer(Config(10));
  auto exact = Request("POST", "/x", {}, std::string(10, 'a'));
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/x", exact, "rw", nullptr));
  EXPECT_EQ(s.transport.calls, 1);
  EXPECT_EQ(exact.ResponseStatus(), 200);

  auto over = Request("POST", "/x", {}, std::string(11, 'a'));
  // The status is still a success, because the refusal has been written to the reply; an error is
  // returned only for transport failures.
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/x", over, "rw", nullptr));
  EXPECT_EQ(s.transport.calls, 1);  // nothing sent
  EXPECT_EQ(over.ResponseStatus(), 413);
  EXPECT_EQ(over.Body(), R"({"message":"The request entity is too large","title":"The request entity is too large"})"
                         "\n");

  // 0 means the default limit, and the web server's own limit counts too.
  auto big = Request("POST", "/x", {}, std::string(300000, 'b'));
  ASSERT_TRUE(NewServer(Config(0))->HandleForward(s.transport, "/api/x", big, "rw", nullptr));
  EXPECT_EQ(big.ResponseStatus(), 200);
  EXPECT_EQ(s.http.requests().back().body.size(), 300000u);
  auto limited = Request("POST", "/x", {}, std::string(100, 'c'));
  // The forwarder's own limit is the large default here, yet 100 bytes against the context's 50
  // must still give 413.
  limited.SetBodyLimit(50);
  auto unlimited = NewServer(Config(0));
  ASSERT_TRUE(unlimited->HandleForward(s.transport, "/api/x", limited, "rw", nullptr));
  EXPECT_EQ(limited.ResponseStatus(), 413);
}

TEST(Forwarder, ContextWithoutUserAndTransportFailures) {
  Sensor s;
  auto srv = NewServer(Config());
  webctx::testsupport::MemoryContext plain("GET", "/x");
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/x", plain, "rw", nullptr));
  EXPECT_EQ(plain.ResponseStatus(), 500);
  EXPECT_THAT(plain.Body(), HasSubstr("An error occurred. Check the application logs for details."));
  EXPECT_EQ(s.transport.calls, 0);

  // Nothing is expected to listen on this port, so the connection fails and the transport reports
  // an error.
  HttpTransport down("http://127.0.0.1:1");
  auto c = Request("GET", "/x");
  EXPECT_FALSE(srv->HandleForward(down, "/api/x", c, "rw", nullptr));
  // On a transport error the reply is left uncommitted, so whoever called HandleForward can still
  // write an error answer of its own.
  EXPECT_FALSE(c.Committed());

  struct Silent : Transport {
    // Neither a response nor an error. The server has to cope with this third case and answers 502
    // itself, with a success status.
    ForwardResult Forward(const RemoteUserContext&, HTTPRequest&) override { return {}; }
    std::string RemoteIdentity() const override { return "S2"; }
  } silent;
  auto c2 = Request("GET", "/x");
  ASSERT_TRUE(srv->HandleForward(silent, "/api/x", c2, "rw", nullptr));
  EXPECT_EQ(c2.ResponseStatus(), 502);
}

TEST(Forwarder, LocationAndUsageNotice) {
  Sensor s;
  s.Answer(202, {{"Location", "http://127.0.0.1:8443/api/jobs/7?x=1"}, {"Location", "/second"}}, "");
  auto srv = NewServer(Config());
  MorskApidCommand cmd;
  cmd.Method = "PUT";
  // Two entries share status 202; the first match supplies the notice, so the order in the command
  // matters.
  cmd.Responses = {{"ok", 202, "applies at the next sync", ""}, {"again", 202, "not this one", ""}};
  auto c = Request("PUT", "/x");
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/configuration", c, "rw", &cmd));
  // Only the first Location is passed on. Its scheme, host and port are replaced by the public
  // base, and the path and query "/api/jobs/7?x=1" are kept.
  EXPECT_THAT(c.SentHeaders().Values("Location"),
              ElementsAre("https://tavrin.example/tavrin/v1/sensor/instance/S1/api/jobs/7?x=1"));
  EXPECT_THAT(c.SentHeaders().Values("X-Info-Messagee"), ElementsAre("applies at the next sync"));
  EXPECT_EQ(c.ResponseStatus(), 202);
}

TEST(Forwarder, EmptyBodiesAndStatuses) {
  auto srv = NewServer(Config());
  struct Case {
    int status;
    std::string content_type, body, want;
  };
  // An error reply with an empty JSON body gets a message made from the status text, so callers
  // can parse it. The content type is matched without regard to case or parameters. Plain text
  // stays empty, an existing error body is kept, and a 204 loses its body.
  const Case cases[] = {
      {404, "application/json", "", R"({"message":"Not Found"})"},
      {503, "Application/JSON; charset=utf-8", "", R"({"message":"Service Unavailable"})"},
      {404, "text/plain", "", ""},
      {204, "application/json", "{\"a\":1}", ""},
      {500, "application/json", "{\"message\":\"boom\"}", "{\"message\":\"boom\"}"},
  };
  // Straight from a transport: a 204 with a body is no valid HTTP reply.
  struct Canned : Transport {
    HTTPResponse r;
    ForwardResult Forward(const RemoteUserContext&, HTTPRequest&) override { return {r, std::nullopt}; }
    std::string RemoteIdentity() const override { return "S1"; }
  } canned;
  for (const auto& k : cases) {
    canned.r = HTTPResponse{k.status, {{"Content-Type", {k.content_type}}}, k.body};
    auto c = Request("GET", "/x");
    ASSERT_TRUE(srv->HandleForward(canned, "/api/x", c, "rw", nullptr));
    EXPECT_EQ(c.ResponseStatus(), k.status);
    EXPECT_EQ(c.Body(), k.want) << k.status << " " << k.content_type;
  }
}

// A command describing the configuration reply: a link, fields at three
// access levels and a well-known password.
MorskApidCommand ConfigCommand() {
  MorskApidCommand cmd;
  cmd.Method = "GET";
  // "secret" needs "rw", while "odd" asks for a level that the server does not know and is
  // therefore not withheld. "unknown" in the test body is deliberately absent from this list.
  cmd.ResponseFields = {Field("status", "link"),
                        Field("public", "string"),
                        Field("secret", "string", "rw"),
                        Field("odd", "string", "admin"),
                        Field("bmc.ipmi.password", "string"),
                        Field("nested", "dictionary")};
  return cmd;
}

// Sends `body` through a fresh server and returns the caller's view of it, parsed. The path given
// to HandleForward is fixed while `target` varies, so a difference between targets shows that the
// server looks at the inbound target. A reply that does not parse fails the test and yields null.
JSONValue Forward(Sensor& s, const MorskApidCommand& cmd, std::string_view level, std::string body,
                  std::string target = "/tavrin/v1/sensor/instance/S1/api/configuration",
                  const metadata::ConfigMetadata* params = nullptr) {
  s.Answer(200, {{"Content-Type", "application/json"}}, std::move(body));
  auto srv = NewServer(Config());
  auto c = Request("GET", target);
  EXPECT_TRUE(srv->HandleForward(s.transport, "/api/configuration", c, level, &cmd, params));
  auto v = vxjson::Parse(c.Body());
  EXPECT_TRUE(v) << c.Body();
  return v ? *v : JSONValue();
}

TEST(Forwarder, RewritesTrimsAndRedactsTheReply) {
  Sensor s;
  auto cmd = ConfigCommand();
  const std::string body = R"({"status":"http://127.0.0.1/api/status/1","public":"p","secret":"s","odd":"o",
    "bmc.ipmi.password":"hunter2","unknown":1,"nested":{"secret":"deep","x":{"bmc.ipmi.password":"pw","y":[{"secret":1,"z":2}]}}})";
  // With "read", "secret" is removed at each depth, also inside the list, where {"secret":1,"z":2}
  // becomes {"z":2}. Undescribed keys are dropped only at the top level: "unknown" goes, but "x",
  // "y" and "z" inside "nested" stay.
  auto read = Forward(s, cmd, "read", body);
  EXPECT_EQ(read, *vxjson::Parse(R"({"status":"https://tavrin.example/tavrin/v1/sensor/instance/S1/api/status/1",
    "public":"p","odd":"o","bmc.ipmi.password":"**REDACTED**",
    "nested":{"x":{"bmc.ipmi.password":"**REDACTED**","y":[{"z":2}]}}})"));
  auto rw = Forward(s, cmd, "rw", body);
  EXPECT_EQ(rw.object_if()->Get("secret"), JSONValue("s"));
  EXPECT_EQ(rw.object_if()->AsObject("nested").Get("secret"), JSONValue("deep"));
  auto none = Forward(s, cmd, "", body);
  EXPECT_FALSE(none.object_if()->Contains("secret"));
  EXPECT_TRUE(none.object_if()->Contains("odd"));  // needs no level the server knows
  // Away from the configuration path unknown keys stay.
  auto other = Forward(s, cmd, "read", body, "/tavrin/v1/sensor/instance/S1/api/other");
  EXPECT_TRUE(other.object_if()->Contains("unknown"));
  // An absent password is not added.
  auto absent = Forward(s, cmd, "read", R"({"public":"p"})");
  EXPECT_EQ(absent, *vxjson::Parse(R"({"public":"p"})"));
}

TEST(Forwarder, RedactsSecretsTheSensorMetadataNames) {
  Sensor s;
  auto md = metadata::ConfigMetadata::New();
  auto pw = std::make_shared<metadata::ParamMetadata>();
  pw->CoreType = "Password";
  auto wo = std::make_shared<metadata::ParamMetadata>();
  wo->CoreType = "Text";
  wo->AccessType = "WriteOnly";
  // Two separate reasons for redaction: the first parameter has the type "Password", the second is
  // ordinary text that is marked "WriteOnly". The reply's "plain" is not described here and must
  // stay readable.
  md->Properties = {{"bro.export.hec.token", pw}, {"bro.export.sftp.private_key", wo}};
  MorskApidCommand cmd;  // no fields at all: nothing is removed
  cmd.Method = "GET";
  auto v =
      Forward(s, cmd, "read",
              R"({"bro.export.hec.token":"t","bro.export.sftp.private_key":"k","list":[{"bro.export.hec.token":"u"}],
                      "plain":1})",
              "/tavrin/v1/sensor/instance/S1/api/configuration", md.get());
  EXPECT_EQ(v, *vxjson::Parse(R"({"bro.export.hec.token":"**REDACTED**","bro.export.sftp.private_key":"**REDACTED**",
    "list":[{"bro.export.hec.token":"**REDACTED**"}],"plain":1})"));
}

TEST(Forwarder, ListsScalarsAndReencoding) {
  Sensor s;
  MorskApidCommand links;
  links.Method = "GET";
  links.ResponseFields = {Field("url", "link"), Field("name", "string")};
  // A list reply is handled item by item: link fields inside its objects are rewritten, and so is
  // a bare string item that holds a link. The link in the inner list comes back as it was.
  auto v =
      Forward(s, links, "read",
              R"([{"url":"http://localhost/api/a","name":"a"},"http://10.0.0.1/api/b",[{"url":"http://localhost/x"}]])",
              "/tavrin/v1/sensor/instance/S1/api/list");
  const std::string base = "https://tavrin.example/tavrin/v1/sensor/instance/S1";
  EXPECT_EQ(v, *vxjson::Parse(R"([{"url":")" + base + R"(/api/a","name":"a"},")" + base +
                              R"(/api/b",[{"url":"http://localhost/x"}]])"));

  // A GET whose fields need nothing is still decoded and written compactly.
  MorskApidCommand plain;
  plain.Method = "GET";
  plain.ResponseFields = {Field("n", "integer")};
  s.Answer(200, {{"Content-Type", "application/json"}}, "{ \"n\" : 1.50 ,\n \"m\": [1, 2] }");
  auto srv = NewServer(Config());
  auto c = Request("GET", "/x");
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/n", c, "read", &plain));
  // Re-encoding drops the whitespace, puts "m" before "n" and ends with a newline, but the number
  // keeps its digits as 1.50. "m" is not described by the command and still stays, as the target
  // is not the configuration path.
  EXPECT_EQ(c.Body(), "{\"m\":[1,2],\"n\":1.50}\n");

  // Bodies that are not JSON, or null, pass unchanged.
  for (std::string raw : {"not json", "null"}) {
    s.Answer(200, {{"Content-Type", "application/json"}}, raw);
    auto d = Request("GET", "/x");
    ASSERT_TRUE(srv->HandleForward(s.transport, "/api/n", d, "read", &plain));
    EXPECT_EQ(d.Body(), raw);
  }

  // Confirmation replies carry the confirmation link.
  MorskApidCommand confirm;
  confirm.Method = "POST";
  // This command lists no response fields, so the flag alone has to cause the rewriting of
  // "confirmation-url". Without it the caller would be sent to the sensor's loopback address.
  confirm.RequiresConfirmation = true;
  s.Answer(200, {{"Content-Type", "application/json"}},
           R"({"confirmation-url":"http://127.0.0.1/api/system/actions/reboot?token=1","message":"sure?"})");
  auto e = Request("POST", "/x");
  ASSERT_TRUE(srv->HandleForward(s.transport, "/api/system/actions/reboot", e, "rw", &confirm));
  EXPECT_THAT(e.Body(), HasSubstr(base + "/api/system/actions/reboot?token=1"));
}

TEST(Records, JSONFormsAndHelpers) {
  HTTPRequest req{"/api/configuration", "PUT", "a=1", {{"X-A", {"1", "2"}}}, "hi\x01"};
  auto text = req.ToJSON();
  ASSERT_TRUE(text);
  // The body is written as base64, which lets arbitrary bytes travel in JSON: the bytes 68 69 01
  // become "aGkB".
  EXPECT_EQ(*text,
            R"({"URL":"/api/configuration","Method":"PUT","Query":"a=1","Headers":{"X-A":["1","2"]},"Body":"aGkB"})"
            "\n");
  auto back = HTTPRequest::FromJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Body, req.Body);
  EXPECT_EQ(back->Headers, req.Headers);
  HTTPResponse empty{204, {}, ""};
  // An empty body is written as null, whereas empty headers are written as an empty object.
  EXPECT_EQ(*empty.ToJSON(), "{\"StatusCode\":204,\"Headers\":{},\"Body\":null}\n");
  EXPECT_FALSE(HTTPResponse::FromJSON(R"({"StatusCode":200,"Body":"***"})"));

  HTTPResponse ok{200, {}, "say \"hi\"\n"};
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string. Such bytes are not printable, so String shows them as base64 (00 FF gives "AP8=")
  // instead of quoted text.
  HTTPResponse bin{500, {}, std::string("\0\xff", 2)};
  EXPECT_EQ(String(nullptr), "nil");
  EXPECT_EQ(String(&ok), R"(status=200 OK, body:"say \"hi\"\n")");
  EXPECT_EQ(String(&bin), "status=500 Internal Server Error, body(base64):AP8=");
  EXPECT_TRUE(IsGood(&ok));
  EXPECT_TRUE(IsBad(&bin));
  // A missing response counts as bad, so callers need no null check of their own before asking.
  EXPECT_TRUE(IsBad(nullptr));
}

TEST(Records, DecodeResponseBody) {
  auto reply = [](int status, std::string ct = "application/json") {
    return HTTPResponse{status, {{"Content-Type", {ct}}}, R"({"k":1})"};
  };
  struct Case {
    HTTPResponse r;
    bool two;
    int want;  // 0 none, 1 first, 2 second
  };
  // With a single target, a 500 is decoded into it like a 200. With two targets the 500 goes to
  // the second, and a 302 fills neither. A reply that is not JSON is skipped without an error.
  const Case cases[] = {
      {reply(200), false, 1},
      {reply(500), false, 1},
      {reply(500), true, 2},
      {reply(302), true, 0},
      {reply(200, "text/html"), false, 0},
  };
  for (const auto& c : cases) {
    // Both start as null and the body is a non-null object, so a value that is no longer null
    // shows which target was filled.
    JSONValue a, b;
    util::Status st = c.two ? DecodeResponseBody(&c.r, &a, &b) : DecodeResponseBody(&c.r, &a);
    ASSERT_TRUE(st);
    EXPECT_EQ(!a.IsNull(), c.want == 1) << c.r.StatusCode;
    EXPECT_EQ(!b.IsNull(), c.want == 2) << c.r.StatusCode;
  }
  JSONValue a;
  // There is no Content-Type here, and the broken body is reported as an error, unlike the
  // text/html case, which is passed over quietly.
  HTTPResponse bad{200, {}, "{"};
  EXPECT_FALSE(DecodeResponseBody(&bad, &a));
  EXPECT_TRUE(DecodeResponseBody(static_cast<const HTTPResponse*>(nullptr), &a));
}

}  // namespace
}  // namespace tavrin::httpforwarder
