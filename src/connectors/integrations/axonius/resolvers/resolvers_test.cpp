// The Axonius input runs end to end: the fetch method and its checks, the run
// on the runner, the token and key headers and the paged device query,
// against a loopback HTTPS peer that speaks the vendor's API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/axonius/axonius.h"
#include "connectors/integrations/axonius/resolvers/resolvers.h"
#include "connectors/integrations/axonius/testsupport/axoniussim.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/runs/testsupport/runplace.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::axonius {
namespace {

namespace fs = std::filesystem;
using runs::testsupport::Obj;
using runs::testsupport::Path;
using runs::testsupport::Recorder;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;

using testsupport::CVE;
using testsupport::Device;
using testsupport::kKey;
using testsupport::kSecret;
using testsupport::Nic;
using testsupport::PageOf;
using testsupport::Vendor;

// Runs the real resolver and runner against a simulated vendor over HTTPS. RunPlace, the base
// class, supplies the directory and the runner; a test sets the vendor's pages, calls Run with an
// Input and then checks what the recorder and the vendor have seen.
class AxoniusRun : public ::testing::Test, protected runs::testsupport::RunPlace {
 protected:
  // The base class is built before the members, so dir already exists when the vendor asks for its
  // path. Prepare then gives the resolver the vendor's CA, without which the client would not
  // accept the loopback peer's certificate.
  AxoniusRun() : RunPlace("Axonius"), vendor(dir.path()) {
    Prepare(resolver, vendor.ca());
    // Long enough that a slow machine does not hit it; the test of the time limit sets its own.
    resolver.InputLimit = std::chrono::seconds(120);
  }
  // The runner is stopped in the destructor's body, before the members are destroyed, since a run
  // still going would use the vendor and a recorder.
  ~AxoniusRun() override { runner.Shutdown(); }


  // A complete, valid fetch input around the given data. The path put after the vendor's address
  // checks that only scheme and host are kept: the requests must still arrive at
  // /api/v2/assets/devices.
  AppConnectorInput Input(const std::string& data) const {
    AppConnectorInput in;
    in.EntityID = "7";
    in.Feature = ui::models::features::Input;
    in.ConnectorID = "axonius-v1";
    in.Connector = Obj(util::Sprintf(R"({"axoniusURL":%q})", vendor.url() + "/ignored/path"));
    in.Auth = Obj(util::Sprintf(
        R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"api-secret","authTokenScheme":"","apiKey":%q})", kSecret,
        kKey));
    in.Data = Obj(data);
    return in;
  }

  // One run on a file source of its own, waited for.
  Recorder& Run(const AppConnectorInput& in) {
    // The recorders are held by pointer, so the reference returned for one run stays valid when a
    // later run makes the vector grow.
    auto& local = recorders.emplace_back(std::make_unique<Recorder>());
    // Has to be set before the fetch, because the run fields are made from Base while the fetch is
    // being accepted.
    resolver.Base.DataProcessor = local.get();
    auto answer = resolver.AxoniusFetchInput(ui::models::Context::Background(), in);
    // Err is a status that is true on success, so this expects the fetch to have been accepted.
    EXPECT_TRUE(answer.Err) << answer.Err.error().Message();
    EXPECT_TRUE(local->WaitFor());
    // The result can reach the recorder before the run has ended. Waiting until the runner has let
    // go of the run's key means that checks of logs and leftover files see the finished state.
    EXPECT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("axonius-v1", in.EntityID)); }));
    return *local;
  }

  Vendor vendor;
  resolvers::Resolver resolver;
  std::vector<std::unique_ptr<Recorder>> recorders;
};

const char* kAllHostFields =
    R"({"type":"host","savedQueryID":"65f1c0a2b3d4e5f60718293a","hostFields":["mac","hostname","uid",)"
    R"("machine_domain","os_version","status","criticality","cid","desc","source"]})";

