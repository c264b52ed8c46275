/*
 * One detached thread waits for the stop signals and passes each to the channels in a shared list
 * guarded by mu; with the list empty it lets the signal end the process.
 */
#include "lib/vxsync/signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::vxsync {

namespace {

std::mutex mu;
std::vector<std::shared_ptr<Channel<int>>>& Subscribers() {
  static std::vector<std::shared_ptr<Channel<int>>> subs;
  return subs;
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Nobody listens: the signal does what it would have done unblocked.
[[noreturn]] void DieBy(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  // Reached only if raise returns; gives the shell's code for death by signal, 128 + 2 = 130 for
  // SIGINT.
  std::_Exit(128 + signo);
}

void Loop() {
  const sigset_t set = StopSet();
  for (;;) {
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) continue;
    // A copy, so offers are made without mu and a channel unsubscribed meanwhile stays alive.
    std::vector<std::shared_ptr<Channel<int>>> subs;
    {
      std::lock_guard lk(mu);
      subs = Subscribers();
    }
    if (subs.empty()) DieBy(signo);
    for (auto& s : subs) s->TryOffer(signo);
  }
}

}  // namespace

void InstallStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocked before the thread starts, which inherits the mask: sigwait needs its signals
    // blocked.
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Loop).detach();
  });
}

std::shared_ptr<Channel<int>> SubscribeStopSignals() {
  auto ch = std::make_shared<Channel<int>>(1);
  std::lock_guard lk(mu);
  Subscribers().push_back(ch);
  return ch;
}

void UnsubscribeStopSignals(const std::shared_ptr<Channel<int>>& ch) {
  std::lock_guard lk(mu);
  auto& subs = Subscribers();
  subs.erase(std::remove(subs.begin(), subs.end(), ch), subs.end());
}

}  // namespace tavrin::vxsync
