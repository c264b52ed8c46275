// The content processors: the debouncer on a clock the test moves, the
// connector fetch of a file source over a real store with a scripted
// connector invoker, and the processors' start and stop.
#include "sensorapi/app/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "config/blocks.h"
#include "domain/connectorinvoker.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "pkg/processor/consumer.h"
#include "domain/batch.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "sensordb/testsupport/filecontent.h"
#include "sensordb/testsupport/testsupport.h"
#include "sensordb/testsupport/yara.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/recordingqueue.h"
#include "lib/apidclient/usercontext.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::app {
namespace {

using namespace std::chrono_literals;
using timeapi::testsupport::FakeClock;

// What the debouncer synced, in order of the syncs.
class Flushes {
 public:
  // The callback captures this object and may run on a debouncer's flush thread, so the recorder
  // must outlive the debouncer. The fixture holds it as a member, while each debouncer is a local
  // of a test body and is destroyed first.
  CollectionSyncDebouncer::Flush Fn() {
    return [this](int64_t id) {
      std::lock_guard g(mu_);
      ids_.push_back(id);
      cv_.notify_all();
    };
  }
  // Waits (bounded only against a hang) for `n` syncs.
  std::vector<int64_t> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    // The result of the wait is ignored on purpose of the bound: after 20 seconds the call answers
    // whatever has arrived, and the caller's comparison fails instead of the run hanging.
    cv_.wait_for(l, 20s, [&] { return ids_.size() >= n; });
    auto out = ids_;
    // Syncs of different collections run side by side on the pool, so their order of arrival is
    // not fixed; sorting lets a test compare with a plain list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Answers the ids in order of arrival without waiting. An empty answer says something only once
  // the timer thread has had its chance to act, which is why tests first wait on the clock or shut
  // the debouncer down.
  std::vector<int64_t> Now() {
    std::lock_guard g(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> ids_;
};

class DebouncerTest : public ::testing::Test {
 protected:
  // Deadlines are written as offsets from this fixed instant. It must stay declared before clock_,
  // whose initializer reads it.
  const util::TimePoint t0_ = util::TimePoint{} + std::chrono::hours(500000);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(t0_);
  Flushes flushes_;
};

// The changes come at 0, 10 and 20 s, and each moves the deadline to 30 s after itself, so the
// last one counts: 20 + 30 = 50 s. The bound of five buffers, 0 + 150 s, plays no part here.
TEST_F(DebouncerTest, BurstOfOneCollectionSyncsOnceABufferAfterItsLastChange) {
  CollectionSyncDebouncer d(30s, flushes_.Fn(), clock_);
  for (int i = 0; i < 3; ++i) {
    clock_->Set(t0_ + i * 10s);
    d.ScheduleCollectionSync({7});
  }
  // The timer thread may have gone to sleep until the first deadline before
  // the later changes moved it; a second before the last change's buffer
  // ends it has woken for any earlier deadline and synced nothing.
  clock_->Set(t0_ + 49s);
  // Without this wait the check below could pass merely because the timer thread had not yet
  // looked at the new time.
  ASSERT_TRUE(clock_->WaitIdle());
  EXPECT_TRUE(flushes_.Now().empty());
  clock_->Set(t0_ + 50s);
  EXPECT_EQ(flushes_.WaitFor(1), std::vector<int64_t>{7});
  EXPECT_EQ(d.Pending(), 0u);
}

TEST_F(DebouncerTest, RepeatedIdInOneCallLeavesOneSync) {
  CollectionSyncDebouncer d(30s, flushes_.Fn(), clock_);
  d.ScheduleCollectionSync({3, 4, 3});
  // The clock is moved only after the timer thread sleeps until the expected deadline, so the wait
  // also proves that the deadline was computed as change plus buffer.
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + 30s));
  // Three ids were passed but two collections wait: the second 3 falls on the entry the first one
  // made.
  EXPECT_EQ(d.Pending(), 2u);
  clock_->Set(t0_ + 30s);
  EXPECT_EQ(flushes_.WaitFor(2), (std::vector<int64_t>{3, 4}));
}

// Changes every 10 s never leave a quiet 30 s, so the deadline is the earlier of change + 30 s and
// first change + 150 s. The change at 110 s gives 140 s, the one at 120 s gives 150 s, and those
// at 130 and 140 s stay at 150 s instead of moving to 160 and 170 s.
TEST_F(DebouncerTest, SteadyChangesAreSyncedFiveBuffersAfterTheFirst) {
  CollectionSyncDebouncer d(30s, flushes_.Fn(), clock_);
  for (int i = 0; i <= 14; ++i) {
    clock_->Set(t0_ + i * 10s);
    d.ScheduleCollectionSync({9});
  }
  // The last change came at 140 s; without the bound it would wait to 170 s.
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + 150s));
  EXPECT_TRUE(flushes_.Now().empty());
  clock_->Set(t0_ + 150s);
  EXPECT_EQ(flushes_.WaitFor(1), std::vector<int64_t>{9});
  // The next change starts a fresh hold.
  d.ScheduleCollectionSync({9});
  // The change arrives at 150 s, hence 150 + 30 = 180 s. Had the entry kept its old first change
  // at 0 s, the bound of 150 s would already have passed and there would be no sleep until 180 s.
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + 180s));
}

