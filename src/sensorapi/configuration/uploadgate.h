// The bound on large uploads in flight. Both drivers read an upload whole
// into memory before they send it, so each large push holds a copy of its
// file: uploads over a size pass a gate that lets a few through at once,
// and many sensors pushing one big rule set hold at most that many copies.
// Smaller uploads never wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavrin::sensorapi::configuration {

class UploadGate {
 public:
  static constexpr int64_t kLargeUpload = int64_t{16} << 20;
  static constexpr int kLargeAtOnce = 4;

  UploadGate(int64_t threshold, int capacity) : threshold_(threshold), capacity_(capacity) {}

  // Holds a place for one upload of `size` bytes while it lives (none for
  // a small one). Blocks the calling (cycle) thread until a place is free.
  class Slot {
   public:
    Slot(UploadGate& gate, int64_t size);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    UploadGate* gate_ = nullptr;
  };

  // Places taken now, and the most ever taken at once.
  int InFlight() const;
  int Peak() const;

 private:
  int64_t threshold_;
  int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0, peak_ = 0;
};

// The process-wide gate: over 16 MiB, four at once.
UploadGate& LargeUploads();

}  // namespace tavrin::sensorapi::configuration
