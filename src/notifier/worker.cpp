/*
 * Carries notifications from a bounded queue to one client, under rate limits and, if enabled,
 * through a batcher. Enqueue and the batcher's release callback fill two queues and call Schedule,
 * which posts Pump to the executor; Pump takes items one by one, waits for the limiter by timer
 * instead of blocking, and sends. mu_ guards the rules, client, counters and the flags that keep
 * at most one Pump posted or running. Start must come before batching can work, and Stop waits for
 * the running Pump before it shuts the batcher down.
 */
#include "notifier/worker.h"

#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/vxsync/pool.h"

namespace tavrin::notifier {

namespace {

// One budget for waiting on the limits and sending together, counted from the moment an item
// leaves its queue.
constexpr auto kSendDeadline = std::chrono::seconds(30);
constexpr auto kAdmissionTick = std::chrono::milliseconds(100);

}  // namespace

// An empty set lets everything through, and both sets must agree: with severities {"failed"} and
// no types, a "failed" notification of any type passes and a "warning" does not.
bool WorkerRules::ShouldNotify(const domain::Notification& n) const {
  if (!severitySet.empty() && !severitySet.contains(n.Severity)) return false;
  if (!typeSet.empty() && !typeSet.contains(n.Type)) return false;
  return true;
}

// The values fill WorkerRules by position, so a change to the order of its members must be
// followed here and in the webhook version.
WorkerRules RulesOf(const SlackConfig& c) {
  return {c.severitySet, c.typeSet, c.MaxPerMinute, c.MaxPerHour, c.BatchEnabled, c.BatchMaxSize, c.BatchMaxWait()};
}

WorkerRules RulesOf(const WebhookConfig& c) {
  return {c.severitySet, c.typeSet, c.MaxPerMinute, c.MaxPerHour, c.BatchEnabled, c.BatchMaxSize, c.BatchMaxWait()};
}

Worker::Worker(Kind kind, std::string name, WorkerRules rules, std::shared_ptr<Client> client,
               vxsync::Executor& executor, imp::Timers& timers)
    : kind_(kind),
      name_(std::move(name)),
      executor_(executor),
      timers_(timers),
      limiter_(timers, rules.MaxPerMinute, rules.MaxPerHour),
      rules_(std::move(rules)),
      client_(std::move(client)) {}

// The batcher is made here and not in the constructor because weak_from_this yields nothing until
// a shared_ptr owns the worker. Without a batcher, Pump sends notifications singly.
void Worker::Start() {
  std::lock_guard g(mu_);
  if (rules_.BatchEnabled) MakeBatcherLocked();
}

void Worker::MakeBatcherLocked() {
  // The worker owns the batcher, so a shared_ptr in the callback would form a cycle and keep both
  // alive for good.
  std::weak_ptr<Worker> self = weak_from_this();
  batcher_ = imp::Batcher::Make(rules_.BatchMaxSize, rules_.BatchMaxWait, timers_, [self](Batch b) {
    if (auto w = self.lock()) w->OfferBatch(std::move(b));
  });
}

bool Worker::ShouldNotify(const domain::Notification& n) {
  std::lock_guard g(mu_);
  return rules_.ShouldNotify(n);
}

void Worker::Enqueue(NotificationPtr n) {
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
  }
  // Copied first because the offer moves n away and the warning still needs the identifier.
  std::string uuid = n->UUID;
  if (!queue_.TryOffer(std::move(n))) {
    // A queue closed by Stop in the meantime refuses quietly; only a full one is worth a warning.
    if (queue_.Closed()) return;
    if (kind_ == Kind::kSlack)
      logctl::Warnf("Slack worker queue full, dropping notification: %s", uuid);
    else
      logctl::Warnf("Webhook worker '%s' queue full, dropping notification: %s", name_, uuid);
    return;
  }
  Schedule();
}

