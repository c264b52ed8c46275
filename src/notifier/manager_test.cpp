/*
 * Runs the manager against local HTTP servers: notifications go in through Notify, and the tests
 * check the requests that arrive, the statistics and the log lines. In both fixtures the loaders
 * copy configuration held under a mutex, so a test changes the configuration first and then calls
 * Start or Reload to apply it. One fixture uses a real pool and polls for results; the other holds
 * tasks until the test drains them, which makes queue and batch contents exact. Both move time by
 * hand, while the last test uses the manager's own pools and real time.
 */
#include "notifier/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/vxsync/pool.h"
#include "notifier/imp/testsupport/manualtimers.h"
#include "notifier/testsupport/notifications.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::notifier {
namespace {

using namespace std::chrono_literals;
using imp::testsupport::ManualTimers;
using testsupport::MakeNotification;

// The channels a test configures; the manager reads them on Start and Reload.
struct Channels {
  // Guards slack and hooks: SetChannels writes both under it, and each loader copies its part out
  // under it.
  std::mutex mu;
  SlackConfig slack;
  std::vector<WebhookConfig> hooks;
};

// Validate is expected to pass even for an empty url, which is how
// EnabledSlackWithoutUrlRunsNoWorker gets an enabled channel with no target.
SlackConfig Slack(const std::string& url, std::vector<std::string> severities = {}) {
  SlackConfig c;
  c.Enabled = true;
  c.WebhookURL = url;
  c.Severities = std::move(severities);
  c.MaxPerMinute = 10;
  c.MaxPerHour = 100;
  EXPECT_TRUE(c.Validate().has_value());
  return c;
}

// Not validated here, unlike Slack, so that a test can still change fields; the fixture's loader,
// SetHook or the test itself validates the result.
WebhookConfig Hook(const std::string& name, const std::string& url) {
  WebhookConfig c;
  c.Enabled = true;
  c.Name = name;
  c.URL = url;
  return c;
}

// Results arrive from pool threads at a moment the test does not control, so they are awaited with
// Eventually. Rate-limit waits move only when a test calls Advance on timers_.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerOptions o;
    // Both loaders capture this and are called again on Reload, so channels_ must outlive the
    // manager.
    o.slackConfigLoader = [this] {
      std::lock_guard g(channels_.mu);
      return channels_.slack;
    };
    o.webhookConfigsLoader = [this] {
      std::lock_guard g(channels_.mu);
      auto out = channels_.hooks;
      // The result is ignored on purpose: an invalid webhook still reaches the manager, so its own
      // handling of one can be tested.
      for (auto& h : out) (void)h.Validate();
      return out;
    };
    o.executor = &pool_;
    o.timers = timers_;
    manager_ = std::make_unique<Manager>(std::move(o));
  }
  // The manager goes first, while the pool its tasks run on and its timers still exist.
  void TearDown() override { manager_.reset(); }

  // Changes only what the loaders will return next; the workers keep their present configuration
  // until Start or Reload.
  void SetChannels(SlackConfig slack, std::vector<WebhookConfig> hooks) {
    std::lock_guard g(channels_.mu);
    channels_.slack = std::move(slack);
    channels_.hooks = std::move(hooks);
  }
  // Waits until a rate-limited send has armed its retry timer.
  void WaitForTimer() {
    // Time moved before the worker has begun to wait would not count towards that wait. A failed
    // ASSERT here returns from this helper only, so the test body goes on.
    ASSERT_TRUE(testing::Eventually([&] { return timers_->Pending() > 0; }));
  }

  // Declaration order matters: members are destroyed in reverse, so manager_ goes before the
  // timers, the pool and the channels it refers to.
  Channels channels_;
  vxsync::BlockingPool pool_{4, 256, "notifier-test"};
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::unique_ptr<Manager> manager_;
};

