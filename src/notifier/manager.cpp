/*
 * Routes queued notifications to the Slack worker and the webhook workers whose filters let them
 * through, and keeps those workers in step with the settings. Notify queues a copy and returns; a
 * single Dispatch task on the executor drains the queue. Start and Reload both run loadWorkers,
 * which starts, updates or stops workers under the exclusive lock that Dispatch and the stats take
 * shared. Shutdown runs StopAll once, on the executor if it accepts the task, and the destructor
 * calls it before stopping the pools.
 */
#include "notifier/manager.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/vxsync/channel.h"
#include "lib/vxsync/pool.h"
#include "notifier/imp/timers.h"
#include "notifier/slack.h"
#include "notifier/webhook.h"
#include "notifier/worker.h"
#include "serversettings/serversettings.h"

namespace tavrin::notifier {

namespace {

// With 100 notifications waiting, the next Notify drops its own and returns ErrQueueFull.
constexpr size_t kIncomingCapacity = 100;
constexpr auto kDefaultShutdownTimeout = std::chrono::seconds(5);

// Whether the client must be made again: it was built from these fields.
bool ClientChanged(const WebhookConfig& a, const WebhookConfig& b) {
  return a.URL != b.URL || a.AuthMethod != b.AuthMethod || a.AuthToken != b.AuthToken ||
         a.AuthUsername != b.AuthUsername || a.HTTPMethod != b.HTTPMethod || a.AuthHeader != b.AuthHeader ||
         a.CustomHeaders != b.CustomHeaders || a.PayloadFormat != b.PayloadFormat;
}

}  // namespace

// The pools of a manager that was given none.
struct Manager::Pools {
  std::unique_ptr<vxsync::IoPool> io;
  std::unique_ptr<vxsync::BlockingPool> work;
};

// Held by shared_ptr because tasks queued on the executor keep it alive, possibly beyond the
// Manager.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  struct Hook {
    std::shared_ptr<Worker> worker;
    WebhookConfig config;
  };

  ManagerOptions options;
  vxsync::Executor* executor = nullptr;
  httpclient::TransportPtr slackTransport() const {
    return options.slack_transport ? options.slack_transport : options.transport;
  }
  std::shared_ptr<imp::Timers> timers;

  std::shared_mutex mu;  // the two worker references
  std::shared_ptr<Worker> slackWorker;
  SlackConfig slackConfig;
  std::map<std::string, Hook> webhookWorkers;

  vxsync::Channel<NotificationPtr> incomingCh{kIncomingCapacity};
  std::atomic<bool> shutting_down{false};
  // Guards the two flags below. Dispatch also receives under it, so finding the queue empty and
  // clearing dispatch_scheduled are one step.
  std::mutex dispatch_mu;
  bool dispatch_scheduled = false;
  bool dispatch_stopped = false;
  vxsync::OneShot done;

  void loadWorkers();
  void ScheduleDispatch();
  void Dispatch();
  void StopAll();
};

// The loaders hold a reference, so the settings must outlive the manager using them. They read the
// current settings at each call, which is how Reload sees changes.
ManagerOptions SettingsLoaders(const serversettings::ServerSettings& settings) {
  ManagerOptions o;
  o.slackConfigLoader = [&settings] { return loadSlackConfigFromSettings(*settings.Get()); };
  o.webhookConfigsLoader = [&settings] { return loadWebhookConfigsFromSettings(*settings.Get()); };
  return o;
}

Manager::Manager(ManagerOptions options) : pools_(std::make_unique<Pools>()), impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->executor = impl_->options.executor;
  if (!impl_->executor) {
    // Sends block their task, so a few channels that do not answer must not
    // hold up the rest; the queue holds at most one task per worker.
    pools_->work =
        std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, impl_->options.threads), 1024, "notifier");
    impl_->executor = pools_->work.get();
  }
  impl_->timers = impl_->options.timers;
  if (!impl_->timers) {
    pools_->io = std::make_unique<vxsync::IoPool>(1, "notifier-timers");
    pools_->io->Start();
    impl_->timers = imp::NewAsioTimers(*pools_->io);
  }
}

// The order matters: the workers are stopped first, then the pool that may still run that stop,
// and the timers' pool last. If Shutdown was called before, the call here returns at once.
Manager::~Manager() {
  Shutdown(kDefaultShutdownTimeout);
  if (pools_->work) pools_->work->Stop();  // runs the stop of the workers if it is still queued
  // On a pool of the caller's, a stop that outlived Shutdown's limit still
  // cancels timers: the timers' pool must outlive it.
  if (pools_->io && !pools_->work) impl_->done.Wait();
  if (pools_->io) {
    pools_->io->Stop();
    pools_->io->Join();
  }
}

void Manager::Start() { impl_->loadWorkers(); }

void Manager::Reload() {
  if (impl_->shutting_down) return;
  impl_->loadWorkers();
}

