// The Microsoft Defender input runs end to end: the fetch method, its run on
// the runner, the client-credentials grant at the tenant's login endpoint and
// the "$skip"-paged API lists, against loopback HTTPS peers that speak the
// identity platform's token endpoint and the API.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/integrations/ms-defender/models.h"
#include "connectors/integrations/ms-defender/msdefender.h"
#include "connectors/integrations/ms-defender/resolvers/resolvers.h"
#include "connectors/integrations/ms-defender/testsupport/defendersim.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/ui/validation/validation.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::msdefender {
namespace {

namespace fs = std::filesystem;
using runs::testsupport::Obj;
using runs::testsupport::Path;
using runs::testsupport::Query;
using runs::testsupport::Recorder;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;

using testsupport::Address;
using testsupport::API;
using testsupport::JSON;
using testsupport::kClientID;
using testsupport::kSecret;
using testsupport::kTenant;
using testsupport::Login;
using testsupport::MachineJSON;
using testsupport::Page;
using testsupport::Vuln;

// Drives input runs from the fetch call to the finished TSV file, against a login peer, two API
// peers and a runner built afresh for each test. A test fills the peers with pages, builds an
// input with Input() and hands it to Run(), which comes back once the run has ended. The Recorder
// then holds the file's text or the error, and the peers hold the requests they saw. Cases inside
// one test share peers, pages and the token counter, so their order can matter. Tests without the
// fixture call the filter builder and the form description directly.
class DefenderRun : public ::testing::Test {
 protected:
  DefenderRun()
      : cert(testing::MakeSelfSignedCert(dir.path())),
        login(cert.cert, cert.key),
        api(cert.cert, cert.key),
        custom(cert.cert, cert.key),
        runner(2, 8) {
    // The folder must exist before TmpFiles() walks it, because directory_iterator throws on a
    // missing path.
    fs::create_directories(tmp());
    resolver.Base = runs::Resolver{.Tmp = tmp().string(), .Persist = dir.path().string(), .DataProcessor = &rec};
    resolver.Runs = &runner;
    resolver.LoginBase = login.url() + "/";
    // The peers' certificate is self-signed, so the client has to be told to trust it, and the
    // next line lets it connect to loopback addresses.
    resolver.Client.ca_file = cert.cert.string();
    resolver.Client.guard_allow_loopback = true;
    // Waits between tries end at once, so the cases that use up their retries cost no real time.
    resolver.Client.sleeper = [](const ui::models::Context&, ui::models::Clock::duration) { return true; };
    resolver.InputLimit = std::chrono::seconds(120);
  }
  // Runs still going hold pointers into the fixture. Shutting the runner down here, before any
  // member is destroyed, keeps the recorder and the peers alive until then.
  ~DefenderRun() override { runner.Shutdown(); }

