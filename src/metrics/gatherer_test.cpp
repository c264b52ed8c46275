/*
 * Exercises the gauge table, the registry's text output and the polling loops. The first tests
 * need no sensor: they build a gatherer or a bare SensorGauges, write values straight into it and
 * compare the exposition with outside parsers or with a second writer. The GatherTest fixture runs
 * simulated sensors over a real link instead, and a fake clock decides when a poll happens. A
 * fixture test scripts a sensor's replies, starts a loop on its driver, moves the clock to a tick
 * and then waits for the gauge or log line, since polls finish on other threads.
 */
#include "metrics/gatherer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "domain/fake/fake.h"
#include "lib/metadata/apirecords.h"
#include "lib/util/resources.h"
#include "lib/vxsync/pool.h"
#include "metrics/testsupport/exposition.h"
#include "metrics/testsupport/faketimers.h"
#include "testing/logcapture.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/testing.h"

namespace tavrin::metrics {
namespace {

namespace sd = sensorapi::configuration::sensordriver;
using testing::sensorsim::Reply;
using testsupport::FakeTimers;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
util::TimePoint At(const char* rfc3339) { return *util::ParseRFC3339(rfc3339); }

// Pastes `commands` in unquoted as the value of the current-metrics key, so it must be a complete
// JSON array, brackets included. The second endpoint shows that other entries do not disturb the
// lookup.
std::string Catalogue(std::string_view commands) {
  return util::Sprintf(R"({"http://127.0.0.1/api/metrics/current": %s, "http://127.0.0.1/api/version": []})", commands);
}
// `fields` goes in as raw JSON and must be an array, while `method` is quoted here.
std::string Command(std::string_view method, std::string_view fields) {
  return util::Sprintf(R"({"command":"metrics","method":"%s","response-fields":%s})", method, fields);
}

TEST(NewGathererTest, BuildsTheCatalogueGauges) {
  auto g = NewGatherer(nullptr, domain::MetricsConfig{});
  ASSERT_TRUE(g) << g.error().Message();
  // Pinned to the embedded catalogue: adding or removing a metric there means changing this number
  // and the count quoted in the header.
  EXPECT_EQ((*g)->Gauges().Size(), 1605u);
  EXPECT_TRUE((*g)->Registry()->IsRegistered("sensor_utilization_sensor"));
  EXPECT_TRUE((*g)->Registry()->IsRegistered("process_resident_memory_bytes"));
  // Index gives -1 for an unknown name, which would turn into a huge size_t in FamilyName, so the
  // name used here has to be in the catalogue.
  EXPECT_EQ((*g)->Gauges().FamilyName((*g)->Gauges().Index("utilization.sensor")), "sensor_utilization_sensor");
  // With storage disabled nothing is filled in: the defaults stand in.
  EXPECT_EQ((*g)->Interval(), 5min);
  EXPECT_EQ((*g)->Slots(), 50u);
}

// A usable catalogue has exactly one command under the current-metrics key, and it is a GET. Each
// of the first four cases breaks one part of that and gets the same message.
TEST(NewGathererTest, RefusesABadCatalogue) {
  auto one = Command("GET", R"([{"name":"a.b","type":"float","description":"A"}])");
  struct Case {
    const char* what;
    std::string catalogue;
    std::string want;
  };
  // In the last case "a.b" and "a_b" both become the family sensor_a_b. The first one takes the
  // name, so the error speaks of the second, a_b.
  for (const auto& c : std::vector<Case>{
           {"two commands", Catalogue("[" + one + "," + one + "]"), "unable to look up the current metrics metadata"},
           {"POST", Catalogue("[" + Command("POST", "[]") + "]"), "unable to look up the current metrics metadata"},
           {"no entry", R"({"http://127.0.0.1/api/version": []})", "unable to look up the current metrics metadata"},
           {"no command", Catalogue("[]"), "unable to look up the current metrics metadata"},
           {"names that collide", Catalogue("[" + Command("GET", R"([{"name":"a.b"},{"name":"a_b"}])") + "]"),
            "unable to register metric collector for a_b: sensor_a_b: duplicate metrics collector registration "
            "attempted"},
       }) {
    // Null timers make the gatherer fall back on its own wall-clock ones. No loop is started here,
    // so the real clock has no effect on the outcome.
    auto g = NewGatherer(nullptr, {}, GathererDeps{nullptr, c.catalogue});
    ASSERT_FALSE(g) << c.what;
    EXPECT_EQ(g.error().Message(), c.want) << c.what;
  }
  // Text that is not JSON at all is recognised by its log line, so the capture has to be in place
  // before the gatherer is built.
  testing::LogCapture log;
  auto g = NewGatherer(nullptr, {}, GathererDeps{nullptr, std::string("{not json")});
  ASSERT_FALSE(g);
  EXPECT_EQ(log.Matching("Failed to parse allowed endpoint list file allowed_endpoints.json: ").size(), 1u);
}

TEST(SensorGaugesTest, ExpositionReadsBackInBothParsers) {
  TAVRIN_REQUIRE_PROGRAM("promtool");
  auto g = NewGatherer(nullptr, domain::MetricsConfig{});
  ASSERT_TRUE(g);
  vxjson::JSONObject a, b;
  // Numbers are handed over as literal text, the way they stand in a reply. The exponent form
  // -0.25e3 further down must therefore come out as -250.
  a.Set("utilization.sensor", vxjson::JSONValue::Number("12.5"));
  a.Set("bro.cpu", vxjson::JSONValue::Number("3"));
  b.Set("utilization.sensor", vxjson::JSONValue::Number("-0.25e3"));
  (*g)->RecordValues("s1", a);
  (*g)->RecordValues("odd \"uid\"\\", b);
  auto text = (*g)->Registry()->WriteText();
  ASSERT_TRUE(text);
  testing::TempDir dir;
  auto parsed = testsupport::ParseWithPython(dir, *text);
  EXPECT_EQ(parsed["sensor_utilization_sensor"].type, "gauge");
  // Both rows have gid 0 because the gatherer was built without a database to look groups up in.
  // The parsed samples list gid before uid, whereas the exposition itself writes uid first.
  EXPECT_EQ(parsed["sensor_utilization_sensor"].samples,
            (std::vector<std::string>{"sensor_utilization_sensor{gid=0,uid=odd \"uid\"\\\\} -250.0",
                                      "sensor_utilization_sensor{gid=0,uid=s1} 12.5"}));
  EXPECT_EQ(parsed["sensor_bro_cpu"].samples, (std::vector<std::string>{"sensor_bro_cpu{gid=0,uid=s1} 3.0"}));
  EXPECT_FALSE(parsed.contains("sensor_memory_usage")) << "a family nobody reported stays out";
  EXPECT_TRUE(parsed.contains("process_resident_memory_bytes"));
  auto file = dir.Write("check.txt", *text);
  // The linter's error stream is merged into the captured output. Only a failure to read the text
  // counts here; advice about names is dealt with in the next test.
  auto r = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_EQ(r.output.find("error while linting"), std::string::npos) << r.output;
}

// Every family of the catalogue, each with a value, and the process
// families through promtool's linter. The sensors' own metric names are
// kept as the sensors report them (dashboards and the stored measurements
// read them): a few hundred draw the linter's advice on names, and nothing
// else may.
TEST(SensorGaugesTest, OnlyTheSensorsOwnNamesDrawTheLintersAdvice) {
  TAVRIN_REQUIRE_PROGRAM("promtool");
  auto g = NewGatherer(nullptr, domain::MetricsConfig{});
  ASSERT_TRUE(g);
  vxjson::JSONObject values;
  auto list = metadata::DecodeEndpointList(*util::resources::Get(kEndpointCatalogue));
  ASSERT_TRUE(list);
  // Element 0 is the only command of the entry, as a catalogue with more than one would have been
  // refused when the gatherer was built.
  for (const auto& f : list->at(std::string(kCurrentMetricsKey))[0].ResponseFields)
    values.Set(f.Name, vxjson::JSONValue::Number("1"));
  (*g)->RecordValues("s1", values);
  auto text = (*g)->Registry()->WriteText();
  ASSERT_TRUE(text);
  testing::TempDir dir;
  auto file = dir.Write("check.txt", *text);
  auto r = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_EQ(r.output.find("error while linting"), std::string::npos) << r.output;
  std::istringstream lines(r.output);
  // Each remaining line of output must pass both checks. A complaint about a process_* family
  // fails the prefix check, and a new kind of complaint about a sensor family fails the suffix
  // check.
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    EXPECT_TRUE(l.starts_with("sensor_")) << l;
    EXPECT_TRUE(l.ends_with(R"(non-counter metrics should not have "_total" suffix)") ||
                l.ends_with("metric name should not include type 'counter'"))
        << l;
  }
}

// The exposition handed out in pieces is the text written whole, and no
// piece holds much more than a piece's worth; a sink that fails (the
// scraper gone) ends it there.
TEST(SensorGaugesTest, StreamedExpositionComesInBoundedPieces) {
  auto g = NewGatherer(nullptr, domain::MetricsConfig{});
  ASSERT_TRUE(g);
  // One value for every metric of the catalogue.
  vxjson::JSONObject values;
  auto list = metadata::DecodeEndpointList(*util::resources::Get(kEndpointCatalogue));
  ASSERT_TRUE(list);
  // Counting up gives every metric of a sensor a different value, so a value written under the
  // wrong family changes the text.
  int n = 0;
  for (const auto& f : list->at(std::string(kCurrentMetricsKey))[0].ResponseFields)
    values.Set(f.Name, vxjson::JSONValue::Number(std::to_string(++n)));
  // Forty sensors times 1,605 metrics make 64,200 series, enough text to fill several pieces.
  for (int s = 0; s < 40; ++s) (*g)->RecordValues("sensor-" + std::to_string(s), values);
  // The process families change between two calls; the sensors' do not.
  FamilyFilter sensors = [](std::string_view f) { return f.starts_with("sensor_"); };
  // Without the filter the two calls could differ in the process families, and the comparison of
  // joined and whole text would fail at random.
  auto whole = (*g)->Registry()->WriteText(sensors);
  ASSERT_TRUE(whole);
  std::vector<size_t> sizes;
  std::string joined;
  ASSERT_TRUE((*g)->Registry()->StreamText(
      [&](std::string_view piece) {
        sizes.push_back(piece.size());
        joined += piece;
        return util::Ok();
      },
      sensors));
  EXPECT_EQ(joined, *whole);
  // Guards the test itself: if everything arrived in one or two pieces, the size limit below would
  // prove little.
  ASSERT_GT(sizes.size(), 4u) << whole->size();
  // Pieces are not cut at exactly kPiece bytes, so each may run over by up to 4096.
  for (size_t size : sizes) EXPECT_LE(size, TextStream::kPiece + 4096);

  int calls = 0;
  // The sink accepts the first piece and refuses the second. The count staying at 2 shows that no
  // further piece is offered after a failure, and the sink's own error must come back unchanged.
  auto st = (*g)->Registry()->StreamText(
      [&](std::string_view) { return ++calls == 2 ? util::Fail("broken pipe") : util::Ok(); }, sensors);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(calls, 2);
}

// The gauge table writes its lines in place; they must be what the
// general writer makes of the same families collected.
TEST(SensorGaugesTest, TextIsWhatTheGeneralWriterMakesOfItsFamilies) {
  // The names are deliberately out of order: the catalogue has b.count first, but the text puts
  // sensor_a_ratio before sensor_b_count. Mixing up catalogue index and column would swap their
  // values. The backslash and newline in the first help text need escaping.
  SensorGauges gauges({"b.count", "a.ratio", "c.never", "d.some"},
                      {"Counted \\ things\nsecond line", "A ratio.", "Never written.", "Some sensors."});
  const double values[] = {
      0, -0.0, 1e5, 2.5, 0.1 + 0.2, 1734650000.123, std::nan(""), -INFINITY, 1e-300, 9007199254740993.0};
  // The second uid holds a quote, a backslash and a newline, the characters a label value has to
  // escape.
  const std::string uids[] = {"s-1", "we\"ird\\uid\n", "s-3"};
  // Runs on across the uids, so no value is used twice: s-1 gets 0 and -0.0, the second uid 1e5,
  // 2.5 and 0.1 + 0.2, and s-3 gets 1734650000.123, NaN and minus infinity.
  size_t n = 0;
  for (const auto& uid : uids) {
    auto& row = gauges.RowFor(uid, uid == "s-3" ? "12" : "0");
    auto set = [&](std::string_view metric) {
      SensorGauges::Set(row, static_cast<size_t>(gauges.Index(metric)), values[n++ % std::size(values)]);
    };
    set("b.count");
    set("a.ratio");
    // Leaves a gap in one row of a family that other rows do have, so a series must be skipped on
    // its own and not with its whole family.
    if (uid != "s-1") set("d.some");
  }
  gauges.RowFor("s-4", "0");  // a row with nothing written
  std::vector<MetricFamily> families;
  ASSERT_TRUE(gauges.Collect(families, nullptr));
  // WriteText puts families in name order, so the collected ones are sorted the same way before
  // the two texts are compared.
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string want;
  WriteFamilies(want, families);
  std::string got;
  ASSERT_TRUE(gauges.WriteText(got, nullptr));
  EXPECT_EQ(got, want);
  // A family that no row has written leaves out its help and type lines too.
  EXPECT_EQ(got.find("c_never"), std::string::npos);
  // The value is 0 and still gets a line: what counts is whether a series was written, not whether
  // it differs from zero.
  EXPECT_NE(got.find("sensor_b_count{uid=\"s-1\",gid=\"0\"} 0\n"), std::string::npos) << got;
}

// The colon in "rx:bytes" survives, while the dot, hyphen and slash each become an underscore.
TEST(SensorFamilyNameTest, ReplacesWhatPrometheusRefuses) {
  EXPECT_EQ(SensorFamilyName("utilization.sensor"), "sensor_utilization_sensor");
  EXPECT_EQ(SensorFamilyName("iface.eth0-rx:bytes/s"), "sensor_iface_eth0_rx:bytes_s");
}

// Sensors on the real appliance link, polled through their drivers.
class GatherTest : public ::testing::Test {
 protected:
  // The I/O pool has to run before the server and the agent use it. Only s1 gets a group, so its
  // series carry gid "7" and those of any other sensor fall back to "0".
  void SetUp() override {
    io_.Start();
    ASSERT_TRUE(server_.Start());
    agent_ = std::make_unique<testing::sensorsim::ApplianceAgent>(server_.ApplianceLink(), io_, handlers_);
    db_.With([](auto& s) { s.sensor_groups["s1"] = 7; });
  }
  void TearDown() override {
    // The gatherer goes first, while the drivers, pools and database it works with still exist.
    gatherer_.reset();
    // The agent is null when SetUp gave up at the server's start; googletest runs TearDown even
    // then.
    if (agent_) agent_->Stop();
    // The link's disconnect handling, which releases each sensor's driver and
    // connection, runs on the handler pool: it settles before the pools stop.
    EXPECT_TRUE(testing::Eventually([&] { return server_.Drivers().empty(); }));
    server_.Stop();
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  // Starts the connection but does not wait for the server to see it. Call WaitConnected before
  // asking for the sensor's Driver.
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> Sensor(const std::string& uid) {
    auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
    EXPECT_TRUE(agent_->Connect(uid, api));
    return api;
  }
  // Also sets the connection properties, which a loop needs to regard its sensor as connected. An
  // unknown uid fails the test but still returns null to the caller.
  sd::SensorDriverPtr Driver(const std::string& uid) {
    for (const auto& d : server_.Drivers())
      if (d->RemoteIdentity() == uid) {
        d->SetConnProps(std::string("connected"));  // as the configuration manager does
        return d;
      }
    ADD_FAILURE() << "no driver for " << uid;
    return nullptr;
  }
  // Zero slots selects the default of 50. The interval is left unset too, which gives the
  // five-minute ticks the tests step through.
  void MakeGatherer(int64_t slots = 0) {
    domain::MetricsConfig cfg;
    cfg.SemaphoreSize = slots;
    auto g = NewGatherer(&db_, cfg, GathererDeps{timers_, std::nullopt});
    ASSERT_TRUE(g) << g.error().Message();
    gatherer_ = std::move(*g);
  }
  // An unwritten series gives an empty optional, which compares unequal to any number, so waiting
  // for `Value(...) == 30` is fine before the first write.
  std::optional<double> Value(const std::string& uid, const std::string& gid, const char* metric) {
    return gatherer_->Gauges().Value(uid, gid, metric);
  }
  // Moves the clock to the next tick, which must be `t`.
  void TickAt(util::TimePoint t) {
    // A loop arms its next tick on another thread after a poll, so the clock may only move once
    // that timer exists. Moving it earlier could let the loop pick a later tick than the one
    // expected. A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(timers_->WaitForDue(t)) << "no tick armed for " << util::FormatRFC3339(t);
    timers_->Set(t);
  }

  // Members are destroyed in reverse order, so the pools declared first outlive the server and
  // agent built on them, and the database and timers outlive the gatherer.
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{8, 1024};
  testing::TempDir dir_;
  testing::sensorsim::LinkServer server_{io_, handlers_, dir_.path()};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
  domain::fake::FakeStore db_;
  // Starts between two ticks to show the alignment: the first poll is due at 10:05:00 on the
  // clock, not five minutes after the start at 10:07:30.
  std::shared_ptr<FakeTimers> timers_ = std::make_shared<FakeTimers>(At("2026-03-10T10:02:30Z"));
  std::unique_ptr<Gatherer> gatherer_;
};

TEST_F(GatherTest, PollsOnAlignedTicksAndRecordsUnderTheGroup) {
  auto s1 = Sensor("s1");
  auto s2 = Sensor("s2");
  ASSERT_TRUE(server_.WaitConnected(2, 30s));
  // Replies are served in order, one per poll. The first contains a metric the catalogue lacks,
  // and the second omits bro.cpu.
  s1->Script("GET", "/api/metrics/current",
             {Reply::JSON(200, R"({"utilization.sensor": 12.5, "bro.cpu": 4, "no.such.metric": 1})"),
              Reply::JSON(200, R"({"utilization.sensor": 30})")});
  s2->Script("GET", "/api/metrics/current", {Reply::JSON(200, R"({"utilization.sensor": 99.0})")});
  MakeGatherer();
  // Has to exist before Gather, because the "Starting querying" lines counted below are logged as
  // the loops begin.
  testing::LogCapture log;
  auto l1 = gatherer_->Gather(Driver("s1"));
  auto l2 = gatherer_->Gather(Driver("s2"));

  TickAt(At("2026-03-10T10:05:00Z"));
  ASSERT_TRUE(testing::Eventually(
      [&] { return Value("s1", "7", "utilization.sensor") && Value("s2", "0", "utilization.sensor"); }));
  EXPECT_EQ(*Value("s1", "7", "utilization.sensor"), 12.5);
  EXPECT_EQ(Value("s1", "7", "bro.cpu"), 4);
  EXPECT_EQ(*Value("s2", "0", "utilization.sensor"), 99);  // not in the database: gid "0"
  EXPECT_EQ(log.Matching("Skipping unknown sensor s1 metric no.such.metric").size(), 1u);
  EXPECT_EQ(log.Matching("Starting querying sensor s1 metrics").size(), 1u);

  auto text = gatherer_->Registry()->WriteText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# TYPE sensor_utilization_sensor gauge\n"), std::string::npos);
  EXPECT_NE(text->find("sensor_utilization_sensor{uid=\"s1\",gid=\"7\"} 12.5\n"), std::string::npos);
  EXPECT_NE(text->find("sensor_utilization_sensor{uid=\"s2\",gid=\"0\"} 99\n"), std::string::npos);
  // The unknown metric was logged and dropped, and must not have created a family of its own.
  EXPECT_EQ(text->find("no_such"), std::string::npos);

  // The next poll comes one period later, at 10:10:00.
  TickAt(At("2026-03-10T10:10:00Z"));
  ASSERT_TRUE(testing::Eventually([&] { return Value("s1", "7", "utilization.sensor") == 30; }));
  EXPECT_EQ(Value("s1", "7", "bro.cpu"), 4) << "a metric the sensor left out keeps its value";
  // Two ticks, two requests: nothing is polled at start-up or between ticks.
  EXPECT_EQ(s1->Count("GET", "/api/metrics/current"), 2u);
  l1->Stop();
  l2->Stop();
  EXPECT_TRUE(l1->Done());
  EXPECT_EQ(log.Matching("Stopping querying sensor").size(), 2u);
}

TEST_F(GatherTest, FailedPollsLogAndKeepTheGauges) {
  auto s1 = Sensor("s1");
  ASSERT_TRUE(server_.WaitConnected(1, 30s));
  // One good reply sets the gauge, then three bad ones follow: an error with a JSON body, a
  // success whose body is null, and an error with an empty body. The empty body is logged as a nil
  // response, not as a failure with a status.
  s1->Script("GET", "/api/metrics/current",
             {Reply::JSON(200, R"({"utilization.sensor": 12.5})"),
              Reply::JSON(503, R"({"message":"m","title":"Busy","diagnostics":"try later"})"), Reply::JSON(200, "null"),
              Reply::JSON(503, "")});
  MakeGatherer();
  testing::LogCapture log;
  auto loop = gatherer_->Gather(Driver("s1"));
  TickAt(At("2026-03-10T10:05:00Z"));
  ASSERT_TRUE(testing::Eventually([&] { return Value("s1", "7", "utilization.sensor") == 12.5; }));

  struct Case {
    const char* tick;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-03-10T10:10:00Z",
            "Failure response from sensor s1 GET /api/metrics/current, status=503 title: Busy diagnostics: try later"},
           {"2026-03-10T10:15:00Z", "Nil response from sensor s1 GET /api/metrics/current"},
           {"2026-03-10T10:20:00Z", "Nil response from sensor s1 GET /api/metrics/current"},
       }) {
    // The last two cases expect the same line, so its mere presence proves nothing. In the third
    // case one is already there and the wait is for a second.
    size_t before = log.Matching(c.line).size();
    TickAt(At(c.tick));
    ASSERT_TRUE(log.WaitFor(c.line, before + 1)) << c.tick;
    EXPECT_EQ(Value("s1", "7", "utilization.sensor"), 12.5) << c.tick;
  }
  EXPECT_FALSE(loop->Done()) << "poll failures never end the loop";
}

TEST_F(GatherTest, DisconnectZeroesTheGaugesAndEndsTheLoop) {
  auto s1 = Sensor("s1");
  ASSERT_TRUE(server_.WaitConnected(1, 30s));
  s1->Script("GET", "/api/metrics/current", {Reply::JSON(200, R"({"utilization.sensor": 12.5, "bro.cpu": 4})")});
  MakeGatherer();
  testing::LogCapture log;
  auto driver = Driver("s1");
  auto loop = gatherer_->Gather(driver);
  TickAt(At("2026-03-10T10:05:00Z"));
  ASSERT_TRUE(testing::Eventually([&] { return Value("s1", "7", "utilization.sensor") == 12.5; }));
  // Another sensor's series stays as it is.
  auto& gauges = gatherer_->Gauges();
  // Written straight into the table with no loop behind it, so only a stray zeroing could change
  // it.
  gauges.Set(gauges.RowFor("other", "3"), gauges.Index("utilization.sensor"), 8);

  agent_->Stop();
  // Clearing the properties does not end the loop at once. It notices at its next tick, which is
  // why the clock moves to 10:10 afterwards.
  driver->SetConnProps(std::any{});  // what stopping the polling does
  TickAt(At("2026-03-10T10:10:00Z"));
  // The gauges are read as soon as Done turns true, so the loop has to zero them before it reports
  // its end.
  ASSERT_TRUE(testing::Eventually([&] { return loop->Done(); }));
  EXPECT_EQ(Value("s1", "7", "utilization.sensor"), 0);
  EXPECT_EQ(Value("s1", "7", "bro.cpu"), 0);
  // The sensor never sent disk.usage.os, so before the disconnect this series had no value at all.
  EXPECT_EQ(Value("s1", "7", "disk.usage.os"), 0) << "every catalogue gauge of the pair is written";
  EXPECT_EQ(Value("other", "3", "utilization.sensor"), 8);
  EXPECT_EQ(log.Matching("sensor s1 isn't connected").size(), 1u);
  EXPECT_FALSE(timers_->NextDue()) << "no tick follows";
}

// Counts the calls in flight through a real driver.
class CountingDriver final : public sd::SensorDriver {
 public:
  CountingDriver(sd::SensorDriverPtr inner, std::atomic<int>& in_flight, std::atomic<int>& most)
      : d_(std::move(inner)), in_flight_(in_flight), most_(most) {}
  sd::CallResult GetURL(const sd::RemoteUserContext* ctx, const sd::URL& u, const sd::HeaderMap* h,
                        const sd::Targets& t) override {
    int now = ++in_flight_;
    // Raises the shared maximum without a lock. A failed exchange reloads m with the current
    // maximum, so the loop ends either when `now` is stored or when another thread has already
    // recorded as much. With now = 2 and a maximum of 1 it stores 2; if another thread got to 3
    // first, it stops.
    for (int m = most_.load(); now > m && !most_.compare_exchange_weak(m, now);) {
    }
    auto r = d_->GetURL(ctx, u, h, t);
    --in_flight_;
    return r;
  }
  // Passed through so that the loop sees the real connection state and uid, and the wrapper
  // changes nothing but the counting.
  std::optional<std::any> GetConnProps() const override { return d_->GetConnProps(); }
  std::string RemoteIdentity() const override { return d_->RemoteIdentity(); }

