// The export jobs against the loopback export simulator: request bodies as
// sent, declined and failed requests, the status waits, the chunk downloads
// with their retries, waits and size limit, and the store task.
#include "connectors/integrations/tenable/vm/export.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "connectors/integrations/tenable/vm/testsupport/fixture.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "testing/logcapture.h"

namespace tavrin::connectors::integrations::tenable::vm {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testsupport::AssetJSON;
using testsupport::ExportSim;
using testsupport::List;
using testsupport::VulnJSON;

// googletest builds a new fixture object for each test, so each test opens the store for itself
// and can change the inherited config and input without touching another test. The simulator,
// client and recorded waits come from VMTest.
class ExportTest : public testsupport::VMTest {
 protected:
  // A fatal failure here keeps googletest from running the test body, which is why the tests use
  // store without a null check.
  void SetUp() override {
    auto s = OpenDatabaseVM((dir / "persist" / "fs-1-tenablevm.db").string());
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
  }
  // Owned by the fixture; the calls under test borrow it by reference.
  std::unique_ptr<SqliteDBVM> store;
};

TEST_F(ExportTest, RequestsAreSentOnceAsTheServiceExpectsThem) {
  // A path in the base URL goes; its query stays.
  config.BaseURL = sim.url() + "/ignored/prefix?tenant=7";
  // The initial flag decides, not the time: with true the body has empty filters although
  // 1700000000 is passed, with false the same time goes out as since.
  auto initial = requestAssetExportVM(ctx, *client, config, true, 1700000000);
  ASSERT_TRUE(initial) << initial.error().Message();
  EXPECT_EQ(initial->ID, "asset-export");
  auto incremental = requestAssetExportVM(ctx, *client, config, false, 1700000000);
  ASSERT_TRUE(incremental);
  // With the hash of this selection already stored, requestVulnExportVM keeps the run's own since
  // time. Without this line the store would count as new and the body would carry a since time
  // that changes with the clock.
  ASSERT_TRUE(store->SetConfigHash(createTenableVMFiltersHash(input)));
  auto vulns = requestVulnExportVM(ctx, *client, config, input, *store);
  ASSERT_TRUE(vulns) << vulns.error().Message();
  EXPECT_EQ(vulns->ID, "vuln-export");

  auto sent = sim.Requests();
  // Has to be fatal, because the lines below index three entries.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/assets/v2/export?tenant=7");
  EXPECT_EQ(sent[0].body, R"({"chunk_size":5000,"filters":{}})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body, R"({"chunk_size":5000,"filters":{"since":1700000000}})");
  EXPECT_EQ(sent[2].target, "/vulns/export?tenant=7");
  EXPECT_EQ(sent[2].body, R"({"num_assets":5000,"filters":{"severity":["critical","high"],)"
                          R"("state":["OPEN","REOPENED","FIXED"]},"include_unlicensed":true})");

  // A 5xx is not tried again by the client: a second POST could open a
  // second job.
  struct Case {
    HttpResponse answer;
    // An empty error means that a value is expected. Otherwise it is the start of the message, and
    // status is not looked at.
    std::string id, error;
    int status;
  };
  // Among these answers 409 and 429 are no errors: they come back as a value with an empty ID and
  // the status kept, so a caller can tell a declined request from a failed one. A 200 without a
  // usable UUID is an error.
  const std::vector<Case> cases = {
      {ExportSim::JSON(R"({"export_uuid":"e-9"})"), "e-9", "", 200},
      {ExportSim::JSON("busy", 409), "", "", 409},
      {{.status = 429, .headers = {{"Retry-After", "60"}}, .body = "slow down"}, "", "", 429},
      {ExportSim::JSON("boom", 500), "", "asset export request failed with status 500: boom", 0},
      {ExportSim::JSON(R"({"export_uuid":""})"), "", "export UUID is empty in response", 0},
      {ExportSim::JSON("not json"), "", "failed to unmarshal asset export response: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    sim.Script("/assets/v2/export", {c.answer});
    // The simulator's list of requests grows over the whole test, so each case counts from where
    // it began. One more entry, even after the 500 and the 429, shows that nothing was sent twice.
    const size_t before = sim.Requests("/assets/v2/export").size();
    auto got = requestAssetExportVM(ctx, *client, config, true, 0);
    EXPECT_EQ(sim.Requests("/assets/v2/export").size(), before + 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Only the start is compared, since the message for bad JSON goes on with the parser's own
      // text.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->Status, c.status);
  }
}

// The three requests build on each other and can't be reordered: the first stores the hash, the
// second finds it unchanged, the third replaces it. Each call also writes the since time it
// settled on back into input, which is why input is set again before the second.
TEST_F(ExportTest, TheFiltersHashDecidesTheSinceTime) {
  // A new store: the hash is stored and the export reaches back the
  // initial sync days, whatever the run passed.
  input.SinceTimestampVM = 1700000000;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(requestVulnExportVM(ctx, *client, config, input, *store));
  EXPECT_EQ(*store->GetConfigHash(), createTenableVMFiltersHash(input));
  // Seven days are 604800 seconds. The clock was read before the call, so a few seconds of
  // difference are allowed.
  EXPECT_NEAR(static_cast<double>(input.SinceTimestampVM), static_cast<double>(now - 7 * 86400), 5);
  auto body = runs::testsupport::Obj(sim.Requests("/vulns/export").back().body);
  EXPECT_EQ(body.AsObject("filters").NumberAsInt64("since").value_or(0), input.SinceTimestampVM);

  // The same selection: the run's since time.
  input.SinceTimestampVM = 1700000000;
  ASSERT_TRUE(requestVulnExportVM(ctx, *client, config, input, *store));
  EXPECT_EQ(input.SinceTimestampVM, 1700000000);
  EXPECT_NE(sim.Requests("/vulns/export").back().body.find(R"("since":1700000000)"), std::string::npos);

  // Another selection empties the store and asks for everything.
  ASSERT_TRUE(store->BulkUpsertAssets(ctx, {DbAssetDataVM{.ID = "a-1", .IPv4 = {"10.0.0.1"}}}));
  // The asset and this time give the reset something to remove; on an empty store the checks for
  // an initial export and a zero time would prove nothing.
  ASSERT_TRUE(store->SetLastUpdateTime(kAssets, std::chrono::system_clock::now()));
  // The same two severities as in the body of the first test, only the other way round: the order
  // alone makes another hash.
  input.SeverityVM = {"high", "critical"};
  ASSERT_TRUE(requestVulnExportVM(ctx, *client, config, input, *store));
  // Zero stands for no since time, and the key is then left out of the body instead of being sent
  // as 0.
  EXPECT_EQ(input.SinceTimestampVM, 0);
  EXPECT_EQ(sim.Requests("/vulns/export").back().body.find("since"), std::string::npos);
  EXPECT_TRUE(*store->IsInitialExportNeeded(kAssets));
  EXPECT_EQ(*store->GetLastUpdateTime(kAssets), TimePoint{});
  EXPECT_EQ(*store->GetConfigHash(), createTenableVMFiltersHash(input));
}

// One poll is made at once and a wait comes only between polls, so n polls mean n - 1 waits.
TEST_F(ExportTest, StatusWaits) {
  const std::string path = "/assets/export/e-1/status";
  struct Case {
    std::string name;
    std::vector<HttpResponse> answers;
    std::vector<int64_t> chunks;
    // Compared in full here; empty when the wait is expected to succeed.
    std::string error;
    // Polls counts the status requests sent, warnings the log lines for attempts that failed.
    size_t polls, warnings;
  };
  // A failed poll is logged and uses up an attempt but doesn't end the wait: three 500s and a
  // FINISHED make 4 polls and 3 warnings. ERROR and CANCELLED end it at the first poll. The
  // endless case scripts a single answer, which the simulator keeps repeating for all 60 polls.
  const std::vector<Case> cases = {
      {"finished without chunks", {ExportSim::JSON(ExportSim::Status("FINISHED", 0))}, {}, "", 1, 0},
      {"queued then finished",
       {ExportSim::JSON(ExportSim::Status("QUEUED", 0)), ExportSim::JSON(ExportSim::Status("PROCESSING", 0)),
        ExportSim::JSON(ExportSim::Status("FINISHED", 2))},
       {1, 2},
       "",
       3,
       0},
      {"three 500s then finished",
       {ExportSim::JSON("oops", 500), ExportSim::JSON("oops", 500), ExportSim::JSON("oops", 500),
        ExportSim::JSON(ExportSim::Status("FINISHED", 1))},
       {1},
       "",
       4,
       3},
      {"queued for ever",
       {ExportSim::JSON(ExportSim::Status("QUEUED", 0))},
       {},
       "asset export did not complete after 60 attempts for export UUID: e-1",
       60,
       0},
      {"error", {ExportSim::JSON(ExportSim::Status("ERROR", 0))}, {}, "asset export failed with error status in export UUID: e-1", 1, 0},
      {"cancelled", {ExportSim::JSON(ExportSim::Status("CANCELLED", 0))}, {}, "asset export was cancelled in export UUID: e-1", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the warnings need no count from before, unlike the requests and
    // waits below.
    testing::LogCapture logs;
    sim.Script(path, c.answers);
    const size_t before = sim.Requests(path).size();
    const size_t waited = Waits().size();
    auto got = waitForAssetExportCompletionVM(ctx, *client, config, input, "e-1");
    EXPECT_EQ(sim.Requests(path).size() - before, c.polls);
    EXPECT_EQ(Waits().size() - waited, c.polls - 1);
    EXPECT_EQ(logs.Matching("Asset status check attempt").size(), c.warnings);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.chunks);
  }
  // Covers the 64 waits of all cases together: 2 + 3 + 59, the others having none. The wait does
  // not grow after failed polls.
  for (auto w : Waits()) EXPECT_EQ(w, 5s);

  // Findings have the same limit of 60 attempts and differ in the path and the wording.
  sim.Script("/vulns/export/v-1/status", {ExportSim::JSON(ExportSim::Status("QUEUED", 0))});
  auto vulns = waitForExportCompletionVM(ctx, *client, config, input, "v-1");
  ASSERT_FALSE(vulns);
  EXPECT_EQ(vulns.error().Message(), "vulnerability export did not complete after 60 attempts for export UUID: v-1");
}

// The first back-off is 2 seconds. A Retry-After of 20 wins over it, one of 1 loses to it, and a
// missing header counts as 30, which wins again.
TEST_F(ExportTest, ARateLimitedChunkWaitsTheLongerOfItsBackOffAndRetryAfter) {
  struct Case {
    HttpResponse limited;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {{.status = 429, .headers = {{"Retry-After", "20"}}}, 20s},
      {{.status = 429, .headers = {{"Retry-After", "1"}}}, 2s},
      {{.status = 429}, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    // The limited answer comes first and the good one second, so exactly one wait is due.
    sim.Script("/assets/export/e-1/chunks/1", {c.limited, ExportSim::JSON(List({AssetJSON("a-1", "10.0.0.1")}))});
    const size_t waited = Waits().size();
    ASSERT_TRUE(downloadAndStoreAssetChunksVM(ctx, *client, config, input, *store, "e-1", {1}));
    auto w = Waits();
    ASSERT_EQ(w.size(), waited + 1);
    EXPECT_EQ(w.back(), c.wait);
  }
  // Three downloads of the same asset leave one row, because assets are stored by ID and a
  // repeated one replaces the earlier.
  EXPECT_EQ(store->GetAllAssets(ctx)->size(), 1u);
}

TEST_F(ExportTest, AChunkOfExactlyTheLimitIsAcceptedAndOneByteMoreIsNot) {
  std::string body = "[" + AssetJSON("a-1", "10.0.0.1") + "]";
  // White space pads the list: its bytes are counted, never held.
  body.insert(body.size() - 1, static_cast<size_t>(kMaxChunkBytes) - body.size(), ' ');
  // The spaces went in before the closing bracket, so the list is still valid JSON. A list of n
  // bytes got limit - n spaces, which makes the limit exactly.
  ASSERT_EQ(static_cast<int64_t>(body.size()), kMaxChunkBytes);
  sim.Script("/assets/export/e-1/chunks/1", {ExportSim::JSON(body)});
  auto got = downloadAssetChunkVM(ctx, *client, config, "e-1", 1);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "a-1");

  // One more space gives the limit plus one byte, with content that would otherwise decode as
  // before.
  body.insert(body.size() - 1, " ");
  sim.Script("/assets/export/e-1/chunks/1", {ExportSim::JSON(std::move(body))});
  got = downloadAssetChunkVM(ctx, *client, config, "e-1", 1);
  ASSERT_FALSE(got);
  // The number is 200 * 1024 * 1024, so a change of kMaxChunkBytes has to be made here too.
  EXPECT_EQ(got.error().Message(), "download size exceeds the configured limit: file size exceeds 209715200 bytes");
}

TEST_F(ExportTest, AChunkThatKeepsFailingFailsTheWholeDownload) {
  // The empty second chunk only holds the place; the script on the next line answers for it.
  sim.SetChunks({List({AssetJSON("a-1", "10.0.0.1")}), "", List({AssetJSON("a-3", "10.0.0.3")})}, {});
  sim.Script("/assets/export/asset-export/chunks/2", {ExportSim::JSON("gone", 404)});
  auto st = downloadAndStoreAssetChunksVM(ctx, *client, config, input, *store, "asset-export", {1, 2, 3});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to download asset chunk 2: asset chunk download failed with status 404 for export UUID: "
            "asset-export: gone");
  // The first try and three more. The argument matches a part of the path, so it needs no export
  // ID.
  EXPECT_EQ(sim.Requests("/chunks/2").size(), 4u);
  // The back-off doubles. An exact match also shows that chunks 1 and 3 caused no wait.
  EXPECT_EQ(Waits(), (std::vector<std::chrono::seconds>{2s, 4s, 8s}));

  // A fault inside a task fails the export instead of leaving its chunk
  // out without a word.
  on_sleep = [] { throw std::runtime_error("clock broke"); };
  // Chunk 2 still answers 404, so its first back-off runs the hook and throws inside the task. The
  // exception has to come back as an error status and not escape to the caller.
  st = downloadAndStoreAssetChunksVM(ctx, *client, config, input, *store, "asset-export", {1, 2, 3});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected fault downloading chunk 2: clock broke");
  // Taken out again so that waits in the last part don't throw.
  on_sleep = nullptr;

  // Chunks that do not decode fail as well.
  sim.Script("/assets/export/asset-export/chunks/2", {ExportSim::JSON(R"([{"id":"a-2"},{"id":)")});
  st = downloadAndStoreAssetChunksVM(ctx, *client, config, input, *store, "asset-export", {2});
  ASSERT_FALSE(st);
  // The number in this message is the place in the list, counted from one: chunk 2 is the only
  // entry and is reported as chunk 1.
  EXPECT_TRUE(st.error().Message().starts_with("failed to download asset chunk 1: failed to unmarshal assets: "))
      << st.error().Message();
}

// Six chunks of one asset each, of which the database refuses one. The error returned has to be
// that of the store, with each layer's prefix, and not that of a download stopped because of it.
TEST_F(ExportTest, AStoreFailureEndsTheDownloadsAndIsReported) {
  std::vector<std::string> chunks;
  for (int i = 1; i <= 6; ++i) chunks.push_back(List({AssetJSON(util::Sprintf("a-%d", i), "10.0.0.1")}));
  sim.SetChunks(chunks, {});
  // The trigger makes a real insert fail inside SQLite, so the text given to RAISE travels the
  // same way as a genuine database error.
  ASSERT_TRUE(store->DB().ExecRC("CREATE TRIGGER refuse BEFORE INSERT ON assets WHEN NEW.uuid = 'a-2' "
                                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto st = downloadAndStoreAssetChunksVM(ctx, *client, config, input, *store, "asset-export", {1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to process asset chunks: failed to store assets in database: failed to bulk upsert assets: "
            "creating assets: disk full");
  auto stored = store->GetAllAssets(ctx);
  // Which of the other assets were stored before the failure is left open; only the refused one
  // must be absent.
  for (const auto& a : *stored) EXPECT_NE(a.ID, "a-2");
}

// The stored asset's values win over those in the finding, field by field, and a finding whose
// asset isn't stored keeps its own.
TEST_F(ExportTest, FindingsTakeTheirStoredAssetsDataAsTheyArrive) {
  ASSERT_TRUE(store->BulkUpsertAssets(
      ctx, {DbAssetDataVM{.ID = "a-1", .IPv4 = {"10.1.1.1"}, .Hostname = {"stored"}, .MACAddress = {"m-1"}}}));
  sim.SetChunks({}, {List({VulnJSON("a-1", "192.0.2.1", 10, R"("CVE-2020-0001")"),
                           VulnJSON("a-2", "192.0.2.2", 11, R"("CVE-2020-0002")")})});
  ASSERT_TRUE(downloadAndStoreVulnChunksVM(ctx, *client, config, input, *store, "vuln-export", {1}));
  ASSERT_TRUE(store->DB().ExecRC("DELETE FROM assets"));  // the findings' own copies, as stored
  auto got = store->GetAllVulnerabilities(ctx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Asset.IPv4, "10.1.1.1");
  EXPECT_EQ((*got)[0].Asset.Hostname, "stored");
  EXPECT_EQ((*got)[0].Asset.MACAddress, "m-1");
  // The stored asset has no FQDN, so the finding's own stays: an empty stored field must not wipe
  // out a known value.
  EXPECT_EQ((*got)[0].Asset.FQDN, "a-1.corp");
  EXPECT_EQ((*got)[1].Asset.IPv4, "192.0.2.2");
  EXPECT_EQ((*got)[1].Plugin.CVE, std::vector<std::string>{"CVE-2020-0002"});
  EXPECT_EQ((*got)[1].Output, "seen\ttab");
  EXPECT_EQ((*got)[1].Port.Protocol, "TCP");
}

// Only a whole number of seconds that is not negative is taken, with blanks around it ignored.
// Everything else falls back to 30 seconds, including the date form that HTTP allows and a number
// too large for 64 bits. Zero is a valid answer and not a missing one.
TEST(RetryAfter, HeaderForms) {
  struct Case {
    std::string header;
    std::chrono::seconds want;
  };
  for (const Case& c : std::vector<Case>{{" 12 ", 12s},
                                         {"0", 0s},
                                         {"", 30s},
                                         {"soon", 30s},
                                         {"-5", 30s},
                                         {"1.5", 30s},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", 30s},
                                         {"99999999999999999999", 30s}})
    EXPECT_EQ(parseRetryAfterSecondsVM(c.header), c.want) << c.header;
  auto err = RateLimited(std::chrono::milliseconds(90500));
  // The text cuts 90.5 seconds to whole seconds, while the typed error below keeps all 90500
  // milliseconds.
  EXPECT_EQ(err.Message(), "rate limited (429 Too Many Requests): retry after 90");
  // As gives null when the error is of another type, so this check must be fatal before the next
  // line dereferences it.
  ASSERT_NE(err.As<RateLimitErrorVM>(), nullptr);
  EXPECT_EQ(err.As<RateLimitErrorVM>()->RetryAfter, std::chrono::milliseconds(90500));
}

}  // namespace
}  // namespace tavrin::connectors::integrations::tenable::vm
