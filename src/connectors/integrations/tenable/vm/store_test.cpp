// The local store on real SQLite files: its schema as another program sees
// it, the upserts' rounds and their all-or-nothing transaction, the list
// and number forms, ageing and purging, and the reads that skip fixed and
// soft-deleted findings.
#include "connectors/integrations/tenable/vm/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::tenable::vm {
namespace {

using namespace std::chrono_literals;

// A live asset with one address, name and MAC address but two operating systems, so a list of more
// than one entry crosses the store in each test that uses it. HasAgent is true because false is
// the column's default and would hide a value that was never written. IPv6 and Criticality stay
// unset, and an empty last_seen counts as stale once ageing runs with a positive number of days.
DbAssetDataVM Asset(const std::string& id, const std::string& ip = "10.0.0.1", std::string last_seen = "") {
  DbAssetDataVM a;
  a.ID = id;
  a.HasAgent = true;
  a.LastSeen = std::move(last_seen);
  a.IPv4 = {ip};
  a.Hostname = {"h-" + id};
  a.FQDN = {id + ".corp"};
  a.OperatingSystem = {"Linux", "Debian 12"};
  a.MACAddress = {"aa:bb"};
  return a;
}

VulnerabilityDataVM Vuln(const std::string& asset, int64_t plugin, std::string state = "OPEN",
                         std::string ip = "192.0.2.1") {
  VulnerabilityDataVM v;
  v.Asset = {.UUID = asset, .Hostname = "own-" + asset, .IPv4 = std::move(ip), .FQDN = "own.corp",
             .OperatingSystem = {"Own OS"}, .MACAddress = "own-mac"};
  v.Plugin = {.ID = plugin, .Name = "p", .Family = "f", .Type = "remote", .CVE = {"CVE-2020-0001"}};
  v.Port = {.Port = 443, .Protocol = "TCP", .Service = "www"};
  v.Severity = "high";
  v.State = std::move(state);
  v.Output = "out";
  return v;
}

// Expects a query that gives one integer. The -1 is no possible row count, so a failed scan cannot
// pass for an empty table, and the EXPECT reports the query while the test goes on.
int64_t Count(SqliteDBVM& s, const std::string& query) {
  int64_t n = -1;
  EXPECT_TRUE(s.DB().QueryRow(query).Scan(n)) << query;
  return n;
}

// Each test works on a database file of its own. The member order matters: path_ is built from
// dir_, and the store, declared later, is destroyed before the folder that holds its file.
class StoreTest : public ::testing::Test {
 protected:
  // The "persist" folder is not made here, so opening the store has to cope with a missing parent
  // folder. A fatal failure in SetUp makes gtest skip the test body, which is why the tests use
  // the store without checking it.
  void SetUp() override {
    auto s = OpenDatabaseVM(path_.string());
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
  }
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "persist" / "fs-1-tenablevm.db";
  std::unique_ptr<SqliteDBVM> store;
  Context ctx;
};

TEST_F(StoreTest, SchemaAsTheCommandLineShellDumpsIt) {
  TAVRIN_REQUIRE_PROGRAM("sqlite3");
  // SQLite keeps the text of each CREATE statement and the shell prints these in order of
  // creation, so spacing, column order and statement order all count here. sqlite_sequence comes
  // right after assets because SQLite adds it with the first AUTOINCREMENT table. idx_unique_vuln
  // is the rule for what counts as the same finding: asset, plugin, port and protocol.
  const std::string want =
      "CREATE TABLE assets (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at DATETIME, updated_at DATETIME, "
      "deleted_at DATETIME, uuid TEXT NOT NULL, integration_id TEXT NOT NULL, has_agent NUMERIC DEFAULT false, "
      "last_seen TEXT, ipv4 TEXT, ipv6 TEXT, fqdn TEXT, hostname TEXT, netbios_name TEXT, operating_system TEXT, "
      "mac_address TEXT, agent_uuid TEXT, criticality REAL);\n"
      "CREATE TABLE sqlite_sequence(name,seq);\n"
      "CREATE UNIQUE INDEX idx_assets_uuid ON assets(uuid);\n"
      "CREATE INDEX idx_assets_integration_id ON assets(integration_id);\n"
      "CREATE INDEX idx_assets_deleted_at ON assets(deleted_at);\n"
      "CREATE TABLE vulnerabilities (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at DATETIME, updated_at "
      "DATETIME, deleted_at DATETIME, asset_uuid TEXT NOT NULL, asset_hostname TEXT, asset_ipv4 TEXT, asset_ipv6 "
      "TEXT, asset_fqdn TEXT, asset_operating_system TEXT, asset_mac_address TEXT, plugin_id INTEGER NOT NULL, "
      "plugin_name TEXT, plugin_family TEXT, plugin_type TEXT, plugin_cve TEXT, severity TEXT, state TEXT, port "
      "INTEGER, protocol TEXT, service TEXT, output TEXT);\n"
      "CREATE INDEX idx_vulnerabilities_asset_uuid ON vulnerabilities(asset_uuid);\n"
      "CREATE INDEX idx_vulnerabilities_asset_ipv4 ON vulnerabilities(asset_ipv4);\n"
      "CREATE INDEX idx_vulnerabilities_severity ON vulnerabilities(severity);\n"
      "CREATE INDEX idx_vulnerabilities_state ON vulnerabilities(state);\n"
      "CREATE UNIQUE INDEX idx_unique_vuln ON vulnerabilities(asset_uuid, plugin_id, port, protocol);\n"
      "CREATE INDEX idx_vulnerabilities_deleted_at ON vulnerabilities(deleted_at);\n"
      "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME NOT NULL);\n"
      "CREATE TABLE config_hash (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at DATETIME, updated_at DATETIME, "
      "deleted_at DATETIME, hash TEXT);\n"
      "CREATE UNIQUE INDEX idx_config_hash_hash ON config_hash(hash);\n"
      "CREATE INDEX idx_config_hash_deleted_at ON config_hash(deleted_at);\n"
      "CREATE TABLE test_write_vm (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at DATETIME, updated_at "
      "DATETIME, last_opened DATETIME);\n";
  // The shell is a second process reading the file while the store still has it open.
  auto dump = testing::RunShell("sqlite3 " + path_.string() + " .schema");
  ASSERT_EQ(dump.exit_code, 0) << dump.output;
  EXPECT_EQ(dump.output, want);
  // WAL mode is recorded in the database file itself, so a separate process can see it; a setting
  // that held for one connection only would not show up here.
  auto mode = testing::RunShell("sqlite3 " + path_.string() + " 'PRAGMA journal_mode'");
  EXPECT_EQ(mode.output, "wal\n");
}

TEST_F(StoreTest, AReopenKeepsTheDataAndRewritesOnlyLastOpened) {
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, {Asset("a-1")}));
  ASSERT_TRUE(store->SetConfigHash("h1"));
  std::string created, opened;
  // Opening the store leaves one row in this table. Its two times are read now so that the second
  // open can be compared with the first.
  ASSERT_TRUE(store->DB().QueryRow("SELECT created_at, last_opened FROM test_write_vm WHERE id = 1").Scan(created, opened));
  ASSERT_TRUE(store->Close());
  std::this_thread::sleep_for(2ms);  // a later time than the first open's
  auto again = OpenDatabaseVM(path_.string());
  ASSERT_TRUE(again) << again.error().Message();
  std::string created2, opened2;
  ASSERT_TRUE(
      (*again)->DB().QueryRow("SELECT created_at, last_opened FROM test_write_vm WHERE id = 1").Scan(created2, opened2));
  // created_at has to survive the reopen while last_opened changes. The 2 ms pause is enough only
  // if the time is stored more finely than whole seconds; otherwise two opens within the same
  // second would compare equal. The count of one shows that the row is rewritten, not added to.
  EXPECT_EQ(created2, created);
  EXPECT_NE(opened2, opened);
  EXPECT_EQ(Count(**again, "SELECT COUNT(*) FROM test_write_vm"), 1);
  auto assets = (*again)->GetAllAssets(ctx);
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 1u);
  // Compares the whole record, so a column lost or a list joined or split differently on the way
  // through the file fails here, not only a wrong ID.
  EXPECT_EQ((*assets)[0], Asset("a-1"));
  EXPECT_EQ(*(*again)->GetConfigHash(), "h1");
}