// Success means queued, not sent: a filter, a later shutdown or a failed delivery can still stop
// the notification.
util::Status Manager::Notify(const domain::Notification& notification) {
  if (impl_->shutting_down) return util::Fail(ErrShutdown);
  if (!impl_->incomingCh.TryOffer(std::make_shared<const domain::Notification>(notification))) {
    // Shutdown may close the queue between the check above and the offer, so a refusal does not
    // always mean a full queue.
    if (impl_->incomingCh.Closed()) return util::Fail(ErrShutdown);
    logctl::Warnf("Notification queue full, dropping notification: %s", notification.UUID);
    return util::Fail(ErrQueueFull);
  }
  impl_->ScheduleDispatch();
  return util::Ok();
}

// Keeps at most one Dispatch task queued or running, so notifications are handed to the workers in
// queue order. If one is already scheduled, it will find the new notification, because it clears
// the flag only after seeing the queue empty under the same mutex.
void Manager::Impl::ScheduleDispatch() {
  {
    std::lock_guard g(dispatch_mu);
    if (dispatch_scheduled || dispatch_stopped) return;
    dispatch_scheduled = true;
  }
  auto st = PostNoWait(*executor, [self = shared_from_this()] { self->Dispatch(); });
  if (!st) {
    std::lock_guard g(dispatch_mu);
    // Left set, the flag would keep every later Notify from scheduling a dispatch.
    dispatch_scheduled = false;
    logctl::Warnf("Notification dispatch not scheduled: %v", st.error());
  }
}

void Manager::Impl::Dispatch() {
  for (;;) {
    NotificationPtr n;
    {
      std::lock_guard g(dispatch_mu);
      std::optional<NotificationPtr> next;
      if (!dispatch_stopped) next = incomingCh.TryReceive();
      if (!next) {
        dispatch_scheduled = false;
        return;
      }
      n = std::move(*next);
    }
    // The worker pointers are copied under the lock and used after it, so filtering and enqueueing
    // do not hold up a reload. A worker removed meanwhile stays alive through its copy.
    std::shared_ptr<Worker> slack;
    std::vector<std::shared_ptr<Worker>> hooks;
    {
      std::shared_lock l(mu);
      slack = slackWorker;
      hooks.reserve(webhookWorkers.size());
      for (auto& [name, h] : webhookWorkers) hooks.push_back(h.worker);
    }
    if (slack && slack->ShouldNotify(*n)) slack->Enqueue(n);
    for (auto& w : hooks)
      if (w->ShouldNotify(*n)) w->Enqueue(n);
  }
}

