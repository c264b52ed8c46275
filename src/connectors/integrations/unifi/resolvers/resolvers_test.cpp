// The UniFi input runs end to end (the fetch method and its checks, the site
// listing, the member tasks of each site and the writer) against a loopback
// HTTPS peer that speaks the Network Application's integration API; and the
// writer's hand-over on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors/integrations/unifi/models.h"
#include "connectors/integrations/unifi/resolvers/resolvers.h"
#include "connectors/integrations/unifi/testsupport/networksim.h"
#include "connectors/integrations/unifi/unifi.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/runs/testsupport/runplace.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::unifi {
namespace {

namespace fs = std::filesystem;
using runs::testsupport::Obj;
using runs::testsupport::Path;
using runs::testsupport::Recorder;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;

using testsupport::Client;
using testsupport::Device;
using testsupport::kBase;
using testsupport::kKey;
using testsupport::kSite1;
using testsupport::kSite2;
using testsupport::Page;
using testsupport::Pending;
using testsupport::Site;
using testsupport::Sites;
using testsupport::Vendor;

// Keeps the header line first and sorts the rest bytewise, so a file whose rows arrive in varying
// order can be compared with a fixed text. A row without an address starts with "-", which sorts
// before the digits. Every line gets a newline back, so a missing one at the end of the file does
// not show here.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Each test gets its own scratch folder, loopback peer and resolver. Run drives a whole fetch
// through the resolver and gives back the recorder that received the hand-over, so tests compare
// what was delivered with what the peer was asked.
class UnifiRun : public ::testing::Test, protected runs::testsupport::RunPlace {
 protected:
  // The base is built before the members, so its directory exists when the peer makes its
  // certificate there. That certificate then goes to Prepare together with the resolver that has
  // to connect to the peer.
  UnifiRun() : RunPlace("Unifi"), vendor(dir.path()) {
    Prepare(resolver, vendor.ca());
    // Two minutes instead of the default ten, so that a run that hangs ends within the test.
    resolver.InputLimit = std::chrono::seconds(120);
  }
  // The body of a destructor runs before the members are destroyed, so the runner is shut down
  // while the peer, the resolver and the recorders that a run may still use exist.
  ~UnifiRun() override { runner.Shutdown(); }

  // Gives the request target as the peer sees it, path and query without the host, which is the
  // key Vendor looks its replies up by.
  std::string Target(const std::string& rest) const { return std::string(kBase) + rest; }

  // Builds a request that passes the checks of the fetch method; the tests vary the data text, and
  // Run replaces the entity ID.
  AppConnectorInput Input(const std::string& data) const {
    AppConnectorInput in;
    in.EntityID = "11";
    in.Feature = ui::models::features::Input;
    in.ConnectorID = "unifi-v1";
    // A host name with a port: the requests go to that port over https.
    in.Connector = Obj(util::Sprintf(R"({"cloud":false,"hostname":%q})", vendor.hostport()));
    // The header named here is the one Vendor compares with kKey; under another name every request
    // would get a 401.
    in.Auth = Obj(util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"X-API-KEY"})", kKey));
    in.Data = Obj(data);
    return in;
  }

  // One run on a file source of its own, waited for.
  Recorder& Run(AppConnectorInput in, const std::string& entity) {
    // The run key is made of the connector and the entity, so a test that starts several runs
    // gives each an entity of its own.
    in.EntityID = entity;
    // The recorders are held by pointer, so the reference returned by an earlier Run stays valid
    // when the vector grows.
    auto& local = recorders.emplace_back(std::make_unique<Recorder>());
    resolver.Base.DataProcessor = local.get();
    auto answer = resolver.UnifiFetchInput(ui::models::Context::Background(), in);
    // The answer only says that the run was accepted; how the run ended is found in the recorder.
    EXPECT_TRUE(answer.Err) << answer.Err.error().Message();
    EXPECT_TRUE(local->WaitFor());
    // The hand-over is made from inside the run, so the recorder can be ready a moment before the
    // run has ended. Waiting for the key to leave the runner keeps the next steps of the test from
    // overlapping with it.
    EXPECT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("unifi-v1", entity)); }));
    return *local;
  }

  // Declared before the resolver and the recorders, so it is destroyed after them.
  Vendor vendor;
  resolvers::Resolver resolver;
  std::vector<std::unique_ptr<Recorder>> recorders;
};

