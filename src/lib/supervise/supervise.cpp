/*
 * Keeps one child program running on a thread of its own: it starts the program, waits until it is
 * ready, and starts it again with a growing delay when it ends. Run() is that thread's loop; it
 * calls Spawn(), then Pump() to wait for output, the child's end or a stop, and Kill() on the way
 * out. Start() blocks until Report() has delivered the first start's outcome, and a failure there
 * is final, while later ones are retried. Stop() sets a flag, wakes the thread through an eventfd
 * and joins it.
 */
#include "lib/supervise/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

extern char** environ;

namespace tavrin::supervise {

namespace {

constexpr size_t kTailLines = 30;

// si_status holds the exit code after a normal exit and the signal's number otherwise.
std::string DescribeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return util::Sprintf("exit status %d", info.si_status);
  return util::Sprintf("signal %d", info.si_status);
}

// The environment of the child: the inherited one with the given entries
// replacing those of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' counts as a name in full, since substr() up to npos takes everything.
    auto name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The -1 left behind makes a second call harmless and is what Pump(), Kill() and DrainOutput()
// test to see that a descriptor is gone.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Shared by the supervising thread and the callers of Supervisor. `mu` guards pid, ready_count,
// tail, first and stopping; the child's descriptors, `partial` and `exited` are used without it by
// the supervising thread.
struct Supervisor::State {
  Options opts;

  mutable std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  int ready_count = 0;
  std::deque<std::string> tail;
  std::optional<util::Status> first;  // the first start's outcome
  bool stopping = false;

  // Owned by the supervising thread.
  int pidfd = -1;
  int out = -1;
  int wake = -1;  // eventfd: Stop() was called
  std::string partial;
  std::optional<siginfo_t> exited;
  std::thread thread;

  ~State() {
    CloseFd(pidfd);
    CloseFd(out);
    CloseFd(wake);
  }

  bool Stopping() {
    std::lock_guard g(mu);
    return stopping;
  }

  std::string Tail() const {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : tail) s += l + "\n";
    return s;
  }

  void Line(std::string line) {
    if (opts.log_output) logctl::Infof("%s: %s", opts.name, line);
    std::lock_guard g(mu);
    tail.push_back(std::move(line));
    if (tail.size() > kTailLines) tail.pop_front();
  }

  // Reads until the pipe is empty for now (EAGAIN) or finished. Complete lines go to Line(); after
  // "a\nb" the "b" waits in `partial` for the rest of its line.
  void DrainOutput() {
    char buf[4096];
    while (out >= 0) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // End of output or a read error: a last line without a newline is still kept, and closing
      // `out` ends the loop.
      if (n <= 0) {
        if (!partial.empty()) Line(std::exchange(partial, ""));
        CloseFd(out);
        return;
      }
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        Line(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }

  // Blocks until the child has ended, so it is called once the pidfd is readable or SIGKILL was
  // sent.
  void Reap() {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    // The pipe may still hold the child's last words, often the reason for its end, so it is
    // emptied before it is closed.
    DrainOutput();
    exited = info;
    CloseFd(pidfd);
    CloseFd(out);
    std::lock_guard g(mu);
    pid = -1;
  }

  // Waits up to `timeout` (negative: without end) for output, the child's
  // end or Stop(). Returns after one round.
  void Pump(std::chrono::milliseconds timeout) {
    pollfd fds[3];
    nfds_t n = 0;
    // The eventfd is never read, so after Stop() it stays readable and every later poll on it
    // returns at once.
    fds[n++] = {wake, POLLIN, 0};
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    int rc = ::poll(fds, n, static_cast<int>(timeout.count()));
    if (rc <= 0) return;
    for (nfds_t i = 1; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out) DrainOutput();
    }
    // The child's end waits for a second pass, so that pending output is taken first; Reap()
    // closes both descriptors.
    for (nfds_t i = 1; i < n; ++i)
      if (fds[i].revents && fds[i].fd == pidfd) Reap();
  }

