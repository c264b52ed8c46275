// The content processors: the background workers of the sensor API object
// that turn content changes into sensor configuration without an operator's
// request.
//
//   - the YARA consumer builds rule-set archives from queued build jobs; its
//     result loop stores each archive and queues one policy update for the
//     policies that use a changed rule set;
//   - the file-source consumer runs the connector fetch of connector-powered
//     file sources, fed by the file-source scheduler and by the GraphQL API;
//   - the collection-sync debouncer folds a burst of changes to one file
//     collection into one rebuild and one apply of the policies using it.
//
// Threads: the YARA consumer's loop and its result loop, the file-source
// workers and the scheduler's ticker (their own), and the debouncer's one
// timer thread, whose syncs run on a small pool of its own so that syncs of
// different collections run side by side and never under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/timeapi/clock.h"
#include "lib/util/error.h"

namespace tavrin::config {
struct SensorsConfig;
}
namespace tavrin::domain {
class Consumer;
class DBRepo;
class ConnectorRepo;
class FileSourceConnectorInvoker;
class FileSourceDBService;
class Queue;
class YaraFactory;
struct FileSource;
}  // namespace tavrin::domain
namespace tavrin::pkg::processor {
class FileSourceConsumer;
class FileSourceScheduler;
}  // namespace tavrin::pkg::processor
namespace tavrin::vxsync {
class BlockingPool;
}

namespace tavrin::sensorapi::app {

// Holds back the sync of a changed collection until it has been quiet for
// the buffer, so a burst of changes costs one rebuild. A collection whose
// changes never pause is still synced at most kMaxHoldBuffers buffers after
// its first pending change: otherwise a steady trickle of changes would
// keep its sensors on the old content for ever.
class CollectionSyncDebouncer {
 public:
  using Flush = std::function<void(int64_t collection_id)>;
  static constexpr std::chrono::seconds kDefaultBuffer{30};
  static constexpr int kMaxHoldBuffers = 5;

  // A buffer of zero or less syncs in the caller's thread at once.
  CollectionSyncDebouncer(std::chrono::nanoseconds buffer, Flush on_flush,
                          std::shared_ptr<timeapi::Clock> clock = timeapi::SystemClock(), size_t flush_threads = 4);
  ~CollectionSyncDebouncer();  // Shutdown()
  CollectionSyncDebouncer(const CollectionSyncDebouncer&) = delete;
  CollectionSyncDebouncer& operator=(const CollectionSyncDebouncer&) = delete;

  // Waits only for the lock (or, undebounced, for the syncs themselves).
  // After Shutdown the ids are dropped.
  void ScheduleCollectionSync(const std::vector<int64_t>& collection_ids);
  // The same without the hold: due at once (the syncs a stop left over).
  void ScheduleCollectionSyncNow(const std::vector<int64_t>& collection_ids);
  // Ends the timer thread; a sync already running completes. Answers the
  // collections whose sync had not begun (pending, or due and waiting for a
  // thread), in id order: their content has changed, so the caller keeps
  // them for the next start. Idempotent (a second call answers none).
  std::vector<int64_t> Shutdown();

  std::chrono::nanoseconds BufferDuration() const { return buffer_; }
  // Collections waiting for their sync.
  size_t Pending() const;

 private:
  struct Entry {
    util::TimePoint first;     // the first change since the last sync
    util::TimePoint deadline;  // when it is synced
  };
  void Run(std::stop_token stop);
  void Fire(int64_t id);
  void schedule(const std::vector<int64_t>& collection_ids, std::chrono::nanoseconds hold);

  const std::chrono::nanoseconds buffer_;
  std::shared_ptr<timeapi::Clock> clock_;
  std::atomic<bool> shut_down_{false};

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  Flush on_flush_;
  std::map<int64_t, Entry> pending_;
  std::set<std::pair<util::TimePoint, int64_t>> by_deadline_;
  std::set<int64_t> queued_;  // due and handed to a flush thread, not begun
  std::optional<util::TimePoint> sleeping_until_;  // the timer thread's sleep
  std::stop_source wake_;                          // ends that sleep early

