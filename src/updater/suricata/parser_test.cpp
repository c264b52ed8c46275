/*
 * Feeds rule text to the parser and compares what comes back: the rendered rules, their option
 * keys and values, and the error messages word for word. Tests of single lines go through
 * ParseText, which reads a nameless input into a fresh rule set, so no state passes from one case
 * to the next. Another group reads the same inputs by whole lines, token by token and as a stream,
 * and requires equal dumps from all three. The file tests hand ownership of named inputs to Parse
 * and check the aggregated errors, and the last test covers bare option lists. Since the wording
 * of errors is compared exactly, changing a message in the parser means changing it here too.
 */
#include "updater/suricata/parser.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::updater::suricata {
namespace {

// The rule set itself is local to ParseText, so what the tests need is copied out of it here. An
// entry of `rules` and the entry of `list` at the same index describe the same rule, as both are
// filled from the set in its order.
struct Parsed {
  std::vector<std::string> rules;   // rendered
  std::vector<std::string> errors;  // line errors, without the file prefix
  // Gives access to what the rendering hides, such as the Disabled flag or where a key ends and
  // its value begins.
  std::vector<RulePtr> list;
};

// Parses one nameless input and collects its renderings and line errors.
Parsed ParseText(std::string_view text) {
  Rules rules;
  Parsed p;
  // The empty name keeps the `file "...": ` prefix out of the messages, so the expected texts can
  // start at "lexing rule" or "parsing rule".
  for (auto& e : ParseInput("", text, rules)) p.errors.push_back(e.Message());
  for (auto& r : rules.List) p.rules.push_back(r->String());
  p.list = rules.List;
  return p;
}

// A leading "#" can mean a disabled rule or a comment, and the cases pin down where the line is
// drawn. They also cover two rules on one line, a rule without options, and an option list that
// joins the rule above it across a blank line and a comment.
TEST(ParseRules, DisabledRulesAndComments) {
  struct Case {
    std::string text;
    std::vector<std::string> rules;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"#alert tcp any any -> any any (sid:1;)\n", {"#alert tcp any any -> any any (sid:1;)"}, {}},
      // Actions are read without regard to case and kept as written.
      {"#   ALERT tcp any any -> any any (sid:1;)\n", {"#ALERT tcp any any -> any any (sid:1;)"}, {}},
      {"Drop tcp any any -> any any (sid:2;)\n", {"Drop tcp any any -> any any (sid:2;)"}, {}},
      {"# alert\n# just a comment\n#\n# dropping it\n", {}, {}},
      // Prose that starts with an action word is a comment, not a broken rule.
      {"# Alert on files with jpg or bmp extensions\n", {}, {}},
      {"# drop the ball\n", {}, {}},
      {"# alert", {}, {}},
      {"# pass tcp traffic (see below)\nalert tcp any any -> any any (sid:1;)\n",
       {"alert tcp any any -> any any (sid:1;)"},
       {}},
      // Behind "#" only what reads as a valid rule is one; the rest, however
      // much it looks like a rule, is a comment.
      {"#alert tcp any any => any any (sid:1;)\n", {}, {}},
      {"# Alert on PNG with 1x1 pixels (tracking)\n", {}, {}},
      {"# Alert on GIF with 1x1 pixels (tracking)\n#alert tcp any any -> any any (sid:4;)\n",
       {"#alert tcp any any -> any any (sid:4;)"},
       {}},
      {"# drop rules (for IPS mode) are below\n", {}, {}},
      // Without the "#" the same line is a broken rule, and says so.
      {"alert tcp any any => any any (sid:1;)\n",
       {},
       {"parsing rule on line 1: validating rule: direction \"=>\" is invalid"}},
      {"#alert tcp any any -> any 80 # no options\n", {"#alert tcp any any -> any 80"}, {}},
      {"alert tcp any any -> any any (sid:1;) # trailing comment\n", {"alert tcp any any -> any any (sid:1;)"}, {}},
      {"alert tcp a b -> c d (sid:1;) drop udp e f <> g h (sid:2;)\n",
       {"alert tcp a b -> c d (sid:1;)", "drop udp e f <> g h (sid:2;)"},
       {}},
      {"alert tcp any any -> any 80", {"alert tcp any any -> any 80"}, {}},
      {"alert tcp any any -> any 80\n\n# c\n(msg:\"x\"; sid:3;)\n",
       {"alert tcp any any -> any 80 (msg:\"x\"; sid:3;)"},
       {}},
  };
  for (const auto& c : cases) {
    auto p = ParseText(c.text);
    // Rules and errors are both compared for each case, because a line wrongly taken for a comment
    // would give neither a rule nor an error and could otherwise pass unnoticed.
    EXPECT_EQ(p.rules, c.rules) << c.text;
    EXPECT_EQ(p.errors, c.errors) << c.text;
  }
  // Looks at the flag itself, where the cases above see only the "#" in the rendering.
  EXPECT_TRUE(ParseText("#alert tcp any any -> any any (sid:1;)").list[0]->Disabled);
}