// 150 is more than the 100 that may wait, so the loop can finish only if the dispatch keeps
// emptying the queue with no worker to hand anything to.
TEST_F(ManagerTest, WithoutChannelsNotificationsAreTakenAndDiscarded) {
  manager_->Start();
  for (int i = 0; i < 150; ++i) {
    // The dispatch empties the queue between bursts, so none is refused.
    ASSERT_TRUE(testing::Eventually([&] { return manager_->Notify(MakeNotification("n")).has_value(); }));
  }
  auto s = manager_->GetSlackStats();
  EXPECT_EQ(s.SentCount, 0);
  EXPECT_FALSE(s.LastSuccess.has_value());
  EXPECT_FALSE(s.LastError.has_value());
  // The second half of the pair tells whether a worker of that name exists, since empty statistics
  // alone could also mean an idle one.
  EXPECT_FALSE(manager_->GetWebhookStats("none").second);
  EXPECT_TRUE(manager_->GetAllWebhookStats().empty());
}

// The info certificate passes both webhooks but not Slack's severity filter. The failed disk_space
// one passes Slack and 'all' but not the type filter of 'certs'. That makes three webhook requests
// and one Slack request.
TEST_F(ManagerTest, FiltersDecideWhichChannelsGetANotification) {
  // The body has to be exactly ok, because SlackClient treats a 200 with any other body as a
  // failure.
  testing::HttpServer slack([](const testing::HttpRequest&) { return testing::HttpResponse{200, {}, "ok"}; });
  testing::HttpServer hook;
  auto filtered = Hook("certs", hook.url() + "/certs");
  filtered.Types = {"certificate"};
  SetChannels(Slack(slack.url(), {"failed"}), {filtered, Hook("all", hook.url() + "/all")});
  manager_->Start();
  ASSERT_TRUE(manager_->Notify(MakeNotification("info-cert", "info", "certificate")).has_value());
  ASSERT_TRUE(manager_->Notify(MakeNotification("failed-disk", "failed", "disk_space")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 3 && slack.requests().size() == 1; }));
  EXPECT_NE(slack.requests()[0].body.find("failed-disk"), std::string::npos);
  // The two webhook workers send independently, so their requests come in no fixed order; a
  // multiset ignores the order but still notices a duplicate.
  std::multiset<std::string> targets;
  for (auto& r : hook.requests())
    targets.insert(r.target + " " + (r.body.find("info-cert") != std::string::npos ? "info-cert" : "failed-disk"));
  EXPECT_EQ(targets, (std::multiset<std::string>{"/all failed-disk", "/all info-cert", "/certs info-cert"}));
  // The server records a request before the worker has read the reply and counted it, so the
  // counters need a wait of their own.
  ASSERT_TRUE(testing::Eventually([&] { return manager_->GetSlackStats().SentCount == 1; }));
  EXPECT_TRUE(manager_->GetSlackStats().LastSuccess.has_value());
  ASSERT_TRUE(testing::Eventually([&] { return manager_->GetWebhookStats("all").first.SentCount == 2; }));
}

TEST_F(ManagerTest, EnabledSlackWithoutUrlRunsNoWorker) {
  testing::LogCapture logs;
  SetChannels(Slack(""), {});
  manager_->Start();
  EXPECT_TRUE(logs.Matching("Slack notification worker started").empty());
  EXPECT_EQ(manager_->GetSlackStats().SentCount, 0);
}

// With the dispatch held, nothing leaves the incoming queue, so exactly 100 notifications fit and
// number 101 is refused at once.
TEST(ManagerQueueTest, FullIncomingQueueRefusesWithoutWaitingAndShutdownRefusesAfter) {
  serversettings::testsupport::QueueExecutor held;  // the dispatch never runs until released
  ManagerOptions o;
  o.executor = &held;
  o.timers = std::make_shared<ManualTimers>();
  Manager m(std::move(o));
  m.Start();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.Notify(MakeNotification("n" + std::to_string(i))).has_value());
  testing::LogCapture logs;
  auto st = m.Notify(MakeNotification("one-too-many"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrQueueFull));
  EXPECT_EQ(st.error().Message(), "notification queue is full");
  EXPECT_EQ(logs.Matching("Notification queue full, dropping notification: one-too-many").size(), 1u);
  held.RunAll();  // the dispatch drains the queue
  EXPECT_TRUE(m.Notify(MakeNotification("again")).has_value());
  std::atomic<bool> stopped{false};
  // Shutdown blocks until the workers have stopped, and that work sits in held until someone runs
  // it. Called on this thread it would wait out its 20 seconds, so it gets a thread of its own
  // while this one runs the tasks.
  std::thread stopper([&] {
    m.Shutdown(20s);
    stopped = true;
  });
  EXPECT_TRUE(testing::Eventually([&] {
    held.RunAll();  // the stop of the workers runs on the executor too
    return stopped.load();
  }));
  stopper.join();
  EXPECT_EQ(logs.Matching("Notifier shutdown complete").size(), 1u);
  st = m.Notify(MakeNotification("late"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrShutdown));
}

