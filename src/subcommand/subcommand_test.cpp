/*
 * Checks the command-line layer from the bottom up: the column aligner, the option reader, and
 * then Parse as a whole with a small set of commands. Output and error text go to separate string
 * streams, so text sent to the wrong one fails a case. The cases of Parse share one list of
 * definitions, and a command body there records what it was given in local variables. The checks
 * after that loop read those variables, so they depend on which rows reach the body.
 */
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
    // The inner scope ends the aligner's life before the stream is read. A column's width is known
    // only when its block ends, so text may still be held back until then, as in the row whose
    // last line has no newline.
    Aligner a(out, min_width, padding);
    a.Write(text);
  }
  return out.str();
}

// A column is as wide as its widest cell plus the padding, but not less than the minimum. In the
// second row the widest cell has 26 characters, so with padding 2 the next column starts at 28 and
// the minimum of 20 has no effect. In the third row the line without a tab splits the block: "ab"
// gets width 4, "abcdef" gets 6 + 1 = 7.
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

// Reading stops at the first word that is not an option. A lone "-" is such a word and stays in
// the rest, while "--" ends the options and is dropped. One dash or two mean the same. A text
// option takes the next word as its value even if that begins with a dash ("-weird"); a switch
// takes a value only after "=", so in "-a name" the name stays an argument.
TEST(FlagSet, ReadsOptionsUntilTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    // The values and the rest are compared for the outcome Ok alone; the other rows just fill them
    // with the defaults.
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
    std::ostringstream out, err;
    FlagSet fs("cmd");
    // The pointers show the default until Parse stores a value, so they are read after Parse and
    // while the set still lives.
    bool* a = fs.Bool("a", false, "switch");
    std::string* s = fs.String("c", "def", "text");
    fs.SetOutput(&out);
    fs.SetErrorOutput(&err);
    fs.SetUsage([](std::ostream& o) { o << "USAGE\n"; });
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(fs.Parse(c.args), c.outcome) << label;
    switch (c.outcome) {
      case FlagSet::Outcome::Ok:
        EXPECT_EQ(*a, c.a) << label;
        EXPECT_EQ(*s, c.c) << label;
        EXPECT_EQ(fs.Args(), c.rest) << label;
        EXPECT_EQ(fs.BoolValue("a"), c.a) << label;
        // Asking for a text option as a switch gives false, whatever text it holds.
        EXPECT_FALSE(fs.BoolValue("c")) << label;
        EXPECT_EQ(out.str() + err.str(), "") << label;
        break;
      // Asked-for usage is the output; a bad option's reason and the usage
      // are errors, and nothing reaches the output.
      case FlagSet::Outcome::Help:
        EXPECT_THAT(out.str(), HasSubstr(c.output)) << label;
        EXPECT_EQ(err.str(), "") << label;
        break;
      case FlagSet::Outcome::Error:
        EXPECT_THAT(err.str(), HasSubstr(c.output)) << label;
        EXPECT_THAT(err.str(), HasSubstr("USAGE")) << label;
        EXPECT_EQ(out.str(), "") << label;
        break;
    }
  }
}

// The list is in byte order, not in the order of definition: capitals come first, so P stands
// before c and p comes last. A switch of one letter has its text on the same line, the others on
// the next. The word in backquotes names the option's value and loses its quotes; without one,
// "string" is shown. Defaults of false and of empty text are left out.
TEST(FlagSet, OptionListInNameOrderWithDefaults) {
  std::ostringstream out;
  FlagSet fs("x");
  fs.Bool("p", false, "ask for a password");
  fs.Bool("P", false, "ask for a hash");
  fs.Bool("fips", true, "Deprecated flag.");
  fs.String("c", "vantrel-tavrind.conf", "`PATH` to configuration file");
  fs.String("name", "", "a name");
  fs.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -P\task for a hash\n"
            "  -c PATH\n    \tPATH to configuration file (default \"vantrel-tavrind.conf\")\n"
            "  -fips\n    \tDeprecated flag. (default true)\n"
            "  -name string\n    \ta name\n"
            "  -p\task for a password\n");
  // The text starts with a space, so it can be joined directly to a command name in the usage
  // line.
  EXPECT_EQ(fs.Synopsis(), " [-P] [-c PATH] [-fips] [-name string] [-p]");
}