// A backslash at the end of a physical line joins the next one to it. The rendering shows the
// joined rule with single blanks: the four blanks that indent the second line shrink to one
// between the options, and the tabs, repeated blanks and "\r" around the other rule go as well.
TEST(ParseRules, ContinuationLinesAndSpacing) {
  auto p = ParseText(
      "alert tcp any any -> any 80 (msg:\"one\"; \\\n"
      "    content:\"x\"; sid:1;)\n"
      "  alert\t tcp   any any  ->  any any (  msg:  \"two\"  ;  sid: 2 ;nocase;  )\r\n");
  EXPECT_EQ(p.errors, std::vector<std::string>{});
  EXPECT_EQ(p.rules, (std::vector<std::string>{"alert tcp any any -> any 80 (msg:\"one\"; content:\"x\"; sid:1;)",
                                               "alert tcp any any -> any any (msg:\"two\"; sid:2; nocase;)"}));
  // The errors of a continued rule name its last physical line.
  p = ParseText("alert tcp any any -> any 80 (msg:\"a\"; \\\n sid:1\n");
  EXPECT_EQ(p.errors, std::vector<std::string>{
                          "lexing rule on line 2: unexpected new line; expected the option terminator \";\""});
  // A continuation at the very end of the input is not lost.
  p = ParseText("alert tcp any any -> any 80 (sid:1;) \\");
  EXPECT_EQ(p.rules, std::vector<std::string>{"alert tcp any any -> any 80 (sid:1;)"});
}

// Inside a value, escapes, quotes and blanks must survive untouched, as they carry meaning for the
// rule. Only the blanks at the edges of a key or value are dropped.
TEST(ParseRules, OptionValuesKeptAsWritten) {
  auto p = ParseText(
      "alert tcp any any -> any any (msg:\"a \\\"q\\\" \\; b\"; content:! \"x\"; pcre:\"/a\"b\\/c/i\"; "
      "flow:established, to_server ; key :v; bare:; sid:1;)\n");
  // An assertion that ends the test, since `at(0)` below would throw on an empty list.
  ASSERT_EQ(p.errors, std::vector<std::string>{});
  // The option list shares ownership of the text block it points into, so the keys and values read
  // from `o` stay valid even after `p` is assigned a new result further down.
  const Options o = p.list.at(0)->Options();
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].Value, "\"a \\\"q\\\" \\; b\"");
  // The blank between the negation mark and the quote is inside the value and stays; only the one
  // after the colon would go.
  EXPECT_EQ(o[1].Value, "! \"x\"");
  // Neither the bare quote nor the escaped slash inside the expression ends it. The value runs on
  // through the closing slash and the flag to the last quote.
  EXPECT_EQ(o[2].Value, "\"/a\"b\\/c/i\"");
  // The blank after the comma is kept, while the one before the ";" is cut.
  EXPECT_EQ(o[3].Value, "established, to_server");
  EXPECT_EQ(o[4].Key, "key");
  // `bare:` with nothing after the colon reads as a key without a value, so it is written back as
  // `bare`, without the colon.
  EXPECT_EQ(o[5], (Option{"bare", ""}));
  EXPECT_EQ(p.rules[0],
            "alert tcp any any -> any any (msg:\"a \\\"q\\\" \\; b\"; content:! \"x\"; pcre:\"/a\"b\\/c/i\"; "
            "flow:established, to_server; key:v; bare; sid:1;)");
  // Bracketed addresses may hold blanks and nested brackets.
  p = ParseText("alert ip ![1.1.1.1, [2.2.2.2,3.3.3.3]] any -> $X [80,!81] (sid:2;)\n");
  ASSERT_EQ(p.errors, std::vector<std::string>{});
  // The inner "]" closes only the nested list, and the blank after the comma does not end the
  // field while a bracket is open.
  EXPECT_EQ(p.list[0]->SrcAddr(), "![1.1.1.1, [2.2.2.2,3.3.3.3]]");
  EXPECT_EQ(p.list[0]->DestPort(), "[80,!81]");
}

