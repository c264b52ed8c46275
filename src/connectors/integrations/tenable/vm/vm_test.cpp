// Whole Vulnerability Management runs against the export simulator: the
// first run initial and the next incremental, the since times they ask
// with, the update times they store, ageing and purging, declined exports
// and failures, and the files they hand over.
#include "connectors/integrations/tenable/vm/vm.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/integrations/tenable/vm/export.h"
#include "connectors/integrations/tenable/vm/testsupport/fixture.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"

namespace tavrin::connectors::integrations::tenable::vm {
namespace {

using namespace std::chrono_literals;
using testsupport::AssetJSON;
using testsupport::ExportSim;
using testsupport::List;
using testsupport::VulnJSON;
using runs::testsupport::Recorder;

// Whole seconds since the epoch, the form in which the export's since filter carries a time.
int64_t Unix(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Each test drives whole runs over one store file on disk, so what one run stores is what the next
// one starts from. The store is opened only between runs, to seed it or to look at it.
class RunTest : public testsupport::VMTest {
 protected:
  // Follows StorePathVM's pattern for the entity ID "fs-1"; a test that runs under another ID does
  // not meet this file.
  std::string StorePath() const { return (dir / "persist" / "fs-1-tenablevm.db").string(); }
  // The store as the next run finds it.
  std::unique_ptr<SqliteDBVM> Store() {
    // EXPECT and not ASSERT: the function returns a value, and a failing ASSERT needs a void one
    // to return from. A failed open is recorded and gives null.
    auto s = OpenDatabaseVM(StorePath());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // One run to its hand-over; the index of its hand-over.
  void Run(const std::string& type) {
    // Written into the shared input, so the type and any other change to the input stay in force
    // for the later runs of the same test.
    input.EnrichmentType = type;
    FetchInputVM(ctx, *client, config, input);
  }
  // The body of the newest request to the path, which after several runs is the latest run's.
  // Without a request it is empty, so a comparison fails instead of reading from an empty vector.
  std::string LastBody(const std::string& path) {
    auto r = sim.Requests(path);
    return r.empty() ? "" : r.back().body;
  }
};

TEST_F(RunTest, HostRunsAreInitialThenIncremental) {
  const std::string now = util::FormatRFC3339(std::chrono::system_clock::now());
  // One chunk: chunks are stored as they arrive, and rows follow the store.
  sim.SetChunks({List({AssetJSON("a-1", "10.0.0.2", now, 7.26, "web"), AssetJSON("a-2", "", now),
                       AssetJSON("a-3", "10.0.0.1", now, 0, "")})},
                {});
  // Floored because the stored time may be kept in whole seconds: a run that begins at 12:00:05.7
  // and stores 12:00:05 must still count as not earlier than this.
  const TimePoint before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Run("host");
  ASSERT_EQ(rec.errors.size(), 0u) << rec.Error();
  ASSERT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(rec.outputs[0].CustomFilename, "hosts_data.tsv");
  // The empty filters object is the mark of an initial export: there is no since time.
  EXPECT_EQ(LastBody("/assets/v2/export"), R"({"chunk_size":5000,"filters":{}})");
  // a-2 has no address; a-3 has no host name but a qualified one.
  EXPECT_EQ(rec.contents[0],
            "#fields\tip\tcriticality\thostname\tmac\tmachine_domain\tos_type\tos_version\tsource\tuid\n"
            "10.0.0.2\t7.3\tweb\taa:bb:cc:dd:ee:ff\ta-1.corp\t-\tLinux 5.10\tTenable Vulnerability Management\ta-1\n"
            "10.0.0.1\t-\ta-3.corp\taa:bb:cc:dd:ee:ff\ta-3.corp\t-\tLinux 5.10\tTenable Vulnerability Management\ta-3\n");
  auto store = Store();
  const TimePoint first = *store->GetLastUpdateTime(kAssets);
  EXPECT_GE(first, before);
  // Closes this handle before the next run opens the same file.
  store.reset();

  // The second run asks for what changed since the first one began; no
  // chunk leaves the assets as they were and moves the time on.
  sim.SetChunks({}, {});
  std::this_thread::sleep_for(1100ms);  // a later second for the next update time
  Run("host");
  ASSERT_EQ(rec.outputs.size(), 2u) << rec.Error();
  EXPECT_EQ(LastBody("/assets/v2/export"),
            util::Sprintf(R"({"chunk_size":5000,"filters":{"since":%d}})", Unix(first)));
  EXPECT_EQ(rec.contents[1], rec.contents[0]);
  store = Store();
  EXPECT_GT(*store->GetLastUpdateTime(kAssets), first);
  // The count spans both runs: the first fetched the single chunk, the second fetched none.
  EXPECT_TRUE(sim.Requests("/chunks/1").size() == 1u);
}

TEST_F(RunTest, TheUpdateTimeIsTakenBeforeTheExportIsAskedFor) {
  // Records that change while the export is being cut are asked for again
  // by the next run: the time stored is the one before the request.
  sim.SetChunks({List({AssetJSON("a-1", "10.0.0.1")})}, {});
  // The unfinished first answer makes the run wait once before it asks again, and that wait is
  // where on_sleep gets its turn.
  sim.Script("/assets/export/asset-export/status",
             {ExportSim::JSON(ExportSim::Status("PROCESSING", 0)), ExportSim::JSON(ExportSim::Status("FINISHED", 1))});
  // Stays at the epoch unless the hook below runs, which is checked before the value is used.
  TimePoint after_wait{};
  on_sleep = [&] {
    std::this_thread::sleep_for(1100ms);  // the export takes past the next second
    after_wait = std::chrono::system_clock::now();
  };
  Run("host");
  ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
  ASSERT_NE(after_wait, TimePoint{});
  // Had the time been taken once the export was finished, it would not be below this bound. For
  // example, a run beginning at 12:00:00.9 ends its wait at 12:00:02.0 or later and must have
  // stored a time before 12:00:02. The wait of 1.1 seconds crosses a second boundary wherever it
  // starts, so the strict comparison holds.
  EXPECT_LT(*Store()->GetLastUpdateTime(kAssets), std::chrono::floor<std::chrono::seconds>(after_wait));
}

TEST_F(RunTest, AMissingUpdateTimeReachesBackOneDay) {
  {
    // Rows without an update time: the store is not empty, so the export is incremental, yet
    // nothing says from when. The block closes the handle before the run.
    auto store = Store();
    ASSERT_TRUE(store->BulkUpsertAssets(ctx, {DbAssetDataVM{.ID = "a-1", .IPv4 = {"10.0.0.1"}}}));
  }
  const int64_t now = Unix(std::chrono::system_clock::now());
  Run("host");
  ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
  auto body = runs::testsupport::Obj(LastBody("/assets/v2/export"));
  // 86400 seconds are one day, and the tolerance of 5 covers the time between taking `now` and the
  // request. A request without a since time reads as 0, which is far outside it.
  EXPECT_NEAR(static_cast<double>(body.AsObject("filters").NumberAsInt64("since").value_or(0)),
              static_cast<double>(now - 86400), 5);
}

TEST_F(RunTest, CVERunsFollowTheStoreAndASeverityChangeStartsOver) {
  const std::string now = util::FormatRFC3339(std::chrono::system_clock::now());
  // The findings differ in what they do to the file: 10 and 11 share an asset and a CVE and must
  // merge into one row, 12 makes a row of its own, 13 is already fixed and 14 names no CVE, so
  // neither of these two shows.
  sim.SetChunks({List({AssetJSON("a-1", "10.0.0.9", now, 0, "web"), AssetJSON("a-2", "10.0.0.3", now)})},
                {List({VulnJSON("a-1", "192.0.2.1", 10, R"("CVE-2020-0002","CVE-2020-0001")"),
                       VulnJSON("a-1", "192.0.2.1", 11, R"("CVE-2020-0001")", "high", "REOPENED", 80),
                       VulnJSON("a-2", "192.0.2.2", 12, R"("CVE-2021-0001")", "critical"),
                       VulnJSON("a-2", "192.0.2.2", 13, R"("CVE-2021-0009")", "high", "FIXED"),
                       VulnJSON("a-2", "192.0.2.2", 14, "")})});
  const int64_t started = Unix(std::chrono::system_clock::now());
  Run("cve");
  ASSERT_EQ(rec.errors.size(), 0u) << rec.Error();
  ASSERT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(rec.outputs[0].CustomFilename, "cve_data.tsv");
  // The first request on a new store reaches back the initial sync days.
  auto first = runs::testsupport::Obj(LastBody("/vulns/export"));
  // Seven days, 604800 seconds, back from the start of the run.
  EXPECT_NEAR(static_cast<double>(first.AsObject("filters").NumberAsInt64("since").value_or(0)),
              static_cast<double>(started - 7 * 86400), 5);
  const std::string want =
      "#fields\tip\tcriticality\thostname\tmachine_domain\tos_version\tsource\tuid\tcve_list\n"
      "10.0.0.3\tcritical\th-a-2\ta-2.corp\tLinux 5.10\tTenable Vulnerability Management\ta-2\tCVE-2021-0001\n"
      "10.0.0.9\thigh\tweb\ta-1.corp\tLinux 5.10\tTenable Vulnerability Management\ta-1\t"
      "CVE-2020-0001,CVE-2020-0002\n";
  EXPECT_EQ(rec.contents[0], want);
  auto store = Store();
  const TimePoint vulns_at = *store->GetLastUpdateTime(kVulnerabilities);
  // Both sides are cut to whole seconds, so a time stored within the starting second passes.
  EXPECT_GE(Unix(vulns_at), started);
  store.reset();

  // Incremental: the finding that was fixed leaves the file.
  std::this_thread::sleep_for(1100ms);
  // The same asset and number as the finding stored before, so it replaces that one. Nothing is
  // sent for a-1, whose row must therefore come from the store.
  sim.SetChunks({}, {List({VulnJSON("a-2", "192.0.2.2", 12, R"("CVE-2021-0001")", "critical", "FIXED")})});
  Run("cve");
  ASSERT_EQ(rec.outputs.size(), 2u) << rec.Error();
  EXPECT_NE(LastBody("/vulns/export").find(util::Sprintf(R"("since":%d)", Unix(vulns_at))), std::string::npos);
  EXPECT_EQ(rec.contents[1],
            "#fields\tip\tcriticality\thostname\tmachine_domain\tos_version\tsource\tuid\tcve_list\n"
            "10.0.0.9\thigh\tweb\ta-1.corp\tLinux 5.10\tTenable Vulnerability Management\ta-1\t"
            "CVE-2020-0001,CVE-2020-0002\n");

  // Another severity selection: the store is emptied after the asset
  // synchronisation and everything is asked for again.
  input.SeverityVM = {"critical"};
  // The finding is open again and no asset chunk is served, so after the emptying the row can only
  // be built from the finding itself.
  sim.SetChunks({}, {List({VulnJSON("a-2", "192.0.2.2", 12, R"("CVE-2021-0001")", "critical")})});
  Run("cve");
  ASSERT_EQ(rec.outputs.size(), 3u) << rec.Error();
  // The whole body is compared to show that no since time is sent, although the runs before stored
  // one.
  EXPECT_EQ(LastBody("/vulns/export"), R"({"num_assets":5000,"filters":{"severity":["critical"],)"
                                       R"("state":["OPEN","REOPENED","FIXED"]},"include_unlicensed":true})");
  EXPECT_EQ(rec.contents[2],
            "#fields\tip\tcriticality\thostname\tmachine_domain\tos_version\tsource\tuid\tcve_list\n"
            "192.0.2.2\tcritical\th-a-2\ta-2.corp\tLinux\tTenable Vulnerability Management\ta-2\tCVE-2021-0001\n");
  store = Store();
  // The emptying took the assets as well, so the next run begins with an initial asset export.
  EXPECT_TRUE(*store->IsInitialExportNeeded(kAssets));
}

TEST_F(RunTest, ADeclinedExportIsToldAndKeepsTheUpdateTimes) {
  {
    // One stored asset gives the host runs something to write although their export is declined.
    auto store = Store();
    ASSERT_TRUE(store->BulkUpsertAssets(ctx, {DbAssetDataVM{.ID = "a-1", .IPv4 = {"10.0.0.1"}}}));
  }
  for (int status : {409, 429}) {
    SCOPED_TRACE(status);
    Recorder local;
    // The input holds only the recorder's address, so each pass must set its own before it runs
    // anything.
    input.Run.DataProcessor = &local;
    sim.Script("/assets/v2/export", {ExportSim::JSON("busy", status)});
    sim.Script("/vulns/export", {ExportSim::JSON("busy", status)});
    // The host run writes its file from what is stored.
    Run("host");
    ASSERT_EQ(local.outputs.size(), 1u) << local.Error();
    // Skips the header line and compares 9 characters: the 8 of the address and the tab after it.
    EXPECT_EQ(local.contents[0].substr(local.contents[0].find('\n') + 1, 9), "10.0.0.1\t");
    Run("cve");
    // The one error over both runs is the CVE run's; the declined asset export alone raised none.
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_EQ(local.Error(), util::Sprintf("vulnerability export declined by Tenable (status %d); the next run retries",
                                           status));
    auto store = Store();
    // The epoch is what the store gives while no time has been set.
    EXPECT_EQ(*store->GetLastUpdateTime(kAssets), TimePoint{});
    EXPECT_EQ(*store->GetLastUpdateTime(kVulnerabilities), TimePoint{});
  }
  EXPECT_EQ(TmpFiles(), 2u);  // the host files handed over, nothing else
}

TEST_F(RunTest, AFailedExportKeepsTheUpdateTimeAndLeavesNoFile) {
  const std::string now = util::FormatRFC3339(std::chrono::system_clock::now());
  // Two chunks, so that the failure of the second comes after one that can be downloaded.
  sim.SetChunks({List({AssetJSON("a-1", "10.0.0.1", now)}), List({AssetJSON("a-2", "10.0.0.2", now)})}, {});
  sim.Script("/assets/export/asset-export/chunks/2", {ExportSim::JSON("gone", 404)});
  Run("host");
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_TRUE(rec.Error().starts_with("failed to sync asset export: failed to download and store asset chunks: "
                                      "failed to download asset chunk 2: "))
      << rec.Error();
  // The time stays unset even if the first chunk's asset was stored, so the next run does not skip
  // what the missing chunk held.
  EXPECT_EQ(*Store()->GetLastUpdateTime(kAssets), TimePoint{});
  EXPECT_EQ(TmpFiles(), 0u);

  // An export that brings no asset: nothing to write, and no file left.
  sim.Script("/assets/export/asset-export/chunks/2", {});
  sim.SetChunks({}, {});
  // The failed run may have left a-1 in the store, and that would be enough to write a file from.
  std::filesystem::remove(StorePath());
  Run("host");
  ASSERT_EQ(rec.errors.size(), 2u);
  // Index 1, since the recorder still holds the first run's error.
  EXPECT_EQ(rec.Error(1), "failed to export assets from database: failed to process host data: no host data to process");
  EXPECT_EQ(TmpFiles(), 0u);
}

TEST_F(RunTest, AgeingAndPurge) {
  const auto now = std::chrono::system_clock::now();
  auto seen = [&](int days) { return util::FormatRFC3339(now - std::chrono::hours(24) * days); };
  // Builds the store anew for each case. A failing ASSERT in here leaves only the lambda, not the
  // test.
  auto prepare = [&] {
    // Deleting the file also drops the trigger a case may have added.
    std::filesystem::remove(StorePath());
    auto store = Store();
    ASSERT_TRUE(store->BulkUpsertAssets(ctx, {DbAssetDataVM{.ID = "fresh", .LastSeen = seen(1), .IPv4 = {"10.0.0.1"}},
                                              DbAssetDataVM{.ID = "old", .LastSeen = seen(40), .IPv4 = {"10.0.0.2"}},
                                              DbAssetDataVM{.ID = "gone", .LastSeen = seen(1), .IPv4 = {"10.0.0.3"}}}));
    // Soft-deleted by an earlier run whose purge did not happen.
    ASSERT_TRUE(store->DB().ExecRC("UPDATE assets SET deleted_at = 'x' WHERE uuid = 'gone'"));
    ASSERT_TRUE(store->SetLastUpdateTime(kAssets, now));
  };
  struct Case {
    std::string name;
    int64_t days;
    bool refuse_soft_delete;
    // Counts soft-deleted rows too, which separates a row that is merely hidden from the file from
    // one that was purged.
    int64_t rows_left;
    std::string lines;
  };
  // All start with three rows. With ageing off only "gone" is purged, which leaves 2. A limit of
  // 30 days also takes "old", last seen 40 days ago, which leaves 1. When ageing fails all 3 stay,
  // but "gone" is still kept out of the file.
  const std::vector<Case> cases = {
      {"no ageing, purge still runs", 0, false, 2, "10.0.0.1\n10.0.0.2\n"},
      {"ageing then purge", 30, false, 1, "10.0.0.1\n"},
      {"a failed ageing skips the purge", 30, true, 3, "10.0.0.1\n10.0.0.2\n"},
  };
  // With no field selected the file has the ip column alone.
  input.HostEnrichmentFieldsVM = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    if (c.refuse_soft_delete) {
      // A soft delete is an UPDATE and is aborted, while a DELETE would still go through: a purge
      // that ran all the same would show as 2 rows instead of 3. The trigger has to come after
      // prepare, which updates a row itself.
      ASSERT_TRUE(Store()->DB().ExecRC("CREATE TRIGGER refuse BEFORE UPDATE ON assets "
                                       "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
    }
    Recorder local;
    input.Run.DataProcessor = &local;
    input.RemoveAfterDaysVM = c.days;
    Run("host");
    // A failed ageing does not fail the run: the file is handed over in each case.
    ASSERT_EQ(local.outputs.size(), 1u) << local.Error();
    EXPECT_EQ(local.contents[0], "#fields\tip\n" + c.lines);
    int64_t rows = 0;
    ASSERT_TRUE(Store()->DB().QueryRow("SELECT COUNT(*) FROM assets").Scan(rows));
    EXPECT_EQ(rows, c.rows_left);
  }
}

TEST_F(RunTest, RefusedInputsOpenNoStore) {
  struct Case {
    std::string type, entity, error;
  };
  // The unknown type is refused under a usable ID, the other two under valid types, so each error
  // has one cause.
  for (const Case& c : std::vector<Case>{
           {"intel", "fs-1", "invalid enrichment type \"intel\""},
           {"host", "../elsewhere", "failed to initialize database: file source ID \"../elsewhere\" cannot name a store file"},
           {"cve", "..", "failed to initialize database: file source ID \"..\" cannot name a store file"},
       }) {
    SCOPED_TRACE(c.entity);
    Recorder local;
    input.Run.DataProcessor = &local;
    input.Run.EntityID = c.entity;
    Run(c.type);
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_EQ(local.Error(), c.error);
  }
  // Not even the store's folder is made, and no request goes out: both refusals come before either
  // step.
  EXPECT_FALSE(std::filesystem::exists(dir / "persist"));
  EXPECT_TRUE(sim.Requests().empty());
}

}  // namespace
}  // namespace tavrin::connectors::integrations::tenable::vm