// Switches on all three lists and names nine columns. Their order here does not matter: FetchInput
// puts them into a set, so the file has ip first and the others in alphabetical order, from desc
// to uid.
const char* kAllSitesAllFields =
    R"({"allSites":true,"includeAdoptedUnifiDevices":true,"includeUnifiDevicesPendingAdoption":true,)"
    R"("includeClients":true,"hostFields":["mac","hostname","uid","machine_type","os_version","os_type",)"
    R"("status","desc","source"]})";

// Follows two sites through all three lists and checks the file, the requests and the log. Five
// members come out of it: devices and clients for each site, and the pending list once.
TEST_F(UnifiRun, TwoSitesOfDevicesPendingDevicesAndClientsFillTheHostFile) {
  testing::LogCapture logs;
  // Two sites out of a total of two: the offset reaches the total after the first page, so the
  // listing takes one request.
  vendor.Set(Target("/sites?limit=100"), Page(Site(kSite1, "HQ") + "," + Site(kSite2, "Branch"), 2, 2));
  // A count of 50 asks for the next page; a count of 0 ends the list, and
  // its records are still written.
  vendor.Set(Target("/sites/" + kSite1 + "/devices?limit=50"),
             Page(Device("1", "10.0.0.1", R"("switching","accessPoint")") + "," + Device("2", "", ""), 50, 52));
  // The offset of 50 is the page limit, not the number of records received: the first page states
  // a count of 50 but carries two devices. GetHostData goes by the stated count.
  vendor.Set(Target("/sites/" + kSite1 + "/devices?limit=50&offset=50"), Page(Device("3", "10.0.0.3", ""), 0, 52));
  vendor.Set(Target("/sites/" + kSite2 + "/devices?limit=50"), Page("", 0));
  // The second pending device has no address and is dropped, as is client 8 below. Adopted device
  // 2 has none either but is kept, which gives the row that starts with "-".
  vendor.Set(Target("/pending-devices?limit=50"), Page(Pending("10.0.9.1") + "," + Pending(""), 2));
  vendor.Set(Target("/sites/" + kSite1 + "/clients?limit=50"), Page(Client("7", "10.0.1.7") + "," + Client("8", ""), 2));
  vendor.Set(Target("/sites/" + kSite2 + "/clients?limit=50"), Page(Client("9", "10.0.2.9"), 1));

  auto& out = Run(Input(kAllSitesAllFields), "11");
  ASSERT_TRUE(out.errors.empty()) << out.Error();
  // All lists of all sites end up in a single file.
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].CustomFilename, "hosts_data.tsv");
  EXPECT_TRUE(fs::path(out.outputs[0].Filepath).filename().string().starts_with("unifi-hosts-"));
  // Rows of the lists interleave; the rows themselves are fixed.
  EXPECT_EQ(SortedLines(out.contents[0]),
            "#fields\tip\tdesc\thostname\tmac\tmachine_type\tos_type\tos_version\tsource\tstatus\tuid\n"
            "-\t-\tap-2\tac:8b:a9:00:00:02\tU6-Pro\tUnifi OS\t6.6.55\tunifi-device\tONLINE\t2\n"
            "10.0.0.1\tswitching, accessPoint\tap-1\tac:8b:a9:00:00:01\tU6-Pro\tUnifi OS\t6.6.55\tunifi-device\tONLINE\t1\n"
            "10.0.0.3\t-\tap-3\tac:8b:a9:00:00:03\tU6-Pro\tUnifi OS\t6.6.55\tunifi-device\tONLINE\t3\n"
            "10.0.1.7\t-\tlaptop-7\t3c:22:fb:00:00:07\tWIRED\t-\t-\tunifi-client\tDEFAULT\t7\n"
            "10.0.2.9\t-\tlaptop-9\t3c:22:fb:00:00:09\tWIRED\t-\t-\tunifi-client\tDEFAULT\t9\n"
            "10.0.9.1\tswitching\t-\tac:8b:a9:00:00:99\tUSW-Lite\tUnifi OS\t7.1.0\tunifi-pending-adopted-device\t"
            "PENDING\t-\n");
  // The pending-device list names no site: it is read once per run.
  EXPECT_EQ(vendor.Count(Target("/pending-devices?limit=50")), 1u);
  EXPECT_EQ(vendor.Count(Target("/sites/" + kSite1 + "/devices?limit=50&offset=50")), 1u);
  // One site listing, two device pages for the first site and one for the second, one pending list
  // and two client lists make seven.
  EXPECT_EQ(vendor.requests().size(), 7u);
  EXPECT_EQ(logs.Matching("unifi input successfully fetched").size(), 1u);
  // The request URLs are logged, so the key has to travel in a header and must not turn up in any
  // line.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The offset grows by the records received: 100, 200, then 250, which reaches the stated total of
