/*
 * Drives the GraphQL endpoint over real HTTP on a loopback port and checks what a client sees:
 * replies, statuses, headers, introspection and the request bounds. Each fixture test first calls
 * Start, which mounts a handler, runs the server and records its origin. Do then sends one request
 * over a fresh connection, and Query wraps a GraphQL text as a JSON POST and keeps just the
 * reply's body. One test leaves the server out and compares the operations without a resolver with
 * a fixed list. Another passes Start its own handler, so that a connector description travels
 * through the framework's types.
 */
#include "sensorgraph/endpoint.h"

#include <gtest/gtest.h>

#include "connectors/registry/registry.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::sensorgraph {
namespace {

namespace gql = graphql;

// The endpoint on "/graph" of a loopback server, as the shell mounts it
// (here without the session chain: no session, no user name).
class Endpoint : public ::testing::Test {
 protected:
  // Without a handler the default endpoint is built. The assertions in here end only this
  // function, not the test that called it, so callers wrap the call in ASSERT_NO_FATAL_FAILURE;
  // otherwise a test would go on with an empty origin_.
  void Start(bool development_mode, std::shared_ptr<gql::http::Handler> handler = nullptr) {
    if (!handler) {
      auto h = NewEndpoint();
      ASSERT_TRUE(h) << h.error().Message();
      handler = *h;
    }
    Handle(app_.NewGroup("/graph"), handler, development_mode);
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    // Port 0 lets the system pick a free port, so that parallel runs don't collide; the real one
    // is read back through Port().
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    origin_ = "http://127.0.0.1:" + std::to_string(l->Port());
  }
  // The server goes first, while the pool it was built on still runs; only then is the pool
  // stopped and its threads joined.
  void TearDown() override {
    server_.reset();
    io_.Stop();
    io_.Join();
  }
  // Failures here are recorded but don't stop the test: the caller gets a default response, and
  // its own checks then fail on that. The JSON content type is set only when there is a body, so
  // bare OPTIONS or GET requests go out without one.
  web::ClientResponse Do(std::string method, std::string body = "") {
    auto conn = web::ClientConn::Dial(io_, origin_, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(conn);
    if (!conn) return {};
    web::ClientRequest req{.method = std::move(method), .target = "/graph/query", .body = std::move(body)};
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = (*conn)->Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : web::ClientResponse{};
  }
  std::string Query(std::string_view query) {
    std::string body = R"({"query":)";
    // AppendJSONString adds the surrounding quotes as well as the escapes, so a query that
    // contains quotes needs no care from the caller: { a } becomes {"query":"{ a }"}.
    vxjson::AppendJSONString(body, query);
    body += "}";
    return Do("POST", body).body;
  }

  // The app and the pool are declared before the server, so they are destroyed after it even if
  // TearDown has not run.
  web::App app_;
  vxsync::IoPool io_{2};
  std::unique_ptr<web::Server> server_;
  std::string origin_;
};

TEST_F(Endpoint, HelloEchoAndTheSchemaTexts) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  struct Case {
    std::string name, body, reply;
  };
  // The replies are fragments searched for in the body, not whole bodies. The case without input
  // is an error reply, yet it still expects status 200, since the failure is reported inside the
  // GraphQL answer.
  const std::vector<Case> cases = {
      {"hello without a user", R"({"query":"{ hello { message } }"})", R"({"data":{"hello":{"message":"hello"}}})"},
      {"echo", R"({"query":"mutation { echo(input: {name: \"x\"}) { message } }"})",
       R"({"data":{"echo":{"message":"you entered: x"}}})"},
      {"echo of an empty name", R"({"query":"mutation { echo(input: {name: \"\"}) { message } }"})",
       R"({"data":{"echo":{"message":"you entered: "}}})"},
      {"echo without input", R"({"query":"mutation { echo { message } }"})", R"("message":"echo needs its input")"},
      {"descriptions", R"({"query":"{ __type(name: \"Query\") { fields { description } } }"})",
       "Greets the caller by user name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.reply), std::string::npos) << r.body;
  }
  // Outside development mode Handle adds no OPTIONS route, so whatever the router answers, it must
  // not be the 204.
  EXPECT_NE(Do("OPTIONS").status, 204);
}

TEST_F(Endpoint, OptionsAnswersOnlyInDevelopmentMode) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  auto r = Do("OPTIONS");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
}

// Only POST carries requests; the other methods are told so, in GraphQL's
// error form.
TEST_F(Endpoint, OtherMethodsAreToldToPost) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // Handle registers no HEAD route of its own, yet HEAD is held to the same 405 and Allow header
  // as the methods it lists.
  for (const char* method : {"GET", "HEAD", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = Do(method);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.Get("Allow").value_or(""), "POST");
    // A reply to HEAD carries no body, so only its status and headers can be checked.
    if (std::string_view(method) != "HEAD") {
      EXPECT_NE(r.body.find(R"({"errors":[{"message":)"), std::string::npos) << r.body;
    }
  }
  EXPECT_NE(Do("OPTIONS").status, 204);
}

// What clients read of the served schema: every text is in it, with the
// descriptions the texts carry and the framework's readme as a component.
TEST_F(Endpoint, IntrospectionShowsTheWholeSchema) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // A required field's type is a NON_NULL wrapper without a name of its own, so the query has to
  // ask for ofType to reach UIMarkdown.
  const std::string readme = Query(
      R"({ __type(name: "AppConnector") { description fields { name type { kind ofType { name } } } } })");
  EXPECT_NE(readme.find(R"({"name":"readme","type":{"kind":"NON_NULL","ofType":{"name":"UIMarkdown"}}})"),
            std::string::npos)
      << readme;
  EXPECT_NE(readme.find("A connector's self-description"), std::string::npos) << readme;

