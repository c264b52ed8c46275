// The assembly of the running program: the start-up steps in their order,
// both sensor links with their own server, single-sensor mode, the fault
// switch of every raising step, the rule updater's directories, the backup
// schedule and the ordered stop with sensors connected.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/syslogsink.h"
#include "connectors/registry/registry.h"
#include "lib/messaging/config.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/sql/sqlite.h"
#include "lib/sql/testsupport/postgres.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/rawclient.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/server.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::vector<std::string> kDebug = {"TAVRIN_LOG_LEVEL=DEBUG"};
constexpr std::string_view kDeviceCN = "s1.appliance.devices.vantrel.net";

// A site whose sensor link has a server certificate and a device
// certificate from one authority, so that appliances connect with client
// certificates.
struct LinkSite : Site {
  testing::CertKey link, device;
  vxjson::JSONObject http;  // the link's "http-options"
  int64_t admissions = 0;   // "concurrent-conn-requests"; 0: the default

  LinkSite() {
    link = testing::MakeSignedCert(dir / "tls", "link", ca, "localhost", testing::CertUse::Server);
    device = testing::MakeSignedCert(dir / "tls", "device", ca, kDeviceCN, testing::CertUse::Client);
    http.Set("bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", link_port)));
    http.Set("ca-certificate-path", vxjson::JSONValue(ca.cert.string()));
    http.Set("certificate-path", vxjson::JSONValue(link.cert.string()));
    http.Set("key-path", vxjson::JSONValue(link.key.string()));
    http.Set("client-server-adddress", vxjson::JSONValue("h:443"));
    Link();
  }
  void Link() {
    vxjson::JSONObject m{{"community-string", vxjson::JSONValue("s3cret")}, {"http-options", vxjson::JSONValue(http)}};
    if (admissions > 0) m.Set("concurrent-conn-requests", vxjson::JSONValue(admissions));
    extra.Set("messaging", vxjson::JSONValue(m));
    Write();
  }
  // A client of the link listener that trusts its certificate and shows
  // none of its own.
  web::ClientOptions LinkClient() const {
    web::TLSClientOptions o;
    o.ca_files = {ca.cert.string()};
    o.server_name = "localhost";
    auto tls = web::NewClientTLS(o);
    EXPECT_TRUE(tls) << tls.error().Message();
    return {.tls = tls ? *tls : nullptr, .timeout = 60s};
  }
  // A software sensor paired by token, as the sensor database keeps it.
  void PairSoftSensor(const std::string& uid, const std::string& token) const {
    Exec(SensorDB(), util::Sprintf("INSERT INTO Sensor (UID, Name, TetheringToken, GroupID) SELECT %q, %q, %q, MIN(ID) "
                                   "FROM SensorGroup",
                                   uid, uid, token));
    Exec(SensorDB(), util::Sprintf("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', "
                                   "CAST(ID AS TEXT), 'shared' FROM Sensor WHERE UID = %q",
                                   uid));
  }
  testing::sensorsim::SoftDial SoftDial(const std::string& token, const std::string& instance) const {
    web::TLSClientOptions o;
    o.ca_files = {ca.cert.string()};
    o.server_name = "localhost";
    auto tls = web::NewClientTLS(o);
    EXPECT_TRUE(tls) << tls.error().Message();
    testing::sensorsim::SoftDial d;
    d.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", link_port);
    if (tls) d.tls = *tls;
    d.token = token;
    d.instance_id = instance;
    return d;
  }
  // The messaging block of a simulated appliance with the device certificate.
  messaging::Config Appliance(std::string community = "s3cret") const {
    return testing::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", link_port), ca, std::move(community),
                                             &device);
  }
  std::string SensorDB() const { return data + "/sensor-catalog"; }
};

// The steps of the start-up trace, in the order logged.
std::vector<int> TracedSteps(const std::string& err) {
  std::vector<int> out;
  static const std::regex step(R"(^start-up step (\d+): )");
  for (const auto& m : LogMessages(err)) {
    std::smatch g;
    if (std::regex_search(m, g, step)) out.push_back(std::stoi(g[1]));
  }
  return out;
}

std::vector<std::string> WithPrefix(const std::string& err, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : LogMessages(err))
    if (m.starts_with(prefix)) out.push_back(m.substr(prefix.size()));
  return out;
}

// GET on the main HTTPS listener.
web::ClientResponse Get(vxsync::IoPool& io, const Site& s, const std::string& path) {
  web::TLSClientOptions t;
  t.ca_files = {s.web.cert.string()};
  auto tls = web::NewClientTLS(t);
  EXPECT_TRUE(tls);
  auto r = web::Fetch(io, "GET", util::Sprintf("https://127.0.0.1:%d%s", s.port, path), {.tls = *tls});
  EXPECT_TRUE(r) << path << ": " << r.error().Message();
  return r ? *r : web::ClientResponse{};
}

web::ClientResponse Ping(vxsync::IoPool& io, const Site& s) { return Get(io, s, "/ping"); }

