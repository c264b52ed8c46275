// The CrowdStrike input runs end to end: the fetch method, its run on the
// runner, the OAuth2 client-credentials grant and the paged API, against a
// loopback HTTPS peer that speaks the vendor's API.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cstdlib>
#include <fstream>
#include "connectors/integrations/crowdstrike/crowdstrike.h"
#include "connectors/integrations/crowdstrike/resolvers/resolvers.h"
#include "connectors/integrations/crowdstrike/testsupport/falconsim.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/runs/testsupport/runplace.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/base64.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::crowdstrike {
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

using testsupport::HostJSON;
using testsupport::kClientID;
using testsupport::kSecret;
using testsupport::Nic;
using testsupport::PageOf;
using testsupport::Vendor;

// Joins a scratch place for runs with the simulated vendor and a resolver wired to both. The
// RunPlace base is built first, which the vendor needs for its directory, and the vendor comes
// before Prepare, which takes its CA file. Tests set up the vendor's pages, call Fetch, wait on a
// recorder and then look at what was handed over and what the vendor was asked.
class CrowdStrikeRun : public ::testing::Test, protected runs::testsupport::RunPlace {
 protected:
  CrowdStrikeRun() : RunPlace("CrowdStrike"), vendor(dir.path()) {
    Prepare(resolver, vendor.ca());
    resolver.InputLimit = std::chrono::seconds(120);
  }
  // The runner is stopped here and not left to the base, because vendor and resolver are destroyed
  // before the base is, and a run still going would talk to a vendor that no longer exists.
  ~CrowdStrikeRun() override { runner.Shutdown(); }


  // Builds a valid input for file source 42, with data as the stored answers in JSON. The base URL
  // is the vendor's own address plus the path /cs, so requests arrive under /cs. Tests change
  // single fields of the result to reach their case.
  AppConnectorInput Input(const std::string& data) const {
    AppConnectorInput in;
    in.EntityID = "42";
    in.Feature = ui::models::features::Input;
    in.ConnectorID = "crowdstrike-v1";
    in.Connector = Obj(util::Sprintf(
        R"({"shouldOverrideHost":true,"hostOverride":"","basePathOverride":"/cs","baseURL":%q})", vendor.url()));
    in.Auth = Obj(util::Sprintf(R"({"type":"OAUTH2","clientID":%q,"clientSecret":%q,"tokenURL":"/oauth2/token"})",
                                kClientID, kSecret));
    in.Data = Obj(data);
    return in;
  }

  resolvers::FetchAnswer Fetch(const AppConnectorInput& in) {
    return resolver.CrowdstrikeFetchInput(ui::models::Context::Background(), in);
  }

  Vendor vendor;
  resolvers::Resolver resolver;
};

// Asks for the ten optional host columns in a mixed order; the file has them sorted by name after
// ip. The ip column is not listed because it is always written, and naming it in hostFields is
// refused.
const char* kAllHostFields =
    R"({"type":"host","hostFields":["mac","hostname","uid","machine_domain","os_version","status","criticality","cid","desc","source"]})";

