/*
 * Runs the metrics store against a real influxd and checks what it writes, signals, logs and reads
 * back. The fixture holds a temporary directory, a registry, fake timers that start at 14:20 UTC
 * on 10 March 2026 and a list of captured log lines. A case fills the registry or writes line
 * protocol, opens the store, triggers a save directly or by moving the clock, then compares query
 * rows, bus signals and log texts. Configuration has to be changed before the store is opened,
 * because that is when it is handed over. The last two cases need no engine: they check the window
 * arithmetic and the encoding of points on plain values.
 */
#include "metrics/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "metrics/testsupport/faketimers.h"
#include "testing/logcapture.h"
#include "testing/peer.h"
#include "testing/testing.h"

namespace tavrin::metrics {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the argument has to be a well-formed literal.
util::TimePoint Time(const char* rfc3339) { return *util::ParseRFC3339(rfc3339); }
// Line protocol timestamps are nanoseconds since the epoch by default; the cast fixes that unit
// whatever tick the clock has.
int64_t Nanos(const char* rfc3339) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Time(rfc3339).time_since_epoch()).count();
}

// A series' rows as "tag=v,... | column=value ..." texts, without the time.
std::vector<std::string> Rows(const std::optional<ResultStream>& rs) {
  std::vector<std::string> out;
  // A refused query gets a text of its own, so that it can't be mistaken for a query that found no
  // rows.
  if (!rs) return {"<no stream>"};
  for (const auto& r : *rs)
    for (const auto& s : r.series)
      for (const auto& row : s.values) {
        std::string line;
        // InfluxDB fills the series tags for "group by" queries; with a plain "select *" the tags
        // come back as columns, so the expected texts below start with "|".
        for (const auto& [k, v] : s.tags) line += k + "=" + v + ",";
        line += "|";
        // Column 0 is the time in a select's reply and is left out. The second bound keeps the
        // column name lookup in range if a row has more cells than there are columns.
        for (size_t i = 1; i < row.size() && i < s.columns.size(); ++i) {
          if (row[i].IsNull()) continue;
          line += " " + s.columns[i] + "=";
          if (auto* n = row[i].number_if()) line += *n;
          if (auto* t = row[i].string_if()) line += *t;
        }
        out.push_back(line);
      }
  // Sorting frees the cases from the engine's row order, but their expected lists must be in byte
  // order too: "| gauge=25 gid=2" comes before "| gauge=35 gid=1".
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("influxd");
    // The fixed times of the cases lie in the past: keep them.
    cfg_.RawDataRetention = std::chrono::nanoseconds(3650 * 24h);
    cfg_.AggregateDataRetention = std::chrono::nanoseconds(3650 * 24h);
    // The engine's files appear under "metrics" in this directory, which is where the cases look
    // for them.
    ASSERT_TRUE(cfg_.Validate(dir_.path().string()));
  }
  StoreDeps Deps() {
    StoreDeps d;
    d.timers = timers_;
    // Savers log from other threads while a case reads the lines, so both sides take the mutex.
    // The level is put in front, which is why cases search for texts such as "ERROR: query db
    // err".
    d.log = [this](std::string_view level, std::string_view msg) {
      std::lock_guard g(mu_);
      lines_.push_back(std::string(level) + ": " + std::string(msg));
    };
    return d;
  }
  // A failed ASSERT returns from this helper alone; the calling case goes on with store_ as it was
  // before.
  void Open() {
    auto s = NewStore(registry_, cfg_, Deps());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  // Returns copies taken under the lock, so the result stays valid while savers keep logging. An
  // empty part matches every line.
  std::vector<std::string> Logged(std::string_view part) {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  testing::TempDir dir_;
  domain::MetricsConfig cfg_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<testsupport::FakeTimers> timers_ =
      std::make_shared<testsupport::FakeTimers>(Time("2026-03-10T14:20:00Z"));
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: the log callback uses mu_ and lines_, which must outlive
  // the store and its savers.
  std::unique_ptr<DiskStore> store_;
};

TEST_F(StoreTest, OwnEngineKeepsItsFilesAndSecretsPrivate) {
  // Starts before Open, so that lines logged while the password is made and the engine starts are
  // captured as well.
  testing::LogCapture log;
  Open();
  auto meta = dir_.path() / "metrics" / "meta";
  struct stat st {};
  ASSERT_EQ(::stat(meta.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto pw_file = dir_.path() / "metrics" / "admin-password";
  ASSERT_EQ(::stat(pw_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pw;
  std::getline(std::ifstream(pw_file), pw);
  // This must hold before the search below: an empty password would be found in every log line.
  ASSERT_GE(pw.size(), 32u);
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(pw), std::string::npos) << l;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "metrics" / "data"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "metrics" / "wal"));
  // rfind with position 0 is a prefix test; it gives 0 just when the URL begins with this text.
  EXPECT_EQ(store_->URL().rfind("http://127.0.0.1:", 0), 0u);

  // Authentication is on: a caller without the password reads nothing.
  auto r = testing::RunShell("curl -s -o /dev/null -w '%{http_code}' '" + store_->URL() + "/query?q=SHOW%20DATABASES'");
  EXPECT_EQ(r.output, "401");
  auto dbs = store_->Query("raw", "SHOW DATABASES");
  ASSERT_TRUE(dbs);
  std::vector<std::string> names;
  // The reply to SHOW DATABASES has the name in its first column and no time, so Rows, which skips
  // column 0, can't be used here.
  for (const auto& res : *dbs)
    for (const auto& s : res.series)
      for (const auto& row : s.values) names.push_back(*row[0].string_if());
  // The list is exact: an additional database, such as InfluxDB's own "_internal", would fail the
  // case.
  EXPECT_EQ(names, (std::vector<std::string>{"raw", "agg"}));
}

TEST_F(StoreTest, RawSaveKeepsOnlyWhatTheAggregatesRead) {
  auto util_gauge = NewGaugeVec({"sensor", "", "utilization_sensor", "u"}, {"uid", "gid"});
  ASSERT_TRUE(registry_->Register(util_gauge));
  util_gauge->WithLabelValues({"s1", "7"}).Set(12.5);
  util_gauge->WithLabelValues({"s2", "0"}).Set(99);
  // No aggregate query reads these families, so with StoreAllRawMetrics left alone their fifty
  // points must not reach the engine.
  for (int i = 0; i < 50; ++i) {
    auto g = NewGaugeVec({"sensor", "", "unread_" + std::to_string(i), "x"}, {"uid", "gid"});
    ASSERT_TRUE(registry_->Register(g));
    g->WithLabelValues({"s1", "7"}).Set(i);
  }
  Open();
  vxsync::MultiSubsEventBus bus;
  // Subscribed before the save, and read afterwards without waiting: the signal has to be there by
  // the time SaveRaw returns.
  auto sub = bus.Subscribe();
  store_->SetRawSubsEventBus(&bus);

  auto n = store_->SaveRaw(Time("2026-03-10T14:20:00Z"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(sub->TryReceive());
  EXPECT_EQ(Rows(store_->Query("raw", "select * from sensor_utilization_sensor")),
            (std::vector<std::string>{"| gauge=12.5 gid=7 uid=s1", "| gauge=99 gid=0 uid=s2"}));
  auto ms = store_->Query("raw", "show measurements");
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 1u);
  ASSERT_EQ((*ms)[0].series.size(), 1u);
  // The reply has one row per measurement, so a single row means that just the utilization family
  // was written.
  EXPECT_EQ((*ms)[0].series[0].values.size(), 1u) << "the fifty unread families stay out";
  EXPECT_EQ(Logged("2 raw metrics saved at 2026-03-10T14:20:00Z").size(), 1u);
}

TEST_F(StoreTest, AllRawMetricsGiveHistogramAndSummaryFields) {
  cfg_.StoreAllRawMetrics = true;
  auto h = NewHistogramVec({"tavrin", "", "apply_seconds", "h"}, {"uid"}, {0.005, 1});
  auto sm = NewSummaryVec({"tavrin", "", "poll_seconds", "s"}, {"uid"}, {0.5, 0.99});
  ASSERT_TRUE(registry_->Register(h));
  ASSERT_TRUE(registry_->Register(sm));
  // Buckets are cumulative. Of 0.5 and 3, none is within 0.005, one is within 1 and both are
  // within +Inf, which gives 0, 1 and 2 with a count of 2 and a sum of 3.5.
  h->WithLabelValues({"a"}).Observe(0.5);
  h->WithLabelValues({"a"}).Observe(3);
  sm->WithLabelValues({"a"});  // no observation: its quantiles are NaN
  Open();
  auto n = store_->SaveRaw(Time("2026-03-10T14:20:00Z"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(Rows(store_->Query("raw", "select * from tavrin_apply_seconds")),
            (std::vector<std::string>{"| +Inf=2 0.005=0 1=1 count=2 sum=3.5 uid=a"}));
  EXPECT_EQ(Rows(store_->Query("raw", "select * from tavrin_poll_seconds")),
            (std::vector<std::string>{"| count=0 sum=0 uid=a"}));
}

TEST_F(StoreTest, SavesWithoutPointsOrWithAFailedWriteSendNoSignal) {
  auto g = NewGaugeVec({"sensor", "", "utilization_sensor", "u"}, {"uid", "gid"});
  // The family is registered without any label values, so it has no metrics and the first save
  // finds nothing to write.
  ASSERT_TRUE(registry_->Register(g));
  Open();
  vxsync::MultiSubsEventBus bus;
  auto sub = bus.Subscribe();
  store_->SetRawSubsEventBus(&bus);

  auto n = store_->SaveRaw(Time("2026-03-10T14:20:00Z"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(sub->TryReceive()) << "an empty save";

  // The field already holds text in this shard: the engine refuses the write.
  ASSERT_TRUE(store_->Write(
      "raw", "ret_raw",
      "sensor_utilization_sensor,gid=1,uid=s1 gauge=\"text\" " + std::to_string(Nanos("2026-03-10T14:10:00Z")) + "\n"));
  // Now the family has a metric, so the second save does reach the engine with a numeric gauge,
  // which conflicts with the text field.
  g->WithLabelValues({"s1", "1"}).Set(3);
  n = store_->SaveRaw(Time("2026-03-10T14:25:00Z"));
  EXPECT_FALSE(n);
  EXPECT_FALSE(sub->TryReceive()) << "a failed write";
  EXPECT_EQ(Logged("ERROR: err in saving metrics: ").size(), 1u);
  EXPECT_TRUE(Logged("raw metrics saved at 2026-03-10T14:25:00Z").empty());
}

TEST_F(StoreTest, RawSaverTicksOnTheSensorPollBoundaries) {
  auto g = NewGaugeVec({"sensor", "", "utilization_sensor", "u"}, {"uid", "gid"});
  ASSERT_TRUE(registry_->Register(g));
  g->WithLabelValues({"s1", "1"}).Set(1);
  // The clock stands between two poll boundaries: the first tick must come at 14:25, not five
  // minutes after the start at 14:27:30.
  timers_->Set(Time("2026-03-10T14:22:30Z"));
  Open();
  vxsync::MultiSubsEventBus bus;
  auto sub = bus.Subscribe();
  store_->SetRawSubsEventBus(&bus);
  store_->StartRaw();
  // Move the clock only after the saver has armed its timer for 14:25; moved earlier, the tick
  // could be missed.
  ASSERT_TRUE(timers_->WaitForDue(Time("2026-03-10T14:25:00Z")));
  timers_->Set(Time("2026-03-10T14:25:00Z"));
  EXPECT_TRUE(sub->ReceiveFor(30s));
  // A timer due at 14:30 shows that the ticker has armed itself again after the first tick.
  ASSERT_TRUE(timers_->WaitForDue(Time("2026-03-10T14:30:00Z")));
  EXPECT_EQ(
      Rows(store_->Query("raw", "select gauge from sensor_utilization_sensor where time = '2026-03-10T14:25:00Z'")),
      (std::vector<std::string>{"| gauge=1"}));
  ASSERT_TRUE(store_->Close());
  // Checked without polling, so the saver must have logged its stop before Close returns.
  EXPECT_EQ(Logged("Stopping storing raw metrics").size(), 1u);
}

TEST_F(StoreTest, AggregatesTheDayAroundThePeakInterval) {
  Open();
  // Two sensors polled every five minutes; the summed peak is at 10:05.
  std::string body;
  // Appends one line per sample; the whole body is sent in a single write below.
  auto add = [&](const char* t, const char* uid, const char* gid, double v) {
    body += util::Sprintf("sensor_utilization_sensor,gid=%s,uid=%s gauge=%v %d\n", gid, uid, v, Nanos(t));
  };
  // The sums over both sensors are 20 at 10:00, 90 at 10:05 and 60 at 10:10, so the peak interval
  // starts at 10:05.
  add("2026-03-09T10:00:00Z", "a", "1", 10);
  add("2026-03-09T10:00:00Z", "b", "2", 10);
  add("2026-03-09T10:05:00Z", "a", "1", 50);
  add("2026-03-09T10:05:00Z", "b", "2", 40);
  add("2026-03-09T10:10:00Z", "a", "1", 35);
  add("2026-03-09T10:10:00Z", "b", "2", 25);
  // Far above the other values, so it would move the peak if the window reached back too far.
  add("2026-03-08T12:00:00Z", "a", "1", 500);  // the day before the window
  ASSERT_TRUE(store_->Write("raw", "ret_raw", body));
  vxsync::MultiSubsEventBus bus;
  auto sub = bus.Subscribe();
  store_->SetAggregateSubsEventBus(&bus);

  // Started at 14:20 on 10 March: the window is 9 March 00:00:01 to 10 March 00:00:01.
  auto n = store_->Aggregate(Time("2026-03-09T14:20:00Z"), Time("2026-03-10T14:20:00Z"));
  // Without the shift the window would begin at 14:20 on 9 March and miss all the samples around
  // 10:00; the two points, one per sensor, prove that it was moved.
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(sub->TryReceive());
  // Each sensor's highest value after the peak interval's start, up to its end.
  EXPECT_EQ(Rows(store_->Query("agg", "select * from sensor_utilization_sensor_max")),
            (std::vector<std::string>{"| gauge=25 gid=2 uid=b", "| gauge=35 gid=1 uid=a"}));
  // The log names the window as it was passed in, not the shifted one that was queried.
  EXPECT_EQ(Logged("2 aggregate metrics saved from 2026-03-09T14:20:00Z to 2026-03-10T14:20:00Z").size(), 1u);

  // The history query of the route reads it back.
  const auto& q = domain::DefaultAggregateQueries()[0];
  auto hist =
      store_->Query("agg", q.AggregateQueryByGroupBy(Time("2026-03-09T00:00:00Z"), Time("2026-03-10T00:00:00Z"), 24h));
  ASSERT_TRUE(hist);
  EXPECT_FALSE(Rows(hist).empty());
}

TEST_F(StoreTest, AggregateSaverRunsAtOnceAndThenEveryInterval) {
  Open();
  store_->StartAggregate();
  // The saver works on another thread, so its log line is polled for. No raw data exists here: the
  // line is logged even when nothing was saved.
  ASSERT_TRUE(testing::Eventually(
      [&] { return !Logged("aggregate metrics saved from 2026-03-09T14:20:00Z to 2026-03-10T14:20:00Z").empty(); }));
  // The next run is due one interval of 24 hours after the start, and its window begins where the
  // first one ended.
  ASSERT_TRUE(timers_->WaitForDue(Time("2026-03-11T14:20:00Z")));
  timers_->Set(Time("2026-03-11T14:20:00Z"));
  ASSERT_TRUE(testing::Eventually(
      [&] { return !Logged("aggregate metrics saved from 2026-03-10T14:20:00Z to 2026-03-11T14:20:00Z").empty(); }));
}

TEST_F(StoreTest, ClosingWithItsOwnTimersLeavesNoSaverBehind) {
  // On the store's own timer thread a handler not yet run when the context
  // stops holds the savers, which own that context. Close drops them; the
  // leak check at the end of this test program sees any that stay.
  for (size_t i = 1; i <= 3; ++i) {
    auto d = Deps();
    // A null timers pointer selects the store's own wall-clock timers and their I/O thread.
    d.timers = nullptr;
    auto s = NewStore(registry_, cfg_, d);
    ASSERT_TRUE(s) << s.error().Message();
    (*s)->StartRaw();
    (*s)->StartAggregate();
    // lines_ collects over all rounds, so round i waits for at least i lines, that is, until this
    // round's first aggregation is done. The store is then closed with timers still pending.
    ASSERT_TRUE(testing::Eventually([&] { return Logged("aggregate metrics saved from").size() >= i; }))
        << ::testing::PrintToString(Logged(""));
    ASSERT_TRUE((*s)->Close());
    EXPECT_TRUE((*s)->Close()) << "a second Close does nothing";
  }
}

TEST_F(StoreTest, QueryTheEngineRefusesGivesNoStream) {
  Open();
  EXPECT_FALSE(store_->Query("raw", "select from where"));
  EXPECT_EQ(Logged("ERROR: query db err: select from where: ").size(), 1u);
  // Read-only: a statement that writes is refused.
  EXPECT_FALSE(store_->Query("raw", "DROP DATABASE raw"));
  EXPECT_FALSE(store_->Query("raw", "CREATE USER x WITH PASSWORD 'y' WITH ALL PRIVILEGES"));
  // Asks the engine itself, so that a refusal which still dropped the database would be noticed.
  auto dbs = store_->Query("raw", "SHOW DATABASES");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->at(0).series.at(0).values.size(), 2u) << "raw is still there";
  // An unknown measurement is no error: the stream is there but holds no rows.
  EXPECT_TRUE(store_->Query("raw", "select * from nothing_here"));
}

TEST_F(StoreTest, RestartWithAChangedRetentionFails) {
  Open();
  ASSERT_TRUE(store_->Close());
  // Open assigns store_ after NewStore has returned, so the old store is destroyed here, before a
  // second one works on the same directory.
  store_.reset();
  Open();  // the same retention again is no change
  ASSERT_TRUE(store_->Close());
  store_.reset();
  // One day more than the policy stored by the earlier starts is enough for InfluxDB to report a
  // conflict.
  cfg_.RawDataRetention = std::chrono::nanoseconds(3651 * 24h);
  auto s = NewStore(registry_, cfg_, Deps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("can't create raw data db: ", 0), 0u) << s.error().Message();
  EXPECT_NE(s.error().Message().find("retention policy conflicts with an existing policy"), std::string::npos);
}

TEST_F(StoreTest, RefusesAnAggregateIntervalUnderASecond) {
  // Set after SetUp has already validated the configuration, so it is NewStore that has to refuse
  // it.
  cfg_.AggregateDataInterval = std::chrono::nanoseconds(500ms);
  auto s = NewStore(registry_, cfg_, Deps());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("aggregate-data-interval"), std::string::npos);
}

TEST_F(StoreTest, AKilledEngineIsStartedAgain) {
  auto g = NewGaugeVec({"sensor", "", "utilization_sensor", "u"}, {"uid", "gid"});
  ASSERT_TRUE(registry_->Register(g));
  g->WithLabelValues({"s1", "1"}).Set(1);
  Open();
  int pid = store_->EnginePid();
  ASSERT_GT(pid, 0);
  // SIGKILL can't be caught, so the engine gets no chance to shut down in order.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The first start counted as 1. The count grows when a start is ready, not when the process is
  // launched, so at 2 the save below can go ahead without retries.
  ASSERT_TRUE(testing::Eventually([&] { return store_->EngineStarts() == 2; }));
  auto n = store_->SaveRaw(Time("2026-03-10T14:20:00Z"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1u);
}

// An InfluxDB the server does not run, with its own administrator.
class InfluxPeer : public testing::PeerServer {
 public:
  InfluxPeer() : PeerServer({"influxd"}) {}

 protected:
  // Writes the configuration that Arguments names, so it has to run before the process is
  // launched.
  util::Status Prepare() override {
    // influxd also opens an RPC port, 8088 by default; a free one avoids a clash with another
    // engine on the same machine.
    rpc_ = testing::FreePort();
    auto conf = dir() / "influxdb.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(conf) << "reporting-enabled = false\nbind-address = \"127.0.0.1:" << rpc_ << "\"\n"
                        << "[meta]\n  dir = \"" << (dir() / "meta").string() << "\"\n"
                        << "[data]\n  dir = \"" << (dir() / "data").string() << "\"\n  wal-dir = \""
                        << (dir() / "wal").string() << "\"\n  query-log-enabled = false\n"
                        << "[monitor]\n  store-enabled = false\n"
                        << "[http]\n  bind-address = \"127.0.0.1:" << port()
                        << "\"\n  auth-enabled = true\n  log-enabled = false\n";
    return util::Ok();
  }
  std::vector<std::string> Arguments() override { return {"run", "-config", (dir() / "influxdb.conf").string()}; }
  // With authentication on and no users yet, InfluxDB accepts the creation of an administrator
  // without a sign-in. The call also serves as the readiness check: any answer but 200, a refused
  // connection included, is tried again after 50 ms, up to 200 times, so for at least 10 seconds.
  util::Status AfterStart() override {
    for (int i = 0; i < 200; ++i) {
      auto r = testing::RunShell("curl -s -o /dev/null -w '%{http_code}' -XPOST 'http://" + address() +
                                 "/query' --data-urlencode \"q=CREATE USER ops WITH PASSWORD 'ops-pw' WITH ALL "
                                 "PRIVILEGES\"");
      if (r.output == "200") return util::Ok();
      std::this_thread::sleep_for(50ms);
    }
    return util::Fail("influxd did not take its administrator");
  }

 private:
  int rpc_ = 0;
};

TEST_F(StoreTest, UsesAnOutsideServerWithoutAChild) {
  InfluxPeer peer;
  ASSERT_TRUE(peer.Start());
  auto g = NewGaugeVec({"sensor", "", "utilization_sensor", "u"}, {"uid", "gid"});
  ASSERT_TRUE(registry_->Register(g));
  g->WithLabelValues({"s1", "1"}).Set(4);
  cfg_.InfluxURL = "http://" + peer.address();
  cfg_.InfluxUsername = "ops";
  cfg_.InfluxPassword = "wrong";
  EXPECT_FALSE(NewStore(registry_, cfg_, Deps())) << "a refused sign-in stops the start";
  cfg_.InfluxPassword = "ops-pw";
  Open();
  EXPECT_EQ(store_->EnginePid(), -1);
  // Covers the failed start above as well: neither attempt may leave a password file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "metrics" / "admin-password"));
  auto n = store_->SaveRaw(Time("2026-03-10T14:20:00Z"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(Rows(store_->Query("raw", "select * from sensor_utilization_sensor")),
            (std::vector<std::string>{"| gauge=4 gid=1 uid=s1"}));
}

TEST(ShiftWindowTest, EndsAtTheLatestMidnightPlusOffset) {
  struct Case {
    const char* to;
    std::chrono::nanoseconds offset;
    const char* want_start;
    const char* want_end;
  };
  // With an offset of 1s, 14:20 lies after 00:00:01 of the same day, so the window ends there.
  // 00:00:00.5 lies before it, so the end falls back to 9 March. Exactly 00:00:01 still counts as
  // reached. Zero and negative offsets return the window given, from 14:20 on 9 March.
  for (const auto& c : std::vector<Case>{
           {"2026-03-10T14:20:00Z", 1s, "2026-03-09T00:00:01Z", "2026-03-10T00:00:01Z"},
           {"2026-03-10T00:00:00.5Z", 1s, "2026-03-08T00:00:01Z", "2026-03-09T00:00:01Z"},
           {"2026-03-10T00:00:01Z", 1s, "2026-03-09T00:00:01Z", "2026-03-10T00:00:01Z"},
           {"2026-03-10T14:20:00Z", 0s, "2026-03-09T14:20:00Z", "2026-03-10T14:20:00Z"},
           {"2026-03-10T14:20:00Z", -1s, "2026-03-09T14:20:00Z", "2026-03-10T14:20:00Z"},
       }) {
    auto [s, e] = ShiftWindow(Time("2026-03-09T14:20:00Z"), At(c.to), c.offset, 24h);
    EXPECT_EQ(util::FormatRFC3339Nano(s), c.want_start) << c.to;
    EXPECT_EQ(util::FormatRFC3339Nano(e), c.want_end) << c.to;
  }
}

TEST(PointsTest, TypesFieldsAndTimes) {
  std::vector<MetricFamily> fams;
  // The empty "gid" must be missing from the encoded line below, which reads "g,uid=a".
  fams.push_back({"g", "", MetricType::kGauge, {Metric{{{"uid", "a"}, {"gid", ""}}, 1.5}}});
  fams.push_back({"c", "", MetricType::kCounter, {Metric{{}, 2}}});
  fams.push_back({"u", "", MetricType::kUntyped, {Metric{{}, std::nan("")}}});  // no field: no point
  Metric stamped{{}, 3};
  stamped.timestamp_ms = 1'700'000'000'000;
  // The second metric has no timestamp of its own and comes after one that has, so it shows
  // whether that time carries over.
  fams.push_back({"v", "", MetricType::kUntyped, {stamped, Metric{{}, 4}}});
  auto tick = Time("2026-03-10T14:20:00Z");
  auto points = FamiliesToPoints(fams, tick);
  // One point each from "g" and "c" and two from "v". As "u" gives none, index 2 is already the
  // first point of "v".
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0].Fields, (std::vector<std::pair<std::string, double>>{{"gauge", 1.5}}));
  EXPECT_EQ(points[0].Timestamp, tick);
  EXPECT_EQ(points[1].Fields[0].first, "counter");
  EXPECT_EQ(points[2].Fields[0].first, "value");
  EXPECT_EQ(points[2].Timestamp, util::TimePoint(std::chrono::milliseconds(1'700'000'000'000)));
  EXPECT_EQ(points[3].Timestamp, points[2].Timestamp) << "a metric's own time carries on";

  auto enc = EncodeLineProtocol(points);
  EXPECT_EQ(enc.points, 4u);
  EXPECT_EQ(enc.body.substr(0, enc.body.find('\n')),
            "g,uid=a gauge=1.5 " + std::to_string(Nanos("2026-03-10T14:20:00Z")));

  // Encoding stops at index 1, so the points at 2 and 3 are left out too although their values are
  // finite.
  points[1].Fields[0].second = INFINITY;
  enc = EncodeLineProtocol(points);
  EXPECT_EQ(enc.points, 1u) << "the points before the refused one";
  EXPECT_TRUE(enc.refused);
}

}  // namespace
}  // namespace tavrin::metrics