// Four webhook entries give three workers, because the second 'a' updates the worker that the
// first one started. The reload then takes two ways out, 'b' listed but disabled and 'c' no longer
// listed, while 'a' and Slack keep their workers with updated settings.
TEST_F(ManagerTest, ReloadStartsUpdatesAndStopsWorkersWithItsLogLines) {
  testing::HttpServer slack([](const testing::HttpRequest&) { return testing::HttpResponse{200, {}, "ok"}; });
  testing::LogCapture logs;
  SetChannels(Slack(slack.url()), {Hook("a", "https://a.example"), Hook("b", "https://b.example"),
                                   Hook("c", "https://c.example"), Hook("a", "https://a2.example")});
  manager_->Start();
  EXPECT_EQ(logs.Matching("Slack notification worker started").size(), 1u);
  EXPECT_EQ(logs.Matching("Webhook notification worker 'a' started").size(), 1u);
  EXPECT_EQ(logs.Matching("Webhook notification worker 'a' config updated").size(), 1u);  // listed twice
  EXPECT_EQ(manager_->GetAllWebhookStats().size(), 3u);

  auto disabled = Hook("b", "https://b.example");
  disabled.Enabled = false;
  auto invalid = Hook("c", "https://c.example");
  invalid.PayloadFormat = "xml";  // the loader leaves it out
  std::vector<WebhookConfig> next{Hook("a", "https://a.example"), disabled};
  SetChannels(Slack(slack.url(), {"warning"}), next);
  manager_->Reload();
  EXPECT_EQ(logs.Matching("Slack notification worker config updated").size(), 1u);
  EXPECT_EQ(logs.Matching("Webhook notification worker 'b' stopped (disabled)").size(), 1u);
  EXPECT_EQ(logs.Matching("Webhook notification worker 'c' stopped (removed from config)").size(), 1u);
  EXPECT_EQ(manager_->GetAllWebhookStats().size(), 1u);
  EXPECT_TRUE(manager_->GetWebhookStats("a").second);
  EXPECT_FALSE(manager_->GetWebhookStats("b").second);

  // The default SlackConfig stops the Slack worker, and the empty list makes 'a' count as removed.
  SetChannels(SlackConfig{}, {});
  manager_->Reload();
  EXPECT_EQ(logs.Matching("Slack notification worker stopped").size(), 1u);
  EXPECT_EQ(logs.Matching("Webhook notification worker 'a' stopped (removed from config)").size(), 1u);
}

// URL authentication puts the token into the URL, so without the placeholder no client can be
// built. The manager logs the whole chain of wrapped errors and runs no worker for the webhook.
TEST_F(ManagerTest, InvalidNewWebhookGetsNoWorker) {
  testing::LogCapture logs;
  auto no_placeholder = Hook("u", "https://u.example/in");
  no_placeholder.AuthMethod = "url";
  no_placeholder.AuthToken = "t";
  SetChannels(SlackConfig{}, {no_placeholder});
  manager_->Start();
  EXPECT_EQ(logs.Matching("Failed to create webhook worker 'u': failed to create webhook client: failed to build "
                          "webhook URL: URL must contain {token} placeholder for URL authentication")
                .size(),
            1u);
  EXPECT_FALSE(manager_->GetWebhookStats("u").second);
}

