// One channel's worker: its queue, rate limiter, optional batcher, client and
// statistics. Runs as a task on the executor while it has work, never as a
// thread of its own; a rate-limited send waits on a timer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/vxsync/channel.h"
#include "notifier/client.h"
#include "notifier/config.h"
#include "notifier/imp/batcher.h"
#include "notifier/imp/ratelimit.h"
#include "notifier/imp/timers.h"
#include "notifier/manager.h"

namespace tavrin::vxsync {
class Executor;
}

namespace tavrin::notifier {

// What a worker takes from its channel's configuration.
struct WorkerRules {
  std::set<std::string> severitySet;
  std::set<std::string> typeSet;
  int64_t MaxPerMinute = 0;
  int64_t MaxPerHour = 0;
  bool BatchEnabled = false;
  int64_t BatchMaxSize = 0;
  std::chrono::seconds BatchMaxWait{0};

  bool ShouldNotify(const domain::Notification& n) const;
};
WorkerRules RulesOf(const SlackConfig& c);
WorkerRules RulesOf(const WebhookConfig& c);

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  enum class Kind { kSlack, kWebhook };

  Worker(Kind kind, std::string name, WorkerRules rules, std::shared_ptr<Client> client, vxsync::Executor& executor,
         imp::Timers& timers);

  // Makes the batcher when batching is on.
  void Start();
  bool ShouldNotify(const domain::Notification& n);
  // Never waits: a full queue drops with a warning, a stopped worker
  // silently.
  void Enqueue(NotificationPtr n);
  // New rules, and a new client unless null. Statistics, queue and batcher
  // stay (a batcher is made or dropped when batching is switched).
  void Update(WorkerRules rules, std::shared_ptr<Client> client);
  // Drops what waits; waits for a send in progress to end.
  void Stop();
  Stats GetStats();

 private:
  struct Pending {
    NotificationPtr single;
    Batch batch;
    bool is_batch = false;
    bool refused = false;      // the limiter has refused it once
    imp::SteadyTime deadline;  // of the admission wait and the send together
  };

  void MakeBatcherLocked();
  void OfferBatch(Batch b);
  void Schedule();
  void Pump();
  void RetryTick();
  void Send(Pending& item, const std::shared_ptr<Client>& client);
  void RecordSuccess();
  void RecordError(const std::string& text);

  const Kind kind_;
  const std::string name_;
  vxsync::Executor& executor_;
  imp::Timers& timers_;
  imp::RateLimiter limiter_;
  vxsync::Channel<NotificationPtr> queue_{100};
  vxsync::Channel<Batch> batch_queue_{10};

  std::mutex mu_;
  std::condition_variable idle_cv_;
  WorkerRules rules_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<imp::Batcher> batcher_;
  Stats stats_;
  bool stopped_ = false;
  bool scheduled_ = false;    // a task runs or is queued
  bool retry_armed_ = false;  // a rate-limited send waits for its timer
  std::optional<Pending> waiting_;
  std::unique_ptr<imp::TimerHandle> retry_;
};

}  // namespace tavrin::notifier