// Follows five hosts over three pages, linked by the tokens p2 and p3 and ended by an empty token.
// The hosts are chosen so that some give a row and others do not, which shows the row rules as
// well as the paging.
TEST_F(CrowdStrikeRun, HostsFollowThreePagesWithOneGrantAndHandOverTheFile) {
  vendor.host_pages[""] = PageOf(HostJSON("h1", "a1", "managed", Nic("eth0", "10.0.0.1", "AA-BB-CC-DD-EE-FF")) + "," +
                                     HostJSON("h2", "a2", "Managed", Nic("eth0", "10.0.0.2", "")),
                                 "p2");
  vendor.host_pages["p2"] = PageOf(HostJSON("h3", "a3", "unmanaged", Nic("wlan", "", "00:11:22:33:44:55")) + "," +
                                       HostJSON("h4", "a4", "managed", Nic("eth0", "10.0.0.4", "aabbccddee01"), ""),
                                   "p3");
  vendor.host_pages["p3"] = PageOf(
      HostJSON("h5", "a5", "unsupported", Nic("a", "10.0.0.5", "0a0b0c0d0e0f") + "," + Nic("b", "10.0.0.6", "")), "");

  auto in = Input(kAllHostFields);
  // Stored answers that name the run's identity do not win over the input's.
  in.Data.Set("entityID", vxjson::JSONValue(std::string("999")));
  in.Data.Set("feature", vxjson::JSONValue(std::string("INTEL")));
  in.Data.Set("connectorID", vxjson::JSONValue(std::string("other")));
  auto answer = Fetch(in);
  // Err is true when nothing went wrong, so this asserts that the run was accepted. The outcome of
  // the run itself comes later, through the recorder.
  ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
  EXPECT_TRUE(answer.Ack.Success);
  EXPECT_EQ(answer.Ack.Feature.String(), "INPUT");
  EXPECT_EQ(answer.Ack.EntityID, "42");

  // The run reports from outside this call, so outputs, errors and contents are read only after
  // the wait.
  ASSERT_TRUE(rec.WaitFor());
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].Error->Message();
  ASSERT_EQ(rec.outputs.size(), 1u);
  const AppConnectorOutput& out = rec.outputs[0];
  EXPECT_EQ(out.EntityID, "42");
  EXPECT_EQ(out.Feature.String(), "INPUT");
  EXPECT_EQ(out.CustomFilename, "");
  EXPECT_EQ(fs::path(out.Filepath).parent_path(), tmp());
  EXPECT_TRUE(fs::path(out.Filepath).filename().string().starts_with("crowdstrike-hosts-"));
  // The mask keeps just the permission bits, which must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(fs::status(out.Filepath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Three of the five hosts have a row. h2 has no MAC address and is left out, as is h4. h3 has a
  // MAC but no IP, so its ip is a dash. h5 has two interfaces, and only the one with a MAC counts,
  // giving 10.0.0.5. MACs come out in lower case with colons whatever form they had. The uid is
  // the second argument for the managed h1 (a1) and the first for h3 and h5.
  const std::string golden =
      "#fields\tip\tcid\tcriticality\tdesc\thostname\tmac\tmachine_domain\tos_version\tsource\tstatus\tuid\n"
      "10.0.0.1\tcid-1\tHigh\tExposure Management\thost-h1\taa:bb:cc:dd:ee:ff\tcorp.example\tWindows 11\t"
      "CrowdStrike\tmanaged\ta1\n"
      "-\tcid-1\tHigh\tExposure Management\thost-h3\t00:11:22:33:44:55\tcorp.example\tWindows 11\t"
      "CrowdStrike\tunmanaged\th3\n"
      "10.0.0.5\tcid-1\tHigh\tExposure Management\thost-h5\t0a:0b:0c:0d:0e:0f\tcorp.example\tWindows 11\t"
      "CrowdStrike\tunsupported\th5\n";
  EXPECT_EQ(rec.contents[0], golden);
  fileapi::StringReader golden_reader(golden);
  EXPECT_EQ(out.Sha256, *fileapi::HexSHA256(&golden_reader));

  // The parameters are sorted by name, so after leads from the second page on. %7C is an escaped
  // bar, making the sort hostname|asc. One grant serves all three pages.
  auto pages = vendor.Requests(kHostsPath);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(Query(pages[0].target), "facet=risk_factors&limit=1000&sort=hostname%7Casc");
  EXPECT_EQ(Query(pages[1].target), "after=p2&facet=risk_factors&limit=1000&sort=hostname%7Casc");
  EXPECT_EQ(Query(pages[2].target), "after=p3&facet=risk_factors&limit=1000&sort=hostname%7Casc");
  EXPECT_EQ(vendor.grants(), 1);
  EXPECT_EQ(vendor.Requests("/cs/oauth2/token").size(), 1u);
}

