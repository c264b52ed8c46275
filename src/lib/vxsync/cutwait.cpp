#include "lib/vxsync/cutwait.h"

namespace tavrin::vxsync {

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