vxjson::JSONObject PublicSettings(vxsync::IoPool& io, const Site& s) {
  auto r = Get(io, s, "/tavrin/v1/settings/public");
  vxjson::JSONObject o;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  return o;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Every step of a full start in the Part's order, the absent parts named,
// both sensor links serving their sensors, then SIGTERM with a request still
// arriving and sensors connected: status 0, the stop in its order, and a
// sound sensor database.
TEST(Startup, FullStartWithBothSensorLinksAndAnOrderlyStop) {
  LinkSite s;
  s.extra.Set("allow-insecure-web", vxjson::JSONValue(true));
  s.extra.Set("insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.insecure_port)));
  s.Link();
  Server srv(s, {}, kDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();

  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(8, 1024);
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();

  // An appliance with its device certificate passes the challenge-response;
  // one with another community string does not.
  testing::sensorsim::ApplianceAgent agent(s.Appliance(), io, handlers);
  ASSERT_TRUE(agent.Connect("s1", api));
  EXPECT_TRUE(Eventually([&] { return agent.Authenticated() == 1; })) << srv.p.Describe();
  testing::sensorsim::ApplianceAgent stranger(s.Appliance("other"), io, handlers);
  ASSERT_TRUE(stranger.Connect("s1", api));
  EXPECT_TRUE(Eventually([&] { return stranger.Live() == 0; }));
  EXPECT_EQ(stranger.Authenticated(), 0u);

  // A software sensor paired in the sensor database, on the default path.
  s.PairSoftSensor("soft-1", "tok1");
  auto peer = testing::sensorsim::DialSoftSensor(io, s.SoftDial("tok1", "i1"), api);
  ASSERT_TRUE(peer) << peer.error().Message() << srv.p.Describe();
  EXPECT_TRUE(srv.p.WaitForOutput("sensor soft-1 instance i1 connected via websocket", 30s)) << srv.p.Describe();
  // Both are recorded by the configuration manager and polled at once.
  for (const char* uid : {"s1", "soft-1"})
    EXPECT_TRUE(srv.p.WaitForOutput(util::Sprintf("onSensorQueryInterval on sensor: %s", uid), 30s))
        << uid << srv.p.Describe();

  // Outside single-sensor mode "/ping" answers without asking; the server
  // URL is the client server address's host.
  auto ping = Ping(io, s);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "OK");
  auto settings = PublicSettings(io, s);
  EXPECT_EQ(settings.AsString("tavrin.server_url"), "https://h");
  EXPECT_FALSE(settings.AsBoolean("single_sensor_mode.enable"));

  // A request whose handler is still reading its body when the stop comes
  // is answered (a multipart body streams to its handler; a buffered one
  // would be cut at the drain, so that no slow client holds it).
  testing::RawClient slow(s.insecure_port);
  ASSERT_TRUE(slow.ok());
  const std::string body = R"({"username":"nobody","password":"wrong"})";
  ASSERT_TRUE(slow.Send(util::Sprintf("POST /tavrin/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                      "boundary=b\r\nContent-Length: %d\r\n\r\n%s",
                                      body.size(), body.substr(0, 10))));
  std::this_thread::sleep_for(300ms);
  ::kill(srv.p.pid(), SIGTERM);
  ASSERT_TRUE(srv.p.WaitForOutput("Received signal 15, stopping", 10s)) << srv.p.Describe();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(slow.Send(body.substr(10)));
  EXPECT_THAT(slow.ReadHead(), ::testing::StartsWith("HTTP/1.1 4")) << srv.p.Describe();

  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  const std::string err = srv.p.Stderr();
  EXPECT_EQ(TracedSteps(err), (std::vector<int>{3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                                20, 20, 21, 22, 23, 24, 24, 25, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                                35, 36, 37, 38, 39, 40, 41, 43, 44, 45, 46, 48, 49, 50, 51, 52, 53}))
      << err;
  // Every part is built: no step names anything missing.
  const auto steps = WithPrefix(err, "start-up step ");
  EXPECT_THAT(steps, ::testing::Each(::testing::Not(::testing::HasSubstr("(not built"))));
  EXPECT_THAT(steps, ::testing::Contains("20: GraphQL handler"));
  EXPECT_THAT(steps, ::testing::Contains("25: offline-image manager"));
  EXPECT_THAT(steps, ::testing::Contains("28: file-manager API object"));
  EXPECT_THAT(steps, ::testing::Contains("24: content processors and the updater's run"));
  const auto lines = LogMessages(err);
  for (const std::string& want :
       {util::Sprintf("Starting socket server at 127.0.0.1:%d", s.link_port),
        util::Sprintf("Socket server TLS enabled (cert: \"%s\"; key: \"%s\")", s.link.cert.string(), s.link.key.string()),
        std::string("Minimum TLS version for sensor messages: TLS 1.2"), util::Sprintf("Discovered %d AppConnector methods", connectors::registry::Entries().size()),
        std::string("Socket server is exiting")})
    EXPECT_THAT(lines, ::testing::Contains(want)) << err;
  // The stop: the background work ends before the first release, the
  // releases run from the top down.
  EXPECT_EQ(WithPrefix(err, "stopping: "), (std::vector<std::string>{"backup schedule", "offline image manager",
                                                                     "Suricata updater output", "content processors",
                                                                     "Suricata rule updater"}));
  EXPECT_EQ(WithPrefix(err, "release: "),
            (std::vector<std::string>{"health monitor", "sensor-database background tasks", "SAML set-up", "notifier",
                                      "background work", "connector runs", "upgrade manager", "queue client",
                                      "metrics gatherer",
                                      "user store",
                                      "sensor database",
                                      "start-up lock", "audit logger", "server lock"}));
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  EXPECT_LT(at("Socket server is exiting"), at("stopping: "));
  EXPECT_LT(at("stopping: "), at("release: "));
  // The community string is never logged.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(srv.p.Stdout(), ::testing::Not(HasSubstr("s3cret")));

  peer.value()->Close();
  agent.Stop();
  stranger.Stop();
  EXPECT_EQ(Texts(s.SensorDB(), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  // The appliance had no record: the manager made it (the software sensor
  // was paired).
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT UID FROM Sensor WHERE CreatedBy = 'SYSTEM' AND UpdatedBy = 'SYSTEM'"),
            (std::vector<std::string>{"s1"}));
}

// A small sensor with no file or package of its own that the simulator
// cannot hand over: a clean cycle ends in "success".
testing::sensorsim::SensorModel CleanCycleModel() {
  auto model = testing::sensorsim::SensorModel::Typical(20, 10);
  model.inputs = "[]";
  model.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true}])";
  return model;
}

