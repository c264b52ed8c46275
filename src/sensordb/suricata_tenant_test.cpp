/*
 * Adds, updates, deletes and loads VLAN tenants through the public store methods, then turns
 * tenants into the bag meant for a sensor. The fixture creates Suricata policies with different
 * owners and one sensor policy, and Tenant() builds an unsaved tenant bound to them. Tests of the
 * table save it with AddTenant or AddSuricataTenant and check rows, errors and references. The bag
 * test fills the references in memory, because ToTenantBag takes them from its argument and reads
 * only file contents from the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/tenant.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/suricata.h"

namespace tavrin::sensordb::suricata_tenant_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Suricata policies "t1 rules" (t1), "t2 rules" (t2) and "shared rules";
// sensor policy "sensors" of t1.
class SuricataTenantTest : public testsupport::SuricataStoreTest {
 protected:
  void SetUp() override {
    SuricataStoreTest::SetUp();
    // own_ has the same owner as policy_, so tenants with the default binding pass the owner
    // check, while foreign_ is there to be refused.
    own_ = Add(Record("t1 rules", "t1"));
    foreign_ = Add(Record("t2 rules", "t2"));
    shared_ = Add(Record("shared rules", "shared"));
    policy_ = SensorPolicy("sensors");
  }
  // Builds the tenant in memory only. A Suricata ID of 0 means the default, own_.
  domain::SuricataTenant Tenant(const std::string& name, const std::string& vlan, int64_t suricata = 0) {
    domain::SuricataTenant t;
    t.Name = name;
    t.VLAN.text = vlan;
    t.PolicyID = policy_;
    t.SuricataPolicyID = suricata ? suricata : own_;
    t.CreatedBy = t.UpdatedBy = "maker";
    return t;
  }
  // Takes a copy, so the caller's tenant does not learn its ID; the return value is the only way
  // to get it.
  int64_t AddTenant(domain::SuricataTenant t) {
    auto st = db_->AddSuricataTenant(t);
    EXPECT_TRUE(st) << st.error().Message();
    return t.ID;
  }
  // A failed bag gives an empty string, but the failure is already recorded, so two empty results
  // cannot pass as equal unnoticed.
  std::string GeneratorID(std::vector<domain::SuricataTenant> tenants) {
    auto bag = db_->ToTenantBag(tenants);
    EXPECT_TRUE(bag) << bag.error().Message();
    return bag ? bag->GeneratorID : "";
  }

  int64_t own_ = 0, foreign_ = 0, shared_ = 0, policy_ = 0;
};

TEST_F(SuricataTenantTest, VLANListsAreCheckedOnAddAndUpdate) {
  struct Case {
    std::string vlan;
    bool ok;
  };
  // The accepted list mixes a single VLAN with a range. The refused ones are an empty list, the
  // numbers 0 and 4095 just outside the usable 1 to 4094, a repeated VLAN, an unknown member and a
  // range that runs backwards.
  const Case cases[] = {
      {R"([100, {"rangeBegin": 200, "rangeEnd": 300}])", true},
      {"[]", false},
      {"[0]", false},
      {"[4095]", false},
      {"[7, 7]", false},
      {R"([{"rangeBegin": 1, "rangeEnd": 2, "step": 1}])", false},
      {R"([{"rangeBegin": 300, "rangeEnd": 200}])", false},
  };
  // This row is the target of the updates below, so it must exist before the loop.
  const int64_t id = AddTenant(Tenant("base", "[1]"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vlan);
    auto t = Tenant("v", c.vlan);
    auto st = db_->AddSuricataTenant(t);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_THAT(st.error().Message(), HasSubstr(R"(adding suricata tenant v => insert vlan validation failed)"));
    }
    // Takes the same list through the update path, which has its own message prefix.
    auto u = Tenant("base", c.vlan);
    u.ID = id;
    st = db_->UpdateSuricataTenant(u);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_THAT(st.error().Message(), HasSubstr("update vlan validation failed"));
    } else {
      // In the accepted case "base" now has the same list and policies as "v". The delete succeeds
      // whether or not the row of "v" is still there.
      ASSERT_TRUE(db_->DeleteSuricataTenant(t.ID));
    }
  }
  // Only "base" is left, so no refused add wrote a row.
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataTenants"), 1);
}

TEST_F(SuricataTenantTest, ASecondTenantOfTheSameBindingReplacesTheFirst) {
  const int64_t first = AddTenant(Tenant("first", "[10]"));
  // Only the name differs; the VLAN list and both policies are equal, and that is enough to
  // replace the first row.
  const int64_t second = AddTenant(Tenant("second", "[10]"));
  EXPECT_NE(first, second);
  // Joining ID and name in one text shows that a single row is left and that both values belong to
  // the second tenant.
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT ID || ':' || Name FROM SuricataTenants"),
            std::vector<std::string>{std::to_string(second) + ":second"});
  auto gone = db_->GetSuricataTenant(first, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(sql::ErrNoRows));
  EXPECT_THAT(gone.error().Message(), HasSubstr(util::Sprintf("querying suricata tenant %d => ", first)));

  // An empty list is accepted and deletes nothing, so the row is still there for the next call.
  ASSERT_TRUE(db_->DeleteSuricataTenants({}));
  // The second ID has no row, which must not keep the first from being deleted.
  ASSERT_TRUE(db_->DeleteSuricataTenants({second, second + 5}));
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataTenants"), 0);
}

TEST_F(SuricataTenantTest, ATenantBindsOnlySuricataPoliciesTheSensorPolicysOwnerMayUse) {
  // The sensor policy belongs to t1 and this Suricata policy to t2, so the binding crosses owners.
  auto foreign = Tenant("foreign", "[1]", foreign_);
  auto st = db_->AddSuricataTenant(foreign);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrConflict));
  const int64_t id = AddTenant(Tenant("shared", "[2]", shared_));
  // The tenant starts with an allowed binding and is then moved to a forbidden one, which shows
  // that updates repeat the owner check.
  auto moved = Tenant("shared", "[2]", foreign_);
  moved.ID = id;
  st = db_->UpdateSuricataTenant(moved);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrConflict));
  EXPECT_EQ(db_->GetSuricataTenant(id, {})->SuricataPolicyID, shared_) << "a refused update changes nothing";
}

TEST_F(SuricataTenantTest, LoadersFillTheReferences) {
  // Each tenant needs its own VLAN list, or it would replace the one before. The list also serves
  // as the name.
  for (const char* vlan : {"[1]", "[2]", "[3]"}) AddTenant(Tenant(vlan, vlan));
  // The value 7 matches no branch of the hydration, so the call succeeds and both references stay
  // unset.
  auto bare = db_->GetSuricataTenantsByPolicyID(policy_, {static_cast<domain::Loader>(7)});
  ASSERT_TRUE(bare) << bare.error().Message();
  ASSERT_EQ(bare->size(), 3u);
  EXPECT_FALSE((*bare)[0].SensorPolicy);
  EXPECT_FALSE((*bare)[0].SuricataPolicy);

  auto loaded = db_->GetSuricataTenantsByPolicyID(policy_, {domain::LoadSuricataPolicy, domain::LoadSensorPolicy});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  for (const auto& t : *loaded) {
    ASSERT_TRUE(t.SuricataPolicy);
    ASSERT_TRUE(t.SensorPolicy);
    EXPECT_EQ(t.SuricataPolicy->Name, "t1 rules");
    EXPECT_EQ(t.SuricataPolicy->Sources.size(), 2u) << "the whole Suricata policy";
    EXPECT_EQ(t.SensorPolicy->Name, "sensors");
  }
  // Asking for one loader must leave the other reference unset.
  auto one = db_->GetSuricataTenant((*loaded)[1].ID, {domain::LoadSensorPolicy});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->VLAN.text, "[2]");
  EXPECT_TRUE(one->SensorPolicy);
  EXPECT_FALSE(one->SuricataPolicy);

  // A Suricata policy that cannot be read (its tenant row is gone).
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'suricata_policy' AND ResourceID = ?", {std::to_string(own_)});
  // The same call worked before the delete. The expected text stops before the tenant ID, so the
  // test does not depend on which tenant is hydrated first.
  auto broken = db_->GetSuricataTenantsByPolicyID(policy_, {domain::LoadSuricataPolicy});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              HasSubstr(util::Sprintf("hydrating suricata policies for policy %d => suricata tenant hydrate "
                                      "getSuricataPolicy tenant ",
                                      policy_)));
}

TEST_F(SuricataTenantTest, TheTenantBag) {
  const auto rules = AddFile("suricata", "suricata.rules", "alert ip any any -> any any (sid:1;)\n", "t1");
  const auto classification = AddFile("suricata-classification", "classification.config", "config classification: x\n", "t1");
  auto sp = Get(own_);
  sp.RulesFileID = rules.ID;
  sp.ClassificationFileID = classification.ID;
  // Three things are tried at once: a home network that must lose, a port given as a number and a
  // group name that does not exist.
  sp.Settings.text = R"({"suricata.address_groups.home_net":"1.2.3.0/24","suricata.port_groups.http_ports":80,)"
                     R"("suricata.address_groups.nobody":"x"})";
  // A bare policy is enough here, as the bag reads only the local networks from its configuration.
  domain::Policy sensor;
  sensor.ID = policy_;
  sensor.Configuration = vxjson::JSONObject::New();
  // The list is written out of order, and the JSON checked below has VLAN 4 before the range 5 to
  // 6.
  auto tenant = Tenant("a", R"([{"rangeBegin": 5, "rangeEnd": 6}, 4])");
  tenant.ID = 7;
  tenant.SuricataPolicy = sp;
  tenant.SensorPolicy = sensor;

  struct Case {
    std::string name, policy_home, local_nets, want;
  };
  // The cases climb the fallback chain one step at a time. The last sets both values, so it shows
  // which one is preferred.
  const Case cases[] = {
      {"the private blocks", "", "", "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"},
      {"the sensor policy's local networks", "", "192.0.2.0/24", "192.0.2.0/24"},
      {"the Suricata policy's home network", "198.51.100.0/24", "192.0.2.0/24", "198.51.100.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tenant;
    t.SuricataPolicy->HomeNet = c.policy_home;
    if (!c.local_nets.empty()) t.SensorPolicy->Configuration.Set("bro.site.local_nets", c.local_nets);
    auto bag = db_->ToTenantBag({t});
    ASSERT_TRUE(bag) << bag.error().Message();
    ASSERT_EQ(bag->Tenants.size(), 1u);
    const domain::Tenant& e = bag->Tenants[0];
    EXPECT_EQ(e.VarList.AddressGroups.HomeNet, c.want) << "a settings value never wins";
    // The number 80 from the settings comes out as the text "80".
    EXPECT_EQ(e.VarList.PortGroups.HTTPPorts, "80");
    EXPECT_EQ(e.RuleFile, "tenant-7.rules");
    EXPECT_EQ(e.Classification, util::Base64Encode("config classification: x\n"));
    auto json = bag->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_THAT(*json, Not(HasSubstr("threshold"))) << "no threshold file, no member";
    EXPECT_THAT(*json, HasSubstr(R"("vlan":[4,{"rangeBegin":5,"rangeEnd":6}])"));
  }

  auto second = tenant;
  second.ID = 3;
  second.VLAN.text = "[9]";
  // Both bags hold the same tenants in a different order, so the ID must not depend on the order
  // in which the caller lists them.
  EXPECT_EQ(GeneratorID({tenant, second}), GeneratorID({second, tenant}));
  // Leaving out a tenant must change the ID, or different bags could not be told apart by it.
  EXPECT_NE(GeneratorID({tenant, second}), GeneratorID({tenant}));

  struct Refusal {
    std::string name;
    std::function<void(domain::SuricataTenant&)> change;
    std::string error;
  };
  // Each entry breaks exactly one requirement of an otherwise complete tenant, so the message can
  // be traced to that change. No file has the ID 4242.
  const Refusal refusals[] = {
      {"no Suricata policy", [](auto& t) { t.SuricataPolicy.reset(); }, "nil SuricataPolicy"},
      {"a rule set never built", [](auto& t) { t.SuricataPolicy->RulesFileID.reset(); }, "nil Suricata rules file ID"},
      {"no sensor policy", [](auto& t) { t.SensorPolicy.reset(); }, "nil SensorPolicy"},
      {"a bad VLAN list", [](auto& t) { t.VLAN.text = "[0]"; }, "validating vlan IDs"},
      {"an unreadable file", [](auto& t) { t.SuricataPolicy->ThresholdFileID = 4242; }, "reading contents: "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto bad = tenant;
    r.change(bad);
    // The intact tenant comes first, so the refusal also shows that entries already built are not
    // returned.
    auto bag = db_->ToTenantBag({second, bad});
    ASSERT_FALSE(bag);
    EXPECT_THAT(bag.error().Message(), HasSubstr(r.error));
  }
}

}  // namespace
}  // namespace tavrin::sensordb::suricata_tenant_test