// The vendor serves five devices on two pages, and five rows must come out: three for ax-1, one
// for ax-2, one for ax-4, and none for the device without an id or for ax-3. The selection lists
// its columns in form order, while the file must have them in its own order.
TEST_F(AxoniusRun, HostsFollowNextPageWithExactBodiesAndBothKeys) {
  testing::LogCapture logs;
  // Pages are keyed by the next_page token that asks for them. The first request carries no token,
  // and its reply names tok-2 as the next page.
  vendor.pages[""] = PageOf(
      // Two interfaces share 10.0.0.2: one row, with the first MAC.
      Device("ax-1", R"(["web-01","web-alias"])",
             Nic(R"("10.0.0.1","10.0.0.2")", "AA-BB-CC-DD-EE-01") + "," + Nic(R"("10.0.0.2","10.0.0.3")", "aabbccddee02")) +
          "," +
          // A number as host name gives "-"; an interface without a MAC is skipped.
          Device("ax-2", "42", Nic(R"("10.0.1.1")", "") + "," + Nic(R"("10.0.1.2")", "00:11:22:33:44:55")) + "," +
          // No id, and no interfaces: both skipped.
          Device("", R"("ghost")", Nic(R"("10.9.9.9")", "aabbccddeeff")) + "," + Device("ax-3", R"("bare")", ""),
      "tok-2");
  // Tabs and line breaks in vendor values cannot split a row.
  vendor.pages["tok-2"] =
      PageOf(Device("ax-4", R"("db\t01\nprimary")", Nic(R"("10.0.2.1")", "not\ta-mac")), "");

  auto& out = Run(Input(kAllHostFields));
  ASSERT_TRUE(out.errors.empty()) << out.Error();
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].EntityID, "7");
  EXPECT_EQ(out.outputs[0].CustomFilename, "");
  EXPECT_EQ(fs::path(out.outputs[0].Filepath).parent_path(), tmp());
  EXPECT_TRUE(fs::path(out.outputs[0].Filepath).filename().string().starts_with("axonius-hosts-"));
  const std::string tail = "\tcid-1\tHigh\tLaptop\t";
  // After ip the columns stand in alphabetical order, whatever the order of the selection. The
  // first of several host names is used, so web-alias does not appear. In the last row the host
  // name's tab has become a space and its line break a comma, while the tab in the MAC is written
  // as \x09; either way the row keeps its eleven columns.
  const std::string golden =
      "#fields\tip\tcid\tcriticality\tdesc\thostname\tmac\tmachine_domain\tos_version\tsource\tstatus\tuid\n"
      "10.0.0.1" + tail + "web-01\taa:bb:cc:dd:ee:01\tcorp.example\tWindows 11\tAxonius\tactive\tax-1\n"
      "10.0.0.2" + tail + "web-01\taa:bb:cc:dd:ee:01\tcorp.example\tWindows 11\tAxonius\tactive\tax-1\n"
      "10.0.0.3" + tail + "web-01\taa:bb:cc:dd:ee:02\tcorp.example\tWindows 11\tAxonius\tactive\tax-1\n"
      "10.0.1.2" + tail + "-\t00:11:22:33:44:55\tcorp.example\tWindows 11\tAxonius\tactive\tax-2\n"
      "10.0.2.1" + tail + "db 01,primary\tnot\\x09a-mac\tcorp.example\tWindows 11\tAxonius\tactive\tax-4\n";
  EXPECT_EQ(out.contents[0], golden);
  // The digest is computed from the expected text and not from the file, so it checks that the
  // reported hash belongs to exactly these bytes.
  fileapi::StringReader golden_reader(golden);
  EXPECT_EQ(out.outputs[0].Sha256, *fileapi::HexSHA256(&golden_reader));

  auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v2/assets/devices");
  // The page has no offset because zero values are left out, and its limit is kPageLimit. The
  // second body differs only by next_page: the token moves the query on, and no offset is counted
  // up.
  EXPECT_EQ(requests[0].body,
            R"({"include_metadata":true,"saved_query_id":"65f1c0a2b3d4e5f60718293a","page":{"limit":1000},)"
            R"("include_details":true,"use_cache_entry":true})");
  EXPECT_EQ(requests[1].body,
            R"({"include_metadata":true,"saved_query_id":"65f1c0a2b3d4e5f60718293a","page":{"limit":1000},)"
            R"("next_page":"tok-2","include_details":true,"use_cache_entry":true})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("api-secret"), kSecret);
    EXPECT_EQ(r.Header("api-key"), kKey);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // The 9 in this line is neither the number of devices served, which is five, nor the number of
  // rows written, also five.
  EXPECT_EQ(logs.Matching("Completed fetching all 9 assets").size(), 1u);
  // With no id to show, the log names the device by its host name.
  EXPECT_EQ(logs.Matching("skipping asset \"ghost\" due to no internal_axon_id").size(), 1u);
  EXPECT_EQ(logs.Matching("skipping asset \"ax-2\" network interface due to missing mac address or ips").size(), 1u);
  // The secret and the key travel in the headers of both requests, so the whole log is searched to
  // make sure that neither is written there.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

// Each case serves a single page and compares the whole file, which covers the header for a given
// selection as well as the merging, order and omission of rows.
TEST_F(AxoniusRun, HostAndCVEFilesOfOnePage) {
  // Given to two devices in the merge case, so that their rows meet at 10.0.0.5.
  const std::string shared = Nic(R"("10.0.0.5")", "aabbccddee05");
  struct Case {
    std::string name, data, assets, file, prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"no devices: header only", R"({"type":"host","savedQueryID":"q"})", "", "#fields\tip\n",
            "axonius-hosts-"},
           {"empty host selection: one row per address", R"({"type":"host","savedQueryID":"q","hostFields":[]})",
            Device("ax-1", R"("a")", Nic(R"("10.0.0.2","","10.0.0.1")", "aabbccddee01")),
            "#fields\tip\n10.0.0.2\n10.0.0.1\n", "axonius-hosts-"},
           {"two devices of one address and equal values merge",
            R"({"type":"cve","savedQueryID":"q","cveFields":["hostname","cid","source"]})",
            Device("ax-1", R"("web")", shared, "[" + CVE("CVE-2024-2") + "," + CVE("CVE-2024-1") + "]") + "," +
                Device("ax-2", R"("web")", shared, "[" + CVE("CVE-2024-3") + "," + CVE("CVE-2024-2") + "]"),
            "#fields\tip\tcid\thostname\tsource\tcve_list\n"
            "10.0.0.5\tcid-1\tweb\tAxonius\tCVE-2024-1,CVE-2024-2,CVE-2024-3\n",
            "axonius-vulns-"},
           {"one CVE twice on two addresses; devices without CVEs or usable interfaces give nothing",
            R"({"type":"cve","savedQueryID":"q","cveFields":["uid"]})",
            Device("ax-1", R"("a")", Nic(R"("10.0.0.9","10.0.0.10")", "aabbccddee01"),
                   "[" + CVE("CVE-2024-7") + "," + CVE("CVE-2024-7") + "," + CVE("") + "]") +
                "," + Device("ax-2", R"("b")", Nic(R"("10.0.0.3")", "aabbccddee03")) + "," +
                Device("ax-3", R"("c")", Nic(R"("10.0.0.4")", ""), "[" + CVE("CVE-2024-8") + "]"),
            "#fields\tip\tuid\tcve_list\n10.0.0.9\tax-1\tCVE-2024-7\n10.0.0.10\tax-1\tCVE-2024-7\n",
            "axonius-vulns-"},
           {"no CVE rows: header only", R"({"type":"cve","savedQueryID":"q"})",
            Device("ax-2", R"("b")", Nic(R"("10.0.0.3")", "aabbccddee03")), "#fields\tip\tcve_list\n",
            "axonius-vulns-"},
       }) {
    SCOPED_TRACE(c.name);
    {
      // The vendor answers on threads of its own, so its pages are changed under its lock.
      std::lock_guard g(vendor.mu);
      vendor.pages[""] = PageOf(c.assets, "");
    }
    auto in = Input(c.data);
    // The runner tells runs apart by connector and entity, so each case gets an entity of its own.
    in.EntityID = "case-" + c.name;
    auto& out = Run(in);
    ASSERT_TRUE(out.errors.empty()) << out.Error();
    ASSERT_EQ(out.outputs.size(), 1u);
    EXPECT_EQ(out.contents[0], c.file);
    EXPECT_TRUE(fs::path(out.outputs[0].Filepath).filename().string().starts_with(c.prefix));
    fs::remove(out.outputs[0].Filepath);  // the server's part once it has taken the file over
  }
}