// Blanks around keys and values are not part of them, as in Suricata;
// quoted text and escaped blanks are.
TEST(ParseRules, BlanksAroundKeysAndValues) {
  struct Case {
    std::string options;
    // Keys and values are views, not copies. The literals in the table outlive the test, so they
    // are valid here; a temporary string would not be.
    Option want;
  };
  const Case cases[] = {
      {"sid:9000004 ;", {"sid", "9000004"}},
      {"sid : 9000023;", {"sid", "9000023"}},
      {"rev:3 ;", {"rev", "3"}},
      {"msg: \" a  b \" ;", {"msg", "\" a  b \""}},
      {"content:x\\ ;", {"content", "x\\ "}},
      {"\tnocase\t;", {"nocase", ""}},
      {"flow : established , to_server\t;", {"flow", "established , to_server"}},
  };
  for (const auto& c : cases) {
    auto p = ParseText("alert tcp any any -> any any (" + c.options + ")\n");
    ASSERT_EQ(p.errors, std::vector<std::string>{}) << c.options;
    // The sizes are asserted before the indexing below, and they also show that the odd spacing
    // did not split one option into two.
    ASSERT_EQ(p.list.size(), 1u) << c.options;
    ASSERT_EQ(p.list[0]->Options().size(), 1u) << c.options;
    EXPECT_EQ(p.list[0]->Options()[0], c.want) << c.options;
    // The written form reads back as the same option.
    auto again = ParseText(p.rules[0]);
    ASSERT_EQ(again.list.size(), 1u) << p.rules[0];
    EXPECT_EQ(again.list[0]->Options()[0], c.want) << p.rules[0];
  }
  // Looks the option up by its key: with the blank before the colon left in the key, "sid" would
  // not be found.
  EXPECT_EQ(ParseText("alert tcp any any -> any any (sid : 9000023;)").list.at(0)->SID(), "9000023");
}

