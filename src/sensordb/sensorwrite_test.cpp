/*
 * Runs the sensor write operations of the store: creation, the privileged update, the update
 * settings, removal of a direct bundle, and deletion. The tests write through db_ and read the
 * result back, partly with GetSensorByUID and partly with SQL on the tables, which also shows rows
 * and NULLs that the returned record does not tell apart. Steps inside a test build on the rows
 * left by earlier ones, so the expected counts depend on their order.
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

using ::testing::ElementsAre;

// An omitted tenant gives a TenantID that is set but empty, which CreateSensor accepts; only a
// reset TenantID is refused as a bad request. The name is built from s.UID because uid has already
// been moved from.
domain::SensorCatalogItem NewSensor(std::string uid, std::string tenant = "") {
  domain::SensorCatalogItem s;
  s.UID = std::move(uid);
  s.Name = "name of " + s.UID;
  s.TenantID = std::move(tenant);
  s.CreatedBy = s.UpdatedBy = "op";
  return s;
}

class SensorWriteTest : public testsupport::FreshStoreTest {
 protected:
  std::string Column(const std::string& column, const std::string& uid) {
    auto v = testsupport::Texts(*db_, "SELECT IFNULL(" + column + ", 'NULL') FROM Sensor WHERE UID = ?", {uid});
    return v.empty() ? "<none>" : v.front();
  }
  // Reads the new ID back by name, so each name may be used once per test. EXPECT_TRUE is used
  // because the ASSERT macros cannot return from a function that yields a value.
  int64_t Bundle(const std::string& name, const std::string& tenant) {
    Exec("INSERT INTO BroBundle (Name, Filename) VALUES (?, 'b.zip')", {name});
    const int64_t id = Count("SELECT ID FROM BroBundle WHERE Name = ?", {name});
    EXPECT_TRUE(addResourceTenant("bundle", std::to_string(id), tenant, *db_));
    return id;
  }
};

TEST_F(SensorWriteTest, CreationWritesTheSensorsRows) {
  auto s = NewSensor("appliance", "acme");
  s.Information = vxjson::JSONObject::New();
  s.Information.Set("os.name", vxjson::JSONValue("linux"));
  s.Information.Set("cpu.count", vxjson::JSONValue("8"));
  s.TetheringToken = "pairing";
  ASSERT_TRUE(db_->CreateSensor(s));
  // CreateSensor writes the new row's ID into its argument; the lookups by s.ID and soft.ID rely
  // on that.
  ASSERT_NE(s.ID, 0);
  auto stored = db_->GetSensorByUID("appliance");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->ID, s.ID);
  EXPECT_EQ(stored->GroupID, std::optional<int64_t>(0)) << "unassigned";
  EXPECT_EQ(stored->TenantID, std::optional<std::string>("acme"));
  EXPECT_EQ(stored->TetheredAPIVersion, "1");
  EXPECT_EQ(stored->Information.AsString("os.name"), "linux") << "reported values win";
  EXPECT_EQ(stored->Information.AsString("cpu.count"), "8");
  for (const auto& key : InfoBase()) EXPECT_TRUE(stored->Information.Contains(key)) << key;
  EXPECT_EQ(stored->Information.size(), 8u);
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT UpdateStatus FROM SensorUpdate WHERE UID = 'appliance'"),
            std::vector<std::string>{"0"});
  // The first sensor was stored with API version "1" and leaves this table empty; the version "2"
  // sensor below gets two entries in it.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorLastKnownConfig"), 0);

  auto soft = NewSensor("software");
  soft.TetheredAPIVersion = "2";
  ASSERT_TRUE(db_->CreateSensor(soft));
  auto known = getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorLastKnownConfig, soft.ID);
  EXPECT_EQ(known.AsString("system.name"), "name of software");
  EXPECT_EQ(known.AsString("tavrin.uid"), "software");
  EXPECT_EQ(known.size(), 2u);

  auto dup = NewSensor("appliance", "acme");
  EXPECT_FALSE(db_->CreateSensor(dup));
  auto untenanted = NewSensor("x");
  untenanted.TenantID.reset();
  EXPECT_TRUE(db_->CreateSensor(untenanted).error().Is(domain::ErrBadRequest));
  // Only "appliance" and "software" remain: neither the duplicate UID nor the sensor without a
  // tenant left a row here or in ResourceTenant.
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'sensor'"), 2);
}

TEST_F(SensorWriteTest, DirectBundlesStayWithTheirTenant) {
  const int64_t theirs = Bundle("theirs", "other");
  const int64_t shared = Bundle("shared", "shared");
  auto s = NewSensor("s", "acme");
  s.BundleID = theirs;
  auto refused = db_->CreateSensor(s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor"), 0) << "rolled back whole";
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'bundle' AND TenantID = 'other'"), 1)
      << "never moved";

  // The same record is used again after the refusal, now with a bundle of the "shared" tenant,
  // which an "acme" sensor may use.
  s.BundleID = shared;
  ASSERT_TRUE(db_->CreateSensor(s));
  EXPECT_EQ(Column("BundleID", "s"), std::to_string(shared));
  EXPECT_EQ(db_->GetSensorDirectBundleID(s.ID), shared);
  EXPECT_EQ(Column("TavrinManagesBundleID", "s"), "0");

  auto cleared = NewSensor("cleared");
  // Zero asks for no direct bundle: it is stored as NULL and the managed flag becomes 1, whereas a
  // real bundle ID gives 0.
  cleared.BundleID = 0;
  ASSERT_TRUE(db_->CreateSensor(cleared));
  EXPECT_EQ(Column("BundleID", "cleared"), "NULL");
  EXPECT_EQ(Column("TavrinManagesBundleID", "cleared"), "1");

  ASSERT_TRUE(db_->UnconfigureSensorDirectBundleByUID("s"));
  EXPECT_EQ(Column("BundleID", "s"), "NULL");
  // The flag stays 0 after the bundle is removed, so a NULL BundleID alone does not mean that the
  // flag is 1.
  EXPECT_EQ(Column("TavrinManagesBundleID", "s"), "0");
  EXPECT_EQ(Column("UpdatedBy", "s"), "SYSTEM");
  EXPECT_TRUE(db_->UnconfigureSensorDirectBundleByUID("ghost").error().Is(sql::ErrNoRows));
}

TEST_F(SensorWriteTest, ReportedStateUpdateSettingsAndDeletion) {
  auto s = NewSensor("s", "acme");
  ASSERT_TRUE(db_->CreateSensor(s));

  auto reported = NewSensor("s");
  reported.Name = "";
  reported.HasSuricata = true;
  reported.Capabilities.emplace();
  (*reported.Capabilities)["yara"] = domain::CapabilityFeature{.Supported = true};
  reported.UpdatedBy = "SYSTEM";
  ASSERT_TRUE(db_->UpdateSensorPrivileged(reported));
  auto stored = db_->GetSensorByUID("s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "") << "the reported name, even empty";
  EXPECT_TRUE(stored->HasSuricata);
  ASSERT_TRUE(stored->Capabilities);
  EXPECT_TRUE(stored->Capabilities->at("yara").Supported);
  // The report carried no information, yet the stored record still has the base keys.
  EXPECT_EQ(stored->Information.size(), InfoBase().size());
  EXPECT_TRUE(db_->UpdateSensorPrivileged(NewSensor("ghost")).error().Is(sql::ErrNoRows));

  auto settings = NewSensor("s");
  settings.UpdatesViaTavrin = true;
  settings.UpdatesAuto = true;
  settings.ImageUpdateStatus = domain::UpdateStatus::Available;
  ASSERT_TRUE(db_->UpdateSensorUpdates(settings));
  // An unset optional leaves the stored value alone, so the true written by the first call must
  // survive the second.
  settings.UpdatesAuto.reset();
  settings.ImageUpdateVersion = "5.3";
  ASSERT_TRUE(db_->UpdateSensorUpdates(settings));
  stored = db_->GetSensorByUID("s");
  EXPECT_EQ(stored->UpdatesAuto, std::optional<bool>(true)) << "kept when not given";
  EXPECT_EQ(stored->ImageUpdateVersion, "5.3");
  // Versions that read as numbers come back as written.
  for (std::string version : {"6.0", "6.10", "1e3", "007"}) {
    // SQLite turns such text into numbers in a column with numeric affinity: "6.10" would come
    // back as 6.1 and "007" as 7.
    settings.ImageUpdateVersion = version;
    ASSERT_TRUE(db_->UpdateSensorUpdates(settings));
    EXPECT_EQ(db_->GetSensorByUID("s")->ImageUpdateVersion, version);
  }
  EXPECT_EQ(stored->ImageUpdateStatus, domain::UpdateStatus::Available);
  EXPECT_TRUE(db_->UpdateSensorUpdates(NewSensor("ghost")).error().Is(sql::ErrNoRows));

  EXPECT_TRUE(db_->DeleteSensorByUID("ghost").error().Is(sql::ErrNoRows));
  ASSERT_TRUE(db_->DeleteSensorByUID("s"));
  // "s" was the only sensor created, so zero rows also shows that the refused calls for "ghost"
  // inserted nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM SensorUpdate"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'sensor'"), 0);
}

}  // namespace
}  // namespace tavrin::sensordb
