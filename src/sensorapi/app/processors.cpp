/*
 * Runs the background work that keeps stored detection content and the sensors' policies in step:
 * it compiles YARA rule sets, fetches file sources through connectors and syncs file collections.
 * SensorAPI builds one ContentProcessors, whose Start creates the workers and whose Stop winds
 * them down once. A changed collection goes to the debouncer, which holds its id until a deadline;
 * a pool thread then syncs the collection and applies the policies that use it. YARA results are
 * read on a thread of their own, which stores them and sends the policy updates through the job
 * queue, or directly when there is none. Collection ids still waiting at the stop are written back
 * to the database, and the next Start syncs them first.
 */
#include "sensorapi/app/processors.h"

#include <algorithm>
#include <map>
#include <set>

#include "config/blocks.h"
#include "connectors/ui/models/http.h"
#include "domain/batch.h"
#include "domain/builtcontent.h"
#include "domain/connectorinvoker.h"
#include "domain/files.h"
#include "domain/queue.h"
#include "domain/repo.h"
#include "domain/yarabuild.h"
#include "lib/apidclient/usercontext.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/record.h"
#include "lib/vxsync/pool.h"
#include "pkg/processor/consumer.h"
#include "pkg/processor/scheduler.h"
#include "pkg/queue/events.h"
#include "domain/services.h"
#include "sensorapi/app/app.h"
#include "sensorapi/app/contentstore.h"

namespace tavrin::sensorapi::app {

namespace {

// The sensors of a policy and their recompute, as the policy update reads
// them, over the sensor database.
class SensorsOfPolicies final : public domain::QueueEventRepo {
 public:
  // Keeps only a reference, so the store must outlive the adapter; applyPolicyUpdate builds one on
  // its stack for a single call.
  explicit SensorsOfPolicies(domain::DBRepo& db) : db_(db) {}
  util::Result<domain::UIDList> GetSensorUIDsForGlobalGroup() override { return db_.GetSensorUIDsForGlobalGroup(); }
  util::Result<domain::UIDList> GetSensorUIDsByPolicyID(int64_t policy_id) override {
    return db_.GetSensorUIDsByPolicyID(policy_id);
  }
  util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) override {
    return db_.UpdateSensorDesiredState(uid, user);
  }

 private:
  domain::DBRepo& db_;
};

// The YARA consumer's pool: a fixed count, whatever the machine.
constexpr int kYaraProcessors = 15;
// Upper bound of a fetch's deadline, and the deadline itself when the source has no usable
// interval.
constexpr auto kMaxFetch = std::chrono::hours(1);
constexpr const char* kCollectionUpdater = "system:collection-debouncer";
// Upper bound on the ids the timer thread takes under one hold of the lock. With 600 ids due at
// once it takes 256, 256 and 88, and schedulers can get in between.
constexpr size_t kDueBatch = 256;

}  // namespace

// ---- the collection-sync debouncer

CollectionSyncDebouncer::CollectionSyncDebouncer(std::chrono::nanoseconds buffer, Flush on_flush,
                                                 std::shared_ptr<timeapi::Clock> clock, size_t flush_threads)
    : buffer_(buffer), clock_(std::move(clock)), on_flush_(std::move(on_flush)) {
  // A buffer of zero or less turns the holding off: neither pool nor timer thread exists, and
  // schedule flushes on the caller's thread. Shutdown therefore checks both before it uses them.
  if (buffer_ <= std::chrono::nanoseconds::zero()) return;
  // Created before the timer thread, because Run posts to the pool without checking that it is
  // there.
  flushes_ = std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, flush_threads), 1 << 16, "collection-sync");
  timer_ = std::jthread([this](std::stop_token st) { Run(st); });
}

// The ids Shutdown returns are lost here; an owner who wants to keep them has to call Shutdown
// first.
CollectionSyncDebouncer::~CollectionSyncDebouncer() { Shutdown(); }

// Counts only the ids still waiting for their deadline, not those already handed to the flush
// pool.
size_t CollectionSyncDebouncer::Pending() const {
  std::lock_guard g(mu_);
  return pending_.size();
}

void CollectionSyncDebouncer::ScheduleCollectionSync(const std::vector<int64_t>& collection_ids) {
  schedule(collection_ids, buffer_);
}