// The configuration manager in the running server: an appliance and a
// paired software sensor are recorded and polled at once; a CA bundle
// uploaded and a desired value stored while the server was down reach both
// at their next connection ("success", one push each), and the stop with
// both connected exits 0.
TEST(Startup, DesiredValueAndCABundleStoredBeforeTheStartReachBothSensors) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  LinkSite s;
  MakeRoot(s, "Root-pass-1");
  bool paired = false;
  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(8, 1024);
  auto model = CleanCycleModel();
  auto appliance = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  auto soft = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  appliance->UseModel(model);
  soft->UseModel(model);
  const char* key = "zeek.tuning.param_0003";

  // Runs the server with both sensors connected until both have ended a
  // cycle with the status, then `then`; answers the server's log.
  auto run = [&](const std::string& status, const std::function<void()>& then = {}) {
    Server srv(s, {}, kDebug);
    EXPECT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
    EXPECT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    if (!std::exchange(paired, true)) s.PairSoftSensor("soft-1", "tok1");
    testing::sensorsim::ApplianceAgent agent(s.Appliance(), io, handlers);
    EXPECT_TRUE(agent.Connect("s1", appliance));
    auto peer = testing::sensorsim::DialSoftSensor(io, s.SoftDial("tok1", "i1"), soft);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().Message()) << srv.p.Describe();
    for (const char* uid : {"s1", "soft-1"}) {
      EXPECT_TRUE(srv.p.WaitForOutput(util::Sprintf("onSensorQueryInterval on sensor: %s", uid), 60s)) << uid;
      EXPECT_TRUE(srv.p.WaitForOutput(
          util::Sprintf("Setting configuration apply status on sensor: %s, status: %s", uid, status), 60s))
          << uid << srv.p.Describe();
    }
    if (then) then();
    ::kill(srv.p.pid(), SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    if (peer) peer.value()->Close();
    agent.Stop();
    return srv.p.Stderr();
  };

  // First contact: the desired state is what the sensors run. An operator
  // uploads a CA bundle (the site's own CA certificate).
  int64_t bundle = 0;
  run("success", [&] {
    const std::string admin = Login(s, "root", "Root-pass-1");
    auto up = Curl(s, "POST", "/filemgr/stores/ca-bundles", admin, "",
                   {"name=corp", "tenantID=shared", "content=@" + s.ca.cert.string()});
    ASSERT_EQ(up.status, 201) << up.body;
    bundle = up.json.object_if()->AsInt64("id");
  });
  ASSERT_NE(bundle, 0);
  // The sensors' last known values are recorded; their desired state sets
  // none of them.
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT COUNT(*) FROM SensorLastKnownConfig WHERE Key = 'zeek.tuning.param_0003' AND "
                                "Value = 'value-3'"),
            (std::vector<std::string>{"2"}));
  // An operator's edit while the server is down.
  Exec(s.SensorDB(),
       "INSERT INTO SensorDesiredConfig (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, UpdatedBy) SELECT "
       "ID, 'zeek.tuning.param_0003', 'tuned', 4, 0, 'alice', 'alice' FROM Sensor WHERE UID IN ('s1', 'soft-1')");
  Exec(s.SensorDB(),
       util::Sprintf("INSERT INTO SensorDesiredConfig (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, "
                     "UpdatedBy) SELECT ID, 'ca-bundle-file-id.corp', '%d', 4, 0, 'alice', 'alice' FROM Sensor WHERE "
                     "UID IN ('s1', 'soft-1')",
                     bundle));
  appliance->ClearRequests();
  soft->ClearRequests();
  const std::string err = run("success");
  for (const auto& api : {appliance, soft}) {
    EXPECT_EQ(api->Configuration().AsString(key), "tuned");
    EXPECT_EQ(api->Count("PUT", "/api/configuration") + api->Count("POST", "/api/configuration/"), 1u);
    EXPECT_EQ(api->Count("PUT", "/api/ssl/ca-bundles/corp"), 1u);
    EXPECT_EQ(api->CABundles(), (std::map<std::string, std::string>{{"corp", testing::ReadFile(s.ca.cert)}}));
  }
  EXPECT_THAT(LogMessages(err), ::testing::Contains("Sensor s1. Apply not needed. Exiting."));
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT COUNT(*) FROM SensorLastKnownConfig WHERE Key = 'zeek.tuning.param_0003' AND "
                                "Value = 'tuned'"),
            (std::vector<std::string>{"2"}));
  EXPECT_EQ(Texts(s.SensorDB(), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// A software update in the running server: an appliance whose update was
// asked for is started by its first cycle; the record follows the sensor's
// progress (triggering, in progress) and the upgrade manager's pass, a
// minute after the start, finds it completed; the stop ends the manager
// before the database closes.
TEST(Startup, RequestedSoftwareUpdateRunsToCompletion) {
  LinkSite s;
  // A poll every 20 s, the shortest allowed.
  s.extra.Set("sensors", vxjson::JSONValue(vxjson::JSONObject{{"sensor-query-interval", vxjson::JSONValue(20000)}}));
  s.Link();
  {
    // A first run makes the database; then the appliance's record and an
    // upgrade manager that reconciles every minute.
    Server srv(s, {}, kDebug);
    ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
    ::kill(srv.p.pid(), SIGTERM);
    ASSERT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  }
  Exec(s.SensorDB(), "INSERT INTO Sensor (UID, Name, GroupID) SELECT 's1', 's1', MIN(ID) FROM SensorGroup");
  Exec(s.SensorDB(),
       "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', CAST(ID AS TEXT), 'shared' "
       "FROM Sensor WHERE UID = 's1'");
  Exec(s.SensorDB(), "INSERT OR REPLACE INTO UpgradeManager (ID, PollInterval, DownloadTimeout, MaxConcurrent, "
                     "FailureThreshold) VALUES (1, 1, 120, 2, 2)");

  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(8, 1024);
  auto model = CleanCycleModel();
  model.updates = R"([{"id":"u1","version":"19.0.1","pending":true}])";
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(model);
  api->Script("POST", "/api/updates/actions/apply",
              {testing::sensorsim::Reply::JSON(200, R"({"success":true,"message":"started"})")});

  Server srv(s, {}, kDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
  // The operator's request, after the start cleared the old ones.
  Exec(s.SensorDB(), "UPDATE Sensor SET ImageUpdateTrigger = 1 WHERE UID = 's1'");
  testing::sensorsim::ApplianceAgent agent(s.Appliance(), io, handlers);
  ASSERT_TRUE(agent.Connect("s1", api));
  auto status = [&] {
    auto t = Texts(s.SensorDB(), "SELECT UpdateStatus FROM SensorUpdate WHERE UID = 's1'");
    return t.empty() ? std::string() : t.front();
  };
  ASSERT_TRUE(Eventually([&] { return api->Count("POST", "/api/updates/actions/apply") == 1; }, 60s))
      << srv.p.Describe();
  EXPECT_TRUE(Eventually([&] { return status() == "11"; }, 10s)) << status();
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT ImageUpdateTrigger FROM Sensor WHERE UID = 's1'"),
            (std::vector<std::string>{"0"}));

  // Installing: the next poll sees it.
  api->Script("GET", "/api/updates/updating",
              {testing::sensorsim::Reply::JSON(
                  200, R"({"version":2,"updating":true,"done_downloading":true,"timestamp":"2026-03-01T10:00:00Z"})")});
  EXPECT_TRUE(Eventually([&] { return status() == "4"; }, 60s)) << status() << srv.p.Describe();
  // Done, on the new system: the upgrade manager's pass completes it.
  api->Script("GET", "/api/system/status/information",
              {testing::sensorsim::Reply::JSON(200, R"({"os.name":"PexTar","os.version":"19.0.1","uid":"model"})")});
  api->Script("GET", "/api/updates/updating",
              {testing::sensorsim::Reply::JSON(
                  200, R"({"version":2,"updating":false,"done_downloading":true,"timestamp":"2026-03-01T10:20:00Z"})")});
  EXPECT_TRUE(Eventually([&] { return status() == "10"; }, 120s)) << status() << srv.p.Describe();
  EXPECT_EQ(api->Count("POST", "/api/updates/actions/apply"), 1u) << "started once";

  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  agent.Stop();
  const auto lines = LogMessages(srv.p.Stderr());
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  EXPECT_LT(at("OfflineUpgradeManager stopped"), at("release: queue client"));
  EXPECT_LT(at("release: upgrade manager"), at("release: sensor database"));
  EXPECT_LT(at("release: sensor database"), static_cast<long>(lines.size()));
  EXPECT_EQ(Texts(s.SensorDB(), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// Throttled updates in the running server: a sensor left in the offline
// queue by the last run is started by the upgrade manager's first tick, a
// minute after the start, while the server setting keeps throttling on.
TEST(Startup, QueuedOfflineUpdateIsStartedByTheFirstTick) {
  LinkSite s;
  s.extra.Set("sensors", vxjson::JSONValue(vxjson::JSONObject{{"sensor-query-interval", vxjson::JSONValue(20000)}}));
  s.Link();
  {
    Server srv(s, {}, kDebug);
    ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
    ::kill(srv.p.pid(), SIGTERM);
    ASSERT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  }
  Exec(s.SensorDB(), "INSERT INTO Sensor (UID, Name, GroupID, ImageUpdateStatus, UpdatesViaTavrin) SELECT 's1', 's1', "
                     "MIN(ID), 5, 1 FROM SensorGroup");
  Exec(s.SensorDB(),
       "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', CAST(ID AS TEXT), 'shared' "
       "FROM Sensor WHERE UID = 's1'");
  Exec(s.SensorDB(), "INSERT OR REPLACE INTO SensorUpdate (UID, UpdateStatus, IsOfflineUpdate, EnqueuedAt) VALUES "
                     "('s1', 5, 1, '2026-03-01T10:00:00Z')");
  Exec(s.SensorDB(), "INSERT OR REPLACE INTO UpgradeManager (ID, PollInterval, DownloadTimeout, MaxConcurrent, "
                     "FailureThreshold) VALUES (1, 1, 120, 2, 2)");
  Exec(s.data + "/admin",
       "INSERT INTO server_settings (created_at, updated_at, key, value, value_type, is_public) VALUES "
       "('2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000', 'throttle_sensor_updates.enable', 'true', 6, 0)");

  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(8, 1024);
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(CleanCycleModel());
  api->Script("POST", "/api/updates/actions/apply",
              {testing::sensorsim::Reply::JSON(200, R"({"success":true,"message":"started"})")});
  Server srv(s, {}, kDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
  testing::sensorsim::ApplianceAgent agent(s.Appliance(), io, handlers);
  ASSERT_TRUE(agent.Connect("s1", api));
  EXPECT_TRUE(srv.p.WaitForOutput("onSensorQueryInterval on sensor: s1", 60s)) << srv.p.Describe();
  // Polled while it waits: still queued, nothing started.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT UpdateStatus FROM SensorUpdate WHERE UID = 's1'"),
            (std::vector<std::string>{"5"}));
  EXPECT_EQ(api->Count("POST", "/api/updates/actions/apply"), 0u);
  EXPECT_TRUE(Eventually([&] { return api->Count("POST", "/api/updates/actions/apply") == 1; }, 120s))
      << srv.p.Describe();
  EXPECT_TRUE(Eventually(
      [&] {
        return Texts(s.SensorDB(), "SELECT UpdateStatus FROM SensorUpdate WHERE UID = 's1'") ==
               std::vector<std::string>{"11"};
      },
      10s));
  EXPECT_TRUE(srv.p.WaitForOutput("Start Offline Update sensorUID: s1", 10s)) << srv.p.Describe();
  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  agent.Stop();
  EXPECT_EQ(Texts(s.SensorDB(), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// Offline images: an image left in the data path by a release without
// records is recorded and enabled once, sensors fetch its files over the
// sensor link with their certificate, and a record whose file is gone is
// dropped by the next start.
TEST(Startup, OfflineImagesMigratedServedAndPruned) {
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  LinkSite s;
  std::string payload(150000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31) % 253);
  // "/v1/repository/a.der" under its hashed name.
  s.dir.Write("img/B/D7/7C05208B8AFA635F44FF52708C.DAT", payload);
  s.dir.Write("img/offline_update_metadata.json", R"({"os.name":"sensor-os","os.version":"4.2"})");
  fs::create_directories(s.data + "/offline-updates");
  fs::permissions(s.data, fs::perms::owner_all);
  auto made = testing::RunShell("xorriso -as mkisofs -quiet -iso-level 3 -o '" + s.data +
                                "/offline-updates/legacy.iso' '" + (s.dir / "img").string() + "' 2>&1");
  ASSERT_EQ(made.exit_code, 0) << made.output;

  web::TLSClientOptions t;
  t.ca_files = {s.ca.cert.string()};
  t.cert_file = s.device.cert.string();
  t.key_file = s.device.key.string();
  t.server_name = "localhost";
  auto tls = web::NewClientTLS(t);
  ASSERT_TRUE(tls) << tls.error().Message();
  vxsync::IoPool io(2);
  io.Start();
  auto fetch = [&](const std::string& path) {
    auto r = web::Fetch(io, "GET", util::Sprintf("https://127.0.0.1:%d%s", s.link_port, path), {.tls = *tls});
    EXPECT_TRUE(r) << path << ": " << r.error().Message();
    return r ? *r : web::ClientResponse{};
  };
  {
    Server srv(s, {}, kDebug);
    ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
    auto r = fetch("/v1/repository/a");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == payload) << r.body.size();
    EXPECT_EQ(fetch("/v1/repository/b").status, 404);
    ::kill(srv.p.pid(), SIGTERM);
    ASSERT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  }
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT Value FROM GlobalStorage WHERE Name = 'offline_manager_v2'"),
            (std::vector<std::string>{"migrated"}));
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT Name || ':' || Enabled FROM OfflineImage"),
            (std::vector<std::string>{"legacy.iso:1"}));

  Exec(s.SensorDB(), "INSERT INTO OfflineImage (Name, Enabled, CreationDate) SELECT 'gone.iso', 0, CreationDate FROM "
                     "OfflineImage WHERE Name = 'legacy.iso'");
  {
    Server srv(s, {}, kDebug);
    ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
    EXPECT_EQ(fetch("/v1/repository/a").status, 200);
    ::kill(srv.p.pid(), SIGTERM);
    ASSERT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
    EXPECT_THAT(LogMessages(srv.p.Stderr()), ::testing::Contains(HasSubstr("offline images err: stat "))) << srv.p.Stderr();
  }
  // Migrated once; the record without a file is gone.
  EXPECT_EQ(Texts(s.SensorDB(), "SELECT Name FROM OfflineImage ORDER BY Name"),
            (std::vector<std::string>{"legacy.iso"}));
}

// 200 software-sensor link requests with made-up tokens at once: each is
// refused for its token at once, none takes an admission (none is told of
// the rate), and a paired sensor dialling in the middle of them is
// admitted.
TEST(Startup, UnknownTokensAreRefusedAtOnceAndTakeNoAdmission) {
  LinkSite s;
  Server srv(s, {}, kDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  s.PairSoftSensor("soft-1", "tok1");
  vxsync::IoPool io(4);
  io.Start();
  const web::ClientOptions opts = s.LinkClient();
  constexpr int kBogus = 200;
  std::vector<std::future<util::Result<web::ClientResponse>>> bogus;
  std::vector<std::unique_ptr<web::ClientConn>> conns;
  for (int i = 0; i < kBogus; ++i) {
    auto conn = web::ClientConn::Dial(io, util::Sprintf("https://127.0.0.1:%d", s.link_port), opts);
    ASSERT_TRUE(conn) << conn.error().Message();
    conns.push_back(std::move(*conn));
  }
  for (int i = 0; i < kBogus; ++i)
    bogus.push_back(std::async(std::launch::async, [&, i] {
      return conns[i]->Do({.target = util::Sprintf(
                               "/tavrin/v1/internal/softsensor/websocket?token=madeup%d&id=b%d&apiVersion=2", i, i)});
    }));
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  auto peer = testing::sensorsim::DialSoftSensor(io, s.SoftDial("tok1", "i1"), api);
  EXPECT_TRUE(peer) << peer.error().Message();
  std::map<std::string, int> answers;
  for (auto& f : bogus) {
    auto r = f.get();
    ++answers[r ? util::Sprintf("%d %s", r->status, r->body) : r.error().Message()];
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"403 \"invalid authentication token\"\n", kBogus}}));
  EXPECT_TRUE(srv.p.WaitForOutput("sensor soft-1 instance i1 connected via websocket", 30s)) << srv.p.Describe();
  if (peer) (*peer)->Close();
  conns.clear();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  const std::string err = srv.p.Stderr();
  size_t waits = 0;
  for (size_t at = err.find("for its admission"); at != std::string::npos; at = err.find("for its admission", at + 1))
    ++waits;
  EXPECT_EQ(waits, 1u) << "only the paired sensor waited for an admission";
}

// Link requests refused before any sensor is known, by the hundred on
// kept-alive connections: each kind of refusal is logged once per interval
// (ten seconds), so that the log grows by a few lines however many come;
// every request is still answered.
TEST(Startup, RepeatedLinkRefusalsAreLoggedOncePerInterval) {
  LinkSite s;
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  vxsync::IoPool io(4);
  io.Start();
  const web::ClientOptions opts = s.LinkClient();
  // The refusal, its answer, and the line it logs.
  struct Kind {
    std::string target;
    int status;
    std::string line;
  };
  const std::string soft = "/tavrin/v1/internal/softsensor/websocket";
  const std::vector<Kind> kinds = {
      {soft + "?token=madeup&id=b&apiVersion=2", 403, "invalid authentication token"},
      {soft + "?token=madeup&apiVersion=2", 400, "parse request err: "},
      {soft + "?token=madeup&id=b&apiVersion=1", 403, "unsupported API version: version 1"},
      // No client certificate: no identity.
      {"/tavrin/v1/internal/websocket", 401, "remote id failed "},
  };
  constexpr int kConns = 8, kEach = 100;
  const auto lines_of = [&](const std::string& text) {
    const auto lines = LogMessages(srv.p.Stderr());
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text); }));
  };
  const size_t lines_before = LogMessages(srv.p.Stderr()).size();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::map<std::string, int>>> senders;
  for (int c = 0; c < kConns; ++c)
    senders.push_back(std::async(std::launch::async, [&] {
      std::map<std::string, int> got;
      auto conn = web::ClientConn::Dial(io, util::Sprintf("https://127.0.0.1:%d", s.link_port), opts);
      if (!conn) return std::map<std::string, int>{{conn.error().Message(), 1}};
      for (int i = 0; i < kEach; ++i)
        for (const auto& k : kinds) {
          auto r = (*conn)->Do({.target = k.target});
          ++got[r ? util::Sprintf("%v %d", k.line, r->status) : r.error().Message()];
        }
      return got;
    }));
  std::map<std::string, int> answers, want;
  for (auto& f : senders)
    for (const auto& [k, n] : f.get()) answers[k] += n;
  for (const auto& k : kinds) want[util::Sprintf("%v %d", k.line, k.status)] = kConns * kEach;
  EXPECT_EQ(answers, want);
  // One line per kind and interval begun while they came, and the count of
  // those held back with the first line of a later interval.
  const auto intervals = static_cast<size_t>(1 + (std::chrono::steady_clock::now() - t0) / 10s);
  for (const auto& k : kinds) {
    EXPECT_GE(lines_of(k.line), 1u) << k.line;
    EXPECT_LE(lines_of(k.line), intervals) << k.line;
  }
  EXPECT_LT(LogMessages(srv.p.Stderr()).size() - lines_before, 10u * intervals)
      << kConns * kEach * kinds.size() << " refusals";
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

