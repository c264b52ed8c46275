// The program beside one sensor (single-sensor mode): the local appliance
// linked over the unix socket, the audit lines taken by a syslog socket of
// the test. A system user's own password change reaches the appliance's
// account only once the server itself has taken it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "cmd/vantrel-tavrind/testsupport/syslogsink.h"
#include "lib/libc/crypt.h"
#include "lib/messaging/config.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/process.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kAdminKey = "security.user.admin.password";

// A single-sensor server running, its local appliance linked and polled
// once, and the system user "admin" with a password of its own.
class SingleSensor : public ::testing::Test {
 protected:
  static constexpr const char* kFirst = "Kq7#vWm2-Lx9";

  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("unshare");
    if (!NamespacesWork()) GTEST_SKIP() << "user and mount namespaces are not available here";
    sock_ = (site_.dir / "link.sock").string();
    // The shortest poll interval, so that the sensor's next poll comes soon.
    site_.extra.Set("sensors", vxjson::JSONValue(vxjson::JSONObject{{"sensor-query-interval", int64_t{20000}}}));
    Configure(true);
    fs::create_directories(site_.dir / "run");
    syslog_ = std::make_unique<SyslogSink>(site_.dir / "run");
    auto made = syslog_->Cmd(site_, {"create-user", "-a", "admin"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto chosen = syslog_->Cmd(site_, {"reset-password", "-p", "admin"}, std::string(kFirst) + "\n");
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    appliance_->UseModel(Model());
    io_.Start();
  }

  void TearDown() override { Stop(); }

  // The sensor link on the unix socket: beside one sensor, or (off) the
  // same site started as a server of many sensors.
  void Configure(bool single) {
    vxjson::JSONObject http{{"bind-address", vxjson::JSONValue("unix:" + sock_)},
                            {"ca-certificate-path", vxjson::JSONValue(site_.ca.cert.string())},
                            {"certificate-path", vxjson::JSONValue(site_.web.cert.string())},
                            {"key-path", vxjson::JSONValue(site_.web.key.string())}};
    if (!single) http.Set("single-sensor-mode-enabled", vxjson::JSONValue(false));
    site_.extra.Set("messaging", vxjson::JSONValue(vxjson::JSONObject{
                                     {"community-string", vxjson::JSONValue("s3cret")},
                                     {"http-options", vxjson::JSONValue(http)}}));
    site_.Write();
  }

  void Start(bool single = true) {
    Configure(single);
    srv_ = std::make_unique<testing::ChildProcess>(syslog_->Server(site_, {"TAVRIN_LOG_LEVEL=DEBUG"}));
    ASSERT_TRUE(srv_->WaitForPort(site_.port, 90s)) << srv_->Describe();
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(sock_); })) << srv_->Describe();
  }

  // The local appliance linked, and polled once.
  void Link() {
    messaging::Config local;
    local.CommunityString = "s3cret";
    local.ReconnectInterval = 0;
    local.HTTPOptions.BindAddress = "unix:" + sock_;
    agent_ = std::make_unique<testing::sensorsim::ApplianceAgent>(local, io_, handlers_);
    ASSERT_TRUE(agent_->Connect("local", appliance_));
    PollEndedAfter(0);
  }

  void Stop() {
    if (srv_) {
      ::kill(srv_->pid(), SIGTERM);
      EXPECT_EQ(srv_->Wait(), 0) << srv_->Describe();
      srv_.reset();
    }
    if (agent_) agent_->Stop();
    agent_.reset();
  }

  // The local appliance: its accounts' passwords kept as hashes, as the
  // sensor reports them, and strict passwords on (a setting the server
  // takes from this sensor in this mode).
  testing::sensorsim::SensorModel Model() const {
    auto m = testing::sensorsim::SensorModel::Typical(6, 2);
    m.inputs = "[]";
    m.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true}])";
    m.metadata.resize(m.metadata.size() - 2);
    for (const char* user : {"admin", "monitor"})
      m.metadata += util::Sprintf(R"(,"security.user.%s.password":{"type":"string","vx:type":"Password"})", user);
    m.metadata += R"(,"mode.password.strict":{"type":"boolean"}}})";
    auto hash = libc::Sha512Crypt(kFirst);
    EXPECT_TRUE(hash);
    m.configuration.Set(std::string(kAdminKey), vxjson::JSONValue(hash ? *hash : std::string()));
    m.configuration.Set("mode.password.strict", vxjson::JSONValue(true));
    return m;
  }

  // PUT "/current/password-reset" of the session.
  CurlReply ChangePassword(const std::string& token, const std::string& next, const std::string& current) {
    return Curl(site_, "PUT", "/current/password-reset", token,
                util::Sprintf(R"({"password":%q,"cur_password":%q})", next, current));
  }

  // The configuration changes the appliance was sent that name the key.
  std::vector<std::string> PushesOf(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : appliance_->Requests()) {
      if (r.Method != "PUT" || !r.URL.starts_with("/api/configuration")) continue;
      vxjson::JSONObject changes;
      if (!vxjson::Decode(r.Body, changes)) continue;
      if (const auto* v = changes.Find(key); v && v->string_if()) out.push_back(*v->string_if());
    }
    return out;
  }

  // Whether the appliance's account is now `password` (in clear, as pushed,
  // or still the hash it started with).
  bool ApplianceHas(std::string_view key, const std::string& password) const {
    const auto* v = appliance_->Configuration().Find(key);
    if (!v || !v->string_if()) return false;
    return *v->string_if() == password || libc::MatchesHash(password, *v->string_if());
  }

  // Puts the local sensor, recorded by an earlier link, under a policy whose
  // intel collection is new; the collection's id (0 on a failure). The
  // policy and its group are made by the same site started as a server of
  // many sensors (beside one sensor their routes are absent).
  int64_t UnderIntelPolicy(const std::string& collection_name) {
    Start(false);
    int64_t id = 0;
    [&] {
      const std::string token = Login(site_, "admin", kFirst);
      ASSERT_FALSE(token.empty());
      auto collection = Graph(io_, site_, token,
                              util::Sprintf(R"({"query":"mutation { createFileCollection(input: {name: \"%s\", )"
                                            R"(type: INTEL}) { id } }"})",
                                            collection_name));
      const int64_t made = ReplyID(collection.body, "createFileCollection");
      ASSERT_GT(made, 0) << collection.body;
      auto policy = Curl(site_, "POST", "/sensor/policy", token,
                         util::Sprintf(R"({"name": "local policy", "intelCollectionID": %d, "configuration": {}})", made));
      ASSERT_EQ(policy.status, 200) << policy.body;
      auto group = Curl(site_, "POST", "/sensor/group", token,
                        util::Sprintf(R"({"name": "local group", "policy.id": %d})", policy.json.object_if()->AsInt64("id")));
      ASSERT_EQ(group.status, 200) << group.body;
      auto moved = Curl(site_, "PUT", "/sensor/catalog/local", token,
                        util::Sprintf(R"({"group.id": %d})", group.json.object_if()->AsInt64("id")));
      ASSERT_EQ(moved.status, 200) << moved.body;
      id = made;
    }();
    Stop();
    return id;
  }

  // Waits for the end of the server's next poll of the sensor (the one
  // after `before` polls ended).
  void NextPoll() { PollEndedAfter(PollsEnded()); }
  void PollEndedAfter(size_t before) {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (PollsEnded() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_GT(PollsEnded(), before) << srv_->Describe();
  }
  size_t PollsEnded() {
    size_t n = 0;
    for (const auto& line : LogMessages(srv_->Stderr()))
      if (line == "Ending fetchMetrics on sensor: local") ++n;
    return n;
  }

  Site site_;
  std::string sock_;
  std::unique_ptr<SyslogSink> syslog_;
  std::unique_ptr<testing::ChildProcess> srv_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{4, 256};
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> appliance_ = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
};

// The system user changes its password through the route: the appliance's
// account gets the new one after the server answered. A change the server
// itself refuses (a password its own history holds, which the sensor's
// history does not know) leaves the appliance with the current one, also
// through the next apply.
TEST_F(SingleSensor, TheSystemUsersPasswordReachesTheApplianceOnlyOnceTheServerTookIt) {
  Start();
  Link();
  const std::string second = "Rt4!pZn8-Hy3";
  std::string token = Login(site_, "admin", kFirst);
  ASSERT_FALSE(token.empty());

  // A password the rules refuse is refused before anything is stored.
  auto weak = ChangePassword(token, "short", kFirst);
  EXPECT_EQ(weak.status, 400) << weak.body;
  EXPECT_TRUE(PushesOf(kAdminKey).empty());

  auto changed = ChangePassword(token, second, kFirst);
  ASSERT_EQ(changed.status, 200) << changed.body << srv_->Describe();
  EXPECT_TRUE(testing::Eventually([&] { return ApplianceHas(kAdminKey, second); }))
      << appliance_->Configuration().AsString(std::string(kAdminKey)) << srv_->Describe();
  EXPECT_EQ(PushesOf(kAdminKey), std::vector<std::string>{second});
  EXPECT_FALSE(Login(site_, "admin", second).empty());

  // Back to the first password: the sensor has not seen it in its history,
  // but the server's own history refuses it after the hook stored it for the
  // sensor.
  auto refused = ChangePassword(token, kFirst, second);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("recently used password"));
  // An operator's apply brings the sensor to what the server holds for it:
  // the current password.
  auto applied = Curl(site_, "POST", "/sensor/catalog/local/apply-changes", token);
  EXPECT_EQ(applied.status, 200) << applied.body;
  NextPoll();
  EXPECT_TRUE(ApplianceHas(kAdminKey, second)) << appliance_->Configuration().AsString(std::string(kAdminKey));
  EXPECT_EQ(PushesOf(kAdminKey), std::vector<std::string>{second}) << "the refused password never went out";
  EXPECT_FALSE(Login(site_, "admin", second).empty());
}