TEST_F(StoreTest, AnUpsertIsOneTransactionInRoundsOfAThousand) {
  // 2,500 records make rounds of 1,000, 1,000 and 500, which covers full rounds as well as a short
  // last one.
  std::vector<DbAssetDataVM> first;
  for (int i = 0; i < 2500; ++i) first.push_back(Asset(util::Sprintf("a-%d", i)));
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, first));
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets"), 2500);

  // The third round (records 2000..2499) is refused by the file: none of
  // the list's 2,500 changes stay.
  ASSERT_TRUE(store->DB().ExecRC("CREATE TRIGGER refuse BEFORE INSERT ON assets WHEN NEW.uuid = 'a-2400' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  // The same keys with a new address, so the list updates existing rows. SQLite fires a BEFORE
  // INSERT trigger even when the insert then turns into an update, so a-2400 is still refused.
  std::vector<DbAssetDataVM> second = first;
  for (auto& a : second) a.IPv4 = {"10.9.9.9"};
  auto st = store->BulkUpsertAssets(ctx, second);
  ASSERT_FALSE(st);
  // Only the prefix is compared, since what follows it comes from the layers below.
  EXPECT_TRUE(st.error().Message().starts_with("failed to bulk upsert assets: creating assets: ")) << st.error().Message();
  // By the time the third round fails, 2,000 rows have already been given the new address. A
  // commit per round would leave those 2,000 behind; zero shows that they were rolled back with
  // the rest.
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets WHERE ipv4 = '10.9.9.9'"), 0);
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets"), 2500);
}

TEST_F(StoreTest, ARepeatedKeyInOneListKeepsTheLastRecord) {
  auto older = Asset("a-1", "10.0.0.1");
  auto newer = Asset("a-1", "10.0.0.2");
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, {older, Asset("a-2"), newer}));
  auto assets = store->GetAllAssets(ctx);
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 2u);
  // a-1 comes after a-2 although its older record stood first in the list: the surviving record
  // takes the place of the last occurrence, with that record's address.
  EXPECT_EQ((*assets)[0].ID, "a-2");
  EXPECT_EQ((*assets)[1].IPv4, std::vector<std::string>{"10.0.0.2"});

  // These two share asset, plugin, port and protocol and differ only in their output. With plugin
  // 11 the list has three records but two keys, hence two rows, and the output tells which
  // duplicate won.
  auto v1 = Vuln("a-1", 10);
  auto v2 = Vuln("a-1", 10);
  v2.Output = "second";
  ASSERT_TRUE(store->BulkUpsertVulnerabilities(ctx, {v1, v2, Vuln("a-1", 11)}));
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM vulnerabilities"), 2);
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM vulnerabilities WHERE output = 'second'"), 1);
  // A later export of the same finding replaces it, soft-deleted or not.
  ASSERT_TRUE(store->DB().ExecRC("UPDATE vulnerabilities SET deleted_at = 'x'"));
  ASSERT_TRUE(store->BulkUpsertVulnerabilities(ctx, {v1}));
  // Both rows were marked deleted, and only plugin 10 came in again. Its mark is cleared while
  // plugin 11 keeps its own, so one of the two rows is live and no third was added.
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM vulnerabilities WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM vulnerabilities"), 2);
}

