// The API documentation page of the running program over loopback HTTPS:
// hidden unless "expose-swagger" (or development mode) is on, always behind
// a session, its document listing every route table row and passing the
// Swagger 2.0 validator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "cmd/vantrel-tavrind/apidoc.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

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
  EXPECT_EQ(d.AsString("host"), "");
  EXPECT_EQ(d.AsString("basePath"), "");

  // Each row an operation and each operation a row, with the 25 tags.
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& op : DocumentedOperations()) {
    std::string path;
    for (std::string_view rest = op.Path; !rest.empty();) {
      const size_t slash = rest.find('/', 1);
      std::string_view seg = rest.substr(0, slash);
      path += seg.starts_with("/:") ? "/{" + std::string(seg.substr(2)) + "}" : seg == "/*" ? "/{path}" : std::string(seg);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rows.emplace(util::ToLower(op.Method), path);
  }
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

  // The validator wants a host and a base path that are not empty; the
  // document leaves them empty on purpose (the page's own origin), so it is
  // checked without them.
  TAVRIN_REQUIRE_PROGRAM("python3");
  vxjson::JSONObject checked = d;
  checked.Remove("host");
  checked.Remove("basePath");
  const auto file = s_.dir.Write("doc.json", vxjson::MustEncode(vxjson::JSONValue(checked)));
  auto valid = testing::RunShell(util::Sprintf(
      "/usr/bin/python3 -c 'import json, sys; from swagger_spec_validator.validator20 import validate_spec; "
      "validate_spec(json.load(open(sys.argv[1])))' %s 2>&1",
      file.string()));
  EXPECT_EQ(valid.exit_code, 0) << valid.output;

  if (docs::HasPage()) {
    auto page = Curl(s_, "GET", "/swagger/index.html", token_);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(R"(<script src="swagger-ui-bundle.js")"));
    EXPECT_EQ(Curl(s_, "GET", "/swagger/swagger-ui.css", token_).status, 200);
  }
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

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
