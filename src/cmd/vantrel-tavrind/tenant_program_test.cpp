// Deleting an organisation on the running program: while an appliance of
// the organisation is linked (its device certificate on the sensor link)
// the delete is refused and nothing of the organisation goes; once the
// appliance has gone, the same delete removes the organisation and its
// sensor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/linksite.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ServerUsers, AnOrganisationWithALinkedSensorIsNotDeleted) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  ProxySite s;
  s.Record("p1", "1", "", "acme");
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  const std::string admin = Login(s, "root", "Root-pass-1");
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(Curl(s, "POST", "/tenants", admin, R"({"tenant_id":"acme","name":"Acme"})").status, 200);

  SiteAppliances appliance(s);
  ASSERT_TRUE(appliance.Connect("p1")) << srv.p.Describe();
  // Linked once the server polls it (its first poll follows the link).
  ASSERT_TRUE(testing::Eventually([&] { return !appliance.api->Requests().empty(); })) << srv.p.Describe();
  // The organisation's sensor, read from the program's own store (the
  // administrator works in the default organisation and does not see it).
  const std::string store = s.data + "/sensor-catalog";
  auto sensors = [&] { return Texts(store, "SELECT UID FROM Sensor"); };

  auto refused = Curl(s, "DELETE", "/tenants/acme", admin);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, Error("sensor p1 is in use"));
  EXPECT_THAT(Curl(s, "GET", "/tenants", admin).body, HasSubstr(R"("tenant_id":"acme")"));
  EXPECT_THAT(sensors(), ::testing::ElementsAre("p1"));

  appliance.Stop();
  CurlReply deleted;
  EXPECT_TRUE(testing::Eventually([&] {
    deleted = Curl(s, "DELETE", "/tenants/acme", admin);
    return deleted.status != 409;
  })) << srv.p.Describe();
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_THAT(Curl(s, "GET", "/tenants", admin).body, Not(HasSubstr(R"("tenant_id":"acme")")));
  EXPECT_THAT(sensors(), ::testing::IsEmpty());

  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