TEST_F(StoreTest, NumbersAndListsReadBackAsWritten) {
  auto a = Asset("a-1");
  // 7.3 has no exact binary form, so the exact comparison below would catch a trip through a
  // narrower type: as a float it would come back as about 7.3000002.
  a.Criticality = 7.3;
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, {a}));
  ASSERT_TRUE(store->DB().ExecRC("UPDATE assets SET ipv4 = '10.0.0.1,,10.0.0.2', hostname = ',' WHERE uuid = 'a-1'"));
  auto got = store->GetAssetByUUID(ctx, "a-1");
  // Two levels are checked: the outer result says that the query worked, the inner optional that a
  // live asset was found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Criticality, 7.3);
  EXPECT_EQ((*got)->IPv4, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE((*got)->Hostname.empty());
  EXPECT_TRUE((*got)->HasAgent);
  // An unknown UUID is a successful lookup with nothing in it, not an error.
  auto none = store->GetAssetByUUID(ctx, "a-404");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, AgeingSoftDeletesStaleAssetsWithTheirFindings) {
  const auto now = std::chrono::system_clock::now();
  auto days = [&](int d) { return util::FormatRFC3339Nano(now - std::chrono::hours(24) * d); };
  std::string comma = util::FormatRFC3339(now - std::chrono::hours(24));
  // Puts the fraction before the closing letter, so 00:00:00Z becomes 00:00:00,123Z. This relies
  // on the formatted time ending in Z and not in a numeric offset.
  comma.insert(comma.size() - 1, ",123");
  // stays says whether the asset, and with it its one finding, is still live after ageing at 30
  // days.
  struct Case {
    std::string id, last_seen;
    bool stays;
  };
  // 29 and 31 days lie a full day to either side of the cut-off, so the time the test itself takes
  // cannot tip a case over. An empty or unreadable last_seen counts as not seen and goes with the
  // stale ones.
  const std::vector<Case> cases = {
      {"fresh", days(29), true}, {"comma-fraction", comma, true}, {"stale", days(31), false},
      {"empty", "", false},      {"bad", "yesterday", false},
  };
  std::vector<DbAssetDataVM> assets;
  std::vector<VulnerabilityDataVM> vulns;
  for (const Case& c : cases) {
    assets.push_back(Asset(c.id, "10.0.0.1", c.last_seen));
    vulns.push_back(Vuln(c.id, 1));
  }
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, assets));
  ASSERT_TRUE(store->BulkUpsertVulnerabilities(ctx, vulns));

  // Zero days turns ageing off: nothing is marked, not even the assets whose last_seen is empty or
  // unreadable.
  ASSERT_TRUE(store->RemoveAssetsNotSeenInDays(ctx, 0));
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NOT NULL"), 0);

  ASSERT_TRUE(store->RemoveAssetsNotSeenInDays(ctx, 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = store->GetAssetByUUID(ctx, c.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.stays);
    // Each asset has exactly one finding, so the live count is 1 or 0 and follows the asset. A
    // finding left live after its asset aged out would still be handed out by the reads.
    EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM vulnerabilities WHERE deleted_at IS NULL AND asset_uuid = '" +
                                c.id + "'"),
              c.stays ? 1 : 0);
  }
  // Soft-deleted rows wait for the purge, which takes them for good.
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets"), 5);
  ASSERT_TRUE(store->DeleteOldData(ctx, kAssets));
  ASSERT_TRUE(store->DeleteOldData(ctx, kVulnerabilities));
  // Three of the five assets were marked, so two remain, and likewise two findings. The purge runs
  // per kind, which is why it takes two calls.
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM vulnerabilities"), 2);
  // Any number of days is a cut-off within the clock's range.
  ASSERT_TRUE(store->RemoveAssetsNotSeenInDays(ctx, std::numeric_limits<int64_t>::max()));
  // Multiplying this many days by 24 hours does not fit in 64 bits. A cut-off that wrapped round
  // could land after the last_seen of the two remaining assets and mark them; both have to stay.
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"), 2);
  // A kind other than the known ones is refused with its name, so a mistyped kind cannot pass for
  // a purge that found nothing.
  auto st = store->DeleteOldData(ctx, "markers");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown data type: markers");
}

