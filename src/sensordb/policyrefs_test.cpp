/*
 * Checks the lookups that lead from policy content (a Suricata policy, a file collection, a file
 * source) back to the policies using it, and from a policy to the sensors it reaches. The fixture
 * fills a fresh store with a few linked rows; the tests read through db_ and change rows with Exec
 * to see an answer change. The expected IDs follow from the fixture's rows, so an edit there means
 * tracing the expectations again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb::policyrefs_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class PolicyRefsTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO SuricataPolicies (ID, Name) VALUES (1, 's1'), (2, 's2')");
    Exec(
        "INSERT INTO FileCollection (ID, Name, Type, UpdatedBy) VALUES (1, 'in', 'INPUT', 'x'), "
        "(2, 'intel', 'INTEL', 'x'), (3, 'res', 'RESOURCE', 'x')");
    Exec(
        "INSERT INTO FileSource (ID, Alias, Name, Type, CreatedBy, UpdatedBy) VALUES (1, 'a', 'n1', 'input', 'x', "
        "'x'), (2, 'b', 'n2', 'yara', 'x', 'x'), (3, 'c', 'n3', 'intel', 'x', 'x')");
    // Source 2 is put in no collection; the warning checked at the end of PoliciesOfContent
    // depends on that.
    Exec("INSERT INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES (1, 1), (2, 3)");
    Exec("INSERT INTO ResourceTenant VALUES ('file_source', '1', ''), ('file_source', '2', ''), ('file_source', '3', '')");
    Exec(
        "INSERT INTO Policy (ID, Name, SuricataPolicyID, InputCollectionID, ResourceCollectionID) VALUES "
        "(3, 'p3', 1, 1, 1)");
    Exec("INSERT INTO Policy (ID, Name, IntelCollectionID) VALUES (1, 'p1', 2), (2, 'p2', NULL)");
    // Suricata policy 1 reaches policy 3 twice, by its own column and by tenant 't', and policy 1
    // only through tenant 'u'.
    Exec(
        "INSERT INTO SuricataTenants (VLAN, Name, PolicyID, SuricataPolicyID) VALUES ('[1]', 't', 3, 1), "
        "('[2]', 'u', 1, 1), ('[3]', 'v', 2, 2)");
  }
};

TEST_F(PolicyRefsTest, PoliciesOfContent) {
  EXPECT_THAT(*db_->GetPolicyIDsFromSuricataPolicy(1), ElementsAre(1, 3)) << "direct and through a tenant, once";
  EXPECT_THAT(*db_->GetPolicyIDsFromSuricataPolicy(2), ElementsAre(2));
  EXPECT_THAT(*db_->GetPolicyIDsFromCollectionIDs({1, 2, 3}), UnorderedElementsAre(1, 3))
      << "a collection in two columns lists its policy once";
  EXPECT_THAT(*db_->GetPolicyIDsFromIntelCollectionID(2), ElementsAre(1));
  EXPECT_THAT(*db_->GetPolicyIDsFromFileSource(1), ElementsAre(3));
  EXPECT_THAT(*db_->GetPolicyIDsFromFileSource(3), ElementsAre(1));
  EXPECT_THAT(*db_->GetPolicyIDsFromFileSource(99), IsEmpty());
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'file_source' AND ResourceID = '3'");
  EXPECT_THAT(*db_->GetPolicyIDsFromFileSource(3), IsEmpty()) << "a source without its tenant row is not seen";
  // Source 2 still has its tenant row, so this empty answer comes from the missing collection, and
  // it is logged.
  testing::LogCapture logs;
  EXPECT_THAT(*db_->GetPolicyIDsFromFileSource(2), IsEmpty());
  EXPECT_THAT(logs.Matching("attempted to load policies from file source 2 without a collection"),
              ::testing::SizeIs(1));
}

TEST_F(PolicyRefsTest, SensorsAPolicyReaches) {
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1), (2, 'g2', 2)");
  // Sensor s-3 sits in group 0 and stays out of every answer below, even once group 0 of
  // GroupOfGroups names policy 2.
  Exec("INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's-1', 1), (2, 's-2', 2), (3, 's-3', 0)");
  const auto uids = [&](int64_t policy) {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      for (const auto& s : getSensorIdentsByPolicyID(tx, policy)) out.push_back(s.UID);
      tx.Commit();
      return util::Ok();
    }));
    return out;
  };
  EXPECT_THAT(uids(1), ElementsAre("s-1"));
  Exec("UPDATE GroupOfGroups SET PolicyID = 2 WHERE ID = 0");
  EXPECT_THAT(uids(2), UnorderedElementsAre("s-1", "s-2")) << "the global policy reaches every grouped sensor";
  EXPECT_THAT(uids(3), IsEmpty());
}

}  // namespace
}  // namespace tavrin::sensordb::policyrefs_test