// An inventory without hosts is a success, not an error: the file is handed over with its header
// alone. Without hostFields that header is just ip. The entity type answer becomes the filter
// entity_type:'managed', seen here in its escaped form.
TEST_F(CrowdStrikeRun, HostFilterColumnsAndAnEmptyInventory) {
  vendor.host_pages[""] = PageOf("", "");
  auto answer = Fetch(Input(R"({"type":"host","hostEntityType":"managed"})"));
  ASSERT_TRUE(answer.Err);
  ASSERT_TRUE(rec.WaitFor());
  ASSERT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(rec.contents[0], "#fields\tip\n");
  auto pages = vendor.Requests(kHostsPath);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(Query(pages[0].target),
            "facet=risk_factors&filter=entity_type%3A%27managed%27&limit=1000&sort=hostname%7Casc");
}

// The first page succeeds, so the run has already got a host when the 403 arrives. No part of that
// result may be handed over, and the temporary folder must end up empty.
TEST_F(CrowdStrikeRun, RefusedSecondPageRemovesTheFileAndReportsTheStatus) {
  testing::LogCapture logs;
  vendor.host_pages[""] = PageOf(HostJSON("h1", "a1", "managed", Nic("eth0", "10.0.0.1", "aabbccddeeff")), "p2");
  vendor.host_pages["p2"] = {.status = 403, .body = R"({"errors":[{"code":403,"message":"access denied"}]})"};
  ASSERT_TRUE(Fetch(Input(kAllHostFields)).Err);
  ASSERT_TRUE(rec.WaitFor());
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_TRUE(rec.outputs.empty());
  const std::string text = rec.errors[0].Error->Message();
  EXPECT_NE(text.find("403 Forbidden"), std::string::npos) << text;
  EXPECT_EQ(rec.errors[0].EntityID, "42");
  EXPECT_EQ(TmpFiles(), 0u);
  EXPECT_EQ(logs.Matching("error encountered during CrowdStrike fetch input: ").size(), 1u);
  // Neither the secret nor the token reaches a log or the error.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-1"), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("tok-1"), std::string::npos);
}

