#include "lib/vxsync/cutwait.h"

namespace tavrin::vxsync {

void WakeChain::Answered(std::shared_ptr<Waiter> w) {
  {
    // The answering thread never waits for a waiter holding the lock (one
    // preempted there would hold it up for a scheduler round): it wakes
    // this one itself instead, which is always right.
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g) {
      w->Wake();
      return;
    }
    // Left already: it saw the answer without a wake-up.
    if (w->left_) return;
    if (woken_ > 0 && queued_.size() < kQueuedBeyondWoken) {
      queued_.push_back(std::move(w));
      return;
    }
    w->owes_ = true;
    ++woken_;
  }
  w->Wake();
}

void WakeChain::Left(Waiter& w) {
  std::shared_ptr<Waiter> next[kFanOut];
  size_t n = 0;
  {
    std::lock_guard g(mu_);
    w.left_ = true;
    if (!w.owes_) return;
    w.owes_ = false;
    --woken_;
    while (n < kFanOut && !queued_.empty()) {
      auto q = std::move(queued_.front());
      queued_.pop_front();
      if (q->left_) continue;
      q->owes_ = true;
      ++woken_;
      next[n++] = std::move(q);
    }
  }
  for (size_t i = 0; i < n; ++i) next[i]->Wake();
}

void CutList::Add(Entry& e) {
  std::lock_guard g(mu_);
  if (cut_) {
    e.Cut();
    return;
  }
  e.prev_ = nullptr;
  e.next_ = head_;
  if (head_) head_->prev_ = &e;
  head_ = &e;
  e.linked_ = true;
}

void CutList::Remove(Entry& e) {
  std::lock_guard g(mu_);
  if (!e.linked_) return;
  if (e.prev_)
    e.prev_->next_ = e.next_;
  else
    head_ = e.next_;
  if (e.next_) e.next_->prev_ = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.linked_ = false;
}

void CutList::Cut() {
  std::lock_guard g(mu_);
  cut_ = true;
  // Under the lock: a waiter that removes its entry meanwhile waits here,
  // so no cut runs on an entry once its wait has ended.
  while (Entry* e = head_) {
    head_ = e->next_;
    if (head_) head_->prev_ = nullptr;
    e->prev_ = e->next_ = nullptr;
    e->linked_ = false;
    e->Cut();
  }
}

bool CutList::IsCut() const {
  std::lock_guard g(mu_);
  return cut_;
}

}  // namespace tavrin::vxsync