// Uses a zero hold, which makes the deadline the present moment. An id that is already pending is
// pulled forward rather than entered twice.
void CollectionSyncDebouncer::ScheduleCollectionSyncNow(const std::vector<int64_t>& collection_ids) {
  schedule(collection_ids, std::chrono::nanoseconds::zero());
}

// Enters each id in two structures that must agree: pending_ finds an entry by id, by_deadline_
// orders the same entries by time. A repeated request moves the existing entry, so a burst of
// changes to one collection ends in one flush.
void CollectionSyncDebouncer::schedule(const std::vector<int64_t>& collection_ids, std::chrono::nanoseconds hold) {
  if (buffer_ <= std::chrono::nanoseconds::zero()) {
    for (int64_t id : collection_ids) {
      Flush f;
      {
        std::lock_guard g(mu_);
        // Copied under the lock and called outside it, because a flush does database work and may
        // run long. After Shutdown the copy is empty and the ids are skipped.
        f = on_flush_;
      }
      if (f) f(id);
    }
    return;
  }
  std::lock_guard g(mu_);
  // Tested under the lock that Shutdown drains under, after it has set the flag. A caller that
  // still sees false here has its ids in place before the drain; a later one adds nothing that
  // would be left behind.
  if (shut_down_.load()) return;
  const auto now = clock_->Now();
  const auto held = std::chrono::duration_cast<util::TimePoint::duration>(hold);
  const auto bound = std::chrono::duration_cast<util::TimePoint::duration>(buffer_) * kMaxHoldBuffers;
  for (int64_t id : collection_ids) {
    auto [it, fresh] = pending_.try_emplace(id, Entry{now, now});
    // The set is keyed by deadline and id, so the old pair has to go before the deadline changes;
    // afterwards it could no longer be found and would fire as a second, stale entry.
    if (!fresh) by_deadline_.erase({it->second.deadline, id});
    // Each request restarts the hold, but never beyond the bound counted from the first one, so a
    // collection that keeps changing is still synced. With a buffer of 30 s, an id requested at 0
    // s and again at 20 s moves from 30 s to 50 s if the bound allows it; the bound is
    // kMaxHoldBuffers times 30 s.
    it->second.deadline = std::min(now + held, it->second.first + bound);
    by_deadline_.insert({it->second.deadline, id});
  }
  // The timer thread sleeps until the earliest deadline; wake it only when
  // that moved earlier (or it waits for work).
  if (by_deadline_.empty()) return;
  const auto earliest = by_deadline_.begin()->first;
  // An empty sleeping_until_ means the timer thread is not in its timed sleep. Stopping the old
  // wake_ source then does no harm, since Run makes a new one before it sleeps again.
  if (!sleeping_until_ || earliest < *sleeping_until_) {
    wake_.request_stop();
    changed_.notify_all();
  }
}

// The timer thread: waits for work, sleeps until the earliest deadline with the lock released,
// then moves the due ids to the flush pool. It never flushes itself, so a slow sync does not delay
// other deadlines.
void CollectionSyncDebouncer::Run(std::stop_token stop) {
  // Registered before the lock is taken: if the stop was already requested, the callback runs at
  // once on this thread and would deadlock on mu_. On the way out the lock is released first,
  // being declared later, so a callback still running elsewhere can finish while its destructor
  // waits for it.
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard g(mu_);
    wake_.request_stop();
    changed_.notify_all();
  });
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    if (by_deadline_.empty()) {
      // Releases the lock while it waits and also returns on a stop; the loop condition then
      // decides which of the two it was.
      changed_.wait(l, stop, [&] { return !by_deadline_.empty(); });
      continue;
    }
    const auto until = by_deadline_.begin()->first;
    // A stop source cannot be reset, so each sleep needs a new one. It is replaced under the same
    // hold of the lock as the stop check above; a stop arriving in between has its callback wait
    // for the lock and then wakes this new source, so no wake-up is lost.
    wake_ = std::stop_source();
    auto wake = wake_.get_token();
    sleeping_until_ = until;
    l.unlock();
    clock_->SleepUntil(until, wake);
    l.lock();
    sleeping_until_.reset();
    if (stop.stop_requested()) break;
    // Read again after the sleep, which may have been cut short by an earlier deadline. In that
    // case nothing may be due yet, and the loop goes round to sleep until the new one.
    const auto now = clock_->Now();
    // Taken in small batches, so that a burst coming due never holds the
    // lock against the schedulers for long.
    std::vector<int64_t> due;
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now && due.size() < kDueBatch) {
      const int64_t id = by_deadline_.begin()->second;
      by_deadline_.erase(by_deadline_.begin());
      pending_.erase(id);
      due.push_back(id);
    }
    if (due.empty()) continue;
    // Queued until a flush thread begins it: a stop before that keeps it.
    queued_.insert(due.begin(), due.end());
    // Posting is done without the lock, since Fire needs it on the pool's threads. When a post is
    // refused the loop ends, and the ids not posted stay in queued_, where Shutdown finds them.
    l.unlock();
    for (int64_t id : due)
      if (!flushes_->Post([this, id] { Fire(id); })) break;
    l.lock();
  }
}

