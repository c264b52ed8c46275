// The sensor proxy over the real configuration manager and forwarder, with
// one simulated sensor of each kind linked over loopback TLS (an appliance
// through the appliance agent, a paired software sensor over its
// websocket): forwarding, the replies the proxy writes itself, the
// follow-up definitions, the endpoint descriptions, the SSH export key and
// the sync status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "lib/httpforwarder/forwarder.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/configuration/manager.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"

namespace tavrin::sensorapi::app {
namespace proxy_cases {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using SimReply = testing::sensorsim::Reply;
using testsupport::APIServer;
using testsupport::ErrorBody;
namespace cfg = sensorapi::configuration;

enum class Kind { Appliance, Soft };
std::string KindName(const ::testing::TestParamInfo<Kind>& p) {
  return p.param == Kind::Appliance ? "Appliance" : "SoftSensor";
}

vxjson::JSONValue ProxyJSON(const std::string& text) {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(text, v)) << text;
  return v;
}

// The time the proxy reads, moved by the test.
struct TestClock {
  std::atomic<int64_t> offset_s{0};
  vxsync::MapTime Now() const { return vxsync::MapClock::now() + std::chrono::seconds(offset_s.load()); }
};

// The REST API over the real manager, one linked sensor of the parameter's
// kind recorded in the store as tenant "org1".
class ProxyTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    io_.Start();
    ASSERT_TRUE(link_.Start());
    s_ = std::make_unique<APIServer>([this](Services& sv) {
      auto* db = dynamic_cast<sensordb::SensorDB*>(sv.DB);
      ASSERT_NE(db, nullptr);
      cfg::ManagerOptions o;
      o.sensorQueryInterval = 0ms;  // polls only at connect and on request
      o.threads = 2;
      o.reapplyWait = 300ms;
      mgr_ = std::make_unique<cfg::Manager>(*db, nullptr, io_, handlers_, std::move(o));
      fwd_ = NewForwarder(*sv.Config);
      mgr_->SetForwarder(fwd_.get());
      sv.Manager = mgr_.get();
      sv.ConfigManager = mgr_.get();
      sv.Connections = &mgr_->Connected();
      sv.ProxyClock = [this] { return clock_.Now(); };
    });
    // The sensor's record, as pairing or a first connection leaves it.
    uid_ = Soft() ? "soft-0" : "app-1";
    domain::SensorCatalogItem item;
    item.UID = uid_;
    item.Name = uid_;
    item.TenantID = "org1";
    item.TetheredAPIVersion = Soft() ? "2" : "1";
    item.CreatedBy = item.UpdatedBy = "tester";
    item.GroupID = 0;
    ASSERT_TRUE(s_->DB().CreateSensor(item));
    ASSERT_TRUE(s_->DB().GetSensorByUID(uid_));

    auto model = testing::sensorsim::SensorModel::Typical(20, 10);
    model.inputs = "[]";
    api_->UseModel(std::move(model));
    if (Soft()) {
      link_.PairSoftSensors(1);
      api_->SetPassword(std::string(testing::sensorsim::kSoftPassword));
      auto peer = testing::sensorsim::DialSoftSensor(io_, link_.SoftDialFor(0), api_);
      ASSERT_TRUE(peer) << peer.error().Message();
      peer_ = *peer;
    } else {
      agent_ = std::make_unique<testing::sensorsim::ApplianceAgent>(link_.ApplianceLink(), io_, handlers_);
      ASSERT_TRUE(agent_->Connect(uid_, api_));
    }
    ASSERT_TRUE(link_.WaitConnected(1, 120s));
    driver_ = link_.Drivers().at(0);
    ASSERT_EQ(driver_->RemoteIdentity(), uid_);
    mgr_->OnSensorConnect(driver_);
    ASSERT_TRUE(testing::Eventually([&] { return Settled(); }));
    api_->ClearRequests();
    reader_ = s_->Mint({.actions = "list_sensors", .tenant = "org1"});
    editor_ = s_->Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1", .user = "editor"});
  }
  void TearDown() override {
    if (s_) s_->API().DetachConfigManager();
    if (mgr_) mgr_->Stop();
    if (peer_) peer_->Close();
    if (agent_) agent_->Stop();
    link_.Stop();
    for (int i = 0; i < 6000 && link_.Connected() > 0; ++i) std::this_thread::sleep_for(10ms);
    s_.reset();
    driver_.reset();
    mgr_.reset();
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  bool Soft() const { return GetParam() == Kind::Soft; }
  // Polled once and not applying.
  bool Settled() {
    auto p = cfg::GetConnProps(driver_.get());
    if (!p) return false;
    std::shared_lock lock(p->Lock);
    return !p->updateInProgress && !p->LiveConfiguration.empty();
  }
  std::string Proxied(std::string_view sensorPath) const { return "/sensor/instance/" + uid_ + std::string(sensorPath); }
  // The software driver adds a "/" to some paths; scripts cover both.
  void Script(const std::string& method, const std::string& path, std::vector<SimReply> replies) {
    api_->Script(method, path, replies);
    api_->Script(method, path + "/", replies);
  }
  // The sensor's requests to a path (query apart, "/" at the end ignored).
  std::vector<httpforwarder::HTTPRequest> SeenAt(std::string_view path) {
    std::vector<httpforwarder::HTTPRequest> out;
    for (auto r : api_->Requests()) {
      if (auto q = r.URL.find('?'); q != std::string::npos) {
        r.Query = r.URL.substr(q + 1);
        r.URL.resize(q);
      }
      if (r.URL.size() > 1 && r.URL.back() == '/') r.URL.pop_back();
      if (r.URL == path) out.push_back(std::move(r));
    }
    return out;
  }
  std::string ProxyBase() const {
    // The request's own host: the tests leave "self-hostname" empty.
    return "http://127.0.0.1:";
  }

  testing::TempDir dir_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{8, 1 << 12};
  testing::sensorsim::LinkServer link_{io_, handlers_, dir_ / "link"};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> peer_;
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> api_ = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::unique_ptr<cfg::Manager> mgr_;
  std::unique_ptr<httpforwarder::Server> fwd_;
  std::unique_ptr<APIServer> s_;
  cfg::SensorDriverPtr driver_;
  TestClock clock_;
  std::string uid_, reader_, editor_;
};