// The client repeats a page after a 5xx reply, with its back-off, up to the
// input's retries; 429 and the other statuses reach the run at once, and the
// connector retries nothing itself.
TEST_F(CrowdStrikeRun, ThrottlingAndOutageStormsOnAPage) {
  std::mutex waits_mu;
  std::vector<std::chrono::nanoseconds> waits;
  // Stands in for the client's back-off: it notes the length asked for and returns at once, so the
  // storms take no real time. It is called from the run, hence the mutex.
  resolver.Client.sleeper = [&](const ui::models::Context&, ui::models::Clock::duration d) {
    std::lock_guard g(waits_mu);
    waits.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    return true;
  };
  // Each reply carries Retry-After: 1, yet the first wait is expected between 500 and 550 ms, so
  // the header does not set the back-off.
  auto reply = [](int status) {
    return HttpResponse{.status = status,
                        .headers = {{"Retry-After", "1"}},
                        .body = util::Sprintf(R"({"errors":[{"code":%d,"message":"slow down"}]})", status)};
  };
  struct Case {
    std::string name;
    int64_t max_retries;
    std::vector<int> storm;  // replies to the second page before the page itself
    size_t page2_requests;
    size_t waits;
    std::string error;  // empty: the run succeeds
  };
  // With three retries a page gets at most four requests. The storm 503, 500, 502 uses three and
  // the fourth brings the page, with three waits between them. Five 503s use up all four requests
  // and the run fails. A 429 ends the run on the first request without a wait, as does a 500 when
  // no retries are asked.
  for (const Case& c : std::vector<Case>{
           {"5xx storm within the retries", 3, {503, 500, 502}, 4, 3, ""},
           {"5xx storm longer than the retries", 3, {503, 503, 503, 503, 503}, 4, 3, "503 Service Unavailable"},
           {"429 is not retried", 3, {429, 429}, 1, 0, "429 Too Many Requests"},
           {"no retries asked", 0, {500}, 1, 0, "500 Internal Server Error"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Recorder local;
    resolver.Base.DataProcessor = &local;
    {
      std::lock_guard g(waits_mu);
      waits.clear();
    }
    {
      // The vendor answers from its own side, so its tables are changed under its lock. The storm
      // is cleared first because a case may leave replies unused: five 503s meet four requests,
      // and one stays behind.
      std::lock_guard g(vendor.mu);
      vendor.host_pages[""] = PageOf(HostJSON("h1", "a1", "managed", Nic("eth0", "10.0.0.1", "aabbccddeeff")), "p2");
      vendor.host_pages["p2"] = PageOf(HostJSON("h2", "a2", "managed", Nic("eth0", "10.0.0.2", "aabbccddee02")), "");
      vendor.host_storms["p2"].clear();
      for (int status : c.storm) vendor.host_storms["p2"].push_back(reply(status));
    }
    // The vendor keeps counting across the cases, so each case measures from here. For the first
    // storm the total grows by one request for the first page and four for the second.
    const size_t before = vendor.Requests(kHostsPath).size();
    const int grants_before = vendor.grants();
    auto in = Input(kAllHostFields);
    in.EntityID = "case-" + c.name;
    ui::models::ClientConfigInput client;
    client.MaxRetries = c.max_retries;
    in.ClientConfig = client;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());

    auto pages = vendor.Requests(kHostsPath);
    ASSERT_EQ(pages.size(), before + 1 + c.page2_requests);
    for (size_t i = before + 1; i < pages.size(); ++i) EXPECT_TRUE(Query(pages[i].target).starts_with("after=p2&"));
    EXPECT_EQ(vendor.grants(), grants_before + 1);
    {
      std::lock_guard g(waits_mu);
      ASSERT_EQ(waits.size(), c.waits);
      // 0.5 s doubling per try, with at most 10 % jitter.
      for (size_t i = 0; i < waits.size(); ++i) {
        // The lower bounds are 500, 1000 and 2000 ms for the three waits, the upper ones 550, 1100
        // and 2200 ms. Multiplying by 11 before dividing by 10 keeps the integer arithmetic exact.
        const auto base = std::chrono::milliseconds(500) * (1 << i);
        EXPECT_GE(waits[i], base);
        EXPECT_LE(waits[i], base * 11 / 10);
      }
    }
    if (c.error.empty()) {
      ASSERT_TRUE(local.errors.empty()) << local.errors[0].Error->Message();
      ASSERT_EQ(local.outputs.size(), 1u);
      // The uid is the last column, so a2 before a line end proves that the host of the stormy
      // second page reached the file.
      EXPECT_NE(local.contents[0].find("\ta2\n"), std::string::npos) << local.contents[0];
      fs::remove(local.outputs[0].Filepath);  // the server's part once it has taken the file over
    } else {
      EXPECT_TRUE(local.outputs.empty());
      ASSERT_EQ(local.errors.size(), 1u);
      const std::string text = local.errors[0].Error->Message();
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
      EXPECT_EQ(logs.Matching("error encountered during CrowdStrike fetch input: ").size(), 1u);
      EXPECT_EQ(TmpFiles(), 0u);
    }
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
    }
    // The recorder and the log capture belong to this pass of the loop, so the run must have left
    // the runner before they go out of scope.
    ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("crowdstrike-v1", in.EntityID)); }));
  }
}

