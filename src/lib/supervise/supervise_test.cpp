/*
 * Runs the supervisor against real /bin/sh children and checks restart, output capture, failed
 * first starts and stopping. The shell script and the supervisor's callbacks meet in a temporary
 * directory: the script creates a file there once it is up, and the readiness callback looks for
 * that file and removes it. Callbacks run on another thread than the test body, so the counters
 * they share are atomic, and effects that arrive later are awaited with a bound.
 */
#include "lib/supervise/supervise.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::supervise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Signal 0 delivers nothing and only asks whether the pid exists. An unreaped zombie still exists,
// so false also shows that the child was waited for.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A shell child that says which start it is, marks itself ready with a file
// named after its pid and then waits.
struct ShellChild {
  testing::TempDir dir;
  std::atomic<int> starts{0};

  // In the script `$$` is the shell's pid, and `exec` lets sleep take over that same pid, so a
  // signal sent to the child hits the sleeping process itself and leaves no orphan behind.
  Options Make(std::string script = "echo start $1; touch ready.$$; exec sleep 300") {
    Options o;
    o.name = "child";
    o.cwd = dir.path();
    o.command = [this, script] {
      // After `-c script`, "sh" becomes `$0` and the start number `$1`; the counter goes up each
      // time a command line is asked for, so it counts attempts, including those that never become
      // ready.
      return std::vector<std::string>{"/bin/sh", "-c", script, "sh", std::to_string(++starts)};
    };
    o.restart_delay = 10ms;
    o.stop_grace = 2s;
    o.ready_timeout = 20s;
    o.on_ready = [this](pid_t p) { current_pid = p; };
    o.ready = [this](pid_t) -> util::Status {
      for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("ready.")) {
          // Removed so that a later start has to create its own file; a leftover would make the
          // restarted child look ready at once. Returning right away also avoids stepping the
          // iterator after the change.
          fs::remove(e.path());
          return util::Ok();
        }
      return util::Fail("no ready file");
    };
    return o;
  }
  std::atomic<pid_t> current_pid{-1};
};

TEST(Supervisor, StartsRestartsAfterDeathAndStops) {
  ShellChild c;
  testing::LogCapture logs(logctl::Level::INFO);
  auto sup = Supervisor::Start(c.Make());
  ASSERT_TRUE(sup) << sup.error().Message();
  pid_t first = (*sup)->pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ((*sup)->ready_count(), 1);
  EXPECT_TRUE(logs.WaitFor("child: start 1", 1));

  ::kill(first, SIGKILL);
  // The restart happens on the supervising thread, so the second ready start is awaited before its
  // pid is read.
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return (*sup)->ready_count() == 2; })) << (*sup)->OutputTail();
  pid_t second = (*sup)->pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(logs.WaitFor("child exited (signal 9); starting it again", 1));
  EXPECT_TRUE(logs.WaitFor("child: start 2", 1));
  EXPECT_EQ(c.current_pid.load(), second);

  (*sup)->Stop();
  EXPECT_FALSE(Alive(second));
  EXPECT_EQ((*sup)->pid(), -1);
  EXPECT_EQ(c.starts.load(), 2);  // no start after Stop
}

TEST(Supervisor, OutputIsKeptButNotLoggedWhenLoggingIsOff) {
  ShellChild c;
  testing::LogCapture logs(logctl::Level::DEBUG);
  auto o = c.Make("echo quiet-line; touch ready.$$; exec sleep 300");
  o.log_output = false;
  auto sup = Supervisor::Start(std::move(o));
  ASSERT_TRUE(sup) << sup.error().Message();
  ASSERT_TRUE(
      tavrin::testing::Eventually([&] { return (*sup)->OutputTail().find("quiet-line") != std::string::npos; }));
  EXPECT_TRUE(logs.Matching("quiet-line").empty());
}

TEST(Supervisor, FirstStartFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::string want;
  } cases[] = {
      {"ends before ready", "echo broken config >&2; exit 3", 20s, "ended before it was ready (exit status 3)"},
      {"never ready", "echo waiting; exec sleep 300", 300ms, "was not ready within 300ms: no ready file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ShellChild c;
    auto o = c.Make(tc.script);
    o.ready_timeout = tc.timeout;
    auto sup = Supervisor::Start(std::move(o));
    ASSERT_FALSE(sup);
    EXPECT_NE(sup.error().Message().find(tc.want), std::string::npos) << sup.error().Message();
    // The child's own words reach the error.
    EXPECT_NE(sup.error().Message().find(tc.name == cases[0].name ? "broken config" : "waiting"), std::string::npos)
        << sup.error().Message();
    EXPECT_EQ(c.starts.load(), 1);  // a failed first start is not retried
  }
}

TEST(Supervisor, MissingProgram) {
  testing::TempDir dir;
  Options o;
  o.name = "ghost";
  o.command = [&] { return std::vector<std::string>{(dir / "no-such-program").string()}; };
  // The path does not exist, so this check could never succeed; the error has to come from the
  // failed execution.
  o.ready = [](pid_t) { return util::Fail("never"); };
  auto sup = Supervisor::Start(std::move(o));
  ASSERT_FALSE(sup);
  EXPECT_NE(sup.error().Message().find("cannot execute the program"), std::string::npos) << sup.error().Message();
}

TEST(Supervisor, StopEscalatesToKillForAChildIgnoringTerm) {
  ShellChild c;
  // The empty trap makes the shell ignore SIGTERM. It loops here without `exec`, so only the
  // SIGKILL that follows the 200ms grace period can end it.
  auto o = c.Make("trap '' TERM; touch ready.$$; while :; do sleep 0.05; done");
  o.stop_grace = 200ms;
  auto sup = Supervisor::Start(std::move(o));
  ASSERT_TRUE(sup) << sup.error().Message();
  pid_t p = (*sup)->pid();
  (*sup)->Stop();
  EXPECT_FALSE(Alive(p));
}

}  // namespace
}  // namespace tavrin::supervise
