// The API documentation page of the running program over loopback HTTPS:
// hidden unless "expose-swagger" (or development mode) is on, always behind
// a session, its document listing every route table row and passing the
// Swagger 2.0 validator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "cmd/vantrel-tavrind/apidoc.h"
#include "docs/docs.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class DocsProgram : public ::testing::Test {
 protected:
  void Start(bool exposed) {
    TAVRIN_REQUIRE_PROGRAM("curl");
    if (exposed) s_.extra.Set("expose-swagger", vxjson::JSONValue(true));
    s_.Write();
    ASSERT_EQ(s_.Cmd({"create-user", "-a", "root"}).status, 0);
    ASSERT_EQ(RunWithInput({"-c", s_.conf, "reset-password", "-p", "root"}, "Root-pass-1\n").status, 0);
    srv_ = std::make_unique<Server>(s_);
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
    token_ = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(token_.empty());
  }

  // Whether tools/apidoc-check (swagger-parser and ajv) is installed; a
  // failure where peers are required.
  bool HasChecker() {
    if (fs::exists(Checker() / "node_modules/@apidevtools/swagger-parser/package.json") &&
        testing::RunShell("command -v node >/dev/null").exit_code == 0)
      return true;
    EXPECT_FALSE(testing::PeersRequired()) << "tools/apidoc-check is not installed (scripts/install-deps)";
    return false;
  }
  static fs::path Checker() { return fs::path(testing::SourceDir()) / "tools/apidoc-check"; }
  vxjson::JSONObject Check(std::vector<std::string> args) {
    args.insert(args.begin(), {"node", (Checker() / "check.mjs").string()});
    testing::ChildProcess p({.args = args});
    EXPECT_EQ(p.Wait(), 0) << p.Describe();
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(p.Stdout(), o)) << p.Describe();
    return o;
  }

  // The server exposing the page, and its document as served (also in a
  // file, for the checker).
  void StartWithDocument(vxjson::JSONObject& doc, fs::path& file) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    auto got = Curl(s_, "GET", "/swagger/doc.json", token_);
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_TRUE(got.json.object_if());
    doc = *got.json.object_if();
    file = s_.dir.Write("doc.json", got.body);
  }

  Site s_;
  std::unique_ptr<Server> srv_;
  std::string token_;
};

TEST_F(DocsProgram, HiddenUnlessExposedAndAlwaysBehindASession) {
  Start(false);
  EXPECT_EQ(Curl(s_, "GET", "/swagger/index.html").status, 401);
  EXPECT_EQ(Curl(s_, "GET", "/swagger/index.html", token_).status, 404);
  EXPECT_EQ(Curl(s_, "GET", "/swagger/doc.json", token_).status, 404);
  EXPECT_EQ(srv_->Stop(), 0);
}

