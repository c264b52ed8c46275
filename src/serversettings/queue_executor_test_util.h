// An executor that holds posted work until the test runs it.
#pragma once

#include <mutex>
#include <vector>

#include "lib/vxsync/pool.h"

namespace tavrin::serversettings {

class QueueExecutor : public vxsync::Executor {
 public:
  util::Status Post(vxsync::Work work) override {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(work));
    return util::Ok();
  }
  // Runs what is queued; the number of items run.
  size_t RunAll() {
    std::vector<vxsync::Work> q;
    {
      std::lock_guard lock(m_);
      q.swap(queue_);
    }
    for (auto& w : q) w();
    return q.size();
  }

 private:
  std::mutex m_;
  std::vector<vxsync::Work> queue_;
};

}  // namespace tavrin::serversettings