TEST_F(DebouncerTest, ZeroBufferSyncsBeforeTheCallReturns) {
  CollectionSyncDebouncer d(0s, flushes_.Fn(), clock_);
  d.ScheduleCollectionSync({3, 4, 3});
  // Now() suffices without a wait because the syncs ran in this thread. It also shows that nothing
  // is folded in this mode: 3 is synced twice, in the order given.
  EXPECT_EQ(flushes_.Now(), (std::vector<int64_t>{3, 4, 3}));
}

TEST_F(DebouncerTest, NothingHappensAfterShutdown) {
  CollectionSyncDebouncer d(30s, flushes_.Fn(), clock_);
  d.ScheduleCollectionSync({5});
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + 30s));
  // Collection 5 is still inside its hold at this point, 30 s before its deadline, so it is handed
  // back rather than synced.
  EXPECT_EQ(d.Shutdown(), std::vector<int64_t>{5}) << "the caller keeps what was not synced";
  EXPECT_EQ(d.Pending(), 0u);
  d.ScheduleCollectionSync({6});
  EXPECT_EQ(d.Pending(), 0u);
  // An hour is past the deadlines that 5 and 6 would have had, so a timer thread still at work
  // would now sync them.
  clock_->Set(t0_ + 1h);
  EXPECT_TRUE(d.Shutdown().empty()) << "idempotent; the timer thread has ended";
  EXPECT_TRUE(flushes_.Now().empty());

  CollectionSyncDebouncer undebounced(0s, flushes_.Fn(), clock_);
  // With a zero buffer a sync runs straight from the schedule call and not through the timer, so
  // the shutdown has to be honoured on that path as well.
  undebounced.Shutdown();
  undebounced.ScheduleCollectionSync({8});
  EXPECT_TRUE(flushes_.Now().empty());
}

// A stop comes while one sync runs and another is due but waits for the
// one flush thread: the running one completes, the waiting one is answered
// with the pending ones, never dropped.
TEST_F(DebouncerTest, ShutdownAnswersTheSyncsThatHadNotBegun) {
  // These locals are captured by reference in the flush callback and are therefore declared before
  // the debouncer: its destructor runs first, while they still exist. The mutex guards the two
  // flags and the list, which the flush thread and this one share.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<int64_t> synced;
  // The last argument gives the pool a single thread. Collections 1 and 2 come due together at 30
  // s, one sync occupies the thread, and the other has to wait its turn.
  CollectionSyncDebouncer d(
      30s,
      [&](int64_t id) {
        std::unique_lock l(mu);
        synced.push_back(id);
        entered = true;
        cv.notify_all();
        // Keeps the one flush thread busy until the test releases it. Waiting gives up the mutex,
        // so the test can read and set the flags meanwhile; the 20 s bound ends the sync even if
        // an assertion leaves the test early.
        cv.wait_for(l, 20s, [&] { return release; });
      },
      clock_, 1);
  d.ScheduleCollectionSync({1, 2});
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + 30s));
  clock_->Set(t0_ + 30s);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return entered; }));
  }
  // At 40 s the new change of collection 3 is due at 70 s, so it is pending by its hold, unlike
  // the collection that is due and waits for the thread. The shutdown must answer both kinds.
  clock_->Set(t0_ + 40s);
  d.ScheduleCollectionSync({3});
  std::vector<int64_t> left;
  // The shutdown runs on a thread of its own because a sync is still in progress and this thread
  // is the one that has to release it.
  std::thread stop([&] { left = d.Shutdown(); });
  // The stop has taken the pending ones (3 was pending) before the running
  // sync ends.
  EXPECT_TRUE(testing::Eventually([&] { return d.Pending() == 0; }));
  {
    std::lock_guard g(mu);
    release = true;
    cv.notify_all();
  }
  stop.join();
  // Read without the mutex: the shutdown has been joined and the running sync has completed. A
  // size of one proves that the waiting collection was not synced after all on the way out.
  ASSERT_EQ(synced.size(), 1u);
  // Which of 1 and 2 got the thread first is left open. If 1 was synced, 2 must be answered, and
  // the other way round.
  const int64_t waiting = synced[0] == 1 ? 2 : 1;
  // The answer is in id order, and both 1 and 2 come before 3, so the comparison holds for either
  // choice without sorting.
  EXPECT_EQ(left, (std::vector<int64_t>{waiting, 3}));
}

// The syncs a stop left over are due at once, without the hold.
TEST_F(DebouncerTest, SyncsKeptAtAStopAreDueAtOnce) {
  CollectionSyncDebouncer d(30s, flushes_.Fn(), clock_);
  d.ScheduleCollectionSyncNow({4, 8});
  // The clock stays at its start throughout, so a sync held for the 30 s buffer would not come;
  // arrival alone proves that the two were due at once.
  EXPECT_EQ(flushes_.WaitFor(2), (std::vector<int64_t>{4, 8}));
}

