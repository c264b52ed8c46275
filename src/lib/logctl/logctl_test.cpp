#include "lib/logctl/logctl.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace tavrin::logctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// When the test program is started with TAVRIN_LOGCTL_REPORT=1 it prints the
// masks and the logger level that its own start-up produced and exits before
// running any test. The parent tests below start it that way with the logging
// variables of each case.
class ReportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* r = std::getenv("TAVRIN_LOGCTL_REPORT");
    if (r == nullptr || std::string_view(r) != "1") return;
    std::printf("REPORT %llx %llx %llx %llx %llx level=%s\n",
                static_cast<unsigned long long>(CurrentMask(Lvl::DEV).value()),
                static_cast<unsigned long long>(CurrentMask(Lvl::DEBUG).value()),
                static_cast<unsigned long long>(CurrentMask(Lvl::INFO).value()),
                static_cast<unsigned long long>(CurrentMask(Lvl::WARN).value()),
                static_cast<unsigned long long>(CurrentMask(Lvl::ERROR).value()),
                std::string(logctl::LevelName(logctl::GetLevel())).c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
};
[[maybe_unused]] auto* const kReport = ::testing::AddGlobalTestEnvironment(new ReportEnvironment);

// Runs this test program with exactly `vars` as logging environment and
// returns its standard output.
std::string RunChild(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("VANTREL_TAVRIN_LOG") || kv.starts_with("TAVRIN_LOGCTL_REPORT=")) continue;
    env_text.emplace_back(kv);
  }
  env_text.emplace_back("TAVRIN_LOGCTL_REPORT=1");
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return out;
}

std::string ReportLine(const std::string& out) {
  auto pos = out.find("REPORT ");
  if (pos == std::string::npos) return "no report in: " + out;
  return out.substr(pos + 7, out.find('\n', pos) - pos - 7);
}

TEST(StartUp, MasksFromTheProcessEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string report;  // DEV DEBUG INFO WARN ERROR masks, logger level
  };
  const Case cases[] = {
      {"no variables", {}, "0 0 7fe3f39c 7fffffde 7fffffde level=INFO"},
      {"empty values count as unset",
       {{"VANTREL_TAVRIN_LOG_MASK", ""}, {"VANTREL_TAVRIN_LOG_MASK_DEBUG", ""}},
       "0 0 7fe3f39c 7fffffde 7fffffde level=INFO"},
      // SensorDB is bit 17, Messaging bit 20: on from DEBUG upwards, so INFO
      // also gets Messaging, which its default leaves out.
      {"debug names",
       {{"VANTREL_TAVRIN_LOG_MASK_DEBUG", "SensorDB; messaging"}},
       "0 120000 7ff3f39c 7fffffde 7fffffde level=DEBUG"},
      {"dev all", {{"VANTREL_TAVRIN_LOG_MASK_DEV", "ALL"}}, "7ffffffe 7ffffffe 7ffffffe 7ffffffe 7ffffffe level=DEBUG"},
      // The INFO default is not added when the key is set; WARN then has its
      // default only, and the first non-empty level is WARN.
      {"info none", {{"VANTREL_TAVRIN_LOG_MASK_INFO", "!ALL"}}, "0 0 0 7fffffde 7fffffde level=WARN"},
      {"global mask is inherited by every level",
       {{"VANTREL_TAVRIN_LOG_MASK", "32"}},
       "20 20 7fe3f3bc 7ffffffe 7ffffffe level=DEBUG"},
      {"malformed global mask is dropped",
       {{"VANTREL_TAVRIN_LOG_MASK", "0b102"}},
       "0 0 7fe3f39c 7fffffde 7fffffde level=INFO"},
      // A malformed level key drops that key and the level's default.
      {"malformed level key", {{"VANTREL_TAVRIN_LOG_MASK_INFO", "0b2"}}, "0 0 0 7fffffde 7fffffde level=WARN"},
      {"error only",
       {{"VANTREL_TAVRIN_LOG_MASK_INFO", "!all"},
        {"VANTREL_TAVRIN_LOG_MASK_WARN", "0"},
        {"VANTREL_TAVRIN_LOG_MASK_ERROR", "Files"}},
       "0 0 0 0 10 level=ERROR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportLine(RunChild(c.vars)), c.report) << c.name;
  }
}