// 250 and ends the listing.
TEST_F(UnifiRun, SiteListingIsPagedToItsTotal) {
  vendor.Set(Target("/sites?limit=100"), Page(Sites(0, 100), 100, 250));
  vendor.Set(Target("/sites?limit=100&offset=100"), Page(Sites(100, 200), 100, 250));
  vendor.Set(Target("/sites?limit=100&offset=200"), Page(Sites(200, 250), 50, 250));
  // All include switches off: the listing alone, and a header-only file.
  auto& out = Run(Input(R"({"allSites":true})"), "11");
  ASSERT_TRUE(out.errors.empty()) << out.Error();
  ASSERT_EQ(out.outputs.size(), 1u);
  // No host fields were asked for, so ip is the only column. Without members the queue is closed
  // at once and the writer ends without a row.
  EXPECT_EQ(out.contents[0], "#fields\tip\n");
  // Compares the whole list of targets, so a fourth request at offset 250 or a page asked for
  // twice would fail the test.
  EXPECT_EQ(vendor.Targets(), (std::vector<std::string>{Target("/sites?limit=100"), Target("/sites?limit=100&offset=100"),
                                                        Target("/sites?limit=100&offset=200")}));
}

// Each case sets the peer's replies, makes one run and checks the error, the number of requests
// and the scratch folder. The first case is the exception that succeeds: with no site to ask there
// are no members, and a file with only its header is handed over.
TEST_F(UnifiRun, FailuresEndTheRunWithoutAFile) {
  struct Case {
    std::string name;
    std::map<std::string, HttpResponse> replies;
    std::string data;
    std::string error;  // empty: a header-only file is handed over
    std::optional<size_t> requests;  // none: the members race the first failure
  };
  // An object left open after a comma; the cases that use it append their switches and the closing
  // brace. It names the site directly, so those runs do not ask for the site listing.
  const std::string one_site = util::Sprintf(R"({"allSites":false,"siteIDs":[%q],)", kSite1);
  for (const Case& c : std::vector<Case>{
           {"no site asked for", {}, R"({"allSites":false,"siteIDs":[],"includeClients":true})", "", 0},
           {"empty site list", {{Target("/sites?limit=100"), Page("", 0)}}, R"({"allSites":true})",
            "no unifi sites available", 1},
           {"listing refused", {{Target("/sites?limit=100"), HttpResponse{.status = 401, .body = "{}"}}},
            R"({"allSites":true})",
            "unifi api returned status 401 for https://" + vendor.hostport() + Target("/sites?limit=100") +
                ": 401 Unauthorized",
            1},
           {"a listed site of another form", {{Target("/sites?limit=100"), Page(Site("../../x", "evil"), 1, 1)}},
            R"({"allSites":true,"includeClients":true})", "invalid site ID \"../../x\"", 1},
           {"one site's clients missing",
            {{Target("/sites/" + kSite1 + "/devices?limit=50"), Page(Device("1", "10.0.0.1", ""), 1)}},
            one_site + R"("includeAdoptedUnifiDevices":true,"includeClients":true})",
            "error processing unifi host input: unifi host api returned status 404 for https://" + vendor.hostport() +
                Target("/sites/" + kSite1 + "/clients?limit=50") + ": 404 Not Found",
            std::nullopt},
           {"a page that does not decode",
            {{Target("/sites/" + kSite1 + "/devices?limit=50"), Page(R"({"ipAddress":7})", 1)}},
            one_site + R"("includeAdoptedUnifiDevices":true})",
            "error processing unifi host input: unifi unable to process data: ", 1},
       }) {
    SCOPED_TRACE(c.name);
    for (const auto& [target, reply] : c.replies) vendor.Set(target, reply);
    // The peer keeps its requests across the cases, so each case counts from where the one before
    // it ended.
    const size_t before = vendor.requests().size();
    auto& out = Run(Input(c.data), "case-" + c.name);
    // Tests whether a number is given, not its value: the case that expects 0 requests is checked
    // too.
    if (c.requests) {
      EXPECT_EQ(vendor.requests().size(), before + *c.requests);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(out.errors.empty()) << out.Error();
      ASSERT_EQ(out.outputs.size(), 1u);
      EXPECT_EQ(out.contents[0], "#fields\tip\n");
      // The file of a successful run stays in the scratch folder, and the next failing case
      // expects that folder to be empty.
      fs::remove(out.outputs[0].Filepath);
    } else {
      EXPECT_TRUE(out.outputs.empty());
      // Only the start is compared, since the decoding case ends in the JSON reader's own text.
      EXPECT_TRUE(out.Error().starts_with(c.error)) << out.Error();
      // The temporary file is removed on every failure.
      EXPECT_EQ(TmpFiles(), 0u);
    }
    // The peer has no way to take a reply out, so the targets of this case are overwritten with a
    // 410 that no case expects.
    for (const auto& [target, reply] : c.replies) vendor.Set(target, HttpResponse{.status = 410});
  }
}

