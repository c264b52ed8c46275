// The exporter-filter routes over a real store, the icons as the server
// serves them, and the reconciliation of filter references in a sensor's
// change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/services.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/metadata/exporter.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/statements.h"
#include "sensordb/testsupport/policymeta.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::HasSubstr;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;

// The shared edit action is absent, so the handlers run their tenant checks in the mode that is
// not shared. The sensor action is needed by the test that changes a sensor's configuration.
constexpr std::string_view kFilterEditor = "list_exporter_filters,edit_exporter_filters,list_policies,list_sensors,"
                                           "edit_sensors";

// Records the filter applies; the others are not asked for here.
class FilterApplier final : public domain::ConfigurationManagerApplier {
 public:
  // Holds the IDs in call order, so a test can compare the exact list and notice a call too many
  // as well as a missing one.
  std::vector<int64_t> filters;
  std::vector<std::string> sensors;
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext&) override {
    // A handler that took this path by mistake would get an error instead of passing unnoticed.
    return util::Fail("not asked for");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(const apidclient::RemoteUserContext&,
                                                                                    int64_t id) override {
    filters.push_back(id);
    return domain::ConfigurationApplyStatus("inprogress");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext&,
                                                                           int64_t) override {
    return util::Fail("not asked for");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext&,
                                                                            int64_t) override {
    return util::Fail("not asked for");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext&,
                                                                            const std::string& uid) override {
    sensors.push_back(uid);
    return domain::ConfigurationApplyStatus("inprogress");
  }
};

