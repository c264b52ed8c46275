// The tenant checks over a real store and a session from the session
// cache, with the multi-organisation setting on and off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "domain/records.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/session/session.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::tenant_check {
namespace {

using webctx::testsupport::MemoryContext;

// The value goes into the process-wide settings, so it holds beyond this call and beyond the test
// that set it, until the next call changes it.
void SetMultiOrg(bool on) {
  auto rec = serversettings::NewPropertySet();
  rec.MultipleOrgEnable.SetValue(on);
  serversettings::Global().Merge(nullptr, rec, false);
}

// Gives each test a fresh store with one sensor for each kind of tenant the checks tell apart: the
// session's own, the shared one, ALL, and one out of reach. A test calls Request before it uses
// cc_, which is null until then.
class TenantChecks : public sensordb::testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    ASSERT_TRUE(cache);
    cache_ = *cache;
    // The first entry alone spells out std::pair: it fixes the element type of the list, and the
    // bare braces after it convert to that type.
    for (auto [uid, tenant] : {std::pair{"s-org1", "org1"}, {"s-shared", "shared"}, {"s-all", "ALL"},
                               {"s-org2", "org2"}}) {
      domain::SensorCatalogItem s;
      s.UID = uid;
      s.TenantID = tenant;
      ASSERT_TRUE(db_->CreateSensor(s)) << uid;
    }
    for (auto [name, tenant] : {std::pair{"t1", "org1"}, {"t2", "org2"}, {"t3", "shared"}}) {
      domain::Tag t;
      t.Name = name;
      t.ColorCode = "#fff";
      t.TenantID = tenant;
      ASSERT_TRUE(db_->AddTag(t));
      // The id is read after AddTag has run, and kept as text because that is how
      // checkResourceTenantID takes it.
      tags_[name] = std::to_string(t.ID);
    }
  }
  void TearDown() override {
    // Put back to off here, since the global settings outlive the store and the next test would
    // inherit them.
    SetMultiOrg(false);
    FreshStoreTest::TearDown();
  }
  // A request whose session works in org1 and may reach org1 and org3.
  std::unique_ptr<MemoryContext> Request() {
    auto s = std::make_shared<security::session::Session>();
    s->ID = "u";
    s->Username = "u";
    s->TenantID = "org1";
    // org3 is within reach without being the session's current tenant. TenantsNamedByTheRequest
    // relies on that difference: naming org3 is refused for a new resource and accepted for an
    // update.
    s->AvailableTenants = {"org1", "org3"};
    MemoryContext login("POST", "/tavrin/v1/login");
    // The token comes from one request and is presented by a second one as a Bearer header, so the
    // session reaches the checks by way of the cache instead of being planted in the context.
    auto token = cache_->RegisterSession(login, s, std::chrono::nanoseconds(0));
    EXPECT_TRUE(token);
    MemoryContext::Request r{.target = "/tavrin/v1/x"};
    // A failed registration has already failed the test through EXPECT_TRUE; ASSERT_TRUE can't be
    // used in a function that returns a value, so the code goes on with an empty token.
    r.headers.Set("Authorization", "Bearer " + token.value_or(""));
    auto c = std::make_unique<MemoryContext>(std::move(r));
    cache_->ActivateSessionFromContext(*c);
    cc_ = std::make_unique<ctx::CustomContext>(*c, "rid", cache_.get());
    return c;
  }
  // Joins code and message into one string, so that a table row states both at once; no error
  // reads as "ok".
  static std::string Text(const std::optional<webctx::HTTPError>& e) {
    return e ? util::Sprintf("%d %s", e->Code(), e->MessageText()) : "ok";
  }

  // Declared before cc_, which is given a raw pointer to the cache: members are destroyed in
  // reverse order, so cc_ goes first.
  std::shared_ptr<security::session::Cache> cache_;
  std::unique_ptr<ctx::CustomContext> cc_;
  std::map<std::string, std::string> tags_;
};

TEST_F(TenantChecks, SensorByItsStoredTenant) {
  // Not read below, but it has to stay in scope: cc_ is built over the context it owns.
  auto c = Request();
  struct Case {
    std::string uid;
    bool shared, read;
    std::string want;
  };
  // s-shared passes with either flag alone and is refused with neither. The flags don't open a
  // foreign tenant: s-org2 is refused with both on, while s-all passes with both off.
  const std::vector<Case> cases = {
      {"s-org1", false, false, "ok"},
      {"s-shared", false, true, "ok"},
      {"s-shared", true, false, "ok"},
      {"s-shared", false, false, "403 sensor s-shared's tenant id can't be changed"},
      {"s-all", false, false, "ok"},
      {"s-org2", true, true, "403 Sensor s-org2 is not accessible."},
      {"nope", false, true, "404 sensor nope isn't found"},
  };
  for (const auto& k : cases) {
    auto v = checkSensorTenantID(*cc_, *db_, k.shared, k.uid, k.read);
    EXPECT_EQ(Text(v.error), k.want) << k.uid << " shared=" << k.shared << " read=" << k.read;
    EXPECT_EQ(v.allowed, k.want == "ok") << k.uid;
    // Refused sensors still report the tenant they were refused for; an unknown uid has none to
    // report.
    if (k.uid != "nope") {
      EXPECT_FALSE(v.tenant.empty()) << k.uid;
    }
  }
}

