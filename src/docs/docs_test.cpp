/*
 * Checks the documentation from the operation rows to the served reply. Most tests build a
 * template with BuildTemplate, wrap it in a Provider and decode the filled text through Document,
 * so they also prove that the text is valid JSON. Where the order of members matters the raw text
 * is searched instead, since the decoded object does not keep it. TagForPath and DefaultStatuses
 * are tested directly with small tables, and the last test sends requests through a router to
 * PageHandler, with results that depend on whether the page is compiled in.
 */
#include "docs/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "web/router.h"

namespace tavrin::docs {
namespace {

using ::testing::ElementsAre;
using webctx::testsupport::MemoryContext;

// The rows are chosen for their clashes: the fifth repeats the method and path of the first under
// another ID, and the two "httpForward" rows share an ID across two methods. The users row brings
// its own tag and statuses, the diagnostic row its own media type. Changing a row changes what the
// tests below expect.
const std::vector<Operation> kOperations = {
    {"GET", "/tavrin/v1/sensor/catalog/:uid", "getSensorCatalogInstance", "", {}},
    {"PUT", "/tavrin/v1/sensor/catalog/:uid", "updateSensorCatalogInstance", "", {}},
    {"GET", "/tavrin/v1/sensor/instance/*", "httpForward", "", {}},
    {"PUT", "/tavrin/v1/sensor/instance/*", "httpForward", "", {}},
    {"GET", "/tavrin/v1/sensor/catalog/:uid", "duplicateRow", "", {}},
    {"GET", "/tavrin/v1/users", "getUsers", "user", {200, 401}},
    {"GET", "/tavrin/v1/diagnostic", "getDiagnostic", "", {200, 500}, {"application/gzip"}},
};

// A value that is not a string gives an empty text, so a wrong type shows up as a failed
// comparison and not as a null dereference.
std::string Text(const vxjson::JSONValue& v) { return v.string_if() ? *v.string_if() : std::string(); }

// A text that does not decode fails the calling test and is printed whole, but the test goes on
// with whatever `doc` holds, because EXPECT does not stop it.
vxjson::JSONObject Document(const Provider& p) {
  vxjson::JSONObject doc;
  EXPECT_TRUE(vxjson::Decode(p.ReadDoc(), doc)) << p.ReadDoc();
  return doc;
}

// Uses the default SwaggerInfo, so the expected values are that struct's initial ones, and both
// the host and the base path are empty.
TEST(ReadDoc, FillsTheInformationIntoTheTemplateInItsOrder) {
  Provider p(BuildTemplate(kOperations));
  const std::string text = p.ReadDoc();
  auto doc = Document(p);
  EXPECT_EQ(doc.AsString("swagger"), "2.0");
  EXPECT_EQ(doc.AsObject("info").AsString("title"), "Tavrin REST API");
  EXPECT_EQ(doc.AsObject("info").AsString("version"), "1.0");
  EXPECT_EQ(doc.AsObject("info").AsString("description"), "Vantrel Tavrin management");
  EXPECT_TRUE(doc.AsArray("schemes").empty());
  // Empty, they are left out: the serving host and "/".
  EXPECT_FALSE(doc.Contains("host"));
  EXPECT_FALSE(doc.Contains("basePath"));
  EXPECT_EQ(doc.AsObject("securityDefinitions").AsObject("BasicAuth").AsString("type"), "basic");
  EXPECT_EQ(doc.AsObject("x-extension-openapi").AsString("example"), "value on a json format");
  // The members in the document's own order, whatever the JSON model sorts.
  size_t at = 0;
  // Each search starts where the previous key was found, so a key that stands earlier in the text
  // is missed and the test fails. ASSERT ends the test there, as `at` could not be moved on to a
  // valid position.
  for (std::string_view key : {"schemes", "swagger", "info", "paths", "definitions", "securityDefinitions",
                               "x-extension-openapi"}) {
    const size_t found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // ReadDoc must leave the stored template as it is; a fill that changed it in place could give
  // another text on the second read.
  EXPECT_EQ(p.ReadDoc(), text) << "the same document on every read";
}

// A raw line break inside a JSON string is invalid, so the description has to be escaped in the
// template. Decoding must give back exactly one line break: escaped twice, it would come back as a
// backslash and an "n".
TEST(ReadDoc, DescriptionLineBreaksAndSchemesStayValidJSON) {
  SwaggerInfo info;
  info.Description = "first line\nsecond line";
  info.Schemes = {"https", "http"};
  Provider p(BuildTemplate(kOperations), info);
  auto doc = Document(p);
  EXPECT_EQ(doc.AsObject("info").AsString("description"), "first line\nsecond line");
  ASSERT_EQ(doc.AsArray("schemes").size(), 2u);
  EXPECT_EQ(Text(doc.AsArray("schemes")[0]), "https");
}

TEST(ReadDoc, AHostAndABasePathTakeTheirPlaceInOrder) {
  struct Case {
    std::string host, base;
  };
  // Both set, only the host, only the base path: each member must come and go without the other,
  // and the commas around it must still leave valid JSON.
  for (const Case& k : std::vector<Case>{{"tavrin.example:8443", "/tavrin/v1"}, {"tavrin.example", ""}, {"", "/x"}}) {
    SCOPED_TRACE(k.host + " " + k.base);
    SwaggerInfo info;
    info.Host = k.host;
    info.BasePath = k.base;
    Provider p(BuildTemplate(kOperations), info);
    const std::string text = p.ReadDoc();
    auto doc = Document(p);
    EXPECT_EQ(doc.Contains("host"), !k.host.empty());
    EXPECT_EQ(doc.Contains("basePath"), !k.base.empty());
    // Reading a member that was left out gives an empty string, so the same comparison serves the
    // empty cases too.
    EXPECT_EQ(doc.AsString("host"), k.host);
    EXPECT_EQ(doc.AsString("basePath"), k.base);
    const size_t info_at = text.find("\"info\":"), paths_at = text.find("\"paths\":");
    for (const char* key : {"\"host\":", "\"basePath\":"}) {
      const size_t at = text.find(key);
      // A member left out has no position to check; the Contains checks above already cover its
      // absence.
      if (at != std::string::npos) {
        EXPECT_TRUE(at > info_at && at < paths_at) << key;
      }
    }
  }
}

// The templates are, in turn: an unknown name, a placeholder never closed, no placeholder at all,
// an "if" without its "end", an "end" without its "if", and one "if" inside another. The nested
// one is balanced and uses known names, yet it too comes back as it was, since nesting is not
// supported.
TEST(ReadDoc, ATemplateItCannotFillComesBackUnchanged) {
  for (std::string tmpl : {R"({"a": "{{.Unknown}}"})", R"({"a": "{{.Title"})", R"({"plain": true})",
                           R"({"a": "{{if .Host}}x"})", R"({"a": "x{{end}}"})",
                           R"({"a": "{{if .Host}}{{if .BasePath}}{{end}}{{end}}"})"}) {
    Provider p(tmpl);
    EXPECT_EQ(p.ReadDoc(), tmpl);
  }
  // Spaces inside the braces are accepted, so this one is filled and not returned unchanged.
  EXPECT_EQ(Provider(R"({"t": "{{ .Title }}"})").ReadDoc(), R"({"t": "Tavrin REST API"})");
}

TEST(BuildTemplate, PathsParametersAndUniqueOperationIDs) {
  auto doc = Document(Provider(BuildTemplate(kOperations)));
  const auto& paths = doc.AsObject("paths");
  ASSERT_TRUE(paths.Contains("/tavrin/v1/sensor/catalog/{uid}"));
  ASSERT_TRUE(paths.Contains("/tavrin/v1/sensor/instance/{path}"));
  const auto& catalog = paths.AsObject("/tavrin/v1/sensor/catalog/{uid}");
  EXPECT_EQ(catalog.AsObject("get").AsString("operationId"), "getSensorCatalogInstance")
      << "a second row of one method and path is left out";
  // The summary is made from the operation ID: split at its capitals, put in lower case and
  // started with a capital, so "getUsers" gives "Get users".
  EXPECT_EQ(catalog.AsObject("get").AsString("summary"), "Get sensor catalog instance");
  EXPECT_EQ(paths.AsObject("/tavrin/v1/users").AsObject("get").AsString("summary"), "Get users");
  const auto& param = catalog.AsObject("get").AsArray("parameters")[0];
  EXPECT_EQ(param.object_if()->AsString("name"), "uid");
  EXPECT_EQ(param.object_if()->AsString("in"), "path");
  EXPECT_TRUE(param.object_if()->AsBoolean("required"));
  // The GET of this path has only "uid" to describe; the PUT adds a body parameter after it,
  // although its row names no Request.
  EXPECT_EQ(catalog.AsObject("put").AsArray("parameters").size(), 2u) << "the path parameter and the body";
  const auto& proxy = paths.AsObject("/tavrin/v1/sensor/instance/{path}");
  EXPECT_EQ(proxy.AsObject("get").AsString("operationId"), "httpForward");
  // Operation IDs must be unique in a Swagger document. The first row keeps "httpForward"; the
  // second, under PUT, gets the method appended and becomes "httpForwardPut".
  EXPECT_EQ(proxy.AsObject("put").AsString("operationId"), "httpForwardPut");
  const auto& users = paths.AsObject("/tavrin/v1/users").AsObject("get");
  EXPECT_EQ(Text(users.AsArray("tags")[0]), "user");
  EXPECT_TRUE(users.AsObject("responses").Contains("401"));
  // The row lists 200 and 401 only, while the default set for a GET would hold 500 as well.
  EXPECT_FALSE(users.AsObject("responses").Contains("500")) << "a row's own statuses replace the default set";
  EXPECT_EQ(users.AsObject("responses").AsObject("401").AsObject("schema").AsString("$ref"),
            "#/definitions/httputil.ErrorResp");
  EXPECT_TRUE(doc.AsObject("definitions").Contains("httputil.ErrorResp"));

  // Media types: JSON unless a row names its own; JSON joins them for the
  // error records.
  auto produces = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& t : paths.AsObject(path).AsObject("get").AsArray("produces")) out.push_back(Text(t));
    return out;
  };
  EXPECT_THAT(produces("/tavrin/v1/users"), ElementsAre("application/json"));
  // The row names only "application/gzip"; its 500 reply is a JSON error record, so
  // "application/json" is added after it.
  EXPECT_THAT(produces("/tavrin/v1/diagnostic"), ElementsAre("application/gzip", "application/json"));
}

// Lies in an unnamed namespace inside tavrin::docs, yet its definition is called "docs.Widget":
// just the innermost named namespace and the type name. Renaming the struct or moving it changes
// the references expected below.
struct Widget {
  std::string name;
  int64_t id = 0;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("name", &Widget::name), vxjson::Field("id", &Widget::id, vxjson::OmitEmpty));
  }
};
struct Refusal {
  std::string error;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("error", &Refusal::error)); }
};

