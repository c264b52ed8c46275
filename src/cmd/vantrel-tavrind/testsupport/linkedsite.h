// A running program with its administrator ("admin", "Admin-pw-1", made by
// the shell's own synchronisation) logged in, and simulated software
// sensors that it registers over the API and that link with the token they
// were given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/libc/crypt.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {

struct LinkedSite {
  Site s;
  std::unique_ptr<Server> srv;
  std::unique_ptr<APIClient> c;
  std::string token;
  vxsync::IoPool io{2};

  void Start() {
    using namespace std::chrono_literals;
    auto hash = libc::BcryptHash("Admin-pw-1", 4);
    ASSERT_TRUE(hash);
    auto admin = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, *hash + "\n");
    ASSERT_EQ(admin.status, 0) << admin.err;
    srv = std::make_unique<Server>(s);
    ASSERT_TRUE(srv->p.WaitForPort(s.port, 90s)) << srv->p.Describe();
    ASSERT_TRUE(srv->p.WaitForPort(s.link_port, 10s)) << srv->p.Describe();
    c = std::make_unique<APIClient>(s);
    token = c->Login("admin", "Admin-pw-1");
    ASSERT_FALSE(token.empty());
    io.Start();
  }
  // A sensor registered over the API: its uid and link credential.
  std::pair<std::string, std::string> Register(const std::string& name) {
    auto made = c->Do("POST", "/sensor/catalog", token, util::Sprintf(R"({"name": %q, "provider": "TETHERED"})", name));
    EXPECT_EQ(made.status, 200) << made.body;
    vxjson::JSONObject created;
    EXPECT_TRUE(vxjson::Decode(made.body, created)) << made.body;
    return {created.AsString("uid"), created.AsString("tethering_token")};
  }
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> Link(const std::string& link_token, const std::string& instance,
                                                           std::shared_ptr<testing::sensorsim::FakeSensorAPI> api) {
    auto peer = DialSiteSoftSensor(io, s, link_token, instance, api);
    EXPECT_TRUE(peer) << peer.error().Message() << srv->p.Describe();
    return peer ? *peer : nullptr;
  }
  // Waits until the sensor's first poll is stored.
  bool Polled(const std::string& uid) {
    return testing::Eventually([&] { return c->Do("GET", "/sensor/catalog/" + uid, token).status == 200; });
  }
};

}  // namespace tavrin::cmd::vantrel_tavrind
