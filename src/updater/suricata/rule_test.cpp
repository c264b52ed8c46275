/*
 * Exercises single rules, option lists, URL inputs and block storage through their public
 * interface, comparing exact rendered text and exact error messages. Most rule cases start from
 * one valid header without options, change it through Set or SetOptions, then read it back through
 * the text, the option lookups or Validate. The order of calls matters in the lookup case, because
 * the first lookup fixes the option snapshot that later lookups read. The storage case works below
 * the rules, on raw blocks that it fills, releases and requests again.
 */
#include "updater/suricata/rule.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "updater/suricata/storage.h"

namespace tavrin::updater::suricata {
namespace {

// Builds a header that passes Validate but has no options, so a case can give the rule exactly the
// options it tests. Each Set renders the whole rule again, so the fields may be set in any order.
Rule MakeRule() {
  Rule r;
  r.Set(Field::Action, "alert");
  r.Set(Field::Protocol, "tcp");
  r.Set(Field::SrcAddr, "$HOME_NET");
  r.Set(Field::SrcPort, "any");
  r.Set(Field::Direction, "->");
  r.Set(Field::DestAddr, "any");
  r.Set(Field::DestPort, "80");
  return r;
}

TEST(RuleRender, HeaderOptionsAndDisabled) {
  Rule r = MakeRule();
  EXPECT_EQ(r.String(), "alert tcp $HOME_NET any -> any 80");
  // The stored text has the "#" in front even while the rule is enabled; the flag only decides
  // whether the view starts at it. Setting it therefore needs no new rendering.
  r.Disabled = true;
  r.SetOptions({{"msg", "\"x\""}, {"sid", "1"}, {"rev", "2"}});
  EXPECT_EQ(r.String(), "#alert tcp $HOME_NET any -> any 80 (msg:\"x\"; sid:1; rev:2;)");
  // An empty value renders as a bare keyword; empty header fields keep their place.
  Rule e;
  e.SetOptions({{"nocase", ""}});
  // Seven blanks: six separate the seven empty header fields and one stands before the bracket.
  EXPECT_EQ(e.String(), "       (nocase;)");
  EXPECT_EQ(RuleString(nullptr), "");
  EXPECT_EQ(Options{}.String(), "");
}

TEST(RuleOptions, AccessorsFirstGetLastAndCaseInsensitive) {
  Rule r = MakeRule();
  r.SetOptions({{"SID", "5"}, {"msg", "\"hello\""}, {"sid", "6"}, {"ClassType", "trojan"}});
  EXPECT_EQ(r.SID(), "5");
  // Repeated keys resolve differently here: the list's Get takes the last match, "6", while SID()
  // takes the first, "5".
  EXPECT_EQ(r.Options().Get("sid"), "6");
  EXPECT_EQ(r.Message(), "\"hello\"");
  EXPECT_EQ(r.ClassType(), "trojan");
  EXPECT_EQ(r.GID(), "");
  EXPECT_EQ(r.GetOption("sid"), (std::vector<std::string_view>{"5", "6"}));
  // The cache is not refreshed by edits until EvaluateOptions.
  r.SetOptions({{"SID", "7"}});
  // The lookups above have already taken the snapshot, so the old value stays visible although the
  // rule's text now holds 7.
  EXPECT_EQ(r.SID(), "5");
  r.EvaluateOptions();
  EXPECT_EQ(r.SID(), "7");
}

TEST(RuleOptions, ReplaceOrAppend) {
  Options o = {{"priority", "3"}, {"msg", "\"a\""}, {"PRIORITY", "4"}};
  o.ReplaceOrAppend("priority", "1");
  // Both matching entries get the value but keep their position and the spelling of their key.
  EXPECT_EQ(o.String(), "(priority:1; msg:\"a\"; PRIORITY:1;)");
  o.ReplaceOrAppend("gid", "2");
  EXPECT_EQ(o.back(), (Option{"gid", "2"}));
}

TEST(RuleValidate, Checks) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(Rule&);
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"valid", [](Rule&) {}, ""},
      {"upper-case action", [](Rule& r) { r.Set(Field::Action, "ALERT"); }, ""},
      {"unknown action", [](Rule& r) { r.Set(Field::Action, "alarm"); }, "action \"alarm\" is invalid"},
      {"empty action", [](Rule& r) { r.Set(Field::Action, ""); }, "action is empty"},
      {"bad direction", [](Rule& r) { r.Set(Field::Direction, "=>"); }, "direction \"=>\" is invalid"},
      {"two empties joined",
       [](Rule& r) {
         // Two faults in one rule show that checking goes on after the first failure and reports
         // in header order.
         r.Set(Field::Protocol, "");
         r.Set(Field::DestPort, "");
       },
       "protocol is empty; destination port is empty"},
      {"rev trailing blank",
       [](Rule& r) {
         r.SetOptions({{"rev", "1 "}});
       },
       "parsing \"1 \": invalid syntax"},
      {"priority out of range",
       [](Rule& r) {
         // This is 2^63, one above the largest signed 64-bit integer, 9223372036854775807.
         r.SetOptions({{"priority", "9223372036854775808"}});
       },
       "parsing \"9223372036854775808\": value out of range"},
      {"target",
       [](Rule& r) {
         r.SetOptions({{"target", "both"}});
       },
       "target \"both\" is invalid"},
      {"target upper passes",
       [](Rule& r) {
         r.SetOptions({{"target", "SRC_IP"}});
       },
       ""},
      {"empty key",
       [](Rule& r) {
         r.SetOptions({{"", "x"}});
       },
       "key is empty"},
  };
  for (const auto& c : cases) {
    // A fresh rule for each case keeps one edit from leaking into the next.
    Rule r = MakeRule();
    c.edit(r);
    auto st = r.Validate();
    if (c.want.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    else
      EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
  }
}

