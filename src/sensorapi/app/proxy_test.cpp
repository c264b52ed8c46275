// The sensor proxy over the real configuration manager and forwarder, with
// one simulated sensor of each kind linked over loopback TLS (an appliance
// through the appliance agent, a paired software sensor over its
// websocket): forwarding, the replies the proxy writes itself, the
// follow-up definitions, the endpoint descriptions, the SSH export key and
// the sync status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "domain/defaultmeta.h"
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

// The parameter of ProxyTest. It decides which simulated sensor SetUp links and, through Soft(),
// which of the two expected results a case holds the proxy to.
enum class Kind { Appliance, Soft };
// GoogleTest appends the returned text to each test's name, as in
// "BothKinds/ProxyTest.SSHExportKey/Appliance". The names must therefore differ from each other
// and hold only letters, digits and underscores.
std::string KindName(const ::testing::TestParamInfo<Kind>& p) {
  return p.param == Kind::Appliance ? "Appliance" : "SoftSensor";
}

// A text that does not decode is reported with the text itself, but the test goes on, because
// EXPECT does not return. Callers therefore check IsObject() or array_if() before they reach into
// the result. Comparing two decoded values instead of their texts keeps spacing out of the check.
vxjson::JSONValue ProxyJSON(const std::string& text) {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(text, v)) << text;
  return v;
}

// A sensor record as registration or pairing leaves it.
void RecordSensor(sensordb::SensorDB& db, const std::string& uid, const std::string& tenant,
                  const std::string& version) {
  // The version is "1" for an appliance and "2" for a software sensor in every call here. The
  // ASSERT at the end leaves only this helper when the store refuses the record: the failure is
  // recorded, but the calling test runs on.
  domain::SensorCatalogItem item;
  item.UID = uid;
  item.Name = uid;
  item.TenantID = tenant;
  item.TetheredAPIVersion = version;
  item.CreatedBy = item.UpdatedBy = "tester";
  item.GroupID = 0;
  auto st = db.CreateSensor(item);
  ASSERT_TRUE(st) << st.error().Message();
}

// The time the proxy reads, moved by the test.
struct TestClock {
  // Atomic because the server's threads read the offset while the test thread moves it. The tests
  // only add to it, so an expiry of minutes is reached at once and the clock never runs backwards
  // within a test.
  std::atomic<int64_t> offset_s{0};
  vxsync::MapTime Now() const { return vxsync::MapClock::now() + std::chrono::seconds(offset_s.load()); }
};

