// The example systemd unit under configs/: systemd accepts it, it restarts
// the server after a restore's status 2, and the environment file it reads
// is the one "set-env" writes when the commands run where the unit runs the
// server, so that a restart takes the variables set.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

fs::path UnitFile() { return testing::SourceDir() / "configs/vantrel-tavrind.service"; }

// The unit's settings of the [Service] section, by key (a key given twice
// keeps its last value, as systemd does for these).
std::map<std::string, std::string> ServiceSettings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const auto eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The unit with its program replaced by the built one (systemd checks that
// the program exists).
std::string WithBuiltProgram(std::string text) {
  const std::string installed = "/usr/local/bin/vantrel-tavrind";
  for (auto at = text.find(installed); at != std::string::npos; at = text.find(installed, at))
    text.replace(at, installed.size(), Program());
  return text;
}

TEST(ServiceUnit, SystemdAcceptsIt) {
  if (testing::FindProgram("systemd-analyze").empty()) GTEST_SKIP() << "no systemd-analyze on this machine";
  const std::string shipped = WithBuiltProgram(testing::ReadFile(UnitFile()));
  struct Case {
    std::string name;
    std::function<std::string(std::string)> change;
    bool accepted;
  };
  // A unit systemd would half ignore must not pass: its complaints about
  // the file are refusals, whatever the exit status says.
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string t) {
      if (auto at = t.find(from); at != std::string::npos) t.replace(at, from.size(), to);
      return t;
    };
  };
  const std::vector<Case> cases = {
      {"as shipped", [](std::string t) { return t; }, true},
      {"an unknown restart rule", replace("Restart=on-failure", "Restart=sometimes"), false},
      {"a program that is not there", replace(Program(), "/nonexistent/vantrel-tavrind"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto unit = dir.Write("vantrel-tavrind.service", c.change(shipped));
    auto r = testing::RunShell("systemd-analyze verify --man=no " + unit.string() + " 2>&1");
    const bool complained = r.output.find(unit.string()) != std::string::npos ||
                            r.output.find("vantrel-tavrind.service") != std::string::npos;
    EXPECT_EQ(r.exit_code == 0 && !complained, c.accepted) << r.output;
  }
}

TEST(ServiceUnit, RestartsAfterARestoreAndReadsTheFileSetEnvWrites) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  const auto unit = ServiceSettings(testing::ReadFile(UnitFile()));
  // Status 2 (a restore or a clone) always starts the server again.
  ASSERT_TRUE(unit.contains("RestartForceExitStatus"));
  EXPECT_THAT(unit.at("RestartForceExitStatus"), ::testing::ContainsRegex("(^| )2( |$)"));
  // ... and is no failure: no failed state, no start limit counted.
  ASSERT_TRUE(unit.contains("SuccessExitStatus"));
  EXPECT_THAT(unit.at("SuccessExitStatus"), ::testing::ContainsRegex("(^| )2( |$)"));
  // Confined to the state directory, which holds the data path.
  EXPECT_EQ(unit.at("ProtectSystem"), "strict");
  EXPECT_EQ(unit.at("ReadWritePaths"), unit.at("WorkingDirectory"));
  EXPECT_EQ(unit.at("ExecStart"), "/usr/local/bin/vantrel-tavrind service-process-exec");

  // The unit's directories under a root of the test's own.
  testing::TempDir root;
  ASSERT_TRUE(unit.contains("WorkingDirectory") && unit.contains("EnvironmentFile"));
  std::string env_file = unit.at("EnvironmentFile");
  if (env_file.starts_with("-")) env_file.erase(0, 1);
  const fs::path home = root.path() / unit.at("WorkingDirectory").substr(1);
  fs::create_directories(home);
  // The README's steps: the first-run files in the unit's directory, then a
  // command run there, as the unit runs the server (no -c: the program's
  // first place to look is its working directory).
  auto fr = testing::RunShell("cd " + home.string() + " && " + (testing::SourceDir() / "scripts/first-run").string() +
                              " 2>&1");
  ASSERT_EQ(fr.exit_code, 0) << fr.output;
  auto set = RunProgram({"set-env", "TAVRIN_LOG_LEVEL", "DEBUG"}, {}, home);
  ASSERT_EQ(set.status, 0) << set.err;
  const fs::path written = root.path() / env_file.substr(1);
  ASSERT_TRUE(fs::exists(written)) << written << " is not what set-env wrote:\n" << set.out;
  EXPECT_EQ(testing::ReadFile(written), "# managed by vantrel-tavrind - do no edit\nTAVRIN_LOG_LEVEL=DEBUG\n");

  auto listed = RunProgram({"list-env"}, {}, home);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("TAVRIN_LOG_LEVEL:  DEBUG"));

  // What the service manager hands the restarted server: the file's
  // assignments (set-env writes only values it reads unchanged) in its
  // environment. The server then runs at that level.
  std::vector<std::string> env;
  std::istringstream lines(testing::ReadFile(written));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') env.push_back(line);
  ASSERT_EQ(env, std::vector<std::string>{"TAVRIN_LOG_LEVEL=DEBUG"});
  const int port = testing::FreePort();
  const int link = testing::FreePort();
  const auto patch = root.Write("ports.json", util::Sprintf(R"({"bind-address": "127.0.0.1:%d",
      "messaging": {"http-options": {"bind-address": "127.0.0.1:%d"}}})",
                                                            port, link));
  env.push_back("TAVRIN_CONFIG_PATCH_FILE=" + patch.string());
  testing::ChildProcess p({.args = {Program(), "service-process-exec"}, .env = env, .cwd = home});
  ASSERT_TRUE(p.WaitForPort(port, 60s)) << p.Describe();
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  EXPECT_THAT(p.Stderr(), HasSubstr("Using TAVRIN_LOG_LEVEL: DEBUG"));
  EXPECT_THAT(p.Stderr(), HasSubstr("\"level\":\"DEBUG\""));
  EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("which this server was not given")));
  // The journal gets one log: every line a record with its JSON header, the
  // rule builder's included, and nothing on standard output.
  EXPECT_EQ(p.Stdout(), "");
  std::istringstream log(p.Stderr());
  for (std::string line; std::getline(log, line);)
    EXPECT_THAT(line, ::testing::StartsWith("{\"time\":\"")) << "not a record of the log";
  EXPECT_THAT(p.Stderr(), HasSubstr("creating update manager {"));

  // Started without what the file holds (a unit naming another file, or by
  // hand): the server says which variables it was not handed.
  testing::ChildProcess bare({.args = {Program(), "service-process-exec"},
                              .env = {"TAVRIN_CONFIG_PATCH_FILE=" + patch.string()},
                              .cwd = home});
  ASSERT_TRUE(bare.WaitForPort(port, 60s)) << bare.Describe();
  ::kill(bare.pid(), SIGTERM);
  EXPECT_EQ(bare.Wait(), 0) << bare.Describe();
  EXPECT_THAT(bare.Stderr(), HasSubstr("env/vantrel-tavrind sets TAVRIN_LOG_LEVEL, which this server was not given"));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
