// The gate of large uploads: at most its capacity of large uploads at
// once, small ones never held back.
#include "sensorapi/configuration/uploadgate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::sensorapi::configuration {
namespace {

TEST(UploadGate, LargeUploadsPassAFewAtATime) {
  UploadGate gate(/*threshold=*/100, /*capacity=*/2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> large;
  for (int i = 0; i < 8; ++i)
    large.emplace_back([&] {
      UploadGate::Slot slot(gate, 101);
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --inside;
    });
  // While the large ones queue, a small one and one at the threshold go by.
  {
    UploadGate::Slot small(gate, 100);
    UploadGate::Slot tiny(gate, 0);
  }
  for (auto& t : large) t.join();
  EXPECT_EQ(gate.Peak(), 2);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(gate.InFlight(), 0);
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
