// A blocking wait for an asynchronous operation that a close can cut on
// the closing thread. An operation's completion needs an I/O thread; the
// thread that closes may be the only one, and it may go on to wait for the
// very threads that wait here (a connection closed while its owner ends).
// The close therefore answers every wait itself instead of relying on the
// operation's failure to come through the I/O context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::vxsync {

// The ways out of the waits of one connection. Cut runs each registered
// entry's cut once, on the calling thread; an entry added after that is
// cut at once. The entries are linked into the list where they live, so a
// wait costs no allocation of its own and a constant-time link and unlink
// under the lock: with many callers waiting on one connection they meet
// on that lock at every call.
class CutList {
 public:
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   protected:
    ~Entry() = default;
    // Runs under the list's lock: it must not block or touch the list.
    virtual void Cut() = 0;

   private:
    friend class CutList;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool linked_ = false;
  };

  // Registers `e` until Remove; a list cut already cuts it at once instead.
  void Add(Entry& e);
  // Unregisters `e` if it is registered; once this returns, no cut runs on
  // it.
  void Remove(Entry& e);
  void Cut();
  bool IsCut() const;

 private:
  mutable std::mutex mu_;
  bool cut_ = false;
  Entry* head_ = nullptr;
};

// Starts an operation with `start(done)` and waits for the first of its
// answer through `done` (from any thread, any time, also after the wait
// ended) and the list's cut, which answers `on_cut()`.
template <class T, class Start, class OnCut>
T WaitOrCut(CutList& cuts, Start&& start, OnCut on_cut) {
  struct Answer final : CutList::Entry {
    explicit Answer(OnCut c) : on_cut(std::move(c)) {}
    OnCut on_cut;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    // The waiter is woken once the lock is released: woken under it, it
    // would block again at once on the lock, and the release would have to
    // wake it a second time.
    void Set(T v) {
      {
        std::lock_guard g(mu);
        if (value) return;
        value = std::move(v);
      }
      cv.notify_all();
    }
    void Cut() override { Set(on_cut()); }
  };
  // Shared with the answer's callback, which may run after the wait.
  auto answer = std::make_shared<Answer>(std::move(on_cut));
  struct Registered {
    CutList& cuts;
    Answer& answer;
    ~Registered() { cuts.Remove(answer); }
  } registered{cuts, *answer};
  cuts.Add(*answer);
  std::forward<Start>(start)([answer](T v) { answer->Set(std::move(v)); });
  std::unique_lock l(answer->mu);
  answer->cv.wait(l, [&] { return answer->value.has_value(); });
  T out = std::move(*answer->value);
  l.unlock();
  return out;
}

}  // namespace tavrin::vxsync
