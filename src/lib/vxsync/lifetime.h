// A guard for objects that callbacks and tasks may reach after the object
// has gone: they enter its lifetime first, and its destructor ends it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace tavrin::vxsync {

// The life of an object that callbacks and coroutines reach through a plain
// pointer, shared with them. Work enters before it uses the object and
// leaves before it waits for anything (a co_await, a lock another step
// holds): an entry is a short step on one thread. End, from the object's destructor, turns every
// later entry away and waits for the steps inside on other threads; pending
// work, which holds no entry, is not waited for and finds the object gone.
// Steps of the ending thread itself (the object destroyed from its own
// callback) are not waited for: they must not use the object once that
// callback returns.
class Lifetime {
 public:
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& o) noexcept : life_(std::exchange(o.life_, nullptr)) {}
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        Leave();
        life_ = std::exchange(o.life_, nullptr);
      }
      return *this;
    }
    ~Entry() { Leave(); }
    // False when the object has ended: do not use it.
    explicit operator bool() const { return life_ != nullptr; }
    void Leave();

   private:
    friend class Lifetime;
    explicit Entry(Lifetime* l) : life_(l) {}
    Lifetime* life_ = nullptr;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Entry Enter();
  void End();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t inside_ = 0;
  bool ended_ = false;
};

}  // namespace tavrin::vxsync