// Software sensors admitted one a second, the last one still waiting for
// its admission (on its connection's timer, no handler thread held) when
// the stop comes: it is admitted while the stores are open, or cut with
// the link; nothing connects once the stores close.
TEST(Startup, LinkRequestsInFlightFinishBeforeTheStoresClose) {
  LinkSite s;
  s.admissions = 1;
  s.Link();
  Server srv(s, {}, kDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  for (int i = 1; i <= 3; ++i) s.PairSoftSensor(util::Sprintf("soft-%d", i), util::Sprintf("tok%d", i));
  vxsync::IoPool io(2);
  io.Start();
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::vector<std::future<util::Result<std::shared_ptr<testing::sensorsim::SoftSensorPeer>>>> dials;
  for (int i = 1; i <= 3; ++i)
    dials.push_back(std::async(std::launch::async, [&, i] {
      return testing::sensorsim::DialSoftSensor(io, s.SoftDial(util::Sprintf("tok%d", i), "i"), api);
    }));
  // The first is admitted at once, the others 1 s and 2 s later. The stop
  // comes when the second has been admitted: the third request, a second
  // behind, is then still waiting. (Counting admissions rather than
  // sleeping keeps the test right on a loaded machine, where the dials
  // themselves are slow.)
  auto count = [&](std::string_view what) {
    const std::string err = srv.p.Stderr();
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  auto admitted = [&] { return count("connected via websocket"); };
  // All three requests have reached the server (a loaded machine dials
  // slowly), and the second is admitted.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((admitted() < 2 || count("for its admission") < 3) && srv.p.Running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(admitted(), 2u) << srv.p.Describe();
  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  for (auto& d : dials)
    if (auto peer = d.get()) (*peer)->Close();
  const auto lines = LogMessages(srv.p.Stderr());
  std::vector<size_t> connected;
  size_t signal = 0, closed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with("connected via websocket")) connected.push_back(i);
    if (lines[i].starts_with("Received signal 15")) signal = i;
    if (lines[i] == "release: sensor database") closed = i;
  }
  ASSERT_GE(connected.size(), 2u) << srv.p.Stderr();
  EXPECT_GT(signal, 0u) << srv.p.Stderr();
  EXPECT_GT(closed, signal) << srv.p.Stderr();
  for (size_t at : connected) EXPECT_LT(at, closed) << srv.p.Stderr();
}

