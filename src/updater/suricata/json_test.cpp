/*
 * Compares rules and modifiers with their exact JSON text, so a change in field order, escaping or
 * left-out members fails a test. Rules are parsed from rule text, encoded, decoded into an empty
 * rule and rendered again. Modifiers go from JSON through decoding, then Validate(), then
 * String(), and those parsed from text are encoded as well.
 */
#include "updater/suricata/json.h"

#include <gtest/gtest.h>

#include "updater/suricata/parser.h"

namespace tavrin::updater::suricata {
namespace {

TEST(RuleJSON, FieldOrderAndLeftOutMembers) {
  Rules rules;
  // The "#" right before an action word makes this a disabled rule rather than a comment, hence
  // "disabled":true below.
  ASSERT_TRUE(
      ParseInput("/x/local.rules", "#alert tcp $HOME_NET any -> any 80 (msg:\"a \\\"b\\\"\"; nocase; sid:1;)\n", rules)
          .empty());
  auto text = vxjson::Encode(*rules.List[0]);
  ASSERT_TRUE(text);
  // The msg value keeps its own quotes and backslashes, which JSON escapes once more; nocase still
  // gets "value":"" because option fields are not OmitEmpty.
  EXPECT_EQ(*text,
            "{\"action\":\"alert\",\"destAddress\":\"any\",\"destPort\":\"80\",\"direction\":\"->\",\"disabled\":true,"
            "\"filename\":\"local.rules\",\"options\":[{\"key\":\"msg\",\"value\":\"\\\"a \\\\\\\"b\\\\\\\"\\\"\"},"
            "{\"key\":\"nocase\",\"value\":\"\"},{\"key\":\"sid\",\"value\":\"1\"}],\"protocol\":\"tcp\","
            "\"srcAddress\":\"$HOME_NET\",\"srcPort\":\"any\"}\n");
  // Of the empty members only "filename" and "options" disappear; the others stay as "".
  Rule bare;
  bare.Set(Field::Action, "drop");
  EXPECT_EQ(vxjson::MustEncode(bare),
            "{\"action\":\"drop\",\"destAddress\":\"\",\"destPort\":\"\",\"direction\":\"\",\"disabled\":false,"
            "\"protocol\":\"\",\"srcAddress\":\"\",\"srcPort\":\"\"}\n");
  // And back: the decoded rule renders as the original.
  Rule back;
  ASSERT_TRUE(vxjson::Decode(*text, back));
  EXPECT_EQ(back.String(), rules.List[0]->String());
  EXPECT_EQ(back.SID(), "1");
}

TEST(ModifierJSON, RecordsValidateAndRender) {
  struct Case {
    std::string json;
    std::string error;  // "" when valid
    std::string text;   // its one-line form when valid
  };
  // Action words ignore case and render as symbols, while the key keeps its spelling: "ENABLE"
  // with "SID" gives "+ SID:101". A numeric key is read as a GID, so "101" without a value reports
  // an empty SID.
  const Case cases[] = {
      {R"({"action":"ENABLE","match":{"key":"SID","value":"101"}})", "", "+ SID:101"},
      {R"({"action":"modify","match":{"key":"1","value":"101"},"change":{"key":"destport","value":"[80,8080]"}})", "",
       "~ 1:101 destport:[80,8080]"},
      {R"j({"action":"~","match":{"key":"sid","value":"7"},"change":{"key":"ruleoptions","value":"(msg:\"x\"; rev:2;)"}})j",
       "", "~ sid:7 ruleoptions:(msg:\"x\"; rev:2;)"},
      {R"({"action":"+","match":{"key":"101"}})", "GID 101's SID is empty", ""},
      {R"({"action":"disable"})", "missing match key and value", ""},
      {R"({"action":"toggle","match":{"key":"sid","value":"1"}})", "invalid modifier action", ""},
      {R"({"action":"modify","match":{"key":"sid","value":"1"},"change":{"value":"x"}})", "invalid change key \"\"",
       ""},
      {R"({"action":"-","match":{"key":"re","value":"/abc/i"}})", "regular expression must be succeeded by \"/\"", ""},
  };
  for (const auto& c : cases) {
    Modifier m;
    // Decoding has to succeed for the faulty cases too: "toggle" is stored as a plain word and
    // rejected only by Validate().
    ASSERT_TRUE(vxjson::Decode(c.json, m)) << c.json;
    EXPECT_EQ(m.ActionType, ActionType::Invalid) << "derived only by validation";
    auto st = m.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.json;
    if (st) {
      EXPECT_EQ(m.String(), c.text) << c.json;
    }
  }
  // A value of the wrong kind names the member.
  Modifier m;
  auto st = vxjson::Decode(R"({"match":{"key":5}})", m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("match.key"), std::string::npos) << st.error().Message();
}

TEST(ModifierJSON, EncodesWordsAndValuesOnly) {
  auto mods = ParseModifiers("~ 101 action:drop\n+ re:/x/");
  ASSERT_TRUE(mods);
  // The bare 101 comes out under the key "sid", while the "~" leaves the Action word empty.
  EXPECT_EQ(vxjson::MustEncode((*mods)[0]),
            "{\"action\":\"\",\"change\":{\"key\":\"action\",\"value\":\"drop\"},\"match\":{\"key\":\"sid\",\"value\":"
            "\"101\"}}\n");
  Modifier none;
  // An unset change or match is written as null, not as an object with empty strings.
  EXPECT_EQ(vxjson::MustEncode(none), "{\"action\":\"\",\"change\":null,\"match\":null}\n");
}

}  // namespace
}  // namespace tavrin::updater::suricata
