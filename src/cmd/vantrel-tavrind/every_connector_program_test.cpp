// Every connector on the running program, as an operator uses it: an
// instance made over GraphQL with its service's address and credentials and
// a CA file in its transport settings, a file source bound to it, and the
// fetch against the connector's loopback simulator, every one served behind
// one private CA (the site names the services no instance gives, and allows
// loopback destinations). The fetched file becomes the source's content;
// an intel source's rows reach a simulated sensor through the intel
// collection of its policy; and once its service refuses, a refetch asked
// over GraphQL records the connector's error as the source's last one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "connectors/integrations/axonius/testsupport/axoniussim.h"
#include "connectors/integrations/crowdstrike/testsupport/falconsim.h"
#include "connectors/integrations/ms-defender/msdefender.h"
#include "connectors/integrations/ms-defender/testsupport/defendersim.h"
#include "connectors/integrations/sentinelone/testsupport/consolesim.h"
#include "connectors/integrations/stix-taxii/testsupport/taxiisim.h"
#include "connectors/integrations/tenable/testsupport/securitycentersim.h"
#include "connectors/integrations/tenable/vm/testsupport/exportsim.h"
#include "connectors/integrations/unifi/testsupport/networksim.h"
#include "connectors/integrations/vantrel/testsupport/qvssim.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/httpserver.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
namespace integrations = connectors::integrations;

// The simulators of every connector, each serving one certificate that a
// private CA signed (nothing on this host trusts it but the instances' CA
// file), and a file server for the download connectors and the Tor list.
struct ConnectorPeers {
  testing::TempDir dir;
  testing::CertKey ca = testing::MakeCA(dir.path(), "peers-ca", "Connector ConnectorPeers Test CA");
  testing::CertKey leaf = testing::MakeSignedCert(dir.path(), "peer", ca, "localhost", testing::CertUse::Server);
  testing::HttpServerTls tls{.cert_file = leaf.cert, .key_file = leaf.key};

  integrations::crowdstrike::testsupport::Vendor falcon{leaf};
  integrations::sentinelone::testsupport::Console console{leaf};
  integrations::msdefender::testsupport::Login login{leaf.cert, leaf.key};
  integrations::msdefender::testsupport::API defender{leaf.cert, leaf.key};
  integrations::axonius::testsupport::Vendor axonius{leaf};
  integrations::unifi::testsupport::Vendor unifi{leaf};
  integrations::tenable::testsupport::SecurityCenter security_center{leaf};
  integrations::tenable::vm::testsupport::ExportSim exports{leaf};
  integrations::stix_taxii::testsupport::TaxiiSim taxii{tls};
  integrations::vantrel::testsupport::QVSSim qvs{leaf};

  // The files by path; any other path is 404.
  void Serve(const std::string& path, HttpResponse reply) {
    std::lock_guard g(mu);
    files_by_path[path] = std::move(reply);
  }
  std::mutex mu;
  std::map<std::string, HttpResponse> files_by_path;
  testing::HttpServer files{[this](const HttpRequest& r) {
                              std::lock_guard g(mu);
                              auto it = files_by_path.find(r.target);
                              return it == files_by_path.end() ? HttpResponse{.status = 404, .body = "no such file"}
                                                               : it->second;
                            },
                            tls};
};

// One connector's use: the instance's settings (without the client and
// transport settings, which every row shares) and credentials, the file
// source's store and answers, what its file holds, and what its service's
// refusal is recorded as.
struct ConnectorRow {
  std::string name;
  std::string connector;  // the app connector's ID
  std::string type;       // the file source's store: INPUT or INTEL
  std::string config, auth, data;
  std::string content;                          // a text of the delivered file
  std::function<void(ConnectorPeers&)> serve;   // the service's answers before the fetch
  std::function<void(ConnectorPeers&)> refuse;  // and after it
  std::string error;                            // a text of the recorded error
};

constexpr const char* kGitLabToken = "glpat-program-s3cr3t";
const std::string kIntelHeader = "#fields\tindicator\tindicator_type\tmeta.source\n";