  fs::path tmp() const { return dir.path() / "connectors" / "tmp" / "Msdefender"; }
  // Counts the direct entries of the folder. The failure cases expect 0, meaning that a failed run
  // removed its partial file.
  size_t TmpFiles() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp()), {})); }

  // Builds an input that is valid except for what a test overrides. The entity becomes part of the
  // run key, so each case passes its own and does not meet the key of an earlier run.
  AppConnectorInput Input(const std::string& data, const std::string& entity) const {
    AppConnectorInput in;
    in.EntityID = entity;
    in.Feature = ui::models::features::Input;
    in.ConnectorID = "MSDefender-v1";
    // The base URL carries a path on purpose: the peers are later asked for requests under the
    // bare list paths, which match only if the connector drops "/ignored/path".
    in.Connector = Obj(util::Sprintf(R"({"tenantID":%q,"baseURL":%q,"enableCustomRegion":false})", kTenant,
                                     api.url() + "/ignored/path"));
    in.Auth = Obj(util::Sprintf(R"({"type":"OAUTH2","clientID":%q,"clientSecret":%q,"tokenURL":"/oauth2/v2.0/token",)"
                                R"("scopes":["https://api.securitycenter.microsoft.com/.default"]})",
                                kClientID, kSecret));
    in.ClientConfig = ui::models::ClientConfigInput{.MaxRetries = 2};
    in.Data = Obj(data);
    return in;
  }

  // Starts one run and blocks until it is over. A failed ASSERT leaves only this helper, not the
  // calling test, which is why callers look at the recorder's errors before they read its outputs.
  void Run(const AppConnectorInput& in, Recorder& local) {
    resolver.Base.DataProcessor = &local;
    auto answer = resolver.MsdefenderFetchInput(ui::models::Context::Background(), in);
    // Err is a status that is true on success, so this asserts that the run was accepted.
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    ASSERT_TRUE(local.WaitFor());
    // The recorder can have its result a moment before the runner lets go of the key. Waiting for
    // both means the run no longer needs the caller's local recorder when that goes out of scope.
    ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("MSDefender-v1", in.EntityID)); }));
  }

  // Members are built in this order and destroyed in reverse: the certificate is written into dir,
  // the peers load it, and the runner goes away before the peers and the recorder that its runs
  // use.
  testing::TempDir dir;
  testing::CertKey cert;
  Login login;
  API api;
  API custom;  // a region the operator typed
  Recorder rec;
  runs::Runner runner;
  resolvers::Resolver resolver;
};

// The order of the picks does not matter: the file puts ip first and sorts the other columns by
// name, as the expected header in the first test shows.
const char* kHostFields = R"(["mac","hostname","uid","os_version","status","desc","source"])";
const char* kCVEFields = R"(["hostname","uid","os_version","source"])";

// A full page means there may be more, so the run asks again with a skip of 10000; the second page
// holds 3 machines, fewer than 10000, and ends the paging. Both requests carry the token of the
// one grant.
TEST_F(DefenderRun, HostsPageOnAFullPageWithOneGrantPerRun) {
  // A first page of exactly 10,000 machines asks for the next one.
  std::string full = MachineJSON("m1", Address("10.0.0.1", "AABBCCDDEEFF") + "," + Address("10.0.0.9", ""), "pc-1");
  // Starts at 1 because m1 is already in the page: 1 + 9999 = 10000 machines. The fillers have no
  // addresses and so give no rows.
  for (int i = 1; i < 10000; ++i) full += util::Sprintf(R"(,{"id":"filler-%d","ipAddresses":[]})", i);
  api.Set(kMachinesPath, "0", Page(full));
  // Covers the odd records: a MAC that cannot be parsed is kept in lower case, a machine without
  // addresses gives no row, and m4 lacks its name, status and OS fields.
  api.Set(kMachinesPath, "10000",
          Page(MachineJSON("m2", Address("10.0.0.2", "not-a-MAC")) + "," + MachineJSON("m3", "") + "," +
               R"({"id":"m4","ipAddresses":[{"ipAddress":"10.0.0.4","macAddress":"00-11-22-33-44-55"}]})"));
  Recorder local;
  Run(Input(util::Sprintf(R"({"type":"host","hostFields":%s})", kHostFields), "hosts"), local);
  ASSERT_TRUE(local.errors.empty()) << local.Error();
  ASSERT_EQ(local.outputs.size(), 1u);
  EXPECT_EQ(local.outputs[0].CustomFilename, "hosts_data.tsv");
  const std::string name = fs::path(local.outputs[0].Filepath).filename().string();
  EXPECT_TRUE(name.starts_with("MicrosoftDefender-") && name.ends_with("-hosts_data.tsv")) << name;
  EXPECT_EQ(
      local.contents[0],
      "#fields\tip\tdesc\thostname\tmac\tos_version\tsource\tstatus\tuid\n"
      "10.0.0.1\tEndpoint Machine Data\tpc-1\taa:bb:cc:dd:ee:ff\tWindows11 x64\tMicrosoft Defender\tOnboarded\tm1\n"
      "10.0.0.2\tEndpoint Machine Data\t-\tnot-a-mac\tWindows11 x64\tMicrosoft Defender\tOnboarded\tm2\n"
      "10.0.0.4\tEndpoint Machine Data\t-\t00:11:22:33:44:55\t \tMicrosoft Defender\t-\tm4\n");

  auto pages = api.Requests(kMachinesPath);
  ASSERT_EQ(pages.size(), 2u);
  // "%24" is the encoded "$". The first request names no skip at all, which the API peer reads as
  // page "0".
  EXPECT_EQ(Query(pages[0].target), "%24top=10000");
  EXPECT_EQ(Query(pages[1].target), "%24skip=10000&%24top=10000");
  for (const auto& p : pages) EXPECT_EQ(p.Header("Authorization"), "Bearer tok-1");
  auto grants = login.requests();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].target, std::string("/") + kTenant + "/oauth2/v2.0/token");
  EXPECT_NE(grants[0].body.find("scope=https%3A%2F%2Fapi.securitycenter.microsoft.com%2F.default"), std::string::npos)
      << grants[0].body;
}