// A "unix:" sensor-link address alone means single-sensor mode: no
// software-sensor link, metrics, queue, offline images or backups, and no
// server-URL default; "/ping" asks for the configuration manager.
// "single-sensor-mode-enabled" false with the same address is a full start.
TEST(Startup, SingleSensorModeFromAUnixLinkAddress) {
  TAVRIN_REQUIRE_PROGRAM("unshare");
  if (!NamespacesWork()) GTEST_SKIP() << "user and mount namespaces are not available here";
  LinkSite s;
  const std::string sock = (s.dir / "link.sock").string();
  s.http.Set("bind-address", vxjson::JSONValue("unix:" + sock));
  s.Link();
  fs::create_directories(s.dir / "run");
  SyslogSink syslog(s.dir / "run");
  auto stop = [](testing::ChildProcess& p) {
    ::kill(p.pid(), SIGTERM);
    return p.Wait();
  };
  {
    testing::ChildProcess srv(syslog.Server(s, kDebug));
    ASSERT_TRUE(srv.WaitForPort(s.port, 90s)) << srv.Describe();
    ASSERT_TRUE(Eventually([&] { return fs::exists(sock); }, 10s));
    vxsync::IoPool io(2);
    io.Start();
    // "/ping" asks the local sensor, which has not connected yet.
    auto ping = Ping(io, s);
    EXPECT_EQ(ping.status, 503);
    EXPECT_EQ(ping.body, "not connected to the management service, the service may be down");
    auto settings = PublicSettings(io, s);
    EXPECT_TRUE(settings.AsBoolean("single_sensor_mode.enable"));
    EXPECT_EQ(settings.AsString("tavrin.server_url"), "");
    // The link serves the appliance route only: no software sensors, no
    // offline content.
    for (std::string path : {"/tavrin/v1/internal/softsensor/websocket", "/v1/repository/a"}) {
      auto r = web::Fetch(io, "GET", "http://localhost" + path, {.unix_socket = sock});
      ASSERT_TRUE(r) << path << ": " << r.error().Message();
      EXPECT_EQ(r->status, 404) << path;
      EXPECT_EQ(r->body.find("offline"), std::string::npos) << r->body;
    }
    // The one local appliance over the socket, connected through the stop.
    messaging::Config local;
    local.CommunityString = "s3cret";
    local.ReconnectInterval = 0;
    local.HTTPOptions.BindAddress = "unix:" + sock;
    vxsync::BlockingPool handlers(4, 256);
    testing::sensorsim::ApplianceAgent agent(local, io, handlers);
    ASSERT_TRUE(agent.Connect("local", std::make_shared<testing::sensorsim::FakeSensorAPI>()));
    EXPECT_TRUE(Eventually([&] { return agent.Authenticated() == 1; })) << srv.Describe();
    EXPECT_TRUE(srv.WaitForOutput("onSensorQueryInterval on sensor: local", 30s)) << srv.Describe();
    ping = Ping(io, s);
    EXPECT_EQ(ping.status, 200) << ping.body;
    EXPECT_EQ(ping.body, "OK");
    EXPECT_EQ(stop(srv), 0) << srv.Describe();
    agent.Stop();
    const auto steps = TracedSteps(srv.Stderr());
    for (int skipped : {8, 15, 17, 25}) EXPECT_THAT(steps, ::testing::Not(::testing::Contains(skipped))) << skipped;
    EXPECT_THAT(steps, ::testing::Contains(39));
    const auto lines = LogMessages(srv.Stderr());
    EXPECT_THAT(lines, ::testing::Contains("Starting socket server at unix:" + sock));
    EXPECT_THAT(lines, ::testing::Contains("Socket server TLS disabled"));
    EXPECT_THAT(lines, ::testing::Contains("web socket config is nil, not building a <ws> net listener "));
    // The appliance (this process) is named by its peer credentials.
    EXPECT_THAT(lines, ::testing::Contains(util::Sprintf("sensor link request from user://pid_%d/uid_%d/gid_%d",
                                                         ::getpid(), ::getuid(), ::getgid())));
  }

  s.http.Set("single-sensor-mode-enabled", vxjson::JSONValue(false));
  s.Link();
  testing::ChildProcess full(syslog.Server(s, kDebug));
  ASSERT_TRUE(full.WaitForPort(s.port, 90s)) << full.Describe();
  vxsync::IoPool io(2);
  io.Start();
  EXPECT_FALSE(PublicSettings(io, s).AsBoolean("single_sensor_mode.enable"));
  EXPECT_EQ(stop(full), 0) << full.Describe();
  const auto steps = TracedSteps(full.Stderr());
  for (int step : {8, 15, 17, 25}) EXPECT_THAT(steps, ::testing::Contains(step)) << step;
}

