/*
 * Spawns a test's child process, watches it until it is ready, and ends it with its process group.
 * The constructor turns the options into argument and environment arrays and sends the output to
 * two log files, which the waiting and describing functions read back from disk. Questions about
 * whether the child still lives go through Reap, which keeps the exit status in status_; Kill
 * relies on that same field to tell whether the pid still belongs to the child. Nothing here
 * locks, so calls that may reap must not overlap between threads.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/testing.h"

extern char** environ;

namespace tavrin::testing {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// A file that is missing or still empty gives "", so callers need no existence check.
std::string ReadIfThere(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a stream socket of the family connects to the address.
template <class Address>
bool Accepts(int family, const Address& addr) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool PortAccepts(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return Accepts(AF_INET, addr);
}

bool UnixSocketAccepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than the array: addr starts zeroed, so the byte left over is
  // the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return Accepts(AF_UNIX, addr);
}

// With n = 2000, a text of 2500 characters becomes "..." and its last 2000.
std::string Tail(const std::string& s, size_t n = 2000) { return s.size() <= n ? s : "..." + s.substr(s.size() - n); }

}  // namespace

ChildProcess::ChildProcess(Options options) : args_(std::move(options.args)) {
  if (args_.empty()) throw std::runtime_error("ChildProcess: no program given");
  std::filesystem::path dir = options.log_dir;
  if (dir.empty()) {
    // Kept in a member because the log paths point into this directory and are opened again on
    // later reads.
    own_dir_ = std::make_unique<TempDir>();
    dir = own_dir_->path();
  }
  std::filesystem::create_directories(dir);
  out_path_ = dir / "stdout.log";
  err_path_ = dir / "stderr.log";

  // Keyed by name, so an entry in options.env replaces the inherited one, and the last of several
  // duplicates wins.
  std::map<std::string, std::string> env;
  if (options.inherit_env)
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv = *e;
      auto eq = kv.find('=');
      // Split at the first '=': "A=b=c" gives the name "A" and the value "b=c".
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  for (const auto& kv : options.env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) throw std::runtime_error("ChildProcess: environment entry without '=': " + kv);
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These hold bare pointers into env_strings and args_, so they are filled only once those
  // vectors have stopped growing; a reallocation would leave them dangling.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args_) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added. Changing directory after the opens lets a
  // relative log_dir mean the parent's directory, where Stdout and Stderr look for it.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // A process group of its own, so that the child's own children go with it;
  // default signal handling and an empty mask whatever the test runner set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 asks for a new group numbered like the child's pid, which is why Kill can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The error comes back as the return value, not through errno.
  int rc = ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("ChildProcess: cannot start " + args_[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() { Kill(); }

std::string ChildProcess::Stdout() const { return ReadIfThere(out_path_); }
std::string ChildProcess::Stderr() const { return ReadIfThere(err_path_); }

// The kernel hands out an exit status once, so it is stored and later calls answer from status_.
// False means still running, or that no status could be collected.
bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // An exit with code 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// Asking also reaps an ended child, after which Kill does nothing.
bool ChildProcess::Running() { return !Reap(false); }

int ChildProcess::Wait() {
  Reap(true);
  return status_.value_or(-1);
}

std::optional<int> ChildProcess::ExitStatus() {
  Reap(false);
  return status_;
}

bool ChildProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil([port] { return PortAccepts(port); }, timeout);
}

bool ChildProcess::WaitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
  return WaitUntil([&path] { return UnixSocketAccepts(path); }, timeout);
}

bool ChildProcess::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero time-out gets one try.
    if (ready()) return true;
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool ended = !Running();  // looked at before reading, so the last output counts
    // Both logs are read whole on each pass, so a text written in two pieces is still found.
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

void ChildProcess::Kill(std::chrono::milliseconds grace) {
  // After reaping, the pid may be given to another process and must not be signalled.
  if (pid_ < 0 || status_) return;
  // The group id is the child's pid; it stays reserved while the child is
  // not reaped, so signalling the group cannot reach a stranger.
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, keeping its pid and group id reserved for the
    // SIGKILL below. While it still runs, the call returns 0 and si_pid stays at the zero set
    // above.
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  // Whatever is left of the group (the child itself after the grace period,
  // or workers it left behind) goes now.
  ::kill(-pid_, SIGKILL);
  // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
  Reap(true);
}

std::string ChildProcess::Describe() {
  std::string cmd;
  for (const auto& a : args_) cmd += (cmd.empty() ? "" : " ") + a;
  auto st = ExitStatus();
  std::string state = st ? "exited with status " + std::to_string(*st) : "running";
  return cmd + " (" + state + ")\n--- stdout\n" + Tail(Stdout()) + "\n--- stderr\n" + Tail(Stderr());
}

}  // namespace tavrin::testing