TEST(StartUp, TraceOnlyWithInitSwitch) {
  std::string quiet = RunChild({{"VANTREL_TAVRIN_LOG_MASK_DEBUG", "Locks"}});
  EXPECT_THAT(quiet, Not(HasSubstr("Loading log key")));
  std::string loud = RunChild({{"VANTREL_TAVRIN_LOG_MASK_DEBUG", "Locks"}, {"VANTREL_TAVRIN_LOG_INIT", "1"}});
  EXPECT_THAT(loud, HasSubstr("Loading log key VANTREL_TAVRIN_LOG_MASK_DEV\n"));
  EXPECT_THAT(loud, HasSubstr("Loading log key VANTREL_TAVRIN_LOG_MASK_ERROR\n"));
  EXPECT_THAT(loud, HasSubstr("Adding 0x               2 (Locks)\n"));
  EXPECT_THAT(loud,
              HasSubstr("Log level DEBUG\n  Includes: 0x               2 (Locks)\n  Excludes: 0x        7FFFFFFC ("));
  EXPECT_EQ(ReportLine(loud), "0 2 7fe3f39e 7fffffde 7fffffde level=DEBUG");
}

// In-process re-runs of the start-up with a given environment; the masks and
// the logger level are put back afterwards.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) saved_[i] = detail::masks[i];
    level_ = logctl::GetLevel();
  }
  void TearDown() override {
    for (int i = 0; i < 5; ++i) detail::masks[i] = saved_[i];
    logctl::SetLevel(level_);
    logctl::ResetSink();
  }
  // Runs the start-up and returns what it printed.
  std::string Init(std::map<std::string, std::string> vars) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    InitFromEnvironment(
        [&](const std::string& k) -> std::optional<std::string> {
          auto it = vars.find(k);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
  }
  uint64_t saved_[5];
  logctl::Level level_;
};

TEST_F(InitTest, MessagesForBadVariables) {
  std::string out =
      Init({{"VANTREL_TAVRIN_LOG_MASK", "0b12"}, {"VANTREL_TAVRIN_LOG_MASK_WARN", "99999999999999999999"}});
  EXPECT_THAT(out, HasSubstr("Failed to initialize logging from VANTREL_TAVRIN_LOG_MASK: strconv.ParseUint: "
                             "parsing \"0b12\": invalid syntax"));
  EXPECT_THAT(out, HasSubstr("Failed to initialize logging from VANTREL_TAVRIN_LOG_MASK_WARN: strconv.ParseUint: "
                             "parsing \"99999999999999999999\": value out of range"));
  // WARN kept what INFO had; ERROR adds its default on top.
  EXPECT_EQ(CurrentMask(Lvl::WARN), Mask(0x7FE3F39C));
  EXPECT_EQ(CurrentMask(Lvl::ERROR), Mask(0x7FFFFFDE));
}

TEST_F(InitTest, LoggerLevelLeftAloneWhenEveryMaskIsEmpty) {
  logctl::SetLevel(logctl::Level::ERROR);
  Init({{"VANTREL_TAVRIN_LOG_MASK_INFO", "!all"},
        {"VANTREL_TAVRIN_LOG_MASK_WARN", "nothing"},
        {"VANTREL_TAVRIN_LOG_MASK_ERROR", "0"}});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(CurrentMask(static_cast<Lvl>(i)).Empty()) << i;
  EXPECT_EQ(logctl::GetLevel(), logctl::Level::ERROR);
}

TEST_F(InitTest, TraceOfTheStartUp) {
  std::string out = Init({{"VANTREL_TAVRIN_LOG_INIT", "1"},
                          {"VANTREL_TAVRIN_LOG_MASK", "0x20"},
                          {"VANTREL_TAVRIN_LOG_MASK_DEV", "memory"}});
  EXPECT_THAT(out, HasSubstr("lookup VANTREL_TAVRIN_LOG_MASK ok...\n"));
  EXPECT_THAT(out, HasSubstr("Parsing string as int '0x20' results in 20. err: <nil>\n"));
  EXPECT_THAT(out, HasSubstr("ALL logs enabled. 0x               0 <none>\n"));
  EXPECT_THAT(out, HasSubstr("level DEV set to 0x              24 (Memory;CreatedExceptions) (inherited: "));
  // VANTREL_TAVRIN_LOG_INIT must be exactly "1".
  EXPECT_EQ(Init({{"VANTREL_TAVRIN_LOG_INIT", "true"}, {"VANTREL_TAVRIN_LOG_MASK", "0x20"}}), "");
}