// The REST API over the real manager, one linked sensor of the parameter's
// kind recorded in the store as tenant "org1".
class ProxyTest : public ::testing::TestWithParam<Kind> {
 protected:
  // The release's parameter metadata, which software sensors are read by.
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }
  // The steps build on each other: pool, link server, API server with the manager, sensor record,
  // sensor model, then the connection and its first poll. An ASSERT that fails leaves the later
  // members null, which is why TearDown tests several of them before use.
  void SetUp() override {
    io_.Start();
    ASSERT_TRUE(link_.Start());
    s_ = std::make_unique<APIServer>([this](Services& sv) {
      // The manager needs the concrete store, while the services carry it under another type. The
      // ASSERT leaves only this lambda, so after a failed cast the services go without a manager.
      auto* db = dynamic_cast<sensordb::SensorDB*>(sv.DB);
      ASSERT_NE(db, nullptr);
      cfg::ManagerOptions o;
      o.sensorQueryInterval = 0ms;  // polls only at connect and on request
      o.threads = 2;
      o.reapplyWait = 300ms;
      // The manager receives the store, the pool and the handlers by reference or pointer, and the
      // services below receive the manager as a bare pointer. Ownership stays with the fixture, so
      // TearDown has to take these apart in the right order.
      mgr_ = std::make_unique<cfg::Manager>(*db, nullptr, io_, handlers_, std::move(o));
      fwd_ = NewForwarder(*sv.Config);
      mgr_->SetForwarder(fwd_.get());
      sv.Manager = mgr_.get();
      sv.ConfigManager = mgr_.get();
      sv.Connections = &mgr_->Connected();
      // The proxy reads this clock for its follow-up definitions and for the SSH-key reset codes,
      // so a single change of the offset ages both.
      sv.ProxyClock = [this] { return clock_.Now(); };
    });
    // The sensor's record, as pairing or a first connection leaves it.
    uid_ = Soft() ? "soft-0" : "app-1";
    RecordSensor(s_->DB(), uid_, "org1", Soft() ? "2" : "1");

    auto model = testing::sensorsim::SensorModel::Typical(20, 10);
    model.inputs = "[]";
    // The SSH export key's parameters, which the server keeps for a
    // software sensor, known and switched on.
    ASSERT_TRUE(model.metadata.ends_with("}}"));
    // The last two braces close the parameter map and the object around it. They are cut off, four
    // parameters are appended, each starting with a comma to follow the entry before it, and the
    // braces are put back at the end. The assertion above guards the cut: with any other ending it
    // would remove part of a definition and the text would no longer parse.
    model.metadata.resize(model.metadata.size() - 2);
    model.metadata += R"(,"bro.export.sftp.enable":{"type":"boolean"})";
    for (const char* k : {"key_fingerprint", "private_key", "public_key"})
      model.metadata += util::Sprintf(R"(,"bro.export.sftp.%s":{"type":"string","vx:type":"Password",)"
                                      R"("vx:accessType":"WriteOnly","vx:controller":"bro.export.sftp.enable"})",
                                      k);
    model.metadata += "}}";
    model.configuration.Set("bro.export.sftp.enable", vxjson::JSONValue("true"));  // sensors send text values
    // The model is in place before the sensor connects, because the first poll already reads the
    // configuration and metadata from it.
    api_->UseModel(std::move(model));
    // Both branches serve the same api_ object, so scripting and the request log work alike for
    // either kind. Only the transport differs: a paired websocket peer for a software sensor, the
    // agent's link for an appliance.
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
    // One sensor is linked, so the first driver is the one under test. The check of its identity
    // matters because each request path is built from uid_: with another identity the proxy would
    // look for a sensor that is not linked.
    driver_ = link_.Drivers().at(0);
    ASSERT_EQ(driver_->RemoteIdentity(), uid_);
    // The fixture itself announces the driver to the manager. It then waits for the first poll to
    // finish and clears the request log, so that whatever a test later finds in the log was caused
    // by that test.
    mgr_->OnSensorConnect(driver_);
    ASSERT_TRUE(testing::Eventually([&] { return Settled(); }));
    api_->ClearRequests();
    // The two tokens differ in user as well as in actions: the reader acts as "tester", the editor
    // as "editor". The forwarding test tells them apart at the sensor by the X-Api-User header.
    reader_ = s_->Mint({.actions = "list_sensors", .tenant = "org1"});
    editor_ = s_->Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1", .user = "editor"});
  }
  // GoogleTest runs this even after a fatal failure in SetUp, hence the null checks. The API lets
  // go of the manager before the manager stops, and both are destroyed before the pools stop,
  // because they hold references into one another.
  void TearDown() override {
    if (s_) s_->API().DetachConfigManager();
    if (mgr_) mgr_->Stop();
    if (peer_) peer_->Close();
    if (agent_) agent_->Stop();
    link_.Stop();
    // Waits for the closed links to drain, at most 6000 times 10 ms, about a minute. The loop ends
    // as soon as the count reaches zero and does not fail the test when it runs out.
    for (int i = 0; i < 6000 && link_.Connected() > 0; ++i) std::this_thread::sleep_for(10ms);
    // The API server goes before the manager because its services hold the manager as a bare
    // pointer. The driver reference is dropped in between, and the pools that the manager was
    // built on stop last.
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
    // The properties can be absent, which counts as not settled, so the function can be polled
    // from the moment of connecting. Both conditions are read under one shared lock; read
    // separately, an apply could begin between them.
    auto p = cfg::GetConnProps(driver_.get());
    if (!p) return false;
    std::shared_lock lock(p->Lock);
    return !p->updateInProgress && !p->Live().empty();
  }
  // Nothing is inserted between the uid and the sensor path, so the argument must start with "/".
  // The result leaves out "/tavrin/v1", which the links in the replies do carry.
  std::string Proxied(std::string_view sensorPath) const { return "/sensor/instance/" + uid_ + std::string(sensorPath); }
  // The software driver adds a "/" to some paths; scripts cover both.
  void Script(const std::string& method, const std::string& path, std::vector<SimReply> replies) {
    // The same replies are filed twice, once per spelling of the path. The vector is passed on
    // without a move, since the second call still needs it.
    api_->Script(method, path, replies);
    api_->Script(method, path + "/", replies);
  }
  // The sensor's requests to a path (query apart, "/" at the end ignored).
  std::vector<httpforwarder::HTTPRequest> SeenAt(std::string_view path) {
    // The query is cut off before the last "/" is looked for, as a slash in front of "?" would
    // otherwise not be at the end. "/api/custom/thing/?a=1" becomes the path "/api/custom/thing"
    // with the query "a=1", while the path "/" alone is kept. The loop works on copies, so the log
    // itself stays as recorded.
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

  // Members are destroyed in reverse order of declaration. The directory and the two pools come
  // first because the link server is built from them, and so they outlive it and everything
  // declared after it.
  testing::TempDir dir_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{8, 1 << 12};
  testing::sensorsim::LinkServer link_{io_, handlers_, dir_ / "link"};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> peer_;
  // Created with the fixture and shared with the peer or agent, so a test can still read the log
  // and the notices whichever side closes the connection first.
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
    // Cleared for each method because all five use the same path, and the check below expects
    // exactly one request at it.
    api_->ClearRequests();
    Script(method, "/api/custom/thing",
           {SimReply{201, {{"Content-Type", {"application/json"}}, {"Set-Cookie", {"sid=sensor"}}, {"X-Sensor", {"yes"}}},
                  R"({"made":true})"}});
    // The reader may only read: a PUT with its token is refused by the route's guard with 403. The
    // four changing methods therefore use the editor's token.
    const std::string token = std::string(method) == "GET" ? reader_ : editor_;
    webctx::Headers h;
    // The cookie and its matching X-CSRFToken are sent so that the test can show they stop at the
    // server. X-Custom is the counterpart, a harmless header that an appliance must receive.
    h.Set("Cookie", "csrftoken=abc");
    h.Set("X-CSRFToken", "abc");
    h.Set("X-Custom", "kept");
    auto r = s_->Do(method, Proxied("/api/custom/thing?a=1&b=two%20words"), token,
                    std::string(method) == "GET" ? "" : R"({"in":1})", h);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, R"({"made":true})");
    EXPECT_EQ(r.headers.Get("X-Sensor").value_or(""), "yes");
    // Only the sensor's own cookie is ruled out, since the check is for "sid=sensor" and not for
    // any Set-Cookie header. The test with Has comes first so that the optional is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(r.headers.Has("Set-Cookie") && r.headers.Get("Set-Cookie")->find("sid=sensor") != std::string::npos);
    auto seen = SeenAt("/api/custom/thing");
    // Fatal on purpose, because the lines below index seen[0]. A count of one also shows that the
    // call was not sent a second time.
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
    // For an appliance there is no Authorization header at all, so value_or makes this hold
    // trivially there. The next check pins down the presence itself: a header for a software
    // sensor, none for an appliance.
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
  // Sent with the editor's token, which shows that the kind of access follows from the GET and not
  // from what the caller would be allowed to do.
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
  // Compared as text and not as decoded JSON, so even a changed order or spacing would fail.
  // Neither the password nor the link in the body is touched.
  EXPECT_EQ(s_->Do("GET", Proxied("/api/unlisted"), reader_).body, R"({"password":"p","url":"http://127.0.0.1/x"})");
}

// The replies the proxy writes itself, before anything reaches a sensor.
TEST_P(ProxyTest, RefusalsAndTheServersOwnAnswers) {
  // Each token fails for one reason only. The stranger has both sensor actions but belongs to
  // "org2"; the filer belongs to the right organisation but may only list files. A 403 can thus be
  // traced to the tenant check or to the action check by its text.
  const std::string stranger = s_->Mint({.actions = "list_sensors,edit_sensors", .tenant = "org2", .user = "stranger"});
  const std::string files = s_->Mint({.actions = "list_files", .tenant = "org1", .user = "filer"});
  struct Case {
    std::string method, path, token;
    int status;
    std::string body;  // empty: not checked
  };
  const std::string bad = ErrorBody("Invalid syntax was provided");
  // The order of the checks shows in the answers. The filer's "/zpcap/v1/../../api/version" starts
  // with the prefix that "list_files" opens but would resolve to "/api/version", so it is refused
  // as bad syntax with 400 before any right is weighed. "/zpcap/v1x/files" is well formed but
  // another first segment pair, and gets 403. An unknown uid gives 404 even for OPTIONS.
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
      // Answered by the server itself, never forwarded: an input file
      // upload (here without its file).
      {"PUT", Proxied("/api/bro/input/hosts.tsv"), editor_, 400, ErrorBody("file content error")},
  };
  for (const auto& k : cases) {
    auto r = s_->Do(k.method, k.path, k.token);
    // Status 0 stands for a path that the proxy's route does not match. Which other answer it gets
    // is left open; it just must not be 200.
    if (k.status == 0) {
      EXPECT_NE(r.status, 200) << k.method << " " << k.path;
      continue;
    }
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.body;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.method << " " << k.path;
    }
  }
  // Several refused cases above aim at "/api/version", so an empty log there shows that they ended
  // at the server. The input file is checked because its 400 must be the server's own answer.
  EXPECT_TRUE(SeenAt("/api/version").empty());
  EXPECT_TRUE(SeenAt("/api/bro/input/hosts.tsv").empty());
  // "list_files" reaches the packet-capture API, by whole segments.
  Script("GET", "/zpcap/v1/files", {SimReply::JSON(200, R"(["a.pcap"])")});
  auto listed = s_->Do("GET", Proxied("/zpcap/v1/files"), files);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(SeenAt("/zpcap/v1/files").size(), 1u);
  // A signed bundle goes to the sensor; an unsigned one stays here.
  Script("PUT", "/api/bro/packages/bundle", {SimReply::JSON(200, "{}")});
  // The query decides who answers: row 7 of the intercept table takes a PUT of the bundle only
  // while "signed" is not true. With "signed=true" no row matches and the call is forwarded.
  EXPECT_EQ(s_->Do("PUT", Proxied("/api/bro/packages/bundle?signed=true"), editor_, "{}").status, 200);
  EXPECT_EQ(SeenAt("/api/bro/packages/bundle").size(), 1u);
  // Without a bundle store the server cannot keep it: not served.
  EXPECT_EQ(s_->Do("PUT", Proxied("/api/bro/packages/bundle"), editor_, "{}").status, 501);
  // Still one, the signed call from before: the unsigned PUT that got 501 added nothing to the
  // sensor's log.
  EXPECT_EQ(SeenAt("/api/bro/packages/bundle").size(), 1u);
}

