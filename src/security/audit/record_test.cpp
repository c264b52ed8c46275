/*
 * Checks the record without the middleware or a logger: the names and codes of action types, the
 * members Complete derives, the exact JSON text, and how the builder fills a record from a
 * request. Whole JSON strings are compared, so a change in member order, in time format or in
 * which empty members are left out fails here. The builder is given a fixed time where the text is
 * compared, as the timestamp is part of it.
 */
#include "security/audit/record.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/builder.h"
#include "security/audit/testsupport/fakeclock.h"

namespace tavrin::security::audit {
namespace {

using testsupport::At;

TEST(ActionType, NamesAndValuesRoundTrip) {
  std::set<std::string> names;
  // Inserting into the set proves that no two types share a name, without which the lookup by name
  // could not lead back to the same value.
  for (ActionType t : ActionTypeValues()) {
    std::string name = String(t);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(ActionTypeString(name).value(), t);
    EXPECT_TRUE(IsAActionType(t));
  }
  // A new action type changes this number as well as the first refused code, 115, below. The fixed
  // codes guard against inserting a type in the middle, which would shift those after it.
  EXPECT_EQ(names.size(), 115u);
  EXPECT_EQ(String(ActionType::UserLogin), "user_login");
  EXPECT_EQ(static_cast<int>(ActionType::UserLogin), 24);
  EXPECT_EQ(String(ActionType::UpgradeScheduleDelete), "upgrade_schedule_delete");
  // Appended last: the codes of the others stay as they were.
  EXPECT_EQ(String(ActionType::SensorSoftwareImageActivate), "sensor_software_image_activate");
  EXPECT_EQ(static_cast<int>(ActionType::SensorSoftwareImageActivate), 111);
  EXPECT_EQ(static_cast<int>(ActionType::SensorSoftwareImageDelete), 63);
  EXPECT_EQ(String(ActionType::TenantCreate), "tenant_create");
  EXPECT_EQ(static_cast<int>(ActionType::TenantDelete), 114);
  EXPECT_EQ(String(static_cast<ActionType>(115)), "ActionType(115)");
  EXPECT_EQ(String(static_cast<ActionType>(-1)), "ActionType(-1)");
  EXPECT_FALSE(IsAActionType(static_cast<ActionType>(115)));
}

TEST(ActionType, LookupAndDecodingErrors) {
  // The lookup ignores case but not spelling: a space in place of the underscore is refused.
  EXPECT_EQ(ActionTypeString("USER_LOGIN").value(), ActionType::UserLogin);
  auto bad = ActionTypeString("user login");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "user login does not belong to ActionType values");

  ActionType t = ActionType::Zero;
  ASSERT_TRUE(UnmarshalJSON(R"("audit_view")", t).has_value());
  EXPECT_EQ(t, ActionType::AuditView);
  // 24 is the code of UserLogin, yet it is refused: JSON carries action types by name only.
  auto number = UnmarshalJSON("24", t);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Message(), "ActionType should be a string, got 24");
  EXPECT_FALSE(UnmarshalJSON(R"("nope")", t).has_value());
  EXPECT_EQ(t, ActionType::AuditView) << "a refused value leaves the target alone";
  EXPECT_EQ(MarshalJSON(ActionType::User2faEnroll), R"("user2fa_enroll")");
  // Encoding a value without a name does not fail but writes a placeholder text.
  EXPECT_EQ(MarshalJSON(static_cast<ActionType>(200)), R"x("ActionType(200)")x");
  ASSERT_TRUE(UnmarshalText("Tag_Create", t).has_value());
  EXPECT_EQ(t, ActionType::TagCreate);
  EXPECT_EQ(MarshalText(ActionType::TagCreate), "tag_create");
}

