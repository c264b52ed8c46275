// One sensor's own values against its policy over the real configuration
// manager and a linked simulated appliance: configuration writes through the
// sensor paths, the stored exceptions read, removed, acknowledged and
// disavowed one sensor at a time and in bulk, the forced recompute, package
// switches through the proxy, and the checks a form runs before saving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensorapi/app/sensorwrites.h"
#include "sensorapi/app/testsupport/linkedsensor.h"
#include "serversettings/serversettings.h"
#include "serversettings/testsupport/testsupport.h"

namespace tavrin::sensorapi::app {
namespace exception_cases {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ErrorBody;
using testsupport::LinkedSensor;

// Model declares this key with the type "Password", so the tests expect replies and pending data
// to carry true in place of its value.
constexpr std::string_view kPassword = "bro.export.elasticsearch.password";
// A key a policy may set: one the release's metadata knows.
constexpr std::string_view kPrefix = "bro.export.elasticsearch.index_prefix";

// A text that doesn't decode is recorded as a failure and printed, but the test goes on with
// whatever the value then holds. Callers that need an object therefore still check object_if.
vxjson::JSONValue JSON(const std::string& text) {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(text, v)) << text;
  return v;
}

// Twenty text parameters, one password and two numbers in bounds; the
// sensor's packages include one of several name parts.
testing::sensorsim::SensorModel Model() {
  // Starts from a typical sensor and edits its metadata as text, so the order of the appends
  // matters: cut the end, add entries, close again.
  auto m = testing::sensorsim::SensorModel::Typical(20, 10);
  m.inputs = "[]";
  // Cuts the two closing braces so that more entries can follow the last one. The zeek.limit text
  // ends in three braces: the first closes its own entry and the other two put back what was cut
  // here.
  m.metadata.resize(m.metadata.size() - 2);
  m.metadata += util::Sprintf(R"(,"%s":{"type":"string","vx:type":"Password"})", kPassword);
  m.metadata += util::Sprintf(R"(,"%s":{"type":"string"})", kPrefix);
  m.metadata += R"(,"zeek.limit":{"type":"integer","minimum":1,"maximum":10}}})";
  // The value lies within the declared range of 1 to 10, so the later refusal of 11 comes from the
  // maximum alone.
  m.configuration.Set("zeek.limit", vxjson::JSONValue("5"));
  // local-detect starts unloaded, which makes loading it a real change. corp:tools:sniff is there
  // to be asked for by its tails, sniff and tools:sniff.
  m.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true},)"
               R"({"name":"local-detect","package_name":"local-detect","loaded":false,"signed":false},)"
               R"({"name":"corp:tools:sniff","package_name":"corp:tools:sniff","loaded":false,"signed":false}])";
  return m;
}

// Each test gets its own linked sensor, app-1 in org1, and drives the server by requests. Results
// are then checked in the replies, in the database and on the simulated sensor, so a reply that
// merely claims success isn't enough.
class SensorWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    l_ = std::make_unique<LinkedSensor>("app-1", "org1", Model());
    editor_ = S().Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1", .user = "editor"});
    // Without edit_sensors this token can read the exceptions and the sync status, but its writes
    // are expected to get 403.
    reader_ = S().Mint({.actions = "list_sensors", .tenant = "org1"});
  }
  testsupport::APIServer& S() { return l_->Server(); }
  // Makes "/api/configuration" into "/sensor/instance/app-1/api/configuration". The catalog and
  // bulk paths don't share this prefix, so tests spell them out.
  std::string Path(std::string_view sensorPath) const { return "/sensor/instance/app-1" + std::string(sensorPath); }
  // Dereferences the lookup unchecked, so the database must already hold app-1.
  int64_t SensorID() { return *S().DB().GetSensorID("app-1"); }
  // Reads through the API and not the database, so a password shows as true. A body that is no
  // object gives an empty object, so a check for emptiness relies on the status check in here as
  // well.
  vxjson::JSONObject Exceptions() {
    auto r = S().Do("GET", Path("/api/configuration/exceptions"), reader_);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = JSON(r.body);
    return v.object_if() ? *v.object_if() : vxjson::JSONObject::New();
  }
  // The result is built while the shared lock is held. The lock is declared after p, so it's
  // released before p goes away.
  vxjson::JSONObject Pending() {
    auto p = l_->Props();
    std::shared_lock lock(p->Lock);
    return p->RequestDataExceptions;
  }

  std::unique_ptr<LinkedSensor> l_;
  std::string editor_, reader_;
};

