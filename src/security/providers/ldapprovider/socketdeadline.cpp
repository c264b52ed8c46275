#include "security/providers/ldapprovider/socketdeadline.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tavrin::security::providers::ldapprovider {

namespace {

using Clock = std::chrono::steady_clock;

// One thread for every guard of the process, waiting for the earliest
// deadline. It shuts sockets down under its lock, so that a guard that
// went (its lock taken in the destructor) is never acted on afterwards.
class Watcher {
 public:
  static Watcher& Get() {
    // Never destroyed: guards may live until the process ends.
    static Watcher* w = new Watcher();
    return *w;
  }

  uint64_t Arm(int fd, Clock::time_point deadline) {
    std::lock_guard g(mu_);
    uint64_t id = ++next_;
    armed_.emplace(id, Entry{deadline, fd});
    cv_.notify_one();
    return id;
  }
  void Disarm(uint64_t id) {
    std::lock_guard g(mu_);
    armed_.erase(id);
    fired_.erase(id);
  }
  bool Fired(uint64_t id) {
    std::lock_guard g(mu_);
    return fired_.count(id) > 0;
  }

 private:
  struct Entry {
    Clock::time_point deadline;
    int fd;
  };

  Watcher() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto earliest = armed_.begin();
      for (auto it = armed_.begin(); it != armed_.end(); ++it)
        if (it->second.deadline < earliest->second.deadline) earliest = it;
      if (const auto until = earliest->second.deadline; Clock::now() < until) {
        cv_.wait_until(lk, until);  // a copy: the entry may go while waiting
        continue;
      }
      ::shutdown(earliest->second.fd, SHUT_RDWR);
      fired_.insert(earliest->first);
      armed_.erase(earliest);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> armed_;
  std::set<uint64_t> fired_;
};

}  // namespace

SocketDeadline::SocketDeadline(int fd, std::chrono::milliseconds after)
    : id_(Watcher::Get().Arm(fd, Clock::now() + after)) {}

SocketDeadline::~SocketDeadline() { Watcher::Get().Disarm(id_); }

bool SocketDeadline::Fired() const { return Watcher::Get().Fired(id_); }

}  // namespace tavrin::security::providers::ldapprovider
