#include "lib/vxsync/lifetime.h"

#include <iterator>
#include <vector>

namespace tavrin::vxsync {

namespace {
// The lifetimes this thread is inside of, innermost last.
thread_local std::vector<const Lifetime*> t_inside;
}  // namespace

Lifetime::Entry Lifetime::Enter() {
  {
    std::lock_guard g(mu_);
    if (ended_) return Entry();
    ++inside_;
  }
  t_inside.push_back(this);
  return Entry(this);
}

void Lifetime::Entry::Leave() {
  if (!life_) return;
  Lifetime* l = std::exchange(life_, nullptr);
  for (auto it = t_inside.rbegin(); it != t_inside.rend(); ++it) {
    if (*it == l) {
      t_inside.erase(std::next(it).base());
      break;
    }
  }
  // Notified under the lock: the ending thread may free the lifetime's
  // owner as soon as it sees the count drop.
  std::lock_guard g(l->mu_);
  --l->inside_;
  l->cv_.notify_all();
}

void Lifetime::End() {
  size_t mine = 0;
  for (const Lifetime* l : t_inside) mine += l == this ? 1 : 0;
  std::unique_lock lk(mu_);
  ended_ = true;
  cv_.wait(lk, [&] { return inside_ <= mine; });
}

}  // namespace tavrin::vxsync
