/*
 * Measures time from two stored points and a running flag; a start at the zero point marks a watch
 * never started.
 */
#include "lib/vxdebug/stopwatch.h"

namespace tavrin::vxdebug {

std::chrono::nanoseconds StopWatchImpl::Elapsed() const {
  if (startTime_ == globalEmptyTime) return std::chrono::nanoseconds{0};
  if (started_) return Now() - startTime_;
  return stopTime_ - startTime_;
}

void StopWatchImpl::Restart() {
  startTime_ = Now();
  started_ = true;
}

void StopWatchImpl::Start() {
  if (started_) return;
  Restart();
}

std::chrono::nanoseconds StopWatchImpl::Stop() {
  if (started_) {
    stopTime_ = Now();
    started_ = false;
  }
  // started_ is false by now, so Elapsed uses the fixed stopTime_ and repeated calls agree.
  return Elapsed();
}

}  // namespace tavrin::vxdebug
