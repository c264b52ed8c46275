/*
 * Seeds databases of older schema versions with rows, lets the metadata migrations run over them
 * and checks what the tables hold afterwards. Each test calls BuildAt with an older version and
 * its SQL; the steps then run through a second BuildAt that stops at a later version, or through
 * opening the store, which upgrades it further. Stopping early lets a test see a step's result
 * before later steps change it. Tests that depend on the built-in metadata load it first and pick
 * their keys from it at run time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "domain/defaultmeta.h"
#include "sensordb/testsupport/legacy.h"
#include "testing/archives.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace metadata_migration_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Gives the tests short query helpers on top of the legacy store fixture, whose BuildAt, Open,
// MustOpen and Raw they use to create and read databases.
class MetadataMigrationTest : public testsupport::LegacyStoreTest {
 protected:
  std::vector<std::string> Texts(sql::DBAccess& db, std::string_view q, const sql::Args& args = {}) {
    return testsupport::Texts(db, q, args);
  }
  int64_t Int(sql::DBAccess& db, std::string_view q, const sql::Args& args = {}) {
    auto n = sql::QueryInteger(db, q, args);
    EXPECT_TRUE(n) << q << ": " << n.error().Message();
    // A failed query is already recorded as a test failure above; the test then goes on with -1, a
    // value that none of the checks here expects.
    return n.value_or(-1);
  }
};

// Policies 1 and 5 must get the new parameter. Policy 2 has no server key, policy 3 has the export
// on and policy 4 names a server, so those three stay as they are.
TEST_F(MetadataMigrationTest, ContextualisedIDSExportOffWhereHECExportIsOffWithoutServer) {
  BuildAt(77, R"sql(
INSERT INTO Policy (ID, Name) VALUES (1, 'off-no-server'), (2, 'off-no-server-key'), (3, 'on-no-server'),
                                     (4, 'off-with-server'), (5, 'text-flag');
INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES
  (1, 'bro.export.hec.enable', 'false', 6), (1, 'bro.export.hec.server', '', 4),
  (2, 'bro.export.hec.enable', 'false', 6),
  (3, 'bro.export.hec.enable', 'true', 6), (3, 'bro.export.hec.server', '', 4),
  (4, 'bro.export.hec.enable', 'false', 6), (4, 'bro.export.hec.server', 'splunk:8088', 4),
  (5, 'bro.export.hec.enable', 'true', 4), (5, 'bro.export.hec.server', '', 4);
)sql");
  // Up to the step that drops parameters repeating the defaults.
  BuildAt(120, "");
  // The file is read as it stands at version 120. Opening the store would go on to version 121,
  // where parameters that repeat the defaults are removed.
  auto db = Raw();
  ASSERT_NE(db, nullptr);
  // A flag that is not the boolean true counts as off.
  EXPECT_THAT(Texts(*db,
                    "SELECT ParentID || ':' || Value || ':' || ValueType || ':' || CreatedBy FROM PolicyConfig WHERE "
                    "Key = 'bro.export.cids.enable' ORDER BY ParentID"),
              ElementsAre("1:false:6:SYSTEM", "5:false:6:SYSTEM"));
  // Nine rows were seeded and two added, so writing the parameters back has neither duplicated nor
  // lost the existing ones.
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM PolicyConfig"), 11);
}

// Sensor a has three non-empty texts and sensor b has one, so four file records are expected.
// Their configuration metadata is the same text, which shows how equal content is shared.
TEST_F(MetadataMigrationTest, SensorMetadataMovesIntoStoredFiles) {
  BuildAt(92, R"sql(
INSERT INTO Sensor (ID, UID, ConfigMetadata, RawSensorMetadata, PackagesMeta, ExporterMeta)
  VALUES (1, 'a', '{"properties":{}}', '', '[{"name":"p"}]', '{"kafka":{}}'),
         (2, 'b', '{"properties":{}}', '', '', '');
)sql");
  // Opening the store runs the remaining steps, including the one that moves the texts into files.
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  // The join looks for each file's ID in the four columns at once; the file name in the result
  // then shows which kind of metadata it holds.
  EXPECT_THAT(Texts(db,
                    "SELECT s.UID || ':' || f.Name || ':' || st.Name FROM Sensor s JOIN File f ON f.ID IN "
                    "(s.ConfigMetaFileID, s.RawConfigMetaFileID, s.PkgMetaFileID, s.ExporterMetaFileID) JOIN FileStore "
                    "st ON st.ID = f.StoreID"),
              UnorderedElementsAre("a:config-meta:sensor-metadata", "a:pkg-meta:sensor-metadata",
                                   "a:exp-meta:sensor-metadata", "b:config-meta:sensor-metadata"));
  // Both raw texts are empty, so no file may be recorded for them. A NULL in the column is not
  // counted either, since NULL <> 0 is not true in SQL.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM Sensor WHERE RawConfigMetaFileID <> 0"), 0);
  // Byte-identical metadata: two file records, one content.
  EXPECT_EQ(Int(db, "SELECT count(DISTINCT ConfigMetaFileID) FROM Sensor"), 2);
  EXPECT_EQ(Int(db, "SELECT count(DISTINCT f.ContentID) FROM Sensor s JOIN File f ON f.ID = s.ConfigMetaFileID"), 1);
  // The blobs are in the content directory under their hashes, and the files
  // belong to the system, as the later tenancy step makes them.
  for (const auto& hash : Texts(db, "SELECT Hash FROM FileContent")) {
    // The blob's file name is its hash, so the path can be formed from the FileContent row alone.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "file-content" / hash)) << hash;
  }
  auto config_hash = Texts(db,
                           "SELECT c.Hash FROM Sensor s JOIN File f ON f.ID = s.ConfigMetaFileID JOIN "
                           "FileContent c ON c.ID = f.ContentID WHERE s.UID = 'a'");
  ASSERT_THAT(config_hash, SizeIs(1));
  // Reading the blob back shows that the text was stored unchanged, with no re-encoding on the
  // way.
  std::ifstream blob(dir_ / "file-content" / config_hash[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(blob), {}), R"({"properties":{}})");
  // One row for each of the four file records: three of sensor a and one of sensor b.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'file' AND TenantID = 'ALL'"), 4);
}

// Covers one readable bundle and four that must be skipped with a warning: a missing file, a
// broken one, and two whose names contain a slash.
TEST_F(MetadataMigrationTest, BundlePackagesReadFromTheBundleFiles) {
  const std::string bundle = testing::TarGz({
      {"manifest.txt", "[bundle]\ngamma = 1.0\nhttps://github.com/zeek/alpha = 2.0\n"},
      {"gamma/zkg.meta", "[package]\ndescription = Gamma\n"},
      {"alpha/zkg.meta", "[package]\ndescription = Alpha\n"},
  });
  std::filesystem::create_directories(dir_ / "bundle-files" / "sub");
  // The same valid archive is put in all three places, so rows 4 and 5 can only be turned down for
  // their names, not for missing or bad files.
  for (const auto& p :
       {dir_ / "bundle-files" / "good.bundle", dir_ / "outside.bundle", dir_ / "bundle-files" / "sub" / "good.bundle"})
    std::ofstream(p, std::ios::binary) << bundle;
  std::ofstream(dir_ / "bundle-files" / "broken.bundle") << "not a bundle";
  BuildAt(117, R"sql(
INSERT INTO BroBundle (ID, Name, Filename) VALUES (1, 'good', 'good.bundle'), (2, 'missing', 'missing.bundle'),
  (3, 'broken', 'broken.bundle'), (4, 'outside', '../outside.bundle'), (5, 'sub', 'sub/good.bundle');
)sql");
  // The capture has to exist before the store is opened, because the migration logs its warnings
  // during MustOpen.
  testing::LogCapture log;
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(Texts(store->DB(), "SELECT ID || ':' || Packages FROM BroBundle ORDER BY ID"),
              ElementsAre(R"(1:["gamma","https:github.com:zeek:alpha"])", "2:", "3:", "4:", "5:"));
  EXPECT_THAT(log.Matching("Failed to read bundle"), SizeIs(4));
  // The message quotes the name as stored, which shows that the bundle was refused by the name
  // check before a path was built.
  EXPECT_THAT(log.Matching("../outside.bundle"), ElementsAre(HasSubstr("not a plain file name")));
}

// Sensor 1 has no parameters, sensor 2 has one unknown key, sensor 3 has known keys spread over
// both tables, and sensor 4 already has metadata. Sensors 1 and 4 must stay as they are, while 2
// and 3 get a new document.
TEST_F(MetadataMigrationTest, EmptyConfigMetadataBuiltFromTheSensorsParameters) {
  ASSERT_TRUE(domain::InitDefaultMeta());
  const auto& builtin = domain::CurrentReleaseMetadata();
  ASSERT_NE(builtin, nullptr);
  // The check on sensor 3 relies on the built-in metadata resolving a numbered key, so the test
  // stops here if it does not.
  ASSERT_NE(builtin->Find("input-file-id.3"), nullptr);
  const std::string known = builtin->Properties.begin()->first;
  // PackagesMeta is set to [] because the step for empty package metadata selects sensors by the
  // empty text and so passes these over.
  BuildAt(68, util::Sprintf(R"sql(
INSERT INTO Sensor (ID, UID, PackagesMeta) VALUES (1, 'bare', '[]'), (2, 'unknown', '[]'), (3, 'known', '[]');
INSERT INTO Sensor (ID, UID, ConfigMetadata, PackagesMeta) VALUES (4, 'has', '{"kept":true}', '[]');
INSERT INTO SensorLastKnownConfig (ParentID, Key, Value, ValueType) VALUES (2, 'no.such.key', '1', 3),
  (3, '%s', '1', 3);
INSERT INTO SensorDesiredConfig (ParentID, Key, Value, ValueType) VALUES (3, 'input-file-id.3', '', 4);
)sql",
                            known));
  BuildAt(69, "");
  auto db = sql::OpenSQLite(Config().DatabasePath);
  ASSERT_TRUE(db);
  EXPECT_THAT(Texts(**db, "SELECT ConfigMetadata FROM Sensor WHERE ID IN (1, 4) ORDER BY ID"),
              ElementsAre("", R"({"kept":true})"));
  EXPECT_THAT(Texts(**db, "SELECT json_extract(ConfigMetadata, '$.properties') FROM Sensor WHERE ID = 2"),
              ElementsAre("{}"));
  // The ID key is quoted in the path because it begins with a dollar sign. The query yields 1 only
  // if both the ID and the type are right.
  EXPECT_THAT(Texts(**db,
                    "SELECT json_extract(ConfigMetadata, '$.\"$id\"') = ? AND json_extract(ConfigMetadata, '$.type') "
                    "= 'object' FROM Sensor WHERE ID = 2",
                    {builtin->ID}),
              ElementsAre("1"));
  // The known key comes from the last known configuration and input-file-id.* from the desired
  // one, so this covers the merging of the two tables as well as the family name.
  EXPECT_THAT(Texts(**db,
                    "SELECT k.key FROM Sensor, json_each(json_extract(ConfigMetadata, '$.properties')) k WHERE "
                    "Sensor.ID = 3 ORDER BY k.key"),
              UnorderedElementsAre(known, "input-file-id.*"));
  (*db)->Close();
  // Opening the store takes the database on from version 69, so the later steps have to cope with
  // the metadata built here.
  options_.init_default_meta = true;
  EXPECT_NE(MustOpen(), nullptr);
}

// Sensor 1 has no parameters and keeps the empty text, sensor 2 has two package switches, and
// sensor 3 has a key that matches no package and gets an empty list.
TEST_F(MetadataMigrationTest, EmptyPackageMetadataBuiltFromTheSwitchKeys) {
  ASSERT_TRUE(domain::InitDefaultMeta());
  // Takes the first catalogue package with a key other than that of the built-in record, so that
  // sensor 2 ends up with two different packages.
  std::string catalogue_key, catalogue_name;
  for (const auto& p : domain::Defaults().PolicyPackagesMeta.Packages)
    if (p && !p->Metadata.Key.empty() && p->Metadata.Key != "bro.pkgs.vantrel.zorpapcap.loaded") {
      catalogue_key = p->Metadata.Key;
      catalogue_name = p->Name;
      break;
    }
  ASSERT_FALSE(catalogue_key.empty());
  BuildAt(69, util::Sprintf(R"sql(
INSERT INTO Sensor (ID, UID, ConfigMetadata) VALUES (1, 'bare', '{}'), (2, 'pcap', '{}'), (3, 'none', '{}');
INSERT INTO SensorLastKnownConfig (ParentID, Key, Value, ValueType) VALUES (2, '%s', 'true', 6),
  (2, 'bro.pkgs.vantrel.zorpapcap.loaded', 'true', 6), (3, 'no.match', '1', 3);
)sql",
                            catalogue_key));
  BuildAt(70, "");
  auto db = sql::OpenSQLite(Config().DatabasePath);
  ASSERT_TRUE(db);
  EXPECT_THAT(Texts(**db, "SELECT ID || ':' || PackagesMeta FROM Sensor WHERE ID IN (1, 3) ORDER BY ID"),
              ElementsAre("1:", "3:[]"));
  // In key order; the built-in record although the catalogue may lack it.
  std::vector<std::string> want = {"vantrel:zorpapcap|bro.pkgs.vantrel.zorpapcap.loaded",
                                   catalogue_name + "|" + catalogue_key};
  // The migration lists packages in the byte order of their keys, and comparing the strings gives
  // the same order. The swap is needed when the catalogue key sorts first.
  if (catalogue_key < "bro.pkgs.vantrel.zorpapcap.loaded") std::swap(want[0], want[1]);
  // For an array json_each gives the element's index as key, so sorting by p.key keeps the order
  // of the stored list.
  EXPECT_THAT(Texts(**db,
                    "SELECT json_extract(p.value, '$.name') || '|' || json_extract(p.value, '$.metadata.key') "
                    "FROM Sensor, json_each(Sensor.PackagesMeta) p WHERE Sensor.ID = 2 ORDER BY p.key"),
              ElementsAreArray(want));
  // This configuration entry is set in the built-in record, so finding it shows that the record
  // was stored with its details and not just its name.
  EXPECT_THAT(Texts(**db,
                    "SELECT json_extract(p.value, '$.metadata.configuration[0].key') FROM Sensor, "
                    "json_each(Sensor.PackagesMeta) p WHERE Sensor.ID = 2 AND json_extract(p.value, '$.name') = "
                    "'vantrel:zorpapcap'"),
              ElementsAre("bro.pkgs.vantrel.zorpapcap.config.host_name"));
  (*db)->Close();
  options_.init_default_meta = true;
  EXPECT_NE(MustOpen(), nullptr);
}

// Sensor 1 stores a file parameter with the wrong types and must be corrected. Sensor 2 lacks that
// parameter and sensor 3 has no metadata, so both must keep their text.
TEST_F(MetadataMigrationTest, FileValuedParametersTakeTheBuiltInType) {
  ASSERT_TRUE(domain::InitDefaultMeta());
  // A File entry without an asterisk in its name is chosen, so that it stands for a single
  // parameter and not for a numbered family.
  std::string file_param, file_type;
  for (const auto& [name, p] : domain::CurrentReleaseMetadata()->Properties)
    if (p && p->CoreType == "File" && name.find('*') == std::string::npos) {
      file_param = name;
      file_type = p->Type;
      break;
    }
  ASSERT_FALSE(file_param.empty());
  // This text must come back exactly, spaces included, since metadata with nothing to correct is
  // not written again.
  const std::string lacking = R"({ "$id": "x", "properties": { "other": { "type": "string" } } })";
  BuildAt(60, util::Sprintf(R"sql(
INSERT INTO Sensor (ID, UID, ConfigMetadata) VALUES
  (1, 'a', '{"$id":"x","type":"object","properties":{"%s":{"vx:type":"String","type":"number"}}}'),
  (2, 'b', '%s'), (3, 'c', '');
)sql",
                            file_param, lacking));
  BuildAt(61, "");
  auto db = sql::OpenSQLite(Config().DatabasePath);
  ASSERT_TRUE(db);
  // If no type is stored, coalesce gives the empty text; otherwise the NULL would swallow the
  // whole concatenation, core type included.
  EXPECT_THAT(
      Texts(**db, util::Sprintf("SELECT json_extract(ConfigMetadata, '$.properties.\"%s\".\"vx:type\"') || '|' || "
                                "coalesce(json_extract(ConfigMetadata, '$.properties.\"%s\".type'), '') FROM Sensor "
                                "WHERE ID = 1",
                                file_param, file_param)),
      ElementsAre("File|" + file_type));
  EXPECT_THAT(Texts(**db, "SELECT ConfigMetadata FROM Sensor WHERE ID IN (2, 3) ORDER BY ID"),
              ElementsAre(lacking, ""));
}

// Parameters equal to the defaults go, with the package switch of a
// catalogue package whose switch key they are; a bundle's packages
// switched off go. Values compare by type and text.
TEST_F(MetadataMigrationTest, PolicyParametersRepeatingTheDefaultsGo) {
  ASSERT_TRUE(domain::InitDefaultMeta());
  const domain::DefaultMeta& d = domain::Defaults();
  std::string switch_key, package, number_key, text_key;
  bool switch_default = false;
  for (const auto& p : d.PolicyPackagesMeta.Packages) {
    // The package must have a boolean default under its switch key, or no stored switch could
    // repeat it.
    const vxjson::JSONValue* v = p ? d.DefaultPolicyConfig.Find(p->Metadata.Key) : nullptr;
    if (v && v->bool_if()) {
      switch_key = p->Metadata.Key;
      package = p->Name;
      switch_default = *v->bool_if();
      break;
    }
  }
  for (const auto& [key, v] : d.DefaultPolicyConfig) {
    // The first number and the first non-empty text among the defaults serve as samples, whichever
    // keys they belong to.
    if (number_key.empty() && (v.int64_if() || v.number_if())) number_key = key;
    if (text_key.empty() && v.string_if() && !v.string_if()->empty()) text_key = key;
  }
  ASSERT_FALSE(switch_key.empty());
  ASSERT_FALSE(number_key.empty());
  ASSERT_FALSE(text_key.empty());
  // first is the text form of the value. The variant below changes that text but not the number: 5
  // becomes 5.0, and 0.5 becomes 0.50.
  const std::string number = d.DefaultPolicyConfig.MustValueAsString(number_key).first;
  // The same number in another decimal text.
  const std::string other_number = number + (number.find('.') == std::string::npos ? ".0" : "0");
  const std::string text = *d.DefaultPolicyConfig.Find(text_key)->string_if();
  // Here on is the default and off its opposite, so with a default of false, on holds the text
  // false.
  const std::string on = switch_default ? "true" : "false", off = switch_default ? "false" : "true";
  // One parameter row (text quoted for SQL).
  auto row = [](int policy, const std::string& key, const std::string& value, int type) {
    return util::Sprintf("(%d, '%s', '%s', %d)", policy, key, value, type);
  };
  // Policy 1 repeats three defaults. Policy 2 differs each time: the opposite switch, the number
  // stored as text, a longer text, and two keys without a default. Policies 3 and 4 have bundles
  // with and without a package list, and policy 5 has the number in another decimal form.
  BuildAt(120, R"sql(
INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (1, 'b1', 'b1.bundle', '["a","b"]'), (2, 'b2', 'b2.bundle', '');
INSERT INTO Policy (ID, Name, Bundle) VALUES (1, 'defaults', NULL), (2, 'own', NULL), (3, 'bundled', 1), (4, 'no-list', 2),
  (5, 'renumbered', NULL);
INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES )sql" +
                   vxjson::Join({row(1, switch_key, on, 6), row(1, number_key, number, 3), row(1, text_key, text, 4),
                                 row(2, switch_key, off, 6), row(2, number_key, number, 4),
                                 row(2, text_key, text + "x", 4), row(2, "no.default.null", "", 5),
                                 row(2, "no.default.value", "1", 3), row(5, number_key, other_number, 3)},
                                ", ") +
                   util::Sprintf(R"sql(;
INSERT INTO PolicyPkgs (ParentID, Key, Value) VALUES (1, '%s', 1), (2, '%s', 0),
  (3, 'a', 0), (3, 'b', 1), (3, 'c', 0), (4, 'a', 0);
)sql",
                                 package, package));
  options_.init_default_meta = true;
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  // Policy 1 loses all three rows. Policy 2 loses only the null, which equals an absent default,
  // and policy 5 keeps its number because the texts differ.
  EXPECT_THAT(Texts(db, "SELECT ParentID || ':' || Key FROM PolicyConfig"),
              UnorderedElementsAre("2:" + switch_key, "2:" + number_key, "2:" + text_key, "2:no.default.value",
                                   "5:" + number_key));
  // The switch of policy 1 goes together with its parameter. Of policy 3's rows only a goes, since
  // b is on and c is not in the bundle's list; policy 4 keeps a because its bundle lists nothing.
  EXPECT_THAT(Texts(db, "SELECT ParentID || ':' || Key || ':' || Value FROM PolicyPkgs"),
              UnorderedElementsAre("2:" + package + ":0", "3:b:1", "3:c:0", "4:a:0"));
}

// The policy has no parameters, so the step does not need the default configuration and gets as
// far as the bundle's list, which cannot be parsed.
TEST_F(MetadataMigrationTest, UnreadableBundlePackageListFailsThePolicyDefaultsStep) {
  BuildAt(120, R"sql(
INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (1, 'b1', 'b1.bundle', 'not a list');
INSERT INTO Policy (ID, Name, Bundle) VALUES (1, 'bundled', 1);
INSERT INTO PolicyPkgs (ParentID, Key, Value) VALUES (1, 'a', 0);
)sql");
  // Open hands back the error for inspection, as the upgrade is expected to fail here.
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), HasSubstr("failed to upgrade Tavrin database to version 121"));
  EXPECT_THAT(store.error().Message(), HasSubstr("unmarshaling bundle packages"));
  auto db = Raw();
  ASSERT_NE(db, nullptr);
  // The failed step must leave no trace: the version stays at 120, so the next opening tries the
  // step again, and the switch row is still there.
  EXPECT_EQ(Int(*db, "SELECT Value FROM SchemaParameter WHERE Name = 'VERSION'"), 120);
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM PolicyPkgs"), 1);
}

}  // namespace metadata_migration_test
}  // namespace tavrin::sensordb