// The paths of Parse that return (the exits are tested through the program).
TEST(Parse, ReturnsTheCommandsOutcome) {
  std::vector<std::string> seen_args;
  std::string seen_path;
  bool seen_flag = false;
  // The three commands differ in what they leave out: "quiet" has neither description nor set-up
  // function and returns a failure, "unlisted" has a description but is hidden.
  std::vector<CommandDef> defs = {
      {"one",
       "First command",
       {{"name", "the name"}},
       [&](const std::string&, FlagSet& f) { f.Bool("a", false, "admin"); },
       [&](const std::string&, FlagSet& f, const std::string& path, const std::vector<std::string>& args) {
         seen_args = args;
         seen_path = path;
         (void)f;
         // Records that the body ran, not the value of -a.
         seen_flag = true;
         return util::Ok();
       }},
      {"quiet",
       "",
       {},
       nullptr,
       [](const std::string&, FlagSet&, const std::string&, const std::vector<std::string>&) {
         return util::Status(util::Fail("body failed"));
       }},
      {"unlisted",
       "Described but not listed",
       {},
       nullptr,
       [](const std::string&, FlagSet&, const std::string&, const std::vector<std::string>&) { return util::Ok(); },
       true},
  };
  // Command stands for a failure the body itself returned, which must match neither sentinel.
  enum class Kind { Ok, Usage, BadOption, Command };
  struct Case {
    std::vector<std::string> argv;
    Kind kind;
    std::string error;  // the message, when not Ok
    std::string out;    // substring of the output ("" : the output is empty)
    std::string err;    // substring of the error output ("" : it is empty)
  };
  // Options before the command name belong to the global set, those after it to the command's own:
  // "-c=my.conf one" sets the path, "one -c" is an unknown option. The count error quotes the
  // words after the name as typed, options included, so "-a, n, extra" is shown although two
  // parameters were counted against one defined.
  const Case cases[] = {
      {{"prog"}, Kind::Usage, "No command given", "", "Usage: prog [-c PATH] <command> [<args>]"},
      {{"prog", "nope"},
       Kind::Usage,
       "Invalid command given: nope",
       "",
       "Available commands:\n  one               First command\n\n"},
      {{"prog", "help"}, Kind::Ok, "", "See prog help <command> for command specific information.\n\n", ""},
      {{"prog", "-h"}, Kind::Ok, "", "Available commands:", ""},
      {{"prog", "help", "one"}, Kind::Ok, "", "Usage: prog [-c PATH] one [-a] <name>\n\nFirst command\n", ""},
      {{"prog", "help", "quiet"}, Kind::Ok, "", "Usage: prog [-c PATH] quiet\n\n\n\n", ""},
      {{"prog", "help", "unlisted"}, Kind::Ok, "", "Usage: prog [-c PATH] unlisted\n\nDescribed but not listed\n", ""},
      {{"prog", "help", "x"}, Kind::Usage, "Invalid command given: x", "", "Available commands:"},
      {{"prog", "help", "a", "b"}, Kind::Usage, "Too many arguments, expected single command", "", "Available commands:"},
      {{"prog", "one"}, Kind::Usage, "Incorrect number of parameters: ", "", "Parameters:\n  name              the name\n"},
      {{"prog", "one", "-a", "n", "extra"}, Kind::Usage, "Incorrect number of parameters: -a, n, extra", "", "Usage: prog"},
      {{"prog", "one", "n", "-a"}, Kind::Usage, "Incorrect number of parameters: n, -a", "", "Usage: prog"},
      {{"prog", "one", "-c", "x", "n"}, Kind::BadOption, "bad command option", "", "flag provided but not defined: -c\n"},
      {{"prog", "one", "-a=maybe", "n"}, Kind::BadOption, "bad command option", "", "invalid boolean value \"maybe\" for -a"},
      {{"prog", "-z", "one", "n"}, Kind::BadOption, "bad command option", "", "flag provided but not defined: -z\n"},
      {{"prog", "one", "-h"}, Kind::Ok, "", "Usage: prog [-c PATH] one [-a] <name>\n", ""},
      {{"prog", "quiet"}, Kind::Command, "body failed", "", ""},
      {{"prog", "unlisted"}, Kind::Ok, "", "", ""},
      {{"prog", "-c=my.conf", "one", "n"}, Kind::Ok, "", "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    const std::string label = ::testing::PrintToString(c.argv);
    auto st = Parse(out, err, defs, c.argv);
    if (c.kind == Kind::Ok) {
      EXPECT_TRUE(st) << label << ": " << st.error().Message();
    } else {
      // ASSERT leaves the test here, because the checks below read an error that a success does
      // not have.
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().Message(), c.error) << label;
      // The caller tells a command line that cannot run from a command
      // that failed by these two alone.
      EXPECT_EQ(st.error().Is(ErrUsage), c.kind == Kind::Usage) << label;
      EXPECT_EQ(st.error().Is(ErrBadOption), c.kind == Kind::BadOption) << label;
    }
    // An empty text is a substring of anything, so an empty expectation is compared exactly;
    // otherwise stray output would pass unseen.
    if (c.out.empty()) EXPECT_EQ(out.str(), "") << label;
    else EXPECT_THAT(out.str(), HasSubstr(c.out)) << label << "\n" << out.str();
    if (c.err.empty()) EXPECT_EQ(err.str(), "") << label;
    else EXPECT_THAT(err.str(), HasSubstr(c.err)) << label << "\n" << err.str();
  }
  // Just the last row runs the body of "one"; the earlier rows naming it stop at help, a bad
  // option or a wrong count. A row added later that runs it would change these values.
  EXPECT_EQ(seen_path, "my.conf");
  EXPECT_EQ(seen_args, std::vector<std::string>{"n"});
  EXPECT_TRUE(seen_flag);
  // Commands without a description or marked hidden are left out of the list.
  std::ostringstream out, err;
  (void)Parse(out, err, defs, {"prog", "help"});
  // The whole output is searched, so no listed name or description may contain these two words.
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("quiet")));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("unlisted")));
}

}  // namespace
}  // namespace tavrin::subcommand