// The first failure cancels the other members: here one of them would page
// for ever.
TEST_F(UnifiRun, AFailingListStopsTheOthers) {
  // Set by path because each page has another offset in its query. The stated count of 50 equals
  // the page limit, so GetHostData asks for a next page each time; the other three lists have no
  // reply and get a 404.
  vendor.SetPath(Target("/sites/" + kSite2 + "/devices"), Page(Device("1", "10.0.0.1", ""), 50, 1000000));
  auto& out = Run(Input(util::Sprintf(R"({"siteIDs":[%q,%q],"includeAdoptedUnifiDevices":true,"includeClients":true})",
                                      kSite1, kSite2)),
                  "11");
  // Several members can fail here, but the run reports one error, the group's.
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_TRUE(out.Error().starts_with("error processing unifi host input: unifi host api returned status 404"))
      << out.Error();
  EXPECT_EQ(TmpFiles(), 0u);
}

// One nanosecond has passed before a member makes its first check. The writer then ends with the
// deadline as well, but FetchInput ranks the member's error above a writer that only ran out of
// time, which is why the text names the member.
TEST_F(UnifiRun, TimeLimitIsTheRunningMembersError) {
  resolver.InputLimit = std::chrono::nanoseconds(1);
  auto& out = Run(Input(util::Sprintf(R"({"siteIDs":[%q],"includeClients":true})", kSite1)), "11");
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.Error(), "error processing unifi host input: unifi getdevices context done");
  EXPECT_EQ(TmpFiles(), 0u);
}

// Bad settings are refused by the fetch method itself: the error is in the answer, the
// acknowledgement is not a success and the peer sees no request. The column "ip" is refused
// because it is not an option; the file carries it in any case.
TEST_F(UnifiRun, ChecksRefuseTheFetch) {
  struct Case {
    std::string name, connector, data, expect;
  };
  // The cases that test the data use this valid connector, so the data alone can be the reason for
  // their refusal.
  const std::string good = util::Sprintf(R"({"hostname":%q})", vendor.hostport());
  for (const Case& c : std::vector<Case>{
           {"no host name", R"({"cloud":false})", R"({"allSites":true})", "hostname or UniFi Site Manager is required"},
           {"a host name with a path", R"({"hostname":"unifi.lan/evil?x="})", R"({"allSites":true})",
            "invalid hostname \"unifi.lan/evil?x=\""},
           {"a port out of range", R"({"hostname":"unifi.lan:70000"})", R"({"allSites":true})", "invalid hostname"},
           {"a stored site ID of another form", good, R"({"allSites":false,"siteIDs":["default/../x"]})",
            "invalid site ID \"default/../x\""},
           {"an unknown column", good, R"({"allSites":true,"hostFields":["ip"]})",
            "hostFields: \"ip\" is not one of its options"},
           {"undecodable", good, R"({"allSites":"yes"})", "extracting models.InputData data: "},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.data);
    // Replaces the connector that Input filled in, while its authentication stays valid.
    in.Connector = Obj(c.connector);
    auto answer = resolver.UnifiFetchInput(ui::models::Context::Background(), in);
    ASSERT_FALSE(answer.Err);
    EXPECT_TRUE(answer.Err.error().Message().starts_with(c.expect)) << answer.Err.error().Message();
    EXPECT_FALSE(answer.Ack.Success);
  }
  EXPECT_TRUE(vendor.requests().empty());
}