// A reply is read up to the cap and no further; every 2xx status is a page.
TEST_F(AxoniusRun, ReplySizeCapAndStatusRange) {
  const std::string empty = R"({"assets":[],"meta":{"next_page":""}})";
  // Pads the empty page with spaces, which JSON permits after the value, so the size changes but
  // not the meaning. n must not be smaller than the page itself, as the unsigned subtraction would
  // wrap round.
  auto sized = [&](size_t n) { return empty + std::string(n - empty.size(), ' '); };
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string error;  // empty: the file is handed over
  };
  // The cap is 10485760 bytes: a reply of exactly that size is read, and one more space makes it
  // fail for its size although the JSON is valid. 299 and 300 mark the upper end of the accepted
  // statuses. The last two cases show that one value of the wrong type fails the whole reply and
  // does not just lose its device.
  for (const Case& c : std::vector<Case>{
           {"exactly the cap", {.body = sized(domain::MaxAPIResponseSize)}, ""},
           {"one byte over", {.body = sized(domain::MaxAPIResponseSize + 1)}, "response size exceeds 10485760 bytes"},
           {"201", {.status = 201, .body = empty}, ""},
           {"299", {.status = 299, .body = empty}, ""},
           {"300", {.status = 300, .body = "choose"}, "unexpected status code 300: choose"},
           {"404", {.status = 404, .body = "no such query"}, "unexpected status code 404: no such query"},
           {"not JSON", {.body = "<html>"}, "unable to unmarshal assets response: "},
           {"a text where a number belongs",
            {.body = R"({"assets":[{"internal_axon_id":"a","adapter_list_length":"one"}]})"},
            "unable to unmarshal assets response: "},
           {"a number where a text belongs", {.body = R"({"assets":[{"internal_axon_id":5}]})"},
            "unable to unmarshal assets response: "},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(vendor.mu);
      vendor.pages[""] = c.reply;
    }
    auto in = Input(R"({"type":"host","savedQueryID":"q"})");
    in.EntityID = "case-" + c.name;
    auto& out = Run(in);
    if (c.error.empty()) {
      ASSERT_TRUE(out.errors.empty()) << out.Error();
      ASSERT_EQ(out.outputs.size(), 1u);
      EXPECT_EQ(out.contents[0], "#fields\tip\n");
      // Removed so that the failing cases later in the list can expect an empty directory.
      fs::remove(out.outputs[0].Filepath);
    } else {
      EXPECT_TRUE(out.outputs.empty());
      EXPECT_TRUE(out.Error().starts_with(c.error)) << out.Error();
      // A run that fails must not leave a partly written file behind.
      EXPECT_EQ(TmpFiles(), 0u);
    }
  }
}

