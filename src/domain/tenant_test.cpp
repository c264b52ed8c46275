/*
 * Checks the tenant types through their public methods and the JSON codec, using small literal
 * inputs. The VLAN tests cover both validation stages and the append, deduplicate and sort
 * behaviour of VlanTags. The bag test recomputes the hash from the emitted text, tying the
 * generator id to the exact bytes sent. The remaining tests cover reading variables from flat
 * settings and printing CIDR lists.
 */
#include "domain/tenant.h"

#include <gtest/gtest.h>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/vxjson/codec.h"

namespace tavrin::domain {
namespace {

TEST(SuricataTenant, ValidateVlanLists) {
  struct Case {
    // The prefix also tells which stage refused the list: parsing, the schema or the range decode.
    std::string vlan, error_prefix;  // "" for valid
  } cases[] = {
      {R"([10, 20, {"rangeBegin": 100, "rangeEnd": 199}])", ""},
      {"[4094]", ""},
      {"[]", "validating vlan IDs: "},
      {"[7, 7]", "validating vlan IDs: "},
      {"[0]", "validating vlan IDs: "},
      {"[4095]", "validating vlan IDs: "},
      {R"([{"rangeBegin": 1, "rangeEnd": 2, "x": 3}])", "validating vlan IDs: "},
      {R"([{"rangeBegin": 1}])", "validating vlan IDs: "},
      {R"(["10"])", "validating vlan IDs: "},
      {R"([{"rangeBegin": 300, "rangeEnd": 200}])", "invalid vlan tag range: being > end"},
      {"[1,", "loading vlan json: "},
  };
  for (const auto& c : cases) {
    SuricataTenant t;
    t.VLAN.text = c.vlan;
    auto st = t.Validate();
    if (c.error_prefix.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << c.vlan << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.vlan;
      EXPECT_TRUE(st.error().Message().starts_with(c.error_prefix)) << c.vlan << ": " << st.error().Message();
      EXPECT_GT(st.error().Message().size(), c.error_prefix.size() - 1) << c.vlan;
    }
  }
}

TEST(SuricataTenant, RulesFileNameAndJSON) {
  SuricataTenant t;
  t.ID = 12;
  t.VLAN.text = R"([10,{"rangeBegin":1,"rangeEnd":5}])";
  EXPECT_EQ(t.RulesFileName(), "tenant-12.rules");
  auto text = vxjson::Encode(t);
  ASSERT_TRUE(text);
  // The raw VLAN text must appear as nested JSON, not as a quoted string.
  EXPECT_NE(text->find(R"("vlan":[10,{"rangeBegin":1,"rangeEnd":5}])"), std::string::npos) << *text;
  EXPECT_EQ(text->find("lastModified"), std::string::npos);
  SuricataTenant back;
  ASSERT_TRUE(vxjson::Decode(*text, back));
  EXPECT_EQ(back.VLAN.text, t.VLAN.text);
}

TEST(VlanTags, DecodeAndEncode) {
  VlanTags v;
  ASSERT_TRUE(v.UnmarshalJSON(R"([100, 20, 100, {"rangeBegin": 1, "rangeEnd": 5}])"));
  // Decoding keeps the repeated 100; only MarshalJSON drops it.
  EXPECT_EQ(v.Tags, (std::vector<int64_t>{100, 20, 100}));
  ASSERT_EQ(v.TagRanges.size(), 1u);
  EXPECT_EQ(*v.MarshalJSON(), R"([100,20,{"rangeBegin":1,"rangeEnd":5}])");
  // Decoding appends.
  ASSERT_TRUE(v.UnmarshalJSON("[3]"));
  EXPECT_EQ(*v.MarshalJSON(), R"([100,20,3,{"rangeBegin":1,"rangeEnd":5}])");

  // The first call fails on "x" after storing 1, and the object is then reused because only the
  // messages matter here.
  VlanTags bad;
  auto st = bad.UnmarshalJSON(R"([1, "x"])");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(unknown vlan tag "\"x\"")");
  EXPECT_EQ(bad.UnmarshalJSON(R"([{"rangeBegin": 9, "rangeEnd": 2}])").error().Message(),
            "invalid vlan tag range: being > end");
}

Tenant MakeTenant(int64_t id, std::vector<int64_t> tags) {
  Tenant t;
  t.ID = id;
  t.Vlan.Tags = std::move(tags);
  t.VarList.AddressGroups.HomeNet = "10.0.0.0/8";
  t.RuleFile = "tenant-" + std::to_string(id) + ".rules";
  return t;
}

TEST(TenantBag, StableTextAndGeneratorID) {
  TenantBag a, b;
  // Same tenants in opposite order, so equal output depends on the sort by id.
  a.Tenants = {MakeTenant(2, {20}), MakeTenant(1, {10, 11})};
  b.Tenants = {MakeTenant(1, {10, 11}), MakeTenant(2, {20})};
  auto ta = a.MarshalJSON(), tb = b.MarshalJSON();
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(a.GeneratorID, b.GeneratorID);
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_EQ(a.GeneratorID.size(), 64u);
  ASSERT_TRUE(ta->starts_with(R"({"generator-id":")" + a.GeneratorID + R"(","tenant-bag":[{"tenant-id":1,)")) << *ta;
  // The id is the SHA-256 of the exact "tenant-bag" text.
  const std::string marker = R"("tenant-bag":)";
  std::string list = ta->substr(ta->find(marker) + marker.size());
  // The substring runs to the end of the text, so the outer object's closing brace has to go
  // before hashing.
  list.pop_back();
  fileapi::StringReader r(list);
  EXPECT_EQ(*fileapi::HexSHA256(&r), a.GeneratorID);
  EXPECT_NE(list.find(R"("var-list":{"address-groups":{"HOME_NET":"10.0.0.0/8","EXTERNAL_NET":"")"), std::string::npos)
      << list;
  EXPECT_EQ(list.find("threshold"), std::string::npos);  // empty inline files are left out
  // Fixed by the first call.
  a.Tenants.push_back(MakeTenant(3, {30}));
  // Tenant 3 is in the vector but not in the text, since the second call returns the kept list.
  EXPECT_EQ(*a.MarshalJSON(), *ta);
}

TEST(VarList, ReadsVariablesFromSettings) {
  VarList v;
  v.AddressGroups.HomeNet = "192.168.0.0/16";
  // Covers a string value, a number turned into text, a home_net that must lose to the preset one,
  // an unknown variable and a key outside both prefixes; the last two must not cause an error.
  ASSERT_TRUE(v.UnmarshalJSON(R"({"suricata.address_groups.http_servers": "$HOME_NET",
      "suricata.port_groups.http_ports": 8080, "suricata.address_groups.home_net": "ignored",
      "suricata.address_groups.not_a_var": "x", "suricata.config.detect.profile": "high"})"));
  EXPECT_EQ(v.AddressGroups.HTTPServers, "$HOME_NET");
  EXPECT_EQ(v.PortGroups.HTTPPorts, "8080");
  EXPECT_EQ(v.AddressGroups.HomeNet, "192.168.0.0/16");
  // Truncated JSON must surface as a failed status.
  EXPECT_FALSE(v.UnmarshalJSON("{"));
}

TEST(CIDRBlocks, Text) {
  EXPECT_EQ(String(CIDRBlocks{}), "");
  // Addresses are printed as given without being parsed, so an IPv6 block works as well.
  EXPECT_EQ(String(CIDRBlocks{{"10.0.0.0", 8}, {"fd00::", 8}}), "10.0.0.0/8, fd00::/8");
  EXPECT_EQ(String(PrivateCIDRBlocks()), "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16");
}

}  // namespace
}  // namespace tavrin::domain