  util::Status Spawn() {
    auto args = opts.command();
    if (args.empty()) return util::Fail(opts.name + ": no command");
    auto env = ChildEnvironment(opts.env);
    // These pointers lead into `args` and `env`, which must stay unchanged until execve. All of it
    // is built before the fork because the child of a threaded process may not allocate memory.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = opts.cwd.string();

    int pipefd[2];
    // Close-on-exec keeps the pipe out of programs started by other threads, where an open write
    // end would hold back the end of output. The copies dup2 makes as 1 and 2 lose the flag and
    // survive execve.
    if (::pipe2(pipefd, O_CLOEXEC) < 0) return util::Fail(util::ErrnoError("pipe"));
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
      auto err = util::ErrnoError("fork");
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      if (devnull >= 0) ::close(devnull);
      return util::Fail(err);
    }
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl took effect, no death signal will come; the changed parent
      // pid shows it.
      if (::getppid() != parent) ::_exit(127);
      // The signal mask and an ignored SIGPIPE outlive execve, so both are reset for the program.
      // Its own process group keeps a Ctrl-C at the terminal from reaching it directly.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::setpgid(0, 0);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::dup2(pipefd[1], 1);
      ::dup2(pipefd[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) < 0) {
        // Descriptor 2 is the pipe by now, so this text ends up in the output tail next to "exit
        // status 127".
        static const char msg[] = "cannot change to the working directory\n";
        [[maybe_unused]] auto w = ::write(2, msg, sizeof msg - 1);
        ::_exit(127);
      }
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      const char* why = ::strerror(errno);
      static const char msg[] = "cannot execute the program: ";
      [[maybe_unused]] auto w1 = ::write(2, msg, sizeof msg - 1);
      [[maybe_unused]] auto w2 = ::write(2, why, ::strlen(why));
      [[maybe_unused]] auto w3 = ::write(2, "\n", 1);
      ::_exit(127);
    }
    ::close(pipefd[1]);
    if (devnull >= 0) ::close(devnull);
    // With the parent's copy of the write end closed, read() can report the end of output.
    // Non-blocking mode is what lets DrainOutput() return while the child lives.
    out = pipefd[0];
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    // A pidfd becomes readable when the child ends, so a single poll can cover its end, its output
    // and Stop().
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
      auto err = util::ErrnoError("pidfd_open");
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      CloseFd(out);
      return util::Fail(err);
    }
    exited.reset();
    partial.clear();
    std::lock_guard g(mu);
    pid = child;
    return util::Ok();
  }

  // Asks with SIGTERM, then forces with SIGKILL after `stop_grace`. Does nothing when the child
  // was already reaped.
  void Kill() {
    if (pidfd < 0) return;
    pid_t p;
    {
      std::lock_guard g(mu);
      p = pid;
    }
    ::kill(p, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + opts.stop_grace;
    while (pidfd >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(p, SIGKILL);
        Reap();
        break;
      }
      // `wake` is left out: after Stop() it is always readable and would turn this wait into a
      // busy loop. Output is still drained, or a child with much to say could block on a full pipe
      // and miss its grace time.
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {out, POLLIN, 0}};
      ::poll(fds, out >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (out >= 0 && fds[1].revents) DrainOutput();
      if (fds[0].revents) Reap();
    }
  }

  // Sleeps for `d` unless Stop() comes first; false when it did.
  bool Sleep(std::chrono::milliseconds d) {
    pollfd fd{wake, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(d.count()));
    return !Stopping();
  }

  // Only the first call counts, so the one at the end of Run() changes nothing once a start was
  // reported.
  void Report(util::Status st) {
    std::lock_guard g(mu);
    if (!first) {
      first = std::move(st);
      cv.notify_all();
    }
  }

  void Run() {
    auto delay = opts.restart_delay;
    bool initial = true;
    while (!Stopping()) {
      if (auto st = Spawn(); !st) {
        if (initial) return Report(util::Fail(util::Error::Wrap(st.error(), "starting " + opts.name)));
        logctl::Errorf("starting %s: %v; trying again in %dms", opts.name, st.error(), delay.count());
        if (!Sleep(delay)) break;
        // With a restart_delay of 100 ms and a maximum of 500 ms the waits are 100, 200, 400, 500,
        // 500.
        delay = std::min(delay * 2, opts.max_restart_delay);
        continue;
      }
      auto deadline = std::chrono::steady_clock::now() + opts.ready_timeout;
      util::Status probe = util::Fail("not checked yet");
      bool ready = false;
      pid_t child;
      {
        std::lock_guard g(mu);
        child = pid;
      }
      while (!Stopping() && !exited) {
        // Without a `ready` callback a started child counts as ready. The probe comes before the
        // deadline check, so a slow start still gets a last try.
        probe = opts.ready ? opts.ready(child) : util::Ok();
        if (probe) {
          ready = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        Pump(opts.poll_interval);
      }
      if (Stopping()) break;
      if (!ready) {
        // Put together before Kill(), which sets `exited` through Reap() and would make a timeout
        // look like an early end.
        std::string why = exited
                              ? util::Sprintf("%s ended before it was ready (%s)", opts.name, DescribeStatus(*exited))
                              : util::Sprintf("%s was not ready within %dms: %v", opts.name, opts.ready_timeout.count(),
                                              probe.error());
        Kill();
        if (initial) return Report(util::Fail(why + "; output:\n" + Tail()));
        logctl::Errorf("%s; trying again in %dms", why, delay.count());
        if (!Sleep(delay)) break;
        delay = std::min(delay * 2, opts.max_restart_delay);
        continue;
      }
      pid_t started;
      {
        std::lock_guard g(mu);
        ++ready_count;
        started = pid;
      }
      // Runs on this thread and before Report(), so Start() returns only after the first on_ready
      // has finished.
      if (opts.on_ready) opts.on_ready(started);
      if (initial) Report(util::Ok());
      initial = false;
      // Having been ready once clears the backoff: the next restart waits the base delay again.
      delay = opts.restart_delay;
      while (!Stopping() && !exited) Pump(std::chrono::milliseconds(-1));
      if (Stopping()) break;
      logctl::Warnf("%s exited (%s); starting it again in %dms", opts.name, DescribeStatus(*exited), delay.count());
      if (!Sleep(delay)) break;
    }
    Kill();
    Report(util::Fail(opts.name + ": stopped before it was ready"));
  }
};

