/*
 * Exercises UpdateSensor on a fresh store, with a fake in place of the configuration side. A test
 * creates a sensor and the groups, tags, bundles or filters it needs, sends a change that names
 * just the fields of interest, and then reads the tables directly. Three things are covered: what
 * an accepted change stores, that a refused one leaves no trace, and that moving a sensor to
 * another tenant rechecks what it already holds. The fake's records show when the store asked for
 * a recomputation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;
using Tags = SensorDB::SensorTags;

// Stands in for the policy side: records what it is asked, and stores
// exporter filters the way the policy side does (one desired row per key,
// naming the filter ID given as the key's value), so the tenant check of
// the filters runs over real rows.
class FakeConfigSide : public SensorConfigSide {
 public:
  // The recorded IDs let a test count recomputations; the configuration returned is empty.
  IntendedConfig getIntendedConfig(SensorDB&, sql::DBAccess&, int64_t sensor_id) override {
    recomputed.push_back(sensor_id);
    return {};
  }
  // Lands with the recomputing user.
  vxjson::BoolMap getIntendedPkgs(SensorDB&, sql::DBAccess&, int64_t) override { return {{"vantrel:intended", true}}; }
  void updateSensorPkgs(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                        const vxjson::BoolMap& switches) override {
    pkgs.push_back(switches);
  }
  // Copies the given values and adds a marker key. Finding that key in UpdateSensor's result
  // proves that the result came from here and not from the request.
  vxjson::JSONObject updateSensorConfig(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                                        const vxjson::JSONObject& values) override {
    vxjson::JSONObject written = vxjson::JSONObject::New();
    for (const auto& [key, value] : values) written.Set(key, value);
    written.Set("written.by.side", vxjson::JSONValue("yes"));
    return written;
  }
  void updateSensorExporterFilters(SensorDB&, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const vxjson::JSONObject& filters) override {
    // Clearing the sensor's rows first makes a call replace the whole set, so keys missing from
    // the new filters disappear.
    access.Exec("DELETE FROM SensorDesiredExporterFilter WHERE ParentID = ?", {sensor_id});
    for (const auto& [key, value] : filters)
      access.Exec(
          "INSERT INTO SensorDesiredExporterFilter (ParentID, FilterID, Key, CreatedBy, UpdatedBy) VALUES "
          "(?, ?, ?, ?, ?)",
          {sensor_id, filters.AsInt64(key), key, user, user});
  }
  std::vector<int64_t> recomputed;
  std::vector<vxjson::BoolMap> pkgs;
};

// Fixture with one helper per kind of resource. They insert rows directly and then record the
// owner, so a test can set up any mix of tenants without going through the store's own checks on
// those resources.
class SensorChangeTest : public testsupport::FreshStoreTest {
 protected:
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.sensor_config = side_;
    return o;
  }
  // A row of the table named by its first argument, owned by the tenant.
  int64_t Owned(const std::string& type, const std::string& table, const std::string& insert, const sql::Args& args,
                const std::string& tenant) {
    Exec(insert, args);
    // The new ID is read back by name, so args must begin with the name and a name should be used
    // once per table within a test.
    const int64_t id = Count("SELECT ID FROM " + table + " WHERE Name = ?", {args.front()});
    EXPECT_TRUE(addResourceTenant(type, std::to_string(id), tenant, *db_));
    return id;
  }
  int64_t Group(const std::string& name, const std::string& tenant, std::optional<int64_t> policy = std::nullopt) {
    return Owned("sensor_group", "SensorGroup", "INSERT INTO SensorGroup (Name, PolicyID) VALUES (?, ?)",
                 {name, policy ? sql::Value(*policy) : sql::Value()}, tenant);
  }
  int64_t Policy(const std::string& name) {
    return Owned("policy", "Policy", "INSERT INTO Policy (Name) VALUES (?)", {name}, "");
  }
  int64_t Bundle(const std::string& name, const std::string& tenant) {
    return Owned("bundle", "BroBundle", "INSERT INTO BroBundle (Name, Filename) VALUES (?, 'b.zip')", {name}, tenant);
  }
  int64_t Tag(const std::string& name, const std::string& tenant) {
    return Owned("tag", "Tag", "INSERT INTO Tag (Name, ColorCode) VALUES (?, '#fff')", {name}, tenant);
  }
  int64_t Filter(const std::string& name, const std::string& tenant) {
    return Owned("exporter_filter", "ExporterFilter", "INSERT INTO ExporterFilter (Name, Value) VALUES (?, 'x')",
                 {name}, tenant);
  }
  int64_t Create(const std::string& uid, const std::string& tenant) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.Name = "first name";
    s.TenantID = tenant;
    s.CreatedBy = s.UpdatedBy = "op";
    // The item is passed by reference and the new ID is read from it afterwards.
    EXPECT_TRUE(db_->CreateSensor(s));
    return s.ID;
  }
  // Carries just the UID and the editor. Fields left unset ask for no change, so a test sets only
  // what it is about.
  domain::SensorCatalogItem Change(const std::string& uid) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.UpdatedBy = "editor";
    return s;
  }
  std::string Column(const std::string& column, const std::string& uid = "s") {
    auto v = testsupport::Texts(*db_, "SELECT IFNULL(" + column + ", 'NULL') FROM Sensor WHERE UID = ?", {uid});
    return v.empty() ? "<none>" : v.front();
  }
  std::string Tenant(const std::string& uid = "s") { return db_->GetSensorTenantIDByUID(uid).value_or("<error>"); }
  std::vector<std::string> TagIDs(int64_t sensor) {
    return testsupport::Texts(*db_, "SELECT TagID FROM SensorTags WHERE ParentID = ? ORDER BY TagID", {sensor});
  }

  // Shared with the store through Options, so a test can read here what the store passed to the
  // fake.
  std::shared_ptr<FakeConfigSide> side_ = std::make_shared<FakeConfigSide>();
};

// Walks one sensor through successive updates, each building on the state the one before left:
// everything at once, a name alone, tags cleared, then the group removed.
TEST_F(SensorChangeTest, NameGroupTagsAndValues) {
  const int64_t id = Create("s", "acme");
  const int64_t group = Group("edge", "acme", Policy("p"));
  const int64_t tag = Tag("t", "acme");
  // A shared tag next to one of the sensor's own tenant; both must be accepted.
  const int64_t common = Tag("c", "shared");

  auto change = Change("s");
  change.GroupID = group;
  change.Tags = {domain::Tag{.ID = tag}, domain::Tag{.ID = common}};
  change.Exceptions = vxjson::JSONObject::New();
  change.Exceptions.Set("zeek.workers", vxjson::JSONValue("4"));
  change.PkgExceptions.Set("pkg", true);
  auto r = db_->UpdateSensor(change, Tags::Replace);
  ASSERT_TRUE(r) << r.error().Message();
  // The change named the sensor by UID alone; UpdateSensor fills in the ID.
  EXPECT_EQ(change.ID, id);
  EXPECT_EQ(r->AsString("written.by.side"), "yes") << "the result is what the configuration update stored";
  EXPECT_EQ(Column("Name"), "first name") << "an empty name keeps the stored one";
  EXPECT_EQ(Column("GroupID"), std::to_string(group));
  EXPECT_EQ(Column("UpdatedBy"), "editor");
  EXPECT_EQ(Column("TavrinManagesBundleID"), "1") << "the new group has a policy";
  EXPECT_THAT(side_->recomputed, ElementsAre(id));
  // The fake's intended package switch ends up in this table, and the row carries the user of the
  // change.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredPkgs WHERE ParentID = ? AND UpdatedBy = 'editor'", {id}), 1)
      << "recomputed as the editor";
  EXPECT_EQ(side_->pkgs.size(), 1u);
  EXPECT_EQ(Count("SELECT ApplyingCalculateDesiredState FROM SensorDesiredConfigStatus WHERE SensorID = ?", {id}), 1)
      << "the recomputed state waits to be applied";
  EXPECT_EQ(TagIDs(id).size(), 2u);

  // Tags is empty here just as in the clearing change further down. The mode argument alone
  // decides whether an empty list means leave them or remove them.
  auto keep = Change("s");
  keep.Name = "second name";
  r = db_->UpdateSensor(keep, Tags::Keep);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty()) << "no configuration values, no exceptions";
  EXPECT_EQ(Column("Name"), "second name");
  EXPECT_EQ(TagIDs(id).size(), 2u) << "tags not given stay";
  EXPECT_EQ(side_->recomputed.size(), 1u) << "no group move, no recomputation";

  auto clear = Change("s");
  ASSERT_TRUE(db_->UpdateSensor(clear, Tags::Replace));
  EXPECT_TRUE(TagIDs(id).empty()) << "an empty list removes every tag";

  auto unassigned = Change("s");
  // An explicit 0 is a move out of the group, unlike an unset GroupID, which left the sensor where
  // it was in the updates above.
  unassigned.GroupID = 0;
  ASSERT_TRUE(db_->UpdateSensor(unassigned, Tags::Keep));
  EXPECT_EQ(Column("TavrinManagesBundleID"), "0") << "group 0 has no policy at all";

  auto unknown = Change("nobody");
  EXPECT_FALSE(db_->UpdateSensor(unknown, Tags::Keep));
}

// The sensor belongs to acme and a case offers it one thing owned by globex. The same sensor
// serves all the cases, which works because a refusal must leave it as it was.
TEST_F(SensorChangeTest, RefusedChangesLeaveNothing) {
  Create("s", "acme");
  const int64_t foreign_group = Group("foreign", "globex");
  const int64_t shared_group = Group("shared", "shared");
  const int64_t foreign_tag = Tag("ft", "globex");
  const int64_t foreign_bundle = Bundle("fb", "globex");
  const int64_t foreign_filter = Filter("ff", "globex");
  struct Case {
    const char* name;
    // Applied on top of a valid name change, so a case differs from an acceptable update in one
    // field.
    std::function<void(domain::SensorCatalogItem&)> edit;
    std::string message;
  };
  // The expected messages are built at run time because they contain the IDs the database gave
  // out.
  const Case cases[] = {
      {"another tenant's group", [&](auto& s) { s.GroupID = foreign_group; },
       "the sensor's tenant id didn't match the target group\nconflict error"},
      {"another tenant's tag", [&](auto& s) { s.Tags = {domain::Tag{.ID = foreign_tag}}; },
       util::Sprintf("tag %d's tenant ID conflict with sensor\nconflict error", foreign_tag)},
      {"another tenant's bundle", [&](auto& s) { s.BundleID = foreign_bundle; },
       util::Sprintf("resource bundle %d with tenant id globex has a conflict\nconflict error", foreign_bundle)},
      {"another tenant's filter",
       [&](auto& s) {
         s.FilterExceptions = vxjson::JSONObject::New();
         // The value is the filter's ID, which the fake reads back and stores as FilterID.
         s.FilterExceptions.Set("conn", vxjson::JSONValue(foreign_filter));
       },
       util::Sprintf("resource exporter_filter %d with tenant id globex has a conflict\nconflict error",
                     foreign_filter)},
  };
  for (const auto& c : cases) {
    auto change = Change("s");
    // The name change is valid by itself. Finding the old name afterwards shows that the update is
    // refused as a whole, not field by field.
    change.Name = "changed";
    c.edit(change);
    auto r = db_->UpdateSensor(change, Tags::Replace);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_EQ(Column("Name"), "first name") << c.name;
    EXPECT_EQ(Column("GroupID"), "0") << c.name;
    EXPECT_EQ(Column("BundleID"), "NULL") << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM SensorTags"), 0) << c.name;
    // The fake inserts the filter row during the update, so a count of 0 shows that its writes are
    // undone together with the store's own.
    EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredExporterFilter"), 0) << c.name;
  }
  EXPECT_EQ(Tenant(), "acme");
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT TenantID FROM ResourceTenant WHERE ResourceType = 'bundle'"),
            std::vector<std::string>{"globex"})
      << "a bundle is never taken from its tenant";

  auto shared = Change("s");
  shared.GroupID = shared_group;
  EXPECT_TRUE(db_->UpdateSensor(shared, Tags::Keep)) << "a shared group takes any tenant's sensor";
  // Naming ALL as the tenant is a bad request, not a conflict: the value is refused whatever the
  // sensor holds.
  auto system = Change("s");
  system.TenantID = "ALL";
  auto r = db_->UpdateSensor(system, Tags::Keep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrBadRequest));
}

// The changes here name nothing but a new tenant, so a conflict can come only from what is already
// stored for the sensor.
TEST_F(SensorChangeTest, ATenantChangeRechecksWhatTheSensorKeeps) {
  const int64_t group = Group("acme group", "acme");
  const int64_t tag = Tag("t", "acme");
  const int64_t bundle = Bundle("b", "acme");
  const int64_t filter = Filter("f", "acme");
  struct Case {
    const char* name;
    std::function<void(int64_t sensor)> give;
  };
  // What the sensor keeps is written by plain SQL, one kind per case, so that the sensor holds a
  // single acme resource when the move is tried.
  const Case cases[] = {
      {"group", [&](int64_t) { Exec("UPDATE Sensor SET GroupID = ? WHERE UID = 's'", {group}); }},
      {"tag",
       [&](int64_t id) {
         Exec("INSERT INTO SensorTags (ParentID, TagID) VALUES (?, ?)", {id, tag});
       }},
      {"bundle", [&](int64_t) { Exec("UPDATE Sensor SET BundleID = ? WHERE UID = 's'", {bundle}); }},
      {"filter",
       [&](int64_t id) {
         Exec("INSERT INTO SensorDesiredExporterFilter (ParentID, FilterID, Key) VALUES (?, ?, 'conn')", {id, filter});
       }},
  };
  for (const auto& c : cases) {
    // A new sensor per case, deleted at the end of the round. Otherwise the group of the first
    // case would still be there and could cause the refusal expected from the tag.
    const int64_t id = Create("s", "acme");
    c.give(id);
    auto change = Change("s");
    change.TenantID = "globex";
    auto r = db_->UpdateSensor(change, Tags::Keep);
    ASSERT_FALSE(r) << c.name << " of the old tenant";
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << c.name << ": " << r.error().Message();
    // The owner must be unchanged after the refusal, not just the error reported.
    EXPECT_EQ(Tenant(), "acme") << c.name;
    ASSERT_TRUE(db_->DeleteSensorByUID("s"));
  }
  // The counterpart to the cases above: the same move with nothing kept succeeds, so the refusals
  // were due to the kept resource and not to the move itself.
  Create("s", "acme");
  auto change = Change("s");
  change.TenantID = "globex";
  ASSERT_TRUE(db_->UpdateSensor(change, Tags::Keep)) << "a sensor that keeps nothing of its tenant may move";
  EXPECT_EQ(Tenant(), "globex");
}

}  // namespace
}  // namespace tavrin::sensordb
