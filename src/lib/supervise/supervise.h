// Keeps a helper program (a broker, a time-series store) running beside the
// server: starts it, waits until it is ready, starts it again when it dies
// and stops it at shutdown. The child ends with the server too: it gets
// SIGTERM when the supervising thread goes (PR_SET_PDEATHSIG).
//
// One thread per supervised program watches the child through a pidfd and
// drains its output; every start, first and later, happens on that thread,
// so the death signal always follows the supervisor and never the caller's
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::supervise {

struct Options {
  // For log lines ("nats-server").
  std::string name;
  // The command line of each start, asked anew before every start (so that
  // a restart may differ, e.g. fix a port the first start chose). args[0] is
  // the program's path.
  std::function<std::vector<std::string>()> command;
  // "NAME=VALUE" entries that replace or add to the inherited environment.
  std::vector<std::string> env;
  std::filesystem::path cwd;  // unchanged when empty
  // Asked with the child's pid every poll interval after a start until it
  // succeeds; its last error is reported when readiness times out.
  std::function<util::Status(pid_t)> ready;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds poll_interval{std::chrono::milliseconds(20)};
  // Wait before a restart; doubled after each start that did not become
  // ready, up to the maximum, and back to the first after a ready one.
  std::chrono::milliseconds restart_delay{std::chrono::milliseconds(200)};
  std::chrono::milliseconds max_restart_delay{std::chrono::seconds(30)};
  // SIGTERM, then SIGKILL after this long.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
  // Each line of the child's output (stdout and stderr) goes to the logger
  // at info level, prefixed by the name; otherwise it is only kept for
  // error messages.
  bool log_output = true;
  // Called on the supervising thread after every start that became ready
  // (the first one included).
  std::function<void(pid_t)> on_ready;
};

class Supervisor {
 public:
  // Starts the program and waits until it is ready. Fails, with the end of
  // its output, when it cannot be started, ends before it is ready, or is
  // not ready within the time-out (it is then stopped).
  static util::Result<std::unique_ptr<Supervisor>> Start(Options options);

  // Stop().
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Ends the child (SIGTERM, SIGKILL after the grace period) and the
  // supervising thread; no restart follows. Idempotent.
  void Stop();

  // The running child's pid, or -1 between a death and the next start.
  pid_t pid() const;
  // How many starts became ready (1 after Start).
  int ready_count() const;
  // The last lines of the child's output.
  std::string OutputTail() const;

  struct State;

 private:
  explicit Supervisor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::supervise