TEST_F(DocsProgram, DocumentListsEveryRowAndPassesTheValidator) {
  Start(true);
  EXPECT_EQ(Curl(s_, "GET", "/swagger/doc.json").status, 401);
  auto doc = Curl(s_, "GET", "/swagger/doc.json", token_);
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_THAT(doc.type, HasSubstr("application/json"));
  const auto& d = *doc.json.object_if();
  EXPECT_EQ(d.AsString("swagger"), "2.0");
  EXPECT_EQ(d.AsObject("info").AsString("title"), "Tavrin REST API");
  EXPECT_EQ(d.AsObject("info").AsString("version"), "1.0");
  EXPECT_TRUE(d.AsArray("schemes").empty());
  // Empty, they are left out: a reader takes the serving host and "/".
  EXPECT_FALSE(d.Contains("host"));
  EXPECT_FALSE(d.Contains("basePath"));

  // Each row an operation and each operation a row, with the 25 tags.
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& op : DocumentedOperations()) rows.emplace(util::ToLower(op.Method), docs::SwaggerPathOf(op.Path));
  std::set<std::pair<std::string, std::string>> operations;
  std::set<std::string> tags;
  for (const auto& [path, methods] : d.AsObject("paths"))
    for (const auto& [method, op] : *methods.object_if()) {
      operations.emplace(method, path);
      for (const auto& t : op.object_if()->AsArray("tags")) tags.insert(*t.string_if());
    }
  EXPECT_EQ(operations, rows);
  EXPECT_EQ(tags, (std::set<std::string>{"auth", "backup", "bundle", "diagnostic", "exporter", "fileMgr", "files",
                                         "filter", "group", "info", "metrics", "notifications", "oauth2Auth",
                                         "oauth2Client", "offline-updates", "policy", "secret", "sensor", "zpcap",
                                         "suricata", "tag", "tenant", "updates", "user", "yara"}));

  // Never compressed, whatever the client accepts.
  auto headers = testing::RunShell(util::Sprintf(
      "curl -sS --cacert %s -H 'Accept-Encoding: gzip' -H 'Authorization: Bearer %s' -D - -o /dev/null "
      "https://127.0.0.1:%d/tavrin/v1/swagger/doc.json",
      s_.web.cert.string(), token_, s_.port));
  EXPECT_THAT(util::ToLower(headers.output), ::testing::Not(HasSubstr("content-encoding")));

  // Two validators read the document as it is served.
  TAVRIN_REQUIRE_PROGRAM("python3");
  const auto file = s_.dir.Write("doc.json", doc.body);
  auto valid = testing::RunShell(util::Sprintf(
      "/usr/bin/python3 -c 'import json, sys; from swagger_spec_validator.validator20 import validate_spec; "
      "validate_spec(json.load(open(sys.argv[1])))' %s 2>&1",
      file.string()));
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  if (HasChecker()) {
    auto parsed = Check({"document", file.string()});
    EXPECT_TRUE(parsed.AsBoolean("valid")) << parsed.AsString("error");
  }

  if (docs::HasPage()) {
    auto page = Curl(s_, "GET", "/swagger/index.html", token_);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(R"(<script src="swagger-ui-bundle.js")"));
    EXPECT_EQ(Curl(s_, "GET", "/swagger/swagger-ui.css", token_).status, 200);
  }
  EXPECT_EQ(srv_->Stop(), 0);
}


// Every GET operation of the document, called as the administrator: the
// status it answers is declared, its media type is among the operation's
// "produces", and where the document gives a schema the body passes it
// (swagger-parser resolves the document, ajv checks the bodies). Path
// parameters are filled with a value that names nothing.
TEST_F(DocsProgram, EveryGETRouteAnswersAsDocumented) {
  if (!HasChecker()) GTEST_SKIP() << "tools/apidoc-check is not installed (scripts/install-deps)";
  vxjson::JSONObject doc;
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(StartWithDocument(doc, file));
  vxjson::JSONArray answers = vxjson::JSONArray::New();
  for (const auto& [path, methods] : doc.AsObject("paths")) {
    if (!methods.object_if()->Contains("get")) continue;
    std::string target;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '{') {
        target += path[i];
        continue;
      }
      i = path.find('}', i);
      target += "no-such-thing";
    }
    SCOPED_TRACE(target);
    const auto body = s_.dir / "body";
    auto r = testing::RunShell(util::Sprintf(
        "curl -sS --max-time 60 --cacert %s -H 'Authorization: Bearer %s' -o %s -w '%%{http_code} %%{content_type}' "
        "https://127.0.0.1:%d%s",
        s_.web.cert.string(), token_, body.string(), s_.port, target));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto blank = r.output.find(' ');
    const std::string type = blank == std::string::npos ? "" : r.output.substr(blank + 1);
    const std::string text = testing::ReadFile(body);
    answers.Append(vxjson::JSONValue(vxjson::JSONObject{
        {"method", vxjson::JSONValue("GET")},
        {"path", vxjson::JSONValue(path)},
        {"status", vxjson::JSONValue(static_cast<int64_t>(std::atoi(r.output.c_str())))},
        {"type", vxjson::JSONValue(type)},
        // Only a JSON body is read against a schema.
        {"body", vxjson::JSONValue(type.find("json") != std::string::npos ? text : std::string())}}));
  }
  ASSERT_GT(answers.size(), 50u);
  const auto answered = s_.dir.Write("answers.json", vxjson::MustEncode(vxjson::JSONValue(answers)));
  auto got = Check({"answers", file.string(), answered.string()});
  EXPECT_EQ(got.AsInt64("checked"), static_cast<int64_t>(answers.size()));
  std::string failures;
  for (const auto& f : got.AsArray("failures")) failures += *f.string_if() + "\n";
  EXPECT_EQ(failures, "");
  EXPECT_EQ(srv_->Stop(), 0);
}

