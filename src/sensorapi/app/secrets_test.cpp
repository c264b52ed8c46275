// The secret routes over a real store: values go in and never come out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "sensorapi/app/testsupport/apiserver.h"

namespace tavrin::sensorapi::app {
namespace {

using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;

// Leaves out edit_secrets_shared, so sessions with these actions may neither share a secret nor
// write a predefined key.
constexpr std::string_view kSecretEditor = "list_secrets,edit_secrets";

// Runs a table of creations against one server, then reads the store directly to see what was
// kept.
TEST(Secrets, CreateChecksKeyValueAndConflicts) {
  APIServer s;
  const std::string t = s.Mint({.actions = std::string(kSecretEditor), .tenant = "org1"});
  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: metadata
  };
  // The order matters: " padded " has to be stored before "padded" can conflict with it. The 409
  // also shows that the first key was trimmed.
  const std::vector<Case> cases = {
      {R"({"key": "  ", "value": "x"})", 400, ErrorBody("key is empty")},
      {util::Sprintf(R"({"key": "%s", "value": "x"})", std::string(256, 'k')), 400, InvalidBody({{"key", "max=255"}})},
      {R"({"key": "k"})", 400, ErrorBody("value is empty")},
      {R"({"key": "k", "value": "   "})", 400, ErrorBody("value is empty")},
      {R"({"key": 1})", 400, ErrorBody("Unable to deserialize request data")},
      {R"({"key": " padded ", "value": " v1 "})", 200, ""},
      {R"({"key": "padded", "value": "again"})", 409, ErrorBody("sensor key already exists")},
      {R"({"key": "k2", "value": "x", "tenant_id": "shared"})", 403, ErrorBody("user is not allowed to share the resource")},
      // The server's own keys serve every organisation.
      {R"({"key": "ldap.bind_password", "value": "x"})", 403,
       R"({"message":"Required access missed to perform this action","title":"Required access missed to perform this action"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Do("POST", "/secret", t, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // The success case is checked field by field, since its timestamps differ from run to run;
    // refusals are compared byte for byte.
    if (c.reply.empty()) {
      vxjson::JSONObject o;
      ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
      EXPECT_EQ(o.AsString("key"), "padded");
      EXPECT_EQ(o.AsString("tenant_id"), "org1");
      // A secret that was just created has not been changed since, so both times are equal.
      EXPECT_EQ(o.AsString("created_at"), o.AsString("Updated_at"));
      EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("v1")));
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // The reply never shows the value, so only the store can prove that " v1 " was trimmed and that
  // the refused second creation did not replace it with "again".
  auto value = s.DB().RetrieveSecretValue("padded");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "v1");
  // The same body that got a 403 in the table passes once the session also holds the sharing
  // action.
  const std::string admin = s.Mint({.actions = "edit_secrets_shared,edit_secrets", .tenant = "org1"});
  EXPECT_EQ(s.Do("POST", "/secret", admin, R"({"key": "ldap.bind_password", "value": "x"})").status, 200);
}

// Follows one secret, k, through changes, lists and deletion, and ends with the audit records all
// of this left.
TEST(Secrets, ChangeDeleteAndLists) {
  APIServer s;
  // The session belongs to org1 and can also reach org2. That separates two refusals below: org2
  // is reachable but k can't be moved there, while org3 is not reachable at all.
  const std::string t = s.Mint({.actions = std::string(kSecretEditor), .tenant = "org1", .available = {"org1", "org2"}});
  ASSERT_EQ(s.Do("POST", "/secret", t, R"({"key": "k", "value": "v"})").status, 200);
  const std::string updated =
      R"({"message":"Updated, some system-wide secret may require a restart to take effect."})" "\n";
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // Only the first case changes anything. The refused ones after it must leave k as it was, which
  // the reads after the loop confirm.
  const std::vector<Case> cases = {
      {"PUT", "/secret/k", R"({"key": "other", "value": " new "})", 200, updated},
      {"PUT", "/secret/missing", R"({"value": "x"})", 404, ErrorBody("resource secret:missing's tenant id isn't found")},
      {"PUT", "/secret/k", R"({"tenant_id": "org2"})", 403, ErrorBody("this resource can only be promoted to shared")},
      {"PUT", "/secret/k", R"({"tenant_id": "org3"})", 403, ErrorBody("tenant id org3 is not accessible.")},
      {"DELETE", "/secret/missing", "", 404, ErrorBody("resource secret:missing's tenant id isn't found")},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.path, t, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
  }
  // The path's key was changed, with the trimmed value; the body's key
  // named nothing.
  EXPECT_EQ(s.DB().RetrieveSecretValue("k").value_or(""), "new");
  EXPECT_FALSE(s.DB().RetrieveSecretValue("other"));
  // Blanks store the empty text.
  EXPECT_EQ(s.Do("PUT", "/secret/k", t, R"({"value": "   "})").status, 200);
  // The fallback "x" differs from the expected empty text, so a missing secret would fail here and
  // not pass as a blank one.
  EXPECT_EQ(s.DB().RetrieveSecretValue("k").value_or("x"), "");

  auto list = s.Do("GET", "/secret", t);
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, ::testing::HasSubstr(R"("key":"k")"));
  // Looks for the bare word, so even a field named "value" with nothing in it would fail.
  EXPECT_THAT(list.body, ::testing::Not(::testing::HasSubstr("value")));
  // Another organisation sees none of it; the predefined keys are open to
  // every session.
  const std::string other = s.Mint({.actions = "list_secrets", .tenant = "org2"});
  // A list without entries is written as an empty array, not as null.
  EXPECT_EQ(s.Do("GET", "/secret", other).body, "[]\n");
  // This session holds no action at all, and the route still answers because it has no guard.
  EXPECT_EQ(s.Do("GET", "/secret/predefined-keys", s.Mint({.actions = ""})).body, R"(["ldap.bind_password"])" "\n");
  // Editing does not include listing: the guard wants list_secrets itself.
  EXPECT_EQ(s.Do("GET", "/secret", s.Mint({.actions = "edit_secrets"})).status, 403);

  EXPECT_EQ(s.Do("DELETE", "/secret/k", t).status, 204);
  // Reads the store again, as the 204 alone would not show that the secret is gone.
  EXPECT_FALSE(s.DB().RetrieveSecretValue("k"));

  // No audit record carries a value.
  for (const auto& rec : s.AuditRecords()) {
    const std::string text = vxjson::MustEncode(vxjson::JSONValue(rec));
    // The blanks belong to the search: " new " is the value as the client sent it, before
    // trimming, so a request body copied into a record would be found.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(" new "))) << text;
    // Not every record has a value field; one that does must show the marker in the record.
    if (text.find("\"value\"") != std::string::npos) {
      EXPECT_THAT(text, ::testing::HasSubstr("**REDACTED**"));
    }
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::app