// Single-sensor mode on a TCP address: the link needs TLS with a client
// certificate of the trusted authorities, and refuses to start without
// the files; a peer without a certificate is turned away at the handshake,
// one with a certificate of the authority is the local sensor.
TEST(Startup, SingleSensorModeOnTCPNeedsTrustedClientCertificates) {
  TAVRIN_REQUIRE_PROGRAM("unshare");
  if (!NamespacesWork()) GTEST_SKIP() << "user and mount namespaces are not available here";
  LinkSite s;
  s.http.Set("single-sensor-mode-enabled", vxjson::JSONValue(true));
  fs::create_directories(s.dir / "run");
  SyslogSink syslog(s.dir / "run");
  const std::string refusal = std::string(messaging::wshttp::ErrLinkNeedsClientCertificates.Message());
  for (const char* dropped : {"ca-certificate-path", "certificate-path", "key-path"}) {
    SCOPED_TRACE(dropped);
    vxjson::JSONObject kept = s.http;
    s.http.Remove(dropped);
    s.Link();
    testing::ChildProcess refused(syslog.Server(s, kDebug));
    EXPECT_EQ(refused.Wait(), 1) << refused.Describe();
    EXPECT_THAT(LogMessages(refused.Stderr()), ::testing::Contains("PROCESS IS EXITING: " + s.conf + ": " + refusal))
        << refused.Describe();
    s.http = kept;
  }

  s.Link();
  testing::ChildProcess srv(syslog.Server(s, kDebug));
  ASSERT_TRUE(srv.WaitForPort(s.port, 90s)) << srv.Describe();
  ASSERT_TRUE(srv.WaitForPort(s.link_port, 10s)) << srv.Describe();
  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(4, 256);
  // Without a client certificate: no TLS session, no request.
  web::TLSClientOptions anonymous;
  anonymous.ca_files = {s.ca.cert.string()};
  anonymous.server_name = "localhost";
  auto anonymous_tls = web::NewClientTLS(anonymous);
  ASSERT_TRUE(anonymous_tls);
  auto r = web::Fetch(io, "GET", util::Sprintf("https://127.0.0.1:%d/tavrin/v1/internal/websocket", s.link_port),
                      {.tls = *anonymous_tls, .timeout = 10s});
  EXPECT_FALSE(r) << r->status << " " << r->body;
  // With the device certificate: the one local sensor.
  auto local = s.Appliance();
  local.HTTPOptions.SingleSensorModeEnable = true;
  testing::sensorsim::ApplianceAgent agent(local, io, handlers);
  ASSERT_TRUE(agent.Connect("local", std::make_shared<testing::sensorsim::FakeSensorAPI>()));
  EXPECT_TRUE(Eventually([&] { return agent.Authenticated() == 1; })) << srv.Describe();
  EXPECT_TRUE(srv.WaitForOutput("onSensorQueryInterval on sensor: local", 30s)) << srv.Describe();
  agent.Stop();
  ::kill(srv.pid(), SIGTERM);
  EXPECT_EQ(srv.Wait(), 0) << srv.Describe();
  const auto lines = LogMessages(srv.Stderr());
  EXPECT_THAT(lines, ::testing::Contains(util::Sprintf("Socket server TLS enabled (cert: \"%s\"; key: \"%s\")",
                                                       s.link.cert.string(), s.link.key.string())));
}