// Brings the running workers in line with what the loaders return, first Slack, then the webhooks
// by name. The lock is held throughout, loaders included, so two reloads cannot interleave and
// Dispatch sees either the old set or the new one.
void Manager::Impl::loadWorkers() {
  std::unique_lock l(mu);
  SlackConfig sc = options.slackConfigLoader ? options.slackConfigLoader() : SlackConfig{};
  // Enabled without a URL counts as off, and stops a worker that is running.
  if (sc.Enabled && !sc.WebhookURL.empty()) {
    (void)sc.Validate();  // builds the sets; the loader has checked it
    if (slackWorker) {
      // Stays null while the URL is unchanged, so the update then brings only new rules.
      std::shared_ptr<Client> client;
      if (sc.WebhookURL != slackConfig.WebhookURL)
        client = std::make_shared<SlackClient>(sc.WebhookURL, slackTransport());
      slackWorker->Update(RulesOf(sc), std::move(client));
      logctl::Infof("Slack notification worker config updated");
    } else {
      slackWorker =
          std::make_shared<Worker>(Worker::Kind::kSlack, "", RulesOf(sc),
                                   std::make_shared<SlackClient>(sc.WebhookURL, slackTransport()), *executor, *timers);
      slackWorker->Start();
      logctl::Infof("Slack notification worker started");
    }
    // Kept so that the next load can tell whether the URL has changed.
    slackConfig = std::move(sc);
  } else if (slackWorker) {
    slackWorker->Stop();
    slackWorker.reset();
    slackConfig = SlackConfig{};
    logctl::Infof("Slack notification worker stopped");
  }

  std::vector<WebhookConfig> configs =
      options.webhookConfigsLoader ? options.webhookConfigsLoader() : std::vector<WebhookConfig>{};
  std::set<std::string> seen;
  for (const auto& entry : configs) {
    // Recorded before any check, so that the sweep at the end does not take a disabled or invalid
    // entry for one removed from the settings.
    seen.insert(entry.Name);
    auto it = webhookWorkers.find(entry.Name);
    if (!entry.Enabled) {
      if (it != webhookWorkers.end()) {
        it->second.worker->Stop();
        webhookWorkers.erase(it);
        logctl::Infof("Webhook notification worker '%s' stopped (disabled)", entry.Name);
      }
      continue;
    }
    WebhookConfig cfg = entry;  // the worker's own copy
    if (auto st = cfg.Validate(); !st) {
      if (it != webhookWorkers.end())
        logctl::Errorf("Failed to validate webhook config for '%s': %v", entry.Name, st.error());
      else
        logctl::Errorf("Failed to create webhook worker '%s': %v", entry.Name,
                       util::Errorf("invalid webhook config: %w", st.error()));
      continue;
    }
    if (it != webhookWorkers.end()) {
      std::shared_ptr<Client> client;
      // Compares with the config the worker last accepted. A changed limit alone keeps the client;
      // a changed token makes a new one.
      if (ClientChanged(it->second.config, cfg)) {
        auto made = NewWebhookClient(cfg, options.transport);
        if (!made) {
          // The old client would keep sending to the old target with the old
          // credentials: the channel stops until its settings are mended.
          logctl::Errorf("Failed to update webhook client for '%s': %v", entry.Name, made.error());
          it->second.worker->Stop();
          webhookWorkers.erase(it);
          logctl::Infof("Webhook notification worker '%s' stopped (client update failed)", entry.Name);
          continue;
        }
        client = std::move(*made);
      }
      it->second.worker->Update(RulesOf(cfg), std::move(client));
      it->second.config = std::move(cfg);
      logctl::Infof("Webhook notification worker '%s' config updated", entry.Name);
      continue;
    }
    auto made = NewWebhookClient(cfg, options.transport);
    if (!made) {
      logctl::Errorf("Failed to create webhook worker '%s': %v", entry.Name,
                     util::Errorf("failed to create webhook client: %w", made.error()));
      continue;
    }
    auto worker =
        std::make_shared<Worker>(Worker::Kind::kWebhook, cfg.Name, RulesOf(cfg), std::move(*made), *executor, *timers);
    worker->Start();
    // The key is copied first because moving cfg into the Hook could empty cfg.Name before emplace
    // builds the key from it.
    std::string name = cfg.Name;
    webhookWorkers.emplace(std::move(name), Hook{worker, std::move(cfg)});
    logctl::Infof("Webhook notification worker '%s' started", entry.Name);
  }
  // Stops the workers whose names were not in the loaded list. The iterator comes from erase,
  // since the erased one is no longer valid.
  for (auto it = webhookWorkers.begin(); it != webhookWorkers.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.worker->Stop();
    logctl::Infof("Webhook notification worker '%s' stopped (removed from config)", it->first);
    it = webhookWorkers.erase(it);
  }
}

// Dispatching is stopped first, so a running Dispatch ends at its next round instead of draining
// the queue. Closing the queue makes later offers fail, and taking the lock waits for a load in
// progress before the workers are stopped.
void Manager::Impl::StopAll() {
  {
    std::lock_guard g(dispatch_mu);
    dispatch_stopped = true;  // what still waits in incomingCh is not dispatched
  }
  incomingCh.Close();
  std::unique_lock l(mu);
  if (slackWorker) slackWorker->Stop();
  slackWorker.reset();
  for (auto& [name, h] : webhookWorkers) h.worker->Stop();
  webhookWorkers.clear();
}

// Only the first call does anything; a later one returns at once, without waiting for the first.
// The stop runs as a task so that the wait can be limited, and the task holds the Impl because it
// may outlast the timeout.
void Manager::Shutdown(std::chrono::nanoseconds timeout) {
  if (impl_->shutting_down.exchange(true)) return;
  auto impl = impl_;
  auto st = impl->executor->Post([impl] {
    impl->StopAll();
    impl->done.Fire();
  });
  // The executor took no task, so the stop runs right here. The timeout does not limit it, and the
  // wait below finds it already done.
  if (!st) {
    impl->StopAll();
    impl->done.Fire();
  }
  if (impl->done.WaitFor(timeout))
    logctl::Infof("Notifier shutdown complete");
  else
    logctl::Warnf("Notifier shutdown timeout, pending notifications dropped");
}

Stats Manager::GetSlackStats() {
  std::shared_lock l(impl_->mu);
  return impl_->slackWorker ? impl_->slackWorker->GetStats() : Stats{};
}

// The flag tells a name without a running worker from a worker whose counts are all zero.
std::pair<Stats, bool> Manager::GetWebhookStats(const std::string& name) {
  std::shared_lock l(impl_->mu);
  auto it = impl_->webhookWorkers.find(name);
  if (it == impl_->webhookWorkers.end()) return {Stats{}, false};
  return {it->second.worker->GetStats(), true};
}

std::map<std::string, Stats> Manager::GetAllWebhookStats() {
  // The shared lock keeps the set of workers fixed while it is read, so this waits for a reload in
  // progress.
  std::shared_lock l(impl_->mu);
  std::map<std::string, Stats> out;
  for (auto& [name, h] : impl_->webhookWorkers) out.emplace(name, h.worker->GetStats());
  return out;
}

}  // namespace tavrin::notifier
