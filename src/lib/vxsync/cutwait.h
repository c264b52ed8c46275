// A blocking wait for an asynchronous operation that a close can cut on
// the closing thread. An operation's completion needs an I/O thread; the
// thread that closes may be the only one, and it may go on to wait for the
// very threads that wait here (a connection closed while its owner ends).
// The close therefore answers every wait itself instead of relying on the
// operation's failure to come through the I/O context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::vxsync {

// The ways out of the waits of one connection. Cut runs each registered
// cut once, on the calling thread; a cut added after that runs at once.
class CutList {
 public:
  // 0 when the list was cut already (the cut has run).
  uint64_t Add(std::function<void()> cut);
  void Remove(uint64_t id);
  void Cut();
  bool IsCut() const;

 private:
  mutable std::mutex mu_;
  bool cut_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> cuts_;
};

// Starts an operation with `start(done)` and waits for the first of its
// answer through `done` (from any thread, any time, also after the wait
// ended) and the list's cut, which answers `on_cut()`.
template <class T, class Start, class OnCut>
T WaitOrCut(CutList& cuts, Start&& start, OnCut on_cut) {
  struct Answer {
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
  };
  auto answer = std::make_shared<Answer>();
  const uint64_t id = cuts.Add([answer, on_cut = std::move(on_cut)] { answer->Set(on_cut()); });
  std::forward<Start>(start)([answer](T v) { answer->Set(std::move(v)); });
  std::unique_lock l(answer->mu);
  answer->cv.wait(l, [&] { return answer->value.has_value(); });
  T out = std::move(*answer->value);
  l.unlock();
  cuts.Remove(id);
  return out;
}

}  // namespace tavrin::vxsync