// Statuses are trimmed and blank ones dropped, but their letter case is kept. Severities are
// trimmed and capitalised, so " high " becomes 'High', and an empty one stays in the filter as ''.
// With nothing left to filter on, the query holds only the page size.
TEST_F(DefenderRun, StatusAndSeverityFiltersReachTheAPIAsODataText) {
  api.Set(kMachinesPath, "0", Page(MachineJSON("m1", Address("10.0.0.1", "aa:bb:cc:dd:ee:01"))));
  // The peer ignores the filter and returns the same page for each query, so only the request text
  // is judged here.
  api.Set(kVulnerabilitiesPath, "0", Page(Vuln("m1", "CVE-2024-1")));
  struct Case {
    std::string name;
    std::string data;
    std::string_view path;  // the list whose query is compared
    std::string query;
  };
  const std::string top = "%24top=10000";
  for (const Case& c : std::vector<Case>{
           {"no statuses", R"({"type":"host","machineStatus":[]})", kMachinesPath, top},
           {"blank statuses", R"({"type":"host","machineStatus":["  ",""]})", kMachinesPath, top},
           {"two statuses", R"({"type":"host","machineStatus":["onboarded"," canBeOnboarded"]})", kMachinesPath,
            "%24filter=onboardingStatus+eq+%27onboarded%27+or+onboardingStatus+eq+%27canBeOnboarded%27&" + top},
           {"the CVE run's machines", R"({"type":"cve","machineStatus":["unsupported"],"cveSeverity":[]})",
            kMachinesPath, "%24filter=onboardingStatus+eq+%27unsupported%27&" + top},
           {"severities", R"({"type":"cve","cveSeverity":["critical"," high "]})", kVulnerabilitiesPath,
            "%24filter=severity+eq+%27Critical%27+or+severity+eq+%27High%27&" + top},
           {"an empty severity", R"({"type":"cve","cveSeverity":["LOW",""]})", kVulnerabilitiesPath,
            "%24filter=severity+eq+%27Low%27+or+severity+eq+%27%27&" + top},
           {"no severity", R"({"type":"cve","cveSeverity":[]})", kVulnerabilitiesPath, top},
       }) {
    SCOPED_TRACE(c.name);
    // Requests pile up over the cases, so each case compares with the count before its own run.
    // One short page must add exactly one read.
    const size_t before = api.Requests(c.path).size();
    Recorder local;
    Run(Input(c.data, "case-" + c.name), local);
    ASSERT_TRUE(local.errors.empty()) << local.Error();
    auto reads = api.Requests(c.path);
    ASSERT_EQ(reads.size(), before + 1);
    EXPECT_EQ(Query(reads.back().target), c.query);
  }
}

