// The admission of software-sensor connections: at most a fixed number at
// once, each from its upgrade until the configuration manager's first
// poll of it has ended (or it goes). A connection that comes while all are
// taken stays connected and waits for its turn, in the order connections
// came, on no thread: a restart's storm of reconnecting sensors reaches
// the configuration manager as fast as the manager gets through their first
// polls, never more than the bound at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

class Admissions {
 public:
  // Held while admitted; the last copy dropped admits the next waiter.
  using Admission = std::shared_ptr<void>;
  using Go = std::move_only_function<void(Admission)>;

  explicit Admissions(size_t at_once);
  Admissions(const Admissions&) = delete;
  Admissions& operator=(const Admissions&) = delete;

  // Runs `go` with an admission: at once, on this thread, when one is free;
  // else once one is given back, on the thread that gives it back. `go`
  // should hand its work on rather than run it there. An object that goes
  // while connections wait drops them unrun.
  void Admit(Go go);

  size_t Admitted() const;
  size_t Waiting() const;

 private:
  struct State {
    explicit State(size_t n) : at_once(n) {}
    const size_t at_once;
    mutable std::mutex mu;
    size_t admitted = 0;
    std::deque<Go> waiting;
  };
  static Admission Grant(const std::shared_ptr<State>& s);
  static void GiveBack(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