// MatchesRegex must match the whole header, so the dots are escaped and only the port is left
// open. A missing header is turned into an empty string and fails the match.
const char* kSyncStatus = "http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/app-1/api/configuration/sync-status";

TEST_F(SensorWrites, AConfigurationWriteIsStoredAppliedAndFollowed) {
  const std::string key = "zeek.tuning.param_0003";
  struct Case {
    std::string path, body;
    int status;
    std::string info;  // the "X-Info-Message" expected; empty: none
  };
  // The order counts: the second case sends the value the first has just stored and still gets
  // 202. An empty object gets 202 too, but no info message.
  const std::vector<Case> cases = {
      {"/api/configuration", R"({"zeek.tuning.param_0003":"tuned"})", 202,
       "The configuration change will be applied to the sensor"},
      {"/api/configuration/exceptions", R"({"zeek.tuning.param_0003":"tuned"})", 202, ""},
      {"/api/configuration", "{}", 202, ""},
  };
  for (const auto& k : cases) {
    auto r = S().Do("PUT", Path(k.path), editor_, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body << ": " << r.body;
    EXPECT_EQ(JSON(r.body), JSON(R"({"message":"ok"})"));
    EXPECT_THAT(std::string(r.headers.Get("Location").value_or("")), ::testing::MatchesRegex(kSyncStatus));
    EXPECT_EQ(std::string(r.headers.Get("X-Info-Message").value_or("")), k.info) << k.path << " " << k.body;
  }
  // The 202 may arrive before the sensor has the value, so this polls instead of looking once.
  EXPECT_TRUE(testing::Eventually([&] { return l_->Sensor().Configuration().AsString(key) == "tuned"; }));
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));
  bool audited = false;
  // Only the start of the key is compared and one match is enough, so neither the number of
  // records nor the rest of the key is checked.
  for (const auto& rec : S().AuditRecords())
    if (rec.AsString("key").starts_with("ExceptionUpdate")) audited = true;
  EXPECT_TRUE(audited);

  // The sync status shows what was sent, a password only as set.
  auto secret = S().Do("PUT", Path("/api/configuration"), editor_,
                       util::Sprintf(R"({"%s":"s3cret-Value","zeek.tuning.param_0004":"four"})", kPassword));
  ASSERT_EQ(secret.status, 202) << secret.body;
  // The whole object is compared, which also shows that the pending data is replaced and not
  // merged: param_0003 from the earlier write is gone.
  EXPECT_EQ(Pending(), (vxjson::JSONObject{{std::string(kPassword), vxjson::JSONValue(true)},
                                           {"zeek.tuning.param_0004", vxjson::JSONValue("four")}}));
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));
  auto status = S().Do("GET", Path("/api/configuration/sync-status"), reader_);
  // Searches for the first part of the password only, so a shortened value would be caught as
  // well.
  EXPECT_THAT(status.body, Not(HasSubstr("s3cret")));

  // A dry run stores and applies nothing and leaves the pending data of the
  // last real change.
  l_->Sensor().ClearRequests();
  auto dry = S().Do("PUT", Path("/api/configuration?dry-run=true"), editor_, R"({"zeek.tuning.param_0005":"dry"})");
  EXPECT_EQ(dry.status, 200) << dry.body;
  EXPECT_FALSE(dry.headers.Has("Location"));
  EXPECT_FALSE(dry.headers.Has("X-Info-Message"));
  EXPECT_EQ(Pending().AsString("zeek.tuning.param_0004"), "four");
  // Compares with the value sent instead of expecting no entry, since any other stored value would
  // still mean that the dry run wrote nothing.
  EXPECT_NE(S().DB().GetSensorDesiredConfig(SensorID())->AsString("zeek.tuning.param_0005"), "dry");

  // Not connected: stored, answered 200 without a "Location".
  l_->Disconnect();
  auto away = S().Do("PUT", Path("/api/configuration"), editor_, R"({"zeek.tuning.param_0006":"six"})");
  EXPECT_EQ(away.status, 200) << away.body;
  EXPECT_FALSE(away.headers.Has("Location"));
  // With the link down the sensor can't show the value, so the database is the place to look.
  EXPECT_EQ(S().DB().GetSensorDesiredConfig(SensorID())->AsString("zeek.tuning.param_0006"), "six");
  l_->Reconnect();
}

