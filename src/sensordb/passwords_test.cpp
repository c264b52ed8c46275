/*
 * Exercises the secret-key registry, the exporter-type union and the single-sensor UID through the
 * store's methods, comparing what is held in memory with the rows of GlobalStorage. The fixture
 * starts from a fresh store with one sensor, s1, and metadata comes in as JSON text decoded on the
 * spot. Plain SQL reads, overwrites and blocks rows behind the store's back, which makes a skipped
 * or refused write visible. Reopen() plays the part of a restart. The registry belongs to the
 * process and not to the store, so the fixture clears it around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::HasSubstr;

// One exporter type at a version, with a device-specific host field and a
// token that must not be logged.
std::string Exporters(const std::string& version) {
  // The token is plain text inside a field set, so finding it needs both the noLog flag and the
  // descent into nested elements. The version is spliced in unescaped and must need no JSON
  // escaping.
  return R"({"kx":{"deployment":{},"description":"","icons":{},"name":"K","type":"kx","version":")" + version +
         R"(","elements":[{"type":"field","fieldProperties":{"type":"text","name":"Host","fieldName":"host",)"
         R"("defaultValue":"","deviceSpecific":true}},{"type":"fieldSet","fieldSetProperties":{"columns":1,)"
         R"("elements":[{"type":"field","fieldProperties":{"type":"text","name":"Token","fieldName":"token",)"
         R"("defaultValue":"","noLog":true}}]}}]}})";
}

class PasswordsTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    // Cleared before the base set-up and not after it, so that keys registered while the store
    // opens are kept.
    vxjson::ResetSplatPasswordsForTest();
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's1')");
  }
  void TearDown() override {
    FreshStoreTest::TearDown();
    vxjson::ResetSplatPasswordsForTest();
  }
  std::string Global(const std::string& name) {
    auto v = testsupport::Texts(*db_, "SELECT Value FROM GlobalStorage WHERE Name = ?", {name});
    return v.empty() ? "<none>" : v.front();
  }
  // Returns the status instead of asserting on it, because one test expects the update to be
  // refused.
  util::Status StoreExporters(const std::string& version) {
    auto md = metadata::ExporterMetadata::Decode(Exporters(version));
    EXPECT_TRUE(md) << md.error().Message();
    return db_->UpdateSensorExporterMeta("s1", *md, Blob(Exporters(version)));
  }
  // Reads the union held in memory, not the stored row; only a Reopen() beforehand makes this a
  // check of what was saved.
  std::string HeldVersion() {
    auto held = db_->GetPolicyExporterMeta();
    EXPECT_NE(held, nullptr);
    auto it = held->Types.find("kx");
    return it == held->Types.end() ? "<none>" : it->second.Version;
  }
};

TEST_F(PasswordsTest, NewPasswordKeysAreRegisteredAndSavedOnce) {
  EXPECT_EQ(Global("splatPasswords"), "<none>") << "not saved until a check finds something new";
  auto md = metadata::ConfigMetadata::Decode(
      R"({"type":"object","properties":{"x.pw":{"type":"string","vx:type":"Password"},"x.plain":{"type":"string"}}})");
  ASSERT_TRUE(md);
  ASSERT_TRUE(db_->CheckForNewPasswords(**md));
  EXPECT_TRUE(vxjson::IsSecretKey("x.pw"));
  EXPECT_FALSE(vxjson::IsSecretKey("x.plain"));
  EXPECT_THAT(Global("splatPasswords"), HasSubstr("\"x.pw\""));
  // The marker replaces the saved text, so a second write would show even if it stored the same
  // keys.
  Exec("UPDATE GlobalStorage SET Value = 'marker' WHERE Name = 'splatPasswords'");
  ASSERT_TRUE(db_->CheckForNewPasswords(**md));
  EXPECT_EQ(Global("splatPasswords"), "marker") << "nothing new, nothing written";

  // The next start loads the saved registry.
  Exec("UPDATE GlobalStorage SET Value = '{\"x.pw\":true}' WHERE Name = 'splatPasswords'");
  // With the registry emptied first, x.pw can be known after Reopen() only if it was read from the
  // row.
  vxjson::ResetSplatPasswordsForTest();
  Reopen();
  EXPECT_TRUE(vxjson::IsSecretKey("x.pw"));
}

TEST_F(PasswordsTest, SecretExporterFieldsBecomePatterns) {
  auto md = metadata::ExporterMetadata::Decode(Exporters("1.0.0"));
  ASSERT_TRUE(md);
  ASSERT_TRUE(db_->CheckForNewExporterSecrets(*md));
  EXPECT_TRUE(vxjson::IsSecretKey("bro.exporters.any.token")) << "a noLog field of a nested set, every instance";
  EXPECT_FALSE(vxjson::IsSecretKey("bro.exporters.any.host"));
  EXPECT_THAT(Global("splatPasswords"), HasSubstr("bro.exporters.*.token"));
}

TEST_F(PasswordsTest, TheNewestExporterTypeOfAnySensorIsHeld) {
  // These versions are picked for their order: as plain text "1.2.0" sorts after "1.10.0", so a
  // textual comparison would fail the next check.
  ASSERT_TRUE(StoreExporters("1.10.0"));
  EXPECT_EQ(HeldVersion(), "1.10.0");
  auto held = db_->GetPolicyExporterMeta();
  EXPECT_EQ(held->Types.at("kx").Find("host"), nullptr) << "device-specific fields are not the policies'";
  EXPECT_THAT(Global("policyExporterMeta"), HasSubstr("1.10.0"));

  ASSERT_TRUE(StoreExporters("1.2.0"));
  EXPECT_EQ(HeldVersion(), "1.10.0") << "an older type does not replace a newer one";
  ASSERT_TRUE(StoreExporters("1.11.0"));
  EXPECT_EQ(HeldVersion(), "1.11.0");

  // A failed store of the union fails the update and holds nothing new.
  Exec(
      "CREATE TRIGGER refuse_union BEFORE INSERT ON GlobalStorage WHEN NEW.Name = 'policyExporterMeta' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  EXPECT_FALSE(StoreExporters("2.0.0"));
  // The union in memory is swapped only on commit, which the trigger prevented, so 2.0.0 must not
  // show up here.
  EXPECT_EQ(HeldVersion(), "1.11.0");
  Exec("DROP TRIGGER refuse_union");

  // No exporter metadata clears the sensor's and leaves the union.
  ASSERT_TRUE(db_->UpdateSensorExporterMeta("s1", {}, {}));
  EXPECT_EQ(Count("SELECT ExporterMetaFileID FROM Sensor WHERE ID = 1"), 0);
  EXPECT_EQ(*db_->GetSensorExporterMeta("s1"), nullptr);
  EXPECT_EQ(HeldVersion(), "1.11.0");

  Reopen();
  EXPECT_EQ(HeldVersion(), "1.11.0") << "loaded again at open";
}

TEST_F(PasswordsTest, TypesWithoutElementsAreDroppedAtOpen) {
  // Inserted by SQL while the store is open, so the row takes effect only when Reopen() loads it.
  Exec("INSERT INTO GlobalStorage (Name, Value) VALUES ('policyExporterMeta', ?)",
       {R"({"empty":{"deployment":{},"description":"","icons":{},"name":"E","type":"empty","version":"1",)"
        R"("elements":[]}})"});
  Reopen();
  EXPECT_TRUE(db_->GetPolicyExporterMeta()->Types.empty());
}

TEST_F(PasswordsTest, TheSingleSensor) {
  auto none = db_->GetSingleSensorUID();
  ASSERT_FALSE(none);
  // A UID never set is reported as ErrNoRows, not as an empty string, so callers can tell it from
  // other failures.
  EXPECT_TRUE(none.error().Is(sql::ErrNoRows));
  ASSERT_TRUE(db_->SetSingleSensorUID("s1"));
  EXPECT_EQ(*db_->GetSingleSensorUID(), "s1");
}

}  // namespace
}  // namespace tavrin::sensordb
