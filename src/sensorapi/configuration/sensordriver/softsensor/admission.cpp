#include "sensorapi/configuration/sensordriver/softsensor/admission.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

namespace {

// The turns handed on by the admissions given back on this thread while it
// hands one on: a waiter that gives its admission back at once (its
// connection gone) would otherwise hand on from inside the last hand-over,
// one stack frame deeper for each such waiter.
struct HandOver {
  bool running = false;
  std::vector<std::move_only_function<void()>> pending;
};
thread_local HandOver hand_over;

}  // namespace

Admissions::Admissions(size_t at_once) : state_(std::make_shared<State>(std::max<size_t>(1, at_once))) {}

Admissions::Admission Admissions::Grant(const std::shared_ptr<State>& s) {
  // The token keeps no state alive (its pointer is only for telling a held
  // admission from none): admissions outliving their object just end.
  std::weak_ptr<State> weak = s;
  return Admission(static_cast<void*>(s.get()), [weak](void*) {
    if (auto s = weak.lock()) GiveBack(s);
  });
}

void Admissions::GiveBack(const std::shared_ptr<State>& s) {
  Go next;
  {
    std::lock_guard g(s->mu);
    if (s->waiting.empty()) {
      --s->admitted;
      return;
    }
    next = std::move(s->waiting.front());
    s->waiting.pop_front();
  }
  // The admission passes on: the count stays.
  auto turn = [s, next = std::move(next)]() mutable { next(Grant(s)); };
  if (hand_over.running) {
    hand_over.pending.push_back(std::move(turn));
    return;
  }
  struct Running {
    Running() { hand_over.running = true; }
    ~Running() { hand_over.running = false; }
  } running;
  turn();
  while (!hand_over.pending.empty()) {
    auto more = std::move(hand_over.pending);
    hand_over.pending.clear();
    for (auto& t : more) t();
  }
}

void Admissions::Admit(Go go) {
  {
    std::lock_guard g(state_->mu);
    if (state_->admitted >= state_->at_once) {
      state_->waiting.push_back(std::move(go));
      return;
    }
    ++state_->admitted;
  }
  go(Grant(state_));
}

size_t Admissions::Admitted() const {
  std::lock_guard g(state_->mu);
  return state_->admitted;
}

size_t Admissions::Waiting() const {
  std::lock_guard g(state_->mu);
  return state_->waiting.size();
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