// A sensor that has gone answers 502; a description is still answered.
TEST_P(ProxyTest, ADisconnectedSensorAnswers502ButDescriptionsStay) {
  // Only the manager is told of the disconnection; the simulated link itself stays up. The same
  // driver can therefore be announced again at the end of the test.
  mgr_->OnSensorDisconnect(driver_);
  auto r = s_->Do("GET", Proxied("/api/version"), reader_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, ErrorBody("Not connected to upstream sensor"));
  // OPTIONS on a path and GET on "/api" are answered from the endpoint list and the sensor's
  // record, so they need no connection.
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
  // Makes the follow-up call and returns "status" as the caller sees it. That one field tells
  // which definition shaped the reply: a link into the proxy means the debug dump's, the unchanged
  // text means the pending resource's own.
  auto follow = [&] {
    auto r = s_->Do("GET", Proxied("/api/pending/job1"), editor_);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = ProxyJSON(r.body);
    return v.IsObject() ? v.object_if()->AsString("status") : std::string();
  };
  const std::string rewritten_re = "http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/" + uid_ + "/api/pending/job1";

  auto started = s_->Do("POST", Proxied("/api/system/actions/debug-dump"), editor_, "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  // The POST's 202 carried a Location, which filed the definition under "/api/pending/job1". The
  // first GET takes it out and uses it; the second finds nothing filed and falls back to the
  // definition the list gives for the path.
  EXPECT_THAT(follow(), ::testing::MatchesRegex(rewritten_re));
  EXPECT_EQ(follow(), pending) << "used once";

  ASSERT_EQ(s_->Do("POST", Proxied("/api/system/actions/debug-dump"), editor_, "{}").status, 202);
  // One second past the limit of 120 s. The entry is still unused at this point, so only its age
  // can be why the text comes back unchanged.
  clock_.offset_s += 121;
  EXPECT_EQ(follow(), pending) << "expired";
  // Another session has its own map.
  ASSERT_EQ(s_->Do("POST", Proxied("/api/system/actions/debug-dump"), editor_, "{}").status, 202);
  // The editor's third POST left a definition waiting in that session's map. The other user asks
  // for the same path and must not receive it, although both belong to the same organisation.
  const std::string other = s_->Mint({.actions = "list_sensors", .tenant = "org1", .user = "other"});
  auto r = s_->Do("GET", Proxied("/api/pending/job1"), other);
  EXPECT_EQ(ProxyJSON(r.body).object_if()->AsString("status"), pending);
}

// A change through the proxy starts a metrics refresh of the sensor (seen
// as a new poll at the sensor).
TEST_P(ProxyTest, AChangeStartsAMetricsRefresh) {
  Script("PUT", "/api/custom/thing", {SimReply::JSON(200, "{}")});
  ASSERT_EQ(s_->Do("PUT", Proxied("/api/custom/thing"), editor_, "{}").status, 200);
  // A poll reads "/api/configuration", which no call in this test asks for. Timed polls are off in
  // the fixture (interval 0 ms), so a request there can only come from the refresh that the PUT
  // started.
  EXPECT_TRUE(testing::Eventually([&] { return !SeenAt("/api/configuration").empty(); }));
  // The refresh has to end before the log is cleared. Otherwise its remaining requests would land
  // in the fresh log and be taken for the effect of the read that follows.
  ASSERT_TRUE(testing::Eventually([&] { return Settled(); }));
  api_->ClearRequests();
  Script("GET", "/api/custom/thing", {SimReply::JSON(200, "{}")});
  ASSERT_EQ(s_->Do("GET", Proxied("/api/custom/thing"), reader_).status, 200);
  // That nothing happens can only be watched for a while, so the test gives a refresh 300 ms to
  // show itself before it looks at the log.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(SeenAt("/api/configuration").empty()) << "a read starts nothing";
}

// The sensor's detail answers the metrics of its last poll as the sensor
// reported them: every name in byte order with its value.
TEST_P(ProxyTest, TheDetailAnswersTheMetricsOfTheLastPoll) {
  // The names arrive out of order and are chosen to tell byte order from other orders. "Z" (0x5A)
  // sorts before "z" (0x7A), "-" (0x2D) before ".", (0x2E), and the UTF-8 letter starting with
  // 0xC3 after all ASCII. The values cover a negative number, zero and fractions, and zero must
  // not be dropped.
  Script("GET", "/api/metrics/current",
         {SimReply::JSON(200, "{\"zeek.b\":-2,\"zeek.a.b\":0,\"Zeek.upper\":0.25,\"zeek.a\":1234567.5,"
                              "\"zeek.a-b\":7,\"zeek.\xc3\xa4\":3}")});
  mgr_->BeginRefreshSensorMetrics(nullptr, uid_, true);
  auto props = cfg::GetConnProps(driver_.get());
  // The size of six tells the scripted metrics from those of the poll in SetUp. Waiting for
  // updateInProgress to clear as well makes sure that the detail is asked for after the poll has
  // ended.
  ASSERT_TRUE(testing::Eventually([&] {
    std::shared_lock lock(props->Lock);
    return props->Metrics.size() == 6 && !props->updateInProgress;
  }));
  auto r = s_->Do("GET", "/sensor/catalog/" + uid_, reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  EXPECT_TRUE(o.AsBoolean("metrics.querystatus"));
  // Compared as encoded text, because the order of the names is what is being tested. The encoder
  // ends its output with a newline, hence the "\n" in the expected text.
  EXPECT_EQ(vxjson::MustEncode(o.Get("metrics.status")),
            "{\"Zeek.upper\":0.25,\"zeek.a\":1234567.5,\"zeek.a-b\":7,\"zeek.a.b\":0,\"zeek.b\":-2,"
            "\"zeek.\xc3\xa4\":3}\n");
}

// A storage configuration is bracketed by the server's notices to the
// appliance: the start before the call, the end before the reply's status
// line. A software sensor's call is forwarded alike.
TEST_P(ProxyTest, StorageConfigurationIsBracketedByNotices) {
  Script("POST", "/api/zorpapcap/storageconfigure", {SimReply::JSON(200, "{}")});
  auto r = s_->Do("POST", Proxied("/api/zorpapcap/storageconfigure"), editor_, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SeenAt("/api/zorpapcap/storageconfigure").size(), 1u);
  using V = std::vector<std::string>;
  const V both = {"/v1/configuration-in-progress-start", "/v1/configuration-in-progress-end"};
  if (Soft()) return;  // its link has no such message
  // Waits for two notices and then compares the whole list, so a wrong order or a notice too many
  // fails as well. The vector operands also show that the two calls are told apart by path alone.
  EXPECT_TRUE(testing::Eventually([&] { return api_->Notices().size() >= 2; }));
  EXPECT_EQ(api_->Notices(), both);
}

// ---- endpoint descriptions

std::vector<std::string> Links(const std::string& body) {
  // Collects "href" from the array's objects in the order of the reply. A body that is no array
  // gives an empty list, and elements that are no objects are passed over.
  std::vector<std::string> out;
  auto v = ProxyJSON(body);
  if (const auto* a = v.array_if())
    for (const auto& e : *a)
      if (const auto* o = e.object_if()) out.push_back(o->AsString("href"));
  return out;
}
// Compares only the end of a link, since host and port at its front vary between runs. A tail of
// "/api" does not match ".../api/version", so the index can be looked for by itself.
bool AnyEndsWith(const std::vector<std::string>& links, const std::string& tail) {
  for (const auto& l : links)
    if (l.ends_with(tail)) return true;
  return false;
}
// Zero stands for an empty array and also for a body that is no array, such as an error object.
// Callers that need to tell them apart check the status first.
size_t Count(const std::string& body) {
  auto v = ProxyJSON(body);
  return v.array_if() ? v.array_if()->size() : 0;
}

TEST_P(ProxyTest, DescriptionsOfTheSensorsAPI) {
  // The tag is 16 raw bytes and appears as 32 lower-case hex digits. The two patterns differ only
  // in the schema: "meta" for the description of one path, "index" for the list of all.
  static const std::regex meta("application/json; schema=meta; version=1; cache=[0-9a-f]{32}");
  static const std::regex index("application/json; schema=index; version=1; cache=[0-9a-f]{32}");
  // "/api" has only its hidden index definition; its GET is the index.
  auto root = s_->Do("OPTIONS", Proxied("/api"), reader_);
  // The path is known, so the answer is 200 with an empty array and not 404: a hidden definition
  // is left out of the reply, but the path still counts as listed.
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(ProxyJSON(root.body), ProxyJSON("[]"));
  EXPECT_TRUE(std::regex_match(std::string(root.headers.Get("Content-Type").value_or("")), meta));
  auto list = s_->Do("GET", Proxied("/api"), reader_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(std::regex_match(std::string(list.headers.Get("Content-Type").value_or("")), index));
  const auto links = Links(list.body);
  const std::string base = "/tavrin/v1/sensor/instance/" + uid_;
  EXPECT_TRUE(AnyEndsWith(links, base + "/api/version")) << list.body;
  EXPECT_FALSE(AnyEndsWith(links, base + "/api")) << "the index itself";
  EXPECT_FALSE(AnyEndsWith(links, "/api/pending/__name__")) << "hidden";
  // A software sensor offers only part of the API unless it reports more.
  EXPECT_EQ(AnyEndsWith(links, base + "/api/routing/routes"), !Soft());
  EXPECT_TRUE(api_->Requests().empty()) << "nothing reached the sensor";

  struct Case {
    std::string path;
    int status;
    size_t definitions;
  };
  // Descriptions use the exact path, unlike the lookup for a forwarded call, which would find
  // "/api/bro/input/__name__" for "hosts.tsv". Reboot shows the software sensor's filter: the path
  // is listed, so the status is 200, but its one definition is no GET and the count is 0.
  const std::vector<Case> cases = {
      {"/api/bro/input/hosts.tsv", 404, 0},  // no "__name__" lookup here
      {"/api/bro/input/__name__", 200, 4},
      {"/api/version", 200, 1},
      {"/api/system/actions/reboot", 200, Soft() ? 0u : 1u},  // a software sensor lists GETs only
      {"/api/nothing", 404, 0},
  };
  for (const auto& k : cases) {
    auto r = s_->Do("OPTIONS", Proxied(k.path), reader_);
    EXPECT_EQ(r.status, k.status) << k.path << ": " << r.body;
    if (k.status == 404) {
      EXPECT_EQ(r.body, ErrorBody("Not found")) << k.path;
    } else {
      EXPECT_EQ(Count(r.body), k.definitions) << k.path;
    }
  }
  auto version = ProxyJSON(s_->Do("OPTIONS", Proxied("/api/version"), reader_).body);
  ASSERT_TRUE(version.IsArray() && !version.array_if()->empty());
  EXPECT_THAT(version.array_if()->operator[](0).object_if()->AsString("resource"),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+" + base + "/api/version"));

  // A software sensor that reports a path gets it listed.
  if (Soft()) {
    auto props = cfg::GetConnProps(driver_.get());
    {
      // Taken exclusively because the manager's and the server's threads read the same properties
      // under a shared lock. The inner block releases it before the request is made, which needs
      // the lock itself to read the reported paths.
      std::unique_lock lock(props->Lock);
      vxjson::BoolMap paths;
      paths.Set("/api/routing/routes", true);
      props->APIPaths = paths;
    }
    EXPECT_TRUE(AnyEndsWith(Links(s_->Do("GET", Proxied("/api"), reader_).body), base + "/api/routing/routes"));
  }
}

// The two definitions a connected sensor gives of itself win over the
// list's; their "resource" moves into the proxy and the server's own
// usage notices never show.
TEST_P(ProxyTest, ASensorsOwnDefinitionsAreAnsweredWithoutServerNotices) {
  metadata::MorskApidCommand own;
  own.Method = "GET";
  own.Command = "show";
  own.Summary = "The sensor's own metrics history";
  own.Resource = "http://127.0.0.1/api/metrics/historic";
  own.ServerUsageNotice = "server only";
  own.Responses.push_back({"Success", 200, "server only", "for users"});
  auto props = cfg::GetConnProps(driver_.get());
  {
    std::unique_lock lock(props->Lock);
    // Set directly, in place of what a poll would have fetched. From here on the reply for
    // "/api/metrics/historic" comes from this vector and not from the list, which the summary text
    // proves.
    props->OptionsMetrics = std::vector<metadata::MorskApidCommand>{own};
  }
  auto r = s_->Do("OPTIONS", Proxied("/api/metrics/historic"), reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("The sensor's own metrics history"));
  // Looks for the JSON key and not just the notice's text, so an empty notice left in the reply
  // would fail too. The response's notice for users has to survive the same filter.
  EXPECT_THAT(r.body, Not(HasSubstr("server-usage-notice")));
  EXPECT_THAT(r.body, HasSubstr("for users"));
  EXPECT_THAT(ProxyJSON(r.body).array_if()->operator[](0).object_if()->AsString("resource"),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/" + uid_ +
                                      "/api/metrics/historic"));
}

// The server's own described endpoints: the index, "/class/*" and the
// logout route's description under any path ending in "/api/logout".
TEST(EndpointDescriptions, TheServersOwnList) {
  APIServer s;
  const std::string t = s.Mint({.actions = "list_sensors"});
  auto index = s.Do("GET", "/", t);
  ASSERT_EQ(index.status, 200) << index.body;
  const auto links = Links(index.body);
  EXPECT_TRUE(AnyEndsWith(links, "/tavrin/v1/class/sensor")) << index.body;
  EXPECT_TRUE(AnyEndsWith(links, "/tavrin/v1/logout"));
  EXPECT_THAT(links.front(), ::testing::StartsWith("http://127.0.0.1:"));
  // The internal index carries the internal list's own tag: not the
  // forwarding list's, which the default content types carry.
  const std::string tag(index.headers.Get("Content-Type").value_or(""));
  EXPECT_THAT(tag, ::testing::StartsWith("application/json; schema=index; version=1; cache="));
  // Takes the default content type from "cache=" to its end, which is the forwarding list's tag,
  // and requires that it does not occur in this reply. Sharing a tag would let a client mistake
  // one list for the other.
  EXPECT_THAT(tag, Not(HasSubstr(ctx::DefaultJSONContentType().substr(ctx::DefaultJSONContentType().find("cache=")))));
  auto sensors = s.Do("OPTIONS", "/class/sensor", t);
  ASSERT_EQ(sensors.status, 200) << sensors.body;
  EXPECT_THAT(sensors.body, HasSubstr("Returns the sensors which are visible to this user in tavrin."));
  auto logout = s.Do("OPTIONS", "/class/anything/api/logout", t);
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_THAT(logout.body, HasSubstr("Logout the user"));
  EXPECT_EQ(s.Do("OPTIONS", "/class/unknown", t).status, 404);
}

TEST(EndpointDescriptions, TagsDifferByStartAndBySensor) {
  // Reading the same resource twice stands in for two starts of the server. The content is equal,
  // as the count below confirms, so only the fresh random UUID can make the tags differ.
  auto a = readAllowedList("allowed_endpoints.json", true);
  auto b = readAllowedList("allowed_endpoints.json", true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cacheControl.size(), 16u);
  EXPECT_NE(a->cacheControl, b->cacheControl) << "each start draws its own";
  EXPECT_EQ(a->commandMetadata.size(), b->commandMetadata.size());
  EXPECT_EQ(sensorSpecificCacheControl(a->cacheControl, ""), a->cacheControl);
  // MD5 over the tag's bytes followed by the uid, so again 16 bytes. It changes with the uid and
  // with the list's tag; the comparison with b shows that one sensor's tag does not survive a
  // restart.
  const auto s1 = sensorSpecificCacheControl(a->cacheControl, "s1");
  EXPECT_EQ(s1.size(), 16u);
  EXPECT_NE(s1, sensorSpecificCacheControl(a->cacheControl, "s2"));
  EXPECT_NE(s1, sensorSpecificCacheControl(b->cacheControl, "s1"));
  EXPECT_FALSE(readAllowedList("no_such_list.json", false));
  // Every listed path and the index entry; the server's own list has six
  // definitions on four paths.
  EXPECT_EQ(a->commandMetadata.size(), 97u);
  ASSERT_TRUE(a->commandMetadata.contains("/api"));
  EXPECT_TRUE(a->commandMetadata.at("/api").front().IsHiddenAPI);
  auto own = readAllowedList("tavrin_endpoints.json", false);
  ASSERT_TRUE(own);
  // Paths and definitions are counted apart because one path can hold several definitions, one per
  // method. Here six definitions share four paths.
  size_t defs = 0;
  for (const auto& [path, list] : own->commandMetadata) defs += list.size();
  EXPECT_EQ(own->commandMetadata.size(), 4u);
  EXPECT_EQ(defs, 6u);
}

// In single-sensor mode every uid names the one sensor "local".
TEST(ProxySingleSensor, AnyUIDReachesTheLocalSensor) {
  // Both modes run over the same store, which holds only "local". The uid in the request matches
  // no record, so it is the mode alone that turns the 404 into a sensor that is found but not
  // linked, with 502.
  for (const bool single : {false, true}) {
    APIServer s([single](Services& sv) { sv.SingleSensorMode = single; });
    RecordSensor(s.DB(), "local", "org1", "1");
    const std::string t = s.Mint({.actions = "list_sensors", .tenant = "org1"});
    auto r = s.Do("GET", "/sensor/instance/any-uid/api/version", t);
    // Found, then not linked here (no configuration manager); elsewhere no
    // such sensor.
    EXPECT_EQ(r.status, single ? 502 : 404) << single << ": " << r.body;
    EXPECT_EQ(r.body, ErrorBody(single ? "Not connected to upstream sensor" : "Sensor not Found")) << single;
  }
}

// ---- paths, intercepts and definitions

TEST(ProxyPaths, SensorPathsAndTheirChecks) {
  // `clean` is compared only when the path matched, so its default does not matter in the rows
  // with nullopt. Splitting and checking are separate steps: "/api/.." is split as usual and only
  // then found unclean. In the last row "..x" and ".y" are ordinary names, as only a whole segment
  // of one or two dots is refused.
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::string>> parts;
    bool clean = true;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {"/tavrin/v1/sensor/instance/u1/api/version", P{"u1", "/api/version"}},
      {"/tavrin/v1/sensor/instance/u1/a", P{"u1", "/a"}},
      {"/tavrin/v1/sensor/instance/u1/", std::nullopt},
      {"/tavrin/v1/sensor/instance/u1", std::nullopt},
      {"/tavrin/v1/sensor/instance//api", std::nullopt},
      {"/tavrin/v1/sensor/instancex/u1/api", std::nullopt},
      {"/tavrin/v1/sensor/instance/u1/api/./x", P{"u1", "/api/./x"}, false},
      {"/tavrin/v1/sensor/instance/u1/api/..", P{"u1", "/api/.."}, false},
      {"/tavrin/v1/sensor/instance/u1/api/%2E%2e/x", P{"u1", "/api/%2E%2e/x"}, false},
      {"/tavrin/v1/sensor/instance/u1/api/a%2fb", P{"u1", "/api/a%2fb"}, false},
      {"/tavrin/v1/sensor/instance/u1/api/a%5Cb", P{"u1", "/api/a%5Cb"}, false},
      {"/tavrin/v1/sensor/instance/u1/api/a\\b", P{"u1", "/api/a\\b"}, false},
      {"/tavrin/v1/sensor/instance/u1/api/..x/.y", P{"u1", "/api/..x/.y"}, true},
  };
  for (const auto& k : cases) {
    auto got = matchForwardPath(k.url);
    // Fatal on a mismatch, because the lines below dereference both optionals and rely on their
    // agreeing.
    ASSERT_EQ(got.has_value(), k.parts.has_value()) << k.url;
    if (!got) continue;
    EXPECT_EQ(got->uid, k.parts->first) << k.url;
    EXPECT_EQ(got->sensorPath, k.parts->second) << k.url;
    EXPECT_EQ(isCleanSensorPath(got->sensorPath), k.clean) << k.url;
  }
  // The prefix itself counts as below itself, and the next character after it must be "/" or the
  // end. That is why "/zpcap/v10/files" fails although its text starts with "/zpcap/v1".
  EXPECT_TRUE(hasSegmentPrefix("/zpcap/v1", "/zpcap/v1"));
  EXPECT_TRUE(hasSegmentPrefix("/zpcap/v1/files", "/zpcap/v1"));
  EXPECT_FALSE(hasSegmentPrefix("/zpcap/v10/files", "/zpcap/v1"));
  EXPECT_FALSE(hasSegmentPrefix("/api/zpcap/v1", "/zpcap/v1"));
}

TEST(ProxyPaths, InterceptsInOrder) {
  struct Case {
    std::string method, path;
    bool soft = false, signedBundle = false;
    int row;  // 0: forwarded
  };
  // The number is the matching row's `order`. The bundle shows most conditions at work: an
  // unsigned PUT takes row 7, a signed one no row, a DELETE row 8, and a GET none. Row 9 has no
  // method of its own, so GET and PATCH both take it but OPTIONS does not, and it applies to
  // software sensors only.
  const std::vector<Case> cases = {
      {"POST", "/api/bro/input/hosts.tsv", false, false, 1},
      {"PUT", "/api/bro/input/hosts.tsv", false, false, 2},
      {"GET", "/api/bro/input/hosts.tsv", false, false, 0},
      {"PUT", "/api/bro/intel", false, false, 4},
      {"PUT", "/api/bro/intel/x", false, false, 0},  // "is", not "contains"
      {"PUT", "/api/bro/packages", false, false, 6},
      {"PUT", "/api/bro/packages/bundle", false, false, 7},
      {"PUT", "/api/bro/packages/bundle", false, true, 0},
      {"DELETE", "/api/bro/packages/bundle", false, false, 8},
      {"GET", "/api/bro/packages/bundle", true, false, 0},
      {"GET", "/api/ssh/keys/exporter", true, false, 9},
      {"PATCH", "/api/ssh/keys/exporter", true, false, 9},
      {"OPTIONS", "/api/ssh/keys/exporter", true, false, 0},
      {"DELETE", "/api/ssh/keys/exporter", false, false, 0},  // appliances answer themselves
      {"DELETE", "/api/ssl/ca-bundles/corp", false, false, 17},
      {"PUT", "/api/upload/suricata/local.rules", false, false, 22},
      {"POST", "/api/yara/ruleset", false, false, 20},
      {"GET", "/api/yara/ruleset", false, false, 0},
  };
  for (const auto& k : cases) {
    const InterceptRow* row = matchIntercept(k.method, k.path, k.soft, k.signedBundle);
    EXPECT_EQ(row ? row->order : 0, k.row) << k.method << " " << k.path;
  }
  EXPECT_EQ(interceptTable().size(), 23u);
}

TEST(ProxyPaths, DefinitionOfAForwardedCall) {
  auto list = readAllowedList("allowed_endpoints.json", true);
  ASSERT_TRUE(list);
  struct Case {
    std::string method, path, subPath;  // empty: none
  };
  const std::vector<Case> cases = {
      {"GET", "/api/version", "/api/version"},
      {"get", "/api/version", ""},  // methods compare exactly
      {"PATCH", "/api/version", ""},
      {"GET", "/api/bro/input/hosts.tsv", "/api/bro/input/__name__"},
      {"DELETE", "/api/bro/input/hosts.tsv", "/api/bro/input/__name__"},
      {"GET", "/api", "/api"},
      {"GET", "/nothing", ""},
      {"GET", "/api/unknown/deeper", ""},
  };
  for (const auto& k : cases) {
    // "hosts.tsv" has no entry of its own, so the last segment is replaced and
    // "/api/bro/input/__name__" is looked up. "/nothing" has no "/" past its first character and
    // gets no second lookup. "/api/unknown/deeper" gets one, for "/api/unknown/__name__", and
    // finds nothing. PATCH on "/api/version" finds the path but no definition with that method.
    auto def = findCommandDefinition(*list, k.method, k.path);
    EXPECT_EQ(def ? def->ResourceSubPath : "", k.subPath) << k.method << " " << k.path;
  }
}

// ---- the SSH export key

// An appliance keeps its own export key: the call goes to it. A software
// sensor's key is the server's, reset with a code bound to the session and
// the sensor.
TEST_P(ProxyTest, SSHExportKey) {
  if (!Soft()) {
    Script("DELETE", "/api/ssh/keys/exporter", {SimReply::JSON(200, R"({"confirmation-url":"x"})")});
    EXPECT_EQ(s_->Do("DELETE", Proxied("/api/ssh/keys/exporter"), editor_).status, 200);
    EXPECT_EQ(SeenAt("/api/ssh/keys/exporter").size(), 1u);
    return;
  }
  const std::string key = Proxied("/api/ssh/keys/exporter");
  // The first half of a reset: a DELETE without a code changes nothing and answers with a link
  // that carries one. Returns the 32 hex digits of the code, or an empty text when the reply has
  // another form. The pattern accepts any uid, since one case asks for a second sensor.
  auto ask = [&](const std::string& token, const std::string& path) {
    auto r = s_->Do("DELETE", path, token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/json; schema=confirmation; version=1; cache=none");
    auto o = ProxyJSON(r.body);
    const std::string url = o.IsObject() ? o.object_if()->AsString("confirmation-url") : "";
    EXPECT_EQ(o.IsObject() ? o.object_if()->AsString("message") : "",
              "This will overwrite the system's current SSH export key.");
    static const std::regex form("http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/[^/]+/api/ssh/keys/"
                                 "exporter\\?__confirm=([0-9a-f]{32})");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, form)) << url;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  // The second half: the same DELETE with the code in the query. The optional body names the key
  // type.
  auto confirm = [&](const std::string& token, const std::string& code, std::string body = {}) {
    return s_->Do("DELETE", key + "?__confirm=" + code, token, std::move(body));
  };
  auto get = [&] { return ProxyJSON(s_->Do("GET", key, reader_).body); };

  auto before = s_->Do("GET", key, reader_);
  EXPECT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.headers.Get("Content-Type").value_or(""), "application/json; schema=object; version=1; cache=none");
  EXPECT_EQ(ProxyJSON(before.body), ProxyJSON(R"({"fingerprint":"","has-private-key":false,"public-key":""})"));

  // Codes that are not this session's pending code for this sensor.
  RecordSensor(s_->DB(), "soft-other", "org1", "2");
  const std::string colleague = s_->Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1", .user = "colleague"});
  {
    // Codes are held by session and sensor, so asking for the second sensor leaves `mine` pending.
    // That sensor has a record but no link, and still gets a code, because the server answers by
    // itself. Confirming with the wrong code then removes the pending one, so that even the right
    // code fails afterwards.
    const std::string mine = ask(editor_, key);
    EXPECT_EQ(confirm(editor_, ask(editor_, "/sensor/instance/soft-other/api/ssh/keys/exporter")).status, 422)
        << "another sensor's code";
    EXPECT_EQ(confirm(editor_, mine).status, 422) << "used up by the wrong one";
  }
  EXPECT_EQ(confirm(editor_, ask(colleague, key)).status, 422) << "another session's code";
  {
    // The second request replaces the first code. Trying the old one is refused with an empty body
    // and clears the newer code too, so each code allows a single attempt, right or wrong.
    const std::string first = ask(editor_, key);
    const std::string second = ask(editor_, key);
    EXPECT_NE(first, second);
    auto wrong = confirm(editor_, first);
    EXPECT_EQ(wrong.status, 422) << "only the newer code holds";
    EXPECT_EQ(wrong.body, "");
    EXPECT_EQ(confirm(editor_, second).status, 422) << "cleared by the wrong one";
  }
  {
    const std::string code = ask(editor_, key);
    EXPECT_EQ(confirm(editor_, "").status, 422) << "empty";
    EXPECT_EQ(confirm(editor_, code).status, 422) << "cleared by the empty one";
  }
  {
    const std::string code = ask(editor_, key);
    // One second past the 5 minutes (300 s) that a code is kept.
    clock_.offset_s += 301;
    EXPECT_EQ(confirm(editor_, code).status, 422) << "expired";
  }
  EXPECT_EQ(get().object_if()->AsBoolean("has-private-key"), false) << "nothing changed yet";

  // A confirmed reset per key type; the private key never comes back.
  testing::TempDir keys;
  struct Type {
    std::string body, keygen;  // "ssh-keygen -l" type name
  };
  // An empty body means the default type, which is why the first and last rows expect the same
  // "ED25519". Each round asks for a new code, because the confirmation uses it up.
  for (const Type& t : std::vector<Type>{{"", "ED25519"}, {R"({"type":"rsa"})", "RSA"},
                                         {R"({"type":"ecdsa"})", "ECDSA"}, {R"({"type":"ed25519"})", "ED25519"}}) {
    auto r = confirm(editor_, ask(editor_, key), t.body);
    ASSERT_EQ(r.status, 200) << t.body << ": " << r.body;
    EXPECT_THAT(r.body, Not(HasSubstr("PRIVATE KEY")));
    auto o = ProxyJSON(r.body);
    ASSERT_TRUE(o.IsObject());
    EXPECT_TRUE(o.object_if()->AsBoolean("has-private-key"));
    const std::string pub = o.object_if()->AsString("public-key");
    const std::string fp = o.object_if()->AsString("fingerprint");
    auto file = keys.path() / "key.pub";
    { std::ofstream(file) << pub; }
    // An independent tool reads the public key, so fingerprint and type are not just the server's
    // word about itself. The block above has closed the file by then, which writes the text out,
    // and "2>&1" brings the tool's own error into a failure message.
    const std::string listed = testing::Shell("ssh-keygen -l -f " + file.string() + " 2>&1");
    EXPECT_THAT(listed, HasSubstr(fp)) << t.body;
    EXPECT_THAT(listed, HasSubstr("(" + t.keygen + ")")) << t.body;
    // Reads the key back with a separate GET, which shows that the reset was stored and replaced
    // the key of the round before.
    auto now = get();
    EXPECT_EQ(now.object_if()->AsString("fingerprint"), fp);
    EXPECT_EQ(now.object_if()->AsString("public-key"), pub);
    EXPECT_TRUE(now.object_if()->AsBoolean("has-private-key"));
  }
  // The code is valid here, so the refusal concerns the body. An unknown type gives 422 with a
  // message, unlike a wrong code, whose 422 has an empty body; text that is no JSON gives 400.
  auto bad = confirm(editor_, ask(editor_, key), R"({"type":"dsa"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, ErrorBody("cannot regenerate key: type \"dsa\" is invalid"));
  EXPECT_EQ(confirm(editor_, ask(editor_, key), "{not json").status, 400);
  auto put = s_->Do("PUT", key, editor_, "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  EXPECT_TRUE(SeenAt("/api/ssh/keys/exporter").empty()) << "never reached the sensor";
  // The audit trail must not carry the private key either, so each record is searched in its
  // encoded form, whichever field it might sit in.
  for (const auto& rec : s_->AuditRecords()) EXPECT_EQ(vxjson::Encode(rec).value_or("").find("PRIVATE KEY"), std::string::npos);
}

// ---- sync status and apply changes

TEST_P(ProxyTest, SyncStatusFollowsTheManagersApply) {
  auto props = cfg::GetConnProps(driver_.get());
  // Puts the manager's properties into a chosen state without running an apply. The status is
  // built as a new object and swapped in under the lock, so a reader holding the earlier pointer
  // keeps a consistent one.
  auto set = [&](std::string status, std::string error, std::string diagnostics, vxjson::JSONObject pending) {
    auto a = std::make_shared<cfg::ApplyStatusProps>();
    a->ConfigurationApplyStatus = std::move(status);
    a->ConfigurationErrorMessage = std::move(error);
    a->ConfigurationDiagnostics = std::move(diagnostics);
    std::unique_lock lock(props->Lock);
    props->ApplyStatusProperties = a;
    props->RequestDataExceptions = std::move(pending);
  };
  const std::string path = Proxied("/api/configuration/sync-status");
  struct Case {
    std::string status, error, diagnostics;
    vxjson::JSONObject pending;
    int code;
    std::string body;
  };
  // The code follows the status: success 200, failed 422, in progress 202. Pending exceptions form
  // the body only on success; during an apply they are left out and the earlier error remains as
  // "title". Empty diagnostics add no field.
  const std::vector<Case> cases = {
      {"success", "", "", {}, 200, "{}"},
      {"success", "", "", vxjson::JSONObject{{"a.b", vxjson::JSONValue(1)}}, 200, R"({"a.b":1})"},
      {"failed", "it broke", "", {}, 422, R"({"title":"it broke"})"},
      {"failed", "it broke", "line 3", {}, 422, R"({"title":"it broke","diagnostics":"line 3"})"},
      {"inprogress", "earlier", "", vxjson::JSONObject{{"a.b", vxjson::JSONValue(1)}}, 202, R"({"title":"earlier"})"},
  };
  for (const auto& k : cases) {
    set(k.status, k.error, k.diagnostics, k.pending);
    auto r = s_->Do("GET", path, reader_);
    EXPECT_EQ(r.status, k.code) << k.status << " " << k.error;
    EXPECT_EQ(ProxyJSON(r.body), ProxyJSON(k.body)) << k.status << " " << k.error;
    // Only an unfinished apply names a place to ask again, and it is this same resource through
    // the proxy. With 200 or 422 the caller is done, so no Location may appear.
    if (k.code == 202) {
      EXPECT_THAT(std::string(r.headers.Get("Location").value_or("")),
                  ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/tavrin/v1/sensor/instance/" + uid_ +
                                          "/api/configuration/sync-status"));
    } else {
      EXPECT_FALSE(r.headers.Has("Location"));
    }
  }
  set("success", "", "", {});
  EXPECT_EQ(ProxyJSON(s_->Do("GET", "/sensor/catalog/" + uid_ + "/apply-changes-status", reader_).body),
            ProxyJSON(R"({"status":"success"})"));
  // The same missing link is answered differently by route: sync status gives 410 with an empty
  // object, while the two catalog routes give the text "Not connected to server".
  mgr_->OnSensorDisconnect(driver_);
  auto gone = s_->Do("GET", path, reader_);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(ProxyJSON(gone.body), ProxyJSON("{}"));
  EXPECT_EQ(s_->Do("GET", "/sensor/catalog/" + uid_ + "/apply-changes-status", reader_).body,
            ErrorBody("Not connected to server"));
  EXPECT_EQ(s_->Do("POST", "/sensor/catalog/" + uid_ + "/apply-changes", editor_).body,
            ErrorBody("Not connected to server"));
  mgr_->OnSensorConnect(driver_);
}