// Whatever is read is written in a form that reads back as the same rules.
TEST(ParseRules, WrittenRulesReadBackUnchanged) {
  // An odd count on purpose: eleven backslashes are five escaped pairs and one left over, which
  // acts as a continuation and disappears. That is why ten are expected further down. The
  // parentheses matter, as braces would build a string of two characters.
  const std::string backslashes(11, '\\');
  const std::string inputs[] = {
      // A run of backslashes at the end of an unclosed message.
      "alert tcp a b -> c \"msg" + backslashes,
      "alert tcp a b -> c \"msg" + backslashes + "\n",
      "alert tcp a b -> c d\\\\\nalert tcp a b -> c d (sid:2;)\n",
      // An option list of its own line that starts with a stray byte.
      "alert tcp a b -> c d (sid:1;)\n(\xf7x:2;)\n",
      "alert tcp a b -> c d (sid:1;) (-x:2;)\nalert tcp a b -> c d (sid:3;)\n",
      "alert tcp a b -> c d (msg:\"x\"; \\\n sid:4 ;)\n",
      // Continued lines whose joined text ends in an escaped blank, or in a
      // backslash once the blanks are gone.
      "alert tcp a b -> c \"msg\\\\\\\\\\\\\\^\\ \\",
      "alert tcp a b -> c d\\ \\\n\nalert tcp a b -> c d (sid:2;)\n",
      "alert tcp a b -> c d\\ \\\n  \\\n",
  };
  for (const auto& in : inputs) {
    // Errors of this first pass are not checked, because some of the inputs are broken by design.
    // What counts is that whatever rules do come out can be written and read again.
    auto first = ParseText(in);
    std::string written;
    for (const auto& r : first.rules) written += r + "\n";
    auto second = ParseText(written);
    // The second reading is compared with the first rendering and not with the input, since
    // spacing and continuations are normalised on the way.
    EXPECT_EQ(second.rules, first.rules) << in;
    EXPECT_EQ(second.errors, std::vector<std::string>{}) << written;
  }
  struct Case {
    std::string text;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      // A final backslash that is itself escaped is part of the text, not a
      // continuation.
      {"alert tcp a b -> c d\\\\\nalert tcp a b -> c d (sid:2;)\n",
       {"alert tcp a b -> c d\\\\", "alert tcp a b -> c d (sid:2;)"}},
      {"alert tcp a b -> c \"msg" + backslashes, {"alert tcp a b -> c \"msg" + std::string(10, '\\')}},
      // A joined line ends where its text does: the blank that an escape
      // kept, and a backslash it then bares, go as they go from one line.
      {"alert tcp a b -> c \"msg\\\\\\\\\\\\\\^\\ \\", {"alert tcp a b -> c \"msg\\\\\\\\\\\\\\^"}},
      {"alert tcp a b -> c d\\ \\\n\nalert tcp a b -> c d (sid:2;)\n",
       {"alert tcp a b -> c d", "alert tcp a b -> c d (sid:2;)"}},
      {"alert tcp a b -> c d\\\\ \\\n", {"alert tcp a b -> c d\\\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.text).rules, c.rules) << c.text;
}

// A dump of everything read: each rule's text, fields and options, then
// the errors.
std::string Dump(const Rules& rules, const std::vector<util::Error>& errors) {
  std::string out;
  for (const auto& r : rules.List) {
    out += r->String() + "\n";
    // The seven header fields run from the action to the destination port, with the direction
    // fifth. The brackets make an empty field or a stray blank at its edge visible in the dump.
    for (int f = 0; f < 7; ++f) out += "  [" + std::string(r->Get(static_cast<Field>(f))) + "]";
    // Key and value are printed apart because the rendering cannot tell them apart: key `a` with
    // value `b` and key `a:b` without a value both render as `a:b`.
    for (Option o : r->Options()) out += "\n  " + std::string(o.Key) + " = " + std::string(o.Value);
    out += "\n";
  }
  for (const auto& e : errors) out += "error: " + e.Message() + "\n";
  return out;
}

// Lines in the form rules are written in are taken whole; the others, and
// anything that follows and changes them, go token by token. Both ways read
// the same rules and errors.
TEST(ParseRules, WholeLinesReadAsTokensDo) {
  const std::string inputs[] = {
      "alert tcp any any -> any any (msg:\"x\"; sid:1; rev:2;)\n",
      "#alert tcp any any -> any any (msg:\"x\"; nocase; sid:1;)\r\n",
      "#ALERT udp a b <> c d (sid:1;)\n#  alert udp a b <> c d (sid:2;)\n# alert is a word\n",
      "alert ip ![1.1.1.1, [2.2.2.2]] any -> $X [80,!81] (sid:2;)\n",
      "alert tcp any any -> any 80\nalert tcp any any -> any 80 \n",
      // Option lists on lines of their own join the rule before them.
      "alert tcp a b -> c d (sid:1;)\n(rev:2;)\n",
      "alert tcp a b -> c d (nocase;)\n\n# note\n(sid:1;)\n",
      "alert tcp a b -> c d\n(sid:1; msg:\"x\";)\n",
      "#alert tcp a b -> c d (sid:1;)\n(rev:2;)\nalert tcp a b -> c d (sid:3;)\n",
      // A lexing error on such a line drops the rule before it.
      "alert tcp a b -> c d (sid:1;)\n(-x:2;)\nalert tcp a b -> c d (sid:3;)\n",
      "alert tcp a b -> c d (sid:1;)\n(\xf7x:2;)\n",
      "alert tcp a b -> c d (sid:1;)\n(sid:2\n",
      // Values the checks refuse or rewrite.
      "alert tcp a b -> c d (rev:03; priority:+1; sid:1;)\n",
      "alert tcp a b -> c d (rev:x; sid:1;)\n",
      "alert tcp a b -> c d (target:both; sid:1;)\n",
      "alert tcp a b => c d (sid:1;)\n",
      "bogus tcp a b -> c d (sid:1;)\n",
      // Escapes, quotes and blanks.
      "alert tcp a\\ b c -> d e (sid:1;)\n",
      "alert tcp a b -> c d (msg:\"a \\\"q\\\" \\; b\"; content:! \"x\"; content:!\"y\"; sid:1;)\n",
      "alert tcp a b -> c d (content:a\\;b; content:x\\ ; sid:1;)\n",
      "alert tcp a b -> c d (pcre:\"/a\"b\\/c/i\"; PCRE:\"/x;\"/\"; pcre:/y/; sid:1;)\n",
      "alert tcp a b -> c d (pcre:\"/a\rb/\"; sid:1;)\nalert tcp a b -> c d (pcre:!\"/a;b/\"; sid:1;)\n",
      "alert tcp a b -> c d (foo bar:1; flow:a, b; k:v ;sid:1;)\n",
      "alert tcp a b -> c d ( sid:1;)\nalert tcp a b -> c d (sid:1; )\nalert tcp a b -> c d (sid:1;  rev:1;)\n",
      "alert tcp a b -> c d (k: v; sid:1;)\nalert tcp a b -> c d (k:;)\nalert tcp a b -> c d (k:\"v\" ;)\n",
      "alert  tcp a b -> c d (sid:1;)\nalert tcp a b -> c d  (sid:1;)\n alert tcp a b -> c d (sid:1;)\n",
      "alert tcp a b -> c d ()\nalert tcp a b -> c d (sid:1;) # comment\nalert tcp a b -> c d (sid:1;)x\n",
      "alert tcp a b -> c d (sid:1;) drop udp e f <> g h (sid:2;)\n",
      "alert tcp [a b -> c d (sid:1;)\nalert tcp a b -> c d (msg:\"x;)\nalert tcp a b -> c d (msg:\"x\")\n",
      "alert tcp a b -> c d (k\xc3\xa9:1; sid:1;)\nalert tcp a b -> c d (msg:\"\xc3\xa9\"; sid:1;)\xc2\xa0\n",
      "alert tcp a b -> c d (msg:\"one\"; \\\n    sid:1;)\nalert tcp a b -> c d (msg:\"two\"; \\\nsid:2;)\n",
      "alert tcp a b -> c d (sid:1;) \\",
      // One step off the written form each.
      "#alerts tcp a b -> c d (sid:1;)\n#alert\ttcp a b -> c d (sid:1;)\n#alert\n",
      "alert\ttcp a b -> c d (sid:1;)\nalert tcp a b -> c d(sid:1;)\n",
      "alert tcp a b -> c d (nocase)\nalert tcp a b -> c d (no\\case; sid:1;)\n",
      "alert tcp a b -> c d (sid :1;)\nalert tcp a b -> c d (pcre:\"/abc;)\n",
      "alert tcp a b -> c d (msg:)\nalert tcp a b -> c d (sid:1)\nalert tcp a b -> c d (k:v ; sid:1;)\n",
      "alert tcp a b -> c d (sid:1;\nalert tcp a b -> c d (sid:1; -x;)\nalert tcp a b -> c d (sid:1;rev:1;)\n",
  };
  for (const auto& in : inputs) {
    // Each way of reading gets a set of its own, as parsing adds to the set it is given.
    Rules whole, tokens;
    const auto whole_errors = ParseInput("", in, whole);
    const auto token_errors = detail::ParseInputByTokens("", in, tokens);
    // Comparing one string covers the number and order of rules and errors along with their
    // content, and a mismatch prints both dumps in full.
    EXPECT_EQ(Dump(whole, whole_errors), Dump(tokens, token_errors)) << in;
    // Read as a stream the same again.
    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.push_back(RuleText("", in));
    auto res = Parse(std::move(files));
    ASSERT_TRUE(res.rules);
    // Only rules are compared here, with an empty error list on both sides, since Parse returns
    // its errors joined into one aggregated text and not line by line.
    EXPECT_EQ(Dump(*res.rules, {}), Dump(tokens, {})) << in;
  }
}

// One broken line per case, with its full message. "lexing rule" marks text that could not be
// split into fields and options. "parsing rule" marks text that was split but then refused by
// validation, as with `=>`, which reads as a direction but is none of `->`, `<-` and `<>`.
TEST(ParseRules, LineErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The end of a line and the end of the input are told apart: an open quote followed by "\n"
  // reports an unexpected new line, one at the very end reports EOF, and one with text after it
  // but no line end reports the missing closing quote.
  const Case cases[] = {
      {"alert tcp any any -> any any (msg:\"x\")\n",
       "lexing rule on line 1: unexpected character \")\"; expected the option terminator \";\""},
      {"alert tcp any any -> any any (msg:\"x\" sid:1;)\n",
       "lexing rule on line 1: unexpected character \"s\"; expected the option terminator \";\""},
      {"alert tcp any any -> any any (sid:1;-)\n",
       "lexing rule on line 1: unexpected '-'; expected options close suffix \")\" or the next option"},
      {"alert tcp any any -> any any (sid:1;\n",
       "lexing rule on line 1: unexpected '\\n'; expected options close suffix \")\" or the next option"},
      {"alert tcp any any -> any any (sid:1)\n",
       "lexing rule on line 1: unexpected new line; expected the option terminator \";\""},
      {"alert tcp any any -> any any (msg:\"x;)\n",
       "lexing rule on line 1: unexpected new line; expected a closing quote \"\\\"\""},
      {"alert tcp any any -> any any (msg:\"x", "lexing rule on line 1: missing closing quote \"\\\"\""},
      {"alert tcp any any -> any any (msg:\"",
       "lexing rule on line 1: unexpected EOF; expected a closing quote \"\\\"\""},
      {"alert tcp any any -> any any (pcre:\"/abc;)\n",
       "lexing rule on line 1: lexing regular expression: unexpected new line; expected regular expression "
       "delimiter \"/\""},
      {"alert tcp [1.1.1.1 any -> any any (sid:1;)\n", "lexing rule on line 1: source address: unclosed bracket"},
      {"alert tcp any any -> any any x\n",
       "lexing rule on line 1: unexpected \"x\"; expected the options opener \"(\" or a new line"},
      {"alert tcp any\n", "lexing rule on line 1: unexpected new line; expected the source port"},
      {"alert tcp any any -> any any (msg:)\n",
       "lexing rule on line 1: unexpected options closer \")\"; expected the option value"},
      {"alert tcp any any -> any any (sid:1; nocase",
       "lexing rule on line 1: unexpected EOF; expected the option "
       "key:value separator \":\" or the option terminator \";\""},
      {"alert tcp any any -> any any (\n",
       "lexing rule on line 1: unexpected new line; expected an option key or the options closer \")\""},
      {"alert tcp any any -> any any (-x:1;)\n",
       "lexing rule on line 1: unexpected '-'; expected an option key or the options closer \")\""},
      {"alert tcp any any => any any (sid:1;)\n",
       "parsing rule on line 1: validating rule: direction \"=>\" is invalid"},
  };
  for (const auto& c : cases) {
    auto p = ParseText(c.text);
    ASSERT_EQ(p.errors.size(), 1u) << c.text;
    EXPECT_EQ(p.errors[0], c.error) << c.text;
    // A line with an error leaves no partial rule behind, even when the fault is found only after
    // all its parts were read.
    EXPECT_TRUE(p.rules.empty()) << c.text;
  }
}

TEST(ParseRules, BadLinesDoNotStopParsing) {
  auto p = ParseText(
      "(msg:\"orphan\"; nocase; sid:9;)\n"
      "alert tcp any any -> any any (sid:1;)\n"
      "alert tcp any any -> any any (sid:2\n"
      "alert tcp any any -> any any (sid:3; nocase; foo\n"
      "drop tcp any any -> any any (sid:4;)\n");
  EXPECT_EQ(p.rules, (std::vector<std::string>{"alert tcp any any -> any any (sid:1;)",
                                               "drop tcp any any -> any any (sid:4;)"}));
  EXPECT_EQ(p.errors, (std::vector<std::string>{
                          "parsing options without rule header on line 1: \"orphan\"",
                          "parsing options without rule header on line 1: 9",
                          "lexing rule on line 3: unexpected new line; expected the option terminator \";\"",
                          "lexing rule on line 4: unexpected new line; expected the option key:value separator "
                          "\":\" or the option terminator \";\"",
                      }));
}

// Rules and errors of several files come back together: an error does not mean that the rules are
// absent. Line numbers start again at 1 for each file.
TEST(ParseFiles, AggregatedErrorsWithFileNames) {
  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  files.push_back(RuleText("/etc/rules/a.rules", "alert tcp any any -> any any (sid:1;)\nbad\n"));
  files.push_back(RuleText("b.rules", "alert tcp any any -> any any (sid:2)\ndrop tcp any any -> any any (sid:3;)\n"));
  auto res = Parse(std::move(files));
  ASSERT_TRUE(res.rules);
  ASSERT_EQ(res.rules->List.size(), 2u);
  // A rule keeps just the last element of the path, whereas the error text below names the file by
  // its full path.
  EXPECT_EQ(res.rules->List[0]->Filename(), "a.rules");
  EXPECT_EQ(res.rules->List[1]->Filename(), "b.rules");
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Message(),
            "2 errors occurred:\n"
            "\t* file \"/etc/rules/a.rules\": lexing rule on line 2: unexpected new line; expected the protocol\n"
            "\t* file \"b.rules\": lexing rule on line 1: unexpected new line; expected the option terminator "
            "\";\"\n\n");

  // The vector was moved from, which leaves its content unspecified, so it is cleared before it is
  // used again.
  files.clear();
  // Checks the singular "1 error" heading, the message without a file prefix, and EOF in place of
  // a new line, as the text has no line end.
  files.push_back(RuleText("", "x"));
  res = Parse(std::move(files));
  EXPECT_EQ(res.error->Message(),
            "1 error occurred:\n\t* lexing rule on line 1: unexpected EOF; expected the protocol\n\n");
  // An empty list of files is an error of its own, reported without the "errors occurred" heading.
  EXPECT_EQ(Parse({}).error->Message(), "parsing input: nothing to parse");
}

TEST(ParseFiles, DiskFilesAndRoundTrip) {
  testing::TempDir dir;
  // Already in the form the parser writes, with single blanks, so that the round trip can be
  // compared byte for byte.
  const std::string text =
      "alert http $HOME_NET any -> $EXTERNAL_NET any (msg:\"ET x\"; flow:established,to_server; "
      "http.uri; content:\"/a\"; reference:url,example.com; classtype:trojan-activity; sid:2000001; rev:3;)\n"
      "#drop dns any any -> any 53 (msg:\"y\"; dns.query; content:\"evil\"; nocase; sid:2000002; rev:1;)\n";
  auto path = dir.Write("local.rules", text);
  auto f = OpenRuleFile(path);
  ASSERT_TRUE(f);
  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  // Moves the file out of the result, so `f` must not be used after this.
  files.push_back(std::move(*f));
  auto res = Parse(std::move(files));
  // The streamed message is evaluated only when the assertion fails, so the error is dereferenced
  // only when there is one.
  ASSERT_FALSE(res.error) << res.error->Message();
  // The buffer puts line ends between rules but none after the last, hence the one added here.
  EXPECT_EQ(res.rules->BytesBuffer() + "\n", text);
  EXPECT_EQ(res.rules->List[0]->Filename(), "local.rules");
  EXPECT_FALSE(OpenRuleFile(dir / "missing.rules"));
  // A directory is refused when it is opened, not read as a file of bad lines.
  auto d = OpenRuleFile(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "open " + dir.path().string() + ": is a directory");
}

// Blanks around the list are ignored and a ";" inside quotes does not end an option. An empty list
// is valid, while input of nothing but blanks is an error.
TEST(ParseOptionsText, Lists) {
  auto o = ParseOptions("  (msg:\"x; y\"; sid:1; nocase;)  ");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->String(), "(msg:\"x; y\"; sid:1; nocase;)");
  for (const char* empty : {"()", "( )"}) {
    auto e = ParseOptions(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->empty());
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // Text without the opening or closing bracket is refused with a message of its own. Only a
  // bracketed text reports lexing errors, and these carry no line number. A line break between
  // options is refused here.
  const Case cases[] = {
      {"   ", "empty input"},
      {"msg:\"x\";", "expected open options prefix \"(\""},
      {"(msg:\"x\";", "expected close options suffix \")\""},
      {"(msg:\"x\";\nsid:1;)",
       "lexing options: unexpected '\\n'; expected options close suffix \")\" or the next option"},
      {"(sid)",
       "lexing options: unexpected \")\"; expected the option key:value separator \":\" or the option "
       "terminator \";\""},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::updater::suricata
