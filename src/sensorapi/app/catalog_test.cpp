// The sensor catalogue over a real store: registration of software sensors,
// the list with its search, paging, order and counters, the compact list,
// the detail, deletion, detaching and the change of one sensor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/vxjson/schema.h"
#include "pkg/queue/config.h"
#include "sensorapi/brobundle/brobundle.h"
#include "testing/archives.h"
#include "pkg/queue/nats.h"
#include "pkg/queue/testsupport/fakes.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/statements.h"
#include "sensordb/helpers.h"
#include "sensordb/testsupport/policymeta.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::StatementCounter;

// This token can also list and edit, so the list test uses it to show that even the wider rights
// do not bring back a stored link credential.
constexpr std::string_view kCreator = "list_sensors,create_sensor,edit_sensors";
constexpr std::string_view kSensorReader = "list_sensors";

// A body that does not decode is recorded as a failure with its text, but the test goes on with
// whatever the object holds. Checks after it can then fail as a consequence, so the first message
// is the one to read.
vxjson::JSONObject Reply(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// Compared as a whole reply through ErrorBody, both by the detail and by the single change, so the
// two must keep the same wording.
constexpr std::string_view kInitialQuery =
    "The initial query for the sensor state is incomplete. Please try again later.";

// The keys of a JSON object in the order the text writes them.
std::vector<std::string> KeysInOrder(const std::string& text) {
  // The scan works on the raw text, so the order checked is the one the client receives. For
  // {"a":{"b":1},"c":"x"} the result is a, c: "b" sits at depth 2, and "x" follows a key, when
  // expect_key is already false.
  std::vector<std::string> out;
  int depth = 0;
  bool expect_key = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      std::string s;
      // The loop steps over the opening quote and stops on the closing one, which the outer ++i
      // then passes. Brackets and commas inside a string therefore never reach the branches below
      // and cannot disturb depth.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
        s += text[i];
      }
      // Any string, key or value, clears expect_key after this line. A string value following its
      // key is thus consumed without being listed.
      if (depth == 1 && expect_key) out.push_back(s);
      expect_key = false;
    } else if (ch == '{' || ch == '[') {
      ++depth;
      // Opening a nested object or array clears the flag as well, and it stays off until a comma
      // is met back at depth 1.
      expect_key = depth == 1 && ch == '{';
    } else if (ch == '}' || ch == ']') {
      --depth;
    } else if (ch == ',') {
      // A comma inside a nested value leaves depth above 1 and keeps the flag off. Only a comma
      // between members of the outer object announces another key.
      expect_key = depth == 1;
    }
  }
  return out;
}

// A catalogue over a fresh store with a recording applier.
struct Catalog {
  // The first hook hands the server the address of applier and the mode. The second is passed on
  // untouched for the store's options and may be left empty; the statement count below uses it to
  // put its counter into the store.
  explicit Catalog(bool single = false, std::function<void(sensordb::OpenOptions&)> store = {})
      : s(
            [this, single](Services& sv) {
              sv.ConfigManager = &applier;
              sv.SingleSensorMode = single;
            },
            std::move(store)) {}
  // Must stay declared before s: members are built in this order and destroyed in reverse, so the
  // server's pointer to the applier holds for the server's whole life.
  pkg::queue::testsupport::FakeApplier applier;
  APIServer s;

  // A sensor of the tenant as the store keeps it; its uid.
  std::string AddSensor(const std::string& uid, const std::string& name, const std::string& tenant) {
    domain::SensorCatalogItem item;
    item.UID = uid;
    item.Name = name;
    item.TenantID = tenant;
    // The token follows from the uid, so "uid-a" gets "tok-uid-a". Tests look for "tok-uid" in a
    // reply to detect a leaked credential, which works only while their uids begin with "uid".
    item.TetheringToken = "tok-" + uid;
    item.CreatedBy = item.UpdatedBy = "tester";
    item.GroupID = 0;
    // A refused insert is recorded but does not stop the test, and the uid is returned all the
    // same.
    EXPECT_TRUE(s.DB().CreateSensor(item));
    return uid;
  }
  // Writes the bytes into the store's own content directory and returns the record that points to
  // them, ready for UpdateSensorMetadata or CreateFile. If saving fails, the failure is recorded
  // and an empty record is returned.
  domain::FileMgrContent Blob(std::string bytes) {
    fileapi::StringReader r(std::move(bytes));
    auto saved = filemgr::SaveFileIfNotExist(s.DB().Config().FileContentPath, r);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->content : domain::FileMgrContent{};
  }
  // The sensor has been polled once: metadata and a last-known
  // configuration.
  void Polled(const std::string& uid, std::string_view properties, const vxjson::JSONObject& last) {
    // An ASSERT that fails here leaves this helper only; the calling test continues with a sensor
    // that is not fully polled, and its next requests may then answer 503.
    ASSERT_TRUE(s.DB().UpdateSensorMetadata(uid, Blob(sensordb::testsupport::MetaJSON(properties))));
    // Metadata is stored by uid but the configuration by numeric id, hence the lookup between the
    // two steps.
    auto id = s.DB().GetSensorID(uid);
    ASSERT_TRUE(id);
    ASSERT_TRUE(s.DB().ReplaceSensorConfigurationByID(*id, "SYSTEM", last, {}));
  }
  // Keys come in the order of the records with duplicates kept, because the tests count how often
  // a key occurs.
  std::vector<std::string> AuditKeys() {
    std::vector<std::string> out;
    for (const auto& rec : s.AuditRecords()) out.push_back(rec.AsString("key"));
    return out;
  }
};

