// What a single-sensor server needs around it in a test: that mode's audit
// logger writes to the host's syslog, which the machine may not run, so the
// server runs in user and mount namespaces of its own with a directory of
// the test mounted over /var/run, where a datagram socket takes its lines.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {

class SyslogSink {
 public:
  explicit SyslogSink(const std::filesystem::path& dir) : dir_(dir) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir / "syslog").string();
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[65536];
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard g(mu_);
        text_.append(buf, static_cast<size_t>(n)).push_back('\n');
      }
    });
  }
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;
  ~SyslogSink() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }
  // The server, with this directory mounted over /var/run for it alone.
  testing::ChildProcess::Options Server(const Site& s, std::vector<std::string> env) const {
    std::vector<std::string> args = Wrapped({Program(), "-c", s.conf, "service-process-exec"});
    return {.args = std::move(args), .env = std::move(env)};
  }
  // A shell command of the program in the same surroundings, `input` on
  // its standard input.
  Outcome Cmd(const Site& s, const std::vector<std::string>& args, const std::string& input = "") const {
    testing::TempDir io;
    const auto in = io.Write("stdin", input);
    std::vector<std::string> all = {Program(), "-c", s.conf};
    all.insert(all.end(), args.begin(), args.end());
    std::string cmd;
    for (const auto& a : Wrapped(std::move(all))) cmd += (cmd.empty() ? "'" : " '") + a + "'";
    cmd += " <'" + in.string() + "' 2>'" + (io / "stderr").string() + "'";
    auto r = testing::RunShell(cmd);
    return {.status = r.exit_code, .out = r.output, .err = testing::ReadFile(io / "stderr")};
  }

 private:
  // The command run with this directory mounted over /var/run; no argument
  // may hold a single quote (Cmd quotes them for the shell).
  std::vector<std::string> Wrapped(std::vector<std::string> command) const {
    std::vector<std::string> args = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                     "mount --bind \"$0\" /var/run && exec \"$@\"", dir_.string()};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  std::filesystem::path dir_;
  int fd_ = -1;
  std::mutex mu_;
  std::string text_;
  std::jthread reader_;
};

inline bool NamespacesWork() {
  return testing::RunShell("unshare --user --map-root-user --mount true 2>/dev/null").exit_code == 0;
}

}  // namespace tavrin::cmd::vantrel_tavrind