// A list answers the first refusal in list order, not the gravest one, and
// agrees with the single check on each uid.
TEST_F(TenantChecks, SensorListInListOrder) {
  auto c = Request();
  struct Case {
    std::vector<std::string> uids;
    bool shared, read;
    std::string want;
  };
  // The same two bad uids give 403 or 404 depending on which stands first. An empty list passes,
  // and a repeated good uid doesn't end the walk: the third entry, gone, is still found missing.
  const std::vector<Case> cases = {
      {{}, false, false, "ok"},
      {{"s-org1", "s-all"}, false, false, "ok"},
      {{"s-org1", "s-shared"}, false, false, "403 sensor s-shared's tenant id can't be changed"},
      {{"s-org1", "s-shared"}, true, false, "ok"},
      {{"s-shared", "s-org1"}, false, true, "ok"},
      {{"s-org2", "nope"}, false, false, "403 Sensor s-org2 is not accessible."},
      {{"nope", "s-org2"}, false, false, "404 sensor nope isn't found"},
      {{"s-org1", "s-org1", "gone"}, true, true, "404 sensor gone isn't found"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Text(checkSensorTenantIDs(*cc_, *db_, k.shared, k.uids, k.read)), k.want)
        << ::testing::PrintToString(k.uids) << " shared=" << k.shared << " read=" << k.read;
  }
}

TEST_F(TenantChecks, ResourceByItsStoredTenant) {
  auto c = Request();
  struct Case {
    std::string id;
    bool shared, read, missing_allowed;
    std::string want;
  };
  // The rows are built after SetUp because the messages contain the ids the store gave. With
  // missing_allowed the absent tag 999 goes from 404 to ok.
  const std::vector<Case> cases = {
      {tags_["t1"], false, false, false, "ok"},
      {tags_["t3"], false, true, false, "ok"},
      {tags_["t3"], true, false, false, "ok"},
      {tags_["t3"], false, false, false, "403 tag " + tags_["t3"] + " is not accessible"},
      {tags_["t2"], true, true, false, "403 tag " + tags_["t2"] + " is not accessible"},
      {"999", false, true, false, "404 resource tag:999's tenant id isn't found"},
      {"999", false, false, true, "ok"},
  };
  for (const auto& k : cases) {
    auto v = checkResourceTenantID(*cc_, *db_, k.shared, "tag", k.id, k.read, k.missing_allowed);
    EXPECT_EQ(Text(v.error), k.want) << k.id;
    EXPECT_EQ(v.allowed, k.want == "ok") << k.id;
  }
}

TEST_F(TenantChecks, TenantsNamedByTheRequest) {
  auto c = Request();
  struct Case {
    bool multi_org;
    std::string tenant;
    bool shared;
    std::string created, updated;
  };
  // For the shared tenant the caller's right to share is judged before the setting: with both off,
  // the answer is about the user, and the multi-org message appears once the user may share.
  const std::vector<Case> cases = {
      {false, "org1", false, "ok", "ok"},
      {false, "org3", false, "403 tenant id org3 is not accessible.", "ok"},
      {false, "org2", true, "403 tenant id org2 is not accessible.", "403 tenant id org2 is not accessible."},
      {false, "shared", false, "403 user is not allowed to share the resource",
       "403 user is not allowed to share the resource"},
      {false, "shared", true, "403 can't create the shared resource, since multi-org is disabled",
       "403 resource can't be shared, since multi-org is disabled"},
      {true, "shared", true, "ok", "ok"},
  };
  // All rows use one cc_, made before the first switch, so the expected answers hold only if the
  // checks read the setting at the time of the call.
  for (const auto& k : cases) {
    SetMultiOrg(k.multi_org);
    EXPECT_EQ(Text(checkCreatedTenantID(*cc_, k.tenant, k.shared)), k.created) << k.tenant;
    EXPECT_EQ(Text(checkUpdatedTenantID(*cc_, k.tenant, k.shared)), k.updated) << k.tenant;
  }
}

TEST_F(TenantChecks, SensorMoves) {
  auto c = Request();
  struct Case {
    bool multi_org;
    std::string tenant, current, action, want;
  };
  // Keeping a sensor in org1 passes with edit_sensors, while a move to org3 needs transfer_sensor.
  // That action doesn't widen the session's reach: org2 stays refused with it.
  const std::vector<Case> cases = {
      {false, "org1", "org1", "edit_sensors", "ok"},
      {false, "org3", "org1", "edit_sensors", "403 user missing transfer sensor org permission"},
      {false, "org3", "org1", "transfer_sensor", "ok"},
      {false, "org2", "org1", "transfer_sensor", "403 tenant id org2 is not accessible."},
      {false, "shared", "org1", "transfer_sensor", "403 can't share the sensor, since multi-org is disabled"},
      {true, "shared", "org1", "transfer_sensor", "ok"},
  };
  for (const auto& k : cases) {
    SetMultiOrg(k.multi_org);
    EXPECT_EQ(Text(checkUpdatedSensorTenantID(*cc_, k.tenant, k.current, k.action)), k.want) << k.tenant;
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::tenant_check
