// A child process for tests: started with arguments and environment, its
// standard output and error captured to files, waited on until it is ready,
// and killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

class TempDir;

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // args[0] is the program (searched on PATH when it has no "/")
    std::vector<std::string> env;   // "NAME=VALUE", added to (or replacing in) the inherited environment
    bool inherit_env = true;
    std::filesystem::path cwd;      // the working directory; unchanged when empty
    std::filesystem::path log_dir;  // where stdout.log and stderr.log go; a temporary directory when empty
  };

  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& stdout_path() const { return out_path_; }
  const std::filesystem::path& stderr_path() const { return err_path_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // True once 127.0.0.1:port accepts a connection; false when the time-out
  // passes or the child ends first.
  bool WaitForPort(int port, std::chrono::milliseconds timeout);
  // The same for a unix socket at `path`.
  bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout);
  // True once the text appears in standard output or standard error; false
  // when the time-out passes or the child ends without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  bool Running();
  // Waits for the child to end: its exit code, or 128 + the signal number.
  int Wait();
  // The exit status once the child has ended (see Wait).
  std::optional<int> ExitStatus();
  // SIGTERM to the child's process group, SIGKILL after the grace period;
  // then reaps it. Does nothing when the child has already been reaped.
  void Kill(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The command, its state and the tails of its output, for failure messages.
  std::string Describe();

 private:
  bool Reap(bool block);
  // Polls `ready` until it holds; false when the time-out passes or the
  // child ends first.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

  std::vector<std::string> args_;
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tavrin::testing
