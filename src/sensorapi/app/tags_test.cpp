// The tag routes over a real store, with sessions of chosen actions and
// tenants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensorapi/app/testsupport/apiserver.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::app {
namespace {

using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;

// Drives the tag routes over HTTP and then reads the store directly to see what was really
// written. Each test starts its own server with a fresh store and mints sessions that differ in
// actions and tenant. Table rows run in order against that one server, so a row sees the tags left
// by the rows before it. The multi-organisation switch is global to the process and is therefore
// held by a scoped object.
constexpr std::string_view kTagEditor = "list_tags,edit_tags";
// The handlers take the sharing path when the matched action is "edit_tags_shared", which the
// plain editor above does not hold.
constexpr std::string_view kTagSharer = "list_tags,edit_tags_shared,edit_tags";

// A failed expectation here does not end the test. The function then returns 0, which a caller can
// tell from a real id, as those are above 0.
int64_t CreatedID(const web::ClientResponse& r) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  auto id = o.NumberAsInt64("id");
  EXPECT_TRUE(id) << r.body;
  return id.value_or(0);
}

// Several organisations for the duration of a test.
struct MultiOrg {
  explicit MultiOrg(bool on) {
    auto rec = serversettings::NewPropertySet();
    rec.MultipleOrgEnable.SetValue(on);
    serversettings::Global().Merge(nullptr, rec, false);
  }
  // Sets the switch to off rather than back to its earlier value, so tests must expect it to be
  // off at their start, and two of these objects must not overlap.
  ~MultiOrg() {
    auto rec = serversettings::NewPropertySet();
    rec.MultipleOrgEnable.SetValue(false);
    serversettings::Global().Merge(nullptr, rec, false);
  }
};