// Calls the builder directly, because the fetch method refuses values outside the options before a
// filter is built. Doubling a quote is how OData keeps it inside a string literal: it's becomes
// 'It''s'. A kind other than "hosts" or "cve" gives an empty filter.
TEST(DefenderFilter, QuotesInsideValuesAreDoubled) {
  InputData in;
  in.MachineStatus = {"onboarded' or 1 eq 1 or 'x"};
  in.InputCVESeverity = {"it's"};
  EXPECT_EQ(buildFilterString("hosts", in), "onboardingStatus+eq+'onboarded'' or 1 eq 1 or ''x'");
  EXPECT_EQ(buildFilterString("cve", in), "severity+eq+'It''s'");
  EXPECT_EQ(buildFilterString("assets", in), "");
}

// The CVE file has one row per machine address, with the ids found for that machine. The machines
// are collected first and the vulnerabilities are matched to them by machine id.
TEST_F(DefenderRun, VulnerabilitiesJoinTheCollectedMachines) {
  // The addresses of m1 are listed in descending order so that the sorted output proves the
  // ordering. The address of m3 has no MAC, so m3 yields no host to join.
  api.Set(
      kMachinesPath, "0",
      Page(MachineJSON("m1", Address("10.0.0.2", "aa:bb:cc:dd:ee:01") + "," + Address("10.0.0.1", "aa:bb:cc:dd:ee:02"),
                       "pc-1") +
           "," + MachineJSON("m2", Address("10.0.0.3", "aa:bb:cc:dd:ee:03")) + "," +
           MachineJSON("m3", Address("10.0.0.4", ""))));
  struct Case {
    std::string name;
    std::string vulns;
    std::string fields;
    std::string file;
  };
  // In the first case m1's ids 2, 1, 1 become "CVE-2024-1,CVE-2024-2" on both of its addresses.
  // Dropped are the ids of m3 (no usable address), m9 (not among the machines) and the empty
  // machine id, as well as m2's record with an empty CVE id. The ip and cve_list columns stay even
  // when no column is picked.
  for (const Case& c : std::vector<Case>{
           {"joined and merged",
            Vuln("m1", "CVE-2024-2") + "," + Vuln("m1", "CVE-2024-1") + "," + Vuln("m1", "CVE-2024-1") + "," +
                Vuln("m2", "CVE-2024-5") + "," + Vuln("m3", "CVE-2024-7") + "," + Vuln("m9", "CVE-2024-9") + "," +
                Vuln("", "CVE-2024-8") + "," + Vuln("m2", ""),
            kCVEFields,
            "#fields\tip\thostname\tos_version\tsource\tuid\tcve_list\n"
            "10.0.0.1\tpc-1\tWindows11 x64\tMicrosoft Defender\tm1\tCVE-2024-1,CVE-2024-2\n"
            "10.0.0.2\tpc-1\tWindows11 x64\tMicrosoft Defender\tm1\tCVE-2024-1,CVE-2024-2\n"
            "10.0.0.3\t-\tWindows11 x64\tMicrosoft Defender\tm2\tCVE-2024-5\n"},
           {"no columns", Vuln("m2", "CVE-2024-5"), "[]", "#fields\tip\tcve_list\n10.0.0.3\tCVE-2024-5\n"},
           {"no vulnerability", "", kCVEFields, "#fields\tip\thostname\tos_version\tsource\tuid\tcve_list\n"},
       }) {
    SCOPED_TRACE(c.name);
    api.Set(kVulnerabilitiesPath, "0", Page(c.vulns));
    testing::LogCapture logs;
    Recorder local;
    Run(Input(util::Sprintf(R"({"type":"cve","cveFields":%s})", c.fields), "case-" + c.name), local);
    ASSERT_TRUE(local.errors.empty()) << local.Error();
    EXPECT_EQ(local.outputs.at(0).CustomFilename, "cve_data.tsv");
    const std::string name = fs::path(local.outputs[0].Filepath).filename().string();
    EXPECT_TRUE(name.starts_with("MicrosoftDefender-") && name.ends_with("-cve_data.tsv")) << name;
    EXPECT_EQ(local.contents.at(0), c.file);
    // An empty vulnerability list is no failure: the run still delivers a file with just the
    // header, and logs this line once.
    EXPECT_EQ(logs.Matching("no CVE data to process").size(), c.vulns.empty() ? 1u : 0u);
  }
  EXPECT_EQ(login.grants(), 3);  // one per run
}

