// The web shell of the running program over loopback HTTPS: the groups'
// authorization check, CSRF, request ids, compression, the security
// headers, the TLS settings, the web UI compiled in and the container's
// session hand-over.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "connectors/registry/registry.h"
#include "domain/files.h"
#include "lib/libc/crypt.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/httpserver.h"
#include "testing/rawclient.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A client of the running server's HTTPS listener.
struct ShellClient {
  vxsync::IoPool io{2};
  web::ClientOptions opts;
  std::string base;
  // The pool must run before the first request, so it is started here and not in Do. The base
  // carries no trailing slash: callers pass paths that begin with one.
  explicit ShellClient(const Site& s) {
    io.Start();
    opts = SiteClientOptions(s);
    base = util::Sprintf("https://127.0.0.1:%d", s.port);
  }
  // Sends one request and waits for its reply. A transport error is recorded as a non-fatal
  // failure and turned into a default-made response, so callers can read status, headers and body
  // without testing for a missing reply; their own checks then report what was being asked for.
  web::ClientResponse Do(std::string_view method, std::string_view path, webctx::Headers h = {},
                         std::string body = "") {
    // Only a request with a body gets the JSON type, and a type the caller set is kept: the SAML
    // test below sends a form this way. The test has to come before the body and the headers are
    // moved into the fetch.
    if (!body.empty() && !h.Has("Content-Type")) h.Set("Content-Type", "application/json");
    auto r = web::Fetch(io, method, base + std::string(path), opts, std::move(body), std::move(h));
    // The error is read only when the expectation fails, because the streamed message is not
    // evaluated otherwise; reading it on a good reply would be wrong.
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().Message();
    return r ? *r : web::ClientResponse{};
  }
  // Signs in over the REST API and returns the bearer token. The credentials go through the JSON
  // encoder, so quotes or backslashes in them need no care. The checks here do not end the test,
  // which is why several callers assert afterwards that the token is not empty.
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Do("POST", "/tavrin/v1/login", {},
                vxjson::MustEncode(vxjson::JSONValue(vxjson::JSONObject{{"username", vxjson::JSONValue(user)},
                                                                        {"password", vxjson::JSONValue(password)}})));
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o.AsString("token");
  }
};

// An absent header reads as the empty string, so this cannot tell absent from empty; the tests
// that need the difference ask headers.Has instead.
std::string Header(const web::ClientResponse& r, std::string_view name) {
  return std::string(r.headers.Get(name).value_or(""));
}

// Looks through each line of a repeated header for a substring, not for a whole list element:
// "Cookie" is found in "Accept-Encoding, Cookie" as well as on a line of its own.
bool HasValue(const web::ClientResponse& r, std::string_view name, std::string_view value) {
  for (auto line : r.headers.Values(name))
    if (line.find(value) != std::string_view::npos) return true;
  return false;
}

// An administrator the shell's own synchronisation creates (no password
// change pending).
void AddAdmin(const Site& s) {
  // The command takes a bcrypt hash, not the password. Cost 4 is the lowest bcrypt allows and
  // keeps the tests quick; Login later sends the plain password that belongs to this hash.
  auto h = libc::BcryptHash("Admin-pw-1", 4);
  ASSERT_TRUE(h);
  // The hash goes in on standard input, ended by a newline. Each test that needs this account
  // calls the helper before it starts its server, and after Site::Write where it changes the
  // configuration, since the command reads that file.
  auto r = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, *h + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
}

// The end of the server's log, for failure messages.
std::string Tail(const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); }

