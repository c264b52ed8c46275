/*
 * Checks how JSON parameters are stored as rows: which statements a write issues, and how password
 * values look on disk. One test wraps the transaction in a recorder and expects no write for
 * unchanged values; the other reads the database file with the sqlite3 program, past the store and
 * its crypter. Both register the password key before writing, since that decides which values are
 * sealed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/crypt.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/process.h"

namespace tavrin::sensordb::typedparams_test {
namespace {

vxjson::JSONObject Obj(std::initializer_list<vxjson::JSONObject::Entry> entries) { return vxjson::JSONObject(entries); }

// Passes every statement on and keeps the text of each one that could
// write (prepared or executed).
class RecordingAccess : public sql::DBAccess {
 public:
  explicit RecordingAccess(sql::DBAccess& inner) : inner_(inner) {}
  util::Result<sql::ExecResult> ExecRC(std::string_view s, const sql::Args& a) override {
    // Kept before the call, so a statement that fails is recorded too.
    writes.emplace_back(s);
    return inner_.ExecRC(s, a);
  }
  // Only the preparing is recorded. The returned statement belongs to the inner access, so running
  // it several times adds nothing to the list.
  util::Result<sql::Stmt> PrepareRC(std::string_view s) override {
    writes.emplace_back(s);
    return inner_.PrepareRC(s);
  }
  // Reads pass unrecorded, as an unchanged write still has to look up the stored values.
  util::Result<sql::Rows> QueryRC(std::string_view s, const sql::Args& a) override { return inner_.QueryRC(s, a); }
  sql::Row QueryRow(std::string_view s, const sql::Args& a) override { return inner_.QueryRow(s, a); }
  std::vector<std::string> writes;

 private:
  // Not owned; the transaction must outlive the recorder.
  sql::DBAccess& inner_;
};

// The store's own crypter, as the server opens it.
class TypedParamsTest : public testsupport::FreshStoreTest {
 protected:
  // The base opens the store first. Both parents get ID 1, the ID under which the tests store
  // parameters.
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's-1')");
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p')");
  }
  void TearDown() override {
    // The password keys are shared by the whole process; without the reset, one test's key would
    // still count as a password in the next.
    vxjson::ResetSplatPasswordsForTest();
    FreshStoreTest::TearDown();
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // StoreOptions sets a factory for the TaggingCrypter; null leaves the store to use its own.
    o.crypter_factory = nullptr;
    return o;
  }
};

TEST_F(TypedParamsTest, AnUnchangedWriteIssuesNoStatement) {
  ASSERT_TRUE(vxjson::AddSplatPassword("auth.secret"));
  const auto stored = Obj({{"a", "x"}, {"n", vxjson::JSONValue::Number("3")}, {"auth.secret", "hunter2"}});
  // Commits the values that the writes below are compared with.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1, "op", stored);
  }));
  for (bool reconcile : {false, true}) {
    SCOPED_TRACE(reconcile ? "reconcile" : "merge");
    std::vector<std::string> writes;
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
      RecordingAccess rec(tx);
      if (reconcile) {
        reconcileJSONParametersByID(rec, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1, "op", stored);
      } else {
        addJSONParametersByID(rec, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1, "op", stored);
      }
      // Copied out because the recorder ends with the lambda.
      writes = rec.writes;
    }));
    EXPECT_THAT(writes, ::testing::IsEmpty()) << "the password compares in clear text";
  }
  // One changed key: one prepared write, run once.
  std::vector<std::string> writes;
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    RecordingAccess rec(tx);
    addJSONParametersByID(rec, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1, "op", Obj({{"a", "y"}}));
    writes = rec.writes;
  }));
  // The object names only "a", and the merge issues nothing for the keys it leaves out.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], ::testing::StartsWith("INSERT INTO SensorDesiredConfig"));
  EXPECT_THAT(writes[0], ::testing::HasSubstr("ON CONFLICT (ParentID, Key) DO UPDATE SET Value=excluded.Value"));
}

TEST_F(TypedParamsTest, PasswordRowsAreSealedOnDisk) {
  ASSERT_TRUE(vxjson::AddSplatPassword("auth.secret"));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    db_->_addPolicyConfigByID(tx, 1, "op", Obj({{"auth.secret", "hunter2"}, {"plain", "visible"}}));
  }));
  // What another reader of the file sees.
  testing::ChildProcess sqlite({.args = {"sqlite3", db_->Config().DatabasePath,
                                         "SELECT Key, ValueEncoding, Value FROM PolicyConfig ORDER BY Key"}});
  ASSERT_EQ(sqlite.Wait(), 0) << sqlite.Describe();
  const std::string out = sqlite.Stdout();
  // Columns are key, encoding and value: encoding 1 marks the sealed row, 0 the plain one.
  EXPECT_THAT(out, ::testing::HasSubstr("auth.secret|1|aes256:"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(out, ::testing::HasSubstr("plain|0|visible\n"));
  // Read through the crypter, the same row gives the clear text again.
  const auto back = getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::PolicyConfig, 1);
  EXPECT_EQ(back, Obj({{"auth.secret", "hunter2"}, {"plain", "visible"}}));
}

}  // namespace
}  // namespace tavrin::sensordb::typedparams_test