TEST(ParseFlags, Texts) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {"32", 0x20},    // a number is the mask itself
      {"0x20", 0x20},  // hex digits 0-9 only
      {"0b101", 0x5},
      {"040", 0x20},  // leading zero: octal
      {"0", 0},
      {" locks ; ;\tmemory\n", 0x6},  // blanks and empty pieces
      {"LOCKS;Locks;lOcKs", 0x2},
      {"ALL;!Locks", 0x7FFFFFFC},
      {"!Locks;ALL", 0x7FFFFFFE},
      {"ALL; ! locks", 0x7FFFFFFC},  // trimmed again after "!"
      {"Parsing;EchoMiddlewareAndRouting", 0x60000000},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto m = ParseFlags(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->value(), c.want) << c.text;
  }
}

TEST(ParseFlags, Failures) {
  for (const char* bad : {"0b12", "09", "18446744073709551616"}) EXPECT_FALSE(ParseFlags(bad).has_value()) << bad;

  // Hex letters are not a number: the text is read as a name and skipped.
  ::testing::internal::CaptureStdout();
  auto m = ParseFlags("0x1F");
  auto n = ParseFlags("Sensrodb");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(m->Empty());
  EXPECT_TRUE(n->Empty());
  EXPECT_EQ(out, "Failed to parse log flag def for 0X1F\nFailed to parse log flag def for SENSRODB\n");
}

TEST(Mask, Operations) {
  Mask a(0b0110), b(0b1100);
  EXPECT_EQ(a.Union(b), Mask(0b1110));
  EXPECT_EQ(a.Intersect(b), Mask(0b0100));
  EXPECT_EQ(a.Remove(b), Mask(0b0010));
  EXPECT_EQ(Mask(0x1).Invert(), kAllFlags);  // bit 0 selects nothing
  EXPECT_EQ(Mask(0xFFFF'FFFF'0000'0000).Invert(), kAllFlags);
  EXPECT_EQ(kAllFlags.Invert(), Mask());

  Mask m;
  m.SetOn(SensorDB);
  m.SetOn(SubSystem(64));  // no bit: no change
  EXPECT_EQ(m, Mask(1u << 17));
  EXPECT_TRUE(m.On(SensorDB));
  EXPECT_FALSE(m.On(SubSystem(64)));
  m.SetOff(SensorDB);
  EXPECT_TRUE(m.Empty());
}

TEST(Mask, String) {
  EXPECT_EQ(Mask().String(), "0x               0 <none>");
  EXPECT_EQ(Mask(0x6).String(), "0x               6 (Locks;Memory)");
  // Bits outside 1 to 30 show only in the number.
  EXPECT_EQ(Mask(0x8000000000000001).String(), "0x8000000000000001 <none>");
  EXPECT_EQ(Mask(0xC0000000).String(), "0x        C0000000 (Parsing)");
}

TEST(Names, LevelsAndSubsystems) {
  EXPECT_EQ(LvlString(Lvl::Invalid), "lvlInvalid");
  EXPECT_EQ(LvlString(Lvl::WARN), "WARN");
  EXPECT_EQ(LvlString(Lvl::TotalCount), "lvlTotalCount");
  EXPECT_EQ(LvlString(static_cast<Lvl>(9)), "Lvl(9)");
  EXPECT_EQ(util::Sprintf("%v", Lvl::DEV), "DEV");
  EXPECT_EQ(SubSystem(0).String(), "Invalid");
  EXPECT_EQ(Parsing.String(), "Parsing");
  EXPECT_EQ(SubSystem(31).String(), "totalSubSystemCount");
  EXPECT_EQ(SubSystem(32).String(), "SubSystem(32)");
}

// Logging through subsystems at the default masks with a captured sink.
class SubSystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) saved_[i] = detail::masks[i];
    level_ = logctl::GetLevel();
    header_ = logctl::Header();
    logctl::SetHeader("${level}");
    logctl::SetSink([](std::string_view line, void* u) { *static_cast<std::string*>(u) += line; }, &got_);
  }
  void TearDown() override {
    for (int i = 0; i < 5; ++i) detail::masks[i] = saved_[i];
    logctl::SetLevel(level_);
    logctl::SetHeader(header_);
    logctl::ResetSink();
  }
  void SetMasks(std::initializer_list<uint64_t> m) {
    int i = 0;
    for (uint64_t v : m) detail::masks[i++] = v;
  }
  uint64_t saved_[5];
  logctl::Level level_;
  std::string header_;
  std::string got_;
};

