/*
 * Checks how the global policy is set, removed and refused, and which policies and bundle a sensor
 * ends up with. Helpers insert bundles, policies and groups with plain SQL and read each new ID
 * back by name, so names must differ within a test. Sensors and the global policy go through the
 * store's own methods. Rows are built in the order they refer to each other: bundle, policy,
 * group, then sensor.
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

class GlobalGroupTest : public testsupport::FreshStoreTest {
 protected:
  int64_t Bundle(const std::string& file) {
    Exec("INSERT INTO BroBundle (Name, Filename) VALUES (?, ?)", {file, file});
    return Count("SELECT ID FROM BroBundle WHERE Name = ?", {file});
  }
  // The tenant link is what the shared-policy check in UpdateGlobalGroup looks up, so each test
  // policy gets one. Without a bundle the column is stored as NULL.
  int64_t Policy(const std::string& name, const std::string& tenant, std::optional<int64_t> bundle = std::nullopt) {
    Exec("INSERT INTO Policy (Name, Bundle) VALUES (?, ?)", {name, bundle ? sql::Value(*bundle) : sql::Value()});
    const int64_t id = Count("SELECT ID FROM Policy WHERE Name = ?", {name});
    EXPECT_TRUE(addResourceTenant("policy", std::to_string(id), tenant, *db_));
    return id;
  }
  // A group row written directly: these tests are about the policies, not
  // the group rules.
  int64_t Group(const std::string& name, std::optional<int64_t> policy) {
    Exec("INSERT INTO SensorGroup (Name, PolicyID) VALUES (?, ?)", {name, policy ? sql::Value(*policy) : sql::Value()});
    return Count("SELECT ID FROM SensorGroup WHERE Name = ?", {name});
  }
  void Sensor(const std::string& uid, int64_t group) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.TenantID = "";
    s.GroupID = group;
    ASSERT_TRUE(db_->CreateSensor(s));
  }
  // Passing nullopt leaves the global policy alone and 0 removes it. The editor name lets a test
  // tell a written row from the untouched one, which says SYSTEM.
  util::Result<bool> SetGlobal(std::optional<int64_t> policy) {
    domain::GroupOfGroups g;
    g.PolicyID = policy;
    g.UpdatedBy = "editor";
    return db_->UpdateGlobalGroup(g);
  }
};

TEST_F(GlobalGroupTest, UpdateSetsAndRemovesTheGlobalPolicy) {
  auto g = db_->GetGlobalGroup();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Name, std::optional<std::string>("Global"));
  EXPECT_EQ(g->PolicyID, std::nullopt);

  auto unchanged = SetGlobal(std::nullopt);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(db_->GetGlobalGroup()->UpdatedBy, "SYSTEM") << "no policy id writes nothing";

  const int64_t policy = Policy("p", "acme");
  auto set = SetGlobal(policy);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(*set);
  EXPECT_EQ(db_->GetGlobalGroup()->PolicyID, std::optional<int64_t>(policy)) << "one organisation: any policy";
  EXPECT_EQ(db_->GetGlobalGroup()->UpdatedBy, "editor");

  // The policy set above belongs to acme and was accepted, so the tenant check is off here and
  // this failure comes from the write itself.
  auto unknown = SetGlobal(9999);
  EXPECT_FALSE(unknown) << "a policy that does not exist";

  auto removed = SetGlobal(0);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(db_->GetGlobalGroup()->PolicyID, std::nullopt);
}

TEST_F(GlobalGroupTest, SeveralOrganisationsNeedASharedPolicy) {
  db_->SetMultipleOrgMode(true);
  const int64_t own = Policy("own", "acme");
  const int64_t shared = Policy("shared", "shared");
  // This policy belongs to acme, so the change is refused before the UPDATE runs and the row keeps
  // its NULL policy.
  auto refused = SetGlobal(own);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  EXPECT_EQ(refused.error().Message(), util::Sprintf("policy %d is not shared\nconflict error", own));
  EXPECT_EQ(db_->GetGlobalGroup()->PolicyID, std::nullopt);

  auto ok = SetGlobal(shared);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  auto cleared = SetGlobal(0);
  ASSERT_TRUE(cleared) << "removing needs no tenant";
}

TEST_F(GlobalGroupTest, SensorPoliciesAndBundleFollowTheGroup) {
  const int64_t global_bundle = Bundle("global.zip");
  const int64_t group_bundle = Bundle("group.zip");
  const int64_t global = Policy("global", "", global_bundle);
  const int64_t with_bundle = Policy("with bundle", "", group_bundle);
  const int64_t plain = Policy("plain", "");
  const int64_t bundled_group = Group("bundled", with_bundle);
  const int64_t plain_group = Group("plain", plain);
  const int64_t no_policy = Group("none", std::nullopt);
  Sensor("unassigned", 0);
  Sensor("bundled", bundled_group);
  Sensor("plain", plain_group);
  Sensor("nopolicy", no_policy);

  // Expected answers for one sensor before and after the global policy is set; the ID pairs are
  // group policy, then global policy.
  struct Case {
    const char* uid;
    domain::SensorPolicyIDs without_global, with_global;
    std::optional<int64_t> bundle_without, bundle_with;
  };
  // The bundled sensor gets its group's bundle until the global policy is set, then the global
  // one. The plain sensor's group policy has no bundle, so it goes from none to the global bundle.
  // A sensor in no group stays without either.
  const Case cases[] = {
      {"unassigned", {0, 0}, {0, 0}, std::nullopt, std::nullopt},
      {"bundled", {with_bundle, 0}, {with_bundle, global}, group_bundle, global_bundle},
      {"plain", {plain, 0}, {plain, global}, std::nullopt, global_bundle},
      {"nopolicy", {0, 0}, {0, global}, std::nullopt, global_bundle},
      {"no such sensor", {0, 0}, {0, 0}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_->GetSensorPolicyIDs(c.uid), c.without_global) << c.uid;
    EXPECT_EQ(db_->GetSensorBundleID(c.uid), c.bundle_without) << c.uid;
  }
  ASSERT_TRUE(SetGlobal(global));
  for (const auto& c : cases) {
    EXPECT_EQ(db_->GetSensorPolicyIDs(c.uid), c.with_global) << c.uid;
    EXPECT_EQ(db_->GetSensorBundleID(c.uid), c.bundle_with) << c.uid;
  }
}

TEST_F(GlobalGroupTest, AFailedPolicyReadIsNotNoPolicy) {
  Sensor("s", 0);
  // Makes the join fail with an SQL error that is not the no-rows error, so the read has to throw
  // instead of answering {0, 0}.
  Exec("ALTER TABLE SensorGroup RENAME TO SensorGroupGone");
  EXPECT_THROW(db_->GetSensorPolicyIDs("s"), sql::RaisedError);
}

TEST_F(GlobalGroupTest, BundleInfoOnlyForADirectBundle) {
  Sensor("s", 0);
  const int64_t id = Count("SELECT ID FROM Sensor WHERE UID = 's'");
  auto none = db_->GetSensorBundleInfoBySensorID(id);
  ASSERT_TRUE(none) << none.error().Message();
  // The read succeeded; the optional inside is empty because the sensor has no bundle of its own
  // yet.
  EXPECT_FALSE(*none);
  const int64_t bundle = Bundle("direct.zip");
  Exec("UPDATE Sensor SET BundleID = ?, TavrinManagesBundleID = 1 WHERE ID = ?", {bundle, id});
  auto info = db_->GetSensorBundleInfoBySensorID(id);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->BundleID, std::optional<int64_t>(bundle));
  EXPECT_TRUE((*info)->TavrinManagesBundleID);
  EXPECT_EQ((*info)->BundleFileName, "direct.zip");
}

}  // namespace
}  // namespace tavrin::sensordb