std::vector<ConnectorRow> ConnectorRows(ConnectorPeers& p) {
  namespace cs = integrations::crowdstrike::testsupport;
  namespace s1 = integrations::sentinelone::testsupport;
  namespace md = integrations::msdefender::testsupport;
  namespace ax = integrations::axonius::testsupport;
  namespace un = integrations::unifi::testsupport;
  namespace sc = integrations::tenable::testsupport;
  namespace vm = integrations::tenable::vm::testsupport;
  namespace st = integrations::stix_taxii::testsupport;
  const std::string files = p.files.url();
  const std::string tenable_keys = util::Sprintf(
      R"({"type":"KEY_PAIR","customHeader":"X-ApiKeys","accessKey":%q,"secretKey":%q})", sc::kAccess, sc::kSecret);
  const std::string unifi_devices = std::string(un::kBase) + "/sites/" + un::kSite1 + "/devices?limit=50";
  return {
      {"Generic HTTP", "GenericHTTP-v1", "INPUT", "{}", R"({"type":"NO_AUTH"})",
       util::Sprintf(R"({"fileUrl":%q})", files + "/lists/scanners.tsv"), "10.9.0.1\tscanner",
       [](ConnectorPeers& p) { p.Serve("/lists/scanners.tsv", {.body = "#fields\tip\tdesc\n10.9.0.1\tscanner\n"}); },
       [](ConnectorPeers& p) { p.Serve("/lists/scanners.tsv", {.status = 404, .body = "gone"}); },
       "api returned status 404 for " + files + "/lists/scanners.tsv: 404 Not Found"},
      {"GitHub", "github-v1", "INTEL", "{}", R"({"type":"NO_AUTH"})",
       util::Sprintf(R"({"rawFileUrl":%q})", files + "/owner/repo/main/feed.intel"),
       "203.0.113.31\tIntel::ADDR\tgithub",
       [](ConnectorPeers& p) {
         p.Serve("/owner/repo/main/feed.intel", {.body = kIntelHeader + "203.0.113.31\tIntel::ADDR\tgithub\n"});
       },
       [](ConnectorPeers& p) { p.Serve("/owner/repo/main/feed.intel", {.status = 404, .body = "404: Not Found"}); },
       "api returned status 404 for " + files + "/owner/repo/main/feed.intel: 404 Not Found"},
      {"GitLab", "GitLab-v1", "INTEL", "{}",
       util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})",
                     kGitLabToken),
       util::Sprintf(R"({"rawFileUrl":%q})", files + "/group/project/-/raw/main/feed.intel"),
       "203.0.113.32\tIntel::ADDR\tgitlab",
       [](ConnectorPeers& p) {
         p.Serve("/api/v4/projects/group%2Fproject/repository/files/feed.intel/raw?ref=main",
                 {.body = kIntelHeader + "203.0.113.32\tIntel::ADDR\tgitlab\n"});
       },
       [](ConnectorPeers& p) {
         p.Serve("/api/v4/projects/group%2Fproject/repository/files/feed.intel/raw?ref=main",
                 {.status = 401, .body = R"({"message":"401 Unauthorized"})"});
       },
       "api returned status 401 for " + files +
           "/api/v4/projects/group%2Fproject/repository/files/feed.intel/raw?ref=main: 401 Unauthorized"},
      {"Tor exit list", "torexitnoderelay-v1", "INTEL", "{}", R"({"type":"NO_AUTH"})", R"({"generateNotice":false})",
       "203.0.113.33\tIntel::ADDR\tTor Exit Node\tF\tTorExitNodeRelay\t" + files + "/torbulkexitlist",
       [](ConnectorPeers& p) { p.Serve("/torbulkexitlist", {.body = "203.0.113.33\n"}); },
       [](ConnectorPeers& p) { p.Serve("/torbulkexitlist", {.status = 503, .body = "try later"}); },
       "failed to fetch exit list: status code 503"},
      {"STIX/TAXII 2.1", "STIX/TAXII-v1", "INTEL",
       util::Sprintf(R"({"taxiiDiscoveryServerURL":%q})", p.taxii.url() + "/taxii2/"),
       util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})",
                     st::kToken),
       st::Answers(), "h1.example\tIntel::DOMAIN\t-\t85\tsim 1\tF",
       [](ConnectorPeers& p) { p.taxii.pages = {st::Page(0, 3)}; },
       [](ConnectorPeers& p) { p.taxii.objects_status = 403; },
       "getting indicators from the TAXII server failed with status code 403"},
      {"QVS content service", "vantrel-v1", "INTEL", R"({"qvsEnvironment":"CLOUD"})",
       util::Sprintf(R"({"type":"TOKEN","authToken":%q})", integrations::vantrel::testsupport::kToken),
       R"({"downloadTimeoutMinutes":10})", "203.0.113.34\tIntel::ADDR\tqvs",
       [](ConnectorPeers& p) {
         p.qvs.Publish("vantrel-intel", "standard", 3, kIntelHeader + "203.0.113.34\tIntel::ADDR\tqvs\n", "");
       },
       [](ConnectorPeers& p) {
         p.qvs.Override("/v1/content/entitlements/vantrel-intel/feeds/standard",
                        {.status = 403,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"error":{"code":403,"message":"not entitled"}})"});
       },
       "QVS metadata API [vantrel-intel/standard]: unexpected status 403 from " + p.qvs.url() +
           "/v1/content/entitlements/vantrel-intel/feeds/standard"},
      {"CrowdStrike hosts", "crowdstrike-v1", "INPUT",
       // The region list's choice given as the service's address (the custom
       // host field takes names with a top-level domain only).
       util::Sprintf(R"({"shouldOverrideHost":false,"baseURL":%q})", p.falcon.url()),
       util::Sprintf(R"({"type":"OAUTH2","clientID":%q,"clientSecret":%q,"tokenURL":"/oauth2/token"})", cs::kClientID,
                     cs::kSecret),
       R"({"type":"host","hostFields":["hostname","source"]})", "10.1.0.1\thost-h1\tCrowdStrike",
       [](ConnectorPeers& p) {
         std::lock_guard g(p.falcon.mu);
         p.falcon.token_path = "/oauth2/token";
         p.falcon.host_pages[""] = cs::PageOf(
             cs::HostJSON("h1", "a1", "managed", cs::Nic("eth0", "10.1.0.1", "aa:bb:cc:dd:ee:10"), "10.1.0.1"), "");
       },
       [](ConnectorPeers& p) {
         std::lock_guard g(p.falcon.mu);
         p.falcon.host_pages[""] = {.status = 403, .body = R"({"errors":[{"code":403,"message":"access denied"}]})"};
       },
       R"(unexpected status 403 Forbidden: {"errors":[{"code":403,"message":"access denied"}]})"},
      {"SentinelOne hosts", "SentinelOne-v1", "INPUT", util::Sprintf(R"({"baseURL":%q})", p.console.url()),
       util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})",
                     s1::kKey),
       R"({"type":"host","managedState":["Secured"],"hostFields":["hostname","source"]})",
       "10.2.0.1\tpc-a1\tSentinelOne Agents",
       [](ConnectorPeers& p) {
         std::lock_guard g(p.console.mu);
         p.console.settings = s1::JSON(R"({"data":{"enabled":false}})");
         p.console.pages[std::string(integrations::sentinelone::kAgentsPath)][""] =
             s1::PageOf(s1::AgentJSON("a1", s1::Nic(R"("10.2.0.1")", "aa:bb:cc:dd:ee:01")), "");
       },
       [](ConnectorPeers& p) {
         std::lock_guard g(p.console.mu);
         p.console.pages[std::string(integrations::sentinelone::kAgentsPath)][""] =
             s1::JSON(R"({"errors":["expired"]})", 401);
       },
       R"(fetch hosts failed: status code 401: {"errors":["expired"]})"},
      {"Defender hosts", "MSDefender-v1", "INPUT",
       util::Sprintf(R"({"tenantID":%q,"enableCustomRegion":true,"customBaseURL":%q})", md::kTenant, p.defender.url()),
       util::Sprintf(R"({"type":"OAUTH2","clientID":%q,"clientSecret":%q,"tokenURL":"/oauth2/v2.0/token"})",
                     md::kClientID, md::kSecret),
       R"({"type":"host","hostFields":["hostname","source"]})", "10.3.0.1\tpc-1\tMicrosoft Defender",
       [](ConnectorPeers& p) {
         p.defender.Set(integrations::msdefender::kMachinesPath, "0",
                        md::Page(md::MachineJSON("m1", md::Address("10.3.0.1", "aa:bb:cc:dd:ee:03"), "pc-1")));
       },
       [](ConnectorPeers& p) { p.login.refuse = true; },
       "get hosts failed to get unable to get oauth2 token: oauth2: cannot fetch token: 401 Unauthorized"},
      {"Axonius hosts", "axonius-v1", "INPUT", util::Sprintf(R"({"axoniusURL":%q})", p.axonius.url()),
       util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"api-secret","apiKey":%q})", ax::kSecret,
                     ax::kKey),
       R"({"type":"host","savedQueryID":"q-1","hostFields":["hostname","source"]})", "10.4.0.1\tweb-1\tAxonius",
       [](ConnectorPeers& p) {
         std::lock_guard g(p.axonius.mu);
         p.axonius.pages[""] =
             ax::PageOf(ax::Device("ax-1", R"("web-1")", ax::Nic(R"("10.4.0.1")", "aabbccddee04")), "");
       },
       [](ConnectorPeers& p) {
         std::lock_guard g(p.axonius.mu);
         p.axonius.pages[""] = {.status = 404, .body = "no such query"};
       },
       "unexpected status code 404: no such query"},
      {"UniFi hosts", "unifi-v1", "INPUT", util::Sprintf(R"({"cloud":false,"hostname":%q})", p.unifi.hostport()),
       util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"X-API-KEY"})", un::kKey),
       util::Sprintf(
           R"({"allSites":false,"siteIDs":[%q],"includeAdoptedUnifiDevices":true,"hostFields":["hostname","source"]})",
           un::kSite1),
       "10.5.0.1\tap-1\tunifi-device",
       [unifi_devices](ConnectorPeers& p) { p.unifi.Set(unifi_devices, un::Page(un::Device("1", "10.5.0.1", ""), 1)); },
       [unifi_devices](ConnectorPeers& p) {
         p.unifi.Set(unifi_devices, {.status = 401, .body = R"({"message":"expired"})"});
       },
       "unifi host api returned status 401 for https://" + p.unifi.hostport() + unifi_devices},
      {"Tenable Security Center hosts", "tenable-v1", "INPUT",
       util::Sprintf(R"({"baseURL":%q})", p.security_center.url()), tenable_keys,
       R"({"product":"tenablesc","type":"host","hostFieldsSC":["hostname","source"]})",
       "10.6.0.1\thost-1\tTenable Security Center",
       [](ConnectorPeers& p) {
         std::lock_guard g(p.security_center.mu);
         p.security_center.hosts["0"] = sc::HostsPage({sc::Host(1, "10.6.0.1")});
       },
       [](ConnectorPeers& p) {
         std::lock_guard g(p.security_center.mu);
         p.security_center.hosts["0"] = {.status = 404, .body = "nope"};
       },
       "failed to get hosts: 404 Not Found"},
      {"Tenable Vulnerability Management hosts", "tenable-v1", "INPUT",
       util::Sprintf(R"({"baseURL":%q})", p.exports.url()), tenable_keys,
       R"({"product":"tenablevm","type":"host","hostFieldsVM":["hostname","source"]})",
       "10.7.0.1\tvm-host-1\tTenable Vulnerability Management",
       [](ConnectorPeers& p) {
         p.exports.SetChunks({vm::List({vm::AssetJSON("a-1", "10.7.0.1", "", 0, "vm-host-1")})}, {});
       },
       [](ConnectorPeers& p) {
         p.exports.Script("/assets/v2/export", {vm::ExportSim::JSON(R"({"error":"forbidden"})", 403)});
       },
       "asset export request failed with status 403"},
  };
}

