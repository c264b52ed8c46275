/*
 * Queues file sources and starts their connectors on a pool, keeping a current status and a short
 * history per source. SendMessage puts a source in a bounded queue and posts one pool task for it;
 * that task takes a source and hands it to the invoker. Sources sent before Start only wait, and
 * Start posts their tasks. A job whose invoker succeeds stays in processing until UpdateJobStatus
 * reports its end, while a failed start ends it at once. After Stop nothing more is accepted.
 */
#include "pkg/processor/consumer.h"

#include <exception>
#include <mutex>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::pkg::processor {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(FileSourceJobStatus);

namespace {

constexpr size_t kHistory = 20;

// Zero or a negative request means one worker per hardware thread; hardware_concurrency may return
// 0 when it can't tell, hence the fallback to 1.
int WorkerCount(int requested) {
  if (requested >= 1) return requested;
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

}  // namespace

// The queue length follows from the resolved worker count: 4 workers give room for 12 waiting
// sources. num_workers_ has to be declared before queue_ and pool_, since members initialize in
// declaration order.
FileSourceConsumer::FileSourceConsumer(int workers, ConnectorInvoker invoker, std::shared_ptr<timeapi::Clock> clock)
    : num_workers_(WorkerCount(workers)),
      invoker_(std::move(invoker)),
      clock_(std::move(clock)),
      queue_(static_cast<size_t>(3 * num_workers_)),
      // One task per queued source, so the pool's queue takes as many as
      // the source queue.
      pool_(static_cast<size_t>(num_workers_), static_cast<size_t>(3 * num_workers_), "file-sources") {}

FileSourceConsumer::~FileSourceConsumer() { Stop(); }

std::shared_ptr<FileSourceConsumer> NewFileSourceConsumer(int workers, ConnectorInvoker invoker,
                                                          std::shared_ptr<timeapi::Clock> clock) {
  return std::make_shared<FileSourceConsumer>(workers, std::move(invoker), std::move(clock));
}

void FileSourceConsumer::Start() {
  logctl::Infof("File source consumer started with %d workers", num_workers_);
  size_t queued = 0;
  {
    // Setting started_ and reading the queue size under one exclusive lock splits the sources
    // cleanly: those counted here get their task below, later ones get it from SendMessage.
    std::unique_lock l(send_mu_);
    if (stopping_ || started_) return;
    started_ = true;
    queued = queue_.Size();
  }
  // The sources queued before the start, one task each.
  for (size_t i = 0; i < queued; ++i) (void)pool_.TryPost([this] { Take(); });
}

void FileSourceConsumer::Take() {
  // A running count of tasks, not a thread's identity; it only labels log lines.
  const int worker = ++taken_;
  if (stop_.stop_requested()) return;  // the stop drops what is still queued
  auto msg = queue_.TryReceive();
  if (!msg) return;
  Process(worker, *msg->FileSource);
}

// A skipped source gets no new status record, so whatever an earlier job left stays visible.
void FileSourceConsumer::Process(int i, const domain::FileSource& source) {
  logctl::Debugf("Worker %d processing file source %d", i, source.ID);
  if (!source.Enabled || !source.ConnectorID) {
    if (!source.Enabled) {
      logctl::Debugf("File source %d is not enabled, skipping processing", source.ID);
    } else {
      logctl::Debugf("File source %d is not powered by a connector, skipping processing", source.ID);
    }
    logctl::Debugf("Worker %d skipping file source %d (not enabled or no connector)", i, source.ID);
    return;
  }
  SetJobStatus(source.ID, StatusProcessing, std::nullopt);
  // A connector start that throws fails this job, not the worker's thread
  // (and with it the server).
  util::Status st;
  try {
    st = invoker_(source);
  } catch (const std::exception& e) {
    st = util::Fail(util::Sprintf("connector start failed: %s", e.what()));
  } catch (...) {
    st = util::Fail("connector start failed: unknown exception");
  }
  if (!st) {
    logctl::Errorf("Worker %d failed to invoke connector for file source %d: %v", i, source.ID, st.error());
    SetJobStatus(source.ID, StatusError, st.error().Message());
    return;
  }
  logctl::Debugf("Worker %d successfully invoked connector for file source %d", i, source.ID);
}

// Processing replaces the source's record; a final status only closes a record that is still open.
// The first outcome therefore wins: if a connector reports completion and its invoker then returns
// an error, the error is ignored.
void FileSourceConsumer::SetJobStatus(int64_t source_id, const FileSourceStatus& status,
                                      std::optional<std::string> error) {
  std::unique_lock l(status_mu_);
  auto now = clock_->Now();
  if (status == StatusProcessing) {
    status_[source_id] = FileSourceJobStatus{source_id, StatusProcessing, now, std::nullopt, std::nullopt};
    return;
  }
  auto it = status_.find(source_id);
  if (it == status_.end() || it->second.CompletedAt) return;
  it->second.CompletedAt = now;
  it->second.Status = status;
  it->second.Error = std::move(error);
  // Taken while status_mu_ is held, so code needing both locks must keep this order.
  std::unique_lock h(history_mu_);
  auto& list = history_[source_id];
  list.push_back(it->second);
  // The oldest entries go first: a 21st finished job pushes out the first.
  if (list.size() > kHistory) list.erase(list.begin(), list.end() - kHistory);
}

// Callers can only end a job; opening one is left to Process.
void FileSourceConsumer::UpdateJobStatus(int64_t source_id, const FileSourceStatus& status,
                                         std::optional<std::string> error) {
  if (status != StatusCompleted && status != StatusError) {
    logctl::Warnf("External UpdateJobStatus called with non-final status %s for file source %d, ignoring", status,
                  source_id);
    return;
  }
  SetJobStatus(source_id, status, std::move(error));
}

std::optional<FileSourceJobStatus> FileSourceConsumer::GetJobStatus(int64_t source_id) const {
  std::shared_lock l(status_mu_);
  auto it = status_.find(source_id);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

bool FileSourceConsumer::IsProcessing(int64_t source_id) const {
  std::shared_lock l(status_mu_);
  auto it = status_.find(source_id);
  return it != status_.end() && it->second.Status == StatusProcessing;
}

std::vector<FileSourceJobStatus> FileSourceConsumer::GetJobHistory(int64_t source_id) const {
  std::shared_lock l(history_mu_);
  auto it = history_.find(source_id);
  return it == history_.end() ? std::vector<FileSourceJobStatus>{} : it->second;
}

bool FileSourceConsumer::SendMessage(const domain::FileSource& source) {
  bool queued = false;
  {
    // Nothing is logged under this lock: a log sink may itself wait on the
    // consumer (a Stop takes the lock), and the logger holds its own lock
    // while a sink runs.
    std::shared_lock l(send_mu_);
    if (stopping_) return false;
    // The queue holds its own copy, so the caller may change or drop its source afterwards.
    queued = queue_.TryOffer(FileSourceMessage{std::make_shared<const domain::FileSource>(source)});
    // Its task; the pool's queue is as long as the source queue, so one
    // that took the source takes the task too.
    if (queued && started_) (void)pool_.TryPost([this] { Take(); });
  }
  if (!queued) {
    logctl::Warnf("Message channel full, dropping file source %d", source.ID);
    return false;
  }
  logctl::Debugf("Queued file source %d for processing", source.ID);
  return true;
}

void FileSourceConsumer::Stop() {
  {
    // The exclusive lock waits out sends in progress, so no source is queued once stopping_ is
    // set. A second call returns at once, even if the first is still stopping the pool.
    std::unique_lock l(send_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  logctl::Debugf("File source consumer stopping");
  // Comes before the pool's stop so that a task starting from now on returns without invoking a
  // connector; an invoker already running isn't told.
  stop_.request_stop();
  pool_.Stop();
  queue_.Close();
  logctl::Debugf("File source consumer stopped");
}

}  // namespace tavrin::pkg::processor
