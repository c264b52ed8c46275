// The Tenable connector end to end: its self-description, the fetch
// method's clamps and refusals, and Security Center runs against a loopback
// HTTPS peer that speaks the server's REST interface.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/integrations/tenable/models.h"
#include "connectors/integrations/tenable/resolvers/resolvers.h"
#include "connectors/integrations/tenable/testsupport/securitycentersim.h"
#include "connectors/integrations/tenable/sc/sc.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/ui/validation/validation.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::tenable {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;
using ui::models::AppConnectorOutput;
using ui::models::AppConnectorOutputError;
using runs::testsupport::Obj;
using runs::testsupport::Path;
using runs::testsupport::Query;
using runs::testsupport::Recorder;

using testsupport::AnalysisPage;
using testsupport::Host;
using testsupport::HostsPage;
using testsupport::JSON;
using testsupport::kAccess;
using testsupport::kSecret;
using testsupport::SecurityCenter;
using testsupport::Vuln;

// Joins a resolver to a loopback Security Center peer, a real runner and a recorder that takes the
// place of the data processor. A fetch is answered synchronously, while its outcome reaches the
// recorder later from the run, so tests wait on the recorder before they look at results.
// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over between tests, only between the cases of one loop.
class TenableRun : public ::testing::Test {
 protected:
  // The peer is built from dir's path, which works because dir is declared, and so constructed,
  // before it.
  TenableRun() : sc(dir.path()), runner(2, 8) {
    // Runs create their output files here and do not create the folder themselves. TmpFiles also
    // needs it, since iterating over a missing directory throws.
    fs::create_directories(tmp());
    resolver.Base = runs::Resolver{.Tmp = tmp().string(),
                                   .Persist = dir.path().string(),
                                   .DataProcessor = &rec,
                                   .Build = {.Application = "tavrin-api"}};
    resolver.Runs = &runner;
    // The peer serves HTTPS on loopback, so the client needs both the peer's own CA and the
    // guard's loopback switch to reach it.
    resolver.Client.ca_file = sc.ca().string();
    resolver.Client.guard_allow_loopback = true;
    // Records the wait and returns at once, so retry delays cost no real time. True means the
    // context did not end during the wait; the lock is there because runs call this from their own
    // threads.
    resolver.Client.sleeper = [this](const ui::models::Context&, ui::models::Clock::duration d) {
      std::lock_guard g(waits_mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return true;
    };
  }
  // The shutdown has to happen in the destructor body. waits and waits_mu are declared after
  // runner and are destroyed before it, so a run still going at that point could call the sleeper
  // on dead members.
  ~TenableRun() override { runner.Shutdown(); }

  fs::path tmp() const { return dir.path() / "connectors" / "tmp" / "Tenable"; }
  size_t TmpFiles() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp()), {})); }

  AppConnectorInput Input(const std::string& data, const std::string& header = "X-ApiKeys") const {
    AppConnectorInput in;
    in.EntityID = "7";
    in.Feature = ui::models::features::Input;
    in.ConnectorID = "tenable-v1";
    // The base URL carries a path and a query on purpose, so that tests can see both kept: a hosts
    // request has to arrive at /sc/rest/hosts with tenant=a among its parameters.
    in.Connector = Obj(util::Sprintf(R"({"baseURL":%q})", sc.url() + "/sc?tenant=a"));
    in.Auth = Obj(util::Sprintf(R"({"type":"KEY_PAIR","customHeader":%q,"accessKey":%q,"secretKey":%q})", header,
                                kAccess, kSecret));
    in.Data = Obj(data);
    return in;
  }
  resolvers::FetchAnswer Fetch(const AppConnectorInput& in) {
    return resolver.TenableFetchInput(ui::models::Context::Background(), in);
  }
  // Runs one fetch to its hand-over.
  void Run(const std::string& data) {
    auto answer = Fetch(Input(data));
    // Err is a status that tests true on success, so this line asserts that the fetch was
    // accepted. A failing ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    ASSERT_TRUE(answer.Ack.Success);
    ASSERT_TRUE(rec.WaitFor());
  }

  testing::TempDir dir;
  SecurityCenter sc;
  Recorder rec;
  runs::Runner runner;
  resolvers::Resolver resolver;
  std::mutex waits_mu;
  std::vector<std::chrono::milliseconds> waits;
};

