#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;

class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    db_.reset();
    auto c = testsupport::StoreConfig(dir_);
    auto o = testsupport::StoreOptions({"conn", "dns", "http", "ssl"}, {"zorpapcap-stats"});
    auto db = OpenDatabase(c, o);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  std::string Stored(const std::string& name) {
    auto v = db_->GetGlobalValue(name);
    return v ? *v : "<" + v.error().Message() + ">";
  }

  testing::TempDir dir_;
  std::unique_ptr<SensorDB> db_;
};

TEST_F(GlobalsTest, ValuesByName) {
  auto missing = db_->GetGlobalValue("offline_manager_v2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::ErrNoRows));

  ASSERT_TRUE(db_->SetGlobalValue("offline_manager_v2", "migrated"));
  ASSERT_TRUE(db_->SetGlobalValue("offline_manager_v2", "migrated again"));  // replaces the row
  EXPECT_EQ(Stored("offline_manager_v2"), "migrated again");
  EXPECT_EQ(sql::QueryInteger(*db_, "SELECT count(*) FROM GlobalStorage WHERE UpdatedAt IS NOT NULL").value_or(-1), 1);

  auto value = vxjson::Parse(R"({"enable":true,"schedule":"FREQ=DAILY","nested":{"a":[1,2]}})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(db_->MarshalGlobal("backupmgr.periodicSchedule", *value));
  EXPECT_EQ(Stored("backupmgr.periodicSchedule"),
            "{\n"
            "    \"enable\": true,\n"
            "    \"nested\": {\n"
            "        \"a\": [\n"
            "            1,\n"
            "            2\n"
            "        ]\n"
            "    },\n"
            "    \"schedule\": \"FREQ=DAILY\"\n"
            "}");
  vxjson::JSONValue back;
  ASSERT_TRUE(db_->UnmarshalGlobal("backupmgr.periodicSchedule", back));
  EXPECT_EQ(back, *value);

  vxjson::JSONValue untouched("before");
  auto st = db_->UnmarshalGlobal("never.written", untouched);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows));
  EXPECT_EQ(untouched, vxjson::JSONValue("before"));
}

TEST(LogNames, MergeOfTwoLists) {
  struct Case {
    std::vector<std::string> a, b, want;
  };
  const std::vector<Case> cases = {
      {{"dns", "conn"}, {}, {"conn", "dns"}},
      {{"conn", "http"}, {"ssl", "dns", "conn"}, {"conn", "dns", "http", "ssl"}},
      {{}, {"b", "a"}, {"a", "b"}},
      {{"x"}, {"x"}, {"x"}},
  };
  for (auto c : cases) EXPECT_EQ(MergeLogNames(c.a, c.b), c.want);
}

TEST_F(GlobalsTest, LogNamesGrowAndSurviveRestarts) {
  // A new store knows the built-in names and has stored nothing.
  EXPECT_THAT(db_->GetLogNames(), ElementsAre("conn", "dns", "http", "ssl"));
  EXPECT_TRUE(db_->GetGlobalValue("logNames").error().Is(sql::ErrNoRows));

  // A built-in name and a deprecated one add nothing to store; the
  // deprecated one is listed while the process runs.
  ASSERT_TRUE(db_->UpdateLogNames({"conn", "zorpapcap-stats"}));
  EXPECT_TRUE(db_->GetGlobalValue("logNames").error().Is(sql::ErrNoRows));
  EXPECT_THAT(db_->GetLogNames(), ElementsAre("conn", "dns", "http", "ssl", "zorpapcap-stats"));

  // New names, reported in descending order, are stored in sorted position.
  ASSERT_TRUE(db_->UpdateLogNames({"zz_custom", "aa_custom"}));
  EXPECT_EQ(Stored("logNames"), R"(["aa_custom","conn","dns","http","ssl","zz_custom"])");

  // What a poll reports again, known names and listed deprecated ones,
  // takes no write hold; one new name among them does.
  auto& lock = db_->DataConsistencyMutex();
  uint64_t writes = lock.WritesEnded();
  ASSERT_TRUE(db_->UpdateLogNames({"zz_custom", "conn", "zorpapcap-stats"}));
  EXPECT_EQ(lock.WritesEnded(), writes);
  ASSERT_TRUE(db_->UpdateLogNames({"conn", "mm_custom"}));
  EXPECT_GT(lock.WritesEnded(), writes);
  EXPECT_EQ(Stored("logNames"), R"(["aa_custom","conn","dns","http","mm_custom","ssl","zz_custom"])");

  Reopen();
  EXPECT_THAT(db_->GetLogNames(), ElementsAre("aa_custom", "conn", "dns", "http", "mm_custom", "ssl", "zz_custom"));
}

// Known names are looked up without the store lock: a poll's look does not
// wait for a writer holding it (nor for the writers queued behind it).
TEST_F(GlobalsTest, KnownLogNamesAreSeenWhileAWriterHoldsTheStore) {
  auto looked = std::async(std::launch::deferred, [] {});
  {
    WriteHold writer(db_->DataConsistencyMutex());
    looked = std::async(std::launch::async, [&] {
      EXPECT_TRUE(db_->UpdateLogNames({"conn", "ssl"}));
      EXPECT_THAT(db_->GetLogNames(), ElementsAre("conn", "dns", "http", "ssl"));
    });
    EXPECT_EQ(looked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the look waited for the writer";
  }
  looked.get();
}

TEST_F(GlobalsTest, StoredDeprecatedNamesAreDroppedAtOpen) {
  ASSERT_TRUE(db_->SetGlobalValue("logNames", R"(["zorpapcap-stats","modbus_extra"])"));
  Reopen();
  EXPECT_EQ(Stored("logNames"), R"(["modbus_extra"])");
  EXPECT_THAT(db_->GetLogNames(), ElementsAre("conn", "dns", "http", "modbus_extra", "ssl"));

  // A stored value that is not a list of texts stops the open.
  ASSERT_TRUE(db_->SetGlobalValue("logNames", R"({"not":"a list"})"));
  db_.reset();
  auto c = testsupport::StoreConfig(dir_);
  auto o = testsupport::StoreOptions();
  auto db = OpenDatabase(c, o);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), ::testing::HasSubstr("Failed to deserialize object from JSON."));
}

TEST_F(GlobalsTest, DiagnosticsFromTheAuditDirectory) {
  // Beside the database by default; no files asked for, none read.
  auto none = db_->NewDiagnostic(0, "");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->AuditLogPath, (dir_ / "audit").string());
  EXPECT_TRUE(none->LogFiles.empty());
  EXPECT_FALSE(none->AllInfo.IsAbsent());

  auto missing = db_->NewDiagnostic(1, "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("unable to read directory"));

  dir_.Write("audit/audit_log.json", "{}\n");
  dir_.Write("audit/notes.txt", "x");
  auto one = db_->NewDiagnostic(5, "");
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->LogFiles.size(), 1u);
  EXPECT_EQ(one->LogFiles[0].Name(), "audit_log.json");
}

}  // namespace
}  // namespace tavrin::sensordb