// A policy update without a broker: beside one sensor the server has no job
// queue, so a file source linked into the intel collection of the local
// sensor's policy is applied through the configuration manager as the
// caller, and the appliance receives the merged intel file. The policy and
// its group are made by the same site started as a server of many sensors
// (beside one sensor their routes are absent), after the appliance's first
// link recorded the sensor.
TEST_F(SingleSensor, AnIntelSourceLinkedOverGraphQLReachesTheLocalApplianceWithoutABroker) {
  // The appliance also runs a bundle of its own (an unsigned package): under
  // a policy without a bundle the server removes it before the intel file.
  auto model = Model();
  model.packages = testing::sensorsim::SensorModel::Typical(1, 1).packages;
  appliance_->UseModel(model);
  for (const char* path : {"/api/bro/intel", "/api/bro/intel/"})
    appliance_->Script("PUT", path, {testing::sensorsim::Reply::JSON(200, R"({"message":"ok"})")});
  Start();
  Link();
  Stop();

  ASSERT_GT(UnderIntelPolicy("local intel"), 0);

  Start();
  Link();
  const std::string token = Login(site_, "admin", kFirst);
  ASSERT_FALSE(token.empty());
  const std::string row = "198.51.100.23\tIntel::ADDR\tlocal-feed";
  auto [body, type] = CreateFileSourceUpload("local-feed", "local.intel",
                                             "#fields\tindicator\tindicator_type\tmeta.source\n" + row + "\n", "id");
  auto created = Graph(io_, site_, token, body, type);
  const int64_t source = ReplyID(created.body, "createFileSource");
  ASSERT_GT(source, 0) << created.body;
  auto collections = Graph(io_, site_, token, R"({"query":"{ fileCollections { collections { id } } }"})");
  vxjson::JSONValue listed;
  ASSERT_TRUE(vxjson::Decode(collections.body, listed)) << collections.body;
  const auto found = listed.object_if()->AsObject("data").AsObject("fileCollections").AsArray("collections");
  ASSERT_EQ(found.size(), 1u) << collections.body;
  auto linked = Graph(io_, site_, token,
                      util::Sprintf(R"({"query":"mutation { associateFileCollectionToSources(input: {collectionID: %d, sourceIDs: [%d]}) { message } }"})",
                                    found[0].object_if()->AsInt64("id"), source));
  EXPECT_THAT(linked.body, HasSubstr("Successfully associated")) << linked.body;

  auto received = [&] { return ReceivedPut(*appliance_, "/api/bro/intel", row); };
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (!received() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received()) << srv_->Describe();
  EXPECT_EQ(appliance_->Count("DELETE", "/api/bro/packages/bundle"), 1u) << "removed once; then only the maker's packages run";
}