// A released batch never waits for room: with ten batches already waiting
// behind the limits the channel cannot keep up, and the batch is dropped.
void Worker::OfferBatch(Batch b) {
  size_t n = b.size();
  if (!batch_queue_.TryOffer(std::move(b))) {
    if (batch_queue_.Closed()) return;
    if (kind_ == Kind::kSlack)
      logctl::Warnf("Slack worker batch queue full, dropping batch of %d notifications", n);
    else
      logctl::Warnf("Webhook worker '%s' batch queue full, dropping batch of %d notifications", name_, n);
    return;
  }
  Schedule();
}

void Worker::Schedule() {
  {
    std::lock_guard g(mu_);
    // While the retry timer is armed no pump is posted, so new arrivals neither overtake the item
    // held in waiting_ nor try the limiter between ticks.
    if (stopped_ || scheduled_ || retry_armed_) return;
    scheduled_ = true;
  }
  auto st = executor_.Post([self = shared_from_this()] { self->Pump(); });
  if (!st) {
    std::lock_guard g(mu_);
    // Without this reset, Schedule would refuse every later call and Stop would wait forever for a
    // pump that was never posted.
    scheduled_ = false;
    idle_cv_.notify_all();
    logctl::Warnf("Notification worker %s not scheduled: %v", client_ ? client_->Type() : name_, st.error());
  }
}

void Worker::RetryTick() {
  {
    std::lock_guard g(mu_);
    retry_armed_ = false;
  }
  Schedule();
}

void Worker::Pump() {
  for (;;) {
    Pending item;
    std::shared_ptr<Client> client;
    std::shared_ptr<imp::Batcher> to_batcher;
    NotificationPtr to_add;
    {
      std::lock_guard g(mu_);
      if (stopped_) break;
      // The item held back by the limiter goes first and keeps its original deadline. Released
      // batches come next, single notifications last.
      if (waiting_) {
        item = std::move(*waiting_);
        waiting_.reset();
      } else if (auto b = batch_queue_.TryReceive()) {
        item.batch = std::move(*b);
        item.is_batch = true;
        item.deadline = timers_.Now() + kSendDeadline;
      } else if (auto n = queue_.TryReceive()) {
        if (rules_.BatchEnabled && batcher_) {
          to_batcher = batcher_;
          to_add = std::move(*n);
        } else {
          item.single = std::move(*n);
          item.deadline = timers_.Now() + kSendDeadline;
        }
      } else {
        break;
      }
      // Read anew for each item, so a client replaced by Update serves the next one, even one held
      // back earlier; the shared_ptr keeps the old client alive through a send in progress.
      client = client_;
    }
    if (to_batcher) {
      // Called without mu_, since a release ends in Schedule, which locks it.
      to_batcher->Add(std::move(to_add));  // a full batch comes back through batch_queue_
      continue;
    }
    // Skipped before the limiter is asked, so an empty batch uses up none of the allowance.
    if (item.is_batch && item.batch.empty()) continue;
    // The first attempt is made at once; later ones follow the timer's ticks
    // until the deadline has passed.
    if (item.refused && timers_.Now() >= item.deadline) {
      if (kind_ == Kind::kSlack)
        logctl::Warnf("Rate limiter context cancelled: %v", "context deadline exceeded");
      else
        logctl::Warnf("Webhook '%s' rate limiter context cancelled: %v", name_, "context deadline exceeded");
      // The item is given up and counted as a failure, and the loop goes on to the next one.
      RecordError("rate limit timeout");
      continue;
    }
    if (!limiter_.Allow()) {
      item.refused = true;
      // Parking the item, arming the timer and clearing scheduled_ happen under one lock. Stop
      // therefore either finds the pump still scheduled and waits, or finds the timer and cancels
      // it.
      std::lock_guard g(mu_);
      if (stopped_) break;
      waiting_ = std::move(item);
      retry_armed_ = true;
      std::weak_ptr<Worker> self = weak_from_this();
      retry_ = timers_.After(kAdmissionTick, [self] {
        if (auto w = self.lock()) w->RetryTick();
      });
      scheduled_ = false;
      idle_cv_.notify_all();
      return;
    }
    Send(item, client);
  }
  std::lock_guard g(mu_);
  scheduled_ = false;
  idle_cv_.notify_all();
}

