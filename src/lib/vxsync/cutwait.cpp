#include "lib/vxsync/cutwait.h"

namespace tavrin::vxsync {

uint64_t CutList::Add(std::function<void()> cut) {
  {
    std::lock_guard g(mu_);
    if (!cut_) {
      cuts_.emplace(++next_, std::move(cut));
      return next_;
    }
  }
  cut();
  return 0;
}

void CutList::Remove(uint64_t id) {
  std::lock_guard g(mu_);
  cuts_.erase(id);
}

void CutList::Cut() {
  std::map<uint64_t, std::function<void()>> cuts;
  {
    std::lock_guard g(mu_);
    cut_ = true;
    cuts.swap(cuts_);
  }
  for (auto& [id, cut] : cuts) cut();
}

bool CutList::IsCut() const {
  std::lock_guard g(mu_);
  return cut_;
}

}  // namespace tavrin::vxsync