// Every method reaches the sensor with its path, raw query, body and the
// caller's identity, never the operator's own credentials; the sensor's
// reply comes back with its status and body, its cookies left behind.
TEST_P(ProxyTest, EachMethodIsForwardedWithItsRequestAndReply) {
  for (const char* method : {"GET", "PUT", "POST", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    api_->ClearRequests();
    Script(method, "/api/custom/thing",
           {SimReply{201, {{"Content-Type", {"application/json"}}, {"Set-Cookie", {"sid=sensor"}}, {"X-Sensor", {"yes"}}},
                  R"({"made":true})"}});
    const std::string token = std::string(method) == "GET" ? reader_ : editor_;
    webctx::Headers h;
    h.Set("Cookie", "csrftoken=abc");
    h.Set("X-CSRFToken", "abc");
    h.Set("X-Custom", "kept");
    auto r = s_->Do(method, Proxied("/api/custom/thing?a=1&b=two%20words"), token,
                    std::string(method) == "GET" ? "" : R"({"in":1})", h);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, R"({"made":true})");
    EXPECT_EQ(r.headers.Get("X-Sensor").value_or(""), "yes");
    EXPECT_FALSE(r.headers.Has("Set-Cookie") && r.headers.Get("Set-Cookie")->find("sid=sensor") != std::string::npos);
    auto seen = SeenAt("/api/custom/thing");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, method);
    // The appliance link carries the raw query and the caller's headers;
    // the software-sensor driver sends the query re-encoded and only the
    // body's own headers.
    EXPECT_EQ(seen[0].Query, Soft() ? "a=1&b=two+words" : "a=1&b=two%20words");
    EXPECT_EQ(seen[0].Body, std::string(method) == "GET" ? "" : R"({"in":1})");
    const auto& sent = seen[0].Headers;
    EXPECT_EQ(testing::sensorsim::HeaderValue(sent, "X-Api-User").value_or(""),
              std::string(method) == "GET" ? "tester" : "editor");
    EXPECT_EQ(testing::sensorsim::HeaderValue(sent, "X-Custom").value_or(""), Soft() ? "" : "kept");
    for (const char* h : {"Cookie", "X-CSRFToken", "Proxy-Authorization"})
      EXPECT_FALSE(testing::sensorsim::HeaderValue(sent, h)) << h;
    // The software driver signs in with the sensor's own token; the
    // operator's bearer token never goes.
    auto auth = testing::sensorsim::HeaderValue(sent, "Authorization");
    EXPECT_THAT(auth.value_or(""), Not(HasSubstr(token)));
    EXPECT_EQ(auth.has_value(), Soft());
  }
  // A proxied change is audited as a sensor-instance update.
  bool audited = false;
  for (const auto& rec : s_->AuditRecords())
    if (rec.AsString("key").starts_with("SensorInstanceUpdate")) audited = true;
  EXPECT_TRUE(audited);
}

