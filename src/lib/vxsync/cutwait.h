// A blocking wait for an asynchronous operation that a close can cut on
// the closing thread. An operation's completion needs an I/O thread; the
// thread that closes may be the only one, and it may go on to wait for the
// very threads that wait here (a connection closed while its owner ends).
// The close therefore answers every wait itself instead of relying on the
// operation's failure to come through the I/O context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::vxsync {

// Wakes the blocked waiters of answers that one thread (a connection's I/O
// thread) hands out in quick succession, mostly from the waiters
// themselves: the answering thread wakes a waiter only when no woken one
// is still on its way out, and queues the others; each waiter woken that
// way wakes up to two queued ones as it leaves. A wake-up is a system call
// and a scheduler round on the waking thread; with many callers waiting
// on one link, the link's thread would otherwise spend a large part of
// its time waking them, one after the other.
class WakeChain {
 public:
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   protected:
    ~Waiter() = default;
    // Wakes the thread blocked on this waiter's answer; runs without a
    // lock of the chain held, and may run after that thread left.
    virtual void Wake() = 0;

   private:
    friend class WakeChain;
    bool owes_ = false;  // woken by the chain: wakes queued ones as it leaves
    bool left_ = false;  // its thread has left the wait
  };

  // `w`'s answer is stored (its waiting thread may see it from now on).
  void Answered(std::shared_ptr<Waiter> w);
  // `w`'s thread leaves the wait (after it saw the answer, or any other
  // way out); it must call this before `w` is destroyed.
  void Left(Waiter& w);

 private:
  // Waiters queued behind the ones already woken: the answering thread
  // wakes another itself beyond this, so that a woken waiter slow to be
  // scheduled does not hold up the answers queued behind it for long.
  static constexpr size_t kQueuedBeyondWoken = 16;
  static constexpr size_t kFanOut = 2;  // waiters woken by a leaving one

  std::mutex mu_;
  std::deque<std::shared_ptr<Waiter>> queued_;
  size_t woken_ = 0;  // woken waiters that have yet to leave
};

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
  // The wake-ups of the answers to this list's waits.
  const std::shared_ptr<WakeChain>& Wakes() const { return wakes_; }

 private:
  // Shared with the answers, which may arrive after the list is gone.
  std::shared_ptr<WakeChain> wakes_ = std::make_shared<WakeChain>();
  mutable std::mutex mu_;
  bool cut_ = false;
  Entry* head_ = nullptr;
};

// Starts an operation with `start(done)` and waits for the first of its
// answer through `done` (from any thread, any time, also after the wait
// ended) and the list's cut, which answers `on_cut()`.
template <class T, class Start, class OnCut>
T WaitOrCut(CutList& cuts, Start&& start, OnCut on_cut) {
  struct Answer final : CutList::Entry, WakeChain::Waiter, std::enable_shared_from_this<Answer> {
    Answer(OnCut c, std::shared_ptr<WakeChain> w) : on_cut(std::move(c)), wakes(std::move(w)) {}
    OnCut on_cut;
    std::shared_ptr<WakeChain> wakes;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    // False when answered already.
    bool Store(T v) {
      std::lock_guard g(mu);
      if (value) return false;
      value = std::move(v);
      return true;
    }
    // The operation's answer: its waiter is woken through the chain.
    void Set(T v) {
      if (Store(std::move(v))) wakes->Answered(this->shared_from_this());
    }
    // The waiter is woken once the lock is released: woken under it, it
    // would block again at once on the lock, and the release would have to
    // wake it a second time.
    void Wake() override { cv.notify_all(); }
    // On the closing thread, under the list's lock: woken at once.
    void Cut() override {
      if (Store(on_cut())) Wake();
    }
  };
  // Shared with the answer's callback, which may run after the wait.
  auto answer = std::make_shared<Answer>(std::move(on_cut), cuts.Wakes());
  struct Registered {
    CutList& cuts;
    Answer& answer;
    ~Registered() {
      cuts.Remove(answer);
      answer.wakes->Left(answer);
    }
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