// With no description the message is derived from the type; with one, as for "Tag 7 is in use",
// the description is the message, while the key still comes from the type and the outcome.
TEST(Record, CompletionDerivesKeyAndMessage) {
  struct Case {
    ActionType type;
    bool success;
    std::string description, key, msg, level, outcome;
  };
  const Case cases[] = {
      {ActionType::AuditRotate, true, "", "AuditRotateSucceeded", "Audit rotate succeeded.", "info", "success"},
      {ActionType::UserLogin, true, "", "UserLoginSucceeded", "User login succeeded.", "info", "success"},
      {ActionType::User2faEnroll, false, "", "User2faEnrollFailed", "User2fa enroll failed.", "error", "failure"},
      {ActionType::TagDelete, false, "Tag 7 is in use", "TagDeleteFailed", "Tag 7 is in use", "error", "failure"},
  };
  for (const auto& c : cases) {
    Record r;
    r.Action.Type = c.type;
    r.Action.Success = c.success;
    r.Action.Description = c.description;
    r.RID = "r1";
    r.Complete(true);
    EXPECT_EQ(r.Type, "auditlog");
    EXPECT_EQ(r.Source, "tavrind");
    EXPECT_EQ(r.Key, c.key);
    EXPECT_EQ(r.Msg, c.msg);
    EXPECT_EQ(r.Level, c.level);
    EXPECT_EQ(r.Action.Outcome, c.outcome);
    EXPECT_EQ(r.RID, "r1");
  }
  Record kept;
  kept.Key = "Custom";
  kept.Msg = "custom text";
  kept.RID = "r2";
  // Text set by the caller survives completion, and only the id is dropped. No Success was set, so
  // a derived key would have ended in "Failed".
  kept.Complete(false);
  EXPECT_EQ(kept.Key, "Custom");
  EXPECT_EQ(kept.Msg, "custom text");
  EXPECT_EQ(kept.RID, "") << "no record id without an audit file";
}

TEST(Record, JSONOfABackgroundRecordHoldsOnlyWhatIsSet) {
  // The fraction .1200 is expected back as .12, as trailing zeros are not written.
  RecordBuilder b(At("2026-12-17T04:05:06.1200Z"));
  b.ActionType(ActionType::AuditRotate).Actor("SYSTEM").Success(true);
  // A reference to the builder's own record, not a copy: the details added through the builder
  // further down appear in it without another Build.
  Record& r = b.Build();
  r.RID = "fixed";
  r.Complete(true);
  EXPECT_EQ(r.ToJSON().value(),
            R"({"type":"auditlog","source":"tavrind","level":"info","key":"AuditRotateSucceeded",)"
            R"("msg":"Audit rotate succeeded.","rid":"fixed","audit_event":{"outcome":"success","user":"SYSTEM",)"
            R"("timestamp":"2026-12-17T04:05:06.12Z"}})");
  // The second "b" replaces the first, so 3 is written and not 2, and the members come out sorted
  // whatever the order of adding.
  b.AddDetail("b", 2).AddDetail("a", vxjson::JSONArray{1, "x"}).AddDetail("b", 3);
  // Completing the same record again, now without a file, removes "rid" from the text and leaves
  // the rest as it was.
  r.Complete(false);
  EXPECT_EQ(r.ToJSON().value(), R"({"type":"auditlog","source":"tavrind","level":"info","key":"AuditRotateSucceeded",)"
                                R"("msg":"Audit rotate succeeded.","audit_event":{"outcome":"success","user":"SYSTEM",)"
                                R"("timestamp":"2026-12-17T04:05:06.12Z","details":{"a":[1,"x"],"b":3}}})");
}