TEST(CollectionSyncBufferTest, AbsentIsThirtySecondsAndZeroIsKept) {
  config::SensorsConfig cfg;
  EXPECT_EQ(CollectionSyncBuffer(cfg), 30s);
  // A configured zero must remain distinct from an absent value. Folding the two together would
  // turn debouncing back on for a server that switched it off.
  cfg.Connectors.CollectionSyncBufferDuration = util::Duration(0s);
  EXPECT_EQ(CollectionSyncBuffer(cfg), 0s);
  cfg.Connectors.CollectionSyncBufferDuration = util::Duration(2min);
  EXPECT_EQ(CollectionSyncBuffer(cfg), 2min);
}

// With a one-minute tick, an interval of 3 gives 3 minutes and one of 90 is cut to the hour. An
// absent or zero interval and a zero tick give the hour too, not a deadline that has already
// passed. INT64_MAX ticks of an hour do not fit in nanoseconds, so the cap has to hold without
// relying on the plain product.
TEST(FetchDeadlineTest, TheSourcesIntervalAtMostAnHour) {
  const struct {
    std::optional<int64_t> interval;
    std::chrono::nanoseconds tick, want;
  } cases[] = {
      {std::nullopt, 1h, 1h}, {0, 1min, 1h},          {3, 1min, 3min},
      {90, 1min, 1h},         {INT64_MAX, 1h, 1h},    {2, 0s, 1h},
  };
  for (const auto& c : cases) {
    domain::FileSource s;
    s.Interval = c.interval;
    // An absent interval is printed as -1, which no case uses, so it can be told from the case
    // with an explicit zero.
    EXPECT_EQ(FetchDeadline(s, c.tick), c.want) << c.interval.value_or(-1);
  }
}

// A connector invoker the test scripts; it sees what the fetch hands it.
class ScriptedInvoker final : public domain::FileSourceConnectorInvoker {
 public:
  using Script = std::function<util::Result<connectors::ui::models::AppConnectorAcknowledgement>(
      const connectors::ui::models::Context&)>;
  explicit ScriptedInvoker(Script s) : script_(std::move(s)) {}
  // Notes its arguments before it runs the script, so a test can inspect them even when the script
  // fails or blocks. The counter is atomic because the call may come from a worker thread; the
  // plain fields are meant to be read after the fetch has returned.
  util::Result<connectors::ui::models::AppConnectorAcknowledgement> InvokeFileSourceConnector(
      const connectors::ui::models::Context& ctx, const domain::FileSource& source, const domain::FileSourceData& data,
      domain::ConnectorRepo&) override {
    calls.fetch_add(1);
    last_source = source.ID;
    last_data = data.FileSourceID;
    deadline = ctx.Deadline();
    return script_(ctx);
  }
  std::atomic<int> calls{0};
  int64_t last_source = 0, last_data = 0;
  std::optional<connectors::ui::models::Clock::time_point> deadline;

 private:
  Script script_;
};

class FetchTest : public sensordb::testsupport::FileContentStoreTest {
 protected:
  // The base class sets up first, since the paths below lie in its directory. The one-minute
  // interval serves as the scheduler tick from which fetch deadlines are computed, and the YARA
  // directory has to exist or Start fails.
  void SetUp() override {
    FileContentStoreTest::SetUp();
    cfg_.Connectors.Interval = util::Duration(1min);
    cfg_.Yara.Path = (dir_.path() / "yara").string();
    std::filesystem::create_directories(cfg_.Yara.Path);
  }
  // The services hold plain pointers to the fixture's configuration and store, so processors built
  // from them must end before the fixture does. A null invoker stands for a server with no
  // connector runtime. Queue, DirectUpdate and ApplyPolicies stay unset unless a test fills them
  // in.
  ProcessorServices Services(std::shared_ptr<domain::FileSourceConnectorInvoker> invoker) {
    ProcessorServices s;
    s.Config = &cfg_;
    s.DB = db_.get();
    s.FileSources = db_.get();
    s.Connectors = db_.get();
    s.Invoker = std::move(invoker);
    return s;
  }
  // Makes a source together with its data row, which a fetch requires, and answers the source as
  // read back from the store. The interval of 5 is set on the returned copy alone; with the
  // fixture's one-minute tick it gives a fetch deadline of 5 minutes.
  domain::FileSource WithData(const std::string& alias) {
    const int64_t id = Source({.alias = alias, .name = alias + ".dat", .type = "input"});
    domain::FileSourceData d;
    d.FileSourceID = id;
    d.Data = vxjson::JSONObject({{"host", "127.0.0.1"}});
    d.CreatedBy = d.UpdatedBy = "maker";
    auto st = db_->AddFileSourceData(d);
    EXPECT_TRUE(st) << st.error().Message();
    auto s = Stored(id);
    s.Interval = 5;
    return s;
  }
  // Folds a failed lookup into a marker text, so a source with no stored error can be compared
  // like one that has a message.
  std::string StoredError(int64_t id) {
    auto e = db_->GetFileSourceError(id);
    return e ? e->Message : std::string("<none>");
  }

  config::SensorsConfig cfg_;
};