// The fault switch makes each raising step fail in its own way: the
// releases made so far run from the top down and the process ends with
// status 1.
TEST(Startup, EveryRaisingStepUnwindsWhatWasMade) {
  LinkSite s;
  const std::vector<std::string> base = {"start-up lock", "audit logger", "server lock"};
  auto with = [&](std::vector<std::string> top) {
    top.insert(top.end(), base.begin(), base.end());
    return top;
  };
  const std::vector<std::string> stores = {"sensor database"};
  struct Case {
    int step;
    std::string exiting;  // the text after "PROCESS IS EXITING: "
    std::vector<std::string> releases;
    std::string error_line;  // an ERROR line of the step; empty: none
  };
  const std::string fault = " failed by TAVRIN_STARTUP_FAULT_STEP";
  const std::vector<std::string> after_users = {"upgrade manager", "queue client", "metrics gatherer", "user store",
                                                "sensor database"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {2, "start-up step 2" + fault, {}, ""},
      {5, "start-up step 5" + fault, with({}), ""},
      {6, "start-up step 6" + fault, with({}), ""},
      {7, "Error creating message client", with(stores), "Error creating message client: start-up step 7" + fault},
      {8, "error creating soft sensor manager", with(stores),
       "error creating soft sensor manager: start-up step 8" + fault},
      {9, "start-up step 9" + fault, with(stores), ""},
      // The upgrade facade's schedule manager fails its start.
      {18, "Failed to start the upgrade manager",
       with({"queue client", "metrics gatherer", "user store", "sensor database"}),
       "NewManager:Start: start-up step 18" + fault},
      {19, "Failed to perform ServerSettings migration: start-up step 19" + fault, with(after_users), ""},
      // A connector's describe fails through the real preload.
      {21,
       util::Sprintf("AppConnector system initialization failed: failed to preload connectors: 1 of %d connectors "
                     "failed to load: ",
                     connectors::registry::Entries().size()) +
           "[Failed to preload connector connectorCrowdStrike: connector connectorCrowdStrike returned error: "
           "start-up step 21" +
           fault + "]",
       with(plus({"connector runs"}, after_users)), ""},
      {24, "start-up step 24" + fault, with(plus({"background work", "connector runs"}, after_users)), ""},
      {25, "failed to retrieve adminDB: start-up step 25" + fault,
       with(plus({"background work", "connector runs"}, after_users)), ""},
      {38, "start-up step 38" + fault,
       with(plus({"SAML set-up", "notifier", "background work", "connector runs"}, after_users)),
       "Failed to start socket server. Verify the certificate pems are set up properly: start-up step 38" + fault},
      {40, "Failed to release lock " + s.data + "/tavrind.lock: start-up step 40" + fault,
       with(plus({"SAML set-up", "notifier", "background work", "connector runs"}, after_users)), ""},
  };
  for (const auto& c : cases) {
    Server srv(s, {}, {"TAVRIN_LOG_LEVEL=DEBUG", util::Sprintf("TAVRIN_STARTUP_FAULT_STEP=%d", c.step)});
    EXPECT_EQ(srv.p.Wait(), 1) << c.step << srv.p.Describe();
    const std::string err = srv.p.Stderr();
    EXPECT_THAT(LogMessages(err), ::testing::Contains("PROCESS IS EXITING: " + c.exiting)) << c.step << "\n" << err;
    EXPECT_EQ(WithPrefix(err, "release: "), c.releases) << c.step;
    if (!c.error_line.empty()) {
      EXPECT_THAT(LogMessages(err), ::testing::Contains(c.error_line)) << c.step;
    }
    // No step after the failing one ran.
    const auto steps = TracedSteps(err);
    if (!steps.empty()) {
      EXPECT_EQ(steps.back(), c.step) << c.step;
    }
  }
}