// Runs on a pool thread. Taking the id out of queued_ is the point at which responsibility passes
// from Shutdown to this flush: before it, a stop hands the id back to the caller; after it, the
// flush goes ahead.
void CollectionSyncDebouncer::Fire(int64_t id) {
  Flush f;
  {
    std::lock_guard g(mu_);
    if (shut_down_.load()) return;  // Shutdown answers it
    queued_.erase(id);
    f = on_flush_;
  }
  if (!f) return;
  logctl::Debugf("collection sync debouncer firing for collection %d", id);
  f(id);
}

// Stops the debouncer and returns, sorted and without duplicates, the ids whose flush had not
// begun. Only the first call gets them; later calls, the destructor's included, return an empty
// list.
std::vector<int64_t> CollectionSyncDebouncer::Shutdown() {
  if (shut_down_.exchange(true)) return {};
  std::set<int64_t> left;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, entry] : pending_) left.insert(id);
    left.insert(queued_.begin(), queued_.end());
    pending_.clear();
    by_deadline_.clear();
    queued_.clear();
    on_flush_ = nullptr;
    logctl::Debugf("collection sync debouncer shut down");
  }
  // Done after the lock is released: request_stop runs Run's stop callback on this very thread,
  // and the callback locks mu_, as the timer thread must do before it can end.
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  // Stopped after the timer thread has been joined, so nothing posts to the pool any more.
  if (flushes_) flushes_->Stop();
  return {left.begin(), left.end()};
}

// ---- policy updates and connector fetches

std::chrono::nanoseconds CollectionSyncBuffer(const config::SensorsConfig& cfg) {
  const auto& d = cfg.Connectors.CollectionSyncBufferDuration;
  // A configured value is used as it is, zero included, and zero switches the holding off; the
  // default applies only when nothing is set.
  return d ? d->value() : std::chrono::nanoseconds(CollectionSyncDebouncer::kDefaultBuffer);
}

util::Status PublishPolicyUpdate(domain::Queue* queue, const std::vector<int64_t>& policy_ids) {
  if (!queue) return util::Fail("no job queue");
  auto user = apidclient::NewUserContext(std::string(apidclient::SystemUser));
  auto event = pkg::queue::NewPolicyUpdateEvent(policy_ids, *user);
  return queue->Publish(*event, true);
}

// The direct way is taken only when there is no queue. With neither, PublishPolicyUpdate returns
// its "no job queue" failure.
util::Status SendPolicyUpdate(domain::Queue* queue, const DirectPolicyUpdate& direct,
                              const std::vector<int64_t>& policy_ids) {
  if (!queue && direct) return direct(policy_ids);
  return PublishPolicyUpdate(queue, policy_ids);
}

// The source's interval counts scheduler ticks, so the deadline is the time until its next turn,
// at most an hour. With a tick of 10 minutes, an interval of 3 gives 30 minutes, and an interval
// of 6 or more gives the hour. A tick longer than the hour makes cap / tick zero, so every
// positive interval gets the cap.
std::chrono::nanoseconds FetchDeadline(const domain::FileSource& source, std::chrono::nanoseconds tick) {
  const std::chrono::nanoseconds cap = kMaxFetch;
  if (!source.Interval || *source.Interval <= 0 || tick <= std::chrono::nanoseconds::zero()) return cap;
  // Compared before multiplying, so a large interval cannot overflow.
  if (*source.Interval >= cap / tick) return cap;
  return std::min(cap, tick * *source.Interval);
}