// Bodies and replies refer to the definitions of their records, which the
// document holds; a reply's status joins the operation's.
TEST(BuildTemplate, BodiesAndRepliesReferToTheirRecords) {
  std::vector<Operation> ops = {
      {"POST", "/tavrin/v1/widgets", "addWidget", "", {200, 400, 401}},
      {"GET", "/tavrin/v1/widgets", "listWidgets", "", {200, 401, 404}},
      {"PUT", "/tavrin/v1/widgets/:id", "putWidget", "", {}},
  };
  ops[0].Request = vxjson::SchemaOf<Widget>;
  // 201 is missing from the statuses 200, 400 and 401 of the row, so this reply has to add it.
  ops[0].Replies = {{201, vxjson::SchemaOf<Widget>}};
  // The list reply describes an array, whose items refer to the record. The 404 reply has a record
  // of its own, which must take the place of the common error record for that status only.
  ops[1].Replies = {{200, vxjson::SchemaOf<std::vector<Widget>>}, {404, vxjson::SchemaOf<Refusal>}};
  // Starts with an entry so that the check for emptiness proves BuildTemplate clears the list, and
  // does not merely add nothing to it.
  std::vector<std::string> problems{"stale"};
  auto doc = Document(Provider(BuildTemplate(ops, &problems)));
  EXPECT_TRUE(problems.empty());
  const auto paths = doc.AsObject("paths");
  const auto add = paths.AsObject("/tavrin/v1/widgets").AsObject("post");
  const auto body = *add.AsArray("parameters")[0].object_if();
  EXPECT_EQ(body.AsString("in"), "body");
  EXPECT_TRUE(body.AsBoolean("required"));
  EXPECT_EQ(body.AsObject("schema").AsString("$ref"), "#/definitions/docs.Widget");
  const auto added = add.AsObject("responses");
  EXPECT_EQ(added.AsObject("201").AsObject("schema").AsString("$ref"), "#/definitions/docs.Widget");
  // The Widget reply belongs to 201 alone; 200 stays listed, but without a schema.
  EXPECT_FALSE(added.AsObject("200").Contains("schema"));
  EXPECT_EQ(added.AsObject("400").AsObject("schema").AsString("$ref"), "#/definitions/httputil.ErrorResp");

  const auto listed = paths.AsObject("/tavrin/v1/widgets").AsObject("get").AsObject("responses");
  EXPECT_EQ(listed.AsObject("200").AsObject("schema").AsObject("items").AsString("$ref"), "#/definitions/docs.Widget");
  EXPECT_EQ(listed.AsObject("404").AsObject("schema").AsString("$ref"), "#/definitions/docs.Refusal");
  EXPECT_EQ(listed.AsObject("401").AsObject("schema").AsString("$ref"), "#/definitions/httputil.ErrorResp");

  // A body of no fixed form is an object.
  const auto put = paths.AsObject("/tavrin/v1/widgets/{id}").AsObject("put");
  // Index 1, because the path parameter "id" comes first.
  EXPECT_EQ(put.AsArray("parameters")[1].object_if()->AsObject("schema").AsString("type"), "object");

  std::set<std::string> names;
  for (const auto& [name, _] : doc.AsObject("definitions")) names.insert(name);
  // The whole set is compared, so a definition too many fails as well. The vector of widgets gets
  // none of its own, and Widget appears once although three places use it.
  EXPECT_EQ(names, (std::set<std::string>{"docs.Refusal", "docs.Widget", "httputil.ErrorResp"}));
  EXPECT_EQ(doc.AsObject("definitions").AsObject("docs.Widget").AsObject("properties").AsObject("name").AsString("type"),
            "string");
}