// Replies the forwarder shapes: an empty error body gets the status text, a
// reply's "Location" moves into the proxy, trimmed and redacted fields.
TEST_P(ProxyTest, RepliesAreShapedForTheCaller) {
  Script("GET", "/api/custom/empty", {SimReply{503, {{"Content-Type", {"application/json"}}}, ""}});
  auto empty = s_->Do("GET", Proxied("/api/custom/empty"), reader_);
  EXPECT_EQ(empty.status, 503);
  EXPECT_EQ(ProxyJSON(empty.body), ProxyJSON(R"({"message":"Service Unavailable"})"));

  Script("GET", "/api/custom/moved", {SimReply::Accepted("http://127.0.0.1/api/pending/42?x=1")});
  auto moved = s_->Do("GET", Proxied("/api/custom/moved"), reader_);
  EXPECT_EQ(moved.status, 202);
  EXPECT_THAT(std::string(moved.headers.Get("Location").value_or("")),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/" + uid_ +
                                      "/api/pending/42\\?x=1"));

  // A read is a "read" access: a field above it is left out; a password
  // the definition does not list is redacted.
  Script("GET", "/api/configuration",
         {SimReply::JSON(200, R"({"bro.enable":true,"authentication.ldap.bind_password":"hunter2"})")});
  auto read = ProxyJSON(s_->Do("GET", Proxied("/api/configuration"), editor_).body);
  ASSERT_TRUE(read.IsObject());
  EXPECT_FALSE(read.object_if()->Contains("authentication.ldap.bind_password")) << vxjson::Encode(read).value_or("");
  EXPECT_TRUE(read.object_if()->Contains("bro.enable"));
  Script("GET", "/api/version", {SimReply::JSON(200, R"({"version":"5.0.0","bro.export.elasticsearch.password":"pw"})")});
  auto version = ProxyJSON(s_->Do("GET", Proxied("/api/version"), reader_).body);
  ASSERT_TRUE(version.IsObject());
  EXPECT_EQ(version.object_if()->AsString("bro.export.elasticsearch.password"), "**REDACTED**");
  EXPECT_EQ(version.object_if()->AsString("version"), "5.0.0");

  // A path the list does not describe comes back unchanged.
  Script("GET", "/api/unlisted", {SimReply::JSON(200, R"({"password":"p","url":"http://127.0.0.1/x"})")});
  EXPECT_EQ(s_->Do("GET", Proxied("/api/unlisted"), reader_).body, R"({"password":"p","url":"http://127.0.0.1/x"})");
}

// The replies the proxy writes itself, before anything reaches a sensor.
TEST_P(ProxyTest, RefusalsAndTheServersOwnAnswers) {
  const std::string stranger = s_->Mint({.actions = "list_sensors,edit_sensors", .tenant = "org2", .user = "stranger"});
  const std::string files = s_->Mint({.actions = "list_files", .tenant = "org1", .user = "filer"});
  struct Case {
    std::string method, path, token;
    int status;
    std::string body;  // empty: not checked
  };
  const std::string bad = ErrorBody("Invalid syntax was provided");
  const std::vector<Case> cases = {
      {"GET", "/sensor/instance/" + uid_, reader_, 0, ""},  // no sensor path: not this route
      {"GET", "/sensor/instance/" + uid_ + "/", reader_, 400, bad},
      {"GET", Proxied("/api/../api/version"), reader_, 400, bad},
      {"GET", Proxied("/api/%2e%2e/version"), reader_, 400, bad},
      {"GET", Proxied("/api/a%2Fb"), reader_, 400, bad},
      {"GET", Proxied("/api/a%5cb"), reader_, 400, bad},
      {"GET", Proxied("/zpcap/v1/../../api/version"), files, 400, bad},
      {"GET", "/sensor/instance/nobody/api/version", reader_, 404, ErrorBody("Sensor not Found")},
      {"OPTIONS", "/sensor/instance/nobody/api/version", reader_, 404, ErrorBody("Sensor not Found")},
      // Another organisation's sensor: the tenant check's own answer.
      {"GET", Proxied("/api/version"), stranger, 403, ErrorBody("Sensor " + uid_ + " is not accessible.")},
      {"PUT", Proxied("/api/custom/thing"), stranger, 403, ErrorBody("Sensor " + uid_ + " is not accessible.")},
      {"GET", Proxied("/api/version"), files, 403, ErrorBody("Only authorized users can perform this action.")},
      {"GET", Proxied("/zpcap/v1x/files"), files, 403, ErrorBody("Only authorized users can perform this action.")},
      {"PUT", Proxied("/api/custom/thing"), reader_, 403, ""},  // the route's guard
      // Not yet answered by the server: an input file upload.
      {"PUT", Proxied("/api/bro/input/hosts.tsv"), editor_, 501, ErrorBody("Not Implemented")},
  };
  for (const auto& k : cases) {
    auto r = s_->Do(k.method, k.path, k.token);
    if (k.status == 0) {
      EXPECT_NE(r.status, 200) << k.method << " " << k.path;
      continue;
    }
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.body;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.method << " " << k.path;
    }
  }
  EXPECT_TRUE(SeenAt("/api/version").empty());
  // "list_files" reaches the packet-capture API, by whole segments.
  Script("GET", "/zpcap/v1/files", {SimReply::JSON(200, R"(["a.pcap"])")});
  auto listed = s_->Do("GET", Proxied("/zpcap/v1/files"), files);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(SeenAt("/zpcap/v1/files").size(), 1u);
  // A signed bundle goes to the sensor; an unsigned one stays here.
  Script("PUT", "/api/bro/packages/bundle", {SimReply::JSON(200, "{}")});
  EXPECT_EQ(s_->Do("PUT", Proxied("/api/bro/packages/bundle?signed=true"), editor_, "{}").status, 200);
  EXPECT_EQ(SeenAt("/api/bro/packages/bundle").size(), 1u);
  EXPECT_EQ(s_->Do("PUT", Proxied("/api/bro/packages/bundle"), editor_, "{}").status, 501);
  EXPECT_EQ(SeenAt("/api/bro/packages/bundle").size(), 1u);
}

// A sensor that has gone answers 502; a description is still answered.
TEST_P(ProxyTest, ADisconnectedSensorAnswers502ButDescriptionsStay) {
  mgr_->OnSensorDisconnect(driver_);
  auto r = s_->Do("GET", Proxied("/api/version"), reader_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, ErrorBody("Not connected to upstream sensor"));
  EXPECT_EQ(s_->Do("OPTIONS", Proxied("/api/version"), reader_).status, 200);
  EXPECT_EQ(s_->Do("GET", Proxied("/api"), reader_).status, 200);
  mgr_->OnSensorConnect(driver_);
}

// A reply's "Location" files the call's definition for its follow-up:
// used once within 120 s, and not after.
TEST_P(ProxyTest, AFollowedLocationUsesTheDefinitionOfTheCallThatNamedItOnce) {
  // The debug dump's definition rewrites "status" as a link; the pending
  // resource's own definition leaves it as text.
  const std::string pending = "http://127.0.0.1/api/pending/job1";
  Script("POST", "/api/system/actions/debug-dump", {SimReply::Accepted(pending)});
  Script("GET", "/api/pending/job1", {SimReply::JSON(200, R"({"status":")" + pending + R"("})")});
  auto follow = [&] {
    auto r = s_->Do("GET", Proxied("/api/pending/job1"), editor_);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = ProxyJSON(r.body);
    return v.IsObject() ? v.object_if()->AsString("status") : std::string();
  };
  const std::string rewritten_re = "http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/" + uid_ + "/api/pending/job1";

  auto started = s_->Do("POST", Proxied("/api/system/actions/debug-dump"), editor_, "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_THAT(follow(), ::testing::MatchesRegex(rewritten_re));
  EXPECT_EQ(follow(), pending) << "used once";

  ASSERT_EQ(s_->Do("POST", Proxied("/api/system/actions/debug-dump"), editor_, "{}").status, 202);
  clock_.offset_s += 121;
  EXPECT_EQ(follow(), pending) << "expired";
  // Another session has its own map.
  ASSERT_EQ(s_->Do("POST", Proxied("/api/system/actions/debug-dump"), editor_, "{}").status, 202);
  const std::string other = s_->Mint({.actions = "list_sensors", .tenant = "org1", .user = "other"});
  auto r = s_->Do("GET", Proxied("/api/pending/job1"), other);
  EXPECT_EQ(ProxyJSON(r.body).object_if()->AsString("status"), pending);
}

// A change through the proxy starts a metrics refresh of the sensor (seen
// as a new poll at the sensor).
TEST_P(ProxyTest, AChangeStartsAMetricsRefresh) {
  Script("PUT", "/api/custom/thing", {SimReply::JSON(200, "{}")});
  ASSERT_EQ(s_->Do("PUT", Proxied("/api/custom/thing"), editor_, "{}").status, 200);
  EXPECT_TRUE(testing::Eventually([&] { return !SeenAt("/api/configuration").empty(); }));
  ASSERT_TRUE(testing::Eventually([&] { return Settled(); }));
  api_->ClearRequests();
  Script("GET", "/api/custom/thing", {SimReply::JSON(200, "{}")});
  ASSERT_EQ(s_->Do("GET", Proxied("/api/custom/thing"), reader_).status, 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(SeenAt("/api/configuration").empty()) << "a read starts nothing";
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ProxyTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

}  // namespace
}  // namespace proxy_cases
}  // namespace tavrin::sensorapi::app
