#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "testing/testing.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;

class PlainCrypter : public domain::StringCrypter {
 public:
  util::Result<std::string> EncryptString(std::string_view plain) const override { return std::string(plain); }
  util::Result<std::string> DecryptString(std::string_view stored) const override { return std::string(stored); }
};

class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    db_.reset();
    domain::LocalFileStoreConfig c;
    c.DataPath = dir_.path().string();
    c.DatabasePath = (dir_ / "sensor.db").string();
    c.SecretsPath = (dir_ / "secrets.json").string();
    OpenOptions o;
    o.init_default_meta = false;
    o.builtin_log_names.emplace();
    o.deprecated_log_names.emplace();
    o.crypter_factory = [](const std::string&) -> util::Result<std::shared_ptr<const domain::StringCrypter>> {
      return std::make_shared<PlainCrypter>();
    };
    o.builtin_log_names = std::vector<std::string>{"conn", "dns", "http", "ssl"};
    o.deprecated_log_names = std::vector<std::string>{"zorpapcap-stats"};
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

  Reopen();
  EXPECT_THAT(db_->GetLogNames(), ElementsAre("aa_custom", "conn", "dns", "http", "ssl", "zz_custom"));
}

TEST_F(GlobalsTest, StoredDeprecatedNamesAreDroppedAtOpen) {
  ASSERT_TRUE(db_->SetGlobalValue("logNames", R"(["zorpapcap-stats","modbus_extra"])"));
  Reopen();
  EXPECT_EQ(Stored("logNames"), R"(["modbus_extra"])");
  EXPECT_THAT(db_->GetLogNames(), ElementsAre("conn", "dns", "http", "modbus_extra", "ssl"));

  // A stored value that is not a list of texts stops the open.
  ASSERT_TRUE(db_->SetGlobalValue("logNames", R"({"not":"a list"})"));
  db_.reset();
  domain::LocalFileStoreConfig c;
  c.DatabasePath = (dir_ / "sensor.db").string();
  c.SecretsPath = (dir_ / "secrets.json").string();
  OpenOptions o;
  o.init_default_meta = false;
  o.builtin_log_names.emplace();
  o.deprecated_log_names.emplace();
  o.crypter_factory = [](const std::string&) -> util::Result<std::shared_ptr<const domain::StringCrypter>> {
    return std::make_shared<PlainCrypter>();
  };
  auto db = OpenDatabase(c, o);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), ::testing::HasSubstr("Failed to deserialize object from JSON."));
}

}  // namespace
}  // namespace tavrin::sensordb