// Beside one sensor the bulk catalogue change, the update-record and
// offline-queue routes and the upgrade-schedule routes all serve the one
// sensor (the route table and the API document list them as always there):
// the bulk change is applied at once, there being no job queue.
TEST_F(SingleSensor, TheBulkChangeAndTheUpdateAndScheduleRoutesServeTheOneSensor) {
  Start();
  Link();
  const std::string token = Login(site_, "admin", kFirst);
  ASSERT_FALSE(token.empty());

  auto bulk = Curl(site_, "PUT", "/sensor/catalog", token, R"([{"uid": "local", "name": "edge box"}])");
  ASSERT_EQ(bulk.status, 200) << bulk.body << srv_->Describe();
  ASSERT_TRUE(bulk.json.array_if() && bulk.json.array_if()->size() == 1) << bulk.body;
  EXPECT_EQ((*bulk.json.array_if())[0].object_if()->AsString("configuration.apply.status"), "inprogress")
      << "stored and applied";
  EXPECT_EQ(Texts(site_.data + "/sensor-catalog", "SELECT Name FROM Sensor WHERE UID = 'local'"),
            std::vector<std::string>{"edge box"});

  const std::string rule =
      R"(DTSTART;TZID=Europe/Berlin:20260103T023000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=SA;BYHOUR=2;BYMINUTE=30)";
  auto created = Curl(site_, "POST", "/sensor-update/schedule", token,
                      util::Sprintf(R"({"name":"nightly","rrule":"%s","window_duration_minutes":60,"is_active":true})",
                                    rule));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string schedule = "/sensor-update/schedule/" + std::to_string(created.json.object_if()->AsInt64("id"));
  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/sensor-update/clear-error", R"(["local"])", 200},
      {"GET", "/sensor-update/offline-update", "", 200},
      {"POST", "/sensor-update/resume-update", "", 204},
      {"GET", "/sensor-update/status", "", 200},
      {"PUT", "/sensor-update/update-config",
       R"({"poll_interval":5,"download_timeout":60,"max_concurrent":2,"failure_threshold":3})", 204},
      {"POST", "/sensor-update/reset-completed", R"(["local"])", 200},
      {"PUT", schedule, util::Sprintf(R"({"name":"weekly","rrule":"%s","window_duration_minutes":90})", rule), 200},
      {"GET", schedule, "", 200},
      {"GET", "/sensor-update/schedule", "", 200},
      {"GET", "/sensor-update/window-status", "", 200},
      {"GET", "/sensor-update/schedule-update/schedule-status", "", 200},
      {"POST", "/sensor-update/schedule-update/999/dismiss-failed", "", 204},
      {"POST", "/sensor-update/schedule-update/999/dismiss-success", "", 204},
      {"DELETE", schedule, "", 200},
  };
  for (const auto& c : cases) {
    auto r = Curl(site_, c.method, c.path, token, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  // A handler's own refusal, not the router's.
  EXPECT_EQ(Curl(site_, "POST", "/sensor-update/schedule-update/999/retry-failed", token).body,
            Error("PolicyID not exist"));
  EXPECT_EQ(Curl(site_, "GET", schedule, token).status, 404);
}

// A connector's intel source in the collection of the local sensor's
// policy, beside one sensor (no broker): its first fetch brings new content,
// synced through the collection to the appliance; every later fetch brings
// the same content, which is applied to the policy's sensors at once, the
// fetch job completing, and never dropped for want of a job queue.
TEST_F(SingleSensor, AConnectorSourcesUnchangedContentIsAppliedWithoutABroker) {
  const std::string row = "203.0.113.7\tIntel::ADDR\tconnector-feed";
  testing::HttpServer feed([&](const testing::HttpRequest& r) {
    testing::HttpResponse out;
    if (r.target != "/feed.intel") out.status = 404;
    else out.body = "#fields\tindicator\tindicator_type\tmeta.source\n" + row + "\n";
    return out;
  });
  for (const char* path : {"/api/bro/intel", "/api/bro/intel/"})
    appliance_->Script("PUT", path, {testing::sensorsim::Reply::JSON(200, R"({"message":"ok"})")});
  site_.extra.Set("sensors", vxjson::ParseWhole(R"({"sensor-query-interval": 20000, "connectors": {"interval": "1s",
                               "allow-loopback-destinations": true, "collection-sync-buffer-duration": 0}})")
                                 .value_or(vxjson::JSONValue()));
  Start();
  Link();
  Stop();

  const int64_t collection_id = UnderIntelPolicy("feed intel");
  ASSERT_GT(collection_id, 0);
  const int64_t source = StoreLinkedConnectorSource(site_, feed.url() + "/feed.intel", "intel", collection_id);
  ASSERT_GT(source, 0);

  Start();
  Link();
  const std::string completed = util::Sprintf("marking file source %d as COMPLETED", source);
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (const auto& m : LogMessages(srv_->Stderr())) n += m == line ? 1 : 0;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (count(completed) < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  ASSERT_GE(count(completed), 3u) << srv_->Describe();
  EXPECT_TRUE(testing::Eventually([&] { return ReceivedPut(*appliance_, "/api/bro/intel", row); })) << srv_->Describe();

  // Each fetch of the unchanged content applies to the local sensor before
  // its job completes.
  const auto messages = LogMessages(srv_->Stderr());
  const std::string applying = util::Sprintf("applying configuration to sensor policies for file source %d", source);
  size_t applied = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] != applying) continue;
    for (size_t j = i + 1; j < messages.size() && messages[j] != completed; ++j)
      if (messages[j] == "ApplyConfigurationToSensor local") {
        ++applied;
        break;
      }
  }
  EXPECT_GE(applied, 1u) << srv_->Describe();
  for (const auto& m : messages)
    EXPECT_EQ(m.find(util::Sprintf("policy update for file source %d", source)), std::string::npos) << m;
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