TEST_P(ProxyTest, ApplyChangesShowsTheDeltaAndStartsTheApply) {
  const std::string key = "zeek.tuning.param_0003";
  auto id = s_->DB().GetSensorID(uid_);
  ASSERT_TRUE(id);
  auto desired = s_->DB().GetSensorDesiredConfig(*id);
  ASSERT_TRUE(desired) << desired.error().Message();
  // Changing one parameter in a copy of the stored configuration makes the delta exactly that
  // parameter. It is written to the store alone, so the sensor still has the old value until an
  // apply is requested.
  vxjson::JSONObject next = desired->Copy();
  next.Set(key, vxjson::JSONValue("tuned"));
  ASSERT_TRUE(s_->DB().ReplaceDesiredConfig(uid_, next));
  api_->ClearRequests();

  const std::string path = "/sensor/catalog/" + uid_ + "/apply-changes";
  auto dry = s_->Do("POST", path + "?dry-run=true", editor_);
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto d = ProxyJSON(dry.body);
  ASSERT_TRUE(d.IsObject());
  // The dry run reports the same status as a real one, so the reply cannot tell whether an apply
  // started. The check of the sensor's own configuration after 300 ms does that.
  EXPECT_EQ(d.object_if()->AsString("status"), "inprogress");
  EXPECT_THAT(dry.body, HasSubstr(key));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(api_->Configuration().AsString(key), "tuned") << "a dry run starts nothing";

  auto applied = s_->Do("POST", path, editor_);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_THAT(applied.body, HasSubstr(key));
  EXPECT_TRUE(testing::Eventually([&] { return api_->Configuration().AsString(key) == "tuned"; }));
  EXPECT_EQ(s_->Do("POST", path, reader_).status, 403);
  bool audited = false;
  for (const auto& rec : s_->AuditRecords())
    if (rec.AsString("key").starts_with("SensorCatalogUpdate")) audited = true;
  EXPECT_TRUE(audited);

  // Before the first fetch there is nothing to compare with.
  ASSERT_TRUE(testing::Eventually([&] { return Settled(); }));
  auto props = cfg::GetConnProps(driver_.get());
  {
    std::unique_lock lock(props->Lock);
    props->LiveConfiguration = vxjson::JSONObject();
    props->keptLive = {};
  }
  auto early = s_->Do("POST", path, editor_);
  EXPECT_EQ(early.status, 424);
  EXPECT_EQ(early.body, ErrorBody("Not able to calculate delta"));
}

