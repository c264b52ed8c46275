#include "subcommand/subcommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "subcommand/aligner.h"

namespace tavrin::subcommand {
namespace {

using ::testing::HasSubstr;

std::string Align(std::string_view text, size_t min_width, size_t padding) {
  std::ostringstream out;
  {
    Aligner a(out, min_width, padding);
    a.Write(text);
  }
  return out.str();
}

TEST(Aligner, PadsColumnsOverConsecutiveLines) {
  struct Case {
    const char* name;
    const char* in;
    size_t min_width, padding;
    const char* want;
  };
  const Case cases[] = {
      {"minimum width", "  a\tone\n  bb\ttwo\n", 20, 2, "  a                 one\n  bb                two\n"},
      {"widest cell plus padding", "  a-very-long-command-name\tx\n  b\ty\n", 20, 2,
       "  a-very-long-command-name  x\n  b                         y\n"},
      {"a line without a tab ends the block", "ab\tx\nplain\nabcdef\ty\n", 4, 1, "ab  x\nplain\nabcdef y\n"},
      {"two columns, the last text unchanged", "\tID:\t1234\n\tPassword:\tsecret\n", 4, 1,
       "    ID:       1234\n    Password: secret\n"},
      {"no tabs", "line one\n\nline two\n", 20, 2, "line one\n\nline two\n"},
      {"unfinished line written at flush", "a\tb\nend", 4, 1, "a   b\nend"},
  };
  for (const auto& c : cases) EXPECT_EQ(Align(c.in, c.min_width, c.padding), c.want) << c.name;
}

TEST(FlagSet, ReadsOptionsUntilTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool a;
    std::string c;
    std::vector<std::string> rest;
    std::string output;  // substring expected in the output
  };
  const Case cases[] = {
      {{"-a", "name"}, FlagSet::Outcome::Ok, true, "def", {"name"}, ""},
      {{"--a=false", "x"}, FlagSet::Outcome::Ok, false, "def", {"x"}, ""},
      {{"-a=T"}, FlagSet::Outcome::Ok, true, "def", {}, ""},
      {{"-c=p.conf", "x"}, FlagSet::Outcome::Ok, false, "p.conf", {"x"}, ""},
      {{"--c", "-weird", "x"}, FlagSet::Outcome::Ok, false, "-weird", {"x"}, ""},
      {{"x", "-a"}, FlagSet::Outcome::Ok, false, "def", {"x", "-a"}, ""},
      {{"-", "-a"}, FlagSet::Outcome::Ok, false, "def", {"-", "-a"}, ""},
      {{"--", "-a"}, FlagSet::Outcome::Ok, false, "def", {"-a"}, ""},
      {{"-z"}, FlagSet::Outcome::Error, false, "def", {}, "flag provided but not defined: -z\n"},
      {{"-c"}, FlagSet::Outcome::Error, false, "def", {}, "flag needs an argument: -c\n"},
      {{"-a=yes"}, FlagSet::Outcome::Error, false, "def", {}, "invalid boolean value \"yes\" for -a: parse error\n"},
      {{"---a"}, FlagSet::Outcome::Error, false, "def", {}, "bad flag syntax: ---a\n"},
      {{"-=a"}, FlagSet::Outcome::Error, false, "def", {}, "bad flag syntax: -=a\n"},
      {{"-h"}, FlagSet::Outcome::Help, false, "def", {}, "USAGE"},
      {{"--help"}, FlagSet::Outcome::Help, false, "def", {}, "USAGE"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("cmd");
    bool* a = fs.Bool("a", false, "switch");
    std::string* s = fs.String("c", "def", "text");
    fs.SetOutput(&out);
    fs.SetUsage([&] { out << "USAGE\n"; });
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(fs.Parse(c.args), c.outcome) << label;
    if (c.outcome == FlagSet::Outcome::Ok) {
      EXPECT_EQ(*a, c.a) << label;
      EXPECT_EQ(*s, c.c) << label;
      EXPECT_EQ(fs.Args(), c.rest) << label;
      EXPECT_EQ(fs.BoolValue("a"), c.a) << label;
      EXPECT_FALSE(fs.BoolValue("c")) << label;
      EXPECT_EQ(out.str(), "") << label;
    } else {
      EXPECT_THAT(out.str(), HasSubstr(c.output)) << label;
      if (c.outcome == FlagSet::Outcome::Error) {
        EXPECT_THAT(out.str(), HasSubstr("USAGE")) << label;
      }
    }
  }
}

TEST(FlagSet, OptionListInNameOrderWithDefaults) {
  std::ostringstream out;
  FlagSet fs("x");
  fs.Bool("p", false, "ask for a password");
  fs.Bool("P", false, "ask for a hash");
  fs.Bool("fips", true, "Deprecated flag.");
  fs.String("c", "vantrel-tavrind.conf", "`PATH` to configuration file");
  fs.String("name", "", "a name");
  fs.SetOutput(&out);
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -P\task for a hash\n"
            "  -c PATH\n    \tPATH to configuration file (default \"vantrel-tavrind.conf\")\n"
            "  -fips\n    \tDeprecated flag. (default true)\n"
            "  -name string\n    \ta name\n"
            "  -p\task for a password\n");
  EXPECT_EQ(fs.Synopsis(), " [-P] [-c PATH] [-fips] [-name string] [-p]");
}

// The paths of Parse that return (the exits are tested through the program).
TEST(Parse, ReturnsTheCommandsOutcome) {
  std::vector<std::string> seen_args;
  std::string seen_path;
  bool seen_flag = false;
  std::vector<CommandDef> defs = {
      {"one",
       "First command",
       {{"name", "the name"}},
       [&](const std::string&, FlagSet& f) { f.Bool("a", false, "admin"); },
       [&](const std::string&, FlagSet& f, const std::string& path, const std::vector<std::string>& args) {
         seen_args = args;
         seen_path = path;
         (void)f;
         seen_flag = true;
         return util::Ok();
       }},
      {"hidden",
       "",
       {},
       nullptr,
       [](const std::string&, FlagSet&, const std::string&, const std::vector<std::string>&) {
         return util::Status(util::Fail("body failed"));
       }},
  };
  struct Case {
    std::vector<std::string> argv;
    std::string error;   // empty: success
    std::string output;  // substring of the output
  };
  const Case cases[] = {
      {{"prog"}, "No command given", "Usage: prog [-c PATH] <command> [<args>]"},
      {{"prog", "nope"}, "Invalid command given: nope", "Available commands:\n  one               First command\n"},
      {{"prog", "help"}, "", "See prog help <command> for command specific information.\n\n"},
      {{"prog", "help", "one"}, "", "Usage: prog [-c PATH] one [-a] <name>\n\nFirst command\n"},
      {{"prog", "help", "hidden"}, "", "Usage: prog [-c PATH] hidden\n\n\n\n"},
      {{"prog", "help", "x"}, "Invalid command given: x", "Available commands:"},
      {{"prog", "help", "a", "b"}, "Too many arguments, expected single command", "Available commands:"},
      {{"prog", "one"}, "Incorrect number of parameters: ", "Parameters:\n  name              the name\n"},
      {{"prog", "one", "-a", "n", "extra"}, "Incorrect number of parameters: -a, n, extra", "Usage: prog"},
      {{"prog", "one", "n", "-a"}, "Incorrect number of parameters: n, -a", "Usage: prog"},
      {{"prog", "one", "-c", "x", "n"}, "bad command option", "flag provided but not defined: -c\n"},
      {{"prog", "one", "-a=maybe", "n"}, "bad command option", "invalid boolean value \"maybe\" for -a"},
      {{"prog", "one", "-h"}, "", "Usage: prog [-c PATH] one [-a] <name>\n"},
      {{"prog", "hidden"}, "body failed", ""},
      {{"prog", "-c=my.conf", "one", "n"}, "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const std::string label = ::testing::PrintToString(c.argv);
    auto st = Parse(out, defs, c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << label << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().Message(), c.error) << label;
    }
    EXPECT_THAT(out.str(), HasSubstr(c.output)) << label << "\n" << out.str();
  }
  EXPECT_EQ(seen_path, "my.conf");
  EXPECT_EQ(seen_args, std::vector<std::string>{"n"});
  EXPECT_TRUE(seen_flag);
  // The hidden command is left out of the list.
  std::ostringstream out;
  (void)Parse(out, defs, {"prog", "help"});
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("hidden")));
}

}  // namespace
}  // namespace tavrin::subcommand