// With the custom region switched on, the typed URL replaces baseURL for both lists, while the
// token request still goes to LoginBase. The tenant is a domain name here, which is accepted just
// like a GUID.
TEST_F(DefenderRun, ACustomRegionTakesBothListsWhileTheTokenComesFromTheLoginEndpoint) {
  custom.Set(kMachinesPath, "0", Page(MachineJSON("m1", Address("10.0.0.1", "aa:bb:cc:dd:ee:01"))));
  custom.Set(kVulnerabilitiesPath, "0", Page(Vuln("m1", "CVE-2024-1")));
  auto in = Input(util::Sprintf(R"({"type":"cve","cveFields":%s})", kCVEFields), "custom");
  in.Connector = Obj(util::Sprintf(R"({"tenantID":"contoso.example","baseURL":%q,"enableCustomRegion":true,)"
                                   R"("customBaseURL":%q})",
                                   api.url(), custom.url()));
  // A login base set without its closing slash still gets one before the tenant.
  resolver.LoginBase = login.url();
  Recorder local;
  Run(in, local);
  ASSERT_TRUE(local.errors.empty()) << local.Error();
  EXPECT_EQ(local.contents.at(0),
            "#fields\tip\thostname\tos_version\tsource\tuid\tcve_list\n"
            "10.0.0.1\t-\tWindows11 x64\tMicrosoft Defender\tm1\tCVE-2024-1\n");
  // baseURL still points at this peer, so an empty request list shows that it was not used.
  EXPECT_TRUE(api.All().empty());
  EXPECT_EQ(custom.Requests(kMachinesPath).size(), 1u);
  EXPECT_EQ(custom.Requests(kVulnerabilitiesPath).size(), 1u);
  ASSERT_EQ(login.requests().size(), 1u);
  EXPECT_EQ(login.requests()[0].target, "/contoso.example/oauth2/v2.0/token");
}