// The first cases have several things wrong at once, and the error that comes back shows which
// check runs first. Each then puts one more setting right, which moves the refusal on to the next
// check.
TEST_F(AxoniusRun, ChecksRefuseTheFetchInTheirOrder) {
  struct Case {
    std::string name, data, connector, auth, expect;
  };
  const std::string url = util::Sprintf(R"({"axoniusURL":%q})", vendor.url());
  const std::string secret = util::Sprintf(R"({"type":"TOKEN","authToken":%q})", kSecret);
  const std::string both = util::Sprintf(R"({"type":"TOKEN","authToken":%q,"apiKey":%q})", kSecret, kKey);
  // With only the query given, both the secret and the URL are missing, and the secret is
  // reported. The unknown column is refused although URL, secret and key are all good; "ip" is in
  // the file anyway but is not an option.
  for (const Case& c : std::vector<Case>{
           {"nothing stored", "{}", "{}", "{}", "savedQueryID is required"},
           {"only the query", R"({"savedQueryID":"q"})", "{}", "{}", "API Secret is required"},
           {"no URL", R"({"savedQueryID":"q"})", "{}", secret, "axonius URL is required"},
           {"no key", R"({"savedQueryID":"q"})", url, secret, "API Key is required"},
           {"plain http", R"({"savedQueryID":"q"})", R"({"axoniusURL":"http://axonius.example.com"})", both,
            "the Axonius URL must be an https URL"},
           {"unknown column", R"({"savedQueryID":"q","hostFields":["ip"]})", url, both,
            "hostFields: \"ip\" is not one of its options"},
           {"undecodable", R"({"savedQueryID":7})", url, both, "extracting axonius.InputData data: "},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.data);
    in.Connector = Obj(c.connector);
    in.Auth = Obj(c.auth);
    auto answer = resolver.AxoniusFetchInput(ui::models::Context::Background(), in);
    ASSERT_FALSE(answer.Err);
    EXPECT_TRUE(answer.Err.error().Message().starts_with(c.expect)) << answer.Err.error().Message();
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_EQ(answer.Ack.Feature.String(), "INPUT");
  }
  // The runner is stopped before the recorder and the vendor are looked at, so that a run started
  // by mistake could not still be on its way.
  runner.Shutdown();
  EXPECT_TRUE(rec.outputs.empty());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(vendor.requests().empty());
}

