/*
 * Wraps a reader so that one thread can wait until another has closed it. Reads pass straight
 * through; a one-shot latch carries the signal from Close to Wait.
 */
#include "lib/fileapi/closemonitor.h"

#include <latch>
#include <mutex>

namespace tavrin::fileapi {

namespace {

class closeMonitor : public CloseMonitor {
 public:
  closeMonitor(std::shared_ptr<Reader> reader, std::function<util::Status()> closer)
      : reader_(std::move(reader)), closer_(std::move(closer)) {}

  util::Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }

  util::Status Close() override {
    util::Status result = closer_ ? closer_() : util::Ok();
    // Counted down after the closer, so a waiter resumes with its work done, and only once, since
    // a latch mustn't go below zero.
    std::call_once(once_, [this] { done_.count_down(); });
    return result;
  }

  void Wait() override { done_.wait(); }

 private:
  std::shared_ptr<Reader> reader_;
  std::function<util::Status()> closer_;
  std::once_flag once_;
  std::latch done_{1};
};

}  // namespace

std::unique_ptr<CloseMonitor> NewCloseMonitor(std::shared_ptr<Reader> reader, std::function<util::Status()> closer) {
  return std::make_unique<closeMonitor>(std::move(reader), std::move(closer));
}

}  // namespace tavrin::fileapi
