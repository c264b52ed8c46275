/*
 * Tests how sensors are read back from the store: the full record, the catalogue's filters and
 * order, lists of uids, and pings with feature counts. Setup writes most rows with plain SQL and
 * then reads them through the store's methods, so a sensor here does not depend on the code that
 * creates sensors. A sensor needs two rows to be found, its own and a tenant row, and the
 * fixture's Sensor() adds both. The fixture's helpers report a failure without ending the test and
 * return 0 or an empty list, so a later mismatch may only be the result of an earlier failed step.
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

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Keeps the order of the input, so a test can check sorting with ElementsAre on the result.
std::vector<std::string> UIDs(const std::vector<domain::SensorCatalogItem>& sensors) {
  std::vector<std::string> out;
  for (const auto& s : sensors) out.push_back(s.UID);
  return out;
}

class SensorRecordTest : public testsupport::FreshStoreTest {
 protected:
  // Returns the new row's id, which the tests use as a foreign key in later inserts. A failed
  // statement is reported with its text and gives 0.
  int64_t Insert(std::string_view statement, const sql::Args& args = {}) {
    auto r = db_->DB().ExecRC(statement, args);
    EXPECT_TRUE(r) << statement << ": " << r.error().Message();
    return r ? r->last_insert_id : 0;
  }
  // A sensor row with its tenant row.
  int64_t Sensor(const std::string& uid, const std::string& name, const std::string& tenant, int64_t group = 0) {
    // Without a group argument the sensor lands in group 0, the row whose policy the uid test sets
    // as the global one.
    const int64_t id = Insert("INSERT INTO Sensor (UID, Name, GroupID) VALUES (?, ?, ?)", {uid, name, group});
    // ResourceTenant is keyed by resource type and id as text, hence the conversion.
    EXPECT_TRUE(addResourceTenant("sensor", std::to_string(id), tenant, *db_));
    return id;
  }
  // Adds only the group row, with no tenant row for it. Left out, the policy is passed on as an
  // unset optional.
  int64_t Group(const std::string& name, std::optional<int64_t> policy = std::nullopt) {
    return Insert("INSERT INTO SensorGroup (Name, PolicyID) VALUES (?, ?)", {name, policy});
  }
  std::vector<std::string> Listed(domain::SensorCatalogQuery q) {
    auto list = db_->GetSensors(q);
    EXPECT_TRUE(list) << list.error().Message();
    return UIDs(list.value_or(std::vector<domain::SensorCatalogItem>{}));
  }
};

// Fills one sensor from each table that feeds its record, then checks that a single lookup joins
// them all.
TEST_F(SensorRecordTest, RecordWithGroupPolicyTagsAndFiles) {
  const int64_t policy = Insert("INSERT INTO Policy (Name) VALUES ('corp')");
  const int64_t group = Group("edge", policy);
  const int64_t id = Sensor("s-1", "first", "acme", group);
  // The keys are stored with os.name first and the number as 1.50. The check below expects
  // cpu.load first and still 1.50, so encoding orders the keys but does not reformat numbers.
  Exec(
      "UPDATE Sensor SET Information = ?, Capabilities = ?, HasYara = 1, TetheredAPIVersion = '2', UpdatesAuto = 1, "
      "ImageUpdateStatus = 5, TetheringToken = 'token-1' WHERE ID = ?",
      {R"({"os.name":"linux","cpu.load":1.50})", R"({"yara":{"supported":true}})", id});
  domain::Tag tag;
  tag.Name = "dmz";
  tag.ColorCode = "#fff";
  tag.TenantID = "acme";
  ASSERT_TRUE(db_->AddTag(tag));
  Exec("INSERT INTO SensorTags (ParentID, TagID) VALUES (?, ?)", {id, tag.ID});
  const auto rules = AddFile("suricata", "r", "rules");
  const auto tenant_rules = AddFile("suricata", "t", "tenant rules");
  const auto hosts = AddFile("input", "h", "hosts");
  // The ASSERT inside leaves only this lambda, so the test itself goes on after a failed deploy.
  auto deploy = [&](const std::string& store, int64_t file, const std::string& name) {
    domain::SensorFileInfo info;
    info.ParentID = id;
    info.FileID = file;
    info.Name = name;
    ASSERT_TRUE(db_->UpdateSensorFileInfo(store, info));
  };
  // Two files in the same store end up under different keys. The one named suricata.rules takes
  // the plain key suricata-file-id, while vlan-7.rules takes the tenant rules key with its own
  // name appended.
  deploy("suricata", rules.ID, "suricata.rules");
  deploy("suricata", tenant_rules.ID, "vlan-7.rules");
  deploy("input", hosts.ID, "hosts.tsv");

  auto s = db_->GetSensorByUID("s-1");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, id);
  EXPECT_EQ(s->Name, "first");
  EXPECT_EQ(s->TenantID, std::optional<std::string>("acme"));
  EXPECT_EQ(s->GroupID, std::optional<int64_t>(group));
  EXPECT_EQ(s->GroupName, "edge");
  EXPECT_EQ(s->PolicyID, std::optional<int64_t>(policy));
  EXPECT_EQ(s->PolicyName, std::optional<std::string>("corp"));
  EXPECT_TRUE(s->HasYara);
  EXPECT_FALSE(s->HasSuricata);
  EXPECT_EQ(s->TetheredAPIVersion, "2");
  EXPECT_EQ(s->UpdatesAuto, std::optional<bool>(true));
  EXPECT_EQ(s->ImageUpdateStatus, domain::UpdateStatus::InQueue);
  EXPECT_EQ(vxjson::MustEncode(vxjson::JSONValue(s->Information)), "{\"cpu.load\":1.50,\"os.name\":\"linux\"}\n")
      << "numbers keep their text";
  ASSERT_TRUE(s->Capabilities);
  EXPECT_TRUE(s->Capabilities->at("yara").Supported);
  ASSERT_EQ(s->Tags.size(), 1u);
  EXPECT_EQ(s->Tags[0].Name, "dmz");
  EXPECT_EQ(s->Tags[0].TenantID, std::optional<std::string>("acme"));

  EXPECT_EQ(s->FileInfo.at("suricata-file-id").FileID, rules.ID);
  EXPECT_EQ(s->FileInfo.at("suricata-tenant-rules-file-id.vlan-7.rules").FileID, tenant_rules.ID);
  EXPECT_EQ(s->FileInfo.at("input-file-id.hosts.tsv").FileID, hosts.ID);
  EXPECT_FALSE(s->FileInfo.at("yara-file-id").FileID) << "single-file keys are always there";
  // The count includes keys without a file, such as yara-file-id above, so a new single-file key
  // in the store changes this number.
  EXPECT_EQ(s->FileInfo.size(), 12u);

  EXPECT_EQ(db_->GetSensorByID(id)->UID, "s-1");
  EXPECT_EQ(db_->GetSensorByPairingToken("token-1")->UID, "s-1");
  EXPECT_EQ(db_->GetSensorGroupByUID("s-1"), group);
  // An unknown uid gives 0, the same answer as for a sensor in group 0, so a caller cannot tell
  // the two apart by this method.
  EXPECT_EQ(db_->GetSensorGroupByUID("none"), 0);
  for (auto r : {db_->GetSensorByUID("none"), db_->GetSensorByID(999), db_->GetSensorByPairingToken("x")})
    EXPECT_TRUE(r.error().Is(sql::ErrNoRows));

  // Without its tenant row a sensor is not listed at all.
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'sensor'");
  EXPECT_TRUE(db_->GetSensorByUID("s-1").error().Is(sql::ErrNoRows));
}

TEST_F(SensorRecordTest, CatalogueFiltersOrderAndPages) {
  Sensor("uid-b", "Bravo", "acme");
  Sensor("uid-a", "alpha", "acme");
  Sensor("uid-c", "charlie", "shared");
  Sensor("uid-d", "delta", "other");
  Sensor("uid-e", "ALPHA two", "other");

  EXPECT_THAT(Listed({}), UnorderedElementsAre("uid-a", "uid-b", "uid-c", "uid-d", "uid-e"));
  // The catalogue of a tenant also holds shared sensors: uid-c belongs to shared and is listed for
  // acme, while uid-d and uid-e are not.
  EXPECT_THAT(Listed({.TenantID = "acme"}), UnorderedElementsAre("uid-a", "uid-b", "uid-c"));
  EXPECT_THAT(Listed({.Search = "ALPHA"}), UnorderedElementsAre("uid-a", "uid-e")) << "letters match in any case";
  EXPECT_THAT(Listed({.Search = "uid-d"}), ElementsAre("uid-d"));
  // In LIKE the underscore stands for any one character, so all five match although no uid or name
  // contains one.
  EXPECT_THAT(Listed({.Search = "_"}), ::testing::SizeIs(5)) << "the search is a LIKE pattern";

  domain::SensorCatalogOrder by_name{.Name = "desc", .UID = "ASC"};
  // Compared by bytes, lower case sorts after upper case, so descending order gives delta,
  // charlie, alpha and only then Bravo and ALPHA two.
  EXPECT_THAT(Listed({.Order = by_name}), ElementsAre("uid-d", "uid-c", "uid-a", "uid-b", "uid-e"))
      << "Name wins; SQLite orders upper case first";
  domain::SensorCatalogOrder by_uid{.UID = "DESC"};
  // Descending uids run e, d, c, b, a. Getting d and c shows that the first number skips one row
  // and the second takes two.
  EXPECT_THAT(Listed({.Order = by_uid, .Pagination = domain::Pagination{1, 2}}), ElementsAre("uid-d", "uid-c"));
  // A direction other than a plain sort word must be refused as a bad request, before it can
  // become part of the statement.
  domain::SensorCatalogOrder bad{.Name = "ASC; DROP TABLE Sensor"};
  auto refused = db_->GetSensors({.Order = bad});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrBadRequest));
}

TEST_F(SensorRecordTest, UIDListsAndIdentities) {
  const int64_t global_policy = Insert("INSERT INTO Policy (Name) VALUES ('global')");
  const int64_t group_policy = Insert("INSERT INTO Policy (Name) VALUES ('group')");
  // The global policy hangs on the GroupOfGroups row with ID 0, not on a sensor group.
  Exec("UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {global_policy});
  const int64_t g1 = Group("g1", group_policy);
  const int64_t g2 = Group("g2");
  Sensor("u0", "", "acme");
  Sensor("u1", "", "acme", g1);
  Sensor("u2", "", "shared", g2);

  // Unlike the catalogue filter, this list leaves out the shared sensor u2.
  EXPECT_THAT(db_->GetSensorUIDs(std::string("acme")).value(), UnorderedElementsAre("u0", "u1"))
      << "exactly the tenant's own";
  EXPECT_THAT(db_->GetSensorUIDs(std::nullopt).value(), UnorderedElementsAre("u0", "u1", "u2"));
  EXPECT_THAT(db_->GetSensorUIDsByGroupID(0), ElementsAre("u0"));
  EXPECT_THAT(db_->GetSensorUIDsForGlobalGroup().value(), UnorderedElementsAre("u1", "u2"));
  // The global policy reaches u1 although its group has a policy of its own, and does not reach
  // u0, which sits in group 0.
  EXPECT_THAT(db_->GetSensorUIDsByPolicyID(global_policy).value(), UnorderedElementsAre("u1", "u2"));
  EXPECT_THAT(db_->GetSensorUIDsByPolicyID(group_policy).value(), ElementsAre("u1"));
  EXPECT_TRUE(db_->GetSensorUIDsByPolicyID(4242)->empty());
  auto map = db_->GetSensorUIDGroupMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, int64_t>{{"u0", 0}, {"u1", g1}, {"u2", g2}}));

  auto by_group = getSensorIdentsByGroupID(*db_, g2);
  ASSERT_EQ(by_group.size(), 1u);
  EXPECT_EQ(by_group[0].TenantID, "shared");
  EXPECT_EQ(getSensorIdents(*db_).size(), 3u);

  EXPECT_EQ(db_->GetSensorTenantIDByUID("u2").value_or(""), "shared");
  // Here an unknown uid is ErrNotFound, while GetSensorID below reports ErrNoRows. Callers test
  // for the one that fits the method.
  EXPECT_TRUE(db_->GetSensorTenantIDByUID("none").error().Is(domain::ErrNotFound));
  auto tenants = db_->GetSensorTenantIDsByUIDs({"u0", "u2", "none", "u' OR 1=1 --"});
  ASSERT_TRUE(tenants);
  EXPECT_EQ(*tenants, (std::map<std::string, std::string>{{"u0", "acme"}, {"u2", "shared"}}))
      << "unknown uids absent, a uid is never read as SQL";
  EXPECT_TRUE(db_->GetSensorTenantIDsByUIDs({}).value().empty());
  EXPECT_TRUE(db_->GetSensorID("none").error().Is(sql::ErrNoRows));
  // The internal helper raises where the public GetSensorID returns an error.
  EXPECT_THROW(getSensorID(*db_, "none"), sql::RaisedError);
}

TEST_F(SensorRecordTest, PingsAndFeatureCounts) {
  const int64_t a = Sensor("a", "", "acme");
  Sensor("b", "", "other");
  // With 2 stored in both rows the expected count is still 2, so the method counts sensors and
  // does not add up the column.
  Exec("UPDATE Sensor SET HasSuricata = 1, HasZorpaPCAP = 2 WHERE UID IN ('a', 'b')");
  Exec("UPDATE Sensor SET HasYara = 1 WHERE UID = 'a'");
  EXPECT_EQ(db_->GetCountOfSuricataSensors().value_or(-1), 2) << "every tenant's";
  EXPECT_EQ(db_->GetCountOfZorpaPCAPSensors().value_or(-1), 2);
  EXPECT_EQ(db_->GetCountOfYaraSensors().value_or(-1), 1);
  EXPECT_EQ(db_->GetCountOfAssetClassificationSensors().value_or(-1), 0);

  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + 9h;
  ASSERT_TRUE(db_->UpdateLastPingAt("a", at));
  // A ping for an unknown uid is a success that changes nothing, not an error.
  EXPECT_TRUE(db_->UpdateLastPingAt("unknown", at));
  auto pinged = db_->GetSensorByID(a);
  ASSERT_TRUE(pinged) << pinged.error().Message();
  EXPECT_EQ(pinged->LastPingAt, at);

  // Many sensors' pings in one write hold; an unknown uid changes nothing
  // and does not fail the others.
  const uint64_t writes = db_->DataConsistencyMutex().WritesEnded();
  ASSERT_TRUE(db_->UpdateLastPingsAt({{"a", at + 1s}, {"unknown", at}, {"b", at + 2s}}));
  // Three entries, one of them unknown, must end exactly one write hold.
  EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded(), writes + 1);
  // A ping time is no sensor's input: the hold leaves every sensor's reads
  // standing, the pinged ones' too.
  EXPECT_TRUE(db_->OnlyOtherSensorsRowsWritten(writes, writes + 1, a));
  EXPECT_EQ(db_->GetSensorByUID("a").value().LastPingAt, at + 1s);
  EXPECT_EQ(db_->GetSensorByUID("b").value().LastPingAt, at + 2s);
  ASSERT_TRUE(db_->UpdateLastPingsAt({}));
  EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded(), writes + 1) << "nothing to write takes no hold";
}

}  // namespace
}  // namespace tavrin::sensordb