// The GraphQL endpoint behind the "/graph" session chain: the session's
// cookie (with the CSRF pair a browser sends) reaches the greeting, which
// names the user; without a session the request is refused.
TEST(WebShell, GraphQueriesNeedASessionAndGreetItsUser) {
  Site s;
  AddAdmin(s);
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ShellClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());
  // The first GET under the bearer token makes the server hand out the CSRF cookie, which a
  // session carried by a cookie needs for its POST requests.
  const std::string set_cookie =
      Header(c.Do("GET", "/tavrin/v1/info", {{"Authorization", "Bearer " + token}}), "Set-Cookie");
  // "csrftoken=" takes 10 characters and the token 32, so a cookie with attributes after them is
  // longer than 42. The check keeps the substr below within the string.
  ASSERT_GT(set_cookie.size(), 42u) << set_cookie;
  const std::string csrf = set_cookie.substr(10, 32);
  // What a browser would send: the session in a quoted cookie, and the CSRF token twice, as a
  // cookie and as a header with the same value. Without the header, or with another value in it, a
  // POST under the cookie is refused before it reaches its route.
  const webctx::Headers session{{"Cookie", "__Host-Authorization=\"Bearer " + token + "\"; csrftoken=" + csrf},
                                {"X-CSRFToken", csrf}};
  struct Case {
    std::string name;
    webctx::Headers headers;
    std::string body;
    int status;
    std::string reply;
  };
  // The reply is matched as a substring. The introspection row uses this to pick one field out of
  // the long list of the type's fields.
  const std::vector<Case> cases = {
      {"hello", session, R"({"query": "{ hello { message } }"})", 200, R"({"data":{"hello":{"message":"hello, admin"}}})"},
      {"echo", session, R"({"query": "mutation { echo(input: {name: \"x\"}) { message } }"})", 200,
       R"({"data":{"echo":{"message":"you entered: x"}}})"},
      {"no session", {}, R"({"query": "{ hello { message } }"})", 401, "No authorization header"},
      // The whole public schema is served, its YARA operations included.
      {"a YARA list", session, R"({"query": "{ yaraSources { count } }"})", 200,
       R"({"data":{"yaraSources":{"count":0}}})"},
      {"introspection", session,
       R"({"query": "{ __type(name: \"AppConnector\") { fields { name type { ofType { name } } } } }"})", 200,
       R"({"name":"readme","type":{"ofType":{"name":"UIMarkdown"}}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Do("POST", "/graph/query", k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(k.reply));
  }
  // Outside development mode OPTIONS "/query" has no route of its own.
  EXPECT_NE(c.Do("OPTIONS", "/graph/query", session).status, 204);

  // GraphQL over HTTP: a request error's status and the reply's type follow
  // the type the client accepts; other methods are told to POST.
  const std::string graphql_type = "application/graphql-response+json; charset=utf-8";
  struct Media {
    std::string name, accept, query;
    int status;
    std::string type;
  };
  const std::vector<Media> media = {
      {"a query, plain JSON", "application/json", "{ hello { message } }", 200, "application/json"},
      {"a query, the GraphQL type", "application/graphql-response+json", "{ hello { message } }", 200, graphql_type},
      {"a syntax error, plain JSON", "application/json", "{ hello ", 200, "application/json"},
      {"a syntax error, the GraphQL type", "application/graphql-response+json, application/json;q=0.9", "{ hello ",
       400, graphql_type},
      {"a validation error, any type", "*/*", "{ nope }", 200, "application/json"},
      {"a validation error, the GraphQL type", "application/graphql-response+json", "{ nope }", 400, graphql_type},
      {"neither type", "text/html", "{ hello { message } }", 406, "application/json"},
  };
  for (const auto& k : media) {
    SCOPED_TRACE(k.name);
    // A copy for each row, so that one row's Accept header does not carry over to the next.
    webctx::Headers h = session;
    h.Set("Accept", k.accept);
    std::string body = R"({"query":)";
    // The query is escaped as a JSON string and the object is closed in the call below: the
    // cut-off query "{ hello " is sent as {"query":"{ hello "}, so the JSON is valid and only the
    // GraphQL inside it is broken.
    vxjson::AppendJSONString(body, k.query);
    auto r = c.Do("POST", "/graph/query", h, body + "}");
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(Header(r, "Content-Type"), k.type);
    // Data is expected only for the complete query that was answered with 200. The second brace in
    // the prefix matters: the syntax error "{ hello " also gets 200 under plain JSON but does not
    // match it, and the 406 row matches the prefix but fails on the status. Both must show errors.
    EXPECT_THAT(r.body, HasSubstr(k.status == 200 && k.query.starts_with("{ hello {") ? "\"data\"" : "\"errors\""));
  }
  // The session carries the CSRF header too, so PUT and DELETE are not stopped by that check and
  // the 405 is the endpoint's own answer.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = c.Do(method, "/graph/query", session);
    EXPECT_EQ(r.status, 405) << r.body;
    EXPECT_EQ(Header(r, "Allow"), "POST");
    EXPECT_THAT(r.body, HasSubstr("\"errors\""));
  }
}

// The "data" of a GraphQL request with a bearer token, which must answer
// without errors.
vxjson::JSONObject GraphData(ShellClient& c, const std::string& token, std::string_view query,
                             std::string_view variables) {
  // The query is escaped, but the variables are pasted in as they are, so the caller must pass a
  // complete JSON value, "{}" when there are none.
  std::string body = R"({"query":)";
  vxjson::AppendJSONString(body, query);
  body += util::Sprintf(R"(,"variables":%s})", variables);
  // A bearer header in place of the cookie, so no CSRF token has to be sent along.
  auto r = c.Do("POST", "/graph/query", {{"Authorization", "Bearer " + token}}, body);
  EXPECT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  // The status alone proves little, since a GraphQL error can come with 200; the absence of
  // "errors" is what shows success.
  EXPECT_FALSE(o.Contains("errors")) << r.body;
  return o.AsObject("data");
}

// A Generic HTTP instance stored through the GraphQL endpoint with a token:
// every reply, the catalogue's included, shows the token masked; the store
// holds it sealed.
TEST(WebShell, ConnectorInstancesOverGraphQLShowTheirSecretsMasked) {
  Site s;
  AddAdmin(s);
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ShellClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());
  auto graph = [&](std::string_view query, std::string_view variables) {
    return GraphData(c, token, query, variables);
  };
  // One secret and two values that are not secret go in together: the token, the name of the
  // header that carries it, and a client header. The checks below expect only the first to be
  // masked.
  auto added = graph(
      "mutation($in: NewConnector!) { addConnector(input: $in) { id appConnectorID auth clientConfig } }",
      R"({"in":{"appConnectorID":"GenericHTTP-v1","name":"feed with a token",
          "config":{"client":{"sslSkipVerify":true,"headers":[{"name":"X-Trace","value":"t1"}]}},
          "auth":{"type":"TOKEN","authTokenHeader":"X-Api-Key","authToken":"tok-secret-1"}}})")
                   .AsObject("addConnector");
  const int64_t id = added.AsInt64("id");
  ASSERT_GT(id, 0);
  EXPECT_EQ(added.AsObject("auth").AsString("authToken"), "**REDACTED**");
  EXPECT_EQ(added.AsObject("auth").AsString("authTokenHeader"), "X-Api-Key");

  auto read = graph("query($id: ID!) { getConnector(id: $id) { name auth clientConfig } }",
                    util::Sprintf(R"({"id":%d})", id))
                  .AsObject("getConnector");
  EXPECT_EQ(read.AsString("name"), "feed with a token");
  EXPECT_EQ(read.AsObject("auth").AsString("authToken"), "**REDACTED**");
  // MustEncode ends its output with a newline, hence the one in the expected text.
  EXPECT_EQ(vxjson::MustEncode(read.AsObject("clientConfig").Get("headers")),
            "[{\"name\":\"X-Trace\",\"value\":\"t1\"}]\n");

  // The catalogue reaches the instances by another path than getConnector, so the masking is
  // checked there as well. On this fresh store the filter leaves just the connector type of the
  // instance added above.
  auto catalogue = graph(
      "query($q: AppConnectorQuery) { getAppConnectors(query: $q) { count appConnectors { connector { id logo { url } } "
      "instanceCount instances { auth } } } }",
      R"({"q":{"filter":{"hasInstances":true}}})")
                       .AsObject("getAppConnectors");
  // Fatal, because the next step takes the first element of the list.
  ASSERT_EQ(catalogue.AsInt64("count"), 1) << vxjson::MustEncode(catalogue);
  // Held by value, so that the entry does not depend on the array the call returned.
  const vxjson::JSONObject entry = *catalogue.AsArray("appConnectors")[0].object_if();
  EXPECT_EQ(entry.AsObject("connector").AsString("id"), "GenericHTTP-v1");
  EXPECT_FALSE(entry.AsObject("connector").AsObject("logo").AsString("url").empty());
  EXPECT_EQ(entry.AsArray("instances")[0].object_if()->AsObject("auth").AsString("authToken"), "**REDACTED**");
  // Unfiltered, the catalogue is every linked connector, each with its logo.
  auto all = graph("query { getAppConnectors { count appConnectors { connector { id logo { url } } } } }", "{}")
                 .AsObject("getAppConnectors");
  // The expected number comes from the registry linked into the test, so a new connector does not
  // need a change here.
  EXPECT_EQ(all.AsInt64("count"), static_cast<int64_t>(connectors::registry::Entries().size()));
  for (const vxjson::JSONValue& e : all.AsArray("appConnectors")) {
    const vxjson::JSONObject connector = e.object_if()->AsObject("connector");
    EXPECT_FALSE(connector.AsObject("logo").AsString("url").empty()) << connector.AsString("id");
  }
  // The server is stopped before the test opens the same store itself.
  EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());

  // At rest the token is sealed.
  auto db = OpenSiteStore(s);
  ASSERT_TRUE(db);
  std::string auth;
  {
    // The block ends the life of the result set before the database is closed below.
    auto rows = db->QueryRC("SELECT Auth FROM Connectors WHERE ID = ?", {id});
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Scan(auth));
  }
  EXPECT_EQ(auth.find("tok-secret-1"), std::string::npos) << auth;
  // The field's name has to be there in plain text. This shows that the column really holds the
  // auth document, so that the check above does not pass on an empty or unrelated value.
  EXPECT_NE(auth.find("authToken"), std::string::npos) << auth;
  db->Close();
}