// Both failures happen after the fetch was accepted, since credentials and destination addresses
// are tested only when the run connects. They therefore arrive at the recorder and not in the
// answer.
TEST_F(CrowdStrikeRun, RefusedCredentialsAndGuardedDestinationsFailTheRun) {
  struct Case {
    std::string name;
    bool allow_loopback;
    std::string client_id;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{
           {"token refused", true, "wrong", "401"},
           {"loopback refused", false, kClientID, "destination address 127.0.0.1 is not allowed"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Recorder local;
    resolver.Base.DataProcessor = &local;
    // Queue allows loopback if either this switch or the one in Base is set, so the second case
    // also relies on Base leaving it off.
    resolver.Client.guard_allow_loopback = c.allow_loopback;
    vendor.host_pages[""] = PageOf("", "");
    auto in = Input(R"({"type":"host"})");
    // A file source of its own per case: the run before may still be
    // leaving the runner after its hand-over.
    in.EntityID = "case-" + c.name;
    in.Auth.Set("clientID", vxjson::JSONValue(c.client_id));
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    ASSERT_EQ(local.errors.size(), 1u);
    const std::string text = local.errors[0].Error->Message();
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(TmpFiles(), 0u);
  }
}

TEST_F(CrowdStrikeRun, TimeLimitEndsAHangingRun) {
  testing::LogCapture logs;
  std::promise<void> never;
  // The gate holds back the vendor's replies until the promise is kept, so the run can end only by
  // its 300 ms limit.
  vendor.gate = never.get_future().share();
  resolver.InputLimit = std::chrono::milliseconds(300);
  vendor.host_pages[""] = PageOf("", "");
  ASSERT_TRUE(Fetch(Input(R"({"type":"host"})")).Err);
  ASSERT_TRUE(rec.WaitFor());
  // Released only after the error has arrived, so the reply cannot win the race; it must still
  // happen, or the vendor would stay blocked at teardown.
  never.set_value();
  ASSERT_EQ(rec.errors.size(), 1u);
  // Is looks for the deadline error within the reported one, so the text around it may change
  // freely.
  EXPECT_TRUE(rec.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << rec.errors[0].Error->Message();
  EXPECT_EQ(logs.Matching("context closed deadline exceeded for CrowdStrike GetHosts").size(), 1u);
  EXPECT_EQ(TmpFiles(), 0u);
}

// The gate keeps the first run open while the second fetch comes in, which makes the refusal
// certain and not a matter of timing. Runs are told apart by connector and entity together, so
// source 43 may start beside 42.
TEST_F(CrowdStrikeRun, OneRunPerFileSource) {
  std::promise<void> release;
  vendor.gate = release.get_future().share();
  vendor.host_pages[""] = PageOf("", "");
  ASSERT_TRUE(Fetch(Input(R"({"type":"host"})")).Err);
  auto second = Fetch(Input(R"({"type":"host"})"));
  EXPECT_FALSE(second.Err);
  EXPECT_FALSE(second.Ack.Success);
  EXPECT_EQ(second.Ack.Message.value_or(""), "a run for this file source is already in progress");
  // Another file source of the same connector is not held up.
  auto other = Input(R"({"type":"host"})");
  other.EntityID = "43";
  EXPECT_TRUE(Fetch(other).Err);
  release.set_value();
  // The count is a running total of hand-overs: two for sources 42 and 43 here, and three once 42
  // has run again.
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.outputs.size(), 2u);
  EXPECT_TRUE(rec.errors.empty());
  // Once the run has ended the file source can run again.
  ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("crowdstrike-v1", "42")); }));
  EXPECT_TRUE(Fetch(Input(R"({"type":"host"})")).Err);
  ASSERT_TRUE(rec.WaitFor(3));
}

