/*
 * Feeds modifier text to ParseModifiers and checks either the parsed fields or the exact error
 * message. Two tests walk tables, one of single modifiers that must parse and one of inputs that
 * must be refused. The other two print the result with String() and parse that again, so the
 * printed form has to stay readable by the same parser. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "updater/suricata/modifier.h"

namespace tavrin::updater::suricata {
namespace {

// The expected outcome for one modifier. An enable or disable row leaves ckey and cval empty,
// since only a modify row names a change.
struct Want {
  ActionType action;
  // Values keep their delimiters: quotes, slashes, brackets and parentheses are part of the
  // expected text.
  std::string mkey, mval, ckey, cval;
};

TEST(ParseModifiersText, Lines) {
  struct Case {
    std::string text;
    Want want;
  };
  // A bare number is a SID, so "101" gives the key "sid", while "1:101" gives key "1" and value
  // "101". An unquoted match value runs on over blanks in a disable ("ET POLICY test", trailing
  // blanks dropped), but in a modify it ends at the blank before the change key: "~ msg:ET
  // action:drop" matches just "ET".
  const Case cases[] = {
      {"+ 101", {ActionType::Enable, "sid", "101", "", ""}},
      {"- 1:101", {ActionType::Disable, "1", "101", "", ""}},
      {"~ 101 action:drop", {ActionType::Modify, "sid", "101", "action", "drop"}},
      {"+sid:5", {ActionType::Enable, "sid", "5", "", ""}},
      {"+ sid : 5", {ActionType::Enable, "sid", "5", "", ""}},
      {"- msg:ET POLICY test  ", {ActionType::Disable, "msg", "ET POLICY test", "", ""}},
      {"- msg:\"x y\" # c", {ActionType::Disable, "msg", "\"x y\"", "", ""}},
      {"- msg:abc # c", {ActionType::Disable, "msg", "abc", "", ""}},
      {"+ re:/heart\\/bleed/", {ActionType::Enable, "re", "/heart\\/bleed/", "", ""}},
      {"+ srcaddress:[1.1.1.1, [2.2.2.2]] # c", {ActionType::Enable, "srcaddress", "[1.1.1.1, [2.2.2.2]]", "", ""}},
      {"+ filename:local-*.rules", {ActionType::Enable, "filename", "local-*.rules", "", ""}},
      {"~ sid:5 action:drop # comment", {ActionType::Modify, "sid", "5", "action", "drop"}},
      {"~ sid:5 srcaddress:$HOME_NET any", {ActionType::Modify, "sid", "5", "srcaddress", "$HOME_NET any"}},
      {"~ msg:ET action:drop", {ActionType::Modify, "msg", "ET", "action", "drop"}},
      {"~ msg:\"a b\" action:drop", {ActionType::Modify, "msg", "\"a b\"", "action", "drop"}},
      {"~ 101 srcaddress:[10.0.0.0/8,!10.1.0.0/16] # a comment",
       {ActionType::Modify, "sid", "101", "srcaddress", "[10.0.0.0/8,!10.1.0.0/16]"}},
      {"~ sid:101 ruleoptions:(msg:\"x; y\"; sid:101; rev:2;) # c",
       {ActionType::Modify, "sid", "101", "ruleoptions", "(msg:\"x; y\"; sid:101; rev:2;)"}},
      {"~ sid:101 priority:\"1\"", {ActionType::Modify, "sid", "101", "priority", "\"1\""}},
  };
  for (const auto& c : cases) {
    auto mods = ParseModifiers(c.text);
    ASSERT_TRUE(mods) << c.text << ": " << mods.error().Message();
    // Must stop the test on failure, because the next line indexes the first element.
    ASSERT_EQ(mods->size(), 1u) << c.text;
    const Modifier& m = (*mods)[0];
    EXPECT_EQ(m.ActionType, c.want.action) << c.text;
    // Stays empty even for "action:drop"; the new action is held in Change as a key and value.
    EXPECT_EQ(m.Action, "") << c.text;
    EXPECT_EQ(m.Match->Key, c.want.mkey) << c.text;
    EXPECT_EQ(m.Match->Value, c.want.mval) << c.text;
    // Change is set for enable and disable too, with an empty key and value, and the checks below
    // dereference it.
    ASSERT_TRUE(m.Change) << c.text;
    EXPECT_EQ(m.Change->Key, c.want.ckey) << c.text;
    EXPECT_EQ(m.Change->Value, c.want.cval) << c.text;
  }
}

TEST(ParseModifiersText, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {" \n\t\n", "parsing error: nothing to parse"},
      {"+ 101 # note: x", "parsing modifier on line 1: validating: GID 101's SID \"x\" is invalid"},
      {"- re:/abc/ , foo", "lexing modifier on line 1: comma-separated modifiers aren't supported"},
      {"+ msg:\"x\" foo", "lexing modifier on line 1: expected a new line following disable/enable modifier"},
      {"~ msg:abc#def action:drop", "lexing modifier on line 1: unexpected comment; expected a change key"},
      {"* sid:1", "lexing modifier on line 1: expected prefix [-, +, ~]"},
      {"+ !x", "lexing modifier on line 1: unexpected character \"!\"; expected a match key"},
      {"+\n", "lexing modifier on line 1: unexpected new line; expected a match key"},
      {"~ sid:5", "lexing modifier on line 1: unexpected EOF; expected a change key"},
      {"~ sid:5\n", "lexing modifier on line 1: unexpected new line; expected a change key"},
      {"+ srcaddress:[1.1.1.1\n", "lexing modifier on line 1: unclosed bracket"},
      {"+ msg:\"abc\n", "lexing modifier on line 1: unclosed quoted value"},
      {"+ re:/abc\n", "lexing modifier on line 1: regular expression value missing trailing \"/\""},
      {"~ sid\n", "lexing modifier on line 1: unexpected new line; expected a match separator \":\""},
      {"~ sid:1 action\n", "lexing modifier on line 1: unexpected new line; expected a change separator \":\""},
      {"~ sid:1 action drop",
       "lexing modifier on line 1: unexpected character \"d\"; expected a change separator \":\""},
      {"~ sid:1 action:\n", "lexing modifier on line 1: unexpected new line; expected separator \":\""},
      {"~ sid:1 ruleoptions:(msg:\"x\"; rev:2)\n",
       "lexing modifier on line 1: unexpected new line; expected option closer \")\" or next option"},
      {"~ sid:1 ruleoptions:(\n", "lexing modifier on line 1: unexpected new line after open options \"(\""},
      {"~ sid:1 ruleoptions:(msg:\"x\"",
       "lexing modifier on line 1: unexpected EOF; expected options terminator \")\" or next option"},
      {"# c\n\n- sid:x\n", "parsing modifier on line 3: validating: SID \"x\" is invalid"},
      {"+ sid:1\n- sid:2\n~ sid:3 action:DROP\n", "parsing modifier on line 3: validating: action \"DROP\" is invalid"},
      // A value may run over a line feed for the lexer; the option parser refuses it.
      {"~ sid:1 ruleoptions:(msg:\"x\ny\";)\n",
       "parsing modifier on line 1: validating: lexing options: unexpected new line; expected a closing quote "
       "\"\\\"\""},
  };
  for (const auto& c : cases) {
    auto mods = ParseModifiers(c.text);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(mods) << c.text;
    EXPECT_EQ(mods.error().Message(), c.error) << c.text;
  }
}

TEST(ParseModifiersText, FilesAndRoundTrip) {
  // Comments alone give an empty list, unlike blank input, which is an error.
  auto empty = ParseModifiers("# only comments\n   # more\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::string text =
      "+ sid:101\n- re:/heartbleed/\n~ sid:101 action:drop\n~ 1:101 destport:[80,8080]\n- msg:\"x\"\n"
      "~ sid:7 ruleoptions:(msg:\"y\"; rev:2;)";
  // The header comment, its carriage return and the final line feed must not show up in the
  // printed form.
  auto mods = ParseModifiers("# header\r\n" + text + "\n");
  ASSERT_TRUE(mods) << mods.error().Message();
  EXPECT_EQ(mods->String(), text);
  auto again = ParseModifiers(mods->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), text);
}

// If printing dropped the blank, the backslash would stand directly before the line feed that
// separates the modifiers.
TEST(ParseModifiersText, EscapedTrailingBlankStaysInTheValue) {
  // Two modifiers; the first value ends in an escaped blank. Its text form
  // must read back as the same two modifiers.
  auto mods = ParseModifiers("- msg:a\\ \n- msg:b\n");
  ASSERT_TRUE(mods) << mods.error().Message();
  ASSERT_EQ(mods->size(), 2u);
  auto again = ParseModifiers(mods->String());
  ASSERT_TRUE(again) << again.error().Message();
  // Checked apart from the text, since one merged modifier could print the same string as two.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(again->String(), mods->String());
}

}  // namespace
}  // namespace tavrin::updater::suricata