TEST(SensorCatalog, CreationValidatesAndAnswersTheLinkCredential) {
  Catalog cat;
  // The token names no user; the stored sensor's creator is expected to be "tester" further down.
  const std::string t = cat.s.Mint({.actions = std::string(kCreator), .tenant = "org1"});
  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: a created sensor
  };
  const std::vector<Case> cases = {
      {R"({"name": "a", "provider": "TETHERED"})", 200, ""},
      {R"({"name": "A.1", "provider": "TETHERED"})", 200, ""},
      // The request's tenant is read but the session's decides.
      {R"({"name": "x_y-z", "provider": "TETHERED", "tenant_id": "org2"})", 200, ""},
      {R"({"name": "-a", "provider": "TETHERED"})", 400, ErrorBody("Invalid sensor name")},
      {R"({"name": "a b", "provider": "TETHERED"})", 400, ErrorBody("Invalid sensor name")},
      {R"({"name": "a\n", "provider": "TETHERED"})", 400, ErrorBody("Invalid sensor name")},
      {R"({"name": "a\u00e9", "provider": "TETHERED"})", 400, ErrorBody("Invalid sensor name")},
      // The longest name taken, and longer ones refused by length before the
      // pattern is tried (a long name once overflowed the matcher's stack).
      {util::Sprintf(R"({"name": "%s", "provider": "TETHERED"})", "a" + std::string(254, '-')), 200, ""},
      {util::Sprintf(R"({"name": "%s", "provider": "TETHERED"})", std::string(256, 'a')), 400,
       ErrorBody("Invalid sensor name: longer than 255 characters")},
      {util::Sprintf(R"({"name": "%s", "provider": "TETHERED"})", std::string(2 << 20, 'a')), 400,
       ErrorBody("Invalid sensor name: longer than 255 characters")},
      {R"({"name": "", "provider": "TETHERED"})", 400, ErrorBody("Invalid request data, name is empty")},
      {R"({"name": "b", "provider": "tethered"})", 400, ErrorBody("Invalid request data, provider must be TETHERED")},
      {R"({"name": 5})", 400, ErrorBody("Unable to deserialize request data")},
  };
  static const std::regex hex32("[0-9a-f]{32}");
  // The fixed 4 and the choice of 8, 9, a or b are the version and variant digits of a random
  // UUID. regex_match needs the whole text to match, so nothing may stand before or after it.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    auto r = cat.s.Do("POST", "/sensor/catalog", t, c.body);
    // One of the bodies is over two million characters long, so a failure message shows just its
    // first 300.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 300) << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 300);
      continue;
    }
    // The whole sequence is compared, so a key that is added, dropped or moved fails the test.
    EXPECT_EQ(KeysInOrder(r.body),
              (std::vector<std::string>{"id", "tenant_id", "server_sslname", "tethering_token", "uid"}))
        << r.body;
    auto o = Reply(r.body);
    EXPECT_EQ(o.AsString("tenant_id"), "org1");
    EXPECT_EQ(o.AsString("server_sslname"), "tavrin-server");
    EXPECT_TRUE(std::regex_match(o.AsString("tethering_token"), hex32)) << r.body;
    EXPECT_TRUE(std::regex_match(o.AsString("uid"), uuid)) << r.body;
    // The store pairs the token with the sensor, as a software sensor
    // presents it when it links.
    auto stored = cat.s.DB().GetSensorByPairingToken(o.AsString("tethering_token"));
    // Has to be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(stored) << r.body;
    EXPECT_EQ(stored->UID, o.AsString("uid"));
    EXPECT_EQ(stored->TetheredAPIVersion, "2");
    EXPECT_EQ(stored->CreatedBy, "tester");
    // Either no group at all or group 0 is accepted as "in no group".
    EXPECT_EQ(stored->GroupID.value_or(0), 0);
  }
  // Four rows of the table are created: "a", "A.1", "x_y-z" and the name of 255 characters. A new
  // row with status 200 has to raise the count as well.
  auto keys = cat.AuditKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "SensorCatalogCreateSucceeded"), 4) << ::testing::PrintToString(keys);
  // Without "create_sensor" the guard refuses.
  EXPECT_EQ(cat.s.Do("POST", "/sensor/catalog", cat.s.Mint({.actions = std::string(kSensorReader), .tenant = "org1"}),
                     R"({"name": "c", "provider": "TETHERED"})")
                .status,
            403);
}

TEST(SensorCatalog, ListSearchesPagesOrdersAndCounts) {
  Catalog cat;
  // Added out of alphabetical order, so that a list in order of insertion, beta before alpha,
  // cannot pass for a sorted one.
  cat.AddSensor("uid-b", "beta", "org1");
  cat.AddSensor("uid-a", "alpha", "org1");
  cat.AddSensor("uid-c", "gam_ma", "shared");
  cat.AddSensor("uid-d", "delta", "org2");
  const std::string t = cat.s.Mint({.actions = std::string(kSensorReader), .tenant = "org1"});

  // Sends the query exactly as written, question mark included, and returns the names in the order
  // of the reply, so that a comparison checks content and order together.
  auto names = [&](const std::string& query) {
    auto r = cat.s.Do("GET", "/sensor/catalog" + query, t);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> out;
    for (const auto& v : Reply(r.body).AsArray("list"))
      if (const auto* o = v.object_if()) out.push_back(o->AsString("name"));
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    V names;
  };
  // No direction means ascending. "a_" needs a character after an "a": "alpha" has "al" and
  // "gam_ma" has "am", while "beta" ends in its only "a" and drops out. start=1 with limit=1 skips
  // alpha and yields beta, but with limit=0 the start has no effect and the full list comes back.
  const std::vector<Case> cases = {
      // The session's tenant and "shared", never another tenant's.
      {"?order_by=name", V{"alpha", "beta", "gam_ma"}},
      {"?order_by=name.desc", V{"gam_ma", "beta", "alpha"}},
      {"?order_by=uid.asc", V{"alpha", "beta", "gam_ma"}},
      {"?order_by=uid.desc", V{"gam_ma", "beta", "alpha"}},
      // The search matches name or uid as a pattern: "_" is any one
      // character.
      {"?order_by=name&search=m_m", V{"gam_ma"}},
      {"?order_by=name&search=a_", V{"alpha", "gam_ma"}},
      {"?order_by=name&search=uid-b", V{"beta"}},
      {"?order_by=name&search=nothing", V{}},
      {"?order_by=name&start=1&limit=1", V{"beta"}},
      {"?order_by=name&start=1&limit=0", V{"alpha", "beta", "gam_ma"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.names) << c.query;

  struct Refusal {
    std::string query, text;
  };
  // Directions and column names are matched by case. "a.b.c" is refused for its form, although "a"
  // is no column either, so the form is checked first.
  const std::vector<Refusal> refusals = {
      {"?order_by=name.DESC", "unsupported order_by direction"},
      {"?order_by=a.b.c", "invalid order by, please use this format name.asc"},
      {"?order_by=group", "unsupported order_by"},
      {"?order_by=Name", "unsupported order_by"},
  };
  for (const auto& c : refusals) {
    auto r = cat.s.Do("GET", "/sensor/catalog" + c.query, t);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, ErrorBody(c.text)) << c.query;
  }

  // Counters: none is connected, so all are offline; no pending count.
  auto r = cat.s.Do("GET", "/sensor/catalog?order_by=name", t);
  // The total of 3 leaves out "delta" of org2: the counters cover the same sensors as the list.
  // Matching the raw text also fixes the order of the keys and that the counters come before the
  // list.
  EXPECT_THAT(r.body, HasSubstr(R"({"information":{"healthy.count":0,"warning.count":0,"failure.count":0,)"
                                R"("offline.count":3,"pendingchanges.count":0,"total.count":3},"list":[)"));
  // The element is copied out by auto, so it does not depend on the decoded reply, which is gone
  // after this statement.
  auto first = Reply(r.body).AsArray("list")[0];
  ASSERT_NE(first.object_if(), nullptr);
  // Cut from the start of the list to the end of the body, so the checks below cannot be satisfied
  // by the counters. They hold if any of the listed sensors shows the text.
  const std::string item = r.body.substr(r.body.find(R"("list":[)"));
  // A sensor whose metadata is not known yet: reset in-memory fields, empty
  // lists written as lists.
  EXPECT_THAT(item, HasSubstr(R"("tavrin.connected":false,"exceptions.exist":false,"exceptions.current":null,)"));
  EXPECT_THAT(item, HasSubstr(R"("metrics.failed":[])"));
  EXPECT_THAT(item, HasSubstr(R"("health.status":"unknown")"));
  EXPECT_THAT(item, HasSubstr(R"("configuration.apply.status":"unknown")"));
  EXPECT_THAT(item, HasSubstr(R"("services.status":[])"));
  // The link credential is handed out by the creation only: no list shows
  // it, not even to who may create or change sensors.
  EXPECT_THAT(r.body, Not(HasSubstr("tok-uid")));
  // The key stays in the reply with an empty value; it is blanked, not removed.
  EXPECT_THAT(r.body, HasSubstr(R"("tethering_token":"")"));
  // Carries the create and edit actions and its own user name, unlike the reader's token used so
  // far.
  const std::string creator = cat.s.Mint({.actions = std::string(kCreator), .tenant = "org1", .user = "carl"});
  EXPECT_THAT(cat.s.Do("GET", "/sensor/catalog", creator).body, Not(HasSubstr("tok-uid")));

  // "list_sensors_none" sees zeros and an empty list.
  auto none = cat.s.Do("GET", "/sensor/catalog?order_by=bad.bad.bad",
                       cat.s.Mint({.actions = "list_sensors_none", .tenant = "org1", .user = "nina"}));
  // The order_by sent here has three parts, which for a reader is answered with 400. For this
  // caller it does not matter, since the query's order is not what decides the reply.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"information":{"healthy.count":0,"warning.count":0,"failure.count":0,)"
                       R"("offline.count":0,"pendingchanges.count":0,"total.count":0},"list":[]})"
                       "\n");
}