// Faults in the stored answers or settings must show in the answer itself. The first three cases
// fail on their data before the connector settings are looked at; the last has good data and fails
// on its base URL.
TEST_F(CrowdStrikeRun, SynchronousRefusalsStartNoRun) {
  struct Case {
    std::string name, data, connector, expect;
  };
  const std::string good_connector =
      util::Sprintf(R"({"shouldOverrideHost":true,"basePathOverride":"/cs","baseURL":%q})", vendor.url());
  for (const Case& c : std::vector<Case>{
           {"undecodable", R"({"type":7})", good_connector, "extracting crowdstrike.InputData data: "},
           {"unknown status", R"({"type":"cve","cveStatus":["open","bogus"]})", good_connector, "\"bogus\""},
           {"unknown column", R"({"type":"host","hostFields":["ip"]})", good_connector, "hostFields"},
           {"plain http host", R"({"type":"host"})",
            R"({"shouldOverrideHost":true,"hostOverride":"http://127.0.0.1:1","basePathOverride":""})", "https"},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.data);
    in.Connector = Obj(c.connector);
    auto answer = Fetch(in);
    ASSERT_FALSE(answer.Err);
    EXPECT_NE(answer.Err.error().Message().find(c.expect), std::string::npos) << answer.Err.error().Message();
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_EQ(answer.Ack.Feature.String(), "INPUT");
  }
  // Stopping the runner first means that no run started by mistake could still report after the
  // checks below. The destructor calls Shutdown again, so it has to bear a second call.
  runner.Shutdown();
  EXPECT_TRUE(rec.outputs.empty());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(vendor.requests().empty());
}

TEST_F(CrowdStrikeRun, SkippedCertificateCheckIsWarnedOncePerRun) {
  testing::LogCapture logs;
  vendor.host_pages[""] = PageOf("", "");
  // Without the vendor's CA file its certificate could not be verified, so the output below shows
  // that SslSkipVerify took effect.
  resolver.Client.ca_file.clear();
  auto in = Input(R"({"type":"host"})");
  ui::models::ClientConfigInput client;
  client.SslSkipVerify = true;
  in.ClientConfig = client;
  ASSERT_TRUE(Fetch(in).Err);
  ASSERT_TRUE(rec.WaitFor());
  EXPECT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(logs.Matching("CrowdStrike connector run for file source 42 does not verify").size(), 1u);
}

// The type is matched by case, and the fetch accepts an unknown one: Host with a capital passes
// the early checks and is refused inside the run, before a grant or page is requested.
TEST_F(CrowdStrikeRun, UnknownEnrichmentTypeWritesNoFile) {
  ASSERT_TRUE(Fetch(Input(R"({"type":"Host"})")).Err);
  ASSERT_TRUE(rec.WaitFor());
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].Error->Message(), "invalid enrichment type \"Host\"");
  EXPECT_EQ(TmpFiles(), 0u);
  EXPECT_TRUE(vendor.requests().empty());
}