// A query that gets no answer must be ended by the run's own limit, reported as one deadline
// error, and leave no file.
TEST_F(AxoniusRun, TimeLimitEndsAHangingQuery) {
  testing::LogCapture logs;
  std::promise<void> never;
  // The gate stays closed for as long as the promise is not fulfilled, which keeps the vendor from
  // answering.
  vendor.gate = never.get_future().share();
  resolver.InputLimit = std::chrono::milliseconds(300);
  vendor.pages[""] = PageOf("", "");
  auto& out = Run(Input(R"({"type":"cve","savedQueryID":"q"})"));
  // Opened only after Run has seen the run end, so the deadline and not a reply must have ended
  // it.
  never.set_value();
  ASSERT_EQ(out.errors.size(), 1u);
  // Is looks for the deadline error itself, so the test does not depend on the wording around it.
  EXPECT_TRUE(out.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << out.Error();
  EXPECT_EQ(logs.Matching("context closed deadline exceeded for Axonius GetVulns").size(), 1u);
  EXPECT_EQ(TmpFiles(), 0u);
}

// The fetch is accepted, since its checks do not look at the type; the error comes from the run
// and reaches the processor. The type is compared with its case, so "Host" is not "host", and the
// run fails before it sends a request.
TEST_F(AxoniusRun, UnknownEnrichmentTypeWritesNoFile) {
  auto& out = Run(Input(R"({"type":"Host","savedQueryID":"q"})"));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.Error(), "invalid enrichment type \"Host\"");
  EXPECT_EQ(TmpFiles(), 0u);
  EXPECT_TRUE(vendor.requests().empty());
}

// The stored form is compared as a whole. The checks after it name single points, so that they
// still hold when someone renews the golden file without noticing what changed.
TEST(AxoniusDescription, MatchesTheGoldenForm) {
  auto d = resolvers::ConnectorAxonius(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  runs::testsupport::ExpectGoldenDescription(*d, "testdata/connector.json",
                                             "src/connectors/integrations/axonius/assets/logo.png");

  // The points the golden form must keep, stated outright.
  EXPECT_EQ(d->ID, "axonius-v1");
  EXPECT_EQ(d->Logo.Alt, "Axonius");
  ASSERT_EQ(d->Auth.size(), 2u);  // the kind choice and the Token set
  const auto& token = d->Auth[1];
  EXPECT_EQ(token.Label, "");
  EXPECT_FALSE(token.Description.has_value());
  std::vector<std::string> names;
  for (const auto& f : token.Fields) names.push_back(f.FieldName);
  // The key stands first because the resolver inserts it at the front; the other three keep the
  // order of the shared token form.
  EXPECT_EQ(names, (std::vector<std::string>{"apiKey", "authTokenHeader", "authToken", "authTokenScheme"}));
  EXPECT_TRUE(token.Fields[0].Required);
  // The key field copies this flag from the shared secret field, so this also fails if the secret
  // stops being marked for encryption.
  EXPECT_TRUE(token.Fields[0].Encrypt);
  EXPECT_TRUE(token.Fields[1].Hidden);
  EXPECT_EQ(token.Fields[1].DefaultValue.Value.value_or(""), "api-secret");
  EXPECT_EQ(token.Fields[2].Label, "API Secret");
  EXPECT_TRUE(token.Fields[3].Hidden);
  ASSERT_EQ(d->Config.size(), 1u);
  // As gives a null pointer for a validator of another kind, hence the check before it is used.
  // The at calls throw on a missing entry, which fails the test and avoids reading past the end.
  const auto* url = d->Config[0].Fields.at(0).Validators.at(0).As<ui::models::UIURLValidator>();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->Protocols, (std::vector<std::string>{"https"}));
  ASSERT_EQ(d->Capabilities.size(), 1u);
  EXPECT_EQ(d->Capabilities[0].Fetch, "axoniusFetchInput");
  EXPECT_EQ(d->Capabilities[0].FieldSets.at(0).Fields.at(0).DefaultValue.Value.value_or(""), "cve");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::axonius
