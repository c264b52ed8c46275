// The Suricata rule checks over the served API: nothing is stored, only
// the parser's and the modifier validation's answers come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensorapi/app/testsupport/apiserver.h"

namespace tavrin::sensorapi::app {
namespace {

using testsupport::APIServer;
using testsupport::ErrorBody;
using ::testing::HasSubstr;

// Sends rule text over HTTP to an in-process server and checks the counts, parsed fields and error
// texts that come back. The fixture mints one session, and each request carries its token. Post
// sends a body to a path below "/suricata/validate/", and Upload wraps a rule file as a multipart
// form and goes through Post. The constant rule is used throughout, so its sid 1000 and port 80
// are the values the expectations look for.
constexpr const char* kRule = "alert tcp any any -> any 80 (msg:\"a\"; sid:1000; rev:1;)";

class SuricataChecks : public ::testing::Test {
 protected:
  SuricataChecks() {
    token_ = s_.Mint({.actions = "list_suricata_policies,edit_suricata_policies", .tenant = "org1"});
  }
  // The type is set on every request because the server helper labels a non-empty body without one
  // as JSON, which would be wrong for plain rule text.
  web::ClientResponse Post(const std::string& path, std::string body, std::string type = "text/plain") {
    webctx::Headers h;
    h.Set("Content-Type", type);
    return s_.Do("POST", "/suricata/validate/" + path, token_, std::move(body), std::move(h));
  }
  // The field name of the file part is a parameter so that a test can also send the file under a
  // name the route does not accept. The file name "up.rules" turns up again in the parser's error
  // text and in the audit record.
  web::ClientResponse Upload(const std::string& field, const std::string& content) {
    const std::string boundary = "XyZboundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nup.rules\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
            "\"; filename=\"up.rules\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
    body += "--" + boundary + "--\r\n";
    return Post("rules", body, "multipart/form-data; boundary=" + boundary);
  }

  APIServer s_;
  std::string token_;
};

TEST_F(SuricataChecks, UploadedRuleFileIsCounted) {
  std::string file;
  for (int i = 0; i < 3; ++i) file += std::string(kRule) + "\n";
  file += "# alert tcp any any -> any 81 (msg:\"no sid\"; rev:1;)\n";
  auto r = Upload("content", file);
  EXPECT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  // Three copies of the rule and one commented-out rule make 4, of which 1 is disabled.
  EXPECT_EQ(o.AsInt64("ruleCount"), 4);
  EXPECT_EQ(o.AsInt64("disabledRuleCount"), 1);
  EXPECT_EQ(o.AsInt64("enabledRuleCount"), 3);
  // The value is the number of occurrences, 3, not the 2 extra copies. The disabled rule has no
  // sid and adds no key, so the size stays 1.
  EXPECT_EQ(o.AsObject("duplicateSIDs").AsInt64("1000"), 3);
  EXPECT_EQ(o.AsObject("duplicateSIDs").size(), 1u);
  EXPECT_TRUE(o.Get("errors").IsNull());

  auto broken = Upload("content", std::string(kRule) + "\nalert tcp any (\n");
  ASSERT_TRUE(vxjson::Decode(broken.body, o)) << broken.body;
  EXPECT_EQ(o.AsInt64("errorCount"), 1);
  EXPECT_THAT(broken.body, HasSubstr(R"(file \"up.rules\": lexing rule on line 2)"));

  EXPECT_EQ(Upload("other", file).body, ErrorBody("file content error"));
  auto audit = s_.AuditRecords();
  ASSERT_FALSE(audit.empty());
  // Every upload here uses the same file name, so the check holds whichever of them wrote the
  // first record.
  EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(audit.front())), HasSubstr(R"("content":"up.rules")"));
}

TEST_F(SuricataChecks, RuleAndOptions) {
  struct Case {
    std::string path, body;
    int status;
    std::string has;  // a part of the reply
  };
  // Only the first rule that parses is returned: port 80 wins over the later port 53, and a broken
  // line before it is passed over. The parse error is the answer only when no rule is found, while
  // empty or comment-only text gives 204. Option values keep their quotes.
  const std::vector<Case> cases = {
      {"rule", std::string(kRule) + "\nalert udp any any -> any 53 (sid:2;)", 200, R"("destPort":"80")"},
      {"rule", "alert tcp bad\n" + std::string(kRule), 200, R"("destPort":"80")"},
      {"rule", "alert tcp bad", 400, "lexing rule on line 1"},
      {"rule", "", 204, ""},
      {"rule", "# just a comment\n", 204, ""},
      {"options", "(msg:\"x\"; nocase;)", 200, R"([{"key":"msg","value":"\"x\""},{"key":"nocase","value":""}])"},
      {"options", "", 400, "empty input"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    // An empty expected part matches any body, so the 204 rows check the status alone.
    EXPECT_THAT(r.body, HasSubstr(c.has)) << c.path << " " << c.body;
  }
}

TEST_F(SuricataChecks, ModifiersAndUpdates) {
  const std::string json = "application/json";
  struct Case {
    std::string path, body;
    int status;
    std::string reply;  // exact, or a part when it starts with "~"
  };
  const std::vector<Case> cases = {
      {"modifiers", R"([{"action": "-", "match": {"key": "sid", "value": "1"}}, {"action": "~", "match": {"key": "sid", "value": "1"}}])",
       400, "[\"\",\"missing change key and value\"]\n"},
      {"modifiers", R"([{"action": "x", "match": {"key": "sid", "value": "1"}}, null])", 400,
       "[\"invalid modifier action\",\"missing match key and value\"]\n"},
      {"modifiers", "[]", 200, "[]\n"},
      {"modifiers", "{", 400, "~Failed to deserialize object from JSON. "},
      {"updates", util::Sprintf(R"({"rules": [%q], "modifiers": [{"action": "-", "match": {"key": "sid", "value": "1000"}}]})", kRule),
       200, "~\"disabled\":true"},
      {"updates", util::Sprintf(R"({"rules": [%q]})", kRule), 200, "~\"disabled\":false"},
      {"updates",
       util::Sprintf(R"({"rules": [%q], "modifiers": [{"action": "-", "match": {"key": "sid", "value": "1000"}}, {"action": "x"}]})", kRule),
       400, "~missing match key and value"},
      {"updates", util::Sprintf(R"({"rules": [%q, "alert tcp bad"]})", kRule), 400, "~lexing rule on line 2"},
      {"updates", R"({"rules": [], "modifiers": [{"action": "x"}]})", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body, json);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    if (c.reply.starts_with("~")) {
      EXPECT_THAT(r.body, HasSubstr(c.reply.substr(1))) << c.path << " " << c.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
    }
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::app