TEST_F(CrowdStrikeRun, VulnerabilitiesJoinTheManagedHostMap) {
  // a1 has two addresses; a2 has no interface with a MAC address.
  vendor.host_pages[""] =
      PageOf(HostJSON("h1", "a1", "managed",
                      Nic("e0", "10.0.0.2", "aabbccddee01") + "," + Nic("e1", "10.0.0.1", "aabbccddee02")) +
                 "," + HostJSON("h2", "a2", "managed", Nic("e0", "10.0.0.9", "")),
             "");
  // The aid and the CVE are each passed twice, first for the record's id and then for the fields
  // the join uses, so the argument order has to follow the placeholders.
  auto vuln = [](const std::string& aid, const std::string& cve) {
    return util::Sprintf(R"({"id":"v-%s-%s","aid":%q,"cid":"cid-1","status":"open","local_ip":"192.0.2.1",)"
                         R"("cve":{"id":%q,"base_score":9.8,"severity":"CRITICAL","references":["x"]},)"
                         R"("host_info":{"hostname":"web","local_ip":"192.0.2.1","machine_domain":"corp",)"
                         R"("os_version":"Win","asset_criticality":"High","platform":"Windows"}})",
                         aid, cve, aid, cve);
  };
  const std::string all_fields =
      R"("cveFields":["hostname","uid","cid","criticality","machine_domain","os_version","source"])";
  const std::string all_header =
      "#fields\tip\tcid\tcriticality\thostname\tmachine_domain\tos_version\tsource\tuid\tcve_list\n";
  struct Case {
    std::string name;
    std::string page1, page2;  // vulnerability resources of the two pages
    std::string fields;        // the "cveFields" answer
    std::string file;
    bool no_data_warning;
  };
  // In the first case a1 gets one row per address, sorted, although its interfaces are listed the
  // other way round. CVE-2024-2 is on both pages but appears once, and the list is sorted too. a2
  // has no MAC and a7 no host record, so their vulnerabilities are dropped. If nothing is left,
  // the header is still written and a warning logged.
  for (const Case& c : std::vector<Case>{
           {"two addresses, two CVEs, a host outside the map", vuln("a1", "CVE-2024-2") + "," + vuln("a2", "CVE-2024-9"),
            vuln("a1", "CVE-2024-1") + "," + vuln("a1", "CVE-2024-2"), all_fields,
            all_header + "10.0.0.1\tcid-1\tHigh\tweb\tcorp\tWin\tCrowdStrike\ta1\tCVE-2024-1,CVE-2024-2\n"
                         "10.0.0.2\tcid-1\tHigh\tweb\tcorp\tWin\tCrowdStrike\ta1\tCVE-2024-1,CVE-2024-2\n",
            false},
           {"no vulnerability matches", "", "", all_fields, all_header, true},
           {"only vulnerabilities of hosts outside the map", vuln("a2", "CVE-2024-9"), vuln("a7", "CVE-2024-8"),
            all_fields, all_header, true},
           {"cveFields empty", vuln("a1", "CVE-2024-2"), vuln("a1", "CVE-2024-1"), R"("cveFields":[])",
            "#fields\tip\tcve_list\n10.0.0.1\tCVE-2024-1,CVE-2024-2\n10.0.0.2\tCVE-2024-1,CVE-2024-2\n", false},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Recorder local;
    resolver.Base.DataProcessor = &local;
    {
      std::lock_guard g(vendor.mu);
      // Page one points to v2 even when it holds no records, so the run must go on after an empty
      // page; this is why two vulnerability requests are expected in every case.
      vendor.vuln_pages[""] = PageOf(c.page1, "v2");
      vendor.vuln_pages["v2"] = PageOf(c.page2, "");
    }
    const size_t hosts_before = vendor.Requests(kHostsPath).size(), vulns_before = vendor.Requests(kVulnsPath).size();
    const int grants_before = vendor.grants();
    auto in = Input(R"({"type":"cve","cveStatus":["open"],"cveSeverity":["critical","high"],)" + c.fields + "}");
    in.EntityID = "case-" + c.name;
    ASSERT_TRUE(Fetch(in).Err);
    ASSERT_TRUE(local.WaitFor());
    ASSERT_TRUE(local.errors.empty()) << local.errors[0].Error->Message();
    ASSERT_EQ(local.outputs.size(), 1u);
    EXPECT_TRUE(fs::path(local.outputs[0].Filepath).filename().string().starts_with("crowdstrike-vulns-"));
    EXPECT_EQ(local.contents[0], c.file);
    EXPECT_EQ(logs.Matching("no CVE data to process").size(), c.no_data_warning ? 1u : 0u);

    auto hosts = vendor.Requests(kHostsPath);
    ASSERT_EQ(hosts.size(), hosts_before + 1);
    // The map asks for managed hosts alone and without the risk_factors facet that host runs
    // request.
    EXPECT_EQ(Query(hosts.back().target), "filter=entity_type%3A%27managed%27&limit=1000&sort=hostname%7Casc");
    auto vulns = vendor.Requests(kVulnsPath);
    ASSERT_EQ(vulns.size(), vulns_before + 2);
    // Severities go out in upper case although the answers hold them in lower case. A single
    // status is written as a plain value, two severities as a bracketed list, and + joins the two
    // conditions.
    EXPECT_EQ(Query(vulns[vulns_before].target),
              "facet=cve&facet=host_info&filter=" +
                  util::QueryEscape("status:'open'+cve.severity:['CRITICAL','HIGH']") +
                  "&limit=1000&sort=updated_timestamp%7Casc");
    EXPECT_EQ(vendor.grants(), grants_before + 1);
    ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("crowdstrike-v1", in.EntityID)); }));
  }
}

