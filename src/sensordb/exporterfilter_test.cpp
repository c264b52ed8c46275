/*
 * Runs the exporter filter operations against a fresh store and checks both their results and the
 * rows they leave behind. The fixture seeds one policy, one group and two sensors, and supplies
 * policy metadata that knows a single filter key. Tests create filters and assignments through its
 * helpers, then change or delete filters and read back parameters, counts and references. The
 * seeded IDs and the difference between the governed and the ungoverned sensor carry through all
 * the tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "lib/metadata/parammeta.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::exporterfilter_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using vxjson::JSONObject;

// The only key in the test metadata. Any other key counts as unknown to the policy when exceptions
// are worked out.
constexpr std::string_view kPolicyFilterKey = "bro.export.syslog.filter";

JSONObject Obj(std::initializer_list<JSONObject::Entry> entries) { return JSONObject(entries); }

// Built once and kept for the whole run, because the store options hold this function's address
// and its result is a reference that must stay valid.
const domain::DefaultMeta& TestDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    m.PolicyMetadata = metadata::ConfigMetadata::New();
    auto p = std::make_shared<metadata::ParamMetadata>();
    p->Name = kPolicyFilterKey;
    m.PolicyMetadata->Properties.emplace(std::string(kPolicyFilterKey), p);
    return m;
  }();
  return d;
}

// Policy 1 governs group 1 with sensor 1; sensor 2 is in no group.
class ExporterFilterTest : public testsupport::FreshStoreTest {
 protected:
  // The base class prepares the store, so it goes first. The rows then follow their references:
  // the group names policy 1 and the sensor names group 1.
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
    Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
    Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (1, 's-1', 'one', 1)");
    Exec("INSERT INTO Sensor (ID, UID, Name) VALUES (2, 's-2', 'two')");
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.policy_defaults = &TestDefaults;
    return o;
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed add is
  // therefore reported while the test runs on.
  int64_t Add(const std::string& name, const JSONObject& value, const std::string& tenant = "t1") {
    domain::ExporterFilter f;
    f.Name = name;
    f.Value = value;
    f.TenantID = tenant;
    f.CreatedBy = f.UpdatedBy = "maker";
    auto st = db_->AddExporterFilter(f);
    EXPECT_TRUE(st) << st.error().Message();
    return f.ID;
  }
  // ASSERT leaves only this helper when it fails; the calling test continues.
  void Assign(FilterTable table, int64_t parent, const JSONObject& map) {
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { updateExporterFilters(tx, table, parent, "op", map); }));
  }
  JSONObject Params(ParameterTable table, int64_t parent) {
    return getJSONParametersByID(*db_, *db_->GetCrypter(), table, parent);
  }
};

TEST_F(ExporterFilterTest, AddingRefusesBlankAndTakenNames) {
  struct Case {
    std::string name;
    JSONObject value;
    std::string message;
  };
  Add("Syslog", Obj({{"op", "eq"}}));
  // The last case differs from the stored "Syslog" only in case, which shows that names are unique
  // regardless of case.
  const std::vector<Case> cases = {
      {"", Obj({{"op", "eq"}}), "name may not be blank"},
      {"empty", JSONObject::New(), "validation error: filter value must not be blank"},
      {"SYSLOG", Obj({{"op", "eq"}}), "UNIQUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ExporterFilter f;
    f.Name = c.name;
    f.Value = c.value;
    auto st = db_->AddExporterFilter(f);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.message));
  }
  domain::ExporterFilter blank;
  blank.Value = Obj({{"op", "eq"}});
  EXPECT_TRUE(db_->AddExporterFilter(blank).error().Is(domain::ErrNoName));
  // Only the first filter and its tenant row exist, so none of the refused adds left anything
  // behind.
  EXPECT_EQ(Count("SELECT count(*) FROM ExporterFilter"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'exporter_filter'"), 1);
}

TEST_F(ExporterFilterTest, ANewValueReachesEveryAssignedKeyWithoutComments) {
  const int64_t f = Add("f", Obj({{"op", "eq"}}));
  const int64_t other = Add("other", Obj({{"op", "ne"}}));
  // Filter f is spread over all three assignment tables, with two keys on the policy, so one
  // update has to reach each of them. The other filter must not be copied by a change to f.
  Assign(FilterTable::PolicyExporterFilter, 1, Obj({{"bro.exporters.a.filter", f}, {"bro.exporters.b.filter", f}}));
  Assign(FilterTable::SensorDesiredExporterFilter, 1, Obj({{"bro.exporters.a.filter", f}, {"x.filter", other}}));
  Assign(FilterTable::SensorExporterFilterExceptions, 2, Obj({{"bro.exporters.c.filter", f}}));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // An unrelated parameter that has to survive the merge of the filter texts.
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::PolicyConfig, 1, "op", Obj({{"keep", "k"}}));
  }));

  // Only the description: nothing is copied.
  domain::ExporterFilter change;
  change.ID = f;
  change.Description = "described";
  change.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateExporterFilter(change));
  EXPECT_EQ(Params(ParameterTable::PolicyConfig, 1), Obj({{"keep", "k"}}));

  // Resets the marker so that finding 'editor' afterwards can only come from the update that
  // carries a new value.
  Exec("UPDATE Policy SET UpdatedBy = 'before'");
  change.Description.reset();
  change.Value = Obj({{"comment", "why"},
                      {"op", "and"},
                      {"operands", vxjson::JSONArray{Obj({{"comment", "inner"}, {"field", "a"}})}}});
  ASSERT_TRUE(db_->UpdateExporterFilter(change));
  // Comments are gone at both levels, the outer object and the nested operand.
  const std::string text = R"({"op":"and","operands":[{"field":"a"}]})";
  EXPECT_EQ(Params(ParameterTable::PolicyConfig, 1),
            Obj({{"bro.exporters.a.filter", text}, {"bro.exporters.b.filter", text}, {"keep", "k"}}));
  EXPECT_EQ(Params(ParameterTable::SensorDesiredConfig, 1), Obj({{"bro.exporters.a.filter", text}}));
  EXPECT_EQ(Params(ParameterTable::SensorConfigExceptions, 2), Obj({{"bro.exporters.c.filter", text}}));
  EXPECT_EQ(Count("SELECT count(*) FROM Policy WHERE ID = 1 AND UpdatedBy = 'editor'"), 1);
  // Sensor 1 is marked through its desired assignment and sensor 2 through its exception, which
  // makes two.
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE UpdatedBy = 'editor'"), 2);

  auto filters = db_->GetExporterFilters(std::nullopt);
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 2u);
  // The listing has no ORDER BY, so the filter is picked by ID instead of by position.
  const auto& stored = (*filters)[0].ID == f ? (*filters)[0] : (*filters)[1];
  EXPECT_EQ(stored.Name, "f");
  EXPECT_EQ(stored.Description, "described") << "an absent description keeps the stored one";
  EXPECT_EQ(stored.Value, change.Value) << "the filter itself keeps its comments";

  change.ID = 999;
  auto st = db_->UpdateExporterFilter(change);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Exporter filter 999: sql: no rows in result set");
}

TEST_F(ExporterFilterTest, TenantsListAndPromotion) {
  const int64_t mine = Add("mine", Obj({{"op", "eq"}}), "t1");
  const int64_t shared = Add("shared", Obj({{"op", "eq"}}), "shared");
  Add("theirs", Obj({{"op", "eq"}}), "t2");
  const auto names = [&](const domain::TenantFilter& tenant) {
    std::vector<std::string> out;
    auto list = db_->GetExporterFilters(tenant);
    EXPECT_TRUE(list);
    for (const auto& f : list.value_or(std::vector<domain::ExporterFilter>{})) out.push_back(f.Name);
    return out;
  };
  EXPECT_THAT(names("t1"), UnorderedElementsAre("mine", "shared"));
  EXPECT_THAT(names(std::nullopt), UnorderedElementsAre("mine", "shared", "theirs"));

  // Name, description and value stay unset, so these updates change nothing but the tenant.
  domain::ExporterFilter change;
  change.ID = mine;
  change.TenantID = "t2";
  auto st = db_->UpdateExporterFilter(change);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrForbidden));
  change.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateExporterFilter(change));
  EXPECT_THAT(names("t2"), UnorderedElementsAre("mine", "shared", "theirs"));
  EXPECT_NE(shared, mine);
}

TEST_F(ExporterFilterTest, AFilterInUseIsNotDeleted) {
  const int64_t free = Add("free", Obj({{"op", "eq"}}));
  const int64_t used = Add("used", Obj({{"op", "eq"}}));
  Assign(FilterTable::SensorExporterFilterExceptions, 1, Obj({{"bro.exporters.a.filter", used}}));
  // The unused filter comes first, so its rows have already been deleted when the second one
  // fails. Both still being there shows that the whole transaction was undone.
  EXPECT_FALSE(db_->DeleteExporterFilters({free, used}));
  EXPECT_EQ(Count("SELECT count(*) FROM ExporterFilter"), 2) << "neither is deleted";
  EXPECT_TRUE(db_->DeleteExporterFilters({}));
  ASSERT_TRUE(db_->DeleteExporterFilter(free));
  // The remaining tenant row is that of the used filter; the other went with its filter.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'exporter_filter'"), 1);
}

TEST_F(ExporterFilterTest, SubmittedAssignmentsAndTheirExceptions) {
  const int64_t f = Add("f", Obj({{"op", "eq"}}));
  // Sensor 1 has a policy: only what the policy metadata knows deviates.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // Both keys become desired assignments, but only the one in the metadata becomes an exception.
    db_->updateSensorExporterFilters(tx, 1, "op", Obj({{std::string(kPolicyFilterKey), f}, {"unknown.filter", f}}));
  }));
  EXPECT_EQ(*db_->GetSensorExporterFilterExceptions(1), Obj({{std::string(kPolicyFilterKey), f}}));
  EXPECT_EQ(*db_->GetSensorDesiredExporterFilters(1), Obj({{std::string(kPolicyFilterKey), f}, {"unknown.filter", f}}));

  // Sensor 2 has none: only keys that are already exceptions deviate.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    db_->updateSensorExporterFilters(tx, 2, "op", Obj({{std::string(kPolicyFilterKey), f}}));
  }));
  EXPECT_TRUE(db_->GetSensorExporterFilterExceptions(2)->empty());
  EXPECT_EQ(*db_->GetSensorDesiredExporterFilters(2), Obj({{std::string(kPolicyFilterKey), f}}));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // The stored text doesn't matter here: it is the presence of the key among the exception
    // parameters that lets x.filter through.
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, 2, "op",
                          Obj({{"x.filter", "{}"}}));
    db_->updateSensorExporterFilters(tx, 2, "op", Obj({{"x.filter", f}}));
  }));
  EXPECT_EQ(*db_->GetSensorExporterFilterExceptions(2), Obj({{"x.filter", f}}));

  // Who uses it: sensors by their desired assignments only.
  Assign(FilterTable::PolicyExporterFilter, 1, Obj({{"a.filter", f}, {"b.filter", f}}));
  EXPECT_EQ(*db_->GetPolicyReferencesByFilterID(f), (std::map<int64_t, std::string>{{1, "p1"}}));
  EXPECT_EQ(*db_->GetSensorReferencesByFilterID(f),
            (std::map<std::string, std::string>{{"s-1", "one"}, {"s-2", "two"}}));
  // Each sensor has two keys for the filter, hence two UIDs each. Sensor 2 got its keys in
  // separate calls, so the later call kept the assignment it didn't mention.
  EXPECT_THAT(*db_->GetSensorUIDsByFilterID(f), UnorderedElementsAre("s-1", "s-1", "s-2", "s-2"));
  auto refs = getExporterFiltersResourceTypeID(*db_, FilterTable::PolicyExporterFilter, 1);
  ASSERT_TRUE(refs);
  // Two keys naming the same filter give two references.
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].ResourceType, "exporter_filter");
  EXPECT_EQ((*refs)[0].ResourceID, std::to_string(f));
}

}  // namespace
}  // namespace tavrin::sensordb::exporterfilter_test