TEST(SensorCatalog, ListStatementsDoNotGrowWithThePage) {
  // Declared before the catalogue, so that the counter is still there while the store that reports
  // to it is being closed.
  StatementCounter counter;
  Catalog cat(false, counter.Options());
  // Every sensor has been polled and carries an exception of its own, so
  // that each kind of stored state is read for each of them.
  constexpr int kSensors = 24;
  // The two-digit numbers make the order by name the same as the order by number ("sensor-02"
  // before "sensor-10"), which the check by index at the end relies on. Odd numbers go to org1 and
  // even ones to "shared"; a token of org1 sees both, hence all 24.
  for (int i = 0; i < kSensors; ++i) {
    const std::string uid = util::Sprintf("uid-%02d", i);
    cat.AddSensor(uid, util::Sprintf("sensor-%02d", i), i % 2 ? "org1" : "shared");
    cat.Polled(uid, R"({"bro.workers":{"type":"integer"}})", vxjson::JSONObject({{"bro.workers", 1}}));
    auto id = cat.s.DB().GetSensorID(uid);
    ASSERT_TRUE(id);
    // The exception is written straight through a store transaction, with no request involved. 100
    // + i differs for each sensor, so one shown with its neighbour's value, such as 105 on
    // sensor-06 instead of 106, is caught at the end.
    ASSERT_TRUE(cat.s.DB().Update([&](sql::SmarterTx& tx) -> util::Status {
      sensordb::addJSONParametersByID(tx, *cat.s.DB().GetCrypter(), sensordb::ParameterTable::SensorConfigExceptions,
                                      *id, "tester", vxjson::JSONObject({{"bro.workers", 100 + i}}));
      // The transaction is committed explicitly, before the success status is returned.
      tx.Commit();
      return util::Ok();
    }));
  }
  const std::string t = cat.s.Mint({.actions = std::string(kSensorReader), .tenant = "org1"});
  // Sends the same request twice and measures the second: the result is the difference in the
  // counter across it, paired with its body. The counter must be read after the first request, or
  // that one's extra statements would be included.
  auto statements = [&](const std::string& path) {
    cat.s.Do("GET", path, t);  // the session's first use is not counted
    const int64_t before = counter.count.load();
    auto r = cat.s.Do("GET", path, t);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return std::pair(counter.count.load() - before, r.body);
  };
  // The three requests return 1, 10 and 24 sensors. A single extra statement per sensor would make
  // the second count 9 higher than the first and the third 23 higher.
  const auto [one, oneBody] = statements("/sensor/catalog?order_by=name&limit=1");
  const auto [page, pageBody] = statements("/sensor/catalog?order_by=name&limit=10");
  const auto [all, allBody] = statements("/sensor/catalog?order_by=name");
  // Guards the two comparisons below: with a counter that is not connected, all three counts would
  // be 0 and equal.
  EXPECT_GT(one, 0);
  EXPECT_EQ(page, one);
  EXPECT_EQ(all, one);
  const auto [compact, compactBody] = statements("/class/sensor/list");
  // The compact list has to cost no more than the full list does for one sensor, although it
  // covers all 24.
  EXPECT_LE(compact, one);

  // Each sensor shows its own exception.
  auto list = Reply(allBody).AsArray("list");
  // Must hold before the loop, which indexes the list up to kSensors - 1.
  ASSERT_EQ(list.size(), static_cast<size_t>(kSensors));
  for (int i = 0; i < kSensors; ++i) {
    const auto* item = list[i].object_if();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->AsString("name"), util::Sprintf("sensor-%02d", i));
    // MustEncode ends its text with a line break, so the expected text needs one too; for i = 7 it
    // is {"bro.workers":107} and the break.
    EXPECT_EQ(vxjson::MustEncode(item->Get("exceptions.current")), util::Sprintf(R"({"bro.workers":%d})", 100 + i) + "\n")
        << i;
  }
}

