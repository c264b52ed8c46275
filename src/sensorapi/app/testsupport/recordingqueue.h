// The job queue as a list of the policy updates published, for the tests of
// the content processors and the updater loop: each publish is checked for
// what every background publish must carry (the policy stream, the user
// "SYSTEM" with a 32-character request id, no wait for the broker).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "domain/queue.h"
#include "pkg/queue/events.h"

namespace tavrin::sensorapi::app::testsupport {

class RecordingQueue final : public domain::Queue {
 public:
  void Close() override {}
  util::Status Subscribe() override { return util::Ok(); }
  util::Status Publish(domain::Event& e, bool async) override {
    std::lock_guard g(mu_);
    if (down || refusals > 0) {
      if (refusals > 0) --refusals;
      cv_.notify_all();
      return util::Fail("broker down");
    }
    auto* p = dynamic_cast<pkg::queue::PolicyUpdatesEvent*>(&e);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(async);
    EXPECT_EQ(e.Namespace(), pkg::queue::kPolicyNamespace);
    if (p) {
      EXPECT_EQ(p->RemoteUserContext.Username(), user);
      // A background publish mints its request id; a request's is its own.
      if (user == "SYSTEM") {
        EXPECT_EQ(p->RemoteUserContext.RequestID().size(), 32u);
      }
      published_.push_back(p->PolicyIDs.value_or(std::vector<int64_t>{}));
    }
    cv_.notify_all();
    return util::Ok();
  }
  std::vector<std::vector<int64_t>> Published() {
    std::lock_guard g(mu_);
    return published_;
  }
  // Waits (bounded only against a hang) until `n` publishes were taken.
  std::vector<std::vector<int64_t>> WaitPublished(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return published_.size() >= n; });
    return published_;
  }

  // The user every publish carries: the background's, or a request's.
  std::string user = "SYSTEM";
  // Guarded by the queue's own lock: set before the publishes they govern.
  bool down = false;
  int refusals = 0;  // the next publishes that fail

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<int64_t>> published_;
};

}  // namespace tavrin::sensorapi::app::testsupport