// Many rows pair a wide area with a narrower one inside it, where the narrower must win:
// "/sensor/tag/list" is "tag", not "sensor", and "/exporter/filter/:id" is "filter", not
// "exporter". A change to the order in which areas are matched shows up here.
TEST(TagForPath, EveryAreaHasItsTag) {
  struct Case {
    std::string path, tag;
  };
  for (const Case& c : std::vector<Case>{
           {"/tavrin/v1/sensor/catalog/:uid", "sensor"},
           {"/tavrin/v1/sensor/tag/list", "tag"},
           {"/tavrin/v1/sensor/bundle/:id/file", "bundle"},
           {"/tavrin/v1/super-group", "group"},
           {"/tavrin/v1/sensor/:uid/zpcap", "zpcap"},
           {"/tavrin/v1/zorpapcap/validate-storage", "zpcap"},
           {"/tavrin/v1/sensor-update/images/:name", "offline-updates"},
           {"/tavrin/v1/sensor-update/status", "updates"},
           {"/tavrin/v1/exporter/filter/:id", "filter"},
           {"/tavrin/v1/exporter/logs", "exporter"},
           {"/tavrin/v1/filemgr/files/:fileId", "fileMgr"},
           {"/tavrin/v1/files", "files"},
           {"/tavrin/v1/settings/notifications/clients", "notifications"},
           {"/tavrin/v1/settings/:key", "user"},
           {"/tavrin/v1/oauth2/clients/:client_id", "oauth2Client"},
           {"/tavrin/v1/oauth2/authorize", "oauth2Auth"},
           {"/tavrin/v1/suricata/tenants/:id", "suricata"},
           {"/tavrin/v1/tenants/:tenant_id/users", "tenant"},
           {"/tavrin/v1/server/backup/status", "backup"},
           {"/tavrin/v1/secretive", "sensor"},  // a whole segment, not a prefix of one
           {"/ping", "info"},
       }) {
    EXPECT_EQ(TagForPath(c.path), c.tag) << c.path;
  }
}