TEST(SensorCatalog, CompactListIsTheTenantsInTheCollectionType) {
  Catalog cat;
  cat.AddSensor("uid-a", "alpha", "org1");
  auto r = cat.s.Do("GET", "/class/sensor/list", cat.s.Mint({.actions = std::string(kSensorReader), .tenant = "org1"}));
  EXPECT_EQ(r.status, 200);
  // The cache value is checked for its form only, 32 lowercase hex digits, as it is not a constant
  // the test could name.
  EXPECT_THAT(r.headers.Value("Content-Type"),
              ::testing::MatchesRegex("application/json; schema=collection; version=1; cache=[0-9a-f]{32}"));
  vxjson::JSONValue list;
  ASSERT_TRUE(vxjson::Decode(r.body, list)) << r.body;
  // Decoding and encoding again removes the layout, so this compares the content alone; the layout
  // is checked on the raw body just below. The sensor has never been polled, hence "unknown".
  EXPECT_EQ(vxjson::MustEncode(list), R"([{"connected":false,"sync-status":"unknown","uid":"uid-a"}])" "\n");
  // Pretty-printed.
  EXPECT_THAT(r.body, HasSubstr("\n  "));
  // No sensor belongs to org9 and none is shared here. The answer must still be an empty list
  // under the same content type, not an error or null.
  auto empty = cat.s.Do("GET", "/class/sensor/list", cat.s.Mint({.actions = std::string(kSensorReader), .tenant = "org9",
                                                                  .user = "olga"}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(util::TrimSpace(empty.body), "[]");
  EXPECT_THAT(empty.headers.Value("Content-Type"), HasSubstr("schema=collection"));
}

TEST(SensorCatalog, DetailWaitsForTheFirstPollThenAnswersEveryKey) {
  Catalog cat;
  cat.AddSensor("uid-a", "alpha", "org1");
  cat.AddSensor("uid-d", "delta", "org2");
  const std::string t = cat.s.Mint({.actions = std::string(kSensorReader), .tenant = "org1"});
  EXPECT_EQ(cat.s.Do("GET", "/sensor/catalog/nope", t).body, ErrorBody("Sensor not Found"));
  // A sensor of another tenant is refused with 403, where an unknown uid is answered as not found.
  EXPECT_EQ(cat.s.Do("GET", "/sensor/catalog/uid-d", t).status, 403);
  auto early = cat.s.Do("GET", "/sensor/catalog/uid-a", t);
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, ErrorBody(std::string(kInitialQuery)));
  // Metadata known, no configuration reported yet: still the first poll.
  ASSERT_TRUE(cat.s.DB().UpdateSensorMetadata("uid-a", cat.Blob(sensordb::testsupport::MetaJSON("{}"))));
  EXPECT_EQ(cat.s.Do("GET", "/sensor/catalog/uid-a", t).status, 503);

  // The metadata's "vx:type":"Password" is what marks s3.secret as a password; its value is an
  // ordinary string like any other. This call also replaces the metadata without properties stored
  // just before.
  cat.Polled("uid-a", R"({"bro.workers":{"type":"integer"},"s3.secret":{"type":"string","vx:type":"Password"}})",
             vxjson::JSONObject{{"bro.workers", vxjson::JSONValue(int64_t{2})},
                                {"s3.secret", vxjson::JSONValue("hunter2")}});
  auto r = cat.s.Do("GET", "/sensor/catalog/uid-a", t);
  ASSERT_EQ(r.status, 200) << r.body;
  // The complete list of keys for a sensor that names no files and has no capture schema. The keys
  // for those come only when there is something to show, as checked further down and in the next
  // test.
  EXPECT_EQ(KeysInOrder(r.body),
            (std::vector<std::string>{"information", "configuration.querystatus", "configuration.live",
                                      "packages.enabled.querystatus", "packages.enabled.live",
                                      "configuration.current", "filter-configuration.current", "configuration.delta",
                                      "configuration.filtered-delta", "metrics.querystatus", "metrics.status",
                                      "extendedinformation.querystatus", "configuration.metadata",
                                      "exporter.metadata", "packages.metadata"}))
      << r.body;
  auto o = Reply(r.body);
  // Not connected: nothing live; the current configuration with its
  // password shown only as set.
  EXPECT_FALSE(o.AsBoolean("configuration.querystatus"));
  EXPECT_EQ(vxjson::MustEncode(o.Get("configuration.live")), "{}\n");
  // true stands in place of the password, telling that one is set, while the integer beside it is
  // shown as it is.
  EXPECT_EQ(vxjson::MustEncode(o.Get("configuration.current")), R"({"bro.workers":2,"s3.secret":true})" "\n");
  // Searches the whole body, so a copy of the password in a delta or in the metadata would be
  // found as well.
  EXPECT_THAT(r.body, Not(HasSubstr("hunter2")));
  EXPECT_EQ(o.AsObject("information").AsString("uid"), "uid-a");
  // AddSensor stored "tok-uid-a" for this sensor, so the empty text means the value was withheld
  // and not that there was none.
  EXPECT_EQ(o.AsObject("information").AsString("tethering_token"), "");
  EXPECT_FALSE(o.Contains("file-info"));
  // Services of a sensor that is not connected: unknown, empty lists.
  auto services = cat.s.Do("GET", "/sensor/catalog/uid-a/services", t);
  EXPECT_EQ(services.status, 200);
  EXPECT_EQ(services.body,
            R"({"health.status":"unknown","services.querystatus":false,"services.status":[],"services.failed":[]})"
            "\n");
  EXPECT_EQ(cat.s.Do("GET", "/sensor/catalog/uid-d/services", t).status, 403);
  EXPECT_EQ(cat.s.Do("GET", "/sensor/catalog/nope/services", t).status, 404);

  // Files the configuration names: packet-capture rules with their text,
  // Suricata rules listed but never with their text, a 0 or a text that is
  // no id left out.
  auto rules = cat.s.DB().CreateFile("zorpapcap", "zorpapcap_rules.json", "", "tester", "org1", cat.Blob("[]"));
  auto suricata = cat.s.DB().CreateFile("suricata", "suricata.rules", "", "tester", "org1", cat.Blob("alert ip"));
  // Both ids are dereferenced when the configuration is built.
  ASSERT_TRUE(rules && suricata);
  // The new configuration takes the place of the first one. One file id is given as text and the
  // other as a number, and both must be recognised; 0 and "abc" are the two that must be skipped.
  cat.Polled("uid-a", "{}",
             vxjson::JSONObject{{"zorpapcap-file-id", vxjson::JSONValue(std::to_string(rules->ID))},
                                {"suricata-file-id", vxjson::JSONValue(suricata->ID)},
                                {"intel-file-id", vxjson::JSONValue(int64_t{0})},
                                {"kafka-file-id", vxjson::JSONValue("abc")}});
  auto files = cat.s.Do("GET", "/sensor/catalog/uid-a", t);
  ASSERT_EQ(files.status, 200) << files.body;
  auto f = Reply(files.body);
  // Sorted keys make the comparison independent of the order in the reply.
  EXPECT_EQ(f.AsObject("file-info").SortedKeys(), (vxjson::StringList{"suricata-file-id", "zorpapcap-file-id"}));
  EXPECT_EQ(f.AsObject("file-info").AsObject("zorpapcap-file-id").AsString("loaded-via"), "ViaTavrin");
  // Two files are listed above but only one has its contents here: the Suricata file appears by
  // name alone.
  EXPECT_EQ(f.AsObject("file-contents").SortedKeys(), (vxjson::StringList{"zorpapcap-file-id"}));
  EXPECT_EQ(f.AsObject("file-contents").AsString("zorpapcap-file-id"), "[]");
  EXPECT_EQ(f.AsObject("suricata-file").AsString("name"), "suricata.rules");
}

TEST(SensorCatalog, DetailShowsThePolicyBundlesPackagesAndTheCaptureSchema) {
  // The order of the three declarations matters: the server is destroyed first, then the bundle
  // manager it points to, and the directory holding the bundles last.
  testing::TempDir bundleDir;
  std::unique_ptr<sensorapi::brobundle::Manager> bundles;
  // The manager needs the server's ConfigRepo, so it can only be made inside this hook. The server
  // gets a plain pointer, and ownership stays with the test's bundles variable. A failed ASSERT
  // leaves just the lambda.
  APIServer s([&](Services& sv) {
    auto store = sensorapi::brobundle::Manager::New(sv.ConfigRepo, (bundleDir / "bundles").string());
    ASSERT_TRUE(store) << store.error().Message();
    bundles = std::move(*store);
    sv.Bundles = bundles.get();
  });
  // The manifest lists the package "alpha", and the package's own zkg.meta supplies the
  // description that the reply must show at the end.
  const std::string bytes = testing::TarGz({{"manifest.txt", "[bundle]\nalpha = 1.0\n"},
                                            {"alpha/zkg.meta", "[package]\ndescription = the first\n"}});
  fileapi::StringReader content(bytes);
  auto bundle = bundles->Save("edge", "", std::string("org1"), "edge.bundle", content, "tester");
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // The bundle reaches the sensor by a chain: the sensor is in group 42, the group uses policy 41,
  // and the policy names the bundle. Fixed ids let the two statements and the sensor refer to one
  // another; the sensor itself names no bundle.
  s.DB().Exec("INSERT INTO Policy (ID, Name, Bundle) VALUES (41, 'edge policy', ?)", {*bundle});
  s.DB().Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (42, 'edge group', 41)");
  domain::SensorCatalogItem item;
  item.UID = "uid-a";
  item.Name = "alpha";
  item.TenantID = "org1";
  item.CreatedBy = item.UpdatedBy = "tester";
  item.GroupID = 42;
  ASSERT_TRUE(s.DB().CreateSensor(item));
  fileapi::StringReader meta(sensordb::testsupport::MetaJSON("{}"));
  auto saved = filemgr::SaveFileIfNotExist(s.DB().Config().FileContentPath, meta);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(s.DB().UpdateSensorMetadata("uid-a", saved->content));
  // item.ID is not set anywhere in the test, which relies on CreateSensor having filled it in.
  // Without this configuration the detail would still answer 503, even with the metadata in place.
  ASSERT_TRUE(s.DB().ReplaceSensorConfigurationByID(item.ID, "SYSTEM", vxjson::JSONObject{{"a", "b"}}, {}));
  vxjson::Schema schema;
  ASSERT_TRUE(schema.UnmarshalJSON(R"({"type":"array","items":{"type":"object"}})"));
  ASSERT_TRUE(s.DB().UpdateSensorZPCAPSchema("uid-a", schema));
  // Read back so that the reply's "incompatible" flag can be compared with what the store decided,
  // and not with a value fixed in the test.
  auto stored = s.DB().GetSensorZPCAPSchema("uid-a");
  ASSERT_TRUE(stored && stored->Schema);

  const std::string t = s.Mint({.actions = std::string(kSensorReader), .tenant = "org1"});
  auto r = s.Do("GET", "/sensor/catalog/uid-a", t);
  ASSERT_EQ(r.status, 200) << r.body;
  auto keys = KeysInOrder(r.body);
  // Compares only the end of the key list from this key on: the two schema keys must follow it, in
  // this order, with nothing after them.
  const auto at = std::find(keys.begin(), keys.end(), "packages.metadata");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(std::vector<std::string>(at, keys.end()),
            (std::vector<std::string>{"packages.metadata", "zorpapcap.schema", "zorpapcap.schema.incompatible"}));
  auto o = Reply(r.body);
  // The schema was given with "type" first and is expected with "items" first, so the comparison
  // is on the encoder's order of keys.
  EXPECT_EQ(vxjson::MustEncode(o.Get("zorpapcap.schema")), R"({"items":{"type":"object"},"type":"array"})" "\n");
  EXPECT_EQ(o.AsBoolean("zorpapcap.schema.incompatible"), stored->Incompatible);
  const auto info = o.AsObject("information");
  EXPECT_EQ(vxjson::MustEncode(info.Get("bundle.id")), std::to_string(*bundle) + "\n");
  const auto current = info.AsObject("packages.current");
  ASSERT_TRUE(current.Contains("alpha")) << r.body;
  EXPECT_EQ(current.AsObject("alpha").AsString("description"), "the first");
  // The list never carries the detail's packages.
  EXPECT_THAT(s.Do("GET", "/sensor/catalog", t).body, Not(HasSubstr("packages.current")));
}

TEST(SensorCatalog, SingleSensorModeReadsTheLocalSensor) {
  Catalog cat(true);
  cat.AddSensor("local", "appliance", "org1");
  // The record is stored as "local" while this is the uid to be shown. Keeping the two different
  // proves which of them the reply uses.
  ASSERT_TRUE(cat.s.DB().SetSingleSensorUID("real-uid"));
  cat.Polled("local", R"({"bro.workers":{"type":"integer"}})",
             vxjson::JSONObject{{"bro.workers", vxjson::JSONValue(int64_t{2})}});
  const std::string t = cat.s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"});
  // Whatever the path says, the one sensor answers, under its stored uid.
  auto r = cat.s.Do("GET", "/sensor/catalog/anything", t);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Reply(r.body).AsObject("information").AsString("uid"), "real-uid");
  EXPECT_EQ(cat.s.Do("PUT", "/sensor/catalog/other", t, R"({"name": "box"})").status, 200);
  EXPECT_EQ(cat.s.DB().GetSensorByUID("local")->Name, "box");
  // No software sensors are registered in this mode: the catalogue's path
  // takes its other methods only.
  EXPECT_EQ(cat.s.Do("POST", "/sensor/catalog", t, R"({"name": "a", "provider": "TETHERED"})").status, 405);
}

