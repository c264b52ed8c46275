#include "updater/suricata/rules.h"

#include <gtest/gtest.h>

#include <set>

#include "updater/suricata/parser.h"

namespace tavrin::suricata {
namespace {

Rules ParseSet(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<std::unique_ptr<RuleFile>> in;
  for (auto& [name, text] : files) in.push_back(RuleText(name, text));
  auto res = Parse(std::move(in));
  EXPECT_FALSE(res.error) << res.error->Message();
  return std::move(*res.rules);
}

std::set<std::string> Keys(const RuleMap* m) {
  std::set<std::string> out;
  if (m)
    for (auto& [k, r] : *m) out.insert(r->SID().empty() ? "<nosid>" : r->SID());
  return out;
}

const char* kText =
    "alert tcp $HOME_NET any -> any 80 (msg:\"a\"; classtype:trojan; reference:url,A.com; reference:cve,1; "
    "metadata:Created 2020; priority:2; rev:1; target:src_ip; group:web; gid:1; sid:101;)\n"
    "drop udp any 53 -> 10.0.0.0/8 any (msg:\"b\"; classtype:Trojan; rev:2; sid:102;)\n"
    "#alert tcp any any -> any 80 (msg:\"c\"; rev:1;)\n";

TEST(RuleIndexes, LookupsIgnoreCaseAndCoverEveryIndex) {
  Rules rs = ParseSet({{"x/local.rules", kText}});
  EXPECT_EQ(rs.Action("ALERT"), nullptr);  // not built yet
  rs.CategorizeRules();
  EXPECT_EQ(Keys(rs.Action("ALERT")), (std::set<std::string>{"101", "<nosid>"}));
  EXPECT_EQ(Keys(rs.ClassType("trojan")), (std::set<std::string>{"101", "102"}));
  EXPECT_EQ(Keys(rs.DestAddr("10.0.0.0/8")), std::set<std::string>{"102"});
  EXPECT_EQ(Keys(rs.DestPort("80")), (std::set<std::string>{"101", "<nosid>"}));
  EXPECT_EQ(Keys(rs.Filename("LOCAL.rules")).size(), 3u);
  EXPECT_EQ(Keys(rs.GID("1")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Group("web")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Metadata("CREATED 2020")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Priority("2")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Protocol("udp")), std::set<std::string>{"102"});
  EXPECT_EQ(Keys(rs.Reference("url,a.com")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Reference("cve,1")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Rev("1")), (std::set<std::string>{"101", "<nosid>"}));
  EXPECT_EQ(Keys(rs.SrcAddr("$home_net")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.SrcPort("53")), std::set<std::string>{"102"});
  EXPECT_EQ(Keys(rs.Target("SRC_IP")), std::set<std::string>{"101"});
  ASSERT_NE(rs.SID("102"), nullptr);
  EXPECT_EQ(rs.SID("102")->Action, "drop");
  EXPECT_EQ(rs.SID("999"), nullptr);
  EXPECT_EQ(rs.Protocol("icmp"), nullptr);
}

TEST(RuleIndexes, SameSidSharesEntriesRulesWithoutSidNeverCollide) {
  Rules rs = ParseSet({{"a.rules",
                        "alert tcp any any -> any any (sid:1; rev:1;)\n"
                        "drop tcp any any -> any any (sid:1; rev:1;)\n"
                        "alert tcp any any -> any any (rev:1;)\n"
                        "alert tcp any any -> any any (rev:1; msg:\"x\";)\n"}});
  rs.CategorizeRules();
  EXPECT_EQ(rs.SID("1")->Action, "drop");
  ASSERT_NE(rs.Rev("1"), nullptr);
  EXPECT_EQ(rs.Rev("1")->size(), 3u);
  EXPECT_EQ(rs.Rev("1")->Find("1")->Action, "drop");
  EXPECT_EQ(rs.Protocol("tcp")->size(), 3u);
}

TEST(RuleIndexes, RecategorizeMovesRulesBetweenEntries) {
  Rules rs = ParseSet({{"a.rules", kText}});
  rs.CategorizeRules();
  Rule& r = *rs.SID("101");
  rs.RecategorizeRuleByType(ChangeType::Action, r.Action, "drop", r);
  r.Action = "drop";
  EXPECT_EQ(Keys(rs.Action("drop")), (std::set<std::string>{"101", "102"}));
  EXPECT_EQ(Keys(rs.Action("alert")), std::set<std::string>{"<nosid>"});

  // ruleoptions: the cache still describes the old options, the list the new.
  r.Options = {{"msg", "\"new\""}, {"reference", "cve,1"}, {"rev", "9"}, {"gid", "7"}, {"sid", "101"}};
  rs.RecategorizeRuleByType(ChangeType::RuleOptions, "", "", r);
  EXPECT_EQ(rs.Reference("url,a.com"), nullptr);  // its last rule left
  EXPECT_EQ(Keys(rs.Reference("cve,1")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.Rev("9")), std::set<std::string>{"101"});
  EXPECT_EQ(Keys(rs.ClassType("trojan")), std::set<std::string>{"102"});
  EXPECT_EQ(rs.Group("web"), nullptr);
  // gid and sid are left to the next full build.
  EXPECT_EQ(rs.GID("7"), nullptr);
  EXPECT_EQ(Keys(rs.GID("1")), std::set<std::string>{"101"});
  rs.CategorizeRules();
  EXPECT_EQ(Keys(rs.GID("7")), std::set<std::string>{"101"});
  // Change types without an index of their own change nothing.
  rs.RecategorizeRuleByType(ChangeType::Priority, "2", "5", r);
  EXPECT_EQ(rs.Priority("5"), nullptr);
}

TEST(RuleSet, RemoveDuplicatesSortsAndKeepsTheLater) {
  Rules rs = ParseSet({{"a.rules",
                        "alert tcp any any -> any any (msg:\"z\"; sid:3;)\n"
                        "alert  tcp any any -> any any ( msg: \"b\"; sid:2;)\n"
                        "#alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"},
                       {"b.rules",
                        "alert tcp any any -> any any (msg:\"b\";  sid:2;)\n"
                        "alert tcp any any -> any any (msg:\"b\"; sid:2 ;)\n"}});
  EXPECT_EQ(rs.List.size(), 5u);
  rs.RemoveDuplicates();
  // Blanks the parser drops do not matter; the blank an unquoted value keeps does.
  ASSERT_EQ(rs.List.size(), 4u);
  EXPECT_EQ(rs.BytesBuffer(),
            "#alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"
            "alert tcp any any -> any any (msg:\"b\"; sid:2 ;)\n"
            "alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"
            "alert tcp any any -> any any (msg:\"z\"; sid:3;)");
  EXPECT_EQ(rs.List[2]->Filename, "b.rules");
  for (size_t i = 1; i < rs.Len(); ++i) EXPECT_TRUE(rs.Less(i - 1, i));
}

TEST(RuleSet, MergeAndRender) {
  Rules a = ParseSet({{"a.rules", "alert tcp any any -> any any (sid:1;)\n"}});
  Rules b = ParseSet({{"b.rules", "drop tcp any any -> any any (sid:2;)\n"}});
  EXPECT_EQ(Rules().BytesBuffer(), "");
  EXPECT_EQ(a.BytesBuffer(), "alert tcp any any -> any any (sid:1;)");
  a.CategorizeRules();
  a.Merge(b);
  EXPECT_EQ(a.String(), "alert tcp any any -> any any (sid:1;)\ndrop tcp any any -> any any (sid:2;)");
  EXPECT_EQ(a.List[1], b.List[0]);  // shared, not copied
  EXPECT_EQ(a.SID("2"), nullptr);   // stale until rebuilt
  a.CategorizeRules();
  EXPECT_EQ(a.SID("2"), b.List[0].get());
}

TEST(RuleSet, IndexedRulesOutliveTheirListEntries) {
  Rules rs = ParseSet({{"a.rules", "alert tcp any any -> any any (sid:1;)\nalert tcp any any -> any any (sid:1;)\n"}});
  rs.CategorizeRules();
  rs.RemoveDuplicates();  // drops one rule the indexes still point at
  Rule* r = rs.SID("1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SID(), "1");
}

}  // namespace
}  // namespace tavrin::suricata
