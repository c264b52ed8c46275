#include "updater/suricata/modifier.h"

#include <gtest/gtest.h>

namespace tavrin::updater::suricata {
namespace {

Modifier Mod(std::string action, std::string mkey, std::string mval,
             std::optional<std::pair<std::string, std::string>> change = {}) {
  Modifier m;
  m.Action = std::move(action);
  m.Match = Match{std::move(mkey), MatchType::Invalid, std::move(mval), nullptr};
  if (change) m.Change = Change{change->first, ChangeType::Invalid, change->second, {}};
  return m;
}

TEST(ModifierKeys, Vocabulary) {
  EXPECT_EQ(MatchTypeFromString("SID"), MatchType::SID);
  EXPECT_EQ(MatchTypeFromString("srcAddress"), MatchType::SrcAddress);
  EXPECT_EQ(MatchTypeFromString("101"), MatchType::GIDSID);
  EXPECT_EQ(MatchTypeFromString("gid:sid"), MatchType::Invalid);
  EXPECT_EQ(MatchTypeFromString("sidd"), MatchType::Invalid);
  EXPECT_EQ(String(MatchType::GIDSID), "gid:sid");
  EXPECT_EQ(String(MatchType::Target), "target");
  EXPECT_EQ(String(static_cast<MatchType>(20)), "unknown");
  EXPECT_EQ(ChangeTypeFromString("RuleOptions"), ChangeType::RuleOptions);
  EXPECT_EQ(String(ChangeType::Priority), "priority");
  EXPECT_EQ(String(ChangeType::Invalid), "unknown");
}

TEST(ModifierValidate, Messages) {
  struct Case {
    Modifier m;
    std::string error;  // "" when valid
  };
  const std::pair<std::string, std::string> drop{"action", "drop"};
  Case cases[] = {
      {Mod("ENABLE", "SID", "101"), ""},
      {Mod("+", "1", "101"), ""},
      {Mod("+", "1", "x"), "GID 1's SID \"x\" is invalid"},
      {Mod("+", "101", ""), "GID 101's SID is empty"},
      {Mod("-", "sidd", "1"), "invalid match key \"sidd\""},
      {Mod("-", "sid", "\"101\""), "SID \"\\\"101\\\"\" is invalid"},
      {Mod("-", "sid", ""), "SID is empty"},
      {Mod("-", "gid", "a"), "GID \"a\" is invalid"},
      {Mod("-", "gid", ""), "GID is empty"},
      {Mod("-", "msg", ""), "\"msg\" value is empty"},
      {Mod("-", "action", "DROP"), "action \"DROP\" is invalid"},
      {Mod("-", "target", "SRC_IP"), ""},
      {Mod("-", "target", "both"), "target \"both\" is invalid; expect 'src_ip' or 'dest_ip'"},
      {Mod("-", "filename", "local-[a.rules"), "filename \"local-[a.rules\" is an invalid: syntax error in pattern"},
      {Mod("-", "filename", "local-*.rules"), ""},
      {Mod("-", "re", "abc"), "regular expression must be delimited by \"/\""},
      {Mod("-", "re", "abc/"), "regular expression must be preceded by \"/\""},
      {Mod("-", "re", "/abc"), "regular expression must be succeeded by \"/\""},
      {Mod("-", "re", "/abc/i"), "regular expression must be succeeded by \"/\""},
      {Mod("-", "re", "//"), "regular expression cannot be empty"},
      {Mod("-", "re", "///"), "regular expression cannot be empty"},
      {Mod("-", "re", "//abc//"), ""},
      {Mod("-", "re", "/a(b/"), "missing ): a(b"},
      {Mod("toggle", "sid", "1"), "invalid modifier action"},
      {Modifier{"+", ActionType::Invalid, std::nullopt, std::nullopt}, "missing match key and value"},
      {Mod("~", "sid", "1"), "missing change key and value"},
      {Mod("~", "sid", "1", std::pair<std::string, std::string>{"", "x"}), "invalid change key \"\""},
      {Mod("~", "sid", "1", drop), ""},
      {Mod("~", "sid", "x", drop), "SID \"x\" is invalid"},
      {Mod("~", "sid", "1", std::pair<std::string, std::string>{"action", "DROP"}), "action \"DROP\" is invalid"},
      {Mod("~", "sid", "1", std::pair<std::string, std::string>{"priority", ""}), "\"priority\" value is empty"},
      {Mod("~", "msg", "x", std::pair<std::string, std::string>{"ruleoptions", "(sid:1;)"}),
       "rule options can only be changed by matching on a SID"},
      {Mod("~", "1", "2", std::pair<std::string, std::string>{"ruleoptions", "(sid:1;)"}),
       "rule options can only be changed by matching on a SID"},
      {Mod("~", "sid", "1", std::pair<std::string, std::string>{"ruleoptions", "msg:\"x\";"}),
       "expected open options prefix \"(\""},
      {Mod("~", "sid", "1", std::pair<std::string, std::string>{"ruleoptions", "(msg:\"x\"; rev:2;)"}), ""},
  };
  for (auto& c : cases) {
    std::string text = c.m.Match ? c.m.Match->String() : "<no match>";
    auto st = c.m.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << text;
  }
}

TEST(ModifierValidate, DerivesTypesAndParsedParts) {
  Modifier m = Mod("modify", "SID", "101", std::pair<std::string, std::string>{"RuleOptions", "(msg:\"x\"; rev:2;)"});
  ASSERT_TRUE(m.Validate());
  EXPECT_EQ(m.ActionType, ActionType::Modify);
  EXPECT_EQ(m.Match->Type, MatchType::SID);
  EXPECT_EQ(m.Change->Type, ChangeType::RuleOptions);
  EXPECT_EQ(m.Change->newOptions.String(), "(msg:\"x\"; rev:2;)");
  Modifier r = Mod("-", "re", "/heart\\/bleed/");
  ASSERT_TRUE(r.Validate());
  EXPECT_NE(r.Match->re, nullptr);
}

TEST(ModifierText, Forms) {
  Modifier a = Mod("ENABLE", "SID", "101");
  EXPECT_EQ(a.String(), "+ SID:101");
  EXPECT_EQ(Mod("-", "re", "/heartbleed/").String(), "- re:/heartbleed/");
  Modifier c = Mod("~", "1", "101", std::pair<std::string, std::string>{"destport", "[80,8080]"});
  EXPECT_EQ(c.String(), "~ 1:101 destport:[80,8080]");
  EXPECT_EQ(Mod("toggle", "sid", "1").String(), " sid:1");
  Modifiers list;
  list.push_back(Mod("+", "sid", "1"));
  list.push_back(Mod("-", "sid", "2"));
  EXPECT_EQ(list.String(), "+ sid:1\n- sid:2");
  EXPECT_EQ(Modifiers().String(), "");
}

}  // namespace
}  // namespace tavrin::updater::suricata