TEST(RuleValidate, CanonicalisesRevAndPriority) {
  Rule r = MakeRule();
  // The sign and zeros of "+007" go, leaving 7, and "-0" becomes 0. The second "rev" is the
  // smallest signed 64-bit integer, already canonical, and must survive unchanged.
  r.SetOptions({{"rev", "+007"}, {"priority", "-0"}, {"rev", "-9223372036854775808"}});
  ASSERT_TRUE(r.Validate());
  EXPECT_EQ(r.Options()[0].Value, "7");
  EXPECT_EQ(r.Options()[1].Value, "0");
  EXPECT_EQ(r.Options()[2].Value, "-9223372036854775808");
  EXPECT_EQ(r.String(), "alert tcp $HOME_NET any -> any 80 (rev:7; priority:0; rev:-9223372036854775808;)");
}

TEST(RuleID, RandomHexStableAndOnlyOnDemand) {
  Rule a = MakeRule(), b = MakeRule();
  // Copied into a string, since ID() returns only a view; the later call must give the same text
  // again.
  const std::string id(a.ID());
  EXPECT_EQ(id.size(), 512u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.ID(), id);
  EXPECT_NE(b.ID(), id);
  // A rule with a sid is keyed by it; no identifier is drawn.
  Rule s = MakeRule();
  s.SetOptions({{"sid", "9"}});
  EXPECT_EQ(s.Key(), "9");
  EXPECT_EQ(a.Key(), id);
}

TEST(RuleSmallTypes, ActionAndResourceTexts) {
  EXPECT_EQ(ActionTypeFromString("ENABLE"), ActionType::Enable);
  EXPECT_EQ(ActionTypeFromString("-"), ActionType::Disable);
  EXPECT_EQ(ActionTypeFromString("Modify"), ActionType::Modify);
  EXPECT_EQ(ActionTypeFromString("toggle"), ActionType::Invalid);
  EXPECT_EQ(String(ActionType::Invalid), "");
  EXPECT_EQ(String(ActionType::Modify), "~");
  EXPECT_EQ(String(ResourceType::Source), "source");
  // The enum has a fixed underlying type, so a value outside its enumerators is still well defined
  // and reaches the fallback text.
  EXPECT_EQ(String(static_cast<ResourceType>(9)), "unknown");
}

TEST(RuleURL, ScanValueAndString) {
  URL u;
  EXPECT_EQ(u.Value(), "");
  ASSERT_TRUE(u.Scan(std::string("https://rules.example.net/a.tar.gz?x=1")));
  EXPECT_EQ(u.String(), "https://rules.example.net/a.tar.gz?x=1");
  // Bytes are refused even when they would form readable text; only the string alternative is
  // accepted.
  auto st = u.Scan(std::vector<uint8_t>{'a'});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot scan []uint8 into a string");
  EXPECT_FALSE(u.Scan(int64_t{3}));
  EXPECT_FALSE(URL::Parse("http://a b/"));
}

TEST(RuleText, LowerCaseIsUnicodeAware) {
  EXPECT_EQ(detail::Lower("ÄÖÜ ΣΑ Привет ABC"), "äöü σα привет abc");
  EXPECT_TRUE(detail::EqualFold("ÉTÉ", "été"));
  // One text being a prefix of the other is not enough for equality.
  EXPECT_FALSE(detail::EqualFold("sid", "sidd"));
}

// Large blocks given back are handed out again: one asked for zeroed must
// not show what its last user wrote, and each is handed to one user at a time.
TEST(RuleStorage, ReusedLargeBlocks) {
  constexpr size_t kLarge = size_t{2} << 20;
  for (int round = 0; round < 3; ++round) {
    auto a = detail::AllocateBlock(kLarge);
    auto b = detail::AllocateBlock(kLarge);
    // Both blocks are still held here, so they must not share an address.
    ASSERT_NE(a.get(), b.get());
    // Non-zero patterns make leftovers visible: if a released block came back uncleared, the count
    // of zero bytes below would fall short of the 2 MiB requested.
    std::fill_n(a.get(), kLarge, '\xAB');
    std::fill_n(b.get(), kLarge, '\xCD');
    a.reset();
    b.reset();
    auto z = detail::AllocateBlock(kLarge, true);
    EXPECT_EQ(std::count(z.get(), z.get() + kLarge, '\0'), static_cast<std::ptrdiff_t>(kLarge)) << round;
  }
}

}  // namespace
}  // namespace tavrin::updater::suricata