TEST(Tags, CreationChecksColourNameAndTenant) {
  APIServer s;
  // With no list of available tenants the session can reach only "org1", which is why the row that
  // asks for "org2" is refused.
  const std::string t = s.Mint({.actions = std::string(kTagEditor), .tenant = "org1"});
  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: a created id
  };
  // A colour is "#" with 3, 4, 6 or 8 hex digits in either case; 5 digits, a "g" or a missing "#"
  // break the rule. Several broken fields are reported together, as for the empty object, but a
  // value of the wrong type already fails at decoding.
  const std::vector<Case> cases = {
      {R"({"name": "a", "color-code": "#abc"})", 200, ""},
      {R"({"name": "b", "color-code": "#ABCD"})", 200, ""},
      {R"({"name": "c", "color-code": "#a1B2c3"})", 200, ""},
      {R"({"name": "d", "color-code": "#a1B2c3D4"})", 200, ""},
      {R"({"name": "e", "color-code": "abc"})", 400, InvalidBody({{"color-code", "hexcolor"}})},
      {R"({"name": "f", "color-code": "#abcde"})", 400, InvalidBody({{"color-code", "hexcolor"}})},
      {R"({"name": "g", "color-code": "#abg"})", 400, InvalidBody({{"color-code", "hexcolor"}})},
      {R"({"name": "", "color-code": "#abc"})", 400, InvalidBody({{"name", "required"}})},
      {R"({})", 400, InvalidBody({{"name", "required"}, {"color-code", "required"}})},
      {R"({"name": 5})", 400, ErrorBody("Unable to deserialize request data")},
      // The tenant is checked before the body is validated.
      {R"({"name": "", "tenantID": "shared"})", 403, ErrorBody("user is not allowed to share the resource")},
      {R"({"name": "h", "color-code": "#abc", "tenantID": "org2"})", 403, ErrorBody("tenant id org2 is not accessible.")},
  };
  for (const auto& c : cases) {
    auto r = s.Do("POST", "/sensor/tag", t, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.reply.empty()) {
      EXPECT_GT(CreatedID(r), 0) << c.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // The new tags went to the session's tenant, with the creating user.
  auto list = s.DB().GetTags(std::string("org1"));
  ASSERT_TRUE(list);
  // Four of the twelve rows succeed, so a count of 4 also shows that the refused ones stored
  // nothing.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->front().CreatedBy, "tester");
  EXPECT_EQ(list->front().TenantID.value_or(""), "org1");
  // The fallback "x" tells an unset description from an empty one: a tag created without a
  // description must read back as an empty string.
  EXPECT_EQ(list->front().Description.value_or("x"), "");

  // Sharing needs the sharing form and several organisations.
  const std::string shared = s.Mint({.actions = std::string(kTagSharer), .tenant = "org1"});
  // This must run before the switch is turned on below. The same request is then repeated and
  // accepted, so the setting alone makes the difference.
  EXPECT_EQ(s.Do("POST", "/sensor/tag", shared, R"({"name": "s", "color-code": "#abc", "tenantID": "shared"})").body,
            ErrorBody("can't create the shared resource, since multi-org is disabled"));
  // Stays on to the end of the test and is destroyed before the server, which was declared first.
  MultiOrg on(true);
  EXPECT_EQ(s.Do("POST", "/sensor/tag", shared, R"({"name": "s", "color-code": "#abc", "tenantID": "shared"})").status,
            200);
}

TEST(Tags, ListChangeAndDelete) {
  APIServer s;
  // Having "org2" available lets the move to that tenant get past the handler's check and reach
  // the store's own refusal.
  const std::string t = s.Mint({.actions = std::string(kTagEditor), .tenant = "org1", .available = {"org1", "org2"}});
  const std::string other = s.Mint({.actions = std::string(kTagEditor), .tenant = "org2", .user = "olga"});
  const int64_t id = CreatedID(s.Do("POST", "/sensor/tag", t, R"({"name": "a", "color-code": "#abc"})"));
  const int64_t theirs = CreatedID(s.Do("POST", "/sensor/tag", other, R"({"name": "b", "color-code": "#abc"})"));

  auto list = s.Do("GET", "/sensor/tag/list", t);
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, ::testing::HasSubstr(R"("name":"a")"));
  // The other tag stays out of the list although "org2" is available to this session, because
  // listing goes by the session's current tenant.
  EXPECT_THAT(list.body, ::testing::Not(::testing::HasSubstr(R"("name":"b")")));

  const std::string path = "/sensor/tag/" + std::to_string(id);
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // Only the first row changes anything. An unknown id gives 404 for a change but 204 for a
  // delete. The last row names the caller's own tag first and is refused for the second, so it
  // would show up a delete that works id by id.
  const std::vector<Case> cases = {
      {"PUT", path, R"({"name": "a2", "color-code": "#def", "description": "d"})", 200, R"({"message":"OK"})" "\n"},
      // Name and colour are required in every change.
      {"PUT", path, R"({"name": "a3"})", 400, InvalidBody({{"color-code", "required"}})},
      {"PUT", "/sensor/tag/x", R"({"name": "a3", "color-code": "#def"})", 400, ErrorBody("Unable to parse ID")},
      {"PUT", "/sensor/tag/999", R"({"name": "a3", "color-code": "#def"})", 404,
       ErrorBody("resource tag:999's tenant id isn't found")},
      {"PUT", "/sensor/tag/" + std::to_string(theirs), R"({"name": "a3", "color-code": "#def"})", 403,
       ErrorBody(util::Sprintf("tag %d is not accessible", theirs))},
      // A move to another tenant than "shared" is refused by the store.
      {"PUT", path, R"({"name": "a3", "color-code": "#def", "tenantID": "org2"})", 403,
       ErrorBody("this resource can only be promoted to shared")},
      {"DELETE", "/sensor/tag/" + std::to_string(theirs), "", 403,
       ErrorBody(util::Sprintf("tag %d is not accessible", theirs))},
      {"DELETE", "/sensor/tag/999", "", 204, ""},
      {"DELETE", "/sensor/tag/list", "[]", 204, ""},
      {"DELETE", "/sensor/tag/list", "{}", 400, ErrorBody("Unable to deserialize request data")},
      {"DELETE", "/sensor/tag/list", util::Sprintf("[%d, %d]", id, theirs), 403,
       ErrorBody(util::Sprintf("tag %d is not accessible", theirs))},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.path, t, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    // Bodies are compared whole, so the 204 rows must have none and the JSON replies must end in a
    // newline.
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  auto stored = s.DB().GetTag(id);
  ASSERT_TRUE(stored);
  // Still "a2", so none of the refused changes to "a3" reached the store.
  EXPECT_EQ(stored->Name, "a2");
  EXPECT_EQ(stored->Description.value_or(""), "d");
  EXPECT_EQ(stored->UpdatedBy, "tester");
  // The refused multiple delete removed nothing; an allowed one removes all.
  EXPECT_TRUE(s.DB().GetTag(id));
  EXPECT_EQ(s.Do("DELETE", "/sensor/tag/list", t, util::Sprintf("[%d]", id)).status, 204);
  EXPECT_FALSE(s.DB().GetTag(id));
  // The owner's session may delete the tag that was refused to the other caller. As a missing tag
  // gives 204 too, the status shows the permission, not that the tag still existed.
  EXPECT_EQ(s.Do("DELETE", "/sensor/tag/" + std::to_string(theirs), other).status, 204);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