// Without the map no vulnerability could be given an address, so its failure ends the run at once.
// The prefix checked here shows the wrapping order: the CVE step outside, the host mapping inside.
TEST_F(CrowdStrikeRun, HostMapFailureEndsTheCVERunBeforeAnyVulnerabilityRequest) {
  vendor.host_pages[""] = {.status = 500, .body = "boom"};
  ASSERT_TRUE(Fetch(Input(R"({"type":"cve"})")).Err);
  ASSERT_TRUE(rec.WaitFor());
  ASSERT_EQ(rec.errors.size(), 1u);
  const std::string text = rec.errors[0].Error->Message();
  EXPECT_TRUE(
      text.starts_with("error getting host map for cve vulnerabilities in CrowdStrike connector: "
                       "error occurred during CrowdStrike GetHostMapping: "))
      << text;
  EXPECT_TRUE(vendor.Requests(kVulnsPath).empty());
  EXPECT_EQ(TmpFiles(), 0u);
}

// Compares the whole description with a stored form and then repeats the main points by hand, so
// that regenerating the stored form cannot change them unnoticed.
TEST(CrowdStrikeDescription, MatchesTheGoldenForm) {
  auto d = resolvers::ConnectorCrowdStrike(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  runs::testsupport::ExpectGoldenDescription(*d, "testdata/connector.json",
                                             "src/connectors/integrations/crowdstrike/assets/logo.png");

  // The points the golden form must keep, stated outright.
  EXPECT_EQ(d->ID, "crowdstrike-v1");
  EXPECT_EQ(d->Logo.Alt, "CrowdStrike");
  ASSERT_EQ(d->Config.size(), 4u);
  std::vector<std::string> regions;
  for (const auto& o : d->Config[1].Fields.at(0).Options) regions.push_back(o.Label);
  EXPECT_EQ(regions, (std::vector<std::string>{"US1", "US2", "EU1", "USGOV1", "USGOV2"}));
  ASSERT_EQ(d->Capabilities.size(), 2u);
  const auto& intel = d->Capabilities[1];
  EXPECT_EQ(intel.Feature.String(), "INTEL");
  EXPECT_EQ(intel.Fetch, "crowdstrikeFetchIntel");
  // Field sets are read by position and the counts are exact, so adding or moving a field or an
  // option in the intel form means changing these lines too.
  ASSERT_EQ(intel.FieldSets.size(), 5u);
  const auto& days = intel.FieldSets[0].Fields.at(0);
  EXPECT_EQ(days.FieldName, "publishedDays");
  EXPECT_TRUE(days.Required);
  EXPECT_EQ(days.DefaultValue.Value.value_or(""), "30");
  EXPECT_EQ(days.Validators.size(), 1u);
  EXPECT_EQ(intel.FieldSets[2].Fields.at(2).Options.size(), 222u);
  const auto& types = intel.FieldSets[3].Fields;
  ASSERT_EQ(types.size(), 33u);
  for (const auto& f : types) {
    if (f.FieldName == "hash_sha256") {
      EXPECT_EQ(f.DefaultValue.Value.value_or(""), "false");
    }
    if (f.FieldName == "https_confidence" || f.FieldName == "https_do_notice") {
      EXPECT_TRUE(f.Hidden) << f.FieldName;
    }
  }
  const auto& sets = d->Capabilities[0].FieldSets;
  ASSERT_EQ(sets.size(), 5u);
  EXPECT_EQ(sets[0].Fields.at(0).DefaultValue.Value.value_or(""), "cve");
  // Defaults of multiple-choice fields are held as the text of a JSON array, hence the comparison
  // with a string.
  EXPECT_EQ(sets[2].Fields.at(0).DefaultValue.Value.value_or(""), R"(["open","reopen"])");
  EXPECT_EQ(sets[2].Fields.at(1).DefaultValue.Value.value_or(""), R"(["critical","high"])");
  // Records that the token field was found at all; without it the checks inside the loop would
  // pass for a form that has lost the field.
  bool token_url = false;
  for (const auto& set : d->Auth) {
    EXPECT_EQ(set.Label, "");
    EXPECT_FALSE(set.Description.has_value());
    for (const auto& f : set.Fields)
      if (f.FieldName == "tokenURL") {
        token_url = true;
        EXPECT_TRUE(f.Hidden);
        EXPECT_EQ(f.DefaultValue.Value.value_or(""), "/oauth2/token");
      }
  }
  EXPECT_TRUE(token_url);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::crowdstrike
