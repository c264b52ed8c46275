// The SentinelOne input runs end to end: the fetch method, its run on the
// runner, the API key and the cursor-paged console lists, against a loopback
// HTTPS peer that speaks the console's API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/integrations/sentinelone/models.h"
#include "connectors/integrations/sentinelone/resolvers/resolvers.h"
#include "connectors/integrations/sentinelone/sentinelone.h"
#include "connectors/integrations/sentinelone/testsupport/consolesim.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/runs/testsupport/runplace.h"
#include "connectors/ui/validation/validation.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::sentinelone {
namespace {

namespace fs = std::filesystem;
using runs::testsupport::Obj;
using runs::testsupport::Path;
using runs::testsupport::Query;
using runs::testsupport::Recorder;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;

using testsupport::AgentJSON;
using testsupport::Console;
using testsupport::JSON;
using testsupport::kKey;
using testsupport::Nic;
using testsupport::PageOf;

// The header line and the rows in byte order: rows of two sources
// interleave in the order their pages arrive.
std::string Sorted(const std::string& file) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < file.size();) {
    size_t end = file.find('\n', at);
    // On a last line without a newline, end is npos and the count is huge; substr cuts it at the
    // end of the string.
    lines.push_back(file.substr(at, end - at));
    at = end == std::string::npos ? file.size() : end + 1;
  }
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  std::string out;
  // Each line gets its newline back, so a file that lacks the final one compares equal to a file
  // that has it. An empty file stays empty.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Joins a fake console to a resolver whose runs go to the runner of RunPlace. The base is
// constructed before the members, which lets the constructor pass dir.path() to console. Pages,
// settings and recorded requests last for a whole test, so cases of one table see what earlier
// cases left.
class SentinelOneRun : public ::testing::Test, protected runs::testsupport::RunPlace {
 protected:
  SentinelOneRun() : RunPlace("SentinelOne"), console(dir.path()) {
    Prepare(resolver, console.ca());
    // Returns at once, so the waits between tries cost no time and the retry cases stay quick.
    resolver.Client.sleeper = [](const ui::models::Context&, ui::models::Clock::duration) { return true; };
    resolver.InputLimit = std::chrono::seconds(120);
  }
  // The destructor body runs before the members are destroyed, so the runner is shut down while
  // the console and the resolver still exist.
  ~SentinelOneRun() override { runner.Shutdown(); }


  // The console URL carries a path and a query, which requests drop.
  AppConnectorInput Input(const std::string& data, const std::string& entity = "42") const {
    AppConnectorInput in;
    in.EntityID = entity;
    in.Feature = ui::models::features::Input;
    in.ConnectorID = "SentinelOne-v1";
    in.Connector = Obj(util::Sprintf(R"({"baseURL":%q})", console.url() + "/console/ui?tab=1"));
    in.Auth = Obj(util::Sprintf(
        R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})", kKey));
    // Two retries allow three sends of one request. In the failure table, risk page 1 is read once
    // and page 2 is sent three times, which makes the 4 requests expected there.
    in.ClientConfig = ui::models::ClientConfigInput{.MaxRetries = 2};
    in.Data = Obj(data);
    return in;
  }

  resolvers::FetchAnswer Fetch(const AppConnectorInput& in) {
    return resolver.SentinelOneFetchInput(ui::models::Context::Background(), in);
  }

  // Runs the input to its one hand-over on `local`.
  void Run(const AppConnectorInput& in, Recorder& local) {
    // The run keeps a plain pointer to the caller's recorder, so this function must not return
    // before the run is over.
    resolver.Base.DataProcessor = &local;
    auto answer = Fetch(in);
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    ASSERT_TRUE(local.WaitFor());
    // The hand-over can be seen before the runner has dropped the run. Waiting for the key to go
    // keeps the recorder alive long enough and lets callers count temporary files afterwards.
    ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("SentinelOne-v1", in.EntityID)); }));
  }

  // The empty cursor stands for the first page of a list. Setting the same path and cursor again
  // replaces the page, and the lock is needed because the console may be serving requests
  // meanwhile.
  void SetPage(std::string_view path, const std::string& cursor, HttpResponse page) {
    std::lock_guard g(console.mu);
    console.pages[std::string(path)][cursor] = std::move(page);
  }

  Console console;
  resolvers::Resolver resolver;
};