// Each failing run must report exactly one error, deliver no output and remove its temporary file.
// The message names the step that failed.
TEST_F(DefenderRun, FailuresReportTheirStepAndLeaveNoFile) {
  api.Set(kMachinesPath, "0", Page(MachineJSON("m1", Address("10.0.0.1", "aa:bb:cc:dd:ee:01"))));
  api.Set(kVulnerabilitiesPath, "0", {.status = 500, .body = "vulnerability store down"});
  // Long enough (3011 characters) to show that the message quotes the body uncut.
  const std::string long_body = "not found: " + std::string(3000, 'x');
  struct Case {
    std::string name;
    std::string data;
    std::function<void()> setup;
    std::string error;  // the whole message, or its start when `prefix`
    bool prefix;
  };
  // The order of the cases counts, because a setup stays in force for those after it. The 404 set
  // in the second case is what the third one meets while it collects machines, and the fourth
  // replaces it. The last case is accepted by the fetch method and fails only inside the run.
  for (const Case& c : std::vector<Case>{
           {"vulnerabilities refused after the retries", R"({"type":"cve"})", [] {},
            "get vulnerabilities failed: status code 500: vulnerability store down ", false},
           {"machines not found, the whole body quoted", R"({"type":"host"})",
            [&] { api.Set(kMachinesPath, "0", {.status = 404, .body = long_body}); },
            "get hosts failed: status code 404: " + long_body + " ", false},
           {"not found while collecting for the CVE file", R"({"type":"cve"})", [] {},
            "get hosts failed: status code 404: ", true},
           {"a null machine", R"({"type":"host"})",
            [&] { api.Set(kMachinesPath, "0", Page(MachineJSON("m1", "") + ",null")); },
            "nil machines received in batch", false},
           {"an undecodable page", R"({"type":"host"})",
            [&] { api.Set(kMachinesPath, "0", JSON(R"({"value":[{"id":5}]})")); }, "unable to unmarshal hosts: ", true},
           {"credentials refused", R"({"type":"host"})", [&] { login.refuse = true; }, "get hosts failed to get ",
            true},
           {"another enrichment type", R"({"type":"asset"})", [] {}, "invalid enrichment type \"asset\"", false},
       }) {
    SCOPED_TRACE(c.name);
    c.setup();
    Recorder local;
    Run(Input(c.data, "case-" + c.name), local);
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_TRUE(local.outputs.empty());
    if (c.prefix)
      EXPECT_TRUE(local.Error().starts_with(c.error)) << local.Error();
    else
      EXPECT_EQ(local.Error(), c.error);
    EXPECT_EQ(TmpFiles(), 0u);
  }
  // The refused credentials were never sent to the API.
  for (const auto& r : api.All()) EXPECT_TRUE(r.Header("Authorization").starts_with("Bearer tok-"));
}

// The limit covers the whole run, not one request. In the third case the grant and the machine
// list are answered normally and the time runs out on the held vulnerability list.
TEST_F(DefenderRun, TimeLimitEndsARequestInFlight) {
  api.Set(kMachinesPath, "0", Page(MachineJSON("m1", Address("10.0.0.1", "aa:bb:cc:dd:ee:01"))));
  api.Set(kVulnerabilitiesPath, "0", Page(Vuln("m1", "CVE-2024-1")));
  resolver.InputLimit = std::chrono::milliseconds(300);
  struct Case {
    std::string name;
    std::string data;
    std::string_view gated;
  };
  for (const Case& c : std::vector<Case>{
           {"host file", R"({"type":"host"})", kMachinesPath},
           {"collecting machines for the CVE file", R"({"type":"cve"})", kMachinesPath},
           {"paging vulnerabilities", R"({"type":"cve"})", kVulnerabilitiesPath},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::promise<void> never;
    // A held request is answered only after the promise is fulfilled, which happens once Run() is
    // back, so the run can end only by its time limit.
    api.Gate(c.gated, never.get_future().share());
    Recorder local;
    Run(Input(c.data, "case-" + c.name), local);
    never.set_value();
    // An empty path matches no request, so the next case starts without a gate.
    api.Gate("", {});
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_TRUE(local.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << local.Error();
    // The log text is the same in all three cases, also when the vulnerability list was the one
    // held.
    EXPECT_EQ(logs.Matching("context closed deadline exceeded for Microsoft Defender GetHosts").size(), 1u);
    EXPECT_EQ(TmpFiles(), 0u);
  }
}

// These inputs are turned down by the fetch call itself, so no run, token request or API request
// follows.
TEST_F(DefenderRun, SynchronousRefusalsStartNoRun) {
  struct Case {
    std::string name;
    std::string connector;
    std::string data;
    std::string error;
  };
  const std::string region = util::Sprintf(R"("baseURL":%q)", api.url());
  // The tenant is placed between the login base and the token path. One ending in "token?x=" would
  // push the real path into the query string, hence the check for a GUID or domain name. Status,
  // severity and column picks are compared with the options of the form.
  for (const Case& c : std::vector<Case>{
           {"no tenant", "{" + region + "}", R"({"type":"host"})", "tenantID is required"},
           {"a tenant that changes the token path",
            R"({"tenantID":"contoso.example/oauth2/v2.0/token?x=",)" + region + "}", R"({"type":"host"})",
            "tenantID must be a GUID or a domain name"},
           {"a plain-text custom region",
            util::Sprintf(R"({"tenantID":%q,"enableCustomRegion":true,"customBaseURL":"http://api.example.com"})",
                          kTenant),
            R"({"type":"host"})", "the Microsoft Defender API URL must be an https URL"},
           {"a status outside the options", util::Sprintf(R"({"tenantID":%q,%s})", kTenant, region),
            R"({"type":"host","machineStatus":["onboarded' or 1 eq 1 or 'x"]})",
            "machineStatus: \"onboarded' or 1 eq 1 or 'x\" is not one of its options"},
           {"a severity outside the options", util::Sprintf(R"({"tenantID":%q,%s})", kTenant, region),
            R"({"type":"cve","cveSeverity":["urgent"]})", "cveSeverity: \"urgent\" is not one of its options"},
           {"an unknown column", util::Sprintf(R"({"tenantID":%q,%s})", kTenant, region),
            R"({"type":"host","hostFields":["machine_type"]})",
            "hostFields: \"machine_type\" is not one of its options"},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.data, "case-" + c.name);
    in.Connector = Obj(c.connector);
    auto answer = resolver.MsdefenderFetchInput(ui::models::Context::Background(), in);
    ASSERT_FALSE(answer.Err);
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_TRUE(answer.Err.error().Message().starts_with(c.error)) << answer.Err.error().Message();
  }
  // Checked once after all cases, since a single stray request from any of them would show up
  // here.
  EXPECT_TRUE(api.All().empty());
  EXPECT_TRUE(login.requests().empty());
}

TEST(DefenderDescription, TheCustomRegionFormTakesHTTPSHostsOnly) {
  const auto settings = ConfigSettings();
  // Picked by position: the fourth settings form and its first field must stay the custom URL.
  const auto& validators = settings.at(3).Fields.at(0).Validators;
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://api-xy.security.example", true},
                                                                         {"http://api-xy.security.example", false},
                                                                         {"https://api", false}}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ui::validation::applyValidators("customBaseURL", vxjson::JSONValue(url), validators).empty(), ok);
  }
}