TEST_F(ManagerTest, HeaderOnlyChangesReachTheClientAndAFailedRebuildStopsTheWorker) {
  testing::HttpServer hook;
  auto cfg = Hook("h", hook.url() + "/in/{token}");
  cfg.AuthMethod = "header";
  cfg.AuthHeader = "X-Key";
  cfg.AuthToken = "k";
  SetChannels(SlackConfig{}, {cfg});
  manager_->Start();
  ASSERT_TRUE(manager_->Notify(MakeNotification("one")).has_value());
  // The first request must have arrived before the reload, or it could go out with the new
  // headers.
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 1; }));
  EXPECT_EQ(hook.requests()[0].Header("X-Key"), "k");

  // Only header settings change here, not the URL or the method, so a reload that compared just
  // those two would keep sending X-Key.
  cfg.AuthHeader = "X-Other-Key";
  cfg.CustomHeaders = {{"X-Team", "blue"}};
  SetChannels(SlackConfig{}, {cfg});
  manager_->Reload();
  ASSERT_TRUE(manager_->Notify(MakeNotification("two")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 2; }));
  EXPECT_EQ(hook.requests()[1].Header("X-Other-Key"), "k");
  // An absent header reads as empty, so this proves that the old name was replaced and not sent
  // beside the new one.
  EXPECT_EQ(hook.requests()[1].Header("X-Key"), "");
  EXPECT_EQ(hook.requests()[1].Header("X-Team"), "blue");

  // The URL method without its placeholder cannot be built: the old client
  // must not keep sending to the old target.
  testing::LogCapture logs;
  cfg.AuthMethod = "url";
  cfg.URL = hook.url() + "/in";
  SetChannels(SlackConfig{}, {cfg});
  manager_->Reload();
  EXPECT_EQ(logs.Matching("Failed to update webhook client for 'h': failed to build webhook URL: URL must contain "
                          "{token} placeholder for URL authentication")
                .size(),
            1u);
  EXPECT_FALSE(manager_->GetWebhookStats("h").second);
  // Still accepted: Notify only fills the incoming queue, and whether a channel takes the
  // notification is decided later.
  ASSERT_TRUE(manager_->Notify(MakeNotification("three")).has_value());
  // A count taken right after Notify could merely be too early; after the shutdown, 2 means that
  // 'three' was not sent.
  manager_->Shutdown(5s);
  EXPECT_EQ(hook.requests().size(), 2u);
}

// The dispatch and the workers run only when the test says, on its thread,
// so what is batched and what is still queued is known at every step.
class HeldManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerOptions o;
    o.webhookConfigsLoader = [this] {
      std::lock_guard g(mu_);
      return hooks_;
    };
    o.executor = &held_;
    o.timers = timers_;
    manager_ = std::make_unique<Manager>(std::move(o));
  }
  void TearDown() override {
    // Shutdown waits for tasks that only this thread runs, so it is called from a second thread
    // while this one drains. Without this, the destructor's own shutdown would wait for tasks
    // nobody runs.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      manager_->Shutdown(20s);
      stopped = true;
    });
    EXPECT_TRUE(testing::Eventually([&] {
      Drain();
      return stopped.load();
    }));
    stopper.join();
    manager_.reset();
  }
  // Replaces the whole list, so these tests have one webhook at a time; the change counts from the
  // next Start or Reload.
  void SetHook(WebhookConfig c) {
    EXPECT_TRUE(c.Validate().has_value());
    std::lock_guard g(mu_);
    hooks_ = {std::move(c)};
  }
  // A task may queue others, as when the dispatch hands notifications to a worker, so RunAll is
  // repeated until it reports none. Sends run on this thread too, which is why the tests read
  // requests and statistics straight afterwards without polling.
  void Drain() {
    while (held_.RunAll() > 0) {
    }
  }

  std::mutex mu_;
  std::vector<WebhookConfig> hooks_;
  serversettings::testsupport::QueueExecutor held_;
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::unique_ptr<Manager> manager_;
};