TEST(Record, JSONOfAWebRequestInTableOrder) {
  webctx::testsupport::MemoryContext c({.method = "POST",
                                        .target = "/tavrin/v1/groups?a=1&b=x&a=2",
                                        .host = "tavrin.example",
                                        .headers = {{"User-Agent", "curl/8 \"x\""}, {"Referer", "https://ui/"}}});
  RecordBuilder b(At("2026-12-17T04:05:06Z"));
  // No actor is set in this test, so the expected text carries "NOT_AVAILABLE" as the user.
  b.WithEchoContext(c).ActionType(ActionType::SensorGroupCreate).Request(c).RequestIPAddress("192.0.2.9");
  b.RequestID("req-1").RequestBodyObj(vxjson::JSONObject{{"name", "g"}}).AddFormData("file", "a.txt");
  b.Success(true).Response(201);
  Record& r = b.Build();
  EXPECT_TRUE(r.Action.Success) << "201 is a success";
  // Set on the record directly, after Build, and still written, since the text is made only when
  // ToJSON is called.
  r.Action.ApplyCtx = vxjson::JSONObject{{"applied", true}};
  r.RID = "rid-1";
  r.Complete(true);
  EXPECT_EQ(r.ToJSON().value(),
            R"({"type":"auditlog","source":"tavrind","level":"info","key":"SensorGroupCreateSucceeded",)"
            R"("msg":"Sensor group create succeeded.","rid":"rid-1","audit_event":{"outcome":"success",)"
            R"("method":"POST","params":{"a":"1,2","b":"x"},"path":"/tavrin/v1/groups","remote_host":"192.0.2.9",)"
            R"("status":201,"user":"NOT_AVAILABLE","timestamp":"2026-12-17T04:05:06Z","host":"tavrin.example",)"
            R"("user_agent":"curl/8 \"x\"","referer":"https://ui/","id":"req-1","body":{"name":"g"},)"
            R"("form_data":{"file":"a.txt"},"apply_context":{"applied":true}}})");

  // The outcome of a web request follows its status, whatever Success said.
  b.Success(true).Response(404);
  EXPECT_FALSE(b.Build().Action.Success);
  // Outside web requests Success stands.
  RecordBuilder plain;
  // This builder was never given a web request, so the 500 does not turn the success into a
  // failure as the 404 did above.
  plain.Success(true).Response(500);
  EXPECT_TRUE(plain.Build().Action.Success);
}

TEST(RecordBuilder, RequestURLAndTheClientAddress) {
  RecordBuilder b;
  // Besides the repeated "a", the query holds a value with a broken escape, which is dropped with
  // its name, an empty pair, which is skipped, and "c=", which is kept with an empty value.
  b.RequestURL("/x?a=1&b=x&a=2&bad=%zz&&c=");
  EXPECT_EQ(b.record().Action.Path, "/x");
  EXPECT_EQ(vxjson::MustEncode(b.record().Action.Params), "{\"a\":\"1,2\",\"b\":\"x\",\"c\":\"\"}\n");
  b.RequestURL("/y");
  EXPECT_EQ(b.record().Action.Path, "/y");
  EXPECT_TRUE(b.record().Action.Params.empty()) << "params of an earlier URL are cleared";
  // No URL at all differs from a URL without a query: the path set before stays.
  b.RequestURL(std::nullopt);
  EXPECT_EQ(b.record().Action.Path, "/y");
  EXPECT_EQ(b.record().RID.size(), 36u);
  // Each builder gets a record id of its own, 36 characters long.
  EXPECT_NE(NewRecordBuilder()->record().RID, b.record().RID);

  struct Case {
    webctx::Headers headers;
    std::string remote, want;
  };
  // The order of preference is the first address in X-Forwarded-For, stripped of spaces, then
  // X-Real-IP, then the peer address without its port and, for IPv6, without brackets.
  const Case cases[] = {
      {{{"X-Forwarded-For", " 203.0.113.5 , 10.0.0.1"}, {"X-Real-IP", "198.51.100.1"}}, "127.0.0.1:1", "203.0.113.5"},
      {{{"X-Real-IP", "198.51.100.1"}}, "127.0.0.1:1", "198.51.100.1"},
      {{}, "127.0.0.1:40000", "127.0.0.1"},
      {{}, "[::1]:40000", "::1"},
      // A unix-socket caller: its peer text, whatever the headers claim.
      {{}, "user://pid_4242/uid_1000/gid_1000", "user://pid_4242/uid_1000/gid_1000"},
      {{{"X-Forwarded-For", "203.0.113.5"}, {"X-Real-IP", "198.51.100.1"}},
       "user://pid_not_available/uid_0/gid_0",
       "user://pid_not_available/uid_0/gid_0"},
  };
  for (const auto& tc : cases) {
    webctx::testsupport::MemoryContext c({.remote_addr = tc.remote, .headers = tc.headers});
    EXPECT_EQ(RealIP(c), tc.want) << tc.remote;
  }
}

}  // namespace
}  // namespace tavrin::security::audit