namespace {

// Stores the failure with its file source. If that write fails too it is only logged, so the
// caller still returns the original cause.
void RecordFetchError(const ProcessorServices& s, const domain::FileSource& source, const util::Error& cause) {
  domain::FileSourceError e;
  e.FileSourceID = source.ID;
  e.Message = util::Sprintf("Unable to invoke fetch for file source %d %q: %v", source.ID, source.Alias, cause);
  e.CreatedAt = std::chrono::time_point_cast<util::TimePoint::duration>(s.Clock->Now());
  if (auto st = s.DB->UpsertFileSourceError(e); !st)
    logctl::Errorf("unable to upsert file error for file source %d: %v", source.ID, st.error());
}

// The collections whose sources changed after their last sync: the store
// lists them from the file's replacement until the sync, so these are the
// syncs a stop or a crash came before.
std::vector<int64_t> UnsyncedCollections(domain::DBRepo& db) {
  auto ids = db.UnsyncedCollections();
  // A failed read is logged and treated as an empty list, so it does not keep the processors from
  // starting.
  if (!ids) {
    logctl::Errorf("reading the unsynced file collections: %v", ids.error());
    return {};
  }
  return *ids;
}

// Those the debouncer still held at the stop (already listed when a file's
// replacement caused them; this keeps any other caller's too).
void KeepUnsyncedCollections(domain::DBRepo& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  if (auto st = db.MarkCollectionsUnsynced(ids); !st) {
    logctl::Errorf("keeping %d unsynced file collections %v for the next start: %v", ids.size(), ids, st.error());
    return;
  }
  logctl::Infof("kept %d file collections whose sync the stop came before, for the next start: %v", ids.size(), ids);
}

// Falls back to one hour when the configured interval is not positive, so FetchDeadline gets a
// usable tick.
std::chrono::nanoseconds SchedulerTick(const config::SensorsConfig& cfg) {
  const auto tick = cfg.Connectors.Interval.value();
  return tick > std::chrono::nanoseconds::zero() ? tick : std::chrono::nanoseconds(std::chrono::hours(1));
}

}  // namespace

// Loads the source's data, calls the connector under a deadline and turns the answer into a
// status. A failed read or call is also recorded with the source, except when the stop cut it
// short; a refusal the connector itself reports comes back only in the returned status.
util::Status InvokeFileSourceConnector(const ProcessorServices& s, const domain::FileSource& source,
                                       std::stop_token stop) {
  logctl::Debugf("Processing file source %d with connector", source.ID);
  auto data = s.DB->GetFileSourceDataByFileSourceID(source.ID);
  if (!data) {
    RecordFetchError(s, source, data.error());
    return util::Fail(util::Errorf("getting file source data %d: %w", source.ID, data.error()));
  }
  // The read can succeed and still find no data, which is a failure of its own here.
  if (!*data) return util::Fail(util::Sprintf("file source data is required for file source %d", source.ID));

  // A connector that never answers must neither hold a worker for ever
  // nor keep the stop waiting: the fetch gets a deadline and the stop.
  const auto ctx = connectors::ui::models::Context::Background()
                       .WithTimeout(std::chrono::duration_cast<connectors::ui::models::Clock::duration>(
                           FetchDeadline(source, SchedulerTick(*s.Config))))
                       .WithStopToken(stop);
  auto invoker = s.Invoker ? s.Invoker : domain::NoConnectorRuntime();
  auto ack = invoker->InvokeFileSourceConnector(ctx, source, **data, *s.Connectors);
  if (!ack) {
    // Cut short by the server's stop: nothing is wrong with the source, and
    // the next start fetches it again.
    if (stop.stop_requested())
      logctl::Infof("fetch of file source %d cancelled by the stop: %v", source.ID, ack.error());
    else
      RecordFetchError(s, source, ack.error());
    return util::Fail(util::Errorf("invoking file source connector %d: %w", source.ID, ack.error()));
  }
  if (ack->Success) {
    logctl::Debugf("file source connector %d invoked successfully", source.ID);
    return util::Ok();
  }
  return util::Fail(util::Sprintf("invoked file source connector %d but encountered an error: %s", source.ID,
                                  ack->Message.value_or("")));
}

// ---- the processors together

ContentProcessors::ContentProcessors(ProcessorServices services) : s_(std::move(services)) {
  if (!s_.Clock) s_.Clock = timeapi::SystemClock();
}

ContentProcessors::~ContentProcessors() { Stop(); }

std::shared_ptr<domain::Consumer> ContentProcessors::Yara() const {
  std::lock_guard g(mu_);
  return yara_;
}