TEST_F(SensorWrites, RefusedWritesStoreNothing) {
  // fresh-1 is recorded but has no simulated sensor linked to it. The server knows it yet has no
  // state for it, hence 503 where the unknown "nobody" gets 404.
  S().Record("fresh-1", "org1");
  const std::string incomplete = "The initial query for the sensor state is incomplete. Please try again later.";
  struct Case {
    std::string path, body, token;
    int status;
    std::string message;  // the "message" of the reply
  };
  // The first body names b.x before a.y, but the reply lists them sorted. The second mixes one
  // unknown key with a valid one, to show that a single bad key refuses the whole write.
  const std::vector<Case> cases = {
      {Path("/api/configuration"), R"({"b.x":1,"a.y":2})", editor_, 400, "Invalid configuration - a.y, b.x"},
      {Path("/api/configuration"), R"({"nope.key":1,"zeek.tuning.param_0007":"kept out"})", editor_, 400,
       "Invalid configuration - nope.key"},
      {Path("/api/configuration"), R"({"zeek.limit":11})", editor_, 400, "Invalid configuration - zeek.limit"},
      {Path("/api/configuration"), "[1", editor_, 400, "Unable to deserialize request data"},
      {Path("/api/configuration"), R"({"zeek.tuning.param_0007":"x"})", reader_, 403,
       "Required access missed to perform this action"},
      {"/sensor/instance/nobody/api/configuration", "{}", editor_, 404, "Sensor not Found"},
      {"/sensor/instance/fresh-1/api/configuration", "{}", editor_, 503, incomplete},
  };
  for (const auto& k : cases) {
    auto r = S().Do("PUT", k.path, k.token, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body << ": " << r.body;
    auto v = JSON(r.body);
    EXPECT_EQ(v.object_if() ? v.object_if()->AsString("message") : "", k.message) << r.body;
  }
  auto two = JSON(S().Do("PUT", Path("/api/configuration"), editor_, R"({"b.x":1,"a.y":2})").body);
  // The diagnostics hold one line per refused key, sorted by key, and the last line ends in a
  // newline too.
  EXPECT_EQ(two.object_if()->AsString("diagnostics"),
            "a.y: unrecognized configuration settings\nb.x: unrecognized configuration settings\n");
  // This is the valid half of the second case; finding it stored would mean that the write was
  // applied in part.
  EXPECT_NE(S().DB().GetSensorDesiredConfig(SensorID())->AsString("zeek.tuning.param_0007"), "kept out");
  // The form's validation of the same proposal answers its texts, and
  // before the first poll it too asks to retry.
  auto checked = S().Do("POST", "/sensor/catalog/app-1/validation", editor_, R"({"config":{"b.x":1}})");
  // Validation answers 200 even when it finds errors, unlike the write, which answers 400. A
  // caller has to look for "errors" in the body.
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(JSON(checked.body), JSON(R"({"errors":{"b.x":"unrecognized configuration settings"}})"));
  for (const std::string body : {"{}", R"({"config":{"zeek.tuning.param_0007":"fine"}})"}) {
    auto ok = S().Do("POST", "/sensor/catalog/app-1/validation", editor_, body);
    EXPECT_EQ(ok.status, 200) << body;
    EXPECT_EQ(JSON(ok.body), JSON("{}")) << body;
  }
  EXPECT_EQ(S().Do("POST", "/sensor/catalog/fresh-1/validation", editor_, "{}").body, ErrorBody(incomplete));
  EXPECT_EQ(S().Do("POST", "/sensor/catalog/nobody/validation", editor_, "{}").body, ErrorBody("Not Found"));
}

// The steps build on each other: the first write creates two exceptions, the single-sensor calls
// use up the prefix one, and the bulk calls then work on the password one. Moving a step changes
// what the later ones find.
TEST_F(SensorWrites, ExceptionsUnderAPolicyAreReadAcknowledgedAndRemoved) {
  S().UnderPolicy("app-1", "org1");
  auto w = S().Do("PUT", Path("/api/configuration"), editor_,
                  util::Sprintf(R"({"%s":"eight","%s":"pw-Value-1"})", kPrefix, kPassword));
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(std::string(w.headers.Get("X-Info-Message").value_or("")),
            "The configuration change will be applied to the sensor as exceptions where applicable");
  EXPECT_EQ(Exceptions(), (vxjson::JSONObject{{std::string(kPassword), vxjson::JSONValue(true)},
                                              {std::string(kPrefix), vxjson::JSONValue("eight")}}))
      << vxjson::MustEncode(vxjson::JSONValue(Exceptions()));

  const std::string keys = util::Sprintf(R"(["%s"])", kPrefix);
  // Reads the database anew at each call. Missing data or a missing key counts as not
  // acknowledged, so false alone doesn't show that the exception still exists.
  auto acknowledged = [&] {
    auto data = S().DB().GetSensorExceptionsDataByID(SensorID());
    return data && data->contains(std::string(kPrefix)) && data->at(std::string(kPrefix)).Acknowledged;
  };
  // A dry run answers the same 204 as the real call, so only the stored flag tells them apart.
  EXPECT_EQ(S().Do("PUT", "/sensor/catalog/app-1/exceptions/acknowledged?dry-run=true", editor_, keys).status, 204);
  EXPECT_FALSE(acknowledged());
  EXPECT_EQ(S().Do("PUT", "/sensor/catalog/app-1/exceptions/acknowledged", editor_, keys).status, 204);
  EXPECT_TRUE(acknowledged());
  EXPECT_EQ(S().Do("DELETE", "/sensor/catalog/app-1/exceptions/acknowledged", editor_, keys).status, 204);
  EXPECT_FALSE(acknowledged());
  // An empty list means no keys, not all keys: both exceptions must still be there afterwards.
  EXPECT_EQ(S().Do("DELETE", "/sensor/catalog/app-1/exceptions", editor_, "[]").status, 204);
  EXPECT_EQ(Exceptions().size(), 2u);
  EXPECT_EQ(S().Do("DELETE", "/sensor/catalog/app-1/exceptions", editor_, keys).status, 204);
  EXPECT_FALSE(Exceptions().Contains(std::string(kPrefix)));
  EXPECT_EQ(S().Do("DELETE", "/sensor/catalog/nobody/exceptions", editor_, keys).body, ErrorBody("Sensor not Found"));
  EXPECT_EQ(S().Do("DELETE", "/sensor/catalog/app-1/exceptions", reader_, keys).status, 403);

  // Bulk: a foreign sensor refuses the whole request before any change; an
  // unknown one is skipped; a dry run checks nothing.
  S().Record("theirs-1", "org2");
  // The bulk body maps each key to its sensors, whereas the single-sensor calls take a plain list
  // of keys.
  const std::string bulk = util::Sprintf(R"({"%s":["app-1","theirs-1"]})", kPassword);
  EXPECT_EQ(S().Do("DELETE", "/sensor/exceptions?dry-run=true", editor_, bulk).status, 204);
  EXPECT_EQ(S().Do("DELETE", "/sensor/exceptions", editor_, bulk).status, 403);
  // app-1 comes first in the list and may be edited, yet its exception is still there: the refusal
  // came before any removal.
  EXPECT_TRUE(Exceptions().Contains(std::string(kPassword)));
  const std::string mine = util::Sprintf(R"({"%s":["app-1","nobody"]})", kPassword);
  EXPECT_EQ(S().Do("PUT", "/sensor/exceptions/acknowledged", editor_, mine).status, 204);
  EXPECT_TRUE(S().DB().GetSensorExceptionsDataByID(SensorID())->at(std::string(kPassword)).Acknowledged);
  EXPECT_EQ(S().Do("DELETE", "/sensor/exceptions/acknowledged", editor_, mine).status, 204);
  EXPECT_FALSE(S().DB().GetSensorExceptionsDataByID(SensorID())->at(std::string(kPassword)).Acknowledged);
  EXPECT_EQ(S().Do("DELETE", "/sensor/exceptions", editor_, mine).status, 204);
  EXPECT_TRUE(Exceptions().empty());
  // An array is valid JSON but not the object of keys that the bulk call needs.
  EXPECT_EQ(S().Do("DELETE", "/sensor/exceptions", editor_, "[]").body, ErrorBody("Unable to deserialize request data"));

  // The forced recompute answers the apply's status, audited as a sync.
  auto forced = S().Do("POST", Path("/api/desired-configuration"), editor_);
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(JSON(forced.body), JSON(R"({"message":"inprogress"})"));
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));
  l_->Disconnect();
  // The same call answers "pending" while the sensor is away and "inprogress" while it's linked.
  EXPECT_EQ(JSON(S().Do("POST", Path("/api/desired-configuration"), editor_).body), JSON(R"({"message":"pending"})"));
  l_->Reconnect();
  EXPECT_EQ(S().Do("POST", "/sensor/instance/nobody/api/desired-configuration", editor_).body,
            ErrorBody("Sensor not Found"));
  bool synced = false;
  for (const auto& rec : S().AuditRecords())
    if (rec.AsString("key").starts_with("SensorConfigSync")) synced = true;
  EXPECT_TRUE(synced);
}

