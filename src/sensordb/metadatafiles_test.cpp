/*
 * Checks how the sensor store keeps the metadata that belongs to a sensor: a configuration schema,
 * a raw schema, a package list and exporter types, which are stored as files that the sensor's row
 * refers to. The tests share a fixture with two sensors, write through the store's update calls or
 * straight into its tables, then read back through the getters and by counting rows. The first
 * tests cover storing, refusing and reopening. The later ones cover what a stored schema governs:
 * the types of stored parameter values and which reported values the desired configuration shows.
 * Both need a schema stored first and fail with ErrNoMetadata without one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::HasSubstr;

// One property each of integer, boolean, string and number type. The reconcile test picks its
// stored values against exactly these types, so changing one here changes what that test expects.
constexpr std::string_view kConfigMeta =
    R"({"type":"object","properties":{"n":{"type":"integer"},"b":{"type":"boolean"},"s":{"type":"string"},)"
    R"("num":{"type":"number"}}})";

// The outer name is the package that gets paired and the nested key is its loaded key; both "p"
// values are filler. The arguments are spliced in without escaping, so a quote or backslash in
// them would break the JSON. PackageList("vantrel:x", "k.x") gives
// [{"name":"vantrel:x","package_name":"p","metadata":{"key":"k.x","name":"p"}}].
std::string PackageList(const std::string& name, const std::string& key) {
  return R"([{"name":")" + name + R"(","package_name":"p","metadata":{"key":")" + key + R"(","name":"p"}}])";
}

class MetadataFilesTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // The IDs are set explicitly because Store, Read and several tests address a sensor by number
    // while others use its UID: s1 has to be 1 and s2 has to be 2.
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's1')");
    Exec("INSERT INTO Sensor (ID, UID) VALUES (2, 's2')");
  }
  // A column name cannot be a bound parameter, so it is joined into the SQL text, while the UID is
  // bound. For the file ID columns the tests take 0 to mean that no file is attached.
  int64_t Column(const std::string& column, const std::string& uid) {
    return Count("SELECT " + column + " FROM Sensor WHERE UID = ?", {uid});
  }
  // An ASSERT cannot be used in a function that returns a value, so a failed decode is recorded as
  // a failure and the test goes on with an empty list. The error is only read when the check
  // fails.
  metadata::PackagesMeta Packages(const std::string& json) {
    auto p = metadata::PackagesMeta::Decode(json);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : metadata::PackagesMeta{};
  }
  // Writes to sensor 1's parameter table directly, as user "op", so a test can store values whose
  // types disagree with the schema. A failed ASSERT here leaves only this helper; the calling test
  // carries on.
  void Store(ParameterTable table, const vxjson::JSONObject& values) {
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      addJSONParametersByID(tx, *db_->GetCrypter(), table, 1, "op", values);
      tx.Commit();
      return util::Ok();
    }));
  }
  // Uses the same crypter as Store, so that what was written there can be read back and compared.
  vxjson::JSONObject Read(ParameterTable table) { return getJSONParametersByID(*db_, *db_->GetCrypter(), table, 1); }
};

TEST_F(MetadataFilesTest, TheSameMetadataAgainWritesNothing) {
  const auto content = Blob(std::string(kConfigMeta));
  ASSERT_TRUE(db_->UpdateSensorMetadata("s1", content));
  const int64_t first = Column("ConfigMetaFileID", "s1");
  // Without this check two zeros would compare equal below, and the test would pass with nothing
  // stored.
  ASSERT_NE(first, 0);
  ASSERT_TRUE(db_->UpdateSensorMetadata("s1", content));
  EXPECT_EQ(Column("ConfigMetaFileID", "s1"), first);
  // What a connect compares before it stores anything: one hash per kind.
  auto hashes = db_->GetSensorMetadataHashes("s1");
  ASSERT_TRUE(hashes) << hashes.error().Message();
  EXPECT_EQ(hashes->Config, content.Hash);
  // The joined string is empty only if all three hashes are, so one comparison covers the three
  // kinds.
  EXPECT_EQ(hashes->RawConfig + hashes->Packages + hashes->Exporter, "") << "none stored";
  EXPECT_FALSE(db_->GetSensorMetadataHashes("nobody"));
  // Has to come before the update of s2, which adds a second file row under the same name.
  EXPECT_EQ(Count("SELECT count(*) FROM File WHERE Name = 'config-meta'"), 1);

  // Another sensor with the same bytes gets its own file of one content.
  ASSERT_TRUE(db_->UpdateSensorMetadata("s2", content));
  EXPECT_NE(Column("ConfigMetaFileID", "s2"), first);
  EXPECT_EQ(Count("SELECT count(DISTINCT ContentID) FROM File WHERE Name = 'config-meta'"), 1);
  EXPECT_EQ(*db_->GetResourceTenantID("file", std::to_string(first)), "ALL");

  auto md = db_->GetSensorMetadata("s1");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_NE((*md)->Find("n"), nullptr);
  ASSERT_TRUE(db_->UpdateRawSensorMetadata("s1", content));
  EXPECT_TRUE(db_->GetRawSensorMetadata("s1"));
}

// Two cases pass empty content and two pass good content for a sensor that does not exist. The
// latter show that a file is not left behind when the sensor turns out to be missing.
TEST_F(MetadataFilesTest, RefusedUpdatesTouchNothing) {
  const auto content = Blob(std::string(kConfigMeta));
  struct Case {
    std::string name;
    // Held as a function so that the call runs inside the loop, under its own trace, and not while
    // the table is being built.
    std::function<util::Status()> update;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty configuration metadata", [&] { return db_->UpdateSensorMetadata("s1", {}); },
       "sensor metadata is nil: s1"},
      {"empty raw metadata", [&] { return db_->UpdateRawSensorMetadata("s1", {}); }, "raw sensor metadata is nil: s1"},
      {"unknown sensor", [&] { return db_->UpdateSensorMetadata("nobody", content); }, "Sensor not found: nobody"},
      {"package list of an unknown sensor",
       [&] { return db_->UpdatePackagesMeta("nobody", Packages(PackageList("vantrel:x", "k.x")), content); },
       "Sensor not found: nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.update();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // Zero is the right count because neither the fixture nor an earlier case leaves a file. A
    // file leaked by one case would therefore fail the following ones too.
    EXPECT_EQ(Count("SELECT count(*) FROM File"), 0) << "rolled back";
  }
  // The refused call carried a valid list naming this package, so a pair made before the refusal
  // would show up here.
  EXPECT_TRUE(db_->GetConfigForPackage("vantrel:x").empty()) << "a refused list pairs nothing";
}

// What a connect brings goes in one write: the four kinds with one write
// hold, the package pairs and the exporter union with them; a refused call
// stores none of its files.
TEST_F(MetadataFilesTest, AConnectsFilesAreStoredInOneWrite) {
  const auto schema = Blob(std::string(kConfigMeta));
  // The trailing newline leaves the JSON meaning the same but changes the bytes. The raw and
  // configuration hashes then differ, and a mix-up of the two would be caught below.
  const auto raw = Blob(std::string(kConfigMeta) + "\n");
  const std::string list = PackageList("vantrel:x", "bro.pkgs.vantrel.x.loaded");
  const auto packages = Packages(list);
  // The stored bytes and the decoded list are passed separately, so both are made from the same
  // text.
  const auto listBlob = Blob(list);
  const std::string exporterText =
      R"({"kafka":{"name":"Kafka","type":"kafka","version":"1.0.0","elements":[{"type":"field","fieldProperties":{"name":"topic","type":"text"}}]}})";
  auto types = metadata::ExporterMetadata::Decode(exporterText);
  ASSERT_TRUE(types) << types.error().Message();
  const auto exporterBlob = Blob(exporterText);
  // The struct holds plain pointers to these locals, including the value inside the decode result,
  // so they must outlive it and its copies. A kind left null is not part of the write: the later
  // call that sets only the exporter fields succeeds, while a raw schema that is present but empty
  // is refused.
  domain::SensorMetadataFiles files;
  files.RawConfig = &raw;
  files.Config = &schema;
  files.Packages = &listBlob;
  files.PackageList = &packages;
  files.Exporter = &exporterBlob;
  files.ExporterTypes = &*types;

  auto& lock = db_->DataConsistencyMutex();
  // Taken right before the call, so the difference counts only that call's write holds. One hold
  // for each kind would end at before + 4.
  const uint64_t before = lock.WritesEnded();
  ASSERT_TRUE(db_->UpdateSensorMetadataFiles("s1", files));
  EXPECT_EQ(lock.WritesEnded(), before + 1) << "one write hold for the four";
  auto hashes = db_->GetSensorMetadataHashes("s1");
  ASSERT_TRUE(hashes) << hashes.error().Message();
  EXPECT_EQ(hashes->RawConfig, raw.Hash);
  EXPECT_EQ(hashes->Config, schema.Hash);
  EXPECT_EQ(hashes->Packages, listBlob.Hash);
  EXPECT_EQ(hashes->Exporter, exporterBlob.Hash);
  EXPECT_EQ(db_->GetConfigForPackage("vantrel:x"), "bro.pkgs.vantrel.x.loaded");
  auto exporters = db_->GetSensorExporterMeta("s1");
  // Both checks are needed: for a sensor without exporter types the getter succeeds with a null
  // pointer.
  ASSERT_TRUE(exporters && *exporters);
  EXPECT_TRUE((*exporters)->Types.contains("kafka"));
  EXPECT_TRUE(db_->GetPolicyExporterMeta()->Types.contains("kafka")) << "the union took the new type";

  // Stays the baseline to the end of the test. Clearing the exporter column below must therefore
  // leave this count unchanged as well.
  const int64_t stored = Count("SELECT count(*) FROM File");
  ASSERT_TRUE(db_->UpdateSensorMetadataFiles("s1", files));
  EXPECT_EQ(Count("SELECT count(*) FROM File"), stored) << "the same files again store nothing";

  // A sensor without exporter types clears its column in the same write.
  const domain::FileMgrContent none;
  const metadata::ExporterMetadata noTypes;
  domain::SensorMetadataFiles cleared;
  // Empty content is accepted here because it comes with an empty set of types, and it means that
  // the sensor has none. For the raw schema empty content is an error.
  cleared.Exporter = &none;
  cleared.ExporterTypes = &noTypes;
  ASSERT_TRUE(db_->UpdateSensorMetadataFiles("s1", cleared));
  EXPECT_EQ(Column("ExporterMetaFileID", "s1"), 0);

  struct Case {
    std::string name;
    std::string uid;
    std::function<void(domain::SensorMetadataFiles&)> change;
    std::string error;
  };
  const domain::FileMgrContent empty;
  // Each case takes the good set of files and spoils one thing. The last two use s2, which has no
  // files yet, so a partly stored set would show in its configuration column.
  const std::vector<Case> cases = {
      {"unknown sensor", "nobody", [](domain::SensorMetadataFiles&) {}, "Sensor not found: nobody"},
      {"an empty raw schema beside good files", "s2", [&](domain::SensorMetadataFiles& f) { f.RawConfig = &empty; },
       "raw sensor metadata is nil: s2"},
      {"a package file without its list", "s2", [](domain::SensorMetadataFiles& f) { f.PackageList = nullptr; },
       "package metadata of sensor s2 without its list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy duplicates pointers, not contents. A case can swap one of them without affecting
    // the next case.
    domain::SensorMetadataFiles f = files;
    c.change(f);
    auto st = db_->UpdateSensorMetadataFiles(c.uid, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(Count("SELECT count(*) FROM File"), stored) << "none of the files";
    EXPECT_EQ(Column("ConfigMetaFileID", "s2"), 0);
  }
}

// Three outcomes are kept apart: a missing schema is ErrNoMetadata, a missing package list is a
// success with no packages, and an unknown sensor is an error of another kind.
TEST_F(MetadataFilesTest, ReadersOfSensorsWithoutMetadata) {
  auto md = db_->GetSensorMetadata("s1");
  ASSERT_FALSE(md);
  EXPECT_TRUE(md.error().Is(domain::ErrNoMetadata));
  EXPECT_THAT(md.error().Message(), HasSubstr("s1"));
  auto packages = db_->GetPackagesMeta("s1");
  ASSERT_TRUE(packages);
  EXPECT_TRUE(packages->Packages.empty());
  EXPECT_FALSE(db_->GetSensorMetadata("nobody").error().Is(domain::ErrNoMetadata));

  // The internal reader does not return a status, so RecoverErrors turns its failure into one. The
  // last argument chooses the behaviour when there is no schema: true gives a null pointer, false
  // fails with ErrNoMetadata.
  auto st = sql::RecoverErrors([&] { EXPECT_EQ(db_->getSensorMetadataByID(*db_, 1, true), nullptr); });
  EXPECT_TRUE(st) << "lenient: none is no failure";
  st = sql::RecoverErrors([&] { db_->getSensorMetadataByID(*db_, 1, false); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrNoMetadata));
}

TEST_F(MetadataFilesTest, AStoredSchemaIsDecodedOnceAndAChangedOneReadAnew) {
  const std::string other =
      R"({"type":"object","properties":{"n":{"type":"integer"},"extra":{"type":"string"}}})";
  ASSERT_TRUE(db_->UpdateSensorMetadata("s1", Blob(std::string(kConfigMeta))));
  ASSERT_TRUE(db_->UpdateSensorMetadata("s2", Blob(std::string(kConfigMeta))));
  domain::ConfigMetadataPtr one, again, two;
  ASSERT_TRUE(sql::RecoverErrors([&] {
    one = db_->getSensorMetadataByID(*db_, 1, false);
    again = db_->getSensorMetadataByID(*db_, 1, false);
    two = db_->getSensorMetadataByID(*db_, 2, false);
  }));
  ASSERT_NE(one, nullptr);
  // These compare pointers, not contents: equality means that the same decoded object was handed
  // out again.
  EXPECT_EQ(again, one);
  EXPECT_EQ(two, one) << "one content, one decoded schema";
  auto batch = db_->GetSensorsMetadata({1, 2});
  ASSERT_TRUE(batch) << batch.error().Message();
  // The batch is keyed by sensor ID, and it has to hand out the same decoded object as the single
  // reader.
  EXPECT_EQ(*batch->at(1), one);

  // Only s1 changes. Since s2 stays on the content both shared, the batch read below must give two
  // different schemas.
  ASSERT_TRUE(db_->UpdateSensorMetadata("s1", Blob(other)));
  domain::ConfigMetadataPtr changed;
  ASSERT_TRUE(sql::RecoverErrors([&] { changed = db_->getSensorMetadataByID(*db_, 1, false); }));
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed->Find("extra"), nullptr) << "the new schema, not the one decoded before";
  batch = db_->GetSensorsMetadata({1, 2});
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_NE((*batch->at(1))->Find("extra"), nullptr);
  EXPECT_EQ((*batch->at(2))->Find("extra"), nullptr);
}

TEST_F(MetadataFilesTest, PackagesPairWithTheirLoadedKeys) {
  // This pair is present before any sensor in the fresh store has a package list.
  EXPECT_EQ(db_->GetConfigForPackage("vantrel:zorpapcap"), "bro.pkgs.vantrel.zorpapcap.loaded");
  EXPECT_EQ(db_->GetPackageForConfig("bro.pkgs.vantrel.zorpapcap.loaded"), "vantrel:zorpapcap");

  ASSERT_TRUE(db_->UpdatePackagesMeta("s1", Packages(PackageList("vantrel:x", "bro.pkgs.vantrel.x.loaded")),
                                      Blob(PackageList("vantrel:x", "bro.pkgs.vantrel.x.loaded"))));
  EXPECT_EQ(db_->GetConfigForPackage("vantrel:x"), "bro.pkgs.vantrel.x.loaded") << "added at once";
  EXPECT_EQ(db_->GetPackagesMeta("s1")->Packages.size(), 1u);
  // A key already claimed keeps its package.
  ASSERT_TRUE(db_->UpdatePackagesMeta("s2", Packages(PackageList("vantrel:y", "bro.pkgs.vantrel.x.loaded")),
                                      Blob(PackageList("vantrel:y", "bro.pkgs.vantrel.x.loaded"))));
  EXPECT_EQ(db_->GetPackageForConfig("bro.pkgs.vantrel.x.loaded"), "vantrel:x");

  // vantrel:x is dropped because its loaded key appears in the second argument, here with the
  // value false. vantrel:zorpapcap has a paired key that is not in there, and vantrel:free has no
  // pair at all, so both stay with their values.
  EXPECT_EQ(db_->TrimLoadablePackages({{"vantrel:x", true}, {"vantrel:zorpapcap", true}, {"vantrel:free", false}},
                                      vxjson::JSONObject{{"bro.pkgs.vantrel.x.loaded", false}}),
            (vxjson::BoolMap{{"vantrel:zorpapcap", true}, {"vantrel:free", false}}));
}

TEST_F(MetadataFilesTest, ReopeningRebuildsThePairsAndSkipsAnUnreadableList) {
  ASSERT_TRUE(db_->UpdatePackagesMeta("s1", Packages(PackageList("vantrel:x", "bro.pkgs.vantrel.x.loaded")),
                                      Blob(PackageList("vantrel:x", "bro.pkgs.vantrel.x.loaded"))));
  // Sensor 2's list is damaged: the store still opens without its pairs.
  ASSERT_TRUE(db_->UpdatePackagesMeta("s2", {}, Blob("not a package list")));
  // The first store is closed and released before a second one is opened on the same
  // configuration.
  db_->Close();
  db_.reset();
  auto db = OpenDatabase(Config(), Options());
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->GetConfigForPackage("vantrel:x"), "bro.pkgs.vantrel.x.loaded");
  // An unreadable list is an error for its reader, unlike a list that was never stored, which
  // reads as empty.
  EXPECT_FALSE((*db)->GetPackagesMeta("s2"));
  // Hands the reopened store back to the fixture, whose own pointer was reset above.
  db_ = std::move(*db);
}

TEST_F(MetadataFilesTest, StoredValuesFollowTheMetadataTypes) {
  ASSERT_TRUE(db_->UpdateSensorMetadata("s1", Blob(std::string(kConfigMeta))));
  // Returns whether the call changed anything. An error is recorded as a failure and then counts
  // as no change.
  auto reconcile = [&] {
    auto r = db_->ReconcileSensorMetadata("s1", "SYSTEM");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(false);
  };
  EXPECT_FALSE(reconcile()) << "nothing stored, nothing to change";

  // Against the schema, "42" under the integer n becomes the number 42, "yes" under the boolean b
  // cannot be converted and is deleted, and num and s already fit.
  Store(ParameterTable::SensorLastKnownConfig,
        vxjson::JSONObject{{"n", "42"}, {"b", "yes"}, {"num", vxjson::JSONValue::Number("2.5")}, {"s", "x"}});
  // The number 2 is neither 0 nor 1, so b is deleted. The text under num stays as it is although
  // the schema says number, and other stays because the schema does not mention it.
  Store(ParameterTable::SensorConfigExceptions,
        vxjson::JSONObject{{"b", vxjson::JSONValue::Number("2")}, {"num", "text"}, {"other", "kept"}});
  // "true" becomes the boolean true, while "4x" is not a whole number and is deleted, leaving a
  // single row in this table.
  Store(ParameterTable::SensorDesiredConfig, vxjson::JSONObject{{"b", "true"}, {"n", "4x"}});
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(Read(ParameterTable::SensorLastKnownConfig),
            (vxjson::JSONObject{
                {"n", vxjson::JSONValue::Number("42")}, {"num", vxjson::JSONValue::Number("2.5")}, {"s", "x"}}))
      << "a number from its text; an unconvertible text deleted; an untyped parameter left alone";
  EXPECT_EQ(Read(ParameterTable::SensorConfigExceptions), (vxjson::JSONObject{{"num", "text"}, {"other", "kept"}}))
      << "a number other than 0 or 1 is no boolean";
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig), (vxjson::JSONObject{{"b", true}}));
  // Store wrote as "op", so the one remaining row, b, carries SYSTEM only because reconciling
  // rewrote it.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfig WHERE UpdatedBy = 'SYSTEM'"), 1);
  const uint64_t writes = db_->DataConsistencyMutex().WritesEnded();
  EXPECT_FALSE(reconcile()) << "every type matches now";
  EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded(), writes) << "seen without the write lock";

  auto none = db_->ReconcileSensorMetadata("s2", "SYSTEM");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrNoMetadata));
}

// pw is marked as a password by its vx:type, not by its type, which is a plain string. Keys of
// single exporter instances are not described here; they depend on the exporter types below.
constexpr std::string_view kDesiredMeta =
    R"({"type":"object","properties":{"n":{"type":"integer"},"s":{"type":"string"},)"
    R"("pw":{"type":"string","vx:type":"Password"},"bro.exporters.instances":{"type":"string"}}})";
// One exporter type with a text field and a password field. The fieldName is the last part of a
// configuration key, as in bro.exporters.a.host.
constexpr std::string_view kExporterMeta =
    R"({"kx":{"deployment":{},"description":"","icons":{},"name":"K","type":"kx","version":"1","elements":[)"
    R"({"type":"field","fieldProperties":{"type":"text","name":"Host","fieldName":"host","defaultValue":""}},)"
    R"({"type":"field","fieldProperties":{"type":"password","name":"Secret","fieldName":"secret",)"
    R"("defaultValue":""}}]}})";

TEST_F(MetadataFilesTest, TheDesiredConfigurationAsShown) {
  ASSERT_TRUE(db_->UpdateSensorMetadata("s1", Blob(std::string(kDesiredMeta))));
  // Attaches the exporter types by hand, with a file row and a direct update of the column, so the
  // test does not go through the store's own update call.
  const auto exporters = AddFile("sensor-metadata", "exporter-meta", std::string(kExporterMeta), "ALL");
  Exec("UPDATE Sensor SET ExporterMetaFileID = ? WHERE ID = 1", {exporters.ID});
  auto md = db_->GetSensorExporterMeta("s1");
  ASSERT_TRUE(md) << md.error().Message();
  ASSERT_NE(*md, nullptr);
  EXPECT_TRUE((*md)->Types.contains("kx"));
  EXPECT_EQ(*db_->GetSensorExporterMeta("s2"), nullptr) << "none stored is none";

  // Instance a is listed and has type kx, so its host is described by the exporter types and
  // shown, while its secret is a password field and left out. pw is left out as a password too,
  // and unknown because nothing describes it.
  Store(ParameterTable::SensorLastKnownConfig, vxjson::JSONObject{{"n", vxjson::JSONValue::Number("1")},
                                                                  {"s", "reported"},
                                                                  {"pw", "secret"},
                                                                  {"unknown", "u"},
                                                                  {"bro.exporters.instances", "a"},
                                                                  {"bro.exporters.a.type", "kx"},
                                                                  {"bro.exporters.a.host", "h"},
                                                                  {"bro.exporters.a.secret", "p"}});
  // Instance b is neither listed in bro.exporters.instances nor given a type, and its host is not
  // shown even though it is a stored desired value.
  Store(ParameterTable::SensorDesiredConfig, vxjson::JSONObject{{"s", "desired"}, {"bro.exporters.b.host", "bh"}});
  auto shown = db_->GetSensorDesiredConfigByUID("s1");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->AsInt64("n"), 1);
  EXPECT_EQ(shown->AsString("s"), "desired") << "the desired value wins";
  EXPECT_EQ(shown->AsString("bro.exporters.a.host"), "h");
  for (const char* absent : {"pw", "unknown", "bro.exporters.a.secret", "bro.exporters.b.host"})
    EXPECT_FALSE(shown->Contains(absent)) << absent;

  // Sensor 2 exists but has no schema. The unknown UID below fails earlier, when it is looked up
  // to get an ID.
  auto none = db_->GetSensorDesiredConfig(2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrNoMetadata));
  auto unknown = db_->GetSensorDesiredConfigByUID("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unable to get sensor id from uid: sql: no rows in result set");
}

// The reported values the schema describes (no passwords) with the stored
// desired values over them, for key sets that interleave in every way.
TEST_F(MetadataFilesTest, TheDesiredConfigurationMergesReportedAndStoredInKeyOrder) {
  // Only b, d, f and pw are described. The gaps between them leave room for undescribed keys such
  // as a, c, e and z before, between and after the reported ones.
  ASSERT_TRUE(db_->UpdateSensorMetadata(
      "s1", Blob(R"({"type":"object","properties":{"b":{"type":"string"},"d":{"type":"string"},)"
                 R"("f":{"type":"string"},"pw":{"type":"string","vx:type":"Password"}}})")));
  using O = vxjson::JSONObject;
  struct Case {
    const char* name;
    // known goes into the last known table and desired into the desired table; want is the merged
    // result.
    O known, desired, want;
  };
  // A reported key survives if the schema describes it and it is no password; a stored key
  // survives here in any case and wins over a reported one. With b, d, f reported and c, d, e
  // stored, the result is b, c, d, e, f, with d taken from the stored side. In the prefix case "."
  // sorts before "0", so b.x comes between b and b0.
  const Case cases[] = {
      {"stored keys all before the reported", O{{"d", "1"}, {"f", "2"}}, O{{"a", "x"}},
       O{{"a", "x"}, {"d", "1"}, {"f", "2"}}},
      {"stored keys all after the reported", O{{"b", "1"}}, O{{"z", "9"}}, O{{"b", "1"}, {"z", "9"}}},
      {"interleaved, a shared key stored wins", O{{"b", "r"}, {"d", "r"}, {"f", "r"}},
       O{{"c", "w"}, {"d", "w"}, {"e", "w"}}, O{{"b", "r"}, {"c", "w"}, {"d", "w"}, {"e", "w"}, {"f", "r"}}},
      {"a reported password only where stored", O{{"b", "r"}, {"pw", "secret"}}, O{{"pw", "kept"}},
       O{{"b", "r"}, {"pw", "kept"}}},
      {"a reported password alone goes", O{{"b", "r"}, {"pw", "secret"}}, O::New(), O{{"b", "r"}}},
      {"an undescribed key only where stored", O{{"b", "r"}, {"u", "reported"}}, O{{"u", "stored"}},
       O{{"b", "r"}, {"u", "stored"}}},
      {"an undescribed reported key between stored ones", O{{"c", "u"}}, O{{"b", "w"}, {"d", "w"}},
       O{{"b", "w"}, {"d", "w"}}},
      {"keys sharing a prefix", O{{"b", "r"}, {"b0", "u"}, {"d", "r"}}, O{{"b.x", "w"}, {"b0", "w"}},
       O{{"b", "r"}, {"b.x", "w"}, {"b0", "w"}, {"d", "r"}}},
      {"nothing stored", O{{"b", "r"}, {"u", "x"}}, O::New(), O{{"b", "r"}}},
      {"nothing reported", O::New(), O{{"b", "w"}, {"u", "w"}}, O{{"b", "w"}, {"u", "w"}}},
  };
  for (const auto& c : cases) {
    // The cases share sensor 1, so both tables are emptied first; keys left by one case would
    // otherwise appear in the next result.
    for (auto table : {ParameterTable::SensorLastKnownConfig, ParameterTable::SensorDesiredConfig})
      ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
        deleteJSONParametersByID(tx, table, 1);
        tx.Commit();
        return util::Ok();
      }));
    Store(ParameterTable::SensorLastKnownConfig, c.known);
    Store(ParameterTable::SensorDesiredConfig, c.desired);
    auto got = db_->GetSensorDesiredConfig(1);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Comparing the encoded text makes the order of keys in it count as well as the values, and a
    // failure prints both sides as JSON.
    EXPECT_EQ(vxjson::MustEncode(vxjson::JSONValue(*got)), vxjson::MustEncode(vxjson::JSONValue(c.want))) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::sensordb