  void Close() override { d_->Close(); }
  sd::CallResult DeleteURL(const sd::RemoteUserContext* c, const sd::URL& u, const sd::Targets& t) override {
    return d_->DeleteURL(c, u, t);
  }
  sd::CallResult DoURL(const sd::RemoteUserContext* c, const sd::URL& u, std::string_view m, const sd::HeaderMap* h,
                       fileapi::Reader* b, fileapi::Writer* o) override {
    return d_->DoURL(c, u, m, h, b, o);
  }
  sd::StatusResult<sd::DownloadBroBundleResponse> DownloadBroBundle(const sd::RemoteUserContext* c) override {
    return d_->DownloadBroBundle(c);
  }
  // Compares with the wrapper itself, so the wrapped driver does not count as equivalent to it.
  bool Equivalent(const sd::SensorDriver* o) const override { return o == this; }
  httpforwarder::ForwardResult Forward(const sd::RemoteUserContext& c, sd::HTTPRequest& r) override {
    return d_->Forward(c, r);
  }
  sd::StatusResult<std::vector<metadata::BroInput>> GetBroInputFilesStatus(const sd::RemoteUserContext* c) override {
    return d_->GetBroInputFilesStatus(c);
  }
  util::Result<vxjson::JSONObject> GetConfiguration(const sd::RemoteUserContext* c, const metadata::ConfigMetadata* m,
                                                    const metadata::ExporterMetadata* e) override {
    return d_->GetConfiguration(c, m, e);
  }
  sd::StatusResult<sd::ResourceFileInfoResponse> GetResourceFilesStatus(const sd::RemoteUserContext* c) override {
    return d_->GetResourceFilesStatus(c);
  }
  sd::StatusResult<std::vector<domain::ServiceStatus>> GetServicesStatus(const sd::RemoteUserContext* c) override {
    return d_->GetServicesStatus(c);
  }
  sd::CallResult OptionsURL(const sd::RemoteUserContext* c, const sd::URL& u, const sd::HeaderMap* h,
                            const sd::Targets& t) override {
    return d_->OptionsURL(c, u, h, t);
  }
  sd::CallResult PostFile(const sd::RemoteUserContext* c, const sd::URL& u, std::string_view f, std::string_view pn,
                          std::string_view pv, fileapi::Reader& r, const sd::Targets& t) override {
    return d_->PostFile(c, u, f, pn, pv, r, t);
  }
  sd::CallResult PostURL(const sd::RemoteUserContext* c, const sd::URL& u, const vxjson::JSONValue* p,
                         const sd::Targets& t) override {
    return d_->PostURL(c, u, p, t);
  }
  sd::CallResult PutConfiguration(const sd::RemoteUserContext* c, const vxjson::JSONObject& ch, bool reboot,
                                  const sd::Targets& t) override {
    return d_->PutConfiguration(c, ch, reboot, t);
  }
  sd::CallResult PutFile(const sd::RemoteUserContext* c, const sd::URL& u, std::string_view f, std::string_view pn,
                         std::string_view pv, fileapi::Reader& r, const sd::Targets& t) override {
    return d_->PutFile(c, u, f, pn, pv, r, t);
  }
  sd::CallResult PutURL(const sd::RemoteUserContext* c, const sd::URL& u, const vxjson::JSONValue* p,
                        const sd::Targets& t) override {
    return d_->PutURL(c, u, p, t);
  }
  void SendConfigurationInProgressMessage(bool start) override { d_->SendConfigurationInProgressMessage(start); }
  void SetConnProps(std::any v) override { d_->SetConnProps(std::move(v)); }
  bool SupportsAutoScaling() const override { return d_->SupportsAutoScaling(); }
  bool SupportsBanner() const override { return d_->SupportsBanner(); }