TEST_F(SensorWrites, PackageSwitchesThroughTheProxy) {
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // Despite the name, some cases succeed; what they share is that nothing gets stored. Unknown
  // names from load and unload are pooled, sorted and joined by a comma, so zz and aa give
  // "aa,zz". The trailing comma in "local-detect," yields an empty name, which is unknown and
  // leaves nothing after the dash.
  const std::vector<Case> refused = {
      {"", 200, "ok"},
      {"?load=unheard", 400, "Unknown package(s) - unheard"},
      {"?load=zz&unload=aa", 400, "Unknown package(s) - aa,zz"},
      {"?load=local-detect,", 400, "Unknown package(s) - "},
      {"?load=sniff&dry-run=true", 200, "ok"},
      {"?load=tools:sniff&dry-run=true", 200, "ok"},
  };
  for (const auto& k : refused) {
    auto r = S().Do("PUT", Path("/api/bro/packages" + k.query), editor_);
    EXPECT_EQ(r.status, k.status) << k.query << ": " << r.body;
    auto v = JSON(r.body);
    EXPECT_EQ(v.object_if() ? v.object_if()->AsString("message") : "", k.message) << k.query;
  }
  // Differing from true accepts both no entry and a stored false.
  EXPECT_NE(S().DB().GetSensorDesiredPkgs(SensorID())->Get("local-detect"), std::optional<bool>(true))
      << "refusals and dry runs store nothing";

  auto on = S().Do("PUT", Path("/api/bro/packages?load=local-detect"), editor_);
  EXPECT_EQ(on.status, 202) << on.body;
  EXPECT_EQ(JSON(on.body), JSON(R"({"message":"inprogress"})"));
  EXPECT_THAT(std::string(on.headers.Get("Location").value_or("")), ::testing::MatchesRegex(kSyncStatus));
  EXPECT_EQ(std::string(on.headers.Get("X-Info-Message").value_or("")),
            "The configuration change is being applied to the sensor");
  EXPECT_EQ(S().DB().GetSensorDesiredPkgs(SensorID())->Get("local-detect"), std::optional<bool>(true));
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));

  l_->Disconnect();
  auto both = S().Do("PUT", Path("/api/bro/packages?load=local-detect&unload=local-detect"), editor_);
  EXPECT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(JSON(both.body), JSON(R"({"message":"pending"})"));
  // With the package in both lists, unload wins. The entry was true after the previous step, so
  // false can only come from this request.
  EXPECT_EQ(S().DB().GetSensorDesiredPkgs(SensorID())->Get("local-detect"), std::optional<bool>(false));
  l_->Reconnect();
}