// Two failures look alike to the caller but differ in the store. When the invocation itself fails,
// or there is no runtime, the message is stored as the source's error. When the connector answers
// with Success false, the failure is returned and nothing is stored, even if the answer has a
// message.
TEST_F(FetchTest, EachOutcomeGivesItsErrorAndStoresOnlyReadAndInvocationFailures) {
  using Ack = connectors::ui::models::AppConnectorAcknowledgement;
  const struct Case {
    std::string name;
    util::Result<Ack> answer;
    bool without_runtime;
    std::string error;         // %d: the source id; empty: success
    std::string stored_error;  // %d: the source id; "<none>": nothing stored
  } cases[] = {
      {"ok", Ack{.Success = true}, false, "", "<none>"},
      {"refused", util::Fail("connector down"), false, "invoking file source connector %d: connector down",
       "Unable to invoke fetch for file source %d \"refused\": connector down"},
      {"unacknowledged", Ack{.Success = false}, false,
       "invoked file source connector %d but encountered an error: ", "<none>"},
      {"told", Ack{.Success = false, .Message = "quota"}, false,
       "invoked file source connector %d but encountered an error: quota", "<none>"},
      {"no-runtime", Ack{}, true, "invoking file source connector %d: no connector runtime",
       "Unable to invoke fetch for file source %d \"no-runtime\": no connector runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the alias, which is where the quoted name in the expected stored
    // errors comes from. A new source per case keeps one case's stored error out of the next.
    auto source = WithData(c.name);
    auto invoker = std::make_shared<ScriptedInvoker>([&](const auto&) { return c.answer; });
    // The empty stop token can never be triggered, so the outcome comes from the connector's
    // answer alone.
    auto st = InvokeFileSourceConnector(Services(c.without_runtime ? nullptr : invoker), source, {});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), util::Sprintf(c.error, source.ID));
    }
    if (c.without_runtime) {
      // The kind of the error must survive the added prefix, so that callers can recognise a
      // missing runtime without comparing texts.
      EXPECT_TRUE(st.error().Is(domain::ErrNoConnectorRuntime));
    }
    EXPECT_EQ(StoredError(source.ID), c.stored_error == "<none>" ? c.stored_error
                                                                  : util::Sprintf(c.stored_error, source.ID));
    if (!c.without_runtime) {
      EXPECT_EQ(invoker->last_data, source.ID);
      // Five ticks of a minute.
      ASSERT_TRUE(invoker->deadline);
      // Only an upper bound can be checked: the deadline was set a little before this reading of
      // the clock, so it lies slightly under now + 5 minutes.
      EXPECT_LE(*invoker->deadline, connectors::ui::models::Clock::now() + 5min);
    }
  }
}

TEST_F(FetchTest, MissingDataFailsWithoutTouchingTheStoredError) {
  const int64_t id = Source({.alias = "bare", .name = "bare.dat"});
  // An error is stored beforehand because an empty store could not show the difference between
  // leaving the stored error alone and clearing it.
  domain::FileSourceError earlier{id, "an earlier failure", {}};
  ASSERT_TRUE(db_->UpsertFileSourceError(earlier));
  auto invoker = std::make_shared<ScriptedInvoker>([](const auto&) { return connectors::ui::models::AppConnectorAcknowledgement{}; });
  auto st = InvokeFileSourceConnector(Services(invoker), Stored(id), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), util::Sprintf("file source data is required for file source %d", id));
  EXPECT_EQ(StoredError(id), "an earlier failure");
  EXPECT_EQ(invoker->calls.load(), 0);
}

TEST_F(FetchTest, FailedDataReadIsStoredAsTheSourcesError) {
  auto source = WithData("unreadable");
  // Renaming the table makes the data read fail while the source's other tables still work, so the
  // failure can be stored. It has to follow WithData, which writes to that table.
  Exec("ALTER TABLE FileSourceData RENAME TO FileSourceDataGone");
  auto invoker = std::make_shared<ScriptedInvoker>([](const auto&) { return connectors::ui::models::AppConnectorAcknowledgement{}; });
  auto st = InvokeFileSourceConnector(Services(invoker), source, {});
  ASSERT_FALSE(st);
  const std::string prefix = util::Sprintf("getting file source data %d: ", source.ID);
  ASSERT_TRUE(st.error().Message().starts_with(prefix)) << st.error().Message();
  // The text of the cause comes from the database layer and is not spelled out here. It is cut
  // from the returned error, and the stored message must carry the same cause behind its own
  // prefix.
  const std::string cause = st.error().Message().substr(prefix.size());
  EXPECT_EQ(StoredError(source.ID),
            util::Sprintf("Unable to invoke fetch for file source %d \"unreadable\": %s", source.ID, cause));
  EXPECT_EQ(invoker->calls.load(), 0);
}

