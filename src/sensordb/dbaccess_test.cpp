/*
 * Opens a real store in a directory of the test's own and checks what the open leaves behind:
 * secrets file, content directory, schema and seeded rows. The fixture supplies configuration and
 * options over that one directory, so a test can close the store, change a file or a row, and open
 * it again to see what is kept or refused. Startup hooks and a recording policy side show the
 * order of the startup steps and what happens when one fails. The last test leaves the open behind
 * and checks how write and read transactions treat a statement that raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/sql/sqlite.h"
#include "lib/util/base64.h"
#include "sensordb/migration.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each step goes through Note, which records the name before it decides on failure. A failing step
// is therefore still listed in calls, and a step missing from the list was not reached.
class RecordingFixups : public PolicyFixups {
 public:
  util::Status MigratePropertyNames(SensorDB&) override { return Note("names"); }
  util::Status MigratePackageNames(SensorDB&) override { return Note("packages"); }
  util::Status MigratePackageExceptions(SensorDB&) override { return Note("exceptions"); }
  util::Status MigratePolicies(SensorDB&) override { return Note("policies"); }
  std::vector<std::string> calls;
  // Takes effect only if it equals one of the four step names above; with another value every step
  // succeeds.
  std::string fail_at;

 private:
  util::Status Note(std::string what) {
    calls.push_back(what);
    if (what == fail_at) return util::Fail(what + " failed");
    return util::Ok();
  }
};

// A file that can't be opened gives an empty string, not a failure, so callers notice a missing
// file only by comparing or decoding the content.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const std::filesystem::path& p) {
  // Zeroed so that a failed stat, which does not end the test here, returns mode 0 and not
  // leftover memory.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

// googletest builds a new fixture for each test, so the directory and the list of keys start
// afresh there, while several opens within one test share both.
class StoreTest : public ::testing::Test {
 protected:
  domain::LocalFileStoreConfig Config() { return testsupport::StoreConfig(dir_); }
  // Passes a pointer to keys_seen_, which gathers one key per open. The first list holds four log
  // names, the number the startup hook test expects to find loaded.
  OpenOptions Options() {
    return testsupport::StoreOptions({"conn", "dns", "http", "ssl"}, {"zorpapcap-stats"}, &keys_seen_);
  }

  util::Result<std::unique_ptr<SensorDB>> Open() { return OpenDatabase(Config(), Options()); }

  // A failed open is reported without ending the test and comes back as null, so callers must
  // assert on the pointer before they use it.
  std::unique_ptr<SensorDB> MustOpen() {
    auto db = Open();
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Returns -1 after reporting a failed query; no count can be -1, so the caller's own comparison
  // fails too.
  int64_t Int(SensorDB& db, std::string_view q) {
    auto n = sql::QueryInteger(db, q);
    EXPECT_TRUE(n) << q << ": " << n.error().Message();
    return n.value_or(-1);
  }

  std::vector<std::string> Texts(SensorDB& db, std::string_view q) { return testsupport::Texts(db, q); }

  testing::TempDir dir_;
  std::vector<std::string> keys_seen_;
};

TEST_F(StoreTest, FirstOpenCreatesSecretsContentDirectoryAndSchema) {
  auto db = MustOpen();
  ASSERT_TRUE(db);

  const auto secrets = dir_ / "secrets.json";
  EXPECT_EQ(Mode(secrets), 0600u);
  vxjson::JSONValue doc;
  ASSERT_TRUE(vxjson::Decode(Slurp(secrets), doc));
  ASSERT_TRUE(doc.IsObject());
  auto key = GetCipherKey(secrets.string());
  ASSERT_TRUE(key) << key.error().Message();
  // Base64 turns 32 bytes into 44 characters: ten full groups of three bytes make 40, and the two
  // bytes left over make four more with padding. GetCipherKey thus returns the encoded text, not
  // the raw key.
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(util::Base64Decode(*key).value_or("").size(), 32u);
  // Exactly one key was seen during the open, and it is the one the secrets file holds.
  EXPECT_THAT(keys_seen_, ElementsAre(*key));

  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "file-content"));
  EXPECT_EQ(Mode(dir_ / "file-content"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bundle-files"));  // only named, not made
  EXPECT_EQ(db->Config().FileContentPath, (dir_ / "file-content").string());
  EXPECT_EQ(db->Config().BundlesPath, (dir_ / "bundle-files").string());

  // The VERSION row stays at 124 while later steps have rows of their own with the value 'true'.
  // 124 plus those 29 rows gives the 153 reported here, and the 29 rows with VERSION itself make
  // the 30 counted below.
  EXPECT_EQ(db->SchemaVersion(), 153);
  EXPECT_EQ(Texts(*db, "SELECT Value FROM SchemaParameter WHERE Name = 'VERSION'"), std::vector<std::string>{"124"});
  // Ordering by rowid gives the order of insertion, so front and back are the first and last step
  // recorded.
  auto versions =
      Texts(*db, "SELECT Name FROM SchemaParameter WHERE Name <> 'VERSION' AND Value = 'true' ORDER BY rowid");
  EXPECT_EQ(versions.size(), 29u);
  EXPECT_EQ(versions.front(), "124.0.1");
  EXPECT_EQ(versions.back(), "147.0.0");
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM SchemaParameter"), 30);

  // The seeded rows.
  EXPECT_THAT(
      Texts(*db, "SELECT Name || ' / ' || Desc FROM FileStore ORDER BY ID"),
      ElementsAre("suricata / Suricata ruleset files", "kafka / Kafka schema files",
                  "zorpapcap / Zorpa PCAP rule files", "suricata-yaml / Suricata customer config files",
                  "suricata-threshold / Suricata threshold files", "suricata-reference / Suricata reference files",
                  "suricata-classification / Suricata classification files",
                  "suricata-configuration-files / Suricata configuration (enable, disable, modify) files",
                  "intel / Zeek intel files", "input / Input framework files", "gcs-key / ZorpaPCAP GCS Key files",
                  "ca-bundles / CA Bundle files", "yara / Yara ruleset files", "sensor-metadata / Sensor metadata",
                  "exporter-icon / Exporter icons", "resource / Resource files for sensor-api /api/resource"));
  // Pins the number itself; the list above proves only the order of the IDs.
  EXPECT_EQ(Int(*db, "SELECT min(ID) FROM FileStore WHERE Name = 'suricata'"), 1);
  // There is no WHERE clause, so a second group would fail this as surely as a missing one. The
  // ResourceTenant row below refers to this group by its ID 0.
  EXPECT_THAT(Texts(*db, "SELECT ID || ' ' || Name || ' ' || CreatedBy FROM SensorGroup"),
              ElementsAre("0 UNASSIGNED system"));
  EXPECT_THAT(Texts(*db, "SELECT ID || ' ' || Name || ' ' || CreatedBy FROM GroupOfGroups"),
              ElementsAre("0 Global SYSTEM"));
  EXPECT_THAT(Texts(*db, "SELECT ResourceType || '/' || ResourceID || '/' || TenantID FROM ResourceTenant"),
              ElementsAre("sensor_group/0/ALL"));
  // No stray rows from the steps.
  for (auto table : {"Sensor", "Policy", "BroBundle", "File", "FileContent", "Tag", "Connectors", "FileSource",
                     "FileCollection", "SuricataPolicies", "GlobalStorage", "SensorUpdate", "UpgradeManager"})
    EXPECT_EQ(Int(*db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  // LIKE ignores ASCII case and reads an underscore as any one character. '%_new' thus matches
  // every longer name ending in "new", and '%TEMP%' also matches "temp" inside a word, so a new
  // table or index with such a name would fail here.
  EXPECT_EQ(Int(*db,
                "SELECT count(*) FROM sqlite_master WHERE name LIKE '%backup%' OR name LIKE '%_new' OR name "
                "LIKE '%TEMP%'"),
            0);
}

// The store's map and cache bounds reach every connection: the readers and
// the writer, whose cache has a size of its own.
TEST_F(StoreTest, EveryConnectionMapsTheFileAndSizesItsCacheAsAsked) {
  OpenOptions o = Options();
  o.mmap_bytes = 3 << 20;
  o.cache_kib = 300;
  o.writer_cache_kib = 700;
  auto opened = OpenDatabase(Config(), o);
  ASSERT_TRUE(opened) << opened.error().Message();
  SensorDB& db = **opened;
  EXPECT_EQ(Int(db, "PRAGMA mmap_size"), 3 << 20);
  // SQLite reports a cache size set in KiB as a negative number; a positive one would count pages.
  EXPECT_EQ(Int(db, "PRAGMA cache_size"), -300);
  // Both start at values the checks below reject, so a callback that never ran could not pass.
  int64_t writer_map = -1, writer_cache = 0;
  // Update runs its callback on the writing connection, the only way to see the writer's own
  // settings. Nothing is changed, so there is no commit.
  ASSERT_TRUE(db.Update([&](sql::SmarterTx& tx) -> util::Status {
    writer_map = sql::QueryInteger(tx, "PRAGMA mmap_size").value_or(-1);
    writer_cache = sql::QueryInteger(tx, "PRAGMA cache_size").value_or(0);
    return util::Ok();
  }));
  EXPECT_EQ(writer_map, 3 << 20);
  EXPECT_EQ(writer_cache, -700);
}

// As the server opens it: the embedded default metadata, its log names,
// the stored-secret crypter, and reads without a memory map (a map's unmaps
// after every commit slowed a busy store's reads many times over).
TEST_F(StoreTest, OpensWithTheServerDefaults) {
  auto db = OpenDatabase(Config(), OpenOptions{});
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(Int(**db, "PRAGMA mmap_size"), 0);
  auto names = (*db)->GetLogNames();
  EXPECT_EQ(names.size(), 219u);
  // The superset check below ignores order, so sorting is checked on its own.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::IsSupersetOf({"conn", "dns", "suricata_stats"}));
  ASSERT_TRUE((*db)->UpdateLogNames({"zorpapcap-stats"}));  // deprecated: listed, not stored
  EXPECT_EQ((*db)->GetLogNames().size(), 220u);
  auto sealed = (*db)->GetCrypter()->EncryptString("pw");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("aes256:"));
}

TEST_F(StoreTest, ReopenKeepsTheKeyAndRunsNoStep) {
  {
    // The inner scope destroys the first store, so the second open starts from what is on disk.
    auto db = MustOpen();
    ASSERT_TRUE(db);
  }
  const std::string secrets = Slurp(dir_ / "secrets.json");
  // A plain SQLite connection reads the cookie without going through OpenDatabase, whose steps
  // could already have changed it.
  auto raw = sql::OpenSQLite((dir_ / "sensor.db").string());
  ASSERT_TRUE(raw);
  // The schema cookie moves with every change of the schema.
  const int64_t cookie = sql::QueryInteger(**raw, "PRAGMA schema_version").value_or(-1);
  (*raw)->Close();

  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(Slurp(dir_ / "secrets.json"), secrets);
  // Asserted, not just expected, because the next line indexes both entries.
  ASSERT_EQ(keys_seen_.size(), 2u);
  EXPECT_EQ(keys_seen_[0], keys_seen_[1]);
  EXPECT_EQ(Int(*db, "PRAGMA schema_version"), cookie);
  // The same 30 rows as after the first open: no step was recorded a second time.
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM SchemaParameter"), 30);
}

TEST_F(StoreTest, NewerSchemaIsRefused) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // One above the supported 153. The 29 step rows are still there, yet the error names 154, so
    // they are not added to a VERSION this high.
    ASSERT_TRUE(db->ExecRC("UPDATE SchemaParameter SET Value = '154' WHERE Name = 'VERSION'"));
  }
  auto db = Open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(),
            "tavrin database schema version outside expected range. expected=[0,153] actual: 154");
}

// Secrets files the open must refuse, and the one odd key it takes.
TEST_F(StoreTest, SecretsFileFaults) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: opens
  };
  const std::string path = (dir_ / "secrets.json").string();
  // The bad files fail at different stages: parsing the JSON, the key's length, decoding its
  // base64. AES takes keys of 16, 24 or 32 bytes, so 20 is refused while 16 opens with a warning.
  // The last case also carries an extra member, which must not matter.
  const std::vector<Case> cases = {
      {"not JSON", "k1=abc", "Failed to unmarshal secrets file " + path + ": Failed to deserialize object from JSON. "},
      {"key of 20 bytes", R"({"k1":")" + util::Base64Encode(std::string(20, 'x')) + R"("})",
       "Failed to allocate crypter from secrets file " + path + ": crypto/aes: invalid key size 20"},
      {"key not base64", R"({"k1":"***"})",
       "Failed to allocate crypter from secrets file " + path + ": illegal base64"},
      {"AES-128 key", R"({"k1":")" + util::Base64Encode(std::string(16, 'k')) + R"(","other":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    { std::ofstream(path) << c.content; }
    // Created anew for each case, so a warning can't be credited to the wrong one.
    testing::LogCapture log(logctl::Level::WARN);
    auto o = Options();
    o.crypter_factory = nullptr;  // the stored-secret crypter itself
    auto db = OpenDatabase(Config(), o);
    if (c.error.empty()) {
      ASSERT_TRUE(db) << db.error().Message();
      EXPECT_FALSE(log.Matching("Invalid master key size").empty());
      auto sealed = (*db)->GetCrypter()->EncryptString("secret");
      ASSERT_TRUE(sealed);
      EXPECT_EQ((*db)->GetCrypter()->DecryptString(*sealed).value_or(""), "secret");
      continue;
    }
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Message(), HasSubstr(c.error));
    // A fresh key written over the file would leave values sealed with the earlier key unreadable.
    EXPECT_EQ(Slurp(path), c.content);  // never rewritten
  }
}

TEST_F(StoreTest, StartupHooksRunInOrderAndPolicyFixupMayFail) {
  std::vector<std::string> order;
  // Shared with the options, so the test can still read the recorded calls after the open.
  auto fixups = std::make_shared<RecordingFixups>();
  fixups->fail_at = "policies";
  auto o = Options();
  o.init_splat_passwords = [&](SensorDB&) {
    order.push_back("splat");
    return util::Ok();
  };
  o.init_pkg_config_maps = [&](SensorDB& db) {
    // The log names are loaded by then.
    order.push_back("pkgmaps:" + std::to_string(db.GetLogNames().size()));
    return util::Ok();
  };
  o.init_policy_exporter_meta = [&](SensorDB&) {
    order.push_back("exportermeta");
    return util::Ok();
  };
  o.policy_fixups = fixups;
  testing::LogCapture log(logctl::Level::WARN);
  auto db = OpenDatabase(Config(), o);
  ASSERT_TRUE(db) << db.error().Message();
  // Hooks and policy fixups record into separate lists, so the order is checked within each group
  // but not between them.
  EXPECT_THAT(order, ElementsAre("splat", "pkgmaps:4", "exportermeta"));
  EXPECT_THAT(fixups->calls, ElementsAre("names", "packages", "exceptions", "policies"));
  EXPECT_THAT(log.Matching("OpenDatabase failed to migratePolicies: policies failed"), ::testing::SizeIs(1));
  // A write succeeds, so the failed policy step cost a warning and not the store.
  EXPECT_TRUE((*db)->SetGlobalValue("usable", "yes"));
}

TEST_F(StoreTest, FailingStartupStepStopsTheOpen) {
  struct Case {
    std::string name;
    std::function<void(OpenOptions&, RecordingFixups&)> arrange;
    std::string error;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"splat passwords",
       [](OpenOptions& o, RecordingFixups&) {
         o.init_splat_passwords = [](SensorDB&) { return util::Fail("bad registry"); };
       },
       "bad registry", "OpenDatabase failed to initSplatPasswords: bad registry"},
      {"package maps",
       [](OpenOptions& o, RecordingFixups&) {
         o.init_pkg_config_maps = [](SensorDB&) { return util::Fail("no maps"); };
       },
       "no maps", "OpenDatabase failed to initPkgConfigMaps: no maps"},
      {"key names", [](OpenOptions&, RecordingFixups& f) { f.fail_at = "names"; }, "names failed", ""},
      {"package exceptions", [](OpenOptions&, RecordingFixups& f) { f.fail_at = "exceptions"; }, "exceptions failed",
       ""},
  };
  // All cases use the same directory. Each later case must get as far as its own failing step,
  // which also shows that a failed open leaves a store that can be opened again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    auto fixups = std::make_shared<RecordingFixups>();
    c.arrange(o, *fixups);
    o.policy_fixups = fixups;
    testing::LogCapture log(logctl::Level::ERROR);
    auto db = OpenDatabase(Config(), o);
    ASSERT_FALSE(db);
    // The caller gets the step's own message unchanged; the prefix naming the step appears only in
    // the log.
    EXPECT_EQ(db.error().Message(), c.error);
    // The two fixup cases give no log text, so only their returned error is checked.
    if (!c.log.empty()) {
      EXPECT_THAT(log.Matching(c.log), ::testing::SizeIs(1));
    }
  }
}

TEST_F(StoreTest, RaisingWriteRollsBack) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // The second statement raises, which leaves the callback before Commit, and Update turns that
  // into a failed status. The first insert was valid, so the count of 0 below proves it was
  // undone.
  auto st = db->Update([&](sql::SmarterTx& tx) -> util::Status {
    tx.Exec("INSERT INTO GlobalStorage (Name, Value) VALUES ('kept?', 'no')");
    tx.Exec("INSERT INTO NoSuchTable VALUES (1)");  // raises
    tx.Commit();
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("no such table: NoSuchTable"));
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM GlobalStorage"), 0);

  // A read form sees committed data only and returns what it raises.
  ASSERT_TRUE(db->SetGlobalValue("a", "1"));
  int64_t n = 0;
  auto rd = db->View([&](sql::SmarterTx& tx) {
    // Stored before the next query raises, so n keeps its value although the View as a whole
    // fails.
    n = sql::QueryInteger(tx, "SELECT count(*) FROM GlobalStorage").value_or(-1);
    tx.Query("SELECT nothing FROM GlobalStorage");
  });
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(rd);
}

}  // namespace
}  // namespace tavrin::sensordb
