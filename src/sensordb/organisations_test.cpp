#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Stands in for the deletes of the sides of the store not built here: it
// notes each call and removes the tenant row, as those deletes do.
struct RecordingDeletes {
  std::vector<std::string> calls;
  std::string fail_type;
  // The returned function keeps this, so the recorder has to live for as long as the store may
  // call it.
  ResourceDelete For(std::string type) {
    return [this, type](SensorDB& db, int64_t id) -> util::Status {
      // Noted before the failure check, so calls holds the refused delete as well.
      calls.push_back(type + ":" + std::to_string(id));
      if (type == fail_type) return util::Fail(type + " is in use");
      return deleteResourceTenant(type, std::to_string(id), db);
    };
  }
};

class OrganisationTest : public testsupport::FreshStoreTest {
 protected:
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // exporter_filter is not registered, and the test of the failing walk relies on that.
    for (const char* type : {"sensor_group", "policy", "bundle"})
      o.resource_deletes.emplace(type, deletes.For(type));
    return o;
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void Own(const std::string& type, const std::string& id, const std::string& tenant) {
    ASSERT_TRUE(addResourceTenant(type, id, tenant, *db_));
  }
  std::vector<std::string> Rows(const std::string& tenant) {
    return testsupport::Texts(*db_, "SELECT ResourceType || ':' || ResourceID FROM ResourceTenant WHERE TenantID = ?",
                              {tenant});
  }

  RecordingDeletes deletes;
};

TEST_F(OrganisationTest, DeletesInRankOrderWithTheStoresOwnDeletes) {
  // A tenant that owns nothing is no error.
  ASSERT_TRUE(db_->DeleteOrgResources("nobody"));

  domain::Tag tag;
  tag.Name = "t";
  tag.ColorCode = "#fff";
  tag.TenantID = "acme";
  ASSERT_TRUE(db_->AddTag(tag));
  const auto file = AddFile("input", "f", "bytes", "acme");
  domain::SecretData secret{"acme.key", std::string("v"), std::string("acme")};
  ASSERT_TRUE(db_->CreateSecret(secret));
  Own("policy", "7", "acme");
  Own("sensor", "3", "acme");
  Own("yara_ruleset", "9", "acme");
  // This type has no delete and is not on the list of those that need one, so its row is passed
  // over and is the only one left for acme.
  Own("upgrade_schedule_policy", "2", "acme");
  Own("policy", "8", "other");

  ASSERT_TRUE(db_->DeleteOrgResources("acme"));
  // Only the policy reaches a recorder; the sensor and the rule set go through the store's own
  // deletes, which accept IDs that have no record behind them.
  EXPECT_THAT(deletes.calls, ElementsAre("policy:7"));
  EXPECT_THAT(Rows("acme"), ElementsAre("upgrade_schedule_policy:2"));
  EXPECT_THAT(Rows("other"), ElementsAre("policy:8"));
  EXPECT_FALSE(db_->GetTag(tag.ID));
  EXPECT_EQ(Count("SELECT count(*) FROM File WHERE ID = ?", {file.ID}), 0);
  EXPECT_FALSE(db_->RetrieveSecretValue("acme.key"));
}

TEST_F(OrganisationTest, FirstFailureEndsTheWalk) {
  Own("sensor", "1", "acme");
  Own("policy", "2", "acme");
  Own("bundle", "3", "acme");
  Own("exporter_filter", "4", "acme");  // no delete known here
  deletes.fail_type = "policy";
  testing::LogCapture logs;
  auto st = db_->DeleteOrgResources("acme");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "policy is in use");
  EXPECT_EQ(logs.Matching("DeleteOrgResources type policy has error: policy is in use").size(), 1u);
  // The sensor does not appear in calls because the store deletes it itself; its row is missing
  // from the remaining ones below.
  EXPECT_THAT(deletes.calls, ElementsAre("policy:2")) << "sensor 1 went first";
  EXPECT_THAT(Rows("acme"), UnorderedElementsAre("policy:2", "bundle:3", "exporter_filter:4"));

  deletes.fail_type.clear();
  // The second walk starts from what is left: policy 2 and bundle 3 now go, and exporter_filter 4
  // ends it with an error.
  st = db_->DeleteOrgResources("acme");
  ASSERT_FALSE(st) << "a resource without a known delete is not passed over";
  EXPECT_THAT(Rows("acme"), ElementsAre("exporter_filter:4"));
}