TEST(DefenderDescription, MatchesTheGoldenFormAndPassesTheStartUpCheck) {
  ASSERT_TRUE(CheckRegions()) << CheckRegions().error().Message();
  auto d = resolvers::ConnectorMSDefender(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  runs::testsupport::ExpectGoldenDescription(*d, "testdata/connector.json",
                                             "src/connectors/integrations/ms-defender/assets/logo.png");

  // The points the golden form must keep, stated outright.
  EXPECT_EQ(d->ID, "MSDefender-v1");
  EXPECT_EQ(d->Logo.Alt, "Microsoft Defender");
  ASSERT_EQ(d->Config.size(), 4u);
  const auto& options = d->Config[2].Fields.at(0).Options;
  ASSERT_EQ(options.size(), 10u);
  EXPECT_EQ(options[8].Label, "GCC-High");
  EXPECT_EQ(options[9].Label, "DoD");
  // Two labels share one URL, so the stored value alone cannot tell which of them was picked.
  EXPECT_EQ(options[8].Value.Value, options[9].Value.Value);
  EXPECT_EQ(d->Config[2].Fields.at(1).Disabled, true);
  // Records that the loop met the field at all; without it the checks inside would pass unnoticed
  // if "scopes" vanished from the forms.
  bool scopes = false;
  for (const auto& set : d->Auth)
    for (const auto& f : set.Fields)
      if (f.FieldName == "scopes") {
        scopes = true;
        EXPECT_TRUE(f.Hidden);
        EXPECT_EQ(f.DefaultValue.Value.value_or(""), R"(["https://api.securitycenter.microsoft.com/.default"])");
      }
  EXPECT_TRUE(scopes);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::msdefender
