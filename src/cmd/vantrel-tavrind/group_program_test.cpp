// Policies and groups on the running program: an administrator makes a
// policy and a group, moves a linked simulated sensor into the group, and
// the sensor receives the group policy's value; a policy change goes out as
// a job on the program's own broker and reaches the sensor; so does a
// change of the global policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/libc/crypt.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;

vxjson::JSONObject GroupProgramReply(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// A sensor of the usual size that also offers the two parameters the
// policies set.
testing::sensorsim::SensorModel ModelWithPolicyKeys() {
  auto m = testing::sensorsim::SensorModel::Typical(20, 5);
  m.AddTextParameters({"bro.notice.email", "saml.idp1.name"});
  return m;
}

TEST(ServerAPI, GroupPolicyAndGlobalPolicyReachAGroupedSensor) {
  Site s;
  auto hash = libc::BcryptHash("Admin-pw-1", 4);
  ASSERT_TRUE(hash);
  auto admin = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, *hash + "\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  APIClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());

  auto made = c.Do("POST", "/sensor/catalog", token, R"({"name": "grouped", "provider": "TETHERED"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string uid = GroupProgramReply(made.body).AsString("uid");
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(ModelWithPolicyKeys());
  vxsync::IoPool io(2);
  io.Start();
  auto peer = DialSiteSoftSensor(io, s, GroupProgramReply(made.body).AsString("tethering_token"), "g1", api);
  ASSERT_TRUE(peer) << peer.error().Message() << srv.p.Describe();
  // Polled once: its parameters are known.
  EXPECT_TRUE(testing::Eventually([&] { return c.Do("GET", "/sensor/catalog/" + uid, token).status == 200; }))
      << srv.p.Describe();

  auto policy = c.Do("POST", "/sensor/policy", token,
                     R"({"name": "edge policy", "configuration": {"bro.notice.email": "first@example.test"}})");
  ASSERT_EQ(policy.status, 200) << policy.body;
  const int64_t policy_id = GroupProgramReply(policy.body).AsInt64("id");
  auto group = c.Do("POST", "/sensor/group", token,
                    util::Sprintf(R"({"name": "edge", "policy.id": %d})", policy_id));
  ASSERT_EQ(group.status, 200) << group.body;
  const int64_t group_id = GroupProgramReply(group.body).AsInt64("id");
  auto list = c.Do("GET", "/sensor/policy/list", token);
  EXPECT_EQ(list.status, 200) << list.body;

  // Into the group: the sensor gets the group policy's value.
  auto moved = c.Do("PUT", "/sensor/catalog/" + uid, token, util::Sprintf(R"({"group.id": %d})", group_id));
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto value = [&](const char* key) { return api->Configuration().AsString(key); };
  EXPECT_TRUE(testing::Eventually([&] { return value("bro.notice.email") == "first@example.test"; }))
      << value("bro.notice.email") << srv.p.Describe();

  // A policy change is one job on the broker; its processing reaches the
  // sensor.
  auto changed = c.Do("PUT", "/sensor/policy/" + std::to_string(policy_id), token,
                      R"({"configuration": {"bro.notice.email": "second@example.test"}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(GroupProgramReply(changed.body).AsObject("configuration.old").AsString("bro.notice.email"),
            "first@example.test");
  EXPECT_TRUE(testing::Eventually([&] { return value("bro.notice.email") == "second@example.test"; }))
      << value("bro.notice.email") << srv.p.Describe();

  // The group read shows the member.
  auto one = c.Do("GET", "/sensor/group/" + std::to_string(group_id), token);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_THAT(one.body, ::testing::HasSubstr(uid));

  // The global policy reaches every grouped sensor.
  auto global = c.Do("POST", "/sensor/policy", token,
                     R"({"name": "everyone", "configuration": {"saml.idp1.name": "corp-idp"}})");
  ASSERT_EQ(global.status, 200) << global.body;
  auto set = c.Do("PUT", "/super-group", token,
                  util::Sprintf(R"({"policy.id": %d})", GroupProgramReply(global.body).AsInt64("id")));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(testing::Eventually([&] { return value("saml.idp1.name") == "corp-idp"; }))
      << value("saml.idp1.name") << srv.p.Describe();
  EXPECT_EQ(value("bro.notice.email"), "second@example.test") << "the group policy stays";

  // A group still holding a sensor cannot be deleted; its policy is in use.
  EXPECT_EQ(c.Do("DELETE", "/sensor/group/" + std::to_string(group_id), token).status, 409);
  EXPECT_EQ(c.Do("DELETE", "/sensor/policy/" + std::to_string(policy_id), token).status, 409);
  peer.value()->Close();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