// The picks are not in file order: as kHostHeader shows, the file puts ip first and then sorts the
// picked columns by name.
const char* kAllHostFields =
    R"(["mac","hostname","uid","machine_domain","machine_type","os_version","os_type","status","desc","source"])";
// The row for agent a1 in kHostHeader's order. Its uid is the agent's uuid and not its id, and the
// MAC is in lower case although the first test's page sends it in upper case.
const std::string kAgentRow =
    "10.0.0.1\tEndpoint Host Data\tpc-a1\taa:bb:cc:dd:ee:01\tcorp.example\tlaptop\twindows\tWindows 11\t"
    "SentinelOne Agents\tSecured\tuuid-a1\n";
const std::string kHostHeader =
    "#fields\tip\tdesc\thostname\tmac\tmachine_domain\tmachine_type\tos_type\tos_version\tsource\tstatus\tuid\n";

// The managed states and the console's discovery setting together decide which lists a host run
// reads. Secured, or no states at all, reads the agents; other states go to network discovery as a
// filter; the rogues are read when discovery is off and no states were given.
TEST_F(SentinelOneRun, ManagedStatesAndTheDiscoverySettingChooseTheReads) {
  SetPage(kAgentsPath, "", PageOf(AgentJSON("a1", Nic(R"("10.0.0.1")", "AA:BB:CC:DD:EE:01")), ""));
  // The MAC arrives as twelve bare upper-case digits and is expected as aa:bb:cc:dd:ee:02. The
  // device carries no type fields, so those two columns hold a dash.
  SetPage(kNetworkDiscoveryPath, "",
          PageOf(R"({"id":"d1","managedState":"Unsecured","macAddress":"AABBCCDDEE02","domain":"lan",)"
                 R"("hostnames":["printer"],"osVersion":"fw 2","ipAddresses":["10.0.0.2"]})",
                 ""));
  // An empty hostname list gives a dash, as missing fields do, while the question mark is a real
  // value and passes through unchanged.
  SetPage(kRougesPath, "",
          PageOf(R"({"id":"r1","macAddress":"aa:bb:cc:dd:ee:03","hostnames":[],"osVersion":"?","localIp":"10.0.0.3"})",
                 ""));
  const std::string discovered =
      "10.0.0.2\tEndpoint Host Data\tprinter\taa:bb:cc:dd:ee:02\tlan\t-\t-\tfw 2\tSentinelOne Network Discovery\t"
      "Unsecured\td1\n";
  const std::string rogue =
      "10.0.0.3\tEndpoint Host Data\t-\taa:bb:cc:dd:ee:03\t-\t-\t-\t?\tSentinelOne Rouges\t-\tr1\n";
  struct Case {
    std::string name;
    std::string states;  // the managedState member, or "" for none
    bool discovery;
    bool agents;
    std::optional<std::string> ranger_query;  // none: no network-discovery read
    bool rogues;
    std::string rows;
  };
  // No states at all and an empty list differ: the first means the defaults, Secured from the
  // agents plus Unsecured, Unsupported and Unknown from discovery; the second reads no list and
  // leaves a file with the header alone. Lower-case and upper-case states are sent in the
  // console's spelling, and %2C is the encoded comma between them.
  for (const Case& c : std::vector<Case>{
           {"absent, discovery on", "", true, true, "limit=1000&managedStates=Unsecured%2CUnsupported%2CUnknown", false,
            kAgentRow + discovered},
           {"null, discovery off", R"("managedState":null,)", false, true, std::nullopt, true, kAgentRow + rogue},
           {"absent, discovery off", "", false, true, std::nullopt, true, kAgentRow + rogue},
           {"Secured only", R"("managedState":["Secured"],)", true, true, std::nullopt, false, kAgentRow},
           {"Unmanaged only", R"("managedState":["Unmanaged"],)", true, false, "limit=1000&managedStates=Unmanaged",
            false, discovered},
           {"lower-case states", R"("managedState":["unsecured","UNKNOWN"],)", true, false,
            "limit=1000&managedStates=Unsecured%2CUnknown", false, discovered},
           {"present but empty", R"("managedState":[],)", true, false, std::nullopt, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(console.mu);
      console.settings =
          JSON(util::Sprintf(R"({"data":{"accountId":"acc-1","enabled":%s}})", c.discovery ? "true" : "false"));
    }
    // The console keeps the requests of earlier cases, so the checks below compare against the
    // counts taken here.
    const size_t agents = console.Requests(kAgentsPath).size(), ranger = console.Requests(kNetworkDiscoveryPath).size(),
                 rogues = console.Requests(kRougesPath).size(), settings = console.Requests(kSettingsPath).size();
    Recorder local;
    Run(Input("{" + c.states + R"("type":"host","hostFields":)" + kAllHostFields + "}", "case-" + c.name), local);
    ASSERT_TRUE(local.errors.empty()) << local.Error();
    ASSERT_EQ(local.outputs.size(), 1u);
    EXPECT_EQ(local.outputs[0].CustomFilename, "hosts_data.tsv");
    EXPECT_EQ(local.outputs[0].EntityID, "case-" + c.name);
    EXPECT_TRUE(fs::path(local.outputs[0].Filepath).filename().string().starts_with("Sentinelone-hosts-"));
    // Both sides are sorted because agent and device rows may arrive in either order. The header
    // stays first on both, so the column order is still checked.
    EXPECT_EQ(Sorted(local.contents[0]), Sorted(kHostHeader + c.rows));

    // The setting is read once per run, even when the empty state list means that no host list
    // follows.
    EXPECT_EQ(console.Requests(kSettingsPath).size(), settings + 1);
    auto agent_reads = console.Requests(kAgentsPath);
    ASSERT_EQ(agent_reads.size(), agents + (c.agents ? 1 : 0));
    if (c.agents) {
      EXPECT_EQ(Query(agent_reads.back().target), "limit=1000");
    }
    auto ranger_reads = console.Requests(kNetworkDiscoveryPath);
    ASSERT_EQ(ranger_reads.size(), ranger + (c.ranger_query ? 1 : 0));
    if (c.ranger_query) {
      EXPECT_EQ(Query(ranger_reads.back().target), *c.ranger_query);
    }
    auto rogue_reads = console.Requests(kRougesPath);
    ASSERT_EQ(rogue_reads.size(), rogues + (c.rogues ? 1 : 0));
    if (c.rogues) {
      EXPECT_EQ(Query(rogue_reads.back().target), "limit=1000");
    }
  }
  // Every request carried the key (the console refuses others) and none the
  // base URL's path.
  for (const auto& r : console.All()) EXPECT_TRUE(r.target.starts_with("/web/api/v2.1/")) << r.target;
}

// Pins which interfaces and devices become rows, and that paging goes on until a page carries no
// cursor.
TEST_F(SentinelOneRun, RowsFollowTheCursorAndSkipInterfacesWithoutAddressOrMAC) {
  SetPage(kAgentsPath, "",
          PageOf(AgentJSON("a1", Nic(R"("10.0.0.1","10.0.0.9","fe80::1")", "AA:BB:CC:DD:EE:01") + "," +
                                     Nic("", "aa:bb:cc:dd:ee:0f") + "," + Nic(R"("10.0.0.5")", "00:00:00:00:00:00") +
                                     "," + Nic(R"("10.0.0.6")", "")),
                 "c2"));
  // An empty page with a cursor is followed.
  SetPage(kAgentsPath, "c2", PageOf("", "c3"));
  SetPage(kAgentsPath, "c3", PageOf(AgentJSON("a2", Nic(R"("10.0.0.7")", "00-00-00-00-00-00")), ""));
  // Unlike an agent's interface, a discovered device gives a row for each of its addresses, so d1
  // makes two. Without an address d2 makes none, and d3 is dropped for its all-zero MAC.
  SetPage(
      kNetworkDiscoveryPath, "",
      PageOf(
          R"({"id":"d1","managedState":"Unknown","macAddress":"aa:bb:cc:dd:ee:02","ipAddresses":["10.1.0.1","10.1.0.2"]},)"
          R"({"id":"d2","managedState":"Unknown","macAddress":"aa:bb:cc:dd:ee:03","ipAddresses":[]},)"
          R"({"id":"d3","managedState":"Unknown","macAddress":"00:00:00:00:00:00","ipAddresses":["10.1.0.3"]})",
          ""));
  SetPage(kRougesPath, "",
          PageOf(R"({"id":"r1","macAddress":"aa:bb:cc:dd:ee:04","hostnames":["cam","cam2"],"localIp":"10.2.0.1"},)"
                 R"({"id":"r2","macAddress":"aa:bb:cc:dd:ee:05"})",
                 ""));
  struct Case {
    std::string name;
    bool discovery;
    std::string fields;
    std::string file;
    std::vector<std::string> skipped;  // ids logged as skipped for their MAC
  };
  for (const Case& c : std::vector<Case>{
           {"agents and discovered devices",
            true,
            R"(["mac","hostname","source"])",
            "#fields\tip\thostname\tmac\tsource\n"
            "10.0.0.1\tpc-a1\taa:bb:cc:dd:ee:01\tSentinelOne Agents\n"
            "10.0.0.7\tpc-a2\t00:00:00:00:00:00\tSentinelOne Agents\n"
            "10.1.0.1\t-\taa:bb:cc:dd:ee:02\tSentinelOne Network Discovery\n"
            "10.1.0.2\t-\taa:bb:cc:dd:ee:02\tSentinelOne Network Discovery\n",
            {"a1", "d3"}},
           {"agents and rogues, no columns", false, "[]", "#fields\tip\n10.0.0.1\n10.0.0.7\n10.2.0.1\n", {"a1", "r2"}},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(console.mu);
      console.settings = JSON(util::Sprintf(R"({"data":{"enabled":%s}})", c.discovery ? "true" : "false"));
    }
    testing::LogCapture logs;
    Recorder local;
    Run(Input(R"({"type":"host","hostFields":)" + c.fields + "}", "case-" + c.name), local);
    ASSERT_TRUE(local.errors.empty()) << local.Error();
    EXPECT_EQ(Sorted(local.contents.at(0)), Sorted(c.file));
    // Being listed here does not mean that the host has no row: a1 is logged for an interface and
    // still appears with 10.0.0.1.
    for (const auto& id : c.skipped)
      EXPECT_FALSE(logs.Matching(util::Sprintf("skipping host %q due to missing mac address", id)).empty()) << id;
  }
  // Indexes 0 to 2 are the first case's reads: the first page, the empty page c2 and then c3. The
  // second case adds its own after them, hence a lower bound on the size.
  auto agent_reads = console.Requests(kAgentsPath);
  ASSERT_GE(agent_reads.size(), 3u);
  EXPECT_EQ(Query(agent_reads[1].target), "cursor=c2&limit=1000");
  EXPECT_EQ(Query(agent_reads[2].target), "cursor=c3&limit=1000");
}

// A cve run builds a host map from the agents and joins the risks to it by endpoint ID. Risks of
// one agent are gathered over all pages before its rows are written, one row per mapped address.
TEST_F(SentinelOneRun, RisksOfTwoPagesJoinTheAgentsOfTheHostMap) {
  const std::string kAllCVEFields = R"("cveFields":["hostname","uid","machine_domain","os_version","source"],)";
  SetPage(kAgentsPath, "",
          PageOf(AgentJSON("a1", Nic(R"("10.0.0.2")", "aa:bb:cc:dd:ee:01") + "," +
                                     Nic(R"("10.0.0.1")", "aa:bb:cc:dd:ee:02")) +
                     "," + AgentJSON("a3", Nic(R"("10.0.0.9")", "")),
                 "h2"));
  SetPage(kAgentsPath, "h2", PageOf(AgentJSON("a2", Nic(R"("10.0.0.3")", "aa:bb:cc:dd:ee:03")), ""));
  // The format arguments follow the JSON members, cveId and then endpointId, which is the reverse
  // of the parameter order.
  auto risk = [](const std::string& endpoint, const std::string& cve) {
    return util::Sprintf(R"({"id":"x","cveId":%q,"endpointId":%q,"severity":"HIGH"})", cve, endpoint);
  };
  struct Case {
    std::string name;
    std::string page1, page2;  // page 1 carries a cursor to page 2
    std::string fields;        // the cveFields member, or ""
    std::string file;
  };
  // In the merged case CVE-2024-1 comes on both pages and is listed once, and the IDs are sorted.
  // Risks with an unknown agent (a9), an empty endpoint or an empty CVE ID add nothing. With no
  // columns picked, ip and cve_list remain.
  for (const Case& c : std::vector<Case>{
           {"merged over pages",
            risk("a1", "CVE-2024-2") + "," + risk("a1", "CVE-2024-1") + "," + risk("a9", "CVE-2024-9") + "," +
                risk("", "CVE-2024-8") + "," + risk("a2", ""),
            risk("a1", "CVE-2024-1") + "," + risk("a1", "CVE-2024-3") + "," + risk("a2", "CVE-2024-5") + "," +
                risk("a3", "CVE-2024-7"),
            kAllCVEFields,
            "#fields\tip\thostname\tmachine_domain\tos_version\tsource\tuid\tcve_list\n"
            "10.0.0.1\tpc-a1\tcorp.example\tWindows 11\tSentinelOne Agents\tuuid-a1\tCVE-2024-1,CVE-2024-2,CVE-2024-3\n"
            "10.0.0.2\tpc-a1\tcorp.example\tWindows 11\tSentinelOne Agents\tuuid-a1\tCVE-2024-1,CVE-2024-2,CVE-2024-3\n"
            "10.0.0.3\tpc-a2\tcorp.example\tWindows 11\tSentinelOne Agents\tuuid-a2\tCVE-2024-5\n"},
           {"no columns", risk("a2", "CVE-2024-5"), "", R"("cveFields":[],)",
            "#fields\tip\tcve_list\n10.0.0.3\tCVE-2024-5\n"},
           {"no risk at all", "", "", kAllCVEFields,
            "#fields\tip\thostname\tmachine_domain\tos_version\tsource\tuid\tcve_list\n"},
       }) {
    SCOPED_TRACE(c.name);
    // Page 1 has a cursor even when it holds no risks, so each case makes exactly two risk reads.
    SetPage(kRisksPath, "", PageOf(c.page1, "r2"));
    SetPage(kRisksPath, "r2", PageOf(c.page2, ""));
    const size_t risks = console.Requests(kRisksPath).size();
    testing::LogCapture logs;
    Recorder local;
    // The severities are given in mixed case on purpose of the query check below, which expects
    // them in upper case and in the order given.
    Run(Input("{" + c.fields + R"("type":"cve","cveSeverity":["critical","High"]})", "case-" + c.name), local);
    ASSERT_TRUE(local.errors.empty()) << local.Error();
    EXPECT_EQ(local.outputs.at(0).CustomFilename, "cve_data.tsv");
    EXPECT_TRUE(fs::path(local.outputs[0].Filepath).filename().string().starts_with("Sentinelone-vulns-"));
    // Compared without Sorted: the order of rows is part of what a cve run promises, unlike that
    // of a host run.
    EXPECT_EQ(local.contents.at(0), c.file);
    // When the first newline is also the last character, the file is a header alone and the
    // message must be logged once. This holds for the case without risks; the others expect no
    // such line.
    EXPECT_EQ(logs.Matching("no CVE data to process").size(), c.file.find('\n') + 1 == c.file.size() ? 1u : 0u);
    auto reads = console.Requests(kRisksPath);
    ASSERT_EQ(reads.size(), risks + 2);
    // Index risks is the first request of this case, as that many were recorded before it. The
    // second request must repeat the severity filter beside the cursor.
    EXPECT_EQ(Query(reads[risks].target), "limit=1000&severities=CRITICAL%2CHIGH");
    EXPECT_EQ(Query(reads[risks + 1].target), "cursor=r2&limit=1000&severities=CRITICAL%2CHIGH");
  }
  // The host map reads every agent, without a managed-state filter.
  for (const auto& r : console.Requests(kAgentsPath)) EXPECT_EQ(Path(r.target), kAgentsPath);
  EXPECT_TRUE(console.Requests(kNetworkDiscoveryPath).empty());
}

// Each failure must reach the recorder as one error that names the step, with no output and no
// temporary file left. The request counts show which failures are retried: status 500 is, while
// 401 and 403 are not.
TEST_F(SentinelOneRun, FailuresReportTheirStepAndLeaveNoFile) {
  SetPage(kAgentsPath, "", PageOf(AgentJSON("a1", Nic(R"("10.0.0.1")", "aa:bb:cc:dd:ee:01")), ""));
  SetPage(kRisksPath, "", PageOf(R"({"cveId":"CVE-1","endpointId":"a1"})", "r2"));
  SetPage(kRisksPath, "r2", {.status = 500, .body = "risk store down"});
  SetPage(kRougesPath, "", {.status = 403, .body = "no rogues for you"});
  struct Case {
    std::string name;
    std::string data;
    std::function<void()> setup;
    std::string error;
    std::string path;  // the list whose requests are counted ("" for none)
    size_t requests;   // how many it got in this case
  };
  // Returns a setup step to be run later. The response is captured by copy because the parameter
  // is gone by the time the step runs; page does the same with its path and cursor.
  auto settings = [&](HttpResponse r) {
    return [&, r] {
      std::lock_guard g(console.mu);
      console.settings = r;
    };
  };
  auto page = [&](std::string_view path, std::string cursor, HttpResponse r) {
    return [&, path, cursor, r] { SetPage(path, cursor, r); };
  };
  const auto off = settings(JSON(R"({"data":{"enabled":false}})"));
  // The order of cases matters, since settings and pages carry over. The undecodable setting stays
  // in place until the 401 case calls off, and the two cases after it rely on that. Later cases
  // that read agents replace the 401 page with their own. The capital in Host is accepted by the
  // fetch method and fails inside the run.
  for (const Case& c : std::vector<Case>{
           {"risk page 2 fails after the retries", R"({"type":"cve"})", off,
            "fetch vulnerabilities failed: status code 500: risk store down ", std::string(kRisksPath), 4},
           {"rogues refused while the agents succeed", R"({"type":"host"})", off,
            "fetch hosts failed: status code 403: no rogues for you ", std::string(kRougesPath), 1},
           {"setting refused", R"({"type":"host"})", settings({.status = 403, .body = "nope"}),
            "unable to check if network discovery is enabled: get network discovery enabled settings failed: "
            "status \"403 Forbidden\": nope ",
            std::string(kAgentsPath), 0},
           {"setting undecodable", R"({"type":"host"})", settings(JSON(R"({"data":{"enabled":"yes"}})")),
            "unable to check if network discovery is enabled: unable to unmarshal Network discovery enabled "
            "settings: ",
            "", 0},
           {"first agent page refused, not retried", R"({"type":"host","managedState":["Secured"]})",
            [&] {
              off();
              SetPage(kAgentsPath, "", JSON(R"({"errors":["expired"]})", 401));
            },
            R"(fetch hosts failed: status code 401: {"errors":["expired"]} )", std::string(kAgentsPath), 1},
           {"repeated cursor", R"({"type":"host","managedState":["Secured"]})",
            page(kAgentsPath, "", PageOf(AgentJSON("a1", Nic(R"("10.0.0.1")", "aa:bb:cc:dd:ee:01")), "again")),
            "cursor did not advance for Agents", std::string(kAgentsPath), 2},
           {"undecodable page", R"({"type":"host","managedState":["Secured"]})",
            page(kAgentsPath, "", JSON(R"({"data":[{"uuid":7}]})")), "unable to unmarshal hosts: ", "", 0},
           {"host map fails", R"({"type":"cve"})", page(kAgentsPath, "", {.status = 500, .body = "down"}),
            "error getting host map for cve vulnerabilities in SentinelOne connector: error occurred during "
            "SentinelOne GetHostMapping: fetch hosts failed: status code 500: down ",
            std::string(kRisksPath), 0},
           {"enrichment type with a capital", R"({"type":"Host"})", [] {}, "invalid enrichment type \"Host\"",
            std::string(kAgentsPath), 0},
       }) {
    SCOPED_TRACE(c.name);
    c.setup();
    // The setup step sets one page, so the second is added here. It names itself as the next
    // cursor, and the run must stop after those two reads instead of looping.
    if (c.name == "repeated cursor") SetPage(kAgentsPath, "again", PageOf("", "again"));
    const size_t before = c.path.empty() ? 0 : console.Requests(c.path).size();
    Recorder local;
    Run(Input(c.data, "case-" + c.name), local);
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_TRUE(local.outputs.empty());
    // A prefix match, because the decoding errors end in the decoder's own text, which the table
    // leaves out.
    EXPECT_TRUE(local.Error().starts_with(c.error)) << local.Error();
    EXPECT_EQ(local.errors[0].EntityID, "case-" + c.name);
    if (!c.path.empty()) {
      EXPECT_EQ(console.Requests(c.path).size(), before + c.requests);
    }
    EXPECT_EQ(TmpFiles(), 0u);
  }
}

// Holds one request open past a limit of 300 ms and checks that the run ends with the deadline
// error and logs the operation it was in. The agents path serves two cases, as both the host list
// and the cve host map read it.
TEST_F(SentinelOneRun, TimeLimitEndsARequestInFlight) {
  SetPage(kAgentsPath, "", PageOf(AgentJSON("a1", Nic(R"("10.0.0.1")", "aa:bb:cc:dd:ee:01")), ""));
  SetPage(kRisksPath, "", PageOf("", ""));
  resolver.InputLimit = std::chrono::milliseconds(300);
  struct Case {
    std::string data;
    std::string_view gated;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           // The agents alone: the peer answers one request at a time, so a
           // held agent page would hold a device read too.
           {R"({"type":"host","managedState":["Secured"]})", kAgentsPath,
            "context closed deadline exceeded for SentinelOne GetHosts"},
           {R"({"type":"cve"})", kRisksPath, "context closed deadline exceeded for SentinelOne GetVulns"},
           {R"({"type":"cve"})", kAgentsPath, "context closed deadline exceeded for SentinelOne GetHostMapping"},
       }) {
    SCOPED_TRACE(c.line);
    testing::LogCapture logs;
    // The gate stays shut for as long as this promise is unset, so a request for the gated path
    // gets no answer before the time limit.
    std::promise<void> never;
    {
      std::lock_guard g(console.mu);
      console.gate = never.get_future().share();
      console.gated_path = std::string(c.gated);
    }
    Recorder local;
    Run(Input(c.data, "case-" + c.line), local);
    // Opened only after the run has ended, so that the console can finish the held request and
    // serve the next case. It also runs when an assertion inside Run fails, since that returns
    // from Run alone.
    never.set_value();
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_TRUE(local.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << local.Error();
    EXPECT_EQ(logs.Matching(c.line).size(), 1u);
    EXPECT_EQ(TmpFiles(), 0u);
    std::lock_guard g(console.mu);
    console.gate = {};
  }
}

// Bad answers are refused by the fetch method itself, before anything is started. Fetch is called
// directly here because Run would insist on an accepted answer.
TEST_F(SentinelOneRun, SynchronousRefusalsStartNoRun) {
  struct Case {
    std::string name;
    std::string base_url;
    std::string data;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"no console URL", "", R"({"type":"host"})", "baseURL is required"},
           {"plain-text console", "http://console.example.com", R"({"type":"host"})",
            "the SentinelOne console URL must be an https URL"},
           {"unknown column", "https://console.example.com", R"({"type":"host","hostFields":["mac","secret"]})",
            "hostFields: \"secret\" is not one of its options"},
           {"states of the wrong kind", "https://console.example.com", R"({"type":"host","managedState":"Secured"})",
            "extracting models.InputData data: "},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.data, "case-" + c.name);
    // Replaces the fixture's console address. The two cases with an https address fail on their
    // data, which is checked before the connector settings are read.
    in.Connector = Obj(util::Sprintf(R"({"baseURL":%q})", c.base_url));
    auto answer = Fetch(in);
    // Err tests true when there is no error, so a refusal is the false case.
    ASSERT_FALSE(answer.Err);
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_TRUE(answer.Err.error().Message().starts_with(c.error)) << answer.Err.error().Message();
  }
  // Neither the console nor the fixture's recorder may have seen anything after all four refusals.
  EXPECT_TRUE(console.All().empty());
  EXPECT_TRUE(rec.errors.empty() && rec.outputs.empty());
}