  std::unique_ptr<vxsync::BlockingPool> flushes_;
  std::jthread timer_;
};

// A policy update applied at once as the user "SYSTEM", as the job queue's
// consumer applies one.
using DirectPolicyUpdate = std::function<util::Status(const std::vector<int64_t>& policy_ids)>;

// What the processors work with; all of it outlives them.
struct ProcessorServices {
  const config::SensorsConfig* Config = nullptr;  // required
  domain::DBRepo* DB = nullptr;                   // required
  domain::FileSourceDBService* FileSources = nullptr;  // the scheduler's listing; required
  domain::ConnectorRepo* Connectors = nullptr;         // handed to the connector; required
  // None: the server has no connector runtime (every fetch fails so).
  std::shared_ptr<domain::FileSourceConnectorInvoker> Invoker;
  // Where policy updates go; none: they are applied at once through
  // DirectUpdate.
  domain::Queue* Queue = nullptr;
  DirectPolicyUpdate DirectUpdate;
  // Applies configuration to the sensors of each policy, as no user.
  std::function<void(const std::vector<int64_t>& policy_ids)> ApplyPolicies;
  std::shared_ptr<timeapi::Clock> Clock = timeapi::SystemClock();
  size_t CollectionSyncThreads = 4;  // the debouncer's flushes at once
};

// "collection-sync-buffer-duration": 30 seconds when absent; an explicit
// zero turns debouncing off.
std::chrono::nanoseconds CollectionSyncBuffer(const config::SensorsConfig& cfg);

// Publishes one policy update for the policies as the user "SYSTEM" with a
// fresh request id, without waiting for the broker's acknowledgement.
util::Status PublishPolicyUpdate(domain::Queue* queue, const std::vector<int64_t>& policy_ids);
// Sends one policy update as background work sends it: published on the
// job queue (PublishPolicyUpdate); on a server without one (single-sensor
// mode runs no broker) applied at once through `direct`, as the queue's
// consumer would apply it. The publish's or the apply's failure is
// returned, "no job queue" when there is neither.
util::Status SendPolicyUpdate(domain::Queue* queue, const DirectPolicyUpdate& direct,
                              const std::vector<int64_t>& policy_ids);

// How long one connector fetch may take: the source's interval in scheduler
// ticks, at most an hour (an hour too when it has none).
std::chrono::nanoseconds FetchDeadline(const domain::FileSource& source, std::chrono::nanoseconds tick);

// One connector fetch of one file source, ended early by `stop`. The
// failures of the data read and of the invocation become the source's
// stored error, unless `stop` cut the invocation short.
util::Status InvokeFileSourceConnector(const ProcessorServices& s, const domain::FileSource& source,
                                       std::stop_token stop);

class ContentProcessors {
 public:
  explicit ContentProcessors(ProcessorServices services);
  ~ContentProcessors();  // Stop()
  ContentProcessors(const ContentProcessors&) = delete;
  ContentProcessors& operator=(const ContentProcessors&) = delete;

  // Creates and starts every processor. Fails with "unable to create yara
  // factory: %w" or "unable to create file source scheduler: %w", having
  // stopped what it started.
  util::Status Start();
  // Stops the file-source consumer (a fetch in progress is cancelled, and
  // not recorded as the source's error), the YARA consumer, the scheduler,
  // the debouncer (the collections still waiting for their sync are kept in
  // the store, and Start syncs them at once), then the YARA result loop;
  // returns once all have ended. Idempotent.
  void Stop();

  // None before Start.
  std::shared_ptr<domain::Consumer> Yara() const;
  std::shared_ptr<pkg::processor::FileSourceConsumer> FileSource() const;
  // False (the ids dropped) before Start and after Stop.
  bool ScheduleCollectionSync(const std::vector<int64_t>& collection_ids);

 private:
  void FlushCollection(int64_t collection_id);
  void YaraResults(std::stop_token stop);

  ProcessorServices s_;
  mutable std::mutex mu_;  // over the pointers below, never across a call into them
  bool stopped_ = false;
  std::shared_ptr<domain::YaraFactory> factory_;
  std::shared_ptr<domain::Consumer> yara_;
  std::shared_ptr<pkg::processor::FileSourceConsumer> file_source_;
  std::unique_ptr<pkg::processor::FileSourceScheduler> scheduler_;
  std::shared_ptr<CollectionSyncDebouncer> debouncer_;
  std::stop_source fetches_;  // cancels the connector fetches in progress
  std::jthread yara_results_;
};

}  // namespace tavrin::sensorapi::app