util::Result<std::unique_ptr<Supervisor>> Supervisor::Start(Options options) {
  auto state = std::make_shared<State>();
  state->opts = std::move(options);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return util::Fail(util::ErrnoError("eventfd"));
  state->thread = std::thread([state] { state->Run(); });
  std::unique_ptr<Supervisor> sup(new Supervisor(state));
  util::Status first;
  {
    std::unique_lock l(state->mu);
    state->cv.wait(l, [&] { return state->first.has_value(); });
    first = *state->first;
  }
  // The child is already gone here; Stop() only joins the thread.
  if (!first) {
    sup->Stop();
    return util::Fail(first.error());
  }
  return sup;
}

Supervisor::Supervisor(std::shared_ptr<State> state) : state_(std::move(state)) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Stop() {
  {
    std::lock_guard g(state_->mu);
    // Set before the wake-up: a thread woken earlier would find the flag unset, and Sleep() would
    // report that no stop came.
    state_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(state_->wake, &one, sizeof one);
  // A call from the supervising thread itself, such as from on_ready, must not join, as it would
  // wait for itself; Run() then ends at its next check of the flag.
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
}

// Gives -1 while no child runs, such as during a restart delay.
pid_t Supervisor::pid() const {
  std::lock_guard g(state_->mu);
  return state_->pid;
}

// Counts starts that became ready, the first included, so a rise after Start() means a restart.
int Supervisor::ready_count() const {
  std::lock_guard g(state_->mu);
  return state_->ready_count;
}

std::string Supervisor::OutputTail() const { return state_->Tail(); }

}  // namespace tavrin::supervise