std::shared_ptr<pkg::processor::FileSourceConsumer> ContentProcessors::FileSource() const {
  std::lock_guard g(mu_);
  return file_source_;
}

// Returns false before Start and after Stop, so that the caller can report the dropped request.
// The debouncer is called outside the lock, because with a zero buffer it runs the whole flush on
// this thread.
bool ContentProcessors::ScheduleCollectionSync(const std::vector<int64_t>& collection_ids) {
  std::shared_ptr<CollectionSyncDebouncer> d;
  {
    std::lock_guard g(mu_);
    if (!stopped_) d = debouncer_;
  }
  if (!d) return false;
  d->ScheduleCollectionSync(collection_ids);
  return true;
}

// The debouncer's flush. The sync comes first, as the policies are to be applied with the
// collection's new content; if it fails, the policies are left alone. A collection that no policy
// uses is synced and nothing is applied.
void ContentProcessors::FlushCollection(int64_t collection_id) {
  if (auto st = s_.DB->SyncCollection(collection_id, kCollectionUpdater); !st) {
    logctl::Errorf("collection sync debouncer: sync collection %d: %v", collection_id, st.error());
    return;
  }
  auto ids = s_.DB->GetPolicyIDsFromCollectionIDs({collection_id});
  if (!ids) {
    logctl::Errorf("collection sync debouncer: get policy IDs for collection %d: %v", collection_id, ids.error());
    return;
  }
  if (s_.ApplyPolicies && !ids->empty()) s_.ApplyPolicies(*ids);
}

// Builds the parts in order of need and publishes them to the fields only when all exist. A
// failure before that leaves the fields empty, and Stop then finds nothing to wind down.
util::Status ContentProcessors::Start() {
  const auto& cfg = *s_.Config;
  logctl::Infof("starting intel, yara, and file source processors");

  auto factory = domain::NewYaraFactory(cfg.Yara.Path, 0);
  if (!factory) return util::Fail(util::Errorf("unable to create yara factory: %w", factory.error()));
  auto yara = std::make_shared<domain::Consumer>(*factory, kYaraProcessors, "");

  auto debouncer = std::make_shared<CollectionSyncDebouncer>(
      CollectionSyncBuffer(cfg), [this](int64_t id) { FlushCollection(id); }, s_.Clock, s_.CollectionSyncThreads);
  // The collections the last run left unsynced (stopped or killed within
  // their hold): their content had already changed, so they are synced now;
  // each stays listed until its sync succeeds.
  if (auto kept = UnsyncedCollections(*s_.DB); !kept.empty()) {
    logctl::Infof("syncing %d file collections the last run left unsynced: %v", kept.size(), kept);
    debouncer->ScheduleCollectionSyncNow(kept);
  }

  // Each fetch gets the token of fetches_, so one request_stop cancels the fetches under way on
  // all workers.
  auto consumer = pkg::processor::NewFileSourceConsumer(
      static_cast<int>(cfg.Connectors.NumsOfWorkers),
      [this, stop = fetches_.get_token()](const domain::FileSource& source) {
        return InvokeFileSourceConnector(s_, source, stop);
      },
      s_.Clock);
  logctl::Debugf("File Source Consumer Started");
  consumer->Start();

  auto scheduler = pkg::processor::NewFileSourceScheduler(s_.FileSources, consumer.get(),
                                                          cfg.Connectors.Interval.value(), s_.Clock);
  // Undoes what already runs; the YARA consumer has not been started yet. The ids Shutdown returns
  // can be dropped, because only those from the store's own list were scheduled, and they stay
  // listed there.
  if (!scheduler) {
    fetches_.request_stop();
    consumer->Stop();
    debouncer->Shutdown();
    return util::Fail(util::Errorf("unable to create file source scheduler: %w", scheduler.error()));
  }

  logctl::Debugf("Yara consumer started");
  yara->Start();
  {
    // Set under one lock, so the accessors on other threads see either none of the processors or
    // all of them.
    std::lock_guard g(mu_);
    factory_ = *factory;
    yara_ = yara;
    file_source_ = consumer;
    scheduler_ = std::move(*scheduler);
    debouncer_ = debouncer;
  }
  // Started last, because YaraResults reads factory_ without the lock and relies on it being set.
  yara_results_ = std::jthread([this](std::stop_token st) { YaraResults(st); });
  return util::Ok();
}