// Beside one sensor there is no job queue: the bulk change applies each
// stored sensor at once as the single change does, a dry run applies
// nothing, and a refused apply is the request's failure.
TEST(SensorCatalog, SingleSensorModeAppliesTheBulkChangeAtOnce) {
  Catalog cat(true);
  cat.AddSensor("local", "appliance", "org1");
  cat.Polled("local", R"({"bro.workers":{"type":"integer"}})",
             vxjson::JSONObject{{"bro.workers", vxjson::JSONValue(int64_t{2})}});
  const std::string t = cat.s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"});
  // One item carrying both a rename and a changed value, sent unchanged to the dry run and then
  // for real, so the difference in effect comes from the parameter alone.
  const std::string body = R"([{"uid": "local", "name": "box", "exceptions.current": {"bro.workers": 4}}])";

  auto dry = cat.s.Do("PUT", "/sensor/catalog?dry-run=true", t, body);
  ASSERT_EQ(dry.status, 200) << dry.body;
  // Has to be checked before the real change, which raises the count to 1.
  EXPECT_EQ(cat.applier.CallsFor("local"), 0u);

  auto r = cat.s.Do("PUT", "/sensor/catalog", t, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cat.applier.CallsFor("local"), 1u);
  EXPECT_EQ(cat.applier.Calls().back().user.Username(), "tester") << "as the caller";
  EXPECT_EQ(cat.s.DB().GetSensorByUID("local")->Name, "box");

  // From here on the fake applier refuses this uid, while the store keeps working.
  cat.applier.failing = {"local"};
  auto refused = cat.s.Do("PUT", "/sensor/catalog", t, R"([{"uid": "local", "name": "crate"}])");
  // Unlike the queued form, the apply runs within the request, so its failure can still be
  // reported in the reply.
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(cat.s.DB().GetSensorByUID("local")->Name, "crate") << "stored before the apply, as the single form";
}

