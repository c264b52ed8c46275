/*
 * Runs the password history against a fresh store, with the policy supplied by the fixture instead
 * of the server settings. Tests write values through updatePropHistory inside a transaction, then
 * look at the rows left in the table or at the status a candidate password gets. Rows that the
 * normal write path would not produce are inserted with plain SQL. The cases cover a disabled
 * policy, pruning, the limit on compared values, a sensor's desired value and a row that cannot be
 * decoded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/webctx/webctx.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kAdmin = "security.user.admin.password";

class HistoryTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // The helpers below pass 1 as the parent ID for both tables.
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's')");
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p')");
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // Captures the fixture, not a copy of the policy, so a test can assign policy after the store
    // is open and the next call sees it.
    o.password_history = [this] { return policy; };
    return o;
  }
  // Stores values as the policy's configuration writer does: history first.
  void WritePolicy(const vxjson::JSONObject& values) {
    // A failed assertion ends only this helper, which has to return void for that; the calling
    // test carries on.
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      db_->updatePropHistory(tx, HistoryTable::PolicyPropHistory, 1, values);
      tx.Commit();
      return util::Ok();
    }));
  }
  void WriteAdmin(const std::string& value) { WritePolicy(vxjson::JSONObject{{std::string(kAdmin), value}}); }
  // Reads the Value column without decoding it, newest first by ID alone.
  std::vector<std::string> Values() {
    return testsupport::Texts(*db_,
                              "SELECT Value FROM PolicyPropHistory WHERE ParentID = 1 AND Key = ? "
                              "ORDER BY ID DESC",
                              {std::string(kAdmin)});
  }
  // The HTTP status of a refusal, 0 for a pass.
  int PolicyCheck(const std::string& candidate) {
    return Status(db_->CheckPolicyPwHistory(1, std::string(kAdmin), candidate));
  }
  int SensorCheck(const std::string& candidate) {
    return Status(db_->CheckSensorPwHistory(1, std::string(kAdmin), candidate));
  }
  // Gives -1 for a failure that is not an HTTPError, so it cannot pass for 0 or 400. The null
  // check is needed because EXPECT_NE does not stop the function.
  static int Status(const util::Status& st) {
    if (st) return 0;
    const auto* http = st.error().As<webctx::HTTPError>();
    EXPECT_NE(http, nullptr) << st.error().Message();
    if (!http) return -1;
    EXPECT_EQ(http->MessageText(), "recently used password");
    return http->Code();
  }

  PasswordHistoryPolicy policy{true, 5};
};

TEST_F(HistoryTest, NothingIsKeptOrCheckedWithoutStrictPasswords) {
  for (auto off : {PasswordHistoryPolicy{false, 5}, PasswordHistoryPolicy{true, 0}}) {
    policy = off;
    WriteAdmin("a");
    EXPECT_TRUE(Values().empty());
    // WriteAdmin stored nothing, so a matching row is put in directly. Without it the check would
    // pass for lack of rows and prove nothing about the policy.
    Exec("INSERT INTO PolicyPropHistory (ParentID, Key, Value, ValueType, ValueEncoding) VALUES (1, ?, 'a', 4, 0)",
         {std::string(kAdmin)});
    EXPECT_EQ(PolicyCheck("a"), 0);
    // The second round again expects to start with an empty table.
    Exec("DELETE FROM PolicyPropHistory");
  }
}

TEST_F(HistoryTest, TheNewestValuesAreKept) {
  for (const char* v : {"1", "2", "3", "4", "5"}) WriteAdmin(v);
  EXPECT_THAT(Values(), ElementsAre("5", "4", "3", "2", "1"));
  // The five existing rows move to positions 2 to 6, and "1" at position 6 exceeds the count of 5.
  WriteAdmin("6");
  EXPECT_THAT(Values(), ElementsAre("6", "5", "4", "3", "2")) << "all written within one second: the oldest goes";
  WriteAdmin("6");
  EXPECT_EQ(Values().size(), 5u) << "the newest value again adds nothing";
  WritePolicy(vxjson::JSONObject{{"security.user.monitor.password", "m"}, {"not.a.history.key", "x"}});
  EXPECT_EQ(Values().size(), 5u) << "an absent key keeps its history";
  // Five admin rows and one monitor row; the unlisted key adds none.
  EXPECT_EQ(Count("SELECT count(*) FROM PolicyPropHistory"), 6);
}

TEST_F(HistoryTest, RecentValuesAreRefused) {
  policy = {true, 2};
  // The third write already prunes "old", so the pass below holds with just two rows stored.
  for (const char* v : {"old", "middle", "new"}) WriteAdmin(v);
  EXPECT_EQ(PolicyCheck("new"), 400);
  EXPECT_EQ(PolicyCheck("middle"), 400);
  EXPECT_EQ(PolicyCheck("old"), 0) << "third newest with a count of 2";
  EXPECT_EQ(PolicyCheck("fresh"), 0);
}

TEST_F(HistoryTest, ASensorsDesiredPasswordCounts) {
  ASSERT_TRUE(db_->SyncSensorDesiredState(1, "cm", vxjson::JSONObject{{std::string(kAdmin), "current"}}, {}));
  EXPECT_EQ(SensorCheck("current"), 400) << "no history rows, yet the desired value is in use";
  EXPECT_EQ(SensorCheck("other"), 0);
  // The reported value goes into the sensor's history.
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    db_->addLastKnownConfigByID(tx, 1, "cm", vxjson::JSONObject{{std::string(kAdmin), "reported"}});
    tx.Commit();
    return util::Ok();
  }));
  // The desired value "current" is compared first and "reported" second, both within the count of
  // 5.
  EXPECT_EQ(SensorCheck("reported"), 400);
}

TEST_F(HistoryTest, AnUndecryptableRowIsSkipped) {
  WriteAdmin("older");
  // Inserted last, the row gets the higher ID and is compared before "older". Its text never went
  // through EncodeValue, so decoding fails and the loop moves on to the next entry.
  Exec("INSERT INTO PolicyPropHistory (ParentID, Key, Value, ValueType, ValueEncoding) VALUES (1, ?, 'garbled', 4, 1)",
       {std::string(kAdmin)});
  EXPECT_EQ(PolicyCheck("older"), 400) << "the row after the garbled one is still compared";
}

}  // namespace
}  // namespace tavrin::sensordb