// Reads compile results until Receive returns nothing, stores each one and sends the update to the
// policies it changed. The work is done on one thread, so the owed map needs no lock.
void ContentProcessors::YaraResults(std::stop_token stop) {
  StoredContent store(*s_.DB);
  auto& out = factory_->OutputChannel();
  // The updates a rule set still owes its policies: its archive is stored,
  // but the update could not be sent. The rule set's next result sends them,
  // changed or not, and until then its error says why the sensors lag.
  std::map<int64_t, std::set<int64_t>> owed;
  while (auto result = out.Receive(stop)) {
    logctl::Debugf("yara message received: %v", util::Sprintf("{%d %v}", result->ID,
                                                               result->Err ? result->Err->Message() : "<nil>"));
    auto changed = domain::ProcessYaraRulesetOutput(store, *result);
    // Merges this result's policies with those still owed. If rule set 7 failed to reach policies
    // 1 and 2 and its next result changes 2 and 3, the update goes to 1, 2 and 3, each once.
    std::set<int64_t> due(changed.begin(), changed.end());
    if (auto it = owed.find(result->ID); it != owed.end()) {
      due.insert(it->second.begin(), it->second.end());
      owed.erase(it);
    }
    if (due.empty()) continue;
    const std::vector<int64_t> ids(due.begin(), due.end());
    if (auto st = SendPolicyUpdate(s_.Queue, s_.DirectUpdate, ids); !st) {
      logctl::Errorf("unable to sync policy update for yara ruleset %d: %v", result->ID, st.error());
      // The whole merged set is owed again, not just this result's share, since the earlier debt
      // was erased above. The map lives only as long as this thread.
      owed[result->ID] = std::move(due);
      if (auto kept = s_.DB->ReplaceYaraRulesetErrors(
              result->ID, util::Errorf("the sensors were not sent the rule set's archive: %v", st.error()));
          !kept)
        logctl::Errorf("could not replace yara ruleset error: %v", kept.error());
    }
  }
}

// Only the first call does the work. The parts are taken out under the lock and stopped outside
// it, so the accessors are not blocked while threads finish.
void ContentProcessors::Stop() {
  std::shared_ptr<domain::Consumer> yara;
  std::shared_ptr<pkg::processor::FileSourceConsumer> consumer;
  // Declared after the consumer and so destroyed before it, which matters because the scheduler
  // was given the consumer as a plain pointer.
  std::unique_ptr<pkg::processor::FileSourceScheduler> scheduler;
  std::shared_ptr<CollectionSyncDebouncer> debouncer;
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
    yara = yara_;
    consumer = file_source_;
    scheduler = std::move(scheduler_);
    debouncer = debouncer_;
  }
  if (!yara) return;  // never started
  logctl::Infof("Shutdown signal received, stopping processors");
  // Comes before the consumer is stopped, so that a fetch under way is cancelled instead of being
  // waited for until its deadline, which can be an hour.
  fetches_.request_stop();
  consumer->Stop();
  yara->Stop();
  scheduler->Close();
  KeepUnsyncedCollections(*s_.DB, debouncer->Shutdown());
  if (yara_results_.joinable()) {
    // The thread uses s_ and factory_, so it has to end before this object's members are
    // destroyed.
    yara_results_.request_stop();
    yara_results_.join();
  }
}


// ---- the sensor API object's processors

util::Status SensorAPI::StartProcessors() {
  if (processors_) return util::Fail("content processors already started");
  ProcessorServices s;
  s.Config = services_.Config;
  s.DB = services_.DB;
  s.FileSources = services_.FileSourceDB;
  s.Connectors = services_.ConnectorDB;
  s.Invoker = services_.ConnectorInvoker;
  s.Queue = services_.Queue;
  s.DirectUpdate = systemDirectUpdate();
  // Collection syncs apply their policies directly even when a job queue exists, unlike the YARA
  // results, which prefer the queue.
  s.ApplyPolicies = [this](const std::vector<int64_t>& ids) { ApplyConfigurationToSensorPolicies(ids); };
  // Zero or less keeps the default thread count of ProcessorServices.
  if (services_.CollectionSyncThreads > 0) s.CollectionSyncThreads = services_.CollectionSyncThreads;
  if (!s.FileSources || !s.Connectors)
    return util::Fail("content processors: the file-source and connector stores are required");
  auto p = std::make_unique<ContentProcessors>(std::move(s));
  if (auto st = p->Start(); !st) return st;
  processors_ = std::move(p);
  return util::Ok();
}