TEST_F(FetchTest, StopCancelsAHungConnector) {
  std::atomic<bool> entered{false}, cancelled{false};
  auto invoker = std::make_shared<ScriptedInvoker>([&](const connectors::ui::models::Context& ctx)
                                                       -> util::Result<connectors::ui::models::AppConnectorAcknowledgement> {
    entered = true;
    // Assigning to the atomic does not wake a thread blocked in wait(); this call does.
    entered.notify_all();
    // A connector that answers only when its context ends.
    while (!ctx.Done()) ctx.SleepFor(1h);
    // A context can end by its deadline as well as by a stop. Reading the stop token here shows
    // which one ended the wait.
    cancelled = ctx.StopToken().stop_requested();
    return util::Fail(*ctx.Err());
  });
  auto source = WithData("hung");
  source.ConnectorID = 1;
  ContentProcessors p(Services(invoker));
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.FileSource()->SendMessage(source));
  // The stop must find the fetch inside the connector. Without this wait it could arrive before
  // the worker had begun, and nothing would be cancelled.
  entered.wait(false);
  p.Stop();  // returns only once the worker has left the connector
  EXPECT_TRUE(cancelled.load());
  auto job = p.FileSource()->GetJobStatus(source.ID);
  ASSERT_TRUE(job);
  // The cut-short fetch still ends its job as an error, which is kept by the consumer; the
  // source's stored error is a separate record and stays untouched.
  EXPECT_EQ(job->Status, pkg::processor::StatusError);
  EXPECT_EQ(StoredError(source.ID), "<none>") << "a fetch the stop cut short is no failure of the source";
}

// A stop before a changed collection's sync keeps the collection in the
// store; the next start syncs it at once and applies its policies.
TEST_F(FetchTest, ACollectionLeftUnsyncedAtTheStopIsSyncedAtTheNextStart) {
  const int64_t collection = Collection("feeds", "INPUT");
  Link(collection, {Source({.alias = "a", .name = "a.dat", .bytes = "payload"})});
  // The policy names the collection as its input collection. That link is what gives the later
  // sync a policy to apply.
  Exec("INSERT INTO Policy (Name, InputCollectionID) VALUES ('p', ?)", {collection});
  const int64_t policy = Count("SELECT ID FROM Policy WHERE Name = 'p'");
  std::mutex mu;
  std::vector<std::vector<int64_t>> applied;
  // Each run gets its own set of services over the same store and the same record of applies,
  // which imitates a server restarted on its existing data.
  auto services = [&] {
    auto s = Services(nullptr);
    s.ApplyPolicies = [&](const std::vector<int64_t>& ids) {
      std::lock_guard g(mu);
      applied.push_back(ids);
    };
    return s;
  };
  testing::LogCapture log;
  {
    ContentProcessors first(services());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.ScheduleCollectionSync({collection}));
    first.Stop();  // well inside the 30 s hold
  }
  // No lock is needed here, because Stop has returned and with it the threads that could call
  // ApplyPolicies.
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(log.Matching(util::Sprintf("for the next start: [%d]", collection)).size(), 1u);

  ContentProcessors second(services());
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard g(mu);
    return !applied.empty();
  }));
  // Stopping before the comparison ends the threads that append to the record, so it can be read
  // without the lock and a second apply cannot slip in halfway through.
  second.Stop();
  EXPECT_EQ(applied, (std::vector<std::vector<int64_t>>{{policy}}));
  // The apply alone would not show that the rebuild happened; this checks that the collection's
  // content really holds the source's file.
  EXPECT_THAT(Delivered(collection), ::testing::ElementsAre("a.dat=payload"));
  EXPECT_EQ(log.Matching(util::Sprintf("the last run left unsynced: [%d]", collection)).size(), 1u);

  // Synced once: a third start has nothing left to sync.
  ContentProcessors third(services());
  ASSERT_TRUE(third.Start());
  third.Stop();
  // The capture spans all three runs, so the single line is the one the second start wrote. A
  // second line would mean that the kept collections were not removed from the store once taken
  // up.
  EXPECT_EQ(log.Matching("the last run left unsynced").size(), 1u);
}

TEST_F(FetchTest, StartFailsWithoutTheYaraDirectoryAndStopsInOrder) {
  {
    // A changed copy of the configuration, declared before the processors because they keep a
    // pointer to it.
    auto cfg = cfg_;
    cfg.Yara.Path = (dir_.path() / "no-such-dir").string();
    auto s = Services(nullptr);
    s.Config = &cfg;
    ContentProcessors p(std::move(s));
    auto st = p.Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("unable to create yara factory: ")) << st.error().Message();
    // A failed start must leave the object as if it had not been started: no consumer is handed
    // out and scheduled collections are refused.
    EXPECT_EQ(p.Yara(), nullptr);
    EXPECT_FALSE(p.ScheduleCollectionSync({1}));
  }
  testing::LogCapture log;
  ContentProcessors p(Services(nullptr));
  ASSERT_TRUE(p.Start());
  EXPECT_NE(p.Yara(), nullptr);
  EXPECT_TRUE(p.ScheduleCollectionSync({1}));
  p.Stop();
  EXPECT_FALSE(p.ScheduleCollectionSync({1}));
  // The lines are expected in the order in which Stop ends the processors: file-source consumer,
  // YARA consumer, scheduler, debouncer.
  const std::vector<std::string> order = {"File source consumer stopped", "Yara consumer Stopped",
                                          "file source scheduler has stopped", "collection sync debouncer shut down"};
  auto lines = log.Lines();
  size_t at = 0;
  for (const auto& want : order) {
    // Each search begins just after the line found before it, so a message that was logged too
    // early is not found and counts as out of order.
    auto it = std::find_if(lines.begin() + static_cast<long>(at), lines.end(),
                           [&](const std::string& l) { return l.find(want) != std::string::npos; });
    ASSERT_NE(it, lines.end()) << "missing or out of order: " << want;
    at = static_cast<size_t>(it - lines.begin()) + 1;
  }
}