TEST(SensorCatalog, DeletionChecksTheTenantAndIsAuditedAsOne) {
  Catalog cat;
  cat.AddSensor("uid-a", "alpha", "org1");
  cat.AddSensor("uid-s", "common", "shared");
  cat.AddSensor("uid-d", "delta", "org2");
  const std::string editor = cat.s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"});
  // Holds the sharing action without the plain "edit_sensors", so the deletion it is granted below
  // rests on that action alone.
  const std::string sharer =
      cat.s.Mint({.actions = "list_sensors,edit_sensors_shared", .tenant = "org1", .user = "sam"});
  struct Case {
    std::string uid, token;
    int status;
  };
  // The order of the rows matters: "uid-s" is first refused to the editor and must still exist
  // when the sharer deletes it.
  const std::vector<Case> cases = {
      {"uid-d", editor, 403},
      // A shared sensor needs the sharing action.
      {"uid-s", editor, 403},
      {"uid-s", sharer, 204},
      {"uid-a", editor, 204},
      {"nope", editor, 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cat.s.Do("DELETE", "/sensor/catalog/" + c.uid, c.token).status, c.status) << c.uid;
  EXPECT_FALSE(cat.s.DB().GetSensorByUID("uid-a"));
  EXPECT_FALSE(cat.s.DB().GetSensorByUID("uid-s"));
  EXPECT_TRUE(cat.s.DB().GetSensorByUID("uid-d"));
  auto keys = cat.AuditKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "SensorCatalogDeleteSucceeded"), 2) << ::testing::PrintToString(keys);
  // The refused rows are "uid-d", "uid-s" for the editor, and "nope". An unknown sensor leaves a
  // failure record just like a forbidden one.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "SensorCatalogDeleteFailed"), 3) << ::testing::PrintToString(keys);
}

TEST(SensorCatalog, DetachStoresAndApplies) {
  Catalog cat;
  cat.AddSensor("uid-a", "alpha", "org1");
  const std::string t = cat.s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"});
  // The tag gives the sensor something to be detached from; without it the check for empty tags
  // would pass on any outcome.
  domain::Tag tag;
  tag.Name = "edge";
  tag.ColorCode = "#abc";
  tag.TenantID = "org1";
  tag.CreatedBy = tag.UpdatedBy = "tester";
  ASSERT_TRUE(cat.s.DB().AddTag(tag));
  auto item = cat.s.DB().GetSensorByUID("uid-a");
  ASSERT_TRUE(item);
  item->Tags = {tag};
  // Replace asks the store to write the tag list along with the sensor.
  ASSERT_TRUE(cat.s.DB().UpdateSensor(*item, domain::SensorTags::Replace));

  EXPECT_EQ(cat.s.Do("DELETE", "/sensor/catalog/uid-a/relationship", t).status, 204);
  auto after = cat.s.DB().GetSensorByUID("uid-a");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Tags.empty());
  EXPECT_EQ(after->GroupID.value_or(0), 0);
  EXPECT_EQ(after->Name, "alpha");
  // Exactly one call shows that the direct store update above applied nothing and the request
  // applied once. It also guards the access to element 0.
  ASSERT_EQ(cat.applier.Calls().size(), 1u);
  EXPECT_EQ(cat.applier.Calls()[0].uid, "uid-a");
  EXPECT_EQ(cat.applier.Calls()[0].user.Username(), "tester");
  // A failed apply is answered as one; the record stays detached.
  cat.applier.failing.insert("uid-a");
  // The reply is a general message that does not give the cause of the failure.
  EXPECT_EQ(cat.s.Do("DELETE", "/sensor/catalog/uid-a/relationship", t).body,
            ErrorBody("An error occurred. Check the application logs for details."));
  EXPECT_EQ(cat.s.Do("DELETE", "/sensor/catalog/nope/relationship", t).status, 404);
}

