// A signal broadcaster whose subscribers coalesce signals they have not yet
// taken.
#pragma once

#include <memory>
#include <vector>

#include "lib/vxsync/channel.h"

namespace tavrin::vxsync {

class MultiSubsEventBus {
 public:
  // A new subscriber's queue (capacity 1). Subscribe before publishing
  // starts: the list itself is not locked.
  std::shared_ptr<Channel<bool>> Subscribe() {
    subscribers_.push_back(std::make_shared<Channel<bool>>(1));
    return subscribers_.back();
  }

  // Offers one signal to each subscriber, in subscription order, without
  // waiting: one that still holds an untaken signal gets no second one.
  void Publish() {
    for (auto& s : subscribers_) s->TryOffer(true);
  }

 private:
  std::vector<std::shared_ptr<Channel<bool>>> subscribers_;
};

inline std::unique_ptr<MultiSubsEventBus> NewMultiSubsEventBus() { return std::make_unique<MultiSubsEventBus>(); }

}  // namespace tavrin::vxsync
