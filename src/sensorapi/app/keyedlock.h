// One mutex per key, made on first use and dropped with its last holder:
// what serialises the changes of one stored object (a policy) while
// changes of different objects run side by side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tavrin::sensorapi::app {

class KeyedMutex {
 public:
  // Holds the key's mutex for its lifetime.
  class Hold {
   public:
    Hold(KeyedMutex& owner, int64_t key) : owner_(owner), key_(key) {
      {
        std::lock_guard g(owner_.mu_);
        auto& slot = owner_.slots_[key_];
        if (!slot.mu) slot.mu = std::make_shared<std::mutex>();
        ++slot.users;
        mu_ = slot.mu;
      }
      mu_->lock();
    }
    ~Hold() {
      mu_->unlock();
      std::lock_guard g(owner_.mu_);
      auto it = owner_.slots_.find(key_);
      if (it != owner_.slots_.end() && --it->second.users == 0) owner_.slots_.erase(it);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    KeyedMutex& owner_;
    int64_t key_;
    std::shared_ptr<std::mutex> mu_;
  };

  // The keys with a holder or a waiter (for tests).
  size_t Size() const {
    std::lock_guard g(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    std::shared_ptr<std::mutex> mu;
    size_t users = 0;
  };
  mutable std::mutex mu_;
  std::map<int64_t, Slot> slots_;
};

}  // namespace tavrin::sensorapi::app