// A port in the host name is kept in the address. The pending-device list is the one host list
// whose path holds no site ID.
TEST(UnifiConfig, AddressesOfTheIntegrationAPI) {
  Config local{.Hostname = "unifi.lan:8443"};
  EXPECT_EQ(local.BaseURL(), "https://unifi.lan:8443/proxy/network/integration/v1");
  EXPECT_EQ(local.AdoptedDeviceURL(kSite1), local.BaseURL() + "/sites/" + kSite1 + "/devices");
  EXPECT_EQ(local.ClientURL(kSite1), local.BaseURL() + "/sites/" + kSite1 + "/clients");
  EXPECT_EQ(local.PendingAdoptionDeviceURL(), local.BaseURL() + "/pending-devices");
  // A segment is escaped even if a caller skipped the ID check.
  EXPECT_EQ(local.ClientURL("a/b?c"), local.BaseURL() + "/sites/a%2Fb%3Fc/clients");
  // With the cloud switch on, the settings are valid without a host name and the addresses start
  // from the fixed cloud base.
  Config cloud{.Cloud = true};
  EXPECT_TRUE(cloud.Valid());
  EXPECT_EQ(cloud.SiteURL(), std::string(kCloudBaseURL) + "/sites");

  // IPv6 addresses are written in brackets, with or without a port.
  for (const char* ok : {"unifi", "unifi.lan", "10.0.0.1", "10.0.0.1:443", "[fe80::1]", "[fe80::1]:8443"})
    EXPECT_TRUE(Config{.Hostname = ok}.Valid()) << ok;
  // These fail on a scheme, a path, an empty port, port zero, a leading dash, an empty label, an
  // open bracket, a user part and a space. Each of them could otherwise change or break the URL
  // built from the name.
  for (const char* bad : {"https://unifi.lan", "unifi.lan/x", "unifi.lan:", "unifi.lan:0", "-unifi", "a..b",
                          "[fe80::1", "user@unifi.lan", "unifi lan"})
    EXPECT_FALSE(Config{.Hostname = bad}.Valid()) << bad;
  EXPECT_TRUE(ValidSiteID(kSite1));
  // The near misses are a last group of 11 digits instead of 12, an underscore in place of a dash,
  // and a valid ID followed by a slash, which would add to the path.
  for (const char* bad : {"", "default", "88f7af54-98f8-306a-a1c7-c9349722b1f", "88f7af54_98f8-306a-a1c7-c9349722b1f6",
                          "88f7af54-98f8-306a-a1c7-c9349722b1f6/"})
    EXPECT_FALSE(ValidSiteID(bad)) << bad;
}

// A row sink that refuses its second row.
class FailingWriter : public shared_libs::tsv_utils::RowWriter {
 public:
  util::Status WriteRecord(const shared_libs::tsv_utils::Record&) override {
    // Counts before comparing, so the first row is accepted and the second one refused.
    if (++rows == 2) return util::Fail("disk full");
    return util::Ok();
  }
  int rows = 0;
};

// The test thread is the writer and a second thread pushes three rows. Row one is written, row two
// is taken but refused by the sink, and row three must come back instead of waiting for a writer
// that has gone.
TEST(UnifiWriter, AWriteFailureStopsTheWriterAndReleasesTheMembers) {
  HostQueue queue;
  FailingWriter writer;
  // The member thread fills these and the test reads them after the join, so they need no lock.
  std::vector<HostQueue::Put> puts(3);
  std::thread member([&] {
    for (int i = 0; i < 3; ++i)
      puts[i] = queue.Push(ui::models::Context::Background(),
                           HostData{.IP = util::Sprintf("10.0.0.%d", i + 1), .Source = "unifi-client"});
  });
  auto st = ProcessHost(ui::models::Context::Background(), std::set<std::string>{"source"}, writer, queue);
  member.join();
  ASSERT_FALSE(st);
  // The error shows the whole record, not just the selected columns. Address and source are the
  // first and the last of 14 fields, so 13 spaces stand between them.
  EXPECT_EQ(st.error().Message(), "unable to process host data {10.0.0.2             unifi-client}: disk full");
  EXPECT_EQ(puts[0], HostQueue::Put::Taken);
  // The row the writer failed on was taken; the next one is given up.
  EXPECT_EQ(puts[1], HostQueue::Put::Taken);
  // Holds whichever side is faster: the push either finds the writer already stopped, or has put
  // its row in the slot and then withdraws it.
  EXPECT_EQ(puts[2], HostQueue::Put::WriterStopped);

  // Empty fields keep their separators: three spaces after the uid stand for the missing host ID
  // and domain, and two spaces on either side of ONLINE for the missing criticality and customer
  // ID.
  EXPECT_EQ(RecordText(HostData{.IP = "10.0.0.1",
                                .MAC = "aa:bb:cc:dd:ee:ff",
                                .Hostname = "ap-1",
                                .HostUID = "1",
                                .MachineType = "U6-Pro",
                                .OS_Version = "6.6.55",
                                .OS_Type = "Unifi OS",
                                .Status = "ONLINE",
                                .Desc = "switching, accessPoint",
                                .Source = "unifi-device"}),
            "{10.0.0.1 aa:bb:cc:dd:ee:ff ap-1 1   U6-Pro 6.6.55 Unifi OS  ONLINE  switching, accessPoint unifi-device}");
}