// A sensor that connected after the caller's own check: the store asks
// again under its write hold, about the organisation's sensors only, and
// the first one in use keeps everything in place.
TEST_F(OrganisationTest, ASensorInUseStopsTheDeleteBeforeAnythingGoes) {
  for (const auto& [uid, tenant] : std::vector<std::pair<std::string, std::string>>{
           {"acme-1", "acme"}, {"acme-2", "acme"}, {"other-1", "other"}}) {
    domain::SensorCatalogItem s;
    s.UID = s.Name = uid;
    s.TenantID = tenant;
    s.CreatedBy = s.UpdatedBy = "op";
    ASSERT_TRUE(db_->CreateSensor(s));
  }
  domain::Tag tag;
  tag.Name = "t";
  tag.ColorCode = "#fff";
  tag.TenantID = "acme";
  ASSERT_TRUE(db_->AddTag(tag));

  std::vector<std::string> asked;
  bool held = true;
  auto in_use = [&](std::string_view uid) {
    asked.emplace_back(uid);
    // Once false it stays false, so a single question asked without the write hold is enough to
    // fail the check.
    held = held && db_->DataConsistencyMutex().state().writer;
    return uid == "acme-2" || uid == "other-1";
  };
  auto st = db_->DeleteOrgResources("acme", in_use);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrSensorInUse));
  EXPECT_EQ(st.error().Message(), "sensor acme-2 is in use");
  // The walk over sensors stops at acme-2. The callback would also call other-1 in use, but it is
  // never asked about it.
  EXPECT_THAT(asked, ElementsAre("acme-1", "acme-2"));
  EXPECT_TRUE(held) << "asked under the write hold";
  EXPECT_TRUE(db_->GetTag(tag.ID));
  EXPECT_THAT(*db_->GetSensorUIDs(std::string("acme")), UnorderedElementsAre("acme-1", "acme-2"));

  // Only another tenant's sensor is in use now, which must not hold up this delete.
  ASSERT_TRUE(db_->DeleteOrgResources("acme", [](std::string_view uid) { return uid == "other-1"; }));
  EXPECT_FALSE(db_->GetTag(tag.ID));
  EXPECT_TRUE(db_->GetSensorUIDs(std::string("acme"))->empty());
  EXPECT_THAT(*db_->GetSensorUIDs(std::string("other")), ElementsAre("other-1"));
}

TEST_F(OrganisationTest, SwitchingMultiOrganisationModeOnAndOff) {
  ASSERT_TRUE(db_->EnableMultiOrg()) << "no global policy: nothing to do";
  EXPECT_TRUE(Rows("shared").empty());

  Exec("INSERT INTO BroBundle (Name, Filename) VALUES ('b', 'b.zip')");
  const int64_t bundle = Count("SELECT ID FROM BroBundle WHERE Name = 'b'");
  Exec("INSERT INTO Policy (Name, Bundle) VALUES ('global', ?)", {bundle});
  const int64_t policy = Count("SELECT ID FROM Policy WHERE Name = 'global'");
  // Group 0's policy is the one EnableMultiOrg reads; its bundle is expected to become shared
  // along with it.
  Exec("UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {policy});
  Own("policy", std::to_string(policy), "");
  Own("bundle", std::to_string(bundle), "");
  Own("tag", "5", "acme");
  AddFile("sensor-metadata", "meta.json", "{}", "ALL");

  ASSERT_TRUE(db_->EnableMultiOrg());
  EXPECT_THAT(Rows("shared"),
              UnorderedElementsAre("policy:" + std::to_string(policy), "bundle:" + std::to_string(bundle)));
  EXPECT_THAT(Rows("acme"), ElementsAre("tag:5"));

  ASSERT_TRUE(db_->DisableMultiOrg());
  // The file's row for "ALL" is cleared like the others. The one row left is sensor group 0, which
  // the test did not add itself.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE TenantID != ''"), 1);
  EXPECT_THAT(Rows("ALL"), ElementsAre("sensor_group:0"));
}

}  // namespace
}  // namespace tavrin::sensordb