// The columns are listed out of order on purpose: the file is expected to start with ip and then
// hostname, os_version, source and uid, whatever the order of the selection.
constexpr const char* kHostRun =
    R"({"product":"tenablesc","type":"host","hostFieldsSC":["hostname","uid","os_version","source"]})";
// Severity 4 stands before 3 so that the request body can show the given order is kept, as "4,3".
constexpr const char* kCVERun =
    R"({"product":"tenablesc","type":"cve","severitySC":["4","3"],"pluginSC":["Active"],)"
    R"("cveFieldsSC":["hostname","uid","os_version","source"]})";

TEST_F(TenableRun, HostsPageOnAFullPageAndSkipHostsWithoutAnAddress) {
  testing::LogCapture logs;
  std::vector<std::string> full;
  for (int i = 0; i < 10000; ++i) full.push_back(Host(i, util::Sprintf("10.%d.%d.%d", i / 65536, i / 256 % 256, i % 256)));
  full[1] = Host(1, "");
  sc.hosts["0"] = HostsPage(full);
  // A page of 10000 hosts is full, so the run has to ask for another; this empty page is what ends
  // the paging.
  sc.hosts["10000"] = HostsPage({});
  Run(kHostRun);
  ASSERT_TRUE(rec.errors.empty()) << rec.Error();
  const AppConnectorOutput& out = rec.outputs.at(0);
  EXPECT_EQ(out.CustomFilename, "hosts_data.tsv");
  EXPECT_EQ(out.EntityID, "7");
  EXPECT_TRUE(fs::path(out.Filepath).filename().string().starts_with("tenablesc-hosts-"));
  const std::string& text = rec.contents[0];
  EXPECT_TRUE(text.starts_with("#fields\tip\thostname\tos_version\tsource\tuid\n"
                               "10.0.0.0\thost-0\tLinux\tTenable Security Center\tu-0\n"
                               "10.0.0.2\thost-2\tLinux\tTenable Security Center\tu-2\n"))
      << text.substr(0, 300);
  // One header line plus 10000 hosts less the one without an address.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 9999);
  fileapi::StringReader reader(text);
  // The reported hash must match the bytes the recorder read from the file, header line included.
  EXPECT_EQ(out.Sha256, *fileapi::HexSHA256(&reader));
  EXPECT_EQ(logs.Matching("skipping host \"1\" due to missing local ip").size(), 1u);

  auto pages = sc.Requests("/rest/hosts");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(Path(pages[0].target), "/sc/rest/hosts");
  // endOffset is the start plus the page size, not a count: the second page runs from 10000 to
  // 20000 while limit stays at 10000.
  EXPECT_EQ(Query(pages[0].target), "endOffset=10000&limit=10000&startOffset=0&tenant=a");
  EXPECT_EQ(Query(pages[1].target), "endOffset=20000&limit=10000&startOffset=10000&tenant=a");
  // The fixture sets only Application in the build information, so nothing follows "Build/".
  EXPECT_EQ(pages[0].Header("User-Agent"), "Integration/1.0 (Vantrel Inc.; tavrin-api; Build/)");
}

// The ip column is written even though the selection names only uid.
TEST_F(TenableRun, UnselectedColumnsStayOutOfTheFiles) {
  sc.hosts["0"] = HostsPage({Host(1, "10.0.0.1")});
  Run(R"({"product":"tenablesc","type":"host","hostFieldsSC":["uid"]})");
  ASSERT_TRUE(rec.errors.empty()) << rec.Error();
  EXPECT_EQ(rec.contents.at(0), "#fields\tip\tuid\n10.0.0.1\tu-1\n");
}