// The form is stricter than the fetch method: it refuses a trailing slash and a host without a
// dot, whereas the fixture's address with a path and a query is accepted by the fetch. A port is
// allowed in both.
TEST(SentinelOneDescription, TheConsoleFormTakesHTTPSHostsOnly) {
  const auto settings = ConfigSettings();
  const auto& validators = settings.at(0).Fields.at(0).Validators;
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://usea1.sentinelone.example", true},
                                                                         {"https://console.example.com:8443", true},
                                                                         {"http://console.example.com", false},
                                                                         {"https://console.example.com/", false},
                                                                         {"https://console", false}}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ui::validation::applyValidators("baseURL", vxjson::JSONValue(url), validators).empty(), ok);
  }
}

// Compares the whole description with the stored one, then repeats the points that must survive
// even if the stored file is regenerated.
TEST(SentinelOneDescription, MatchesTheGoldenFormAndItsTextsPassTheStartUpCheck) {
  ASSERT_TRUE(CheckTexts()) << CheckTexts().error().Message();
  auto d = resolvers::ConnectorSentinelOne(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  runs::testsupport::ExpectGoldenDescription(*d, "testdata/connector.json",
                                             "src/connectors/integrations/sentinelone/assets/logo.png");

  // The points the golden form must keep, stated outright.
  EXPECT_EQ(d->ID, "SentinelOne-v1");
  EXPECT_EQ(d->Logo.Alt, "SentinelOne");
  const auto& sets = d->Capabilities.at(0).FieldSets;
  ASSERT_EQ(sets.size(), 5u);
  EXPECT_EQ(sets[1].Fields.at(0).DefaultValue.Value.value_or(""), "[]");
  // The label and the value of this option differ: the user sees Unsecured, but Unmanaged is
  // submitted and, as the first test shows, sent to the console as such.
  EXPECT_EQ(sets[1].Fields.at(0).Options.at(1).Label, "Unsecured");
  EXPECT_EQ(sets[1].Fields.at(0).Options.at(1).Value.Value.value_or(""), "Unmanaged");
  EXPECT_EQ(sets[2].Fields.at(0).DefaultValue.Value.value_or(""), R"(["CRITICAL","HIGH"])");
  // Records that the scheme field was met; without it the checks in the loop would pass on a form
  // that lacks the field.
  bool scheme = false;
  for (const auto& set : d->Auth) {
    // ConnectorSentinelOne finds the set by its label Token, yet the finished description must
    // show a blank label, so that lookup cannot be repeated on the result.
    EXPECT_EQ(set.Label, "");
    for (const auto& f : set.Fields)
      if (f.FieldName == "authTokenScheme") {
        scheme = true;
        EXPECT_TRUE(f.Hidden);
        EXPECT_EQ(f.DefaultValue.Value.value_or(""), "Bearer");
      }
  }
  EXPECT_TRUE(scheme);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::sentinelone