TEST_F(StoreTest, ReadsSkipFixedAndSoftDeletedFindingsAndTakeTheAssetsData) {
  auto a = Asset("a-1", "10.0.0.7");
  a.IPv6 = {"2001:db8::7"};
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, {a, Asset("a-gone", "10.0.0.8")}));
  ASSERT_TRUE(store->DB().ExecRC("UPDATE assets SET deleted_at = 'x' WHERE uuid = 'a-gone'"));
  // One finding per rule: plugin 1 is open, 2 fixed, 3 reopened, 4 is soft-deleted below, 5 has an
  // asset that was never stored and 6 one that is soft-deleted.
  ASSERT_TRUE(store->BulkUpsertVulnerabilities(
      ctx, {Vuln("a-1", 1), Vuln("a-1", 2, "FIXED"), Vuln("a-1", 3, "REOPENED"), Vuln("a-1", 4),
            Vuln("a-unknown", 5), Vuln("a-gone", 6)}));
  ASSERT_TRUE(store->DB().ExecRC("UPDATE vulnerabilities SET deleted_at = 'x' WHERE plugin_id = 4"));

  auto got = store->GetAllVulnerabilities(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<int64_t> plugins;
  for (auto& v : *got) plugins.push_back(v.Plugin.ID);
  // Only 2 and 4 drop out. A missing or soft-deleted asset does not hide its finding, so 5 and 6
  // stay.
  EXPECT_EQ(plugins, (std::vector<int64_t>{1, 3, 5, 6}));

  // The join gives what one lookup per finding would: the stored asset's
  // first address, names and operating systems, not its MAC address.
  for (const VulnerabilityDataVM& v : *got) {
    SCOPED_TRACE(v.Plugin.ID);
    // Starts from the finding's own asset data, which is what must come back when no live asset is
    // stored.
    VulnerabilityDataVM want = Vuln(v.Asset.UUID, v.Plugin.ID, v.State);
    auto stored = store->GetAssetByUUID(ctx, v.Asset.UUID);
    ASSERT_TRUE(stored);
    // The lookup skips soft-deleted assets, so only the two findings of a-1 enter here. Taking
    // IPv6[0] works because a-1 was given an IPv6 address above; a stored asset without one would
    // index an empty list.
    if (*stored) {
      want.Asset.IPv4 = (*stored)->IPv4[0];
      want.Asset.IPv6 = (*stored)->IPv6[0];
      want.Asset.Hostname = (*stored)->Hostname[0];
      want.Asset.FQDN = (*stored)->FQDN[0];
      want.Asset.OperatingSystem = (*stored)->OperatingSystem;
    }
    EXPECT_EQ(v, want);
  }
  // Fixed values beside the loop, whose expectation itself comes from the store. The positions
  // follow the plugin list 1, 3, 5, 6, so index 2 is plugin 5 and index 3 is plugin 6.
  EXPECT_EQ((*got)[0].Asset.IPv4, "10.0.0.7");
  EXPECT_EQ((*got)[0].Asset.MACAddress, "own-mac");
  EXPECT_EQ((*got)[2].Asset.IPv4, "192.0.2.1");  // no stored asset
  EXPECT_EQ((*got)[3].Asset.IPv4, "192.0.2.1");  // a soft-deleted one
}