// A changed instance's file sources are fetched again at once with the
// new settings: an instance added over the GraphQL endpoint feeds a stored
// source (fetched by nothing else: it has no period); changing a header
// through updateConnector makes the loopback peer see the new header, with
// the token that was sent back masked still the stored one.
TEST(WebShell, UpdatingAConnectorInstanceRefetchesItsSources) {
  Site s;
  auto connectors = vxjson::ParseWhole(R"({"connectors": {"allow-loopback-destinations": true}})");
  ASSERT_TRUE(connectors);
  s.extra.Set("sensors", *connectors);
  // The configuration has to be on disk before AddAdmin, whose command reads it, and before the
  // server starts.
  s.Write();
  AddAdmin(s);
  // The peer signs its own certificate, which is why the connector's settings below carry
  // sslSkipVerify.
  testing::CertKey peer_cert = testing::MakeSelfSignedCert(s.dir / "peer", "peer", "127.0.0.1");
  testing::HttpServer peer([](const testing::HttpRequest&) { return testing::HttpResponse{.body = "10.0.0.1\n"}; },
                           testing::HttpServerTls{peer_cert.cert, peer_cert.key, {}});
  // Used for both runs of the server; the test follows the refetch by waiting for lines of the
  // log.
  const std::vector<std::string> debug = {"TAVRIN_LOG_LEVEL=DEBUG"};

  auto& graph = GraphData;
  // Both values are filled in by the first run and outlive its block: the stored source and the
  // later update refer to the connector by them.
  int64_t id = 0;
  std::string tenant;
  {
    // The first of two runs exists only to add the connector through the API. It is stopped inside
    // the block so that the test can write to the store directly, and the second run then starts
    // with the source already there.
    Server srv(s, {}, debug);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    ShellClient c(s);
    const std::string token = c.Login("admin", "Admin-pw-1");
    auto added = graph(c, token, "mutation($in: NewConnector!) { addConnector(input: $in) { id tenantID } }",
                       R"({"in":{"appConnectorID":"GenericHTTP-v1","name":"refetched feed",
                           "config":{"client":{"sslSkipVerify":true,"maxRetries":0,
                                               "headers":[{"name":"X-Trace","value":"one"}]}},
                           "auth":{"type":"TOKEN","authTokenHeader":"X-Api-Key","authToken":"tok-secret-2"}}})")
                     .AsObject("addConnector");
    id = added.AsInt64("id");
    tenant = added.AsString("tenantID");
    ASSERT_GT(id, 0);
    EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());
  }
  int64_t source = 0;
  {
    auto db = OpenSiteStore(s);
    ASSERT_TRUE(db);
    domain::FileSource src;
    src.Alias = "refetched";
    src.Name = "refetched.dat";
    src.Type = "input";
    src.Enabled = true;
    src.ConnectorID = id;
    // The tenant is the one the server gave the connector, so the source and its connector belong
    // together.
    src.TenantID = tenant;
    src.CreatedBy = src.UpdatedBy = "tester";
    auto st = db->AddFileSource(src);
    ASSERT_TRUE(st) << st.error().Message();
    // AddFileSource sets the new row's ID in the object it was given, so it can be read only after
    // the call; the data row and the log line expected later both use it.
    source = src.ID;
    domain::FileSourceData data;
    data.FileSourceID = src.ID;
    auto url = vxjson::ParseWhole(util::Sprintf(R"({"fileUrl": "https://127.0.0.1:%d/list"})", peer.port()));
    ASSERT_TRUE(url);
    data.Data = *url;
    data.CreatedBy = data.UpdatedBy = "tester";
    st = db->AddFileSourceData(data);
    ASSERT_TRUE(st) << st.error().Message();
    db->Close();
  }
  Server srv(s, {}, debug);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ShellClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  auto read = graph(c, token, "query($id: ID!) { getConnector(id: $id) { auth } }", util::Sprintf(R"({"id":%d})", id))
                  .AsObject("getConnector");
  EXPECT_EQ(read.AsObject("auth").AsString("authToken"), "**REDACTED**");
  // The base of the whole test: as the peer has seen no request so far, the first one it records
  // below must come from the update.
  EXPECT_TRUE(peer.requests().empty());  // nothing fetched it yet
  // The same connector is sent back with one change, X-Trace from "one" to "two". The auth object
  // is the masked one just read, as an editing form would return it. The newline that MustEncode
  // adds after it is plain white space inside the JSON.
  graph(c, token, "mutation($in: UpdateConnector!) { updateConnector(input: $in) { id } }",
        util::Sprintf(R"({"in":{"id":%d,"appConnectorID":"GenericHTTP-v1","name":"refetched feed",
                        "config":{"client":{"sslSkipVerify":true,"maxRetries":0,
                                            "headers":[{"name":"X-Trace","value":"two"}]}},
                        "auth":%s}})",
                      id, vxjson::MustEncode(read.Get("auth"))));
  // The waits follow the order of the work: the update finds the connector's one source, the
  // source is queued, and the peer is called. A failure therefore shows at which step the chain
  // stopped.
  ASSERT_TRUE(srv.p.WaitForOutput(
      util::Sprintf("Triggering refetch for 1 file sources associated with connector %d", id), 60s))
      << Tail(srv.p.Stderr());
  ASSERT_TRUE(srv.p.WaitForOutput(util::Sprintf("Queued refetch for file source %d (refetched)", source), 60s))
      << Tail(srv.p.Stderr());
  // The log line tells only that the fetch was queued, so the request itself has to be waited for.
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return !peer.requests().empty(); })) << Tail(srv.p.Stderr());
  const testing::HttpRequest got = peer.requests().front();
  EXPECT_EQ(got.Header("X-Trace"), "two");
  // Had the mask been stored in place of the secret, this would read "Bearer **REDACTED**".
  EXPECT_EQ(got.Header("X-Api-Key"), "Bearer tok-secret-2");  // the form's default scheme
  EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());
}