// The YARA result loop over a real store: each result as the build
// processor sends it (an archive in the work directory and its hash).
class YaraResultsTest : public sensordb::testsupport::YaraStoreTest {
 protected:
  void SetUp() override {
    YaraStoreTest::SetUp();
    cfg_.Yara.Path = (dir_.path() / "yara").string();
    std::filesystem::create_directories(cfg_.Yara.Path);
  }
  // Imitates the build of a rule set: writes the archive into the work directory and hashes the
  // same bytes. Equal bytes thus give an equal hash, which is how a test sends an unchanged
  // result. The path depends on the id alone, so a second call for a set writes the file anew.
  domain::FileProcessingResult Built(int64_t ruleset, const std::string& bytes) {
    const auto path = std::filesystem::path(cfg_.Yara.Path) / ("set-" + std::to_string(ruleset) + ".tar.gz");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the result is sent.
    std::ofstream(path) << bytes;
    fileapi::StringReader r(bytes);
    domain::FileProcessingResult out;
    out.ID = ruleset;
    out.FileInfo = std::make_shared<domain::FileOutput>(
        domain::FileOutput{ruleset, path.string(), "yara-ruleset.tar.gz", fileapi::HexSHA256(&r).value()});
    return out;
  }

  // Over the store, with the recording queue unless told otherwise.
  ProcessorServices Services(domain::Queue* queue) {
    ProcessorServices s;
    s.Config = &cfg_;
    s.DB = db_.get();
    s.FileSources = db_.get();
    s.Connectors = db_.get();
    s.Queue = queue;
    return s;
  }
  ProcessorServices Services() { return Services(&queue_); }

  config::SensorsConfig cfg_;
  testsupport::RecordingQueue queue_;
};

// Three results show three outcomes: a set without policies is stored and publishes nothing, a
// refused publish is logged, and the set shared by p1 and p2 publishes one update naming both.
TEST_F(YaraResultsTest, AChangedRuleSetPublishesOneUpdateForItsPolicies) {
  testing::LogCapture log;
  const int64_t unused = AddRuleset("unused", "t1");
  const int64_t lone = AddRuleset("lone", "t1");
  const int64_t shared = AddRuleset("shared", "t1");
  AddPolicy("p-lone", lone);
  const int64_t p1 = AddPolicy("p1", shared), p2 = AddPolicy("p2", shared);
  ContentProcessors p(Services());
  ASSERT_TRUE(p.Start());
  // The broker refuses the first publish (the lone set's); the loop goes on.
  queue_.refusals = 1;
  // The results are put straight into the consumer's output channel, so the result loop is
  // exercised without compiling any rules.
  auto& out = p.Yara()->OutputChannel();
  ASSERT_TRUE(out.Send(Built(unused, "archive of unused")));
  ASSERT_TRUE(out.Send(Built(lone, "archive of lone")));
  ASSERT_TRUE(out.Send(Built(shared, "archive of shared")));
  auto published = queue_.WaitPublished(1);
  p.Stop();
  ASSERT_EQ(published.size(), 1u);
  auto ids = published[0];
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{p1, p2}));
  EXPECT_EQ(log.Matching(util::Sprintf("unable to sync policy update for yara ruleset %d: broker down", lone)).size(),
            1u);
  auto stored = db_->GetYaraRuleset(unused);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->FileID) << "an unused set's archive is stored all the same";
}

// The sensors lag behind a stored archive whose update could not be sent:
// the rule set's error says so, and its next result (unchanged or not)
// sends the update it owes.
TEST_F(YaraResultsTest, AnUpdateThatCouldNotBeSentIsTheRuleSetsErrorAndGoesWithItsNextResult) {
  const int64_t set = AddRuleset("shared", "t1");
  const int64_t p1 = AddPolicy("p1", set), p2 = AddPolicy("p2", set);
  ContentProcessors p(Services());
  ASSERT_TRUE(p.Start());
  queue_.refusals = 1;
  auto& out = p.Yara()->OutputChannel();
  ASSERT_TRUE(out.Send(Built(set, "archive one")));
  // The error appears only after the first result has been handled, so waiting for it makes sure
  // that the refusal is used up before the second result goes out. A failed lookup counts as no
  // error yet.
  ASSERT_TRUE(testing::Eventually([&] { return !db_->GetYaraRulesetError(set).value_or("").empty(); }));
  EXPECT_EQ(*db_->GetYaraRulesetError(set), "the sensors were not sent the rule set's archive: broker down");
  EXPECT_TRUE(queue_.Published().empty());

  // The bytes are the same as before, so the archive's hash has not changed. The update goes out
  // because the earlier one is still owed, not because of new content.
  ASSERT_TRUE(out.Send(Built(set, "archive one")));
  auto published = queue_.WaitPublished(1);
  p.Stop();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], (std::vector<int64_t>{p1, p2}));
  EXPECT_EQ(*db_->GetYaraRulesetError(set), "") << "the sent update clears it";
}