  struct Case {
    std::string type, description;
  };
  // Each text is only a piece of the type's description, so the rest of the wording may change
  // without breaking the case.
  const std::vector<Case> cases = {
      {"AuthConfig", "The authentication of one connector instance"},
      {"TransportConfigInput", "The network transport of a connector's calls"},
      {"UIMarkdown", "A Markdown text shown in the web UI."},
      {"UIDynamicFieldSet", "A group of form fields"},
      {"PageInfo", "Where a page of a list stands."},
      {"Int64CopyParams", "What to copy"},
      {"SensorPolicy", "A sensor policy"},
      {"AppConnectorWithInstances", "One app connector with the instances"},
      {"GraphConnector", "A stored connector instance"},
      {"FileSource", "One named file that the server delivers"},
      {"YaraRuleset", "A group of YARA sources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string r = Query(util::Sprintf(R"({ __type(name: "%s") { name description } })", c.type));
    EXPECT_NE(r.find(c.description), std::string::npos) << r;
  }
  // The cases above look at the descriptions of types; this one makes sure that those of fields
  // are served too.
  const std::string field = Query(R"({ __type(name: "YaraSource") { fields { name description } } })");
  EXPECT_NE(field.find("A logical grouping mechanism for yara rule files"), std::string::npos) << field;
}

// The operations whose resolvers have not been bound yet. Each area that
// binds its resolvers takes its operations off this list; a schema text
// that gains an operation without one puts it on.
TEST(PublicSchema, OperationsNotBoundYet) {
  auto s = BuildPublicSchema();
  ASSERT_TRUE(s) << s.error().Message();
  gql::Resolvers r;
  // Only these two binders run, so an operation that any other binder provides counts as unbound
  // here.
  for (Binder bind : {BindRoot, BindForms}) bind(r, PublicRoot{});
  const std::vector<std::string> want = {
      "Query.getAppConnectors", "Query.getAppConnector", "Query.getConnector", "Query.getConnectors",
      "Query.countConnectors", "Query.checkConnectorInUse", "Query.fileSource", "Query.fileSources",
      "Query.fileSourceRefetch", "Query.supportedResources", "Query.fileSourceData", "Query.fileCollection",
      "Query.fileCollections", "Query.yaraSource", "Query.yaraSources", "Query.yaraRuleset", "Query.yaraRulesets",
      "Query.yaraRulesetStatusHistory", "Mutation.addConnector", "Mutation.updateConnector",
      "Mutation.deleteConnectors", "Mutation.createFileSource", "Mutation.updateFileSource",
      "Mutation.deleteFileSources", "Mutation.createFileSourceData", "Mutation.updateFileSourceData",
      "Mutation.deleteFileSourceData", "Mutation.createFileCollection", "Mutation.updateFileCollection",
      "Mutation.deleteFileCollections", "Mutation.associateFileCollectionToSources",
      "Mutation.unassociateFileCollectionFromSources", "Mutation.associateFileSourceToFileCollections",
      "Mutation.unassociateFileSourceToFileCollections", "Mutation.createYaraSource", "Mutation.updateYaraSource",
      "Mutation.deleteYaraSources", "Mutation.validateYaraFile", "Mutation.reprocessYaraSource",
      "Mutation.createYaraRuleset", "Mutation.copyYaraRuleset", "Mutation.updateYaraRuleset",
      "Mutation.deleteYaraRulesets", "Mutation.associateYaraRulesetToSources",
      "Mutation.unassociateYaraRulesetFromSources", "Mutation.reprocessYaraRuleset",
  };
  // The vectors are compared element by element, so the order counts as well as the names: an
  // operation put in the wrong place fails the test.
  EXPECT_EQ(UnboundOperations(**s, r), want);
}

TEST_F(Endpoint, UnboundOperationsAnswerNotImplemented) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  struct Case {
    std::string query, message;
  };
  // The message names the operation twice, first with a capital and then as the schema spells it.
  // The last case mixes a number and a string among the ids, and both must get past argument
  // checking to reach this answer.
  const std::vector<Case> cases = {
      {"{ fileSources { count } }", "not implemented: FileSources - fileSources"},
      {"mutation { deleteYaraSources(ids: [1]) { message } }", "not implemented: DeleteYaraSources - deleteYaraSources"},
      {"mutation { deleteYaraRulesets(ids: [1, \"2\"]) { message } }",
       "not implemented: DeleteYaraRulesets - deleteYaraRulesets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string r = Query(c.query);
    EXPECT_NE(r.find(c.message), std::string::npos) << r;
  }
}

// The bounds are the handler's: a query nested deeper than they allow, or
// with more fields, is refused before any resolver runs.
TEST_F(Endpoint, RequestsAreBounded) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // The nesting is fileSources and sources (2), eight pairs of collections and sources (16) and
  // the id (1): 19 levels against a max_depth of 15. Raising the limit to 19 or more means more
  // rounds in both loops, which must stay equal for the braces to match.
  std::string deep = "{ fileSources { sources { ";
  for (int i = 0; i < 8; ++i) deep += "collections { sources { ";
  deep += "id";
  for (int i = 0; i < 8; ++i) deep += " } }";
  deep += " } } }";
  auto r = Do("POST", [&] {
    std::string body = R"({"query":)";
    vxjson::AppendJSONString(body, deep);
    return body + "}";
  }());
  EXPECT_EQ(r.status, 200) << "a request error, in application/json";
  EXPECT_NE(r.body.find(util::Sprintf("exceeds the limit %d", kEndpointLimits.max_depth)), std::string::npos)
      << r.body;

