// Test helpers of the server settings: an executor that holds posted work
// until the test runs it, and records read from JSON.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/vxsync/pool.h"
#include "serversettings/serversettings.h"

namespace tavrin::serversettings::testsupport {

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

// A settings record holding the JSON's values over the defaults.
inline PropertySet Record(std::string_view json) {
  PropertySet p = NewPropertySet();
  EXPECT_TRUE(p.UnmarshalJSON(json).has_value()) << json;
  return p;
}

}  // namespace tavrin::serversettings::testsupport
