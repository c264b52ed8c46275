/*
 * Exercises the store's notifications through its public calls: storing, listing, dismissing,
 * handing over to a notifier and deleting by age. The fixture's Config and Options read the
 * fixture's own fields, so a derived fixture sets those fields before it calls the base SetUp.
 * Background work runs in one of two ways: on the store's real tasks, which a test has to wait
 * for, or, with record_tasks set, as recorded callbacks that the test runs itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "domain/services.h"
#include "domain/updates.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Notes the UUID before it looks at fail, so a refused notification counts as seen too.
class RecordingNotifier : public domain::NotificationDeliveryService {
 public:
  util::Status Notify(const domain::Notification& n) override {
    std::lock_guard g(mu);
    seen.push_back(n.UUID);
    if (fail) return util::Fail("queue full");
    return util::Ok();
  }
  std::vector<std::string> Seen() {
    std::lock_guard g(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  bool fail = false;
};

domain::Notification Note(std::string uuid, util::TimePoint at) {
  domain::Notification n;
  n.UUID = std::move(uuid);
  n.Type = "backup";
  n.Severity = "info";
  n.Message = "backup finished";
  n.TimeStamp = at;
  return n;
}

// Background tasks as started by the store, recorded and run by hand.
struct RecordedTasks {
  struct Task {
    std::chrono::nanoseconds interval;
    std::function<void()> run;
  };
  std::vector<Task> tasks;
  TaskStarter Starter() {
    // The lambda keeps this, so the RecordedTasks has to live for as long as the store may call
    // the starter.
    return [this](std::chrono::nanoseconds interval, std::function<void()> run) {
      tasks.push_back({interval, run});
      // The store still gets a real task to hold and stop, but its callback is empty: the recorded
      // work happens only when a test calls run.
      return vxsync::StartPeriodicTask(24h, [] {});
    };
  }
};

class NotificationStoreTest : public testsupport::FreshStoreTest {
 protected:
  // Takes the fields as they are at the time of the call; changing them afterwards does not reach
  // a configuration already built.
  domain::LocalFileStoreConfig Config() override {
    auto c = testsupport::StoreConfig(dir_);
    c.Notifications.GroomingInterval = grooming_interval;
    c.Notifications.Lifetime = lifetime;
    return c;
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    if (record_tasks) o.start_task = recorded.Starter();
    return o;
  }
  std::vector<std::string> Listed(std::optional<bool> dismissed) {
    auto list = db_->GetNotifications(dismissed);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    // A failed read is reported above and then gives an empty list, instead of a dereferenced
    // error.
    for (const auto& n : list.value_or(std::vector<domain::Notification>{})) out.push_back(n.UUID);
    return out;
  }

  // Zero leaves the choice to the store, which then grooms every 24 hours.
  std::chrono::nanoseconds grooming_interval{0};
  std::chrono::nanoseconds lifetime{std::chrono::hours(24 * 180)};
  bool record_tasks = false;
  RecordedTasks recorded;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(NotificationStoreTest, StoredInUTCAndHandedOverOnce) {
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 30min + 250ms;
  auto n = Note("n-1", at);
  n.Properties = vxjson::JSONObject::New();
  n.Properties.Set("file", vxjson::JSONValue("tavrin_backup.zip"));

  // Stored while no notifier is set, so it shows up in the final listing but is missing from Seen,
  // even after SetNotifier.
  ASSERT_TRUE(db_->CreateNotification(Note("before-notifier", at - 1h)));
  db_->SetNotifier(notifier);
  ASSERT_TRUE(db_->CreateNotification(n));
  // Only the UUID clashes, as the time differs. Seen then also shows that a refused insert is not
  // handed over.
  auto dup = db_->CreateNotification(Note("n-1", at + 1h));
  EXPECT_FALSE(dup) << "a UUID is stored once";
  EXPECT_THAT(notifier->Seen(), ElementsAre("n-1"));

  // UTC, with the zone written out, so it orders against CURRENT_TIMESTAMP.
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT TimeStamp FROM Notification WHERE UUID = 'n-1'"),
            std::vector<std::string>{"2026-03-01 12:30:00.25+00:00"});
  auto back = db_->GetNotification("n-1");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->TimeStamp, at);
  EXPECT_EQ(back->Message, "backup finished");
  EXPECT_EQ(back->Properties, n.Properties);
  EXPECT_FALSE(back->Dismissed);
  EXPECT_TRUE(db_->GetNotification("unknown").error().Is(sql::ErrNoRows));

  // Delivery trouble is logged; the notification stays stored.
  notifier->fail = true;
  testing::LogCapture logs;
  ASSERT_TRUE(db_->CreateNotification(Note("n-2", at + 2h)));
  EXPECT_EQ(logs.Matching("Failed to queue notification for external delivery: queue full").size(), 1u);
  // Newest first: n-2 is at +2h, n-1 at the base time and before-notifier at -1h.
  EXPECT_THAT(Listed(std::nullopt), ElementsAre("n-2", "n-1", "before-notifier"));
}

TEST_F(NotificationStoreTest, ListsAndDismissals) {
  const auto now = util::Clock::now();
  // "fraction" is half a second older than "new", so the expected order holds only if the sort
  // takes fractions of a second into account.
  for (auto [id, age] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
           {"old", 3h}, {"new", 1h}, {"mid", 2h}, {"fraction", 1h + 500ms}})
    ASSERT_TRUE(db_->CreateNotification(Note(id, now - age)));
  EXPECT_THAT(Listed(std::nullopt), ElementsAre("new", "fraction", "mid", "old"));

  EXPECT_TRUE(db_->DismissNotifications({}));
  // An unknown UUID does not fail the call or keep the others from being dismissed, and the next
  // line shows that dismissing twice is accepted.
  ASSERT_TRUE(db_->DismissNotifications({"mid", "no-such", "old"}));
  ASSERT_TRUE(db_->DismissNotifications({"mid"}));
  EXPECT_THAT(Listed(false), ElementsAre("new", "fraction"));
  EXPECT_THAT(Listed(true), ElementsAre("mid", "old"));
  EXPECT_TRUE(db_->GetNotification("old")->Dismissed);
}

TEST_F(NotificationStoreTest, GroomerDeletesPastTheirLifetimeAtStart) {
  const auto now = util::Clock::now();
  ASSERT_TRUE(db_->CreateNotification(Note("181-days", now - std::chrono::hours(24 * 181))));
  ASSERT_TRUE(db_->CreateNotification(Note("179-days", now - std::chrono::hours(24 * 179))));
  // The expired notification is dismissed here; the test with recorded tasks deletes one that is
  // not, so both states are covered.
  ASSERT_TRUE(db_->DismissNotifications({"181-days"}));
  db_->StartBackgroundTasks();  // each task runs once at start
  // The groomer works on another thread, so this polls up to 2000 times with 10ms pauses, about 20
  // seconds, and leaves as soon as one notification remains.
  for (int i = 0; i < 2000 && Listed(std::nullopt).size() != 1; ++i) std::this_thread::sleep_for(10ms);
  db_->StopBackgroundTasks();
  EXPECT_THAT(Listed(std::nullopt), ElementsAre("179-days"));
}

class GroomingIntervalTest : public NotificationStoreTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Has to precede the base SetUp, as the store is opened with these values.
    grooming_interval = std::chrono::minutes(GetParam());
    record_tasks = true;
    NotificationStoreTest::SetUp();
  }
};

TEST_P(GroomingIntervalTest, TicksOnTheConfiguredIntervalOrDaily) {
  db_->StartBackgroundTasks();
  ASSERT_EQ(recorded.tasks.size(), 2u);
  EXPECT_EQ(recorded.tasks[0].interval, std::chrono::nanoseconds(1h)) << "the collector";
  // The parameter 0 expects 24 hours, and 90 expects the 90 minutes as configured.
  const std::chrono::nanoseconds want = GetParam() == 0 ? std::chrono::nanoseconds(24h) : grooming_interval;
  EXPECT_EQ(recorded.tasks[1].interval, want);

  ASSERT_TRUE(db_->CreateNotification(Note("stale", util::Clock::now() - std::chrono::hours(24 * 200))));
  // Tasks are told apart by their start order alone: index 0 is the collector, index 1 the
  // groomer. At 200 days the note is past the 180-day lifetime.
  recorded.tasks[1].run();
  EXPECT_TRUE(Listed(std::nullopt).empty());
}

INSTANTIATE_TEST_SUITE_P(Minutes, GroomingIntervalTest, ::testing::Values(0, 90));

// A lifetime that bypassed the configuration's check (0) must not empty the
// store: the default lifetime applies.
class UncheckedLifetimeTest : public NotificationStoreTest {
 protected:
  void SetUp() override {
    lifetime = std::chrono::nanoseconds::zero();
    record_tasks = true;
    NotificationStoreTest::SetUp();
  }
};

TEST_F(UncheckedLifetimeTest, TakesTheDefaultLifetime) {
  db_->StartBackgroundTasks();
  ASSERT_EQ(recorded.tasks.size(), 2u);
  // The two ages enclose the default: taken literally, a lifetime of zero would delete the day-old
  // note as well, while the one of 181 days has to go.
  ASSERT_TRUE(db_->CreateNotification(Note("yesterday", util::Clock::now() - 24h)));
  ASSERT_TRUE(db_->CreateNotification(Note("long ago", util::Clock::now() - std::chrono::hours(24 * 181))));
  recorded.tasks[1].run();
  EXPECT_THAT(Listed(std::nullopt), ElementsAre("yesterday"));
}

}  // namespace
}  // namespace tavrin::sensordb