// The context is stopped before either side starts, so each must return at once without the other
// being there.
TEST(UnifiWriter, AnEndedContextReleasesBothSides) {
  HostQueue queue;
  std::stop_source stop;
  auto ctx = ui::models::Context::Background().WithStopToken(stop.get_token());
  stop.request_stop();
  // Push looks at the context first, so no row is left in the slot for the writer below.
  EXPECT_EQ(queue.Push(ctx, HostData{.IP = "10.0.0.1"}), HostQueue::Put::ContextEnded);
  FailingWriter writer;
  auto st = ProcessHost(ctx, std::set<std::string>{}, writer, queue);
  ASSERT_FALSE(st);
  // The context's own error comes through unwrapped, which lets FetchInput tell an ended run from
  // a failed write.
  EXPECT_TRUE(st.error().Is(ui::models::ErrCanceled));
  // The writer has stopped: a member whose context still runs gives up too.
  EXPECT_EQ(queue.Push(ui::models::Context::Background(), HostData{.IP = "10.0.0.2"}), HostQueue::Put::WriterStopped);
}

// Compares the whole self-description with a stored form, then repeats single points, so that they
// still hold when the stored form is renewed.
TEST(UnifiDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(resolvers::CheckTexts());
  auto d = resolvers::ConnectorUnifi(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  runs::testsupport::ExpectGoldenDescription(*d, "testdata/connector.json",
                                             "src/connectors/integrations/unifi/assets/logo.png");

  // The points the golden form must keep, stated outright.
  EXPECT_EQ(d->ID, "unifi-v1");
  EXPECT_EQ(d->Logo.Alt, "Unifi");
  ASSERT_EQ(d->Auth.size(), 2u);
  for (const auto& f : d->Auth[1].Fields) {
    if (f.FieldName == "authTokenHeader") {
      // The header name is fixed by a hidden field with a default, so the user enters only the
      // key. The scheme is hidden as well and has no default.
      EXPECT_TRUE(f.Hidden);
      EXPECT_EQ(f.DefaultValue.Value.value_or(""), "X-API-KEY");
    } else if (f.FieldName == "authTokenScheme") {
      EXPECT_TRUE(f.Hidden);
      EXPECT_FALSE(f.DefaultValue.Value.has_value());
    } else if (f.FieldName == "authToken") {
      EXPECT_EQ(f.Label, "API Key");
    }
  }
  ASSERT_EQ(d->Config.size(), 2u);
  const auto& cloud = d->Config[0].Fields.at(0);
  EXPECT_EQ(cloud.FieldName, "cloud");
  // Hidden and disabled: the cloud switch is part of the form's data, but users cannot change it
  // there.
  EXPECT_TRUE(cloud.Hidden);
  EXPECT_TRUE(cloud.Disabled);
  ASSERT_EQ(d->Capabilities.size(), 1u);
  EXPECT_EQ(d->Capabilities[0].Fetch, "unifiFetchInput");
  // The default is a list written as JSON text. It has seven of the nine columns used in the full
  // run above; uid and desc have to be chosen.
  EXPECT_EQ(d->Capabilities[0].FieldSets.at(3).Fields.at(0).DefaultValue.Value.value_or(""),
            R"(["mac","hostname","machine_type","os_version","os_type","status","source"])");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::unifi