void SensorAPI::StopProcessors() {
  if (processors_) processors_->Stop();
}

std::shared_ptr<domain::Consumer> SensorAPI::GetYaraRulesetConsumer() {
  return processors_ ? processors_->Yara() : nullptr;
}

std::shared_ptr<pkg::processor::FileSourceConsumer> SensorAPI::GetFileSourceConsumer() {
  return processors_ ? processors_->FileSource() : nullptr;
}

// Without a running debouncer the request is dropped with a warning; an empty list passes
// silently.
void SensorAPI::ScheduleCollectionSync(const std::vector<int64_t>& collection_ids) {
  if (processors_ && processors_->ScheduleCollectionSync(collection_ids)) return;
  if (!collection_ids.empty())
    logctl::Warnf("ScheduleCollectionSync called with %d IDs but debouncer is nil", collection_ids.size());
}

// Sends an update to the policies that use the file source. Having no such policy counts as
// success, since there is nothing to send.
util::Status SensorAPI::ApplyConfigurationToFileSource(const apidclient::RemoteUserContext& /*user*/,
                                                       int64_t file_source_id) {
  auto ids = services_.DB->GetPolicyIDsFromFileSource(file_source_id);
  if (!ids) return util::Fail(util::Errorf("getting policy ids for file source %d: %w", file_source_id, ids.error()));
  if (ids->empty()) {
    logctl::Warnf("skipping apply for file source %d since no sensor policy ids found", file_source_id);
    return util::Ok();
  }
  // The update goes as the system user, whoever asked.
  if (auto st = SendSystemPolicyUpdate(*ids); !st) {
    logctl::Errorf("unable to sync policy update for file source %d: %v", file_source_id, st.error());
    return st;
  }
  return util::Ok();
}

util::Status SensorAPI::SendSystemPolicyUpdate(const std::vector<int64_t>& policy_ids) {
  return SendPolicyUpdate(services_.Queue, systemDirectUpdate(), policy_ids);
}

// The returned function captures this object and must not be called after it is gone. It creates
// the system user afresh on each call.
DirectPolicyUpdate SensorAPI::systemDirectUpdate() {
  return [this](const std::vector<int64_t>& ids) {
  auto system = apidclient::NewUserContext(std::string(apidclient::SystemUser));
  return applyPolicyUpdate(*system, ids);
};
}

// Does in this process what the queued policy update would do, and hands back its status; the
// callers decide whether a failure is returned or only logged.
util::Status SensorAPI::applyPolicyUpdate(const apidclient::RemoteUserContext& user,
                                          const std::vector<int64_t>& policy_ids) {
  if (!services_.ConfigManager) return util::Fail("no configuration manager");
  // As the job queue's policy update does: the policies' sensors get their
  // desired state recomputed (a changed collection or file is only in the
  // policy until then), then applied.
  SensorsOfPolicies sensors(*services_.DB);
  return pkg::queue::ApplyPolicyUpdate(sensors, *services_.ConfigManager, false, policy_ids,
                                       apidclient::SimpleRemoteUserContext::From(user));
}

// Applies with an empty user context, not the system user that SendSystemPolicyUpdate uses.
void SensorAPI::ApplyConfigurationToSensorPolicies(const std::vector<int64_t>& policy_ids) {
  ApplyConfigurationToSensorPolicies(apidclient::SimpleRemoteUserContext{}, policy_ids);
}

// Returns nothing: a failure is only logged, so callers cannot tell whether the sensors were
// reached. A missing configuration manager is reported only when there were policies to apply.
void SensorAPI::ApplyConfigurationToSensorPolicies(const apidclient::RemoteUserContext& user,
                                                   const std::vector<int64_t>& policy_ids) {
  if (!services_.ConfigManager) {
    if (!policy_ids.empty())
      logctl::Warnf("applying configuration on sensor policies %v: no configuration manager", policy_ids);
    return;
  }
  if (auto st = applyPolicyUpdate(user, policy_ids); !st)
    logctl::Warnf("applying configuration on sensor policies %v to sensors: %v", policy_ids, st.error());
}

std::string SensorAPI::GetFileContentPath() { return services_.Config->FileContentPath; }

bool SensorAPI::GetYaraEnforceCheck() { return services_.Config->Yara.EnforceCheck; }

}  // namespace tavrin::sensorapi::app