// A path parameter or a final "*" adds 400 and 404 even to a GET; a POST without one gets 400 for
// its body but no 404. Only the lock flag adds 409. ElementsAre also fixes the ascending order.
TEST(DefaultStatuses, FollowTheMethodPathAndLock) {
  EXPECT_THAT(DefaultStatuses("GET", "/a", false), ElementsAre(200, 401, 403, 500));
  EXPECT_THAT(DefaultStatuses("PUT", "/a/:id", true), ElementsAre(200, 400, 401, 403, 404, 409, 500));
  EXPECT_THAT(DefaultStatuses("GET", "/a/:id", false), ElementsAre(200, 400, 401, 403, 404, 500));
  EXPECT_THAT(DefaultStatuses("GET", "/a/*", false), ElementsAre(200, 400, 401, 403, 404, 500));
  EXPECT_THAT(DefaultStatuses("POST", "/a", false), ElementsAre(200, 400, 401, 403, 500));
}

// Requests go through the router, so the "*" route and the handler are tested together, with no
// server or socket.
TEST(PageHandler, ServesTheDocumentAndThePageOnly) {
  web::App app;
  app.GET("/swagger/*", PageHandler(std::make_shared<Provider>(BuildTemplate(kOperations))));
  MemoryContext doc("GET", "/swagger/doc.json");
  app.Serve(doc);
  EXPECT_EQ(doc.ResponseStatus(), 200);
  EXPECT_EQ(doc.SentHeaders().Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  vxjson::JSONObject parsed;
  EXPECT_TRUE(vxjson::Decode(doc.Body(), parsed));

  // An unknown name and a path that climbs out with ".." must both end in 404; the second names a
  // source path of the page, which must not be reachable that way.
  for (std::string target : {"/swagger/nothing.js", "/swagger/../docs/swagger-ui/index.html"}) {
    MemoryContext c("GET", target);
    app.Serve(c);
    EXPECT_EQ(c.ResponseStatus(), 404) << target;
  }
  for (std::string target : {"/swagger/index.html", "/swagger/", "/swagger/swagger-initializer.js"}) {
    MemoryContext c("GET", target);
    app.Serve(c);
    // Without the compiled-in page these give 404, so the test holds in both kinds of build;
    // "doc.json" above is expected in either.
    EXPECT_EQ(c.ResponseStatus(), HasPage() ? 200 : 404) << target;
  }
  if (HasPage()) {
    MemoryContext page("GET", "/swagger/index.html");
    app.Serve(page);
    EXPECT_THAT(page.Body(), ::testing::HasSubstr(R"(<script src="swagger-initializer.js")"));
    // A script tag with a "src" carries an attribute, so the bare tag matches only an inline
    // script.
    EXPECT_THAT(page.Body(), ::testing::Not(::testing::HasSubstr("<script>"))) << "no inline script";
  }
}

}  // namespace
}  // namespace tavrin::docs
