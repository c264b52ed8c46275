// Connector-powered file sources are fetched in the background: the
// consumer's pool of workers (threads only while there are sources to
// start) takes sources from a bounded in-memory queue (3 per worker) and starts each one's connector through the
// connector invoker, which returns as soon as the connector has accepted
// the work; the result comes back later through the file-source processor,
// which ends the job. For every source the consumer keeps its current job
// and the last 20 finished ones, in memory only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/files.h"
#include "lib/timeapi/clock.h"
#include "lib/util/error.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxsync/channel.h"
#include "lib/vxsync/pool.h"

namespace tavrin::pkg::processor {

using FileSourceStatus = std::string;
inline const FileSourceStatus StatusProcessing = "PROCESSING";
inline const FileSourceStatus StatusCompleted = "COMPLETED";
inline const FileSourceStatus StatusError = "ERROR";

// One fetch job of one source.
struct FileSourceJobStatus {
  int64_t FileSourceID = 0;
  FileSourceStatus Status;
  util::TimePoint StartedAt{};
  std::optional<util::TimePoint> CompletedAt;
  std::optional<std::string> Error;

  template <class J = FileSourceJobStatus>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("fileSourceID", &J::FileSourceID), Field("status", &J::Status),
                          Field("startedAt", &J::StartedAt), Field("completedAt", &J::CompletedAt, vxjson::OmitEmpty),
                          Field("error", &J::Error, vxjson::OmitEmpty));
  }
  bool operator==(const FileSourceJobStatus&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(FileSourceJobStatus);

// One queued source, as it was when queued.
struct FileSourceMessage {
  std::shared_ptr<const domain::FileSource> FileSource;
};

// What the scheduler hands sources to.
class FileSourceMessageInterface {
 public:
  virtual ~FileSourceMessageInterface() = default;
  // Never waits: whether the source was queued.
  virtual bool SendMessage(const domain::FileSource& source) = 0;
};

// Starts a source's connector; returns once the connector has accepted.
using ConnectorInvoker = std::function<util::Status(const domain::FileSource&)>;

class FileSourceConsumer final : public FileSourceMessageInterface {
 public:
  // A worker count below 1 becomes the number of processors.
  FileSourceConsumer(int workers, ConnectorInvoker invoker,
                     std::shared_ptr<timeapi::Clock> clock = timeapi::SystemClock());
  ~FileSourceConsumer() override;  // Stop()
  FileSourceConsumer(const FileSourceConsumer&) = delete;
  FileSourceConsumer& operator=(const FileSourceConsumer&) = delete;

  void Start();
  // False without a log line once Stop has begun; false with the warning
  // "Message channel full, dropping file source %d" when the queue is full.
  bool SendMessage(const domain::FileSource& source) override;
  // Ends the source's open job; only "COMPLETED" and "ERROR" are taken.
  void UpdateJobStatus(int64_t source_id, const FileSourceStatus& status, std::optional<std::string> error);
  std::optional<FileSourceJobStatus> GetJobStatus(int64_t source_id) const;
  bool IsProcessing(int64_t source_id) const;
  // Oldest first; empty when there are none.
  std::vector<FileSourceJobStatus> GetJobHistory(int64_t source_id) const;
  // Ends the workers (one inside the invoker finishes that call first) and
  // drops what is still queued. Idempotent.
  void Stop();

  int Workers() const { return num_workers_; }

 private:
  // One queued source to its connector (none once the stop has begun).
  void Take();
  void Process(int i, const domain::FileSource& source);
  void SetJobStatus(int64_t source_id, const FileSourceStatus& status, std::optional<std::string> error);

  const int num_workers_;
  ConnectorInvoker invoker_;
  std::shared_ptr<timeapi::Clock> clock_;
  vxsync::Channel<FileSourceMessage> queue_;

  // No line is logged while one of these locks is held: the logger calls
  // its sink under a lock of its own, and a sink may wait on the consumer.
  std::shared_mutex send_mu_;  // SendMessage shared, Stop exclusive
  bool stopping_ = false;
  bool started_ = false;
  std::stop_source stop_;
  std::atomic<int> taken_{0};
  vxsync::BlockingPool pool_;

  mutable std::shared_mutex status_mu_;
  std::map<int64_t, FileSourceJobStatus> status_;
  mutable std::shared_mutex history_mu_;  // taken after status_mu_, never before
  std::map<int64_t, std::vector<FileSourceJobStatus>> history_;
};

std::shared_ptr<FileSourceConsumer> NewFileSourceConsumer(
    int workers, ConnectorInvoker invoker, std::shared_ptr<timeapi::Clock> clock = timeapi::SystemClock());

}  // namespace tavrin::pkg::processor