// Creates each TEST_P above once per kind. The plain TESTs run once, as they need no linked
// sensor.
INSTANTIATE_TEST_SUITE_P(BothKinds, ProxyTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

TEST(SensorStates, DesiredStateFiltersAndMetadata) {
  APIServer s;
  for (const char* uid : {"s1", "s2"}) RecordSensor(s.DB(), uid, "org1", "1");
  ASSERT_TRUE(s.DB().UpdateSensorDesiredState("s1", "alice"));
  const std::string t = s.Mint({.actions = "list_sensors,list_policies", .tenant = "org1"});
  auto all = s.Do("GET", "/sensor/desired-config-states", t);
  ASSERT_EQ(all.status, 200) << all.body;
  auto v = ProxyJSON(all.body);
  ASSERT_TRUE(v.IsArray());
  ASSERT_FALSE(v.array_if()->empty()) << all.body;
  // The flags of the first row are read instead of assumed, and the filters below are built from
  // them. The test so depends on all rows sharing the same flags but not on which values those
  // are.
  const auto& first = *v.array_if()->operator[](0).object_if();
  const bool applying = first.AsBoolean("applying");
  const bool calculating = first.AsBoolean("calculating");
  const size_t total = v.array_if()->size();
  auto count = [&](const std::string& query) {
    auto r = s.Do("GET", "/sensor/desired-config-states" + query, t);
    EXPECT_EQ(r.status, 200) << query;
    return Count(r.body);
  };
  // The two filters are spelled differently on purpose, as "true" or "false" and as "1" or "0",
  // and the next lines use "T" and "F". "yes" is none of the accepted forms and so filters
  // nothing.
  const std::string a = applying ? "true" : "false", c = calculating ? "1" : "0";
  EXPECT_EQ(count("?applying=yes"), total) << "not a boolean: no filter";
  EXPECT_EQ(count("?applying=" + a + "&calculating=" + c), total);
  // Asks for the opposite of what the rows have, so nothing may remain. With the calls above,
  // which keep all rows, this shows that the filter is really applied.
  EXPECT_EQ(count("?applying=" + std::string(applying ? "F" : "T")), 0u);
  EXPECT_EQ(count("?calculating=" + std::string(calculating ? "0" : "1")), 0u);
  EXPECT_EQ(Count(s.Do("GET", "/sensor/desired-config-states", s.Mint({.actions = "list_sensors", .tenant = "org2", .user = "b"})).body), 0u);

  auto md = s.Do("GET", "/sensor/metadata", t);
  ASSERT_EQ(md.status, 200) << md.body;
  auto o = ProxyJSON(md.body);
  ASSERT_TRUE(o.IsObject());
  for (const char* k : {"configuration.metadata", "exporter.metadata", "zorpapcap.schema"})
    EXPECT_TRUE(o.object_if()->Contains(k)) << k;
  EXPECT_TRUE(o.object_if()->Find("zorpapcap.schema")->IsObject());
  // This token lacks "list_policies", which the one used above has.
  EXPECT_EQ(s.Do("GET", "/sensor/metadata", s.Mint({.actions = "list_sensors", .user = "c"})).status, 403);
}


}  // namespace
}  // namespace proxy_cases
}  // namespace tavrin::sensorapi::app