// Write routes given bodies their schemas describe: the server accepts each,
// and the checker finds each valid against the operation's body parameter.
// A body the server refuses for a member of the wrong type the schema
// refuses too.
TEST_F(DocsProgram, WriteRoutesAcceptTheBodiesTheirSchemasDescribe) {
  if (!HasChecker()) GTEST_SKIP() << "tools/apidoc-check is not installed (scripts/install-deps)";
  vxjson::JSONObject doc;
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(StartWithDocument(doc, file));
  const struct {
    std::string method, route, documented, body;
    bool accepted;
  } cases[] = {
      {"POST", "/sensor/tag", "/tavrin/v1/sensor/tag", R"({"name": "from-the-document", "color-code": "#00ff00"})",
       true},
      {"POST", "/tenants", "/tavrin/v1/tenants", R"({"tenant_id": "docs_org", "name": "Documented", "description": "x"})",
       true},
      {"POST", "/roles", "/tavrin/v1/roles",
       R"({"name": "docs-auditor", "description": "Reads the sensors", "permission_actions": "list_sensors"})", true},
      {"PUT", "/auth/providers/ldap", "/tavrin/v1/auth/providers/{id}",
       R"({"id": "ldap", "name": "Directory", "role_mappings": []})", true},
      {"POST", "/oauth2/clients", "/tavrin/v1/oauth2/clients", R"({"name": "docs-client", "domain": "example.com"})",
       true},
      // The README's bodies for a policy, its group and a Suricata rule source.
      {"POST", "/sensor/policy", "/tavrin/v1/sensor/policy",
       R"({"name": "docs-policy", "description": "x", "configuration": {"bro.notice.email": "soc@example.org"}})", true},
      {"POST", "/sensor/group", "/tavrin/v1/sensor/group", R"({"name": "docs-group", "description": "x"})", true},
      {"POST", "/suricata", "/tavrin/v1/suricata",
       R"({"name": "docs-rules", "rulesAutomation": true, "sources": [{"name": "et-open", "entityType": "url",
           "url": "https://rules.example.org/emerging.rules.tar.gz", "enabled": true}]})",
       true},
      {"POST", "/sensor/tag", "/tavrin/v1/sensor/tag", R"({"name": 5})", false},
      {"POST", "/roles", "/tavrin/v1/roles", R"({"name": 7})", false},
      {"POST", "/oauth2/clients", "/tavrin/v1/oauth2/clients", R"({"name": ["docs"], "domain": "example.com"})", false},
  };
  vxjson::JSONArray accepted = vxjson::JSONArray::New(), refused = vxjson::JSONArray::New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto r = Curl(s_, c.method, c.route, token_, c.body);
    EXPECT_EQ(r.status >= 200 && r.status < 300, c.accepted) << r.status << " " << r.body;
    (c.accepted ? accepted : refused)
        .Append(vxjson::JSONValue(vxjson::JSONObject{{"method", vxjson::JSONValue(c.method)},
                                                      {"path", vxjson::JSONValue(c.documented)},
                                                      {"body", vxjson::JSONValue(c.body)}}));
  }
  auto valid = Check({"requests", file.string(), s_.dir.Write("accepted.json", vxjson::MustEncode(vxjson::JSONValue(accepted))).string()});
  EXPECT_EQ(valid.AsInt64("checked"), static_cast<int64_t>(accepted.size()));
  std::string failures;
  for (const auto& f : valid.AsArray("failures")) failures += *f.string_if() + "\n";
  EXPECT_EQ(failures, "");
  auto invalid = Check({"requests", file.string(), s_.dir.Write("refused.json", vxjson::MustEncode(vxjson::JSONValue(refused))).string()});
  EXPECT_EQ(invalid.AsArray("failures").size(), refused.size()) << vxjson::MustEncode(vxjson::JSONValue(invalid));
  EXPECT_EQ(srv_->Stop(), 0);
}