TEST_F(TenableRun, CVEPagesFollowTotalRecordsAndMergeOneHost) {
  struct Case {
    std::string name, total;
    size_t pages;
    std::string file;
  };
  const std::string header = "#fields\tip\thostname\tos_version\tsource\tuid\tcve_list\n";
  for (const Case& c : std::vector<Case>{
           {"one page", R"("10000")", 1,
            header + "10.0.0.1\tweb.corp\tLinux\tTenable Security Center\tu-1\tCVE-2024-1,CVE-2024-2\n"},
           {"two pages", R"("10001")", 2,
            header + "10.0.0.1\tweb.corp\tLinux\tTenable Security Center\tu-1\tCVE-2024-1,CVE-2024-2,CVE-2024-3\n"},
           {"nothing", R"("0")", 1, header},
       }) {
    SCOPED_TRACE(c.name);
    // A recorder for each case keeps index 0 meaning this case's result. It is destroyed at the
    // end of the iteration, so the wait below has to succeed before the scope closes.
    Recorder local;
    resolver.Base.DataProcessor = &local;
    {
      // The peer reads these scripted answers from its own threads, hence the lock around every
      // change made here.
      std::lock_guard g(sc.mu);
      sc.analysis.clear();
      // The totals are raw JSON text, so the comparison includes the quotation marks.
      if (c.total == R"("0")")
        sc.analysis[0] = {AnalysisPage(c.total, {})};
      else
        sc.analysis[0] = {AnalysisPage(c.total, {Vuln("10.0.0.1", "CVE-2024-1"), Vuln("10.0.0.1", "CVE-2024-1,CVE-2024-2"),
                                                 Vuln("10.0.0.9", "")})};
      // The second page is scripted in all cases, so a needless request for it would be answered
      // normally and only the request count below would show it.
      sc.analysis[10000] = {AnalysisPage(c.total, {Vuln("10.0.0.1", "CVE-2024-3")})};
    }
    // The peer keeps requests from earlier cases, so this case's own start at this index.
    const size_t before = sc.Requests("/rest/analysis").size();
    auto in = Input(kCVERun);
    // One file source cannot have two runs at a time, so each case uses its own ID and does not
    // depend on the previous run having fully ended.
    in.EntityID = "cve-" + c.name;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    ASSERT_TRUE(local.errors.empty()) << local.Error();
    EXPECT_EQ(local.outputs[0].CustomFilename, "cve_data.tsv");
    EXPECT_TRUE(fs::path(local.outputs[0].Filepath).filename().string().starts_with("tenablesc-vulns-"));
    EXPECT_EQ(local.contents[0], c.file);
    auto posts = sc.Requests("/rest/analysis");
    ASSERT_EQ(posts.size() - before, c.pages);
    EXPECT_EQ(Path(posts[before].target), "/sc/rest/analysis");
    EXPECT_EQ(Query(posts[before].target), "tenant=a");
    EXPECT_EQ(posts[before].Header("Content-Type"), "application/json");
    EXPECT_EQ(posts[before].body, *sc::GetVulnPostBodySC("4,3", "Active", 0, 10000));
    if (c.pages == 2) {
      EXPECT_EQ(posts[before + 1].body, *sc::GetVulnPostBodySC("4,3", "Active", 10000, 20000));
    }
  }
}