TEST_F(SensorWrites, PasswordCheckFollowsTheStrictPolicyWhenItIsOn) {
  const std::string path = "/sensor/catalog/app-1/pwcheck";
  const std::string weak = util::Sprintf(R"({"propName":"%s","password":"abc"})", kPassword);
  EXPECT_EQ(S().Do("PUT", path, editor_, weak).status, 200) << "strict mode off: every candidate passes";
  auto missing = S().Do("PUT", "/sensor/catalog/nobody/pwcheck", editor_, weak);
  EXPECT_EQ(missing.body, ErrorBody("Not Found"));
  EXPECT_EQ(S().Do("PUT", path, editor_, R"({"propName": 3})").body, ErrorBody("Unable to deserialize request data"));

  serversettings::Merge(nullptr, serversettings::testsupport::Record(R"({"mode.password.strict": true})"), false);
  // A failing ASSERT below returns from the test early; the destructor still switches strict mode
  // off, so the setting doesn't leak into later tests.
  struct Restore {
    ~Restore() {
      serversettings::Merge(nullptr, serversettings::testsupport::Record(R"({"mode.password.strict": false})"),
                            false);
    }
  } restore;
  // This is the same body that passed above, so only the mode explains the refusal.
  auto refused = S().Do("PUT", path, editor_, weak);
  EXPECT_EQ(refused.status, 400) << refused.body;
  const std::string good = "Str0ng_Enough#Pass";
  auto ok = S().Do("PUT", path, editor_, util::Sprintf(R"({"propName":"%s","password":"%s"})", kPassword, good));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.body.empty());
  // Puts the password into use. It passed the check one step earlier, so the refusal that follows
  // is about reuse and not strength. If this write failed, that check would prove nothing, hence
  // the ASSERT.
  ASSERT_EQ(S().Do("PUT", Path("/api/configuration"), editor_, util::Sprintf(R"({"%s":"%s"})", kPassword, good)).status,
            202);
  auto reused = S().Do("PUT", path, editor_, util::Sprintf(R"({"propName":"%s","password":"%s"})", kPassword, good));
  EXPECT_EQ(reused.body, ErrorBody("recently used password"));
}

// Each part after a colon starts a further accepted name: a:b:c is also known as b:c and c. The
// flags don't matter, since plain is known although it maps to false.
TEST(PackageNames, TailsOfColonNamesButNotOfTheMakersOwn) {
  vxjson::BoolMap last{{"a:b:c", true}, {"plain", false}, {"vantrel:core:x", true}};
  const auto known = KnownPackageNames(last);
  for (const std::string name : {"a:b:c", "b:c", "c", "plain", "vantrel:core:x"})
    EXPECT_TRUE(known.contains(name)) << name;
  // Leading parts such as a and a:b don't count. core:x and x would be tails of the third entry,
  // which is known by its full name only. The empty name is unknown, in line with the trailing
  // comma refused by the proxy.
  for (const std::string name : {"a", "a:b", "core:x", "x", ""}) EXPECT_FALSE(known.contains(name)) << name;
}

}  // namespace
}  // namespace exception_cases
}  // namespace tavrin::sensorapi::app
