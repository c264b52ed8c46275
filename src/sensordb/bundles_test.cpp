/*
 * Runs SensorDB's bundle methods against a fresh store and checks both what they return and what
 * they leave in the tables. Each test starts from the sensors, group and policy that SetUp
 * inserts, makes its bundles mostly through Create, and uses raw SQL to reach states or columns
 * the methods don't expose. Failure cases also check, in several places, that a refused change has
 * left no trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/datastructures/bundle.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::bundles_test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Packages({}) is metadata with no packages, which an update writes as "[]"; leaving the metadata
// out keeps the stored list.
datastructures::BundleInfo Packages(std::initializer_list<std::string> names) {
  datastructures::BundleInfo info;
  for (const auto& n : names) info.Packages[n].Name = n;
  return info;
}

// Sensors s-1 (tenant t1) and s-2 (tenant t1) are in group 1, which has
// policy 1; s-3 is in no group.
class BundleTest : public testsupport::FreshStoreTest {
 protected:
  // Rows go in from the policy to the group to the sensors, so that each one refers to something
  // already there. The owner rows name sensors by their ID as text, not by UID.
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
    Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
    Exec("INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's-1', 1), (2, 's-2', 1)");
    Exec("INSERT INTO Sensor (ID, UID) VALUES (3, 's-3')");
    Exec(
        "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 't1'), "
        "('sensor', '2', 't1'), ('sensor', '3', 't1')");
  }
  util::Result<int64_t> Create(const std::string& name, const std::string& tenant,
                               std::optional<datastructures::BundleInfo> packages = std::nullopt) {
    domain::Bundle b;
    b.Name = name;
    b.Filename = name + ".tgz";
    b.TenantID = tenant;
    b.Metadata = std::move(packages);
    b.CreatedBy = b.UpdatedBy = "maker";
    if (auto st = db_->CreateBundle(b); !st) return util::Fail(st.error());
    EXPECT_GT(b.ID, 0);
    return b.ID;
  }
  // Gives 0 for a sensor without a direct bundle, which can't be mistaken for a bundle since
  // Create expects IDs above 0.
  int64_t SensorBundle(int64_t sensor) {
    return Count("SELECT IFNULL(BundleID, 0) FROM Sensor WHERE ID = ?", {sensor});
  }
  std::string Stored(int64_t id) {
    auto v = testsupport::Texts(*db_, "SELECT Packages FROM BroBundle WHERE ID = ?", {id});
    return v.empty() ? "<none>" : v[0];
  }
};

TEST_F(BundleTest, ASelfAssignedBundleBecomesItsSensorsDirectBundle) {
  auto own = Create("imported:s-1", "t1");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(SensorBundle(1), *own);
  // Neither name reaches a sensor: no UID is "nobody", and the bare prefix holds no UID. Both
  // creates still succeed, so the count below stays at the one link made for s-1.
  ASSERT_TRUE(Create("imported:nobody", "t1"));
  ASSERT_TRUE(Create("imported:", "t1"));
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE BundleID IS NOT NULL"), 1);

  // A bundle of another tenant may not become a sensor's own; "shared" may.
  auto foreign = Create("imported:s-2", "t2");
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().Message(), HasSubstr("bundle's tenantID t2 isn't allowed for sensor"));
  EXPECT_TRUE(foreign.error().Is(domain::ErrConflict));
  // The insert and the sensor's link both came before the tenant check, so these two lines show
  // that the refusal undid them.
  EXPECT_EQ(Count("SELECT count(*) FROM BroBundle WHERE Name = 'imported:s-2'"), 0);
  EXPECT_EQ(SensorBundle(2), 0);
  auto shared = Create("imported:s-2", "shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(SensorBundle(2), *shared);

  // Bundle names clash regardless of case. The "imported:" prefix test does heed case, but the
  // insert fails before it is reached.
  auto taken = Create("IMPORTED:S-1", "t1");
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().Message(), HasSubstr("IMPORTED:S-1 already exists"));
  EXPECT_TRUE(taken.error().Is(domain::ErrConflict));
  domain::Bundle no_tenant;
  no_tenant.Name = "x";
  EXPECT_EQ(db_->CreateBundle(no_tenant).error().Message(), "tenant id is required");
}

TEST_F(BundleTest, UpdatesKeepWhatTheyAreNotGiven) {
  auto id = Create("ops", "t1", Packages({"a", "b"}));
  ASSERT_TRUE(id);
  EXPECT_THAT(Stored(*id), ::testing::AnyOf("[\"a\",\"b\"]", "[\"b\",\"a\"]"));
  // An old time is planted so that the later count can show that two updates changed UpdatedBy and
  // left UpdatedAt alone.
  Exec("UPDATE BroBundle SET UpdatedAt = '2001-01-01 00:00:00'");
  domain::Bundle b;
  b.ID = *id;
  b.Name = "ops2";
  b.Description = "d";
  b.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateBundle(b));
  EXPECT_THAT(Stored(*id), HasSubstr("\"a\"")) << "no metadata keeps the package list";
  // The same record, now with metadata present but empty, replaces the list that the previous
  // update kept.
  b.Metadata = Packages({});
  ASSERT_TRUE(db_->UpdateBundle(b));
  EXPECT_EQ(Stored(*id), "[]");
  EXPECT_EQ(Count("SELECT count(*) FROM BroBundle WHERE UpdatedAt = '2001-01-01 00:00:00' AND UpdatedBy = 'editor'"),
            1);

  // The owner may only become "shared".
  b.TenantID = "t2";
  auto st = db_->UpdateBundle(b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrForbidden));
  b.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateBundle(b));
  EXPECT_EQ(*db_->GetResourceTenantID("bundle", std::to_string(*id)), "shared");
}

// The update gives no tenant, so the sensor is checked against the stored owner: t2 is refused for
// s-1, whose tenant is t1, and the bundle gets its old name back.
TEST_F(BundleTest, RenamingToAnotherTenantsSensorsOwnBundleIsRefused) {
  auto id = Create("theirs", "t2");
  ASSERT_TRUE(id);
  domain::Bundle b;
  b.ID = *id;
  b.Name = "imported:s-1";
  auto st = db_->UpdateBundle(b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrConflict));
  EXPECT_EQ(SensorBundle(1), 0);
  EXPECT_EQ(*db_->GetBundleName(*id), "theirs");
  auto mine = Create("mine", "t1");
  ASSERT_TRUE(mine);
  // Only the ID changes. The name "imported:s-1" is still free because the first rename was
  // undone, and the stored owner t1 now matches the sensor's tenant.
  b.ID = *mine;
  ASSERT_TRUE(db_->UpdateBundle(b));
  EXPECT_EQ(SensorBundle(1), *mine);
}

// Sensors 1 and 2 are in a group with a policy, so a delete may clear them; sensor 3 has no group,
// so its reference stays and blocks the delete.
TEST_F(BundleTest, DeletingABundleClearsOnlyTheSensorsThatNameIt) {
  auto one = Create("one", "t1"), two = Create("two", "t1"), used = Create("used", "t1");
  ASSERT_TRUE(one && two && used);
  Exec("UPDATE Sensor SET BundleID = ? WHERE ID = 1", {*one});
  Exec("UPDATE Sensor SET BundleID = ? WHERE ID = 2", {*two});
  Exec("UPDATE Policy SET Bundle = ? WHERE ID = 1", {*used});
  ASSERT_TRUE(db_->DeleteBundle(*one));
  EXPECT_EQ(SensorBundle(1), 0);
  EXPECT_EQ(SensorBundle(2), *two) << "another bundle's sensor keeps it";
  EXPECT_FALSE(db_->GetBundleName(*one));
  // Three bundles were created and one deleted, so its owner row must have gone with it.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'bundle'"), 2);

  EXPECT_TRUE(db_->BundleHasPolicyReference(*used));
  EXPECT_FALSE(db_->DeleteBundle(*used)) << "a policy names it";
  Exec("UPDATE Sensor SET BundleID = ? WHERE ID = 3", {*two});
  EXPECT_FALSE(db_->DeleteBundle(*two)) << "a sensor outside a policy group names it";
  // Sensor 2 was cleared early in that same delete, so keeping its bundle shows that the whole
  // transaction was dropped.
  EXPECT_EQ(SensorBundle(2), *two) << "the failed delete clears nothing";
}

TEST_F(BundleTest, NameTestsAndTheControlFlag) {
  auto own = Create("imported:s-1", "t1"), bare = Create("imported:", "t1"), up = Create("uploaded:x", "t1"),
       ops = Create("ops", "t1");
  ASSERT_TRUE(own && bare && up && ops);
  struct Case {
    int64_t id;
    bool self, other_for_s1, uploaded;
  };
  // The bare prefix is self-assigned yet not equal to "imported:s-1", hence true in both of the
  // first two columns. 999 is no bundle at all, and every test answers false for it rather than
  // failing.
  const std::vector<Case> cases = {
      {*own, true, false, false},  {*bare, true, true, false}, {*up, false, false, true},
      {*ops, false, false, false}, {999, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(db_->IsSelfAssignedBundleID(c.id), c.self);
    EXPECT_EQ(db_->IsSomeOtherSelfAssignedBundleID("s-1", c.id), c.other_for_s1);
    EXPECT_EQ(db_->IsUploadedBundleID(c.id), c.uploaded);
  }
  // The same bundle that is s-1's own counts as another sensor's when asked for s-2.
  EXPECT_TRUE(db_->IsSomeOtherSelfAssignedBundleID("s-2", *own));

  EXPECT_FALSE(db_->IsBundleExplicitlyTavrinControlled("nobody"));
  // Each change of the flag is one write; setting what is stored is none.
  auto& lock = db_->DataConsistencyMutex();
  struct Step {
    bool set;
    bool stored;
    uint64_t writes;
  };
  // Repeating a value must end no write, because the setter sees it already stored; switching it
  // must end exactly one. The last step shows that a set after a clear writes again.
  for (const Step& step : {Step{true, true, 1}, Step{true, true, 0}, Step{false, false, 1}, Step{false, false, 0},
                           Step{true, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << (step.set ? "set" : "clear") << " to " << step.writes << " write");
    // The lock's count runs on from earlier writes, so only the difference across the call is
    // compared.
    const uint64_t before = lock.WritesEnded();
    ASSERT_TRUE(step.set ? db_->SetBundleIsExplicitlyTavrinControlled(1) : db_->ClearBundleIsExplicitlyTavrinControlled(1));
    EXPECT_EQ(lock.WritesEnded() - before, step.writes);
    EXPECT_EQ(db_->IsBundleExplicitlyTavrinControlled("s-1"), step.stored);
  }
}

TEST_F(BundleTest, CopiesShareTheArchiveAndThePackages) {
  auto src = Create("src", "t1", Packages({"a", "b"}));
  ASSERT_TRUE(src);
  // Inserted directly because CreateBundle writes "[]" for no packages and could not produce the
  // empty text this case needs. The owner row has to be added by hand as well, or CopyBundle would
  // not find the bundle.
  Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (50, 'legacy', 'legacy.tgz', '')");
  Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('bundle', '50', 't1')");
  struct Case {
    int64_t from;
    std::string name;
    std::vector<std::string> packages;
    std::string filename;
  };
  for (const Case& c : {Case{*src, "copy", {"a", "b"}, "src.tgz"}, Case{50, "legacy copy", {}, "legacy.tgz"}}) {
    SCOPED_TRACE(c.name);
    auto copy = db_->CopyBundle({c.from, c.name, "t2", "copier"});
    ASSERT_TRUE(copy) << copy.error().Message();
    auto names = db_->GetBundlePackageNames(copy->ID);
    ASSERT_TRUE(names);
    EXPECT_THAT(*names, ::testing::UnorderedElementsAreArray(c.packages));
    // The copy named "copy" still has "src.tgz", not a file name made from its own name.
    EXPECT_EQ(testsupport::Texts(*db_, "SELECT Filename FROM BroBundle WHERE ID = ?", {copy->ID}),
              std::vector<std::string>{c.filename});
    EXPECT_EQ(*db_->GetResourceTenantID("bundle", std::to_string(copy->ID)), "t2");
  }
  // "COPY" clashes with the "copy" made in the loop, again regardless of case.
  EXPECT_TRUE(db_->CopyBundle({*src, "COPY", "t2", "copier"}).error().Is(domain::ErrConflict));
  EXPECT_TRUE(db_->CopyBundle({999, "x", "t2", "copier"}).error().Is(domain::ErrNotFound));

  std::vector<std::string> listed;
  auto t2 = db_->GetBundles(std::string("t2"));
  ASSERT_TRUE(t2);
  for (const auto& b : *t2) listed.push_back(b.Name);
  // Both sources belong to t1, so t2 sees only its copies.
  EXPECT_THAT(listed, UnorderedElementsAre("copy", "legacy copy"));
  // The two sources and two copies make 4; the failed copies above added nothing.
  EXPECT_EQ(db_->GetBundles(std::nullopt)->size(), 4u);
}

}  // namespace
}  // namespace tavrin::sensordb::bundles_test
