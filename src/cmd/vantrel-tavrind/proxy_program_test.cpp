// The sensor proxy on the running program: an appliance (with its device
// certificate) and a paired software sensor linked to the built server,
// each reached through "/tavrin/v1/sensor/instance/<uid>/..." with an
// operator's session token; the sync status, apply changes and the logout
// route's description answer.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/linksite.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "domain/records.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Nothing is returned when the path was never requested, and an empty string when it was but the
// header was absent. Query and one trailing slash are ignored: "/api/version/?a=1" counts as
// "/api/version".
std::optional<std::string> Seen(const testing::sensorsim::FakeSensorAPI& api, const std::string& path,
                                std::string_view header) {
  // The last request to the path (the manager's own polls come first).
  std::optional<std::string> out;
  for (const auto& r : api.Requests()) {
    // Without a '?', find gives npos and substr keeps the whole URL. The query has to go first, or
    // a slash before it would not be the last character; the size check leaves a bare "/" as it
    // is.
    std::string url = r.URL.substr(0, r.URL.find('?'));
    if (url.size() > 1 && url.back() == '/') url.pop_back();
    if (url == path) out = testing::sensorsim::HeaderValue(r.Headers, header).value_or("");
  }
  return out;
}

TEST(ServerAPI, SensorProxyOnTheRunningProgram) {
  ProxySite s;
  // The records are written before the server starts. Only soft-1 is given a token, the one its
  // dial presents below; the appliance connects with the device certificate instead.
  s.Record("p1", "1", "");
  s.Record("soft-1", "2", "toksoft1");
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  // Both simulated sensors run inside the test on these two pools, so the pools have to outlast
  // the agent and the peer.
  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(4, 1024);
  auto model = testing::sensorsim::SensorModel::Typical(20, 5);
  model.inputs = "[]";
  auto appliance = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  auto soft = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  appliance->UseModel(model);
  soft->UseModel(model);
  // The versions differ so that a reply tells which sensor was reached: a request routed to the
  // other one fails the version check in the loop.
  appliance->SetVersion("5.1.0-appliance");
  soft->SetVersion("5.1.0-soft");
  testing::sensorsim::ApplianceAgent agent(
      testing::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", s.link_port), s.ca, "s3cret", &s.device), io,
      handlers);
  ASSERT_TRUE(agent.Connect("p1", appliance)) << srv.p.Describe();
  web::TLSClientOptions t;
  t.ca_files = {s.ca.cert.string()};
  t.server_name = "localhost";
  auto tls = web::NewClientTLS(t);
  ASSERT_TRUE(tls) << tls.error().Message();
  testing::sensorsim::SoftDial dial;
  dial.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", s.link_port);
  dial.tls = *tls;
  dial.token = "toksoft1";
  dial.instance_id = "i1";
  auto peer = testing::sensorsim::DialSoftSensor(io, dial, soft);
  ASSERT_TRUE(peer) << peer.error().Message() << srv.p.Describe();

  APIClient c(s);
  const std::string token = c.Login("root", "Root-pass-1");
  ASSERT_FALSE(token.empty());
  struct Sensor {
    std::string uid, version;
    std::shared_ptr<testing::sensorsim::FakeSensorAPI> api;
  };
  // The copies share their FakeSensorAPI, so replies scripted through k.api reach the connected
  // sensor.
  for (const Sensor& k : {Sensor{"p1", "5.1.0-appliance", appliance}, Sensor{"soft-1", "5.1.0-soft", soft}}) {
    SCOPED_TRACE(k.uid);
    const std::string base = "/sensor/instance/" + k.uid;
    web::ClientResponse v;
    // A connected sensor need not answer through the proxy at once, so the request is repeated. v
    // keeps the last reply, for the failure text and for the body check that follows.
    EXPECT_TRUE(testing::Eventually([&] {
      v = c.Do("GET", base + "/api/version", token);
      return v.status == 200;
    })) << v.status << " " << v.body << srv.p.Describe();
    EXPECT_THAT(v.body, HasSubstr(k.version));
    // The sensor sees who asked, never the operator's own token.
    EXPECT_EQ(Seen(*k.api, "/api/version", "X-Api-User"), "root");
    // A missing header passes as well as a replaced one; what counts is that the session token is
    // not in it.
    EXPECT_THAT(Seen(*k.api, "/api/version", "Authorization").value_or(""), Not(HasSubstr(token)));

    // A reply's location moves into the proxy on the request's host.
    k.api->Script("POST", "/api/system/actions/debug-dump",
                  {testing::sensorsim::Reply::Accepted("http://127.0.0.1/api/pending/d1")});
    // The action is scripted with and without its trailing slash, so the reply is the same
    // whichever form is forwarded.
    k.api->Script("POST", "/api/system/actions/debug-dump/",
                  {testing::sensorsim::Reply::Accepted("http://127.0.0.1/api/pending/d1")});
    auto started = c.Do("POST", base + "/api/system/actions/debug-dump", token, "{}");
    EXPECT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(started.headers.Get("Location").value_or(""),
              util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s/api/pending/d1", s.port, base));

    // Descriptions come from the server, the sensor's sync state too.
    auto described = c.Do("OPTIONS", base + "/api/version", token);
    EXPECT_EQ(described.status, 200) << described.body;
    EXPECT_THAT(described.body, HasSubstr("Shows version"));
    EXPECT_THAT(std::string(described.headers.Get("Content-Type").value_or("")), HasSubstr("schema=meta"));
    auto index = c.Do("GET", base + "/api", token);
    EXPECT_EQ(index.status, 200);
    EXPECT_THAT(index.body, HasSubstr(util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s/api/version", s.port, base)));
    // The outcome of the sensor's first apply, whichever it was.
    auto sync = c.Do("GET", base + "/api/configuration/sync-status", token);
    EXPECT_TRUE(sync.status == 200 || sync.status == 202 || sync.status == 422) << sync.status << " " << sync.body;
    EXPECT_THAT(sync.body, ::testing::StartsWith("{"));
    // Once the sensor's configuration has been fetched, a dry run shows
    // the delta.
    web::ClientResponse dry;
    // Only 424 is waited out. Another wrong status ends the loop at once and is reported by the
    // check of 200 below.
    EXPECT_TRUE(testing::Eventually([&] {
      dry = c.Do("POST", "/sensor/catalog/" + k.uid + "/apply-changes?dry-run=true", token);
      return dry.status != 424;
    }));
    EXPECT_EQ(dry.status, 200) << dry.body;
    EXPECT_THAT(dry.body, HasSubstr(R"("status":"inprogress")"));
    auto state = c.Do("GET", "/sensor/catalog/" + k.uid + "/apply-changes-status", token);
    EXPECT_EQ(state.status, 200) << state.body;
  }
  EXPECT_EQ(c.Do("GET", "/sensor/instance/nobody/api/version", token).status, 404);
  auto logout = c.Do("OPTIONS", "/logout", token);
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_THAT(logout.body, HasSubstr("Logout the user"));

  ::kill(srv.p.pid(), SIGTERM);
  // Both sensors are still linked when the signal is sent, so exit code 0 also shows that the
  // server can end with links open.
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  // The users of the pools go first: the peer and the agent are closed, then the handlers stop,
  // and io, which was passed to both sensors, is stopped and joined last.
  peer.value()->Close();
  agent.Stop();
  handlers.Stop();
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
