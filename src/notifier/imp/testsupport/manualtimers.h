// Timers that stand still until the test moves them; due calls run on the
// test's thread, in the order of their deadlines.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "notifier/imp/timers.h"

namespace tavrin::notifier::imp::testsupport {

class ManualTimers final : public Timers, public std::enable_shared_from_this<ManualTimers> {
 public:
  SteadyTime Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  std::unique_ptr<TimerHandle> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    std::lock_guard g(mu_);
    uint64_t id = next_id_++;
    due_.emplace(id, Entry{now_ + std::chrono::duration_cast<SteadyTime::duration>(d), std::move(fn)});
    return std::make_unique<Handle>(weak_from_this(), id);
  }

  // Moves time on by `d` and runs every call that came due.
  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard g(mu_);
      now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard g(mu_);
        auto first = due_.end();
        for (auto it = due_.begin(); it != due_.end(); ++it)
          if (it->second.when <= now_ && (first == due_.end() || it->second.when < first->second.when)) first = it;
        if (first == due_.end()) return;
        fn = std::move(first->second.fn);
        due_.erase(first);
      }
      fn();
    }
  }
  // Calls armed and not yet made or cancelled.
  size_t Pending() {
    std::lock_guard g(mu_);
    return due_.size();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::function<void()> fn;
  };
  class Handle final : public TimerHandle {
   public:
    Handle(std::weak_ptr<ManualTimers> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void Cancel() override {
      if (auto o = owner_.lock()) {
        std::lock_guard g(o->mu_);
        o->due_.erase(id_);
      }
    }

   private:
    std::weak_ptr<ManualTimers> owner_;
    uint64_t id_;
  };

  std::mutex mu_;
  SteadyTime now_{std::chrono::hours(1000)};
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> due_;
};

}  // namespace tavrin::notifier::imp::testsupport