// One server answers the whole series. The parts are in order: the token from the login serves
// throughout, and the CSRF cookie taken from one reply is used for the POST requests after it.
TEST(WebShell, GroupsCSRFRequestIDAndHeaders) {
  Site s;
  AddAdmin(s);
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ShellClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());
  const webctx::Headers bearer{{"Authorization", "Bearer " + token}};

  // The groups' authorization check, and paths no route matches.
  struct Case {
    std::string name, method, path;
    webctx::Headers headers;
    int status;
    std::string body;
  };
  // A cookie that holds only the prefix, or a token with a blank in it, counts as no credentials
  // and gets the same message as a request without any. For unknown paths inside a group the
  // authorization check comes first: 401 without a session, and 404 only with one.
  const std::vector<Case> cases = {
      {"no credentials",
       "GET",
       "/tavrin/v1/sensor/catalog",
       {},
       401,
       "No authorization header was included in request"},
      {"a cookie of the prefix alone",
       "GET",
       "/tavrin/v1/sensor/catalog",
       {{"Cookie", "__Host-Authorization=\"Bearer \""}},
       401,
       "No authorization header was included in request"},
      {"a cookie token with a blank",
       "GET",
       "/tavrin/v1/sensor/catalog",
       {{"Cookie", "__Host-Authorization=\"Bearer ab cd\""}},
       401,
       "No authorization header was included in request"},
      {"an unknown API path with a session", "GET", "/tavrin/v1/no/such/route", bearer, 404, "\"message\""},
      {"an unknown API path without", "GET", "/tavrin/v1/no/such/route", {}, 401, "No authorization header"},
      {"an unknown graph path with a session", "GET", "/graph/no/such/route", bearer, 404, "\"message\""},
      {"an unknown graph path without", "GET", "/graph/no/such/route", {}, 401, "No authorization header"},
      {"public settings", "GET", "/tavrin/v1/settings/public", {}, 200, "banner_title"},
      {"a route of the REST API", "GET", "/tavrin/v1/info", bearer, 200, "vantrel-cloud-env"},
      {"a route of user management", "GET", "/tavrin/v1/users", bearer, 200, "\"username\":\"admin\""},
      {"user management without credentials", "GET", "/tavrin/v1/users", {}, 401, "No authorization header"},
      // Outside the groups: reached with no credentials at all, answered by
      // the OAuth2 server (no form body).
      {"the OAuth2 token route", "POST", "/tavrin/v1/oauth2/token", {}, 400, "\"error\":\"invalid_request\""},
      // Parts not built yet: their routes are absent, not stubbed.
      {"a route of the file manager", "GET", "/tavrin/v1/filemgr/files/1/info", bearer, 404,
       "File Manager File: not found"},
      {"the notification routes", "GET", "/tavrin/v1/notifications", bearer, 200, "["},
      {"the GraphQL endpoint without a body", "POST", "/graph/query", bearer, 400, "transport not supported"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Do(k.method, k.path, k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(k.body));
    // None of these paths may fall through to the web UI, which answers other unknown paths with
    // its page and status 200; an API client would take that for success.
    EXPECT_THAT(r.body, Not(HasSubstr("Vantrel Tavrin</title>")));
  }

  // Outside container mode there is no session hand-over.
  auto handover = c.Do("POST", "/session", {{"X-Session-Broker-Token", std::string(40, 'q')}}, "{}");
  // Either status shows that no handler took the POST; which of them it is does not matter here.
  EXPECT_TRUE(handover.status == 404 || handover.status == 405) << handover.status;

  // CSRF by real requests: a GET under a session hands out the cookie;
  // replies without one (a public route, a refusal, liveness, the UI) do
  // not.
  auto bare = c.Do("GET", "/tavrin/v1/info", bearer);
  const std::string set_cookie = Header(bare, "Set-Cookie");
  // The pattern must match the whole value, so an added attribute would fail it. There is no
  // HttpOnly, as a script in the page has to read the token to copy it into the header. Expires
  // depends on the clock and is left open, while Max-Age is fixed at one hour.
  EXPECT_THAT(set_cookie,
              MatchesRegex("csrftoken=[A-Za-z]{32}; Path=/; Expires=[^;]+ GMT; Max-Age=3600; Secure; SameSite=Strict"));
  EXPECT_TRUE(HasValue(bare, "Vary", "Cookie"));
  // The same info route that gave the cookie above is asked here without credentials, and the
  // login has a wrong password, so none of these requests has or starts a session.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tavrin/v1/settings/public"}, {"GET", "/tavrin/v1/info"}, {"GET", "/ping"},
           {"GET", "/"}, {"GET", "/tavrin/v1/no/such/route"}, {"POST", "/tavrin/v1/login"}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = c.Do(method, path, {}, method == "POST" ? R"({"username": "admin", "password": "wrong"})" : "");
    EXPECT_FALSE(HasValue(r, "Set-Cookie", "csrftoken=")) << r.status;
  }
  const std::string csrf = set_cookie.substr(10, 32);
  // Another token of the same form: the first letter changed.
  const std::string other = (csrf[0] == 'x' ? "y" : "x") + csrf.substr(1);
  const std::string cookies = "__Host-Authorization=\"Bearer " + token + "\"; csrftoken=" + csrf;
  const std::string login_body = R"({"username": "admin", "password": "Admin-pw-1"})";
  // The check applies when the session comes in a cookie: a missing header is 400, a different
  // token 403. A request with only a bearer token passes without a CSRF token, whatever its
  // User-Agent. The PUT row shows that the SAML path is not exempt for every method.
  const std::vector<Case> posts = {
      {"both cookies, no header",
       "POST",
       "/tavrin/v1/login",
       {{"Cookie", cookies}},
       400,
       "missing csrf token in request header"},
      {"both cookies, a wrong header",
       "POST",
       "/tavrin/v1/login",
       {{"Cookie", cookies}, {"X-CSRFToken", other}},
       403,
       "invalid csrf token"},
      {"both cookies, the same token",
       "POST",
       "/tavrin/v1/login",
       {{"Cookie", cookies}, {"X-CSRFToken", csrf}},
       200,
       "token"},
      {"bearer only, a browser's agent",
       "POST",
       "/tavrin/v1/login",
       {{"Authorization", "Bearer " + token}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}},
       200,
       "token"},
      {"PUT on the SAML path", "PUT", "/saml/acs", {{"Cookie", cookies}}, 400, "missing csrf token in request header"},
  };
  for (const auto& k : posts) {
    SCOPED_TRACE(k.name);
    auto r = c.Do(k.method, k.path, k.headers, login_body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(k.body));
  }
  // The POST of an identity provider cannot carry the token, so it must get past the CSRF check.
  // The response sent is not a real one, so the status is left open and only the reason for a
  // refusal is checked.
  auto acs = c.Do("POST", "/saml/acs", {{"Cookie", cookies}, {"Content-Type", "application/x-www-form-urlencoded"}},
                  "SAMLResponse=x");
  EXPECT_THAT(acs.body, Not(HasSubstr("csrf")));

  // Request ids.
  EXPECT_EQ(Header(c.Do("GET", "/ping", {{"X-Request-Id", "from-the-client-7"}}), "X-Request-Id"), "from-the-client-7");
  // Without an id from the client the server makes one of 32 letters; the id sent above came back
  // unchanged.
  EXPECT_THAT(Header(c.Do("GET", "/ping"), "X-Request-Id"), MatchesRegex("[A-Za-z]{32}"));

  // The production set over HTTPS.
  auto h = c.Do("GET", "/ping");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Cache-Control", "no-cache, no-store, max-age=0"},
      {"Expires", "0"},
      {"X-Tavrin-API-Compatibility", "max=1;min=1"},
      {"X-XSS-Protection", "0"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; font-src 'self' data:; img-src 'self' data:; style-src 'self' 'unsafe-inline' data:; "
       "script-src 'self'; object-src 'none'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Strict-Transport-Security", "max-age=16070400; includeSubDomains"}};
  for (const auto& [name, value] : want) EXPECT_EQ(Header(h, name), value) << name;
  // These two headers belong to development mode, whose test further down expects them.
  EXPECT_FALSE(h.headers.Has("X-Development-Mode"));
  EXPECT_FALSE(h.headers.Has("Access-Control-Allow-Origin"));

  // Compression of a JSON reply: the coding's letter case counts; the
  // documentation paths are never compressed.
  auto gz = c.Do("GET", "/tavrin/v1/settings/public", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(Header(gz, "Content-Encoding"), "gzip");
  // The length may be left out, but if it is sent it must count the compressed bytes. The length
  // of the plain text would leave the client waiting for bytes that never come.
  EXPECT_FALSE(gz.headers.Has("Content-Length") && Header(gz, "Content-Length") != std::to_string(gz.body.size()));
  // The body is still compressed when it gets here, so it is unpacked before its content is
  // checked.
  EXPECT_THAT(testing::Gunzip(gz.body), HasSubstr("banner_title"));
  EXPECT_TRUE(HasValue(gz, "Vary", "Accept-Encoding"));
  auto caps = c.Do("GET", "/tavrin/v1/settings/public", {{"Accept-Encoding", "GZIP"}});
  EXPECT_FALSE(caps.headers.Has("Content-Encoding"));
  EXPECT_THAT(caps.body, HasSubstr("banner_title"));
  auto swagger =
      c.Do("GET", "/tavrin/v1/swagger/index.html", {{"Accept-Encoding", "gzip"}, {"Authorization", "Bearer " + token}});
  EXPECT_FALSE(swagger.headers.Has("Content-Encoding"));
  EXPECT_FALSE(HasValue(swagger, "Vary", "Accept-Encoding"));

  EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());
}

