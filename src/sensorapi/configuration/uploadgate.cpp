/*
 * Counts places under one mutex: a Slot takes one in its constructor, waiting while none is free,
 * and gives it back in its destructor.
 */
#include "sensorapi/configuration/uploadgate.h"

#include <algorithm>

namespace tavrin::sensorapi::configuration {

UploadGate::Slot::Slot(UploadGate& gate, int64_t size) {
  // A size equal to the threshold takes no place; gate_ stays null, which makes the destructor a
  // no-op.
  if (size <= gate.threshold_) return;
  std::unique_lock l(gate.mu_);
  gate.cv_.wait(l, [&] { return gate.taken_ < gate.capacity_; });
  ++gate.taken_;
  gate.peak_ = std::max(gate.peak_, gate.taken_);
  gate_ = &gate;
}

UploadGate::Slot::~Slot() {
  if (!gate_) return;
  {
    std::lock_guard g(gate_->mu_);
    --gate_->taken_;
  }
  gate_->cv_.notify_one();
}

int UploadGate::InFlight() const {
  std::lock_guard g(mu_);
  return taken_;
}

int UploadGate::Peak() const {
  std::lock_guard g(mu_);
  return peak_;
}

UploadGate& LargeUploads() {
  static UploadGate gate(UploadGate::kLargeUpload, UploadGate::kLargeAtOnce);
  return gate;
}

}  // namespace tavrin::sensorapi::configuration