// Of seven notifications with a batch size of 5, n0 to n4 leave at once and n5 and n6 stay as the
// PendingCount of 2. They leave at an age of 30 seconds but not at 29, so seven notifications end
// as two requests and a SentCount of 2.
TEST_F(HeldManagerTest, BatchesLeaveBySizeAndByAgeAndCountOnce) {
  testing::HttpServer hook;
  auto cfg = Hook("b", hook.url());
  cfg.BatchEnabled = true;
  cfg.BatchMaxSize = 5;
  cfg.BatchMaxWaitSeconds = 30;
  SetHook(cfg);
  manager_->Start();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(manager_->Notify(MakeNotification("n" + std::to_string(i))).has_value());
  Drain();
  ASSERT_EQ(hook.requests().size(), 1u);
  EXPECT_TRUE(hook.requests()[0].body.starts_with(R"({"text":"Tavrin: 5 notifications")"));
  EXPECT_EQ(manager_->GetWebhookStats("b").first.PendingCount, 2);
  timers_->Advance(29s);
  Drain();
  EXPECT_EQ(hook.requests().size(), 1u);
  timers_->Advance(1s);
  Drain();
  ASSERT_EQ(hook.requests().size(), 2u);
  EXPECT_TRUE(
      hook.requests()[1].body.starts_with(R"({"text":"Tavrin: 2 notifications","notifications":[{"uuid":"n5")"));
  auto s = manager_->GetWebhookStats("b").first;
  EXPECT_EQ(s.SentCount, 2);
  EXPECT_EQ(s.PendingCount, 0);
}

TEST_F(HeldManagerTest, SwitchingBatchingOffDropsWhatWasCollected) {
  testing::HttpServer hook;
  auto cfg = Hook("b", hook.url());
  cfg.BatchEnabled = true;
  SetHook(cfg);
  manager_->Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager_->Notify(MakeNotification("held")).has_value());
  // Drained before the switch so that the three sit in the batcher, not in a queue, when batching
  // goes off.
  Drain();
  EXPECT_EQ(manager_->GetWebhookStats("b").first.PendingCount, 3);
  cfg.BatchEnabled = false;
  SetHook(cfg);
  manager_->Reload();
  EXPECT_EQ(manager_->GetWebhookStats("b").first.PendingCount, 0);
  ASSERT_TRUE(manager_->Notify(MakeNotification("single")).has_value());
  Drain();
  // A batch timer left over from before the switch would get its chance to fire here; the single
  // request shows that the dropped three did not come back.
  timers_->Advance(1h);
  Drain();
  ASSERT_EQ(hook.requests().size(), 1u);
  EXPECT_NE(hook.requests()[0].body.find("single"), std::string::npos);
}

// On the manual clock the first is sent at 0 s; the second is queued at 45 s, still refused at 60
// s and sent at 60.1 s. The third, queued at 60.1 s, could go only after 120.1 s, but its wait
// ends at 90.1 s, so it counts as a failure and makes no request.
TEST_F(ManagerTest, RateLimitWaitsForTheWindowOrTimesOut) {
  testing::HttpServer hook;
  auto cfg = Hook("r", hook.url());
  cfg.MaxPerMinute = 1;
  SetChannels(SlackConfig{}, {cfg});
  manager_->Start();
  testing::LogCapture logs;
  ASSERT_TRUE(manager_->Notify(MakeNotification("first")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 1; }));

  // Queued 45 s later, the second is admitted once the first stamp is more
  // than a minute old, at the next tick after that.
  timers_->Advance(45s);
  // Its 30-second wait lasts from 45 s to 75 s and so spans the end of the minute; queued at 0 s
  // it would time out at 30 s.
  ASSERT_TRUE(manager_->Notify(MakeNotification("second")).has_value());
  WaitForTimer();
  timers_->Advance(15s);  // exactly one minute: still counted
  // A refused retry arms a new timer, so a pending timer means that the second is still waiting.
  WaitForTimer();
  EXPECT_EQ(hook.requests().size(), 1u);
  timers_->Advance(100ms);
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 2; }));

  // The third cannot be admitted within its 30 seconds.
  ASSERT_TRUE(manager_->Notify(MakeNotification("third")).has_value());
  // Three steps of 10 s use up the 30 seconds. Waiting for a timer before each step makes sure the
  // third has begun its wait before time moves.
  for (int i = 0; i < 3; ++i) {
    WaitForTimer();
    timers_->Advance(10s);
  }
  ASSERT_TRUE(testing::Eventually([&] { return manager_->GetWebhookStats("r").first.FailCount == 1; }));
  auto s = manager_->GetWebhookStats("r").first;
  EXPECT_EQ(s.LastError, "rate limit timeout");
  EXPECT_EQ(s.SentCount, 2);
  EXPECT_EQ(logs.Matching("Webhook 'r' rate limiter context cancelled: context deadline exceeded").size(), 1u);
  EXPECT_EQ(hook.requests().size(), 2u);
}