// A server without a job queue (single-sensor mode) applies the update at
// once, and its failure is the rule set's error as a refused publish is.
TEST_F(YaraResultsTest, WithoutAQueueTheUpdateIsAppliedAtOnce) {
  const int64_t set = AddRuleset("shared", "t1");
  const int64_t p1 = AddPolicy("p1", set);
  std::mutex mu;
  std::vector<std::vector<int64_t>> applied;
  bool refuse = true;
  // The null queue selects the direct path. The callback below runs on the result loop's thread,
  // hence the mutex around the record and the flag.
  ProcessorServices s = Services(nullptr);
  s.DirectUpdate = [&](const std::vector<int64_t>& ids) -> util::Status {
    std::lock_guard g(mu);
    applied.push_back(ids);
    if (refuse) return util::Fail("sensor local refused the apply");
    return util::Ok();
  };
  ContentProcessors p(std::move(s));
  ASSERT_TRUE(p.Start());
  auto& out = p.Yara()->OutputChannel();
  ASSERT_TRUE(out.Send(Built(set, "archive one")));
  ASSERT_TRUE(testing::Eventually([&] { return !db_->GetYaraRulesetError(set).value_or("").empty(); }));
  EXPECT_EQ(*db_->GetYaraRulesetError(set),
            "the sensors were not sent the rule set's archive: sensor local refused the apply");
  {
    std::lock_guard g(mu);
    // Cleared only once the first failure has been stored, so the first apply is certain to be
    // refused and the second to succeed.
    refuse = false;
  }
  ASSERT_TRUE(out.Send(Built(set, "archive two")));
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard g(mu);
    return applied.size() == 2;
  }));
  p.Stop();
  // The callback records the ids before it refuses, so the refused attempt is counted too: two
  // entries for the same policy.
  EXPECT_EQ(applied, (std::vector<std::vector<int64_t>>{{p1}, {p1}}));
  EXPECT_TRUE(queue_.Published().empty());
}

// Records each sensor apply with the user it was asked for; the sensors in
// `refused` fail. The other applies are not asked for here.
class SensorApplier final : public domain::ConfigurationManagerApplier {
 public:
  std::set<std::string> refused;
  std::vector<std::pair<std::string, std::string>> applied;  // (sensor, user name)
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext& user,
                                                                            const std::string& uid) override {
    // Recorded before the refusal is decided, so a refused sensor appears in the list as well; the
    // list shows what was asked for, not what succeeded.
    applied.emplace_back(uid, user.Username());
    if (refused.count(uid)) return util::Fail(util::Errorf("sensor %s refused the apply", uid));
    return domain::ConfigurationApplyStatus("inprogress");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext&,
                                                                            int64_t) override {
    return util::Fail("not asked for");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext&) override {
    return util::Fail("not asked for");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(const apidclient::RemoteUserContext&,
                                                                                    int64_t) override {
    return util::Fail("not asked for");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext&,
                                                                           int64_t) override {
    return util::Fail("not asked for");
  }
};

// What the GraphQL layer of a server without a job queue applies policy
// updates through, as the queue's policy update does: each sensor of the
// policies gets its desired state recomputed (what changed is only in the
// policy until then) and is applied on the caller's behalf, a refused one
// logged without stopping the rest; sensors of other policies untouched.
TEST(SensorAPIAsAPIInterface, RecomputesAndAppliesThePoliciesSensorsAsTheCallerPastARefusal) {
  SensorApplier applier;
  applier.refused = {"s2"};
  testsupport::APIServer s([&](Services& sv) { sv.ConfigManager = &applier; });
  for (const char* uid : {"s1", "s2", "s3"}) s.Record(uid, "shared");
  const int64_t p1 = s.UnderPolicy("s1", "shared"), p2 = s.UnderPolicy("s2", "shared");
  s.UnderPolicy("s3", "shared");
  // Both sensors start from an empty desired state. Keys found for s1 afterwards must come from
  // the recomputation, while s3, under a policy that is not asked for, must still have none.
  for (const char* uid : {"s1", "s3"}) ASSERT_TRUE(s.DB().ReplaceDesiredConfig(uid, vxjson::JSONObject::New()));
  domain::APIInterface& api = s.API();
  apidclient::SimpleRemoteUserContext alice;
  alice.UsernameField = "alice";
  testing::LogCapture log;
  api.ApplyConfigurationToSensorPolicies(alice, {p1, p2});
  const std::vector<std::pair<std::string, std::string>> want = {{"s1", "alice"}, {"s2", "alice"}};
  // Both entries carry the caller's name, not the system user's, and s2 is listed although its
  // apply was refused.
  EXPECT_EQ(applier.applied, want);
  auto desired = [&](const std::string& uid) {
    return sensordb::testsupport::Texts(
        s.DB(), "SELECT d.Key FROM SensorDesiredConfig d JOIN Sensor s ON s.ID = d.ParentID WHERE s.UID = ?", {uid});
  };
  EXPECT_FALSE(desired("s1").empty()) << "recomputed from its policy before the apply";
  EXPECT_TRUE(desired("s3").empty()) << "another policy's sensor is left alone";
  EXPECT_EQ(log.Matching(util::Sprintf("applying configuration on sensor policies [%d %d] to sensors: sensor s2 "
                                       "refused the apply",
                                       p1, p2))
                .size(),
            1u);
}