TEST(SensorCatalog, DetachWithoutAnApplierSaysItDidNotApply) {
  // A plain server instead of a Catalog, so that this test sets no ConfigManager.
  APIServer s;
  domain::SensorCatalogItem item;
  item.UID = "uid-a";
  item.TenantID = "org1";
  item.GroupID = 0;
  ASSERT_TRUE(s.DB().CreateSensor(item));
  auto r = s.Do("DELETE", "/sensor/catalog/uid-a/relationship",
                s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"}));
  // The detached state alone is not enough for a success: without an apply the sensor would keep
  // its old configuration, so 204 would mislead the caller.
  EXPECT_EQ(r.status, 500);
}

TEST(SensorCatalog, SingleChangeValidatesStoresAndApplies) {
  Catalog cat;
  cat.AddSensor("uid-a", "alpha", "org1");
  // org2 is named as available too, so the refused move to org2 below turns on the missing
  // transfer permission that its message names.
  const std::string t = cat.s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1", .available = {"org1", "org2"}});
  const std::string path = "/sensor/catalog/uid-a";
  EXPECT_EQ(cat.s.Do("PUT", "/sensor/catalog/nope", t, R"({"name": "x"})").body, ErrorBody("Sensor not Found"));
  EXPECT_EQ(cat.s.Do("PUT", path, t, R"({"name": "x"})").body, ErrorBody(std::string(kInitialQuery)));
  // The sensor has still not been polled, yet the complaint is about the body: an unreadable body
  // is answered before the sensor's state is considered.
  EXPECT_EQ(cat.s.Do("PUT", path, t, R"([1])").body, ErrorBody("Unable to deserialize request data"));

  // The properties define which keys a change may set and how values are converted. The two file
  // keys are declared here so that the cases below reach the checks on files and do not stop at an
  // unknown key.
  cat.Polled("uid-a", R"({"bro.workers":{"type":"integer"},"s3.secret":{"type":"string","vx:type":"Password"},)"
                      R"("zorpapcap-file-id":{"type":"string"},"intel-file-id":{"type":"string"}})",
             vxjson::JSONObject{{"bro.workers", vxjson::JSONValue(int64_t{2})},
                                {"s3.secret", vxjson::JSONValue("old-secret")}});
  domain::Tag tag;
  tag.Name = "edge";
  tag.ColorCode = "#abc";
  tag.TenantID = "org1";
  // Also fills in tag.ID, which the request below refers to.
  ASSERT_TRUE(cat.s.DB().AddTag(tag));

  // A rename with tags and a converted value; the reply shows the state
  // before the change, passwords only as set.
  auto r = cat.s.Do("PUT", path, t,
                    util::Sprintf(R"({"name": "renamed", "tags": [{"id": %d}], )"
                                  R"("exceptions.current": {"bro.workers": "4", "s3.secret": "new-secret"}})",
                                  tag.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(KeysInOrder(r.body), (std::vector<std::string>{"uid", "status", "configuration.delta", "configuration.old"}));
  auto o = Reply(r.body);
  EXPECT_EQ(o.AsString("uid"), "uid-a");
  EXPECT_EQ(o.AsString("status"), "unknown");
  // bro.workers is still 2 here although the request sends 4, and both the old and the new
  // password are kept out.
  EXPECT_EQ(vxjson::MustEncode(o.Get("configuration.old")), R"({"bro.workers":2,"s3.secret":true})" "\n");
  auto stored = cat.s.DB().GetSensorByUID("uid-a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "renamed");
  ASSERT_EQ(stored->Tags.size(), 1u);
  EXPECT_EQ(stored->Tags[0].ID, tag.ID);
  // A sensor without a policy takes its values into its desired state.
  auto desired = cat.s.DB().GetSensorDesiredConfig(stored->ID);
  ASSERT_TRUE(desired);
  // Stored converted: a number, not the text sent.
  EXPECT_EQ(vxjson::MustEncode(desired->Get("bro.workers")), "4\n");
  // Rename, tags and values came in one request and lead to one apply.
  EXPECT_EQ(cat.applier.CallsFor("uid-a"), 1u);
  // The body's password never reaches the audit record in clear.
  for (const auto& rec : cat.s.AuditRecords())
    EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(rec)), Not(HasSubstr("new-secret")));

  struct Case {
    std::string body;
    int status;
    std::string text;  // the reply's "message"
  };
  // The refused keys are named in sorted order, not in that of the body. Naming the sensor's own
  // tenant is no transfer and needs no extra permission. Sending a file key both by reference and
  // inline is reported as a conflict even though no schema exists yet, so that check comes first.
  // "12x" is no number and is invalid, while "99" is a proper id without a file and is unknown.
  // The row about the missing schema must run before a schema is stored below.
  const std::vector<Case> cases = {
      {R"({"exceptions.current": {"bro.workers": "many", "bro.unknown": 1}})", 400,
       "Invalid configuration - bro.unknown, bro.workers"},
      {R"({"tenant_id": "org1", "name": "same"})", 200, ""},
      {R"({"tenant_id": "org2"})", 403, "user missing transfer sensor org permission"},
      {R"({"file-contents": {"nokey": "x"}})", 400, "Unknown file-contents - nokey"},
      {R"({"file-contents": {"suricata-file-id": "x"}})", 400, "Disallowed file-contents - suricata-file-id"},
      {R"({"file-contents": {"zorpapcap-file-id": "[]"}})", 400,
       "sensor uid-a does not currently have a schema defined"},
      {R"({"exceptions.current": {"zorpapcap-file-id": "7"}, "file-contents": {"zorpapcap-file-id": "[]"}})", 400,
       "Conflicting configuration and file-contents - zorpapcap-file-id"},
      {R"({"exceptions.current": {"zorpapcap-file-id": "7"}})", 400,
       "Contents for zorpapcap-file-id must be specified inline, not by file reference"},
      {R"({"bro.input.files": [{"id": "12x", "name": "a"}]})", 400, "Invalid bro.input.files"},
      {R"({"bro.input.files": [{"id": "99", "name": "a"}]})", 400, "Unknown bro.input.files id - 99"},
  };
  for (const auto& c : cases) {
    auto got = cat.s.Do("PUT", path, t, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    // An empty text marks an accepted change, whose reply carries no message to compare.
    if (!c.text.empty()) {
      EXPECT_EQ(Reply(got.body).AsString("message"), c.text) << c.body;
    }
  }
  // The refused values come back with their reasons; nothing was stored.
  auto refused = Reply(cat.s.Do("PUT", path, t, R"({"exceptions.current": {"bro.workers": "many"}})").body);
  EXPECT_THAT(refused.AsObject("errors").AsString("bro.workers"), Not(::testing::IsEmpty()));
  EXPECT_THAT(refused.AsString("diagnostics"), ::testing::StartsWith("bro.workers: "));
  // The 4 comes from the first change of this test, so neither "many" here nor the one in the
  // table has replaced it.
  EXPECT_EQ(vxjson::MustEncode(cat.s.DB().GetSensorDesiredConfig(stored->ID)->Get("bro.workers")), "4\n");

  // Files: one of another tenant cannot be referenced, one of the sensor's
  // tenant can.
  auto theirs = cat.s.DB().CreateFile("intel", "bro-intel.dat", "", "olga", "org2", cat.Blob("x"));
  ASSERT_TRUE(theirs);
  // The wording is the same "Unknown" that a missing file gets in the bulk test, so the reply does
  // not reveal that the id belongs to another tenant.
  EXPECT_EQ(Reply(cat.s.Do("PUT", path, t,
                            util::Sprintf(R"({"exceptions.current": {"intel-file-id": "%d"}})", theirs->ID))
                       .body)
                .AsString("message"),
            util::Sprintf("Unknown intel-file-id - %d", theirs->ID));
  auto ours = cat.s.DB().CreateFile("intel", "bro-intel.dat", "", "tester", "org1", cat.Blob("y"));
  ASSERT_TRUE(ours);
  EXPECT_EQ(cat.s.Do("PUT", path, t, util::Sprintf(R"({"exceptions.current": {"intel-file-id": "%d"}})", ours->ID))
                .status,
            200);

  // Inline packet-capture rules are checked against the sensor's schema and
  // stored as a file the key then names.
  vxjson::Schema schema;
  // Each rule must be an object with a "rule" member: [{"x": 1}] fails for lack of it and
  // [{"rule": "r1"}] passes.
  ASSERT_TRUE(schema.UnmarshalJSON(R"({"type":"array","items":{"type":"object","required":["rule"]}})"));
  ASSERT_TRUE(cat.s.DB().UpdateSensorZPCAPSchema("uid-a", schema));
  auto bad = cat.s.Do("PUT", path, t, R"({"file-contents": {"zorpapcap-file-id": "[{\"x\": 1}]"}})");
  EXPECT_EQ(bad.status, 400);
  // Only the fixed beginning is compared; what follows the line break describes the individual
  // violation.
  EXPECT_THAT(Reply(bad.body).AsString("message"), ::testing::StartsWith("Invalid zorpapcap file contents:\n"));
  auto good = cat.s.Do("PUT", path, t, R"({"file-contents": {"zorpapcap-file-id": "[{\"rule\": \"r1\"}]"}})");
  ASSERT_EQ(good.status, 200) << good.body;
  auto withFile = cat.s.DB().GetSensorDesiredConfig(stored->ID);
  ASSERT_TRUE(withFile);
  // The key holds the new file's id as decimal text, in keeping with its "string" property, and
  // the number is needed to look the file up.
  auto id = std::stoll(withFile->AsString("zorpapcap-file-id"));
  auto file = cat.s.DB().GetFileInfo(id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Name, "zorpapcap_rules.json");
  EXPECT_EQ(file->Desc, "Uploaded via sensor catalog item update");
  EXPECT_EQ(file->TenantID.value_or(""), "org1");

  // A dry run answers the same and stores and applies nothing.
  const size_t applies = cat.applier.CallsFor("uid-a");
  auto dry = cat.s.Do("PUT", path + "?dry-run=true", t, R"({"name": "dry"})");
  EXPECT_EQ(dry.status, 200);
  // "same" is the name left by the accepted row of the table above.
  EXPECT_EQ(cat.s.DB().GetSensorByUID("uid-a")->Name, "same");
  // Compared with the count taken just before, since earlier changes in this test have already
  // left calls behind.
  EXPECT_EQ(cat.applier.CallsFor("uid-a"), applies);
}

// The bulk change against the real broker: one apply event per stored
// sensor, consumed by the queue's own consumer.
TEST(SensorCatalog, BulkChangeQueuesOneApplyPerSensor) {
  // Without the broker program the test is skipped, unless the environment demands its peers, in
  // which case a silent skip would hide a gap and it fails instead.
  if (pkg::queue::FindBrokerProgram().empty()) {
    if (testing::PeersRequired()) FAIL() << "nats-server is required";
    GTEST_SKIP() << "nats-server not installed";
  }
  // Declared before the queue, so the directory is removed only after the queue that was set up
  // with it is gone.
  testing::TempDir qdir;
  pkg::queue::NatsServiceConfig qc;
  ASSERT_TRUE(vxjson::Decode("{}", qc));
  ASSERT_TRUE(qc.Validate(qdir.path().string()));
  qc.Logging = false;
  // Shared with the queue, which calls it from its consumer; the test keeps its own reference to
  // see which applies arrived.
  auto applier = std::make_shared<pkg::queue::testsupport::FakeApplier>();
  auto queue = pkg::queue::NatsClient::NewNatsClientWithEmbededServer(
      qc, nullptr, std::make_shared<pkg::queue::testsupport::FakeSensors>(), applier, nullptr);
  ASSERT_TRUE(queue) << queue.error().Message();
  // Starts the consumer. Events published without it would have nobody to hand them to the
  // applier.
  ASSERT_TRUE((*queue)->Subscribe());
  // The hook sets the queue and no ConfigManager, so the calls recorded by the applier have come
  // through the queue.
  APIServer s([&](Services& sv) { sv.Queue = queue->get(); });
  for (const char* uid : {"uid-a", "uid-b"}) {
    domain::SensorCatalogItem item;
    item.UID = uid;
    item.Name = uid;
    item.TenantID = "org1";
    item.GroupID = 0;
    ASSERT_TRUE(s.DB().CreateSensor(item));
    fileapi::StringReader r(
        sensordb::testsupport::MetaJSON(R"({"bro.workers":{"type":"integer"},"intel-file-id":{"type":"string"}})"));
    auto saved = filemgr::SaveFileIfNotExist(s.DB().Config().FileContentPath, r);
    ASSERT_TRUE(saved);
    // Only metadata is stored and no reported configuration, which is enough for the bulk change
    // to accept the sensors.
    ASSERT_TRUE(s.DB().UpdateSensorMetadata(uid, saved->content));
  }
  const std::string t = s.Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"});
  // One item changes a value, sent as text and expected back as the number 3, and the other only a
  // name, so both kinds of change must lead to an apply.
  const std::string both = R"([{"uid": "uid-a", "exceptions.current": {"bro.workers": "3"}},
                               {"uid": "uid-b", "name": "bee"}])";

  // A dry run answers the items and publishes nothing.
  auto dry = s.Do("PUT", "/sensor/catalog?dry-run=true", t, both);
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(s.DB().GetSensorByUID("uid-b")->Name, "uid-b");

  auto r = s.Do("PUT", "/sensor/catalog", t, both);
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply arrives once the events are queued, and the applies follow on their own time, so the
  // test has to wait for them.
  EXPECT_TRUE(testing::Eventually([&] { return applier->CallsFor("uid-a") == 1 && applier->CallsFor("uid-b") == 1; }));
  // A total of two also shows that the dry run before published nothing: its events would have
  // reached the same applier.
  EXPECT_EQ(applier->CallCount(), 2u);
  EXPECT_EQ(applier->Calls()[0].user.Username(), "tester");
  EXPECT_EQ(s.DB().GetSensorByUID("uid-b")->Name, "bee");
  // The bulk form stores converted values too.
  auto id = s.DB().GetSensorID("uid-a");
  ASSERT_TRUE(id);
  EXPECT_EQ(vxjson::MustEncode(s.DB().GetSensorDesiredConfig(*id)->Get("bro.workers")), "3\n");

  // The first sensor is stored and queued before an unknown second one is
  // refused, as not found.
  auto partial = s.Do("PUT", "/sensor/catalog", t, R"([{"uid": "uid-a", "name": "first"}, {"uid": "nope"}])");
  // The status speaks for the item that failed. A caller must not read it as "nothing changed", as
  // the next two checks show.
  EXPECT_EQ(partial.status, 404);
  EXPECT_EQ(partial.body, ErrorBody("Sensor not Found"));
  EXPECT_EQ(s.DB().GetSensorByUID("uid-a")->Name, "first");
  // Two is one apply from the full change and one from this partly refused list.
  EXPECT_TRUE(testing::Eventually([&] { return applier->CallsFor("uid-a") == 2; }));
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // A missing uid is found before any item is handled, unlike the unknown uid above, so here not
  // even the valid first item is stored. No file was created in this test, so id 5 is unknown.
  const std::vector<Case> cases = {
      {R"({"uid": "uid-a"})", 400, "Unable to deserialize request data"},
      // Every item names its sensor: checked before the first is changed.
      {R"([{"uid": "uid-a", "name": "not stored"}, {"name": "no uid"}])", 400, "Invalid request data"},
      {R"([{"uid": "uid-a", "exceptions.current": {"bro.workers": "x"}}])", 400, "Invalid configuration - bro.workers"},
      // File references are checked as in the single form.
      {R"([{"uid": "uid-a", "exceptions.current": {"intel-file-id": "5"}}])", 400, "Unknown intel-file-id - 5"},
  };
  for (const auto& c : cases) {
    auto got = s.Do("PUT", "/sensor/catalog", t, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    EXPECT_EQ(Reply(got.body).AsString("message"), c.text) << c.body;
  }
  EXPECT_EQ(s.DB().GetSensorByUID("uid-a")->Name, "first") << "nothing of a refused list is stored";
  // Nothing in the audit record carries a configuration value.
  for (const auto& rec : s.AuditRecords())
    EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(rec)), Not(HasSubstr(R"("bro.workers":"3")")));
  (*queue)->Close();
}

}  // namespace
}  // namespace tavrin::sensorapi::app