// An analysis answer that cannot be decoded is asked for up to three times, with waits of 2 s and
// 4 s in between. Only the first two failures are logged as warnings; the third becomes the run's
// error, which is why both cases expect two.
TEST_F(TenableRun, UndecodableAnalysisAnswersAreRetriedTwice) {
  struct Case {
    std::string name;
    std::deque<HttpResponse> answers;
    std::string error;  // empty: the run succeeds
    size_t warnings;
  };
  const HttpResponse good = AnalysisPage(R"("1")", {Vuln("10.0.0.1", "CVE-2024-1")});
  const HttpResponse junk = JSON("<html>busy</html>");
  for (const Case& c : std::vector<Case>{
           {"not JSON twice, then valid", {junk, junk, good}, "", 2},
           {"a bare number three times", {AnalysisPage("1", {})}, "failed to unmarshal response after 3 retries: ", 2},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Recorder local;
    resolver.Base.DataProcessor = &local;
    waits.clear();
    {
      std::lock_guard g(sc.mu);
      sc.analysis.clear();
      sc.analysis[0] = c.answers;
    }
    // Counted beforehand and not assumed to be zero, since the file a succeeding case handed over
    // may still be in the folder.
    const size_t files = TmpFiles();
    auto in = Input(kCVERun);
    in.EntityID = "retry-" + c.name;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    if (c.error.empty()) {
      ASSERT_TRUE(local.errors.empty()) << local.Error();
      EXPECT_EQ(local.contents[0],
                "#fields\tip\thostname\tos_version\tsource\tuid\tcve_list\n"
                "10.0.0.1\tweb.corp\tLinux\tTenable Security Center\tu-1\tCVE-2024-1\n");
    } else {
      EXPECT_TRUE(local.Error().starts_with(c.error)) << local.Error();
      EXPECT_TRUE(local.outputs.empty());
      EXPECT_EQ(TmpFiles(), files);
    }
    // The sleeper is shared with the run, so this exact list also shows that no further wait took
    // place. The seconds convert to the stored milliseconds: 2000 and 4000.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    EXPECT_EQ(logs.Matching("Retrying API request (attempt 2/3) for records 0-10000 after 2s delay").size(), 1u);
    EXPECT_EQ(logs.Matching("Retrying API request (attempt 3/3) for records 0-10000 after 4s delay").size(), 1u);
    EXPECT_EQ(logs.Matching("Failed to unmarshal response: ").size(), c.warnings);
  }
}

// Each case breaks one step of a run and expects the same outcome: one error that begins with that
// step's text, no output and no file left behind.
TEST_F(TenableRun, FailuresRemoveTheFileAndReportTheirStep) {
  struct Case {
    std::string name, data;
    std::function<void()> setup;
    std::string error;
  };
  // 20 MB in bytes, 20971520, which is the floor that applies because neither run sets a limit.
  const int64_t limit = 20 << 20;
  auto padded = [](std::string json, int64_t size) {
    // The spaces go in before the closing brace, so the body stays valid JSON and only its size
    // can be at fault. size must not be smaller than the text, or the unsigned subtraction wraps
    // round.
    json.insert(json.size() - 1, static_cast<size_t>(size) - json.size(), ' ');
    return JSON(std::move(json));
  };
  const std::string empty_hosts = R"({"type":"regular","response":[],"error_code":0})";
  const std::string empty_analysis = R"({"response":{"totalRecords":"0","results":[]},"error_code":0})";
  for (const Case& c : std::vector<Case>{
           {"hosts status", kHostRun, [&] { sc.hosts["0"] = {.status = 404, .body = "nope"}; },
            "failed to get hosts: 404 Not Found"},
           {"hosts error code", kHostRun,
            [&] { sc.hosts["0"] = JSON(R"({"response":[],"error_code":146,"error_msg":"Invalid parameters"})"); },
            "API returned error: Invalid parameters (code: 146)"},
           {"hosts undecodable", kHostRun, [&] { sc.hosts["0"] = JSON("[1,2"); }, "failed to unmarshal response: "},
           {"hosts one byte over", kHostRun, [&] { sc.hosts["0"] = padded(empty_hosts, limit + 1); },
            util::Sprintf("response size %d exceeds 20 MBs", limit + 1)},
           {"analysis one byte over", kCVERun, [&] { sc.analysis[0] = {padded(empty_analysis, limit + 1)}; },
            "response size exceeds 20 MBs"},
           {"analysis 500 after the client's retries", kCVERun,
            [&] { sc.analysis[0] = {{.status = 500, .body = "boom"}}; }, "failed to get vulns: 500 Internal Server Error"},
           {"analysis error code", kCVERun,
            [&] { sc.analysis[0] = {JSON(R"({"response":{"totalRecords":"0"},"error_code":2,"error_msg":"bad"})")}; },
            "API returned error: bad (code: 2)"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Recorder local;
    resolver.Base.DataProcessor = &local;
    {
      std::lock_guard g(sc.mu);
      sc.hosts.clear();
      sc.analysis.clear();
      // The setups write to the peer's maps directly and rely on the lock taken here.
      c.setup();
    }
    const size_t before = sc.Requests("/rest/analysis").size();
    auto in = Input(c.data);
    in.EntityID = "fail-" + c.name;
    ui::models::ClientConfigInput client;
    // Bounds the HTTP client's own retries, which are separate from the three tries made for
    // undecodable analysis answers.
    client.MaxRetries = 3;
    in.ClientConfig = client;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_TRUE(local.outputs.empty());
    EXPECT_TRUE(local.Error().starts_with(c.error)) << local.Error();
    EXPECT_EQ(TmpFiles(), 0u);
    if (c.name.starts_with("analysis 500")) {  // the client's own tries only
      // One request plus three client retries. A failing status must not enter the decode retry
      // loop as well, or the count would be higher.
      EXPECT_EQ(sc.Requests("/rest/analysis").size() - before, 4u);
    }
    // Neither the log nor the reported error may contain the secret key, whichever step failed.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(local.Error().find(kSecret), std::string::npos);
  }
}

// The limit is inclusive: 20971520 bytes pass, while one more is refused in the failure cases
// above. The input asks for 19 MB, so this also shows the floor of 20 at work. With no columns
// chosen and no hosts returned, the file is just the ip header.
TEST_F(TenableRun, ABodyOfExactlyTheLimitIsAccepted) {
  std::string json = R"({"type":"regular","response":[],"error_code":0})";
  json.insert(json.size() - 1, (20u << 20) - json.size(), ' ');
  sc.hosts["0"] = JSON(json);
  Run(R"({"product":"tenablesc","type":"host","apiResponseSizeLimitSC":19})");
  ASSERT_TRUE(rec.errors.empty()) << rec.Error();
  EXPECT_EQ(rec.contents.at(0), "#fields\tip\n");
}

TEST_F(TenableRun, TimeLimitEndsARequestInFlight) {
  testing::LogCapture logs;
  std::promise<void> never;
  // The peer holds its answer until the promise is set, so the request is certain to be in flight
  // when time runs out.
  sc.gate = never.get_future().share();
  // With one minute shortened to 300 ms, the input's limit of 1 ends the run after 300 ms.
  resolver.Minute = std::chrono::milliseconds(300);
  sc.hosts["0"] = HostsPage({});
  Run(R"({"product":"tenablesc","type":"host","contextTimeoutMinutes":1})");
  // Opened only once the run has reported, so a late answer cannot beat the time limit, and the
  // peer is released before the fixture is torn down.
  never.set_value();
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_TRUE(rec.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << rec.Error();
  EXPECT_EQ(logs.Matching("context closed deadline exceeded for Tenable Security Centre GetHosts").size(), 1u);
  EXPECT_EQ(TmpFiles(), 0u);
}

TEST_F(TenableRun, SecurityCenterAlwaysReadsTheKeyPairFromXApikey) {
  sc.hosts["0"] = HostsPage({});
  auto answer = Fetch(Input(kHostRun, "X-Custom-Keys"));
  ASSERT_TRUE(answer.Err);
  ASSERT_TRUE(rec.WaitFor());
  ASSERT_TRUE(rec.errors.empty()) << rec.Error();
  auto pages = sc.Requests("/rest/hosts");
  ASSERT_EQ(pages.size(), 1u);
  // An empty string here means the stored header was not sent at all, rather than sent next to the
  // one Security Center reads.
  EXPECT_EQ(pages[0].Header("X-Custom-Keys"), "");

  struct Case {
    std::string product, stored, want;
  };
  auth::models::AuthProfiles profiles;
  // The stored header is replaced for "tenablesc" alone; an empty product keeps it, just as
  // "tenablevm" does.
  for (const Case& c : std::vector<Case>{{"tenablesc", "X-Custom-Keys", "X-Apikey"},
                                         {"tenablevm", "X-ApiKeys", "X-ApiKeys"},
                                         {"tenablevm", "X-Custom-Keys", "X-Custom-Keys"},
                                         {"", "X-ApiKeys", "X-ApiKeys"}}) {
    profiles.AuthKeyPairHeader = c.stored;
    EXPECT_EQ(resolvers::KeyPairFor(profiles, c.product).KeyPair.CustomHeader, c.want) << c.product;
  }
}

// Anything but "tenablesc" goes to the Vulnerability Management side, including an empty or
// unknown product, and none of these is refused at the fetch.
TEST_F(TenableRun, OtherProductsTakeTheVulnerabilityManagementPath) {
  for (const std::string product : {"tenablevm", "", "other"}) {
    SCOPED_TRACE(product);
    Recorder local;
    resolver.Base.DataProcessor = &local;
    auto in = Input(util::Sprintf(R"({"product":%q,"type":"host"})", product));
    in.EntityID = "vm-" + product;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    // The Security Center peer refuses the export request: it takes its key
    // pair in another header.
    EXPECT_TRUE(local.Error().starts_with(
        "failed to sync asset export: failed to request asset export: asset export request failed with status 403: "))
        << local.Error();
  }
  EXPECT_TRUE(sc.Requests("/rest").empty());
  auto exports = sc.Requests("/assets/v2/export");
  // One export request for each of the three products, so the 403 is not tried again.
  ASSERT_EQ(exports.size(), 3u);
  for (const auto& r : exports) EXPECT_EQ(r.Header("X-ApiKeys"), util::Sprintf("accessKey=%s;secretKey=%s", kAccess, kSecret));
}

TEST_F(TenableRun, TwoRunsOfOneFileSourceNeverShareItsStore) {
  // The first run holds its store while its export request waits.
  std::promise<void> open;
  // The gate has to be in place before the first fetch, or that run could finish before the second
  // one is tried.
  sc.gate = open.get_future().share();
  auto in = Input(R"({"product":"tenablevm","type":"cve"})");
  in.EntityID = "shared-store";
  auto first = Fetch(in);
  ASSERT_TRUE(first.Err) << first.Err.error().Message();
  auto second = Fetch(in);
  ASSERT_FALSE(second.Err);
  // The second fetch is refused synchronously with an error callers can test for, and is not
  // queued behind the first.
  EXPECT_TRUE(second.Err.error().Is(runs::ErrRunInProgress)) << second.Err.error().Message();
  EXPECT_FALSE(second.Ack.Success);
  open.set_value();
  ASSERT_TRUE(rec.WaitFor());
  // The first run may end in an error or an output, which does not matter here; a total of one
  // shows that the refused fetch reported nothing.
  EXPECT_EQ(rec.errors.size() + rec.outputs.size(), 1u);
}

TEST_F(TenableRun, AMissingScratchFolderFailsBeforeAnyRequest) {
  struct Case {
    std::string data, error;
  };
  // The fetch is still accepted with this folder missing. The failure comes from the run, which
  // opens its file before it sends anything and does not create the folder.
  resolver.Base.Tmp = (dir.path() / "missing").string();
  for (const Case& c : std::vector<Case>{{kHostRun, "unable to create host tmp file: "},
                                         {kCVERun, "unable to create vuln tmp file: "}}) {
    SCOPED_TRACE(c.error);
    Recorder local;
    resolver.Base.DataProcessor = &local;
    auto in = Input(c.data);
    in.EntityID = "tmp-" + c.error;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    EXPECT_TRUE(local.Error().starts_with(c.error)) << local.Error();
  }
  EXPECT_TRUE(sc.Requests("/rest").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The type is matched with its case, so "Host" is not "host". The fetch accepts it and the run
// reports the error, unlike an unknown column, which is refused at once.
TEST_F(TenableRun, UnknownEnrichmentTypeWritesNoFile) {
  Run(R"({"product":"tenablesc","type":"Host"})");
  EXPECT_EQ(rec.Error(), "invalid enrichment type \"Host\"");
  EXPECT_EQ(TmpFiles(), 0u);
}

// The cases follow the order of the checks: decoding the data, its option answers, then the
// configuration. "ip" is refused as a column choice although it appears in each file, because it
// is not one of the field's options.
TEST_F(TenableRun, SynchronousRefusalsStartNoRun) {
  struct Case {
    std::string name, data, connector, expect;
  };
  const std::string good = util::Sprintf(R"({"baseURL":%q})", sc.url());
  for (const Case& c : std::vector<Case>{
           {"undecodable", R"({"type":7})", good, "extracting models.InputData data: "},
           {"unknown column", R"({"type":"host","hostFieldsSC":["ip"]})", good, "hostFieldsSC"},
           {"no base URL", R"({"type":"host"})", "{}", "baseURL is required"},
           {"plain http", R"({"type":"host"})", R"({"baseURL":"http://sc.example.com"})", "https"},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.data);
    in.Connector = Obj(c.connector);
    auto answer = Fetch(in);
    ASSERT_FALSE(answer.Err);
    EXPECT_NE(answer.Err.error().Message().find(c.expect), std::string::npos) << answer.Err.error().Message();
    EXPECT_FALSE(answer.Ack.Success);
  }
  // Shutting down first leaves a run started by mistake no chance to report after these checks.
  // The fixture's destructor shuts the runner down again, so a second call has to be harmless.
  runner.Shutdown();
  EXPECT_TRUE(rec.outputs.empty());
  EXPECT_TRUE(rec.errors.empty());
}

// The two limits behave differently. The size has only a floor, so 19 becomes 20 and 600 stays; a
// time outside 1 to 120 falls back to 10 rather than to the nearest bound, so 121 gives 10 and not
// 120.
TEST(TenableInput, ClampsTheSizeLimitAndTheTimeLimit) {
  struct Case {
    std::string data;
    int64_t size_mb;
    int64_t minutes;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", 20, 10},
           {R"({"apiResponseSizeLimitSC":0,"contextTimeoutMinutes":0})", 20, 10},
           {R"({"apiResponseSizeLimitSC":19,"contextTimeoutMinutes":121})", 20, 10},
           {R"({"apiResponseSizeLimitSC":20,"contextTimeoutMinutes":1})", 20, 1},
           {R"({"apiResponseSizeLimitSC":500,"contextTimeoutMinutes":120})", 500, 120},
           {R"({"apiResponseSizeLimitSC":600,"contextTimeoutMinutes":-5})", 600, 10},
       }) {
    SCOPED_TRACE(c.data);
    auto in = ui::models::ExtractData<InputData>(Obj(c.data));
    ASSERT_TRUE(in) << in.error().Message();
    in->Validate();
    EXPECT_EQ(in->APIResponseSizeLimitSC, c.size_mb);
    EXPECT_EQ(in->TimeLimit(), std::chrono::minutes(c.minutes));
  }
}

// These are the form's rules, which are stricter than the fetch's own check: the fixture's
// loopback address is accepted by a fetch. A port and a path are allowed, but a trailing slash or
// a host without a dot is refused, each with a single message that contains the hint.
TEST(TenableDescription, TheBaseURLFormTakesHTTPSHostsWithADotOnly) {
  const auto settings = ConfigSettings();
  const auto& validators = settings.at(0).Fields.at(0).Validators;
  const std::string hint = "Enter a valid URL, (i.e. https://cloud.tenable.com)";
  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https://sc.example.com", true},
                                         {"https://sc.example.com:8443/tsc", true},
                                         {"http://sc.example.com", false},
                                         {"https://sc.example.com/", false},
                                         {"https://scanner", false}}) {
    SCOPED_TRACE(c.url);
    auto messages = ui::validation::applyValidators("baseURL", vxjson::JSONValue(c.url), validators);
    if (c.ok) {
      EXPECT_TRUE(messages.empty()) << messages.at(0);
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_NE(messages[0].find(hint), std::string::npos) << messages[0];
    }
  }
}

TEST(TenableDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(CheckTexts());
  auto d = resolvers::ConnectorTenable(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  runs::testsupport::ExpectGoldenDescription(*d, "testdata/connector.json",
                                             "src/connectors/integrations/tenable/assets/logo.png");

  EXPECT_EQ(d->ID, "tenable-v1");
  ASSERT_EQ(d->Config.size(), 1u);
  // std::get throws if the first validator is of another kind, so the URL validator has to stay
  // first on this field.
  const auto& url = std::get<ui::models::UIURLValidator>(d->Config[0].Fields.at(0).Validators.at(0).v);
  EXPECT_EQ(url.Protocols, std::vector<std::string>{"https"});
  EXPECT_EQ(url.TrailingSlash, false);
  EXPECT_TRUE(url.RequireTLD);
  ASSERT_EQ(d->Capabilities.size(), 1u);
  // Adding or removing a field set of the input form means changing this count along with the
  // golden file.
  EXPECT_EQ(d->Capabilities[0].FieldSets.size(), 9u);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::tenable
