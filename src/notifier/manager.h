// The notification manager: delivers the stored notifications to at most one
// Slack incoming webhook and any number of named generic webhooks. Each
// notification is fanned out to one worker per enabled channel whose filters
// match; each worker has its own queue, rate limits, optional batcher, client
// and delivery statistics. Delivery is best effort: a full queue drops with a
// warning, a failed send is counted and logged, nothing is retried or kept
// across a restart.
//
// Nothing here holds a thread: the dispatch and each worker run as short
// tasks on the executor (a send blocks its task for at most 30 seconds), and
// the batch ages and rate-limit retries are timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/services.h"
#include "lib/httpclient/httpclient.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "notifier/config.h"

namespace tavrin::vxsync {
class Executor;
}
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::notifier::imp {
class Timers;
}

namespace tavrin::notifier {

inline const util::Error ErrShutdown = util::Error::Sentinel("notifier is shutting down");
inline const util::Error ErrQueueFull = util::Error::Sentinel("notification queue is full");

// A channel's delivery statistics, copied out.
struct Stats {
  std::optional<util::TimePoint> LastSuccess;
  std::optional<std::string> LastError;
  int64_t PendingCount = 0;  // waiting in the worker's queue and its batcher
  int64_t SentCount = 0;     // a batch counts once
  int64_t FailCount = 0;     // rate-limit time-outs included
};

struct ManagerOptions {
  std::function<SlackConfig()> slackConfigLoader;
  std::function<std::vector<WebhookConfig>()> webhookConfigsLoader;
  // Where the dispatch and the sends run; a pool of the manager's own when
  // null (it must then outlive the manager).
  vxsync::Executor* executor = nullptr;
  // The bound of the manager's own pool: sends in progress at once.
  size_t threads = 8;
  // The clock and timers of the batchers and limiters; Asio timers on an I/O
  // pool of the manager's own when null.
  std::shared_ptr<imp::Timers> timers;
  // The clients' transport; each client makes its own when null.
  httpclient::TransportPtr transport;
  // The Slack client's, when it must differ from `transport` (a CA of the
  // operator's relay); `transport` when null.
  httpclient::TransportPtr slack_transport;
};

// The loaders over these settings (the server's own in production).
ManagerOptions SettingsLoaders(const serversettings::ServerSettings& settings);

class Manager final : public domain::NotificationDeliveryService {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager() override;  // Shutdown(5 s) unless done
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds the workers from the loaders and starts taking notifications.
  void Start();
  // Never waits: ErrQueueFull when 100 notifications wait (logged),
  // ErrShutdown once shutdown has begun.
  util::Status Notify(const domain::Notification& notification) override;
  // Reads the configurations again: workers are started, updated or stopped.
  void Reload();
  // Stops every worker; waits at most `timeout` for it.
  void Shutdown(std::chrono::nanoseconds timeout);

  Stats GetSlackStats();
  std::pair<Stats, bool> GetWebhookStats(const std::string& name);
  std::map<std::string, Stats> GetAllWebhookStats();

  struct Impl;

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::notifier