// Step 24 empties the updater's directories; the backup schedule stored
// by an earlier run makes an archive; a link client that never sends its
// request is cut off while a connected appliance stays.
TEST(Startup, UpdaterDirectoriesBackupScheduleAndLinkDeadlines) {
  LinkSite s;
  {
    Server first(s);
    ASSERT_TRUE(first.p.WaitForPort(s.port, 90s)) << first.p.Describe();
    EXPECT_EQ(first.Stop(), 0) << first.p.Describe();
  }
  Exec(s.SensorDB(),
       "INSERT OR REPLACE INTO GlobalStorage (Name, Value, UpdatedAt) VALUES ('backupmgr.periodicSchedule', "
       "'{\"enable\": true, \"schedule\": \"DTSTART:20261201T000000Z\\nRRULE:FREQ=MINUTELY\"}', CURRENT_TIMESTAMP)");
  const fs::path suricata = fs::path(s.data) / "updater" / "suricata";
  for (const char* d : {"cache", "output", "work"}) {
    fs::create_directories(suricata / d / "old");
    std::ofstream(suricata / d / "old" / "left-over") << d;
  }

  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  for (const char* d : {"cache", "output", "work"})
    EXPECT_FALSE(fs::exists(suricata / d / "old" / "left-over")) << d;
  // The rule builder's entries are records of the process log.
  EXPECT_THAT(LogMessages(srv.p.Stderr()), ::testing::Contains(::testing::StartsWith("creating update manager {")))
      << srv.p.Describe();

  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(4, 256);
  testing::sensorsim::ApplianceAgent agent(s.Appliance(), io, handlers);
  ASSERT_TRUE(agent.Connect("s1", std::make_shared<testing::sensorsim::FakeSensorAPI>()));
  ASSERT_TRUE(Eventually([&] { return agent.Authenticated() == 1; })) << srv.p.Describe();

  // Connected and silent: the head's deadline (30 s) closes it.
  const auto opened = std::chrono::steady_clock::now();
  testing::RawClient silent(s.link_port);
  ASSERT_TRUE(silent.ok());
  std::string got;
  ASSERT_TRUE(Eventually([&] { return silent.ClosedByServer(got); }, 60s));
  const auto held = std::chrono::steady_clock::now() - opened;
  EXPECT_GT(held, 25s);
  EXPECT_LT(held, 45s);
  EXPECT_EQ(agent.Authenticated(), 1u);

  // The minutely schedule builds an archive under the backup path.
  const fs::path backups = fs::path(s.data) / "backup";
  auto archived = [&] {
    if (!fs::exists(backups)) return false;
    for (const auto& e : fs::directory_iterator(backups))
      if (e.path().extension() == ".zip" && e.path().filename().string().starts_with("tavrin_backup_")) return true;
    return false;
  };
  EXPECT_TRUE(Eventually(archived, 90s)) << srv.p.Describe();
  agent.Stop();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

TEST(Startup, LinkFailuresEndTheStart) {
  LinkSite s;
  // A taken link address ends the process from the link server's task.
  {
    testing::ReservedPort taken;
    s.http.Set("bind-address", vxjson::JSONValue(taken.address()));
    s.Link();
    // A fatal line ends the process at once, by design without joining its
    // threads: a ThreadSanitizer build is told not to report them.
    Server srv(s, {}, {"TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0"});
    EXPECT_EQ(srv.p.Wait(), 1) << srv.p.Describe();
    EXPECT_THAT(LogMessages(srv.p.Stderr()),
                ::testing::Contains(::testing::StartsWith("Failed to start the socket server: ")))
        << srv.p.Stderr();
  }
  // A link key that others may read is refused with the configuration.
  ASSERT_EQ(::chmod(s.link.key.c_str(), 0644), 0);
  Server srv(s);
  EXPECT_EQ(srv.p.Wait(), 1) << srv.p.Describe();
  EXPECT_THAT(LogMessages(srv.p.Stderr()),
              ::testing::Contains(::testing::AllOf(::testing::StartsWith("PROCESS IS EXITING: "),
                                                   ::testing::EndsWith("SSL key is world readable: " + s.link.key.string()))))
      << srv.p.Stderr();
}

// The threads of the process's pool `pool`: named "<pool>-<n>", of which
// Linux keeps 15 characters.
int ThreadsOf(pid_t pid, const std::string& pool) {
  const std::string named = pool + "-";
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(util::Sprintf("/proc/%d/task", pid), ec)) {
    std::ifstream f(task.path() / "comm");
    std::string t;
    if (!std::getline(f, t)) continue;
    const bool cut = t.size() == 15 && t.size() < named.size() && named.starts_with(t);
    const bool whole = t.starts_with(named) && t.size() > named.size() &&
                       std::all_of(t.begin() + static_cast<ptrdiff_t>(named.size()), t.end(), ::isdigit);
    if (cut || whole) ++n;
  }
  return n;
}

// The bounds of "thread-pools": the I/O pools run exactly as many threads as
// given, the blocking pools never start more than their bound while a
// software sensor connects and is polled and web requests are served; a
// bound out of range ends the start with its key named.
TEST(Startup, ThreadPoolBoundsFromTheConfiguration) {
  LinkSite s;
  auto pools = [&](std::string_view text) {
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(text, o)) << text;
    s.extra.Set("thread-pools", vxjson::JSONValue(o));
    s.Write();
  };
  pools(R"({"link-io": 3, "web-io": 2, "link-handlers": 1, "web-handlers": 1, "notifier": 1,
            "schedule-reads": 1, "upgrade-reads": 1,
            "upgrade-triggers": 1, "collection-sync": 1})");
  {
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
    s.PairSoftSensor("soft-1", "tok1");
    vxsync::IoPool io(2);
    io.Start();
    auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
    auto peer = testing::sensorsim::DialSoftSensor(io, s.SoftDial("tok1", "i1"), api);
    ASSERT_TRUE(peer) << peer.error().Message() << srv.p.Describe();
    EXPECT_TRUE(srv.p.WaitForOutput("onSensorQueryInterval on sensor: soft-1", 30s)) << srv.p.Describe();
    // Logins at once: each takes a handler thread for its password check.
    {
      web::TLSClientOptions t;
      t.ca_files = {s.web.cert.string()};
      auto tls = web::NewClientTLS(t);
      ASSERT_TRUE(tls);
      webctx::Headers json;
      json.Set("Content-Type", "application/json");
      std::vector<std::future<int>> logins;
      for (int i = 0; i < 6; ++i)
        logins.push_back(std::async(std::launch::async, [&] {
          auto r = web::Fetch(io, "POST", util::Sprintf("https://127.0.0.1:%d/tavrin/v1/login", s.port),
                              {.tls = *tls}, R"({"username":"nobody","password":"wrong"})", json);
          return r ? r->status : 0;
        }));
      for (auto& l : logins) EXPECT_EQ(l.get(), 401);
    }
    const pid_t pid = srv.p.pid();
    EXPECT_EQ(ThreadsOf(pid, "link-io"), 3);
    EXPECT_EQ(ThreadsOf(pid, "web-io"), 2);
    // A sensor's connect and its first poll's writes ran on the link's
    // handlers, the logins on the web handlers.
    EXPECT_EQ(ThreadsOf(pid, "link-handlers"), 1);
    EXPECT_EQ(ThreadsOf(pid, "web"), 1);
    for (const char* pool : {"notifier", "schedule-reads", "upgrade-reads", "upgrade-triggers", "collection-sync"})
      EXPECT_LE(ThreadsOf(pid, pool), 1) << pool;
    peer.value()->Close();
    EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  }
  pools(R"({"link-handlers": 5000})");
  Server srv(s);
  EXPECT_EQ(srv.p.Wait(), 1) << srv.p.Describe();
  EXPECT_THAT(srv.p.Stderr(),
              HasSubstr("thread-pools.link-handlers must be from 0 (the default) to 1024 threads, got 5000"));
}

// The user store on PostgreSQL, with the sensor database beside it.
TEST(Startup, UserStoreOnPostgreSQL) {
  sql::testsupport::PostgresPeer pg;
  TAVRIN_START_PEER(pg);
  LinkSite s;
  UsePostgres(s, pg);
  if (HasFatalFailure()) return;
  Server srv(s, {}, kDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  vxsync::IoPool io(2);
  io.Start();
  EXPECT_EQ(Ping(io, s).status, 200);
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_THAT(TracedSteps(srv.p.Stderr()), ::testing::Contains(9));
  EXPECT_FALSE(fs::exists(s.data + "/admin"));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