// The body no_service is short and has no '<', so sanitizeSlackResponse passes it on unchanged and
// the same text ends up in LastError and in the log line.
TEST_F(ManagerTest, FailedSendsAreCountedAndLogged) {
  testing::HttpServer slack([](const testing::HttpRequest&) { return testing::HttpResponse{404, {}, "no_service"}; });
  testing::LogCapture logs;
  SetChannels(Slack(slack.url()), {});
  manager_->Start();
  ASSERT_TRUE(manager_->Notify(MakeNotification("n")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return manager_->GetSlackStats().FailCount == 1; }));
  EXPECT_EQ(manager_->GetSlackStats().LastError, "slack API returned status 404: no_service");
  EXPECT_EQ(logs.Matching("Failed to send Slack notification: slack API returned status 404: no_service").size(), 1u);
}

TEST_F(ManagerTest, ShutdownGivesUpOnASendThatNeverEnds) {
  testing::HttpServer hook([](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.delay = std::chrono::hours(1);  // cut short when the server stops
    return r;
  });
  SetChannels(SlackConfig{}, {Hook("stuck", hook.url())});
  manager_->Start();
  ASSERT_TRUE(manager_->Notify(MakeNotification("n")).has_value());
  // Only once the request has arrived is the send surely in progress; its reply is an hour away,
  // so the 50 ms below must run out.
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 1; }));
  testing::LogCapture logs;
  manager_->Shutdown(50ms);
  EXPECT_EQ(logs.Matching("Notifier shutdown timeout, pending notifications dropped").size(), 1u);
  auto st = manager_->Notify(MakeNotification("late"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrShutdown));
  hook.Stop();  // the stuck send fails and the worker stops
  // Giving up in Shutdown does not remove the worker: it leaves the statistics only after its
  // blocked send has ended.
  ASSERT_TRUE(testing::Eventually([&] { return manager_->GetAllWebhookStats().empty(); }));
}

// Executor and timers stay null, so the manager creates its own and real time passes. Both
// notifications must be taken within the one-second batch age to share a request.
TEST(ManagerProductionTest, OwnPoolsAndTimersDeliverABatchByAge) {
  testing::HttpServer hook;
  auto cfg = Hook("p", hook.url());
  cfg.BatchEnabled = true;
  cfg.BatchMaxWaitSeconds = 1;
  ASSERT_TRUE(cfg.Validate().has_value());
  ManagerOptions o;
  // Captures its own validated copy that nothing changes later, so it needs no lock, unlike the
  // fixtures' loaders.
  o.webhookConfigsLoader = [cfg] { return std::vector<WebhookConfig>{cfg}; };
  Manager m(std::move(o));
  m.Start();
  ASSERT_TRUE(m.Notify(MakeNotification("a")).has_value());
  ASSERT_TRUE(m.Notify(MakeNotification("b")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return hook.requests().size() == 1; }));
  EXPECT_TRUE(hook.requests()[0].body.starts_with(R"({"text":"Tavrin: 2 notifications")"));
}

}  // namespace
}  // namespace tavrin::notifier