// A file source's unchanged content reaching the policies that use it:
// published as the system user on the job queue, or, on a server without
// one, applied at once; a failure is the caller's (the fetch job's), a
// source no policy uses passes with a warning.
TEST(SensorAPIAsFileSourceApplier, SendsOrAppliesTheUpdateAndReturnsItsFailure) {
  // The first flags describe the server and its data: with or without a queue, a failing broker, a
  // configuration manager, a refusing sensor, a link from policy to source. The rest is what must
  // follow. An empty error means success, and an empty log means that the log is not checked.
  struct Case {
    std::string name;
    bool queue = false, queue_down = false, applier = false, refused = false, linked = true;
    std::string error, log;
    bool published = false, applied = false;
  };
  const std::vector<Case> cases = {
      {.name = "published on the queue", .queue = true, .published = true},
      {.name = "the broker refuses",
       .queue = true,
       .queue_down = true,
       .error = "broker down",
       .log = "unable to sync policy update for file source %d: broker down"},
      {.name = "applied at once without a queue", .applier = true, .applied = true},
      {.name = "the sensor refuses the apply",
       .applier = true,
       .refused = true,
       .error = "sensor s1 refused the apply",
       .log = "unable to sync policy update for file source %d: sensor s1 refused the apply",
       .applied = true},
      {.name = "neither queue nor manager", .error = "no configuration manager",
       .log = "unable to sync policy update for file source %d: no configuration manager"},
      {.name = "no policy uses the source",
       .queue = true,
       .linked = false,
       .log = "skipping apply for file source %d since no sensor policy ids found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The queue and the applier are declared before the server, which keeps pointers to them, and
    // so are destroyed after it.
    testsupport::RecordingQueue queue;
    queue.down = tc.queue_down;
    SensorApplier applier;
    if (tc.refused) applier.refused = {"s1"};
    testsupport::APIServer s([&](Services& sv) {
      if (tc.queue) sv.Queue = &queue;
      if (tc.applier) sv.ConfigManager = &applier;
    });
    auto& db = s.DB();
    s.Record("s1", "shared");
    const int64_t policy = s.UnderPolicy("s1", "shared");
    domain::FileCollection c;
    c.Name = "intel";
    c.Type = "INTEL";
    c.TenantID = "shared";
    c.CreatedBy = c.UpdatedBy = "seed";
    ASSERT_TRUE(db.AddFileCollection(c));
    domain::FileSource f;
    f.Alias = "feed";
    f.Name = "feed.intel";
    f.Type = "intel";
    f.Enabled = true;
    f.TenantID = "shared";
    f.CreatedBy = f.UpdatedBy = "seed";
    ASSERT_TRUE(db.AddFileSource(f));
    const int64_t source = f.ID;
    // The policy is reached in two steps, from source to collection and from collection to the
    // policy's IntelCollectionID. Leaving both out gives the case of a source that no policy uses.
    if (tc.linked) {
      ASSERT_TRUE(db.AssociateFileCollectionToFileSources(c.ID, "seed", {source}));
      ASSERT_TRUE(db.DB().ExecRC("UPDATE Policy SET IntelCollectionID = ? WHERE ID = ?", {c.ID, policy}));
    }

    testing::LogCapture log;
    apidclient::SimpleRemoteUserContext alice;
    alice.UsernameField = "alice";
    domain::FileSourceProcessorApplier& api = s.API();
    auto st = api.ApplyConfigurationToFileSource(alice, source);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.error);
    }
    if (!tc.log.empty()) {
      EXPECT_EQ(log.Matching(util::Sprintf(tc.log, source)).size(), 1u);
    }
    using Published = std::vector<std::vector<int64_t>>;
    // A refused publish leaves this empty, whereas a refused apply is still recorded by the
    // applier, which is why that case expects both an error and an apply.
    EXPECT_EQ(queue.Published(), tc.published ? Published{{policy}} : Published{});
    using Applied = std::vector<std::pair<std::string, std::string>>;
    const Applied as_system = {{"s1", "SYSTEM"}};
    EXPECT_EQ(applier.applied, tc.applied ? as_system : Applied{}) << "as the system user, whoever asked";
  }
}

TEST(SensorAPIAsAPIInterface, WithoutAConfigurationManagerTheUpdateIsLoggedNotApplied) {
  testsupport::APIServer s;
  domain::APIInterface& api = s.API();
  testing::LogCapture log;
  // The interface call returns nothing to check, so the missing manager shows up in the log alone,
  // together with the policy ids that were asked for.
  api.ApplyConfigurationToSensorPolicies(apidclient::SimpleRemoteUserContext{}, {4});
  EXPECT_EQ(log.Matching("applying configuration on sensor policies [4]: no configuration manager").size(), 1u);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