// Debian's Chromium, headless, renders the page under the production
// Content-Security-Policy with a session's bearer token on every request the
// page makes: one section per tag and no error from the browser.
TEST_F(DocsProgram, HeadlessChromiumRendersThePage) {
  if (!docs::HasPage()) {
    // A build without the page's files is allowed (it only warns), but not
    // where every peer is required.
    if (testing::PeersRequired()) FAIL() << "built without the page's scripts: run scripts/install-deps";
    GTEST_SKIP() << "built without the page's scripts";
  }
  TAVRIN_REQUIRE_PROGRAM("chromium");
  TAVRIN_REQUIRE_PROGRAM("python3");
  Start(true);
  const auto script = fs::path(testing::SourceDir()) / "src/cmd/vantrel-tavrind/testdata/render_page.py";
  auto run = testing::RunShell(util::Sprintf(
      "timeout 150 /usr/bin/python3 %s https://127.0.0.1:%d/tavrin/v1/swagger/index.html %s %s "
      "'.opblock-tag' 2>&1",
      script.string(), s_.port, token_, (s_.dir / "profile").string()));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  vxjson::JSONObject got;
  ASSERT_TRUE(vxjson::Decode(run.output.substr(run.output.rfind("{\"count\"")), got)) << run.output;
  EXPECT_EQ(got.AsInt64("count"), 25) << run.output;
  EXPECT_EQ(got.AsString("title"), "Tavrin REST API");
  EXPECT_TRUE(got.AsArray("errors").empty()) << run.output;
  EXPECT_EQ(srv_->Stop(), 0);
}

// A user signed in with the session cookie runs a POST and a PUT through
// the page's "Try it out": the page sends the CSRF token as the UI does, so
// neither is refused for want of it.
TEST_F(DocsProgram, TryItOutSendsTheCSRFTokenAsTheUIDoes) {
  if (!docs::HasPage()) GTEST_SKIP() << "built without the page's scripts";
  TAVRIN_REQUIRE_PROGRAM("chromium");
  TAVRIN_REQUIRE_PROGRAM("python3");
  Start(true);
  const auto ops = s_.dir.Write("operations.json", R"([
      {"id": "oauth2Client-createOauth2Client", "body": "{\"name\": \"from the page\", \"domain\": \"example.com\"}"},
      {"id": "tag-updateTag", "params": {"id": "999"}, "body": "{\"name\": \"renamed\"}"}])");
  const auto script = fs::path(testing::SourceDir()) / "src/cmd/vantrel-tavrind/testdata/try_it_out.py";
  auto run = testing::RunShell(util::Sprintf("timeout 150 /usr/bin/python3 %s https://127.0.0.1:%d %s %s %s 2>&1",
                                             script.string(), s_.port, token_, (s_.dir / "profile").string(),
                                             ops.string()));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  vxjson::JSONObject got;
  ASSERT_TRUE(vxjson::Decode(run.output.substr(run.output.rfind("{\"results\"")), got)) << run.output;
  const auto results = got.AsArray("results");
  ASSERT_EQ(results.size(), 2u) << run.output;
  const auto& post = *results[0].object_if();
  EXPECT_EQ(post.AsInt64("status"), 201) << run.output;
  EXPECT_THAT(post.AsString("body"), HasSubstr("from the page"));
  // The handler's own answer (no tag 999), whatever it is: past the check.
  const auto& put = *results[1].object_if();
  EXPECT_GT(put.AsInt64("status"), 0) << run.output;
  EXPECT_FALSE(put.AsString("body").empty()) << run.output;
  for (const auto& r : results) EXPECT_THAT(r.object_if()->AsString("body"), Not(HasSubstr("csrf"))) << run.output;
  // The client the page made is there.
  EXPECT_THAT(Curl(s_, "GET", "/oauth2/clients", token_).body, HasSubstr("from the page"));
  EXPECT_EQ(srv_->Stop(), 0);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