TEST(WebShell, StaticUIAndEnvironmentScript) {
  Site s;
  // Header sets of the configuration: a removed default, a second spelling
  // beside a default, a replaced value.
  vxjson::JSONObject headers;
  ASSERT_TRUE(vxjson::Decode(R"({"all": {"X-XSS-Protection": [], "cache-control": ["private"]},
                                  "all-additional": {"Expires": ["-1"]}})",
                             headers));
  // Assigning to extra replaces all additional settings of the site, and they take effect only
  // once Write has put them in the file the server reads.
  s.extra = vxjson::JSONObject{{"http-headers", vxjson::JSONValue(headers)}};
  s.Write();
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ShellClient c(s);

  auto ping = c.Do("GET", "/ping");
  // Three effects of the configured sets: an empty list takes a default away, "all-additional"
  // puts "-1" in place of the default "0", and the lower-case "cache-control" does not replace
  // "Cache-Control", so both values are sent.
  EXPECT_FALSE(ping.headers.Has("X-XSS-Protection"));
  EXPECT_EQ(Header(ping, "Expires"), "-1");
  std::vector<std::string> cache;
  for (auto v : ping.headers.Values("Cache-Control")) cache.emplace_back(v);
  // Both lines have to be there, but their order is left open.
  EXPECT_THAT(cache, ::testing::UnorderedElementsAre("no-cache, no-store, max-age=0", "private"));

  auto root = c.Do("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(Header(root, "Content-Type"), "text/html");
  EXPECT_THAT(root.body, HasSubstr("<title>Vantrel Tavrin</title>"));
  // A path that names no file gets the page itself, so that the UI can be opened at any of its
  // addresses. "/INDEX.HTML" is such a path, while the exact "/index.html" is redirected to the
  // directory.
  EXPECT_EQ(c.Do("GET", "/sensors/7/overview").body, root.body);
  EXPECT_EQ(c.Do("GET", "/INDEX.HTML").body, root.body);
  auto index = c.Do("GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(Header(index, "Location"), "./");

  // The hashed script the page names.
  std::smatch m;
  // The script's name holds a hash, so it is read from the page and not written here; a rebuilt UI
  // does not break the test.
  ASSERT_TRUE(std::regex_search(root.body, m, std::regex("/assets/app\\.[0-9a-f]+\\.js"))) << root.body;
  const std::string script = m.str();
  auto js = c.Do("GET", script);
  EXPECT_EQ(js.status, 200);
  // A year in seconds, 365 * 24 * 3600 = 31536000. This long life suits a name that changes with
  // the content; the icon below has a fixed name and must not be stored.
  EXPECT_EQ(Header(js, "Cache-Control"), "max-age=31536000");
  const std::string etag = Header(js, "ETag");
  EXPECT_THAT(etag, MatchesRegex("\"[0-9a-z]+\""));
  // The tag is sent back as received, quotes included. A match must give 304 with no body, so the
  // client goes on using its copy.
  auto again = c.Do("GET", script, {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // A range inside the deflated entry, by curl.
  const std::string part = testing::Shell(util::Sprintf(
      "curl -s --cacert %s -r 20-59 https://127.0.0.1:%d%s -w '|%%{http_code}'", s.web.cert.string(), s.port, script));
  // A range counts both ends: 20-59 is 59 - 20 + 1 = 40 bytes, the same as substr(20, 40). Curl
  // adds "|206" after the body, and this status tells a real partial reply from the whole file.
  EXPECT_EQ(part, js.body.substr(20, 40) + "|206");

  auto icon = c.Do("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(Header(icon, "Cache-Control"), "no-cache, no-store, max-age=0");
  auto dir = c.Do("GET", "/assets/");
  EXPECT_EQ(dir.status, 200);
  // The directory answers, but without a list of the files in it.
  EXPECT_THAT(dir.body, Not(HasSubstr("app.")));

  auto env = c.Do("GET", "/vantrelVars/public.js");
  EXPECT_EQ(env.status, 200);
  EXPECT_EQ(Header(env, "Content-Type"), "application/javascript");
  // The guard keeps an object that another script has already set up; the public settings are then
  // added to it as one member.
  EXPECT_THAT(env.body, HasSubstr("if (typeof window.vantrelVars === 'undefined') {\n\twindow.vantrelVars = {}\n}\n"));
  EXPECT_THAT(env.body, HasSubstr("window.vantrelVars[\"public\"] = {\n  \""));
  EXPECT_THAT(env.body, HasSubstr("\"banner_title\": \"Default banner title\""));

  EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());
}

TEST(WebShell, DevelopmentModePlainHTTPAllowedAndNoCompression) {
  Site s;
  s.extra = vxjson::JSONObject{{"development-mode", vxjson::JSONValue(true)},
                               {"allow-insecure-web", vxjson::JSONValue(true)},
                               {"disable-web-ui", vxjson::JSONValue(true)},
                               {"log-level", vxjson::JSONValue("DEBUG")},
                               {"gzip-compression-disabled", vxjson::JSONValue(true)}};
  s.Write();
  // The web server's debug mode: every request logged.
  Server srv(s, {}, {"VANTREL_TAVRIN_LOG_MASK_DEBUG=EchoServerAndPorts"});
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ShellClient c(s);
  // Development mode relaxes the headers but not the authorization check.
  auto refused = c.Do("GET", "/tavrin/v1/sensor/catalog");
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr("No authorization header was included in request"));
  // A browser's preflight request, which carries no credentials and so has to be answered without
  // a session, though the GET on the same path was refused.
  auto options = c.Do("OPTIONS", "/tavrin/v1/sensor/catalog",
                      {{"Origin", "https://ui.example:8080"}, {"Access-Control-Request-Headers", "X-CSRFToken"}});
  EXPECT_EQ(options.status, 204) << options.body;
  // The caller's origin is repeated and not "*", because browsers reject the wildcard on requests
  // with credentials. As the reply then depends on the request's headers, Vary has to name them,
  // or a cache could give one origin's reply to another.
  EXPECT_EQ(Header(options, "Access-Control-Allow-Origin"), "https://ui.example:8080");
  EXPECT_EQ(Header(options, "Access-Control-Allow-Headers"), "X-CSRFToken");
  EXPECT_EQ(Header(options, "Access-Control-Allow-Credentials"), "true");
  for (auto v : {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"})
    EXPECT_TRUE(HasValue(options, "Vary", v)) << v;
  EXPECT_EQ(Header(options, "X-Development-Mode"), "1");
  EXPECT_FALSE(options.headers.Has("Content-Security-Policy"));
  // Plain HTTP allowed outside single-sensor mode: no HSTS, even over HTTPS.
  EXPECT_FALSE(options.headers.Has("Strict-Transport-Security"));
  // Compression switched off: nothing compressed, "Vary" without it.
  auto plain = c.Do("GET", "/tavrin/v1/settings/public", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  EXPECT_FALSE(HasValue(plain, "Vary", "Accept-Encoding"));
  // Without the web UI neither the page nor the environment script exists
  // (405: development mode's OPTIONS "/*" is the only route there).
  for (auto path : {"/", "/vantrelVars/public.js"}) {
    auto r = c.Do("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_THAT(r.body, Not(HasSubstr("Vantrel Tavrin"))) << path;
  }
  EXPECT_EQ(srv.Stop(), 0);
  // Read after the server has stopped, so that its log is complete.
  auto messages = LogMessages(srv.p.Stderr());
  EXPECT_THAT(messages,
              ::testing::Contains("development-mode: credentialed cross-origin requests are allowed from any origin"));
  // The client's port and the time taken differ in each run, so the pattern allows any number for
  // them.
  EXPECT_THAT(messages,
              ::testing::Contains(MatchesRegex("web: OPTIONS /tavrin/v1/sensor/catalog from 127.0.0.1:[0-9]+: "
                                               "204 in [0-9]+us")));
}

TEST(WebShell, SessionHandOverOfContainerMode) {
  Site s;
  const std::string broker(40, 'q');
  // The file ends in a newline but the header sent later does not, so the newline must not count
  // as part of the token.
  const auto token_file = s.dir.Write("broker.token", broker + "\n").string();
  ::chmod(token_file.c_str(), 0600);
  // The plain HTTP listener is there for the raw client below, which writes its request byte by
  // byte and speaks no TLS.
  s.extra = vxjson::JSONObject{
      {"container-mode", vxjson::JSONValue(true)},
      {"container-session-token-file", vxjson::JSONValue(token_file)},
      {"allow-insecure-web", vxjson::JSONValue(true)},
      {"insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.insecure_port))}};
  s.Write();
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.insecure_port, 30s)) << srv.p.Describe();

  // A caller without the broker's token is refused while its body has not
  // even begun to arrive.
  for (const std::string& proof : {std::string(), "X-Session-Broker-Token: " + std::string(40, 'r') + "\r\n"}) {
    testing::RawClient raw(s.insecure_port);
    ASSERT_TRUE(raw.ok());
    const auto start = std::chrono::steady_clock::now();
    // The request announces 100000 bytes but sends a single brace. A server that read the body
    // first would wait for the rest, so a prompt 403 shows that the token is checked before it.
    // The x-tok value is tried again at the end of the test.
    ASSERT_TRUE(raw.Send("POST /session HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + proof +
                         "x-tok: stolen-token-value\r\nContent-Length: 100000\r\n\r\n{"));
    const std::string head = raw.ReadHead();
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 403")) << head;
    // A wide limit, so that a slow machine passes while a server that waits for the body until a
    // timeout does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }

  ShellClient c(s);
  const webctx::Headers proved{{"X-Session-Broker-Token", broker}, {"Content-Type", "application/json"}};
  // With the right token the body is read, and only then can it be found not to be JSON: 400 here,
  // not 403.
  auto bad = c.Do("POST", "/session", proved, "not json at all");
  EXPECT_EQ(bad.status, 400) << bad.body;
  vxjson::JSONObject err;
  ASSERT_TRUE(vxjson::Decode(bad.body, err)) << bad.body;
  EXPECT_FALSE(err.AsString("error").empty());

  const std::string t = "container-session-" + std::string(32, 'T');
  auto h = proved;
  // Set on a copy, as the headers that prove the broker are constant. The session's token travels
  // in this header, and the JSON body describes its user.
  h.Set("x-tok", t);
  auto made = c.Do("POST", "/session", h,
                   R"({"id": "u-1", "username": "operator", "tenant_id": "ALL", "available_tenants": ["ALL"],
                       "PermissionActions": "", "GlobalPermissionLevel": "admin", "hasPassed2FA": true,
                       "require_password_change": false})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, "");
  // The token handed over works as a bearer token at once, though nobody has signed in with a
  // password.
  EXPECT_EQ(c.Do("GET", "/tavrin/v1/info", {{"Authorization", "Bearer " + t}}).status, 200);
  // The token named in the refused requests must not have opened a session.
  EXPECT_EQ(c.Do("GET", "/tavrin/v1/info", {{"Authorization", "Bearer stolen-token-value"}}).status, 401);
  EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());
}

// Debian's Chromium, headless, loads the page the program serves from its
// compiled-in archive under the production policy.
TEST(WebShell, HeadlessChromiumLoadsTheUI) {
  TAVRIN_REQUIRE_PROGRAM("chromium");
  Site s;
  // These texts differ from the defaults, such as "Default banner title", so finding them in the
  // page proves that they came from this server's settings.
  s.extra = vxjson::JSONObject{
      {"default-server-settings",
       vxjson::JSONValue(vxjson::JSONObject{{"banner.enable", vxjson::JSONValue(true)},
                                            {"banner_title", vxjson::JSONValue("Authorised use only")},
                                            {"banner_text", vxjson::JSONValue("Every session is recorded.")}})}};
  s.Write();
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string url = util::Sprintf("https://127.0.0.1:%d/", s.port);
  // Each call gets a profile directory of its own, so the two runs share no cache or lock. The
  // site's certificate is unknown to the browser, so certificate errors are ignored, and the time
  // limit ends a browser that hangs. Its log is joined to the output, which is where the checks
  // below look for policy violations.
  auto chromium = [&](const std::string& profile, const std::string& what) {
    // Without the background-networking switches Chromium keeps dialling
    // out; the sandbox refuses to start as root only.
    return testing::RunShell(util::Sprintf(
        "timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --ignore-certificate-errors %s --user-data-dir=%s "
        "--enable-logging=stderr --v=0 --window-size=1024,640 %s %s 2>&1",
        ::geteuid() == 0 ? "--no-sandbox" : "", (s.dir / profile).string(), what, url));
  };
  // The DOM is printed only after the time budget, so the script has run and its request for the
  // settings has been answered; an immediate dump would show the page as it was served.
  auto dom = chromium("profile-dom", "--virtual-time-budget=5000 --dump-dom");
  EXPECT_THAT(dom.output, HasSubstr("<title>Vantrel Tavrin</title>"));
  // The script ran (served by 'self') and read the public settings.
  EXPECT_THAT(dom.output, HasSubstr("Public settings read from the server."));
  EXPECT_THAT(dom.output, HasSubstr("Authorised use only"));
  EXPECT_THAT(dom.output, HasSubstr("Every session is recorded."));
  // Chromium reports what the policy blocks on its console, with wordings such as these two, so
  // their absence means that the page keeps to the policy.
  EXPECT_THAT(dom.output, Not(HasSubstr("Content Security Policy")));
  EXPECT_THAT(dom.output, Not(HasSubstr("Refused to")));

  const auto png = (s.dir / "ui.png").string();
  auto shot = chromium("profile-shot", "--virtual-time-budget=5000 --screenshot=" + png);
  ASSERT_TRUE(fs::exists(png)) << shot.output;
  // Only a lower limit on the size, to catch an empty or broken file; the picture's content is not
  // compared.
  EXPECT_GT(fs::file_size(png), 5000u);
  EXPECT_THAT(shot.output, Not(HasSubstr("Content Security Policy")));
  // With this variable set, the picture is copied to the path it names, since the original lies in
  // the site's own directory.
  if (const char* keep = std::getenv("TAVRIN_KEEP_SCREENSHOT"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
  EXPECT_EQ(srv.Stop(), 0) << Tail(srv.p.Stderr());
}

TEST(WebShell, TLSSettingsOfTheMainListener) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  Site s;
  // An RSA key pair, so that the ECDHE-RSA suites can be chosen (the test
  // certificates are ECDSA).
  const auto rsa_cert = (s.dir / "tls/rsa.pem").string(), rsa_key = (s.dir / "tls/rsa.key").string();
  // The key is written without a passphrase, as the server has to load it unattended.
  auto made = testing::RunShell(
      util::Sprintf("openssl req -x509 -newkey rsa:2048 -nodes -keyout %s -out %s -subj /CN=localhost -days 2 2>&1",
                    rsa_key, rsa_cert));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ::chmod(rsa_key.c_str(), 0600);
  // Both paths are replaced together, as the key has to belong to the certificate; the last part
  // of this test breaks just that rule.
  s.extra = vxjson::JSONObject{{"ssl-certificate-path", vxjson::JSONValue(rsa_cert)},
                               {"ssl-key-path", vxjson::JSONValue(rsa_key)}};
  s.Write();
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  struct Case {
    std::string name, options;
    bool accepted;
  };
  // The row with RSA key exchange needs the RSA certificate as well: with an ECDSA one the
  // handshake would fail anyway and would say nothing about which suites the server allows.
  const std::vector<Case> cases = {
      {"TLS 1.1", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false},
      {"TLS 1.2, RSA key exchange only", "-tls1_2 -cipher AES256-GCM-SHA384:@SECLEVEL=0", false},
      {"TLS 1.2, ECDHE-RSA AES-128-GCM", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"TLS 1.3", "-tls1_3", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // OpenSSL's own security level would refuse TLS 1.1 and plain RSA
    // suites before they reached the server; level 0 lets the client offer
    // them.
    auto r = testing::RunShell(util::Sprintf(
        "openssl s_client -connect 127.0.0.1:%d -servername localhost %s </dev/null 2>&1", s.port, k.options));
    // Both conditions are needed. After a failed handshake OpenSSL still prints "New, (NONE),
    // Cipher is (NONE)", so "New, " alone would count it as accepted; when the output has neither
    // text, as after a failed connection, the second condition makes it a refusal.
    const bool handshake =
        r.output.find("Cipher is (NONE)") == std::string::npos && r.output.find("New, ") != std::string::npos;
    EXPECT_EQ(handshake, k.accepted) << r.output;
  }
  EXPECT_EQ(srv.Stop(), 0);

  // A key that does not belong to the certificate stops start-up at once.
  Site bad;
  auto other = testing::MakeSelfSignedCert(bad.dir / "other", "other");
  // Only the key is replaced. The certificate stays the site's own, so each file is valid by
  // itself and only the pair does not match.
  bad.extra = vxjson::JSONObject{{"ssl-key-path", vxjson::JSONValue(other.key.string())}};
  bad.Write();
  // Run as a plain command and not through Server, because the process is expected to end by
  // itself; its exit status and error output are the result.
  auto out = bad.Cmd({"service-process-exec"});
  EXPECT_EQ(out.status, 1);
  // The message has to name both files, so that an administrator can see which pair was tried. The
  // cause that follows the last colon is left open.
  EXPECT_THAT(out.err, HasSubstr(util::Sprintf("Failed to construct web server TLS config (cert: %v, key: %v): ",
                                               bad.web.cert.string(), other.key.string())));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