// The reply's JSON; null when it is none.
vxjson::JSONValue GraphJSON(const web::ClientResponse& r) {
  auto v = vxjson::ParseWhole(r.body);
  return v ? *v : vxjson::JSONValue();
}

// The number of an "id" that GraphQL gives as a number or as text.
int64_t IDOf(const vxjson::JSONObject& o) {
  const vxjson::JSONValue* id = o.Find("id");
  if (!id) return 0;
  if (const std::string* s = id->string_if()) return std::atoll(s->c_str());
  auto n = vxjson::NumberAsInt64(*id);
  return n ? *n : 0;
}

// Polls (every 100 ms, a bound only a hang reaches) until `done` holds.
bool PollWithin(std::chrono::seconds bound, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(EveryConnector, FetchesFromItsServiceBehindAPrivateCAAndRecordsItsRefusal) {
  ConnectorPeers peers;
  const std::vector<ConnectorRow> rows = ConnectorRows(peers);
  for (const auto& row : rows) row.serve(peers);

  Site s;
  const std::string config = util::Sprintf(
      R"({"connectors": {"interval": "1h", "allow-loopback-destinations": true, "qvs-cloud-url": %q,
          "tor-exit-list-url": %q, "defender-login-url": %q, "github-hosts": ["127.0.0.1"]}})",
      peers.qvs.url(), peers.files.url() + "/torbulkexitlist", peers.login.url() + "/");
  auto parsed = vxjson::ParseWhole(config);
  ASSERT_TRUE(parsed) << config;
  s.extra.Set("sensors", *parsed);
  s.Write();
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  APIClient c(s);
  const std::string token = c.Login("root", "Root-pass-1");
  ASSERT_FALSE(token.empty());
  vxsync::IoPool io{2};
  io.Start();
  auto graph = [&](const std::string& body) {
    auto r = Graph(io, s, token, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(R"("errors")"))) << r.body;
    return GraphJSON(r);
  };

  // The sensor end: a software sensor in a group whose policy delivers an
  // intel collection.
  const int64_t collection =
      IDOf(graph(R"({"query":"mutation { createFileCollection(input: {name: \"feeds\", type: INTEL}) { id } }"})")
               .object_if()
               ->AsObject("data")
               .AsObject("createFileCollection"));
  ASSERT_GT(collection, 0);
  auto sensor = LinkIntelSensor(c, io, s, token, "connector-edge", collection);
  ASSERT_TRUE(sensor) << sensor.error().Message() << srv.p.Describe();
  auto& api = sensor->api;

  // Each connector: its instance, as the form's answers with the shared
  // client and transport settings, and its file source.
  std::vector<int64_t> sources;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ConnectorRow& row = rows[i];
    SCOPED_TRACE(row.name);
    auto settings = vxjson::ParseWhole(row.config);
    ASSERT_TRUE(settings && settings->object_if()) << row.config;
    vxjson::JSONObject instance = settings->object_if()->Copy();
    instance.Set("client", *vxjson::ParseWhole(R"({"maxRetries": 0, "sslSkipVerify": false})"));
    vxjson::JSONObject transport = vxjson::JSONObject::New();
    transport.Set("caFile", vxjson::JSONValue(peers.ca.cert.string()));
    instance.Set("transport", vxjson::JSONValue(std::move(transport)));
    auto added = graph(
        util::Sprintf(R"({"query":"mutation($in: NewConnector!) { addConnector(input: $in) { id appConnectorID } }",)"
                      R"("variables":{"in":{"appConnectorID":%q,"name":%q,"config":%s,"auth":%s}}})",
                      row.connector, row.name, vxjson::MustEncode(vxjson::JSONValue(instance)), row.auth));
    const auto* data = added.object_if();
    ASSERT_NE(data, nullptr);
    const int64_t connector = IDOf(data->AsObject("data").AsObject("addConnector"));
    ASSERT_GT(connector, 0);
    auto created = graph(
        util::Sprintf(R"({"query":"mutation($in: NewFileSource!) { createFileSource(input: $in) { id } }",)"
                      R"("variables":{"in":{"alias":%q,"name":%q,"type":%q,"enabled":true,"interval":1000000,)"
                      R"("connectorID":%d,"data":{"data":%s}}}})",
                      util::Sprintf("source-%d", i), util::Sprintf("source-%d.dat", i), row.type, connector, row.data));
    const int64_t source = IDOf(created.object_if()->AsObject("data").AsObject("createFileSource"));
    ASSERT_GT(source, 0);
    sources.push_back(source);
    if (row.type == "INTEL")
      graph(util::Sprintf(R"({"query":"mutation { associateFileCollectionToSources(input: {collectionID: %d, )"
                          R"(sourceIDs: [%d]}) { message } }"})",
                          collection, source));
  }

  auto state = [&](int64_t id) {
    auto r = graph(util::Sprintf(R"({"query":"query($id: ID!) { fileSource(id: $id) { file { hash } processingError )"
                                 R"(processingHistory { status error } } }","variables":{"id":%d}})",
                                 id));
    const auto* o = r.object_if();
    return o ? o->AsObject("data").AsObject("fileSource") : vxjson::JSONObject();
  };
  auto content = [&](int64_t id) {
    const std::string hash = state(id).AsObject("file").AsString("hash");
    return hash.empty() ? std::string() : testing::ReadFile(std::filesystem::path(s.data) / "file-content" / hash);
  };

  // The fetched files: the source's content, and an intel source's rows on
  // the sensor.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(PollWithin(90s, [&] { return content(sources[i]).find(rows[i].content) != std::string::npos; }))
        << content(sources[i]) << vxjson::MustEncode(vxjson::JSONValue(state(sources[i]))) << srv.p.Describe();
  }
  for (const auto& row : rows) {
    if (row.type != "INTEL") continue;
    SCOPED_TRACE(row.name);
    // Merged with the other feeds' rows, the row's columns change; its
    // indicator stays.
    const std::string indicator = row.content.substr(0, row.content.find('\t') + 1);
    EXPECT_TRUE(PollWithin(60s, [&] { return ReceivedPut(*api, "/api/bro/intel", "\n" + indicator); }))
        << srv.p.Describe();
  }

  // Each service refuses; the refetch records the connector's error.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    rows[i].refuse(peers);
    graph(util::Sprintf(R"({"query":"{ fileSourceRefetch(id: %d) { id } }"})", sources[i]));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(PollWithin(90s, [&] {
      return state(sources[i]).AsString("processingError").find(rows[i].error) != std::string::npos;
    })) << vxjson::MustEncode(vxjson::JSONValue(state(sources[i])));
    // The file fetched before stays the source's content.
    EXPECT_THAT(content(sources[i]), HasSubstr(rows[i].content));
  }

  sensor->peer->Close();
  io.Stop();
  io.Join();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