  std::string wide = "{ ";
  // The loop runs to max_fields inclusive, so it writes 2001 hello fields for a limit of 2000.
  // Each has its own alias, h0 to h2000, because equal response names would be merged into one
  // field.
  for (int i = 0; i <= kEndpointLimits.max_fields; ++i) wide += util::Sprintf("h%d: hello { message } ", i);
  wide += "}";
  EXPECT_NE(Query(wide).find("more than the limit"), std::string::npos);
}

// A description as the catalogue will hand it over: the Generic HTTP
// connector's own, its readme a component and its validators and logo of
// their concrete types.
TEST_F(Endpoint, ConnectorDescriptionsResolveThroughTheFrameworkTypes) {
  const connectors::runs::ConnectorEntry* http = nullptr;
  for (const auto& e : connectors::registry::Entries())
    if (e.ID == "GenericHTTP-v1") http = &e;
  ASSERT_NE(http, nullptr);
  auto described = http->Description(connectors::ui::models::Context::Background());
  ASSERT_TRUE(described) << described.error().Message();
  // Encoding and parsing again turns the typed description into the plain JSON value that the
  // resolver below returns, so type resolution has nothing but the JSON to go by.
  auto json = vxjson::Parse(vxjson::MustEncode(*described));
  ASSERT_TRUE(json);

  auto s = BuildPublicSchema();
  ASSERT_TRUE(s) << s.error().Message();
  // The resolvers are assembled by hand because NewEndpoint has no parameter for an extra one. The
  // scalar serializers and BindForms have to be added here, as nothing else puts them into this
  // set.
  auto r = std::make_shared<gql::Resolvers>();
  gql::AddScalarSerializers(*r);
  BindForms(*r, PublicRoot{});
  r->Field("Query", "getAppConnector",
           [connector = *json](const gql::Resolved&, const vxjson::JSONObject&,
                               const gql::ResolveInfo&) -> gql::ResolveResult {
             vxjson::JSONObject o = vxjson::JSONObject::New();
             o.Set("connector", connector);
             return gql::Resolved(vxjson::JSONValue(std::move(o)));
           });
  ASSERT_NO_FATAL_FAILURE(Start(false, std::make_shared<gql::http::Handler>(*s, r, EndpointOptions())));

  // The __typename fields show which concrete type was chosen for the logo and for each validator;
  // protocols can be selected only inside the fragment on UIURLValidator.
  const std::string reply = Query(R"({ getAppConnector(id: "GenericHTTP-v1") { connector {
      id readme { id markdown } logo { __typename url }
      capabilities { fieldSets { fields { fieldName
        validators { __typename message ... on UIURLValidator { protocols } } } } } } } })");
  EXPECT_EQ(reply.find("\"errors\""), std::string::npos) << reply;
  std::string markdown;
  // The expected readme is escaped with the same function that builds the requests, so line breaks
  // and quotes in the Markdown compare equal to the reply's JSON.
  vxjson::AppendJSONString(markdown, described->Readme);
  EXPECT_NE(reply.find(R"("readme":{"id":"","markdown":)" + markdown + "}"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("logo":{"__typename":"UIImage")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("__typename":"UIURLValidator")"), std::string::npos) << reply;
}

}  // namespace
}  // namespace tavrin::sensorgraph