TEST_F(StoreTest, UpdateTimesHashAndReset) {
  auto zero = store->GetLastUpdateTime(kAssets);
  ASSERT_TRUE(zero);
  // A time never set reads as the default TimePoint and not as an error; LastSync in vm.cpp relies
  // on this to fall back to one day.
  EXPECT_EQ(*zero, TimePoint{});
  const TimePoint t = std::chrono::system_clock::now();
  ASSERT_TRUE(store->SetLastUpdateTime(kAssets, t));
  // The second call meets an existing row for the same key, which has to be overwritten: the count
  // of metadata rows below stays at one.
  ASSERT_TRUE(store->SetLastUpdateTime(kAssets, t));
  // The time is kept in whole seconds, rounded down, so what is read back is never later than what
  // was set.
  EXPECT_EQ(*store->GetLastUpdateTime(kAssets), std::chrono::floor<std::chrono::seconds>(t));
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM metadata"), 1);

  EXPECT_EQ(*store->GetConfigHash(), "");
  ASSERT_TRUE(store->SetConfigHash("old"));
  ASSERT_TRUE(store->SetConfigHash("new"));
  // A new hash replaces the old one. The unique index alone would not ensure this, since "old" and
  // "new" are different values.
  EXPECT_EQ(Count(*store, "SELECT COUNT(*) FROM config_hash"), 1);

  ASSERT_TRUE(store->BulkUpsertAssets(ctx, {Asset("a-1")}));
  ASSERT_TRUE(store->BulkUpsertVulnerabilities(ctx, {Vuln("a-1", 1)}));
  EXPECT_FALSE(*store->IsInitialExportNeeded(kAssets));
  EXPECT_FALSE(*store->IsInitialExportNeeded(kVulnerabilities));
  // Clears both kinds and their update times, so the next run starts with an initial export, but
  // keeps the configuration hash.
  ASSERT_TRUE(store->DeleteAllData());
  EXPECT_TRUE(*store->IsInitialExportNeeded(kAssets));
  EXPECT_TRUE(*store->IsInitialExportNeeded(kVulnerabilities));
  EXPECT_EQ(*store->GetLastUpdateTime(kAssets), TimePoint{});
  EXPECT_EQ(*store->GetConfigHash(), "new");

  // An unknown kind is an error here too, not a yes or no that would start the wrong sort of
  // export.
  auto unknown = store->IsInitialExportNeeded("markers");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown export type: markers");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::tenable::vm