void Worker::Send(Pending& item, const std::shared_ptr<Client>& client) {
  // What is left of the deadline after the admission wait.
  auto left = item.deadline - timers_.Now();
  // The remaining time is carried over to steady_clock as a duration, because the deadline was set
  // by the clock of timers_. An item admitted after 12 seconds has 18 left; a negative rest
  // becomes zero.
  SendContext ctx{std::chrono::steady_clock::now() + std::max(left, imp::SteadyTime::duration::zero())};
  if (item.is_batch) {
    auto st = client->SendBatch(ctx, item.batch);
    if (!st) {
      if (kind_ == Kind::kSlack)
        logctl::Errorf("Failed to send Slack batch (%d notifications): %v", item.batch.size(), st.error());
      else
        logctl::Errorf("Failed to send webhook '%s' batch (%d notifications): %v", name_, item.batch.size(),
                       st.error());
      RecordError(st.error().Message());
      return;
    }
  } else {
    auto st = client->Send(ctx, *item.single);
    if (!st) {
      if (kind_ == Kind::kSlack)
        logctl::Errorf("Failed to send Slack notification: %v", st.error());
      else
        logctl::Errorf("Failed to send webhook '%s' notification: %v", name_, st.error());
      RecordError(st.error().Message());
      return;
    }
  }
  RecordSuccess();
}

void Worker::RecordSuccess() {
  std::lock_guard g(mu_);
  stats_.LastSuccess = util::Clock::now();
  ++stats_.SentCount;
}

void Worker::RecordError(const std::string& text) {
  std::lock_guard g(mu_);
  stats_.LastError = text;
  ++stats_.FailCount;
}

void Worker::Update(WorkerRules rules, std::shared_ptr<Client> client) {
  std::shared_ptr<imp::Batcher> dropped;
  {
    std::lock_guard g(mu_);
    bool was_batching = rules_.BatchEnabled;
    rules_ = std::move(rules);
    // A null client means that only the rules change.
    if (client) client_ = std::move(client);
    limiter_.UpdateLimits(rules_.MaxPerMinute, rules_.MaxPerHour);
    if (was_batching != rules_.BatchEnabled) {
      if (!rules_.BatchEnabled)
        dropped = std::move(batcher_);
      else if (!batcher_)
        MakeBatcherLocked();
    } else if (rules_.BatchEnabled && batcher_) {
      batcher_->UpdateConfig(rules_.BatchMaxSize, rules_.BatchMaxWait);
    }
  }
  // Shut down after mu_ is released, because the batcher's callback leads to Schedule, which takes
  // that lock.
  if (dropped) dropped->Shutdown();  // what it collected is dropped
}

void Worker::Stop() {
  std::shared_ptr<imp::Batcher> batcher;
  {
    std::unique_lock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (retry_) retry_->Cancel();
    retry_.reset();
    retry_armed_ = false;
    waiting_.reset();
    queue_.Close();
    batch_queue_.Close();
    // The wait releases mu_, so a running Pump can finish its current send, see stopped_ and clear
    // scheduled_. Stop can thus block for as long as that send takes.
    idle_cv_.wait(l, [&] { return !scheduled_; });
    batcher = std::move(batcher_);
  }
  if (batcher) batcher->Shutdown();
}

Stats Worker::GetStats() {
  std::lock_guard g(mu_);
  Stats s = stats_;
  // Worked out at the time of the call from the notifications still queued and those the batcher
  // is collecting.
  s.PendingCount = static_cast<int64_t>(queue_.Size() + (batcher_ ? batcher_->Len() : 0));
  return s;
}

}  // namespace tavrin::notifier
