// What a new operator meets on the running program: the texts of small
// refusals, the audit keys of organisation changes, the answer of a
// software-update settings change the store does not keep, why a Suricata
// policy fetches nothing, and the start's certificate lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The "key" of every audit record of a request to `path`, over the rotated
// audit files (named by their time) and the current one.
std::vector<std::string> AuditKeys(const Site& s, const std::string& path) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(s.data) / "audit"))
    if (e.path().filename() != "audit_log.json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (fs::exists(fs::path(s.data) / "audit" / "audit_log.json")) files.push_back(fs::path(s.data) / "audit" / "audit_log.json");
  std::string log;
  for (const auto& f : files) log += testing::ReadFile(f);
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < log.size()) {
    const size_t nl = log.find('\n', pos);
    const std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    vxjson::JSONObject rec;
    if (!vxjson::Decode(line, rec)) continue;
    if (rec.AsObject("audit_event").AsString("path") == "/tavrin/v1" + path) keys.push_back(rec.AsString("key"));
  }
  return keys;
}

TEST(OperatorAnswers, SmallRefusalsAuditKeysAndStatusTexts) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  Site s;
  ASSERT_NO_FATAL_FAILURE(MakeRoot(s, "Root-pass-1"));
  std::string policy_path;
  {
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    const std::string root = Login(s, "root", "Root-pass-1");
    ASSERT_FALSE(root.empty());

    // Organisations: a missing id is said to be missing; creations and
    // refusals are audited as organisation changes, not as logins.
    struct Case {
      std::string body;
      int status;
      std::string reply;
    } cases[] = {
        {R"({"name":"Acme"})", 400, Error("tenant_id is required")},
        {R"({"tenant_id":"Acme"})", 400, Error("tenant id only allows lowercase, number and underscore")},
        {R"({"tenant_id":"acme","name":"Acme"})", 200, R"({"message":"OK"})" "\n"},
        {R"({"tenant_id":"acme"})", 409, Error("tenant id isn't unique")},
    };
    for (const auto& c : cases) {
      auto r = Curl(s, "POST", "/tenants", root, c.body);
      EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(Curl(s, "PUT", "/tenants/acme", root, R"({"name":"Acme Inc"})").status, 200);

    // A Suricata policy without rules automation says why nothing is
    // fetched for it.
    auto made = Curl(s, "POST", "/suricata", root, R"({"name":"manual"})");
    ASSERT_EQ(made.status, 200) << made.body;
    policy_path = "/suricata/" + std::to_string(made.json.object_if()->AsInt64("id"));
    auto status = Curl(s, "GET", policy_path + "/status", root);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_FALSE(status.json.object_if()->AsBoolean("rulesAutomation"));
    EXPECT_THAT(status.Text("notice"), HasSubstr("rulesAutomation is off: the policy's rule sources"));
    EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();

    // One file serves both listeners (the site's web certificate is the
    // link's too): the start says so, not that there is none.
    const std::string err = srv.p.Stderr();
    EXPECT_THAT(err, HasSubstr("the web certificate is the websocket certificate"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("no web certificate found")));
  }
  EXPECT_EQ(AuditKeys(s, "/tenants"),
            (std::vector<std::string>{"TenantCreateFailed", "TenantCreateFailed", "TenantCreateSucceeded",
                                      "TenantCreateFailed"}));
  EXPECT_EQ(AuditKeys(s, "/tenants/acme"), std::vector<std::string>{"TenantUpdateSucceeded"});

  // While the server is down: a store that refuses the software-update
  // settings.
  Exec(s.data + "/sensor-catalog",
       "CREATE TRIGGER refuse_settings BEFORE INSERT ON UpgradeManager BEGIN SELECT RAISE(ABORT, 'refused'); END");

  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string root = Login(s, "root", "Root-pass-1");
  // The settings apply at once although the store refused them.
  auto config = Curl(s, "PUT", "/sensor-update/update-config", root,
                     R"({"poll_interval":10,"download_timeout":60,"max_concurrent":3,"failure_threshold":3})");
  EXPECT_EQ(config.status, 204) << config.body;
  auto offline = Curl(s, "GET", "/sensor-update/offline-update", root);
  EXPECT_EQ(offline.json.object_if()->NumberAsInt64("max_concurrent").value_or(0), 3) << offline.body;
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_THAT(srv.p.Stderr(), HasSubstr("update upgrade manager config error: "));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