// Text from outside cannot forge a second line or reach the terminal.
TEST_F(SubSystemLogTest, ControlCharactersAreEscaped) {
  logctl::SetLevel(logctl::Level::INFO);
  struct Case {
    std::string user, line;
  };
  const Case cases[] = {
      {"bob\n{\"level\":\"ERROR\"} forged", R"(INFO login of "bob\n{"level":"ERROR"} forged" failed)"},
      {"cr\rover", R"(INFO login of "cr\rover" failed)"},
      {"\x1b[2Jclear", R"(INFO login of "\x1b[2Jclear" failed)"},
      {std::string("nul\0\x7f", 5), R"(INFO login of "nul\x00\x7f" failed)"},
      {"tab\tkept", "INFO login of \"tab\tkept\" failed"},
  };
  for (const auto& c : cases) {
    got_.clear();
    logctl::Infof("login of \"%s\" failed", c.user);
    EXPECT_EQ(got_, c.line + "\n");
  }
  got_.clear();
  logctl::Infof("one trailing line break is the line's own\n");
  EXPECT_EQ(got_, "INFO one trailing line break is the line's own\n");
}

TEST_F(SubSystemLogTest, DefaultsPrintNothing) {
  SetMasks({0, 0, 0x7FE3F39C, 0x7FFFFFDE, 0x7FFFFFDE});
  logctl::SetLevel(logctl::Level::INFO);
  SensorDB.Devf("a");
  SensorDB.Debugf("b");
  SensorDB.Infof("c");  // on in INFO, but Infof is gated by DEBUG
  SensorDB.Warnf("d");  // on in WARN, but the logger is at INFO
  SensorDB.Errorf("e");
  EXPECT_EQ(got_, "");
  EXPECT_TRUE(SensorDB.InfoOn());
  EXPECT_FALSE(Locks.InfoOn());
}

TEST_F(SubSystemLogTest, GatingMasksAtDebugLevel) {
  SetMasks({0, 0, 0x7FE3F39C, 0x7FFFFFDE, 0x7FFFFFDE});
  logctl::SetLevel(logctl::Level::DEBUG);
  SensorDB.Infof("info");  // INFO mask only: nothing
  SensorDB.Warnf("warn %v", 1);
  CreatedExceptions.Errorf("not in ERROR");
  EXPECT_EQ(got_, "DEBUG warn 1\n");

  got_.clear();
  Messaging.SetDebugOn(true);
  Messaging.Infof("via debug mask");
  Messaging.Debugf("debug");
  Messaging.Devf("dev is off");
  EXPECT_EQ(got_, "DEBUG via debug mask\nDEBUG debug\n");
  Messaging.SetDebugOn(false);
  EXPECT_FALSE(Messaging.DebugOn());

  Locks.SetAllOn();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(CurrentMask(static_cast<Lvl>(i)).On(Locks)) << i;
  EXPECT_TRUE(Locks.On());
  SubSystem(64).SetAllOn();  // no bit: never on
  EXPECT_FALSE(SubSystem(64).DevOn());
}

TEST_F(SubSystemLogTest, Gorm2WriterGoesToSubsystemDebug) {
  SetMasks({0, 0, 0, 0, 0});
  logctl::SetLevel(logctl::Level::DEBUG);
  Gorm2LoggerDebugWriter<> w{AdminDB};
  w.Printf("query %v rows=%d", "SELECT 1", 3);
  EXPECT_EQ(got_, "");
  AdminDB.SetDebugOn(true);
  w.Printf("query %v rows=%d", "SELECT 1", 3);
  EXPECT_EQ(got_, "DEBUG query SELECT 1 rows=3\n");
}

}  // namespace
}  // namespace tavrin::logctl