 private:
  sd::SensorDriverPtr d_;
  std::atomic<int>& in_flight_;
  std::atomic<int>& most_;
};

TEST_F(GatherTest, OneSlotSerialisesThePolls) {
  std::vector<std::shared_ptr<testing::sensorsim::FakeSensorAPI>> apis;
  for (const char* uid : {"s1", "s2", "s3"}) apis.push_back(Sensor(uid));
  ASSERT_TRUE(server_.WaitConnected(3, 30s));
  for (auto& api : apis) {
    auto r = Reply::JSON(200, R"({"utilization.sensor": 1})");
    r.delay = 150ms;  // long enough for the polls to overlap if nothing kept them apart
    api->Script("GET", "/api/metrics/current", {r});
  }
  // A single slot leaves one thread for the polls of all three sensors, although their ticks fall
  // due together.
  MakeGatherer(1);
  // Declared before the loops, since the drivers handed to them update these counters by
  // reference.
  std::atomic<int> in_flight{0}, most{0};
  std::vector<std::shared_ptr<GatherLoop>> loops;
  for (const char* uid : {"s1", "s2", "s3"})
    loops.push_back(gatherer_->Gather(std::make_shared<CountingDriver>(Driver(uid), in_flight, most)));
  TickAt(At("2026-03-10T10:05:00Z"));
  ASSERT_TRUE(testing::Eventually([&] {
    for (auto& api : apis)
      if (api->Count("GET", "/api/metrics/current") != 1) return false;
    // A sensor counts a request while its delayed reply may still be pending. Once all three are
    // counted, zero in flight means the last call has returned as well.
    return in_flight == 0;
  }));
  // Exactly 1, not merely at most 1: a maximum of 0 would mean the polls had bypassed the counting
  // driver.
  EXPECT_EQ(most.load(), 1);
  for (auto& l : loops) l->Stop();
}

}  // namespace
}  // namespace tavrin::metrics
