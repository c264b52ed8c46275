/*
 * Feeds small INI texts to the settings reader and compares the outcome with hand-written
 * expectations. In the table tests, each text goes through Read, a successful result is flattened
 * to nested maps, and a mismatch is reported under the case's rule text. The tables are run in one
 * of two comment modes, whole-line or end-of-line, because the same line can give different values
 * in each. The remaining tests cover what the maps can't show: error messages, file order,
 * expansion limits, typed reads and loading from disk.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sstream>

#include "lib/config/ini.h"
#include "testing/testing.h"

namespace tavrin::config {
namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

util::Result<INIFile> Read(const std::string& text, INIComments comments) {
  std::istringstream in(text);
  return ReadSettingsINI(in, comments);
}

// Sorting into maps drops the order of sections and keys, so the tables can't detect an order
// change; SectionsAndKeysKeepFileOrder checks that on the unflattened result. If the reader
// returned two sections of one name, the later would replace the earlier here.
Sections Flatten(const INIFile& f) {
  Sections got;
  for (const auto& s : f.Sections) got[s.Name] = s.Properties;
  return got;
}

struct Case {
  const char* rule;
  std::string text;
  Sections want;
};

// A text that fails to parse ends the whole table, since ASSERT_TRUE returns from this helper and
// there is no result to flatten. A wrong value is only recorded, and the next case still runs.
void RunCases(const std::vector<Case>& cases, INIComments comments) {
  for (const auto& c : cases) {
    auto r = Read(c.text, comments);
    ASSERT_TRUE(r) << c.rule << ": " << r.error().Message();
    EXPECT_EQ(Flatten(*r), c.want) << c.rule;
  }
}

// Each expectation lists DEFAULT, even for an empty file, because the reader creates that section
// whether or not a key precedes the first header. Only the first separator splits a line: "a =
// h:389" gives "h:389", while "b: x=y" splits at the colon and gives "x=y".
TEST(ReadSettingsINI, ReadingRules) {
  RunCases(
      {
          {"equals separator, blanks trimmed", "[s]\n  k  =  v w  \n", {{"DEFAULT", {}}, {"s", {{"k", "v w"}}}}},
          {"colon separator", "[s]\nldap.server: host\n", {{"DEFAULT", {}}, {"s", {{"ldap.server", "host"}}}}},
          {"first separator splits",
           "[s]\na = h:389\nb: x=y\n",
           {{"DEFAULT", {}}, {"s", {{"a", "h:389"}, {"b", "x=y"}}}}},
          {"names are case-sensitive",
           "[S]\nK=1\n[s]\nk=2\n",
           {{"DEFAULT", {}}, {"S", {{"K", "1"}}}, {"s", {{"k", "2"}}}}},
          {"keys before a section are the default section",
           "top = 1\n[s]\nk=2\n",
           {{"DEFAULT", {{"top", "1"}}}, {"s", {{"k", "2"}}}}},
          {"hash and semicolon lines are comments", "# a\n; b\n[s]\n  # c\n;k=v\n", {{"DEFAULT", {}}, {"s", {}}}},
          {"comment characters inside a value are kept",
           "[s]\nk = a#b ;c\nq = \"x\" # y\n",
           {{"DEFAULT", {}}, {"s", {{"k", "a#b ;c"}, {"q", "\"x\" # y"}}}}},
          {"empty value", "[s]\nk =\n", {{"DEFAULT", {}}, {"s", {{"k", ""}}}}},
          {"repeated key and section continue",
           "[s]\nk=1\n[t]\n[s]\nk=2\nj=3\n",
           {{"DEFAULT", {}}, {"s", {{"k", "2"}, {"j", "3"}}}, {"t", {}}}},
          {"CRLF line ends", "[s]\r\nk = v\r\n", {{"DEFAULT", {}}, {"s", {{"k", "v"}}}}},
          {"empty file", "", {{"DEFAULT", {}}}},
      },
      INIComments::kWholeLine);
}

// In this mode quotes have a meaning: a closed pair protects the comment characters and is itself
// dropped, so "a#b;c" followed by a note gives a#b;c. If the quote isn't closed, it is an ordinary
// character and protects nothing, so the value is cut at the hash and keeps its leading quote.
TEST(ReadSettingsINI, EndOfLineComments) {
  RunCases(
      {
          {"hash ends the value", "[s]\nk = v # note\n", {{"DEFAULT", {}}, {"s", {{"k", "v"}}}}},
          {"semicolon ends the value", "[s]\nk = v;note\n", {{"DEFAULT", {}}, {"s", {{"k", "v"}}}}},
          {"a value of only a comment is empty", "[s]\nk = # none\n", {{"DEFAULT", {}}, {"s", {{"k", ""}}}}},
          {"quotes keep comment characters", "[s]\nk = \"a#b;c\" ; note\n", {{"DEFAULT", {}}, {"s", {{"k", "a#b;c"}}}}},
          {"an unclosed quote is plain text", "[s]\nk = \"a # b\n", {{"DEFAULT", {}}, {"s", {{"k", "\"a"}}}}},
          {"comment after a section name", "[s] # the provider\nk=v\n", {{"DEFAULT", {}}, {"s", {{"k", "v"}}}}},
          {"whole-line comments still apply",
           "# x = y\nsaml.enable = true\n",
           {{"DEFAULT", {{"saml.enable", "true"}}}}},
      },
      INIComments::kEndOfLine);
}

// A reference is looked up in its own section, then in DEFAULT, and stays as written when neither
// has the key. Values are expanded recursively, whatever the order of the keys. In the cycle case,
// a starts as x, takes y from b, then meets %(a)s while a is still being expanded; that reference
// is left alone, giving "xy%(a)s".
TEST(ReadSettingsINI, Interpolation) {
  RunCases(
      {
          {"same section",
           "[s]\nbase = dc=x\nuser = ou=u,%(base)s\n",
           {{"DEFAULT", {}}, {"s", {{"base", "dc=x"}, {"user", "ou=u,dc=x"}}}}},
          {"later key of the section",
           "[s]\nuser = cn=%(name)s\nname = bob\n",
           {{"DEFAULT", {}}, {"s", {{"user", "cn=bob"}, {"name", "bob"}}}}},
          {"default section",
           "dom = example\n[s]\nh = ldap.%(dom)s.org\n",
           {{"DEFAULT", {{"dom", "example"}}}, {"s", {{"h", "ldap.example.org"}}}}},
          {"own section before default",
           "k = top\n[s]\nk = own\nv = %(k)s\n",
           {{"DEFAULT", {{"k", "top"}}}, {"s", {{"k", "own"}, {"v", "own"}}}}},
          {"other sections are not searched",
           "[a]\nk = 1\n[b]\nv = %(k)s\n",
           {{"DEFAULT", {}}, {"a", {{"k", "1"}}}, {"b", {{"v", "%(k)s"}}}}},
          {"unknown key stays",
           "[s]\nf = (uid=%(username)s)\n",
           {{"DEFAULT", {}}, {"s", {{"f", "(uid=%(username)s)"}}}}},
          {"chained",
           "[s]\na = 1\nb = %(a)s2\nc = %(b)s3\n",
           {{"DEFAULT", {}}, {"s", {{"a", "1"}, {"b", "12"}, {"c", "123"}}}}},
          {"cycle stays as written",
           "[s]\na = x%(b)s\nb = y%(a)s\n",
           {{"DEFAULT", {}}, {"s", {{"a", "xy%(a)s"}, {"b", "yx%(b)s"}}}}},
          {"self reference stays", "[s]\na = %(a)s\n", {{"DEFAULT", {}}, {"s", {{"a", "%(a)s"}}}}},
          {"incomplete forms stay",
           "[s]\na = 1\nb = %(a) %(a %a)s 100%\n",
           {{"DEFAULT", {}}, {"s", {{"a", "1"}, {"b", "%(a) %(a %a)s 100%"}}}}},
          {"several in one value",
           "[s]\nu = me\nd = x\nf = %(u)s@%(d)s/%(u)s\n",
           {{"DEFAULT", {}}, {"s", {{"u", "me"}, {"d", "x"}, {"f", "me@x/me"}}}}},
      },
      INIComments::kWholeLine);
}

TEST(ReadSettingsINI, MalformedLinesNameTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[s]\nk = v\njust words\n", "line 3: neither a section, a key nor a comment: invalid ini format"},
      {"[s\n", "line 1: section name without \"]\": invalid ini format"},
      {"[s] extra\n", "line 1: text after the section name: invalid ini format"},
      {"[s]\n= v\n", "line 2: key without a name: invalid ini format"},
  };
  for (const auto& [text, want] : cases) {
    auto r = Read(text, INIComments::kWholeLine);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Is(ErrInvalidINI)) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
  // Text after a closing quote is an error only where quotes have a meaning, that is, in
  // end-of-line mode.
  auto quoted = Read("[s]\nk = \"a\" b\n", INIComments::kEndOfLine);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().Message(), "line 2: text after a quoted value: invalid ini format");
  // In whole-line mode the same line is a plain value.
  EXPECT_TRUE(Read("[s]\nk = \"a\" b\n", INIComments::kWholeLine));
}

// Both limits guard against short files that expand to huge values: one bounds the references
// followed for a key, the other the size of the expanded text.
TEST(ReadSettingsINI, MultiplyingReferencesAreRefused) {
  std::string doubling = "[s]\nk00 = x\n";
  // Each key refers twice to the one before, so expanding key i follows 2^(i+1) - 2 references: 2
  // for k01, 1022 for k09 and 2046 for k10. k10 is therefore the first beyond 1024. Unlimited, k39
  // would grow to 2^39 characters.
  for (int i = 1; i < 40; ++i) doubling += fmt::format("k{:02} = %(k{:02})s%(k{:02})s\n", i, i - 1, i - 1);
  // Two references are far below the reference limit, but twice 600 KiB is 1200 KiB, above the
  // 1024 KiB allowed. The key "big" alone stays within it, so the error must name "twice".
  std::string large = "[s]\nbig = " + std::string(600 * 1024, 'x') + "\ntwice = %(big)s%(big)s\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doubling, "key \"k10\" of section \"s\": more than 1024 references: invalid ini format"},
      {large, "key \"twice\" of section \"s\": expands beyond 1 MiB: invalid ini format"},
  };
  for (const auto& [text, want] : cases) {
    auto r = Read(text, INIComments::kWholeLine);
    ASSERT_FALSE(r) << want;
    EXPECT_TRUE(r.error().Is(ErrInvalidINI));
    EXPECT_EQ(r.error().Message(), want);
  }
}

// A repeated key keeps its first position but takes its last value: admin stays second in Keys and
// reads g3. For a name not in the file, Find gives a null pointer, whereas Section gives an empty
// section carrying the requested name.
TEST(ReadSettingsINI, SectionsAndKeysKeepFileOrder) {
  auto r = Read("z=1\n[roles]\nviewer = g1\nadmin = g2\nanalyst = g1\nadmin = g3\n[a]\n", INIComments::kWholeLine);
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& s : r->Sections) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"DEFAULT", "roles", "a"}));
  const INISection* roles = r->Find("roles");
  ASSERT_NE(roles, nullptr);
  EXPECT_EQ(roles->Keys, (std::vector<std::string>{"viewer", "admin", "analyst"}));
  EXPECT_EQ(roles->Properties.at("admin"), "g3");
  EXPECT_EQ(r->Default().Properties.at("z"), "1");
  EXPECT_EQ(r->Find("missing"), nullptr);
  INISection missing = r->Section("missing");
  EXPECT_EQ(missing.Name, "missing");
  EXPECT_TRUE(missing.Properties.empty());
}

// Words are accepted in lower case, upper case or with a leading capital, so "tRUE" and "yEs" are
// refused. Blanks aren't trimmed here: " true" has no value.
TEST(ParseINIBool, Spellings) {
  for (const char* t : {"true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On", "1", "t", "T", "y", "Y"})
    EXPECT_EQ(ParseINIBool(t), true) << t;
  for (const char* t : {"false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off", "0", "f", "F", "n", "N"})
    EXPECT_EQ(ParseINIBool(t), false) << t;
  for (const char* t : {"", "tRUE", "yEs", "2", "enabled", " true", "truee", "-1"})
    EXPECT_EQ(ParseINIBool(t), std::nullopt) << t;
}

TEST(INISection, TypedReads) {
  auto r = Read("[s]\nyes = Yes\nno = off\nodd = maybe\nempty =\ntext = v\n", INIComments::kWholeLine);
  ASSERT_TRUE(r);
  // This refers into r, which must therefore outlive every use of s.
  const INISection& s = *r->Find("s");
  struct BoolCase {
    const char* key;
    bool def, want;
  };
  // For "yes" and "no" the default is the opposite of the stored value, so a read that ignored the
  // key would fail. "odd" runs with both defaults to show that an unreadable word yields the
  // default and not a fixed value.
  for (const auto& c : std::vector<BoolCase>{{"yes", false, true},
                                             {"no", true, false},
                                             {"odd", true, true},
                                             {"odd", false, false},
                                             {"empty", true, true},
                                             {"absent", true, true}})
    EXPECT_EQ(s.GetBoolOrDefault(c.key, c.def), c.want) << c.key << " " << c.def;

  EXPECT_EQ(s.GetBool("yes"), true);
  EXPECT_EQ(s.GetBool("no"), false);
  ASSERT_FALSE(s.GetBool("odd"));
  EXPECT_EQ(s.GetBool("odd").error().Message(), "invalid boolean \"maybe\"");
  ASSERT_FALSE(s.GetBool("absent"));
  EXPECT_EQ(s.GetBool("absent").error().Message(), "key not found");

  // An empty value counts as absent for GetTextOrDefault, while GetPropertyOrDefault returns it,
  // because the key does exist.
  EXPECT_EQ(s.GetTextOrDefault("text", "d"), "v");
  EXPECT_EQ(s.GetTextOrDefault("empty", "d"), "d");
  EXPECT_EQ(s.GetTextOrDefault("absent", "d"), "d");
  EXPECT_EQ(s.GetPropertyOrDefault("empty", "d"), "");
}

// One file is loaded in both modes to show that the loader passes the mode on: "h # x" stays whole
// in the first and becomes "h" in the second. Parse errors gain the path in front of the line
// number, so a message identifies its file.
TEST(LoadSettingsINI, ReadsAFileAndNamesAnUnreadableOne) {
  testing::TempDir dir;
  auto path = dir.Write("ldap.ini", "[service_provider]\nservice.enable = true\nldap.server = h # x\n");
  auto whole = LoadSettingsINI(path.string(), INIComments::kWholeLine);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Find("service_provider")->Properties.at("ldap.server"), "h # x");
  auto eol = LoadSettingsINI(path.string(), INIComments::kEndOfLine);
  ASSERT_TRUE(eol);
  EXPECT_EQ(eol->Find("service_provider")->Properties.at("ldap.server"), "h");

  auto missing = LoadSettingsINI((dir / "none.ini").string(), INIComments::kWholeLine);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("none.ini"), std::string::npos) << missing.error().Message();

  auto bad = dir.Write("bad.ini", "[s]\nnonsense\n");
  auto r = LoadSettingsINI(bad.string(), INIComments::kWholeLine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidINI));
  EXPECT_EQ(r.error().Message(), bad.string() + ": line 2: neither a section, a key nor a comment: invalid ini format");
}

}  // namespace
}  // namespace tavrin::config