// A decoding failure is recorded without ending the test, and the text is printed with it. The
// object is returned either way, so later checks on its fields may fail as well.
vxjson::JSONObject Parsed(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// A server with its recording applier and a token for tenant org1. The order of the members
// matters: the server is given the applier's address, so the applier is built before it and
// destroyed after it, and the token is minted by the running server.
struct Exporters {
  FilterApplier applier;
  APIServer s{[this](Services& sv) { sv.ConfigManager = &applier; }};
  std::string token = s.Mint({.actions = std::string(kFilterEditor), .tenant = "org1"});

  // Writes the bytes into the content directory of this server's own database configuration, so
  // that the server can read them back when a record refers to the returned content.
  domain::FileMgrContent Blob(std::string bytes) {
    fileapi::StringReader r(std::move(bytes));
    auto saved = filemgr::SaveFileIfNotExist(s.DB().Config().FileContentPath, r);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->content : domain::FileMgrContent{};
  }
  // Creates a filter through the route and returns its ID. Without a second argument the org1
  // token is used; passing another token creates the filter for that token's tenant.
  int64_t Add(const std::string& body, const std::string& who = "") {
    auto r = s.Do("POST", "/exporter/filter", who.empty() ? token : who, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    return Parsed(r.body).AsInt64("id");
  }
};

TEST(ExporterFilters, CreateListChangeAndDelete) {
  Exporters e;
  const int64_t id = e.Add(R"({"name": "Only DNS", "value": {"op": "eq", "comment": "dns only", "value": "dns"}})");
  ASSERT_GT(id, 0);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The status shows which step refuses. Decoding and validation answer 400, the tenant check 403
  // and the store 422, which is why an empty name and a name of blanks get different replies. The
  // long description is 4097 characters, one above the limit, while the long name is 2 << 20, or
  // 2097152, characters and must still be answered by the length rule.
  const std::vector<Case> refused = {
      {R"({"name": "", "value": {"op": "eq"}})", 422, ErrorBody("name may not be blank")},
      {R"({"name": "empty", "value": {}})", 422, ErrorBody("validation error: filter value must not be blank")},
      {R"({"name": 3})", 400, ErrorBody("Unable to deserialize request data")},
      {R"({"name": "x", "value": {"a": 1}, "tenantID": "org2"})", 403, ErrorBody("tenant id org2 is not accessible.")},
      {R"({"name": " \t", "value": {"a": 1}})", 400, InvalidBody({{"name", "notblank"}})},
      {util::Sprintf(R"({"name": "%s", "value": {"a": 1}})", std::string(2 << 20, 'f')), 400,
       InvalidBody({{"name", "max=255"}})},
      {util::Sprintf(R"({"name": "x", "description": "%s", "value": {"a": 1}})", std::string(4097, 'd')), 400,
       InvalidBody({{"description", "max=4096"}})},
  };
  for (const auto& c : refused) {
    auto r = e.s.Do("POST", "/exporter/filter", e.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Names are unique whatever their letter case: the store's own text.
  auto dup = e.s.Do("POST", "/exporter/filter", e.token, R"({"name": "only dns", "value": {"a": 1}})");
  EXPECT_EQ(dup.status, 422) << dup.body;

  auto list = e.s.Do("GET", "/exporter/filter/list", e.token);
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"("name":"Only DNS")"));
  // A filter nobody refers to has to show empty objects for both maps, not null or a missing
  // field.
  EXPECT_THAT(list.body, HasSubstr(R"("policies":{},"sensors":{}})"));

  const std::string path = "/exporter/filter/" + std::to_string(id);
  // The body leaves out the name, which partial validation accepts for an update.
  EXPECT_EQ(e.s.Do("PUT", path, e.token, R"({"value": {"op": "ne", "value": "dns"}})").body,
            R"({"message":"OK"})" "\n");
  // Exactly one entry: creating the filter did not apply anything, only the update did.
  EXPECT_EQ(e.applier.filters, (std::vector<int64_t>{id}));
  // The body is valid, so the 404 comes from looking up the filter itself. Deleting the same
  // unknown ID further down gives 204.
  EXPECT_EQ(e.s.Do("PUT", "/exporter/filter/999", e.token, R"({"name": "n"})").status, 404);
  EXPECT_EQ(e.s.Do("PUT", path, e.token, util::Sprintf(R"({"name": "%s"})", std::string(256, 'f'))).body,
            InvalidBody({{"name", "max=255"}}));
  // The body is valid here as well, since the handler examines it before the ID in the path and
  // would otherwise report the body.
  EXPECT_EQ(e.s.Do("PUT", "/exporter/filter/x", e.token, R"({"name": "n"})").body, ErrorBody("Unable to parse ID"));

  // Another tenant's filter is neither changed nor deleted.
  const std::string other = e.s.Mint({.actions = std::string(kFilterEditor), .tenant = "org2", .user = "olga"});
  const int64_t theirs = e.Add(R"({"name": "Theirs", "value": {"a": 1}})", other);
  EXPECT_EQ(e.s.Do("DELETE", "/exporter/filter/" + std::to_string(theirs), e.token).status, 403);
  // The first ID belongs to the caller and would be accepted alone; the second makes the handler
  // refuse the list as a whole.
  EXPECT_EQ(e.s.Do("DELETE", "/exporter/filter/list", e.token, util::Sprintf("[%d, %d]", id, theirs)).status, 403);
  EXPECT_EQ(e.s.Do("DELETE", "/exporter/filter/list", e.token, "[]").status, 204);
  // Deleting what does not exist counts as done, so repeating a delete is harmless to the client.
  EXPECT_EQ(e.s.Do("DELETE", "/exporter/filter/999", e.token).status, 204);
  EXPECT_EQ(e.s.Do("DELETE", path, e.token).status, 204);
  // The filter of org2 is still stored at this point, so the empty list also shows that listing
  // keeps to the session's tenant.
  EXPECT_EQ(e.s.Do("GET", "/exporter/filter/list", e.token).body, "[]\n");
}

// Lists 2 filters, then 20, and expects the same number of SQL statements both times. A query
// issued per filter would make the second count larger.
TEST(ExporterFilters, ListStatementsDoNotGrowWithTheFilters) {
  testsupport::StatementCounter counter;
  FilterApplier applier;
  APIServer s([&](Services& sv) { sv.ConfigManager = &applier; }, counter.Options());
  const std::string token = s.Mint({.actions = std::string(kFilterEditor), .tenant = "org1"});
  // Rows are inserted directly to get fixed keys, policy 7 and sensor uid-8, which the expected
  // maps at the end spell out.
  s.DB().Exec("INSERT INTO Policy (ID, Name) VALUES (7, 'seventh')");
  s.DB().Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (8, 'uid-8', 'eighth', 0)");
  auto add = [&](int i) {
    auto r = s.Do("POST", "/exporter/filter", token, util::Sprintf(R"({"name": "f%d", "value": {"n": %d}})", i, i));
    EXPECT_EQ(r.status, 200) << r.body;
    return Parsed(r.body).AsInt64("id");
  };
  auto listed = [&] {
    s.Do("GET", "/exporter/filter/list", token);  // the session's first use is not counted
    // The counter runs for the whole server, so only the difference around the second request
    // belongs to the listing.
    const int64_t before = counter.count.load();
    auto r = s.Do("GET", "/exporter/filter/list", token);
    EXPECT_EQ(r.status, 200) << r.body;
    // The body is returned with the count, so the references are checked on the very reply whose
    // statements were counted.
    return std::pair(counter.count.load() - before, r.body);
  };
  // The first filter is the policy's and the sensor's, the others nobody's.
  const int64_t first = add(0);
  // Written straight into the reference tables, without a policy or sensor change, so the key does
  // not have to match any exporter metadata.
  s.DB().Exec("INSERT INTO PolicyExporterFilter (ParentID, Key, FilterID) VALUES (7, 'bro.exporters.k.filter', ?)",
              {first});
  s.DB().Exec(
      "INSERT INTO SensorDesiredExporterFilter (ParentID, Key, FilterID) VALUES (8, 'bro.exporters.k.filter', ?)",
      {first});
  add(1);
  const auto [few, fewBody] = listed();
  // Adds 18 more, f2 to f19, to the two already there.
  for (int i = 2; i < 20; ++i) add(i);
  const auto [many, manyBody] = listed();
  // Without this, a counter that recorded nothing would let the comparison below pass as 0 equal
  // to 0.
  EXPECT_GT(few, 0);
  EXPECT_EQ(many, few);
  vxjson::JSONValue list;
  ASSERT_TRUE(vxjson::Decode(manyBody, list));
  ASSERT_EQ(list.array_if()->size(), 20u);
  for (const auto& v : *list.array_if()) {
    const auto* f = v.object_if();
    ASSERT_NE(f, nullptr);
    // The references must land on the first filter alone; the other 19 have to show empty maps,
    // which would catch results assigned to the wrong filter. The expected texts end in a newline
    // because the encoder adds one.
    const bool referenced = f->AsInt64("id") == first;
    EXPECT_EQ(vxjson::MustEncode(f->Get("policies")), referenced ? "{\"7\":\"seventh\"}\n" : "{}\n") << manyBody;
    EXPECT_EQ(vxjson::MustEncode(f->Get("sensors")), referenced ? "{\"uid-8\":\"eighth\"}\n" : "{}\n") << manyBody;
  }
}

TEST(ExporterFilters, IconsAreServedOnlyAsImages) {
  Exporters e;
  struct Case {
    std::string name, declared;
    // An empty policy means the header is not set, which is expected for everything but the SVG.
    std::string served, policy;  // the reply's type and Content-Security-Policy
  };
  const std::vector<Case> cases = {
      {"kafka/default", "image/png", "image/png", ""},
      {"kafka/dark", "image/svg+xml", "image/svg+xml", "sandbox"},
      {"kafka/html", "text/html", "application/octet-stream", ""},
  };
  // Each file holds its own name in its bytes, so the reply proves which variant was served. The
  // declared type is stored in the JSON description, where the handler reads it.
  for (const auto& c : cases)
    ASSERT_TRUE(e.s.DB().CreateFile("exporter-icon", c.name,
                                    util::Sprintf(R"({"content-type":%q,"version":"1"})", c.declared), "SYSTEM",
                                    "ALL", e.Blob("bytes of " + c.name)));
  for (const auto& c : cases) {
    // "kafka/dark" gives "dark". The default variant is requested without the query parameter,
    // which covers the handler's fallback.
    const std::string variant = c.name.substr(c.name.find('/') + 1);
    auto r = e.s.Do("GET", "/exporter/types/kafka/icon" + (variant == "default" ? "" : "?type=" + variant), e.token);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "bytes of " + c.name);
    EXPECT_EQ(r.headers.Value("Content-Type"), c.served) << c.name;
    EXPECT_EQ(r.headers.Value("Content-Security-Policy"), c.policy) << c.name;
    EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff") << c.name;
  }
  EXPECT_EQ(e.s.Do("GET", "/exporter/types/elastic/icon", e.token).body, ErrorBody("Exporter icon not found"));
  EXPECT_EQ(e.s.Do("GET", "/exporter/logs", e.token).status, 200);
}

// Exporter metadata of one type "kafka" whose field "filter" holds a log
// filter.
std::string FilterExporterJSON() {
  // The object is keyed by exporter type, and a field is found by its fieldName: with k1
  // configured as kafka, bro.exporters.k1.filter leads to the element of type logFilter.
  return R"({"kafka":{"deployment":{},"description":"","icons":{},"name":"kafka","type":"kafka","version":"1.0.0",)"
         R"("elements":[{"type":"field","fieldProperties":{"type":"text","name":"Type","fieldName":"type",)"
         R"("defaultValue":""}},{"type":"field","fieldProperties":{"type":"logFilter","name":"Filter",)"
         R"("fieldName":"filter","defaultValue":""}}]}})";
}

// The set-up gives the sensor what reconciliation reads: its own metadata, the exporter metadata
// and a configuration with one kafka exporter k1. The requests then run through refusal,
// acceptance, blocked deletion and release, each relying on the state left before it.
TEST(ExporterFilters, ASensorChangeResolvesItsFilterReferences) {
  Exporters e;
  domain::SensorCatalogItem item;
  item.UID = "uid-a";
  item.Name = "alpha";
  item.TenantID = "org1";
  item.GroupID = 0;
  ASSERT_TRUE(e.s.DB().CreateSensor(item));
  // Only the list of instances is described here. The keys of k1 are not, so they have to be
  // resolved through the exporter metadata.
  ASSERT_TRUE(e.s.DB().UpdateSensorMetadata(
      "uid-a", e.Blob(sensordb::testsupport::MetaJSON(R"({"bro.exporters.instances":{"type":"string"}})"))));
  auto em = metadata::ExporterMetadata::Decode(FilterExporterJSON());
  ASSERT_TRUE(em) << em.error().Message();
  ASSERT_TRUE(e.s.DB().UpdateSensorExporterMeta("uid-a", *em, e.Blob(FilterExporterJSON())));
  // The exporter's type is present only in this stored configuration. The requests below send just
  // the filter key, so they succeed only if the change is looked up together with it.
  const vxjson::JSONObject last{{"bro.exporters.instances", vxjson::JSONValue("k1")},
                                {"bro.exporters.k1.type", vxjson::JSONValue("kafka")}};
  ASSERT_TRUE(e.s.DB().ReplaceSensorConfigurationByID(item.ID, "SYSTEM", last, {}));
  // The keys are sent out of order and with a comment, so the text expected at the end shows the
  // comment removed and op placed before value.
  const int64_t ours = e.Add(R"({"name": "Only DNS", "value": {"value": "dns", "comment": "x", "op": "eq"}})");
  const std::string other = e.s.Mint({.actions = std::string(kFilterEditor), .tenant = "org2", .user = "olga"});
  const int64_t theirs = e.Add(R"({"name": "Theirs", "value": {"a": 1}})", other);

  struct Case {
    std::string body;
    int status;
    std::string message;
    std::string reason;  // of "bro.exporters.k1.filter"
  };
  // The first ID exists but belongs to org2, and the answer to org1 is that it does not exist. The
  // last case sends a proper number for a key that is no log filter, so the key itself is refused;
  // its empty reason means that only the message is compared.
  const std::vector<Case> cases = {
      {util::Sprintf(R"({"filter-exceptions.current": {"bro.exporters.k1.filter": %d}})", theirs), 400,
       "Invalid filter exceptions - bro.exporters.k1.filter", "filter does not exist"},
      {R"({"filter-exceptions.current": {"bro.exporters.k1.filter": "first"}})", 400,
       "Invalid filter exceptions - bro.exporters.k1.filter", "non-numeric filter exception"},
      {R"({"filter-exceptions.current": {"bro.exporters.k1.host": 1}})", 400,
       "Invalid filter exceptions - bro.exporters.k1.host", ""},
  };
  for (const auto& c : cases) {
    auto r = e.s.Do("PUT", "/sensor/catalog/uid-a", e.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    auto o = Parsed(r.body);
    EXPECT_EQ(o.AsString("message"), c.message) << c.body;
    if (!c.reason.empty()) {
      EXPECT_EQ(o.AsObject("errors").AsString("bro.exporters.k1.filter"), c.reason) << r.body;
    }
  }
  // The tenant's own filter: its compact text without comments reaches the
  // desired configuration.
  auto r = e.s.Do("PUT", "/sensor/catalog/uid-a", e.token,
                  util::Sprintf(R"({"filter-exceptions.current": {"bro.exporters.k1.filter": %d}})", ours));
  // Stops the test here on failure, as the checks below depend on the reference this request
  // stores.
  ASSERT_EQ(r.status, 200) << r.body;
  auto desired = e.s.DB().GetSensorDesiredConfig(item.ID);
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->AsString("bro.exporters.k1.filter"), R"({"op":"eq","value":"dns"})");
  // Referenced, the filter is listed with its sensor and cannot be deleted.
  EXPECT_THAT(e.s.Do("GET", "/exporter/filter/list", e.token).body, HasSubstr(R"("sensors":{"uid-a":"alpha"})"));
  // The tenant check passes for the tenant's own filter, so the 409 comes from the reference the
  // sensor holds.
  auto refused = e.s.Do("DELETE", "/exporter/filter/" + std::to_string(ours), e.token);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body, ErrorBody("exporter filter is still referenced"));
  // Detaching lets it go.
  EXPECT_EQ(e.s.Do("DELETE", "/sensor/catalog/uid-a/relationship", e.token).status, 204);
  EXPECT_EQ(e.s.Do("DELETE", "/exporter/filter/" + std::to_string(ours), e.token).status, 204);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
