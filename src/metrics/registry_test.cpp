/*
 * Checks label vectors, the registry and the value text from the outside: values go in through
 * WithLabelValues and come back as typed families from Gather or as exposition text read by the
 * Python client and promtool. The RegistryTest cases share a fixture with four registered
 * families, which stay out of the results until a test creates a series. The ValueTextTest cases
 * need no registry: they hold FormatValue to the output of std::to_chars, first on picked edges
 * and then on random doubles. The last test reads the process and runtime collectors against loose
 * bounds, since the real figures vary between runs.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <sstream>

#include "metrics/testsupport/exposition.h"
#include "testing/testing.h"

namespace tavrin::metrics {
namespace {

using testsupport::ParseWithPython;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty subsystem drops out of the joined name, so the family is
    // sensor_utilization_sensor.
    gauges_ = NewGaugeVec({"sensor", "", "utilization_sensor", "Current value of utilization.sensor"}, {"uid", "gid"});
    // The help text holds a line feed and a backslash, the two characters that have to be escaped
    // in a HELP line.
    counter_ = NewCounterVec({"tavrin", "jobs", "done_total", "Jobs done,\nby kind \\ result."}, {"kind"});
    histogram_ = NewHistogramVec({"tavrin", "", "apply_seconds", "Apply time."}, {"uid"}, {0.5, 1, 2.5});
    summary_ = NewSummaryVec({"tavrin", "", "poll_seconds", "Poll time."}, {"uid"}, {0.5, 0.9});
    ASSERT_TRUE(registry_.Register(gauges_));
    ASSERT_TRUE(registry_.Register(counter_));
    ASSERT_TRUE(registry_.Register(histogram_));
    ASSERT_TRUE(registry_.Register(summary_));
  }

  Registry registry_;
  std::shared_ptr<GaugeVec> gauges_;
  std::shared_ptr<CounterVec> counter_;
  std::shared_ptr<HistogramVec> histogram_;
  std::shared_ptr<SummaryVec> summary_;
  testing::TempDir dir_;
};

TEST_F(RegistryTest, TextExpositionReadsBackInBothParsers) {
  TAVRIN_REQUIRE_PROGRAM("promtool");
  gauges_->WithLabelValues({"s-1", "3"}).Set(42.5);
  // A quote, a backslash and a line feed in one label value: left unescaped, each of them would
  // break the sample line.
  gauges_->WithLabelValues({"we\"ird\\uid\n", "0"}).Set(-1e-7);
  gauges_->WithLabelValues({"s-2", "3"}).Set(INFINITY);
  counter_->WithLabelValues({"yara"}).Inc();
  ASSERT_TRUE(counter_->WithLabelValues({"yara"}).Add(2));
  // 0.1 falls under 0.5, 0.7 under 1, and 3.0 lies above the last bound of 2.5, so the cumulative
  // buckets read 1, 2, 2 and the implicit +Inf bucket 3.
  for (double v : {0.1, 0.7, 3.0}) histogram_->WithLabelValues({"s-1"}).Observe(v);
  // The expected quantiles are observed values, not interpolated ones: of 1, 2, 3, 4 the 0.5
  // quantile is the second (0.5 * 4 = 2) and the 0.9 quantile the fourth (3.6 rounded up).
  for (double v : {1, 2, 3, 4}) summary_->WithLabelValues({"s-1"}).Observe(v);

  auto text = registry_.WriteText();
  ASSERT_TRUE(text);
  auto parsed = ParseWithPython(dir_, *text);
  ASSERT_EQ(parsed.size(), 4u) << *text;
  EXPECT_EQ(parsed["sensor_utilization_sensor"].type, "gauge");
  // Series come in the order of their label values, uid first, while the parsed text lists the
  // labels by name, which puts gid in front.
  EXPECT_EQ(parsed["sensor_utilization_sensor"].samples,
            (std::vector<std::string>{"sensor_utilization_sensor{gid=3,uid=s-1} 42.5",
                                      "sensor_utilization_sensor{gid=3,uid=s-2} inf",
                                      "sensor_utilization_sensor{gid=0,uid=we\"ird\\\\uid\\n} -1e-07"}));
  // The client drops "_total" from a counter's family name.
  EXPECT_EQ(parsed["tavrin_jobs_done"].type, "counter");
  // Inc gave 1 and Add gave 2, hence 3.
  EXPECT_EQ(parsed["tavrin_jobs_done"].samples, (std::vector<std::string>{"tavrin_jobs_done_total{kind=yara} 3.0"}));
  EXPECT_EQ(parsed["tavrin_apply_seconds"].type, "histogram");
  EXPECT_EQ(parsed["tavrin_apply_seconds"].samples,
            (std::vector<std::string>{
                "tavrin_apply_seconds_bucket{le=0.5,uid=s-1} 1.0", "tavrin_apply_seconds_bucket{le=1,uid=s-1} 2.0",
                "tavrin_apply_seconds_bucket{le=2.5,uid=s-1} 2.0", "tavrin_apply_seconds_bucket{le=+Inf,uid=s-1} 3.0",
                "tavrin_apply_seconds_sum{uid=s-1} 3.8", "tavrin_apply_seconds_count{uid=s-1} 3.0"}));
  EXPECT_EQ(parsed["tavrin_poll_seconds"].type, "summary");
  EXPECT_EQ(parsed["tavrin_poll_seconds"].samples,
            (std::vector<std::string>{
                "tavrin_poll_seconds{quantile=0.5,uid=s-1} 2.0", "tavrin_poll_seconds{quantile=0.9,uid=s-1} 4.0",
                "tavrin_poll_seconds_sum{uid=s-1} 10.0", "tavrin_poll_seconds_count{uid=s-1} 4.0"}));

  // promtool parses it and finds nothing to complain about.
  auto file = dir_.Write("check.txt", *text);
  // Standard error is merged into the output so that a failure message shows what promtool
  // objected to.
  auto r = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output << *text;
}

// The label value in the sample opens a quote that is not closed before the line ends.
TEST_F(RegistryTest, PromtoolRefusesBrokenText) {
  TAVRIN_REQUIRE_PROGRAM("promtool");
  // The checker itself must catch a broken exposition for the test above to mean anything.
  auto file = dir_.Write("bad.txt", "# TYPE x gauge\nx{a=\"b} 1\n");
  auto r = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_NE(r.exit_code, 0);
  // The message is checked besides the exit code, because a shell that could not run the command
  // would also end with a nonzero code.
  EXPECT_NE(r.output.find("error while linting"), std::string::npos) << r.output;
}

TEST_F(RegistryTest, SeriesRemovalAndReset) {
  gauges_->WithLabelValues({"a", "1"}).Set(1);
  gauges_->WithLabelValues({"b", "1"}).Set(2);
  EXPECT_TRUE(gauges_->DeleteLabelValues({"a", "1"}));
  // The second removal finds nothing to erase and says so, which lets callers tell a real removal
  // from a repeated one.
  EXPECT_FALSE(gauges_->DeleteLabelValues({"a", "1"}));
  auto fams = registry_.Gather();
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->size(), 1u);
  ASSERT_EQ((*fams)[0].metrics.size(), 1u);
  // Labels keep the order given to NewGaugeVec, uid before gid; they are not sorted by name.
  EXPECT_EQ((*fams)[0].metrics[0].labels, (std::vector<LabelPair>{{"uid", "b"}, {"gid", "1"}}));
  // Reset drops the series but leaves the vector registered, so the family vanishes from Gather
  // without being unregistered.
  gauges_->Reset();
  fams = registry_.Gather();
  ASSERT_TRUE(fams);
  EXPECT_TRUE(fams->empty()) << "a family without series is left out";
}

TEST_F(RegistryTest, CollectGivesTypedFamiliesSortedAndFiltered) {
  // Created in the order b, a, so that finding a first below proves the sorting.
  gauges_->WithLabelValues({"b", "1"}).Set(2);
  gauges_->WithLabelValues({"a", "1"}).Set(1);
  counter_->WithLabelValues({"x"}).Inc();
  summary_->WithLabelValues({"s"});  // no observation yet: quantiles NaN
  auto fams = registry_.Gather();
  ASSERT_TRUE(fams);
  // Three of the four registered families: the histogram has no series here.
  ASSERT_EQ(fams->size(), 3u);
  EXPECT_EQ((*fams)[0].name, "sensor_utilization_sensor");
  EXPECT_EQ((*fams)[0].type, MetricType::kGauge);
  EXPECT_EQ((*fams)[0].metrics[0].labels[0].value, "a");
  EXPECT_EQ((*fams)[1].name, "tavrin_jobs_done_total");
  EXPECT_EQ((*fams)[1].type, MetricType::kCounter);
  EXPECT_EQ((*fams)[2].type, MetricType::kSummary);
  ASSERT_EQ((*fams)[2].metrics[0].quantiles.size(), 2u);
  EXPECT_TRUE(std::isnan((*fams)[2].metrics[0].quantiles[0].value));

  // The filter sees the full stored family name, "_total" included.
  auto only = registry_.Gather([](std::string_view n) { return n == "tavrin_jobs_done_total"; });
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].name, "tavrin_jobs_done_total");
}

TEST_F(RegistryTest, RegistrationRefusesADuplicateFamily) {
  // Same family name but another help text and label set: the name alone decides whether it is a
  // duplicate.
  auto again = NewGaugeVec({"sensor", "", "utilization_sensor", "other"}, {"uid"});
  auto st = registry_.Register(again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAlreadyRegistered));
  EXPECT_NE(st.error().Message().find("sensor_utilization_sensor"), std::string::npos);
  // Unregistering by collector pointer frees the name, after which the second vector is accepted.
  EXPECT_TRUE(registry_.Unregister(gauges_.get()));
  EXPECT_TRUE(registry_.Register(again));
}

TEST_F(RegistryTest, LowerLayerCountersAreExposedAsCounters) {
  auto c = std::make_shared<counters::CounterVec>("tavrin", "async_queue_msg_count", "Queue messages.",
                                                  std::vector<std::string>{"subject", "type"});
  // Called through the base class, as the lower layers do, which know counters::Registry and not
  // this registry.
  counters::Registry& as_counters = registry_;
  ASSERT_TRUE(as_counters.Register(c));
  EXPECT_FALSE(as_counters.Register(c));
  c->Inc({"policy_update", "pub"});
  c->Inc({"policy_update", "pub"});
  auto fams = registry_.Gather([](std::string_view n) { return n == "tavrin_async_queue_msg_count"; });
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->size(), 1u);
  EXPECT_EQ((*fams)[0].type, MetricType::kCounter);
  EXPECT_EQ((*fams)[0].metrics[0].value, 2);
}

TEST_F(RegistryTest, CounterRefusesToGoDown) {
  auto& c = counter_->WithLabelValues({"x"});
  EXPECT_FALSE(c.Add(-1));
  // A refused Add must leave the value as it was.
  EXPECT_EQ(c.Value(), 0);
}

// Values are written by a short path where they are whole or have a few
// decimals; the text must be what the general shortest conversion gives.
std::string Shortest(double v) {
  // std::to_chars spells these "nan" and "inf", which is not what the exposition format uses.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars writes no terminating zero; the end pointer it returns bounds the string.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

TEST(ValueTextTest, EdgesOfTheShortPaths) {
  // 2^53, from where on a double can no longer hold every whole number. Around it the table also
  // shows when the exponent form wins: 100000 becomes "1e+05" since that is shorter, while 10000
  // and "1e+04" are equally long and the plain form is kept.
  const double two53 = 9007199254740992.0;
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-7, "-7"},
      {10000, "10000"},
      {100000, "1e+05"},
      {-100000, "-1e+05"},
      {1200000, "1200000"},
      {12000000, "1.2e+07"},
      {1234567890123456, "1234567890123456"},
      {two53 - 1, "9007199254740991"},
      {two53, "9007199254740992"},
      {two53 + 2, "9007199254740994"},  // 2^53 + 1 is not a double
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {0.5, "0.5"},
      {1.25, "1.25"},
      {-1606.25, "-1606.25"},
      {1734650000.123, "1734650000.123"},
      {123456.789012, "123456.789012"},
      {1.0000001, "1.0000001"},
      {1.0000000000000002, "1.0000000000000002"},  // looks whole, is not
      {4503599627370495.5, "4503599627370495.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.1 + 2.2, "3.3000000000000003"},
      {9.999999, "9.999999"},
      {99999.9999995, "99999.9999995"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.v), c.text);
    // Compares with the reference as well, so a mistyped table entry shows up as a mistake in the
    // table.
    EXPECT_EQ(FormatValue(c.v), Shortest(c.v)) << c.text;
  }
}

TEST(ValueTextTest, AgreesWithTheGeneralConversion) {
  // A fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 rng(91);
  auto check = [](double v) {
    std::string got = FormatValue(v), want = Shortest(v);
    EXPECT_EQ(got, want) << std::hexfloat << v;
    return got == want;
  };
  const double pow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  int failures = 0;
  // Ends early once ten mismatches are counted, to keep the output of a broken conversion
  // readable.
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    // Whole numbers of every length, with and without trailing zeros.
    auto whole = static_cast<double>(rng() >> (11 + rng() % 53));
    // The shift above leaves at most 53 bits, so the whole number is exact; a quarter of them
    // become multiples of 1000 to get trailing zeros.
    if (rng() % 4 == 0) whole = std::round(whole / 1000) * 1000;
    // Decimals of up to eight places, some around a power of ten.
    double dec = static_cast<double>(rng() >> (20 + rng() % 44)) / pow10[rng() % 9];
    // Up to 0.001 on either side of a power of ten, in steps of a millionth, where the number of
    // digits changes.
    double near = pow10[rng() % 9] + (static_cast<double>(rng() % 2001) - 1000) * 1e-6;
    // Any bit pattern at all.
    double any = std::bit_cast<double>(rng());
    // The nextafter neighbours lie one step beside a short decimal or whole number and need their
    // long text; a short path that rounds too eagerly would fail on them.
    for (double v : {whole, -whole, dec, -dec, near, any, std::nextafter(dec, INFINITY), std::nextafter(whole, 0.0)})
      if (!check(v)) ++failures;
  }
}

TEST(ProcessCollectorTest, ReportsThisProcess) {
  Registry r;
  ASSERT_TRUE(r.Register(NewProcessCollector()));
  ASSERT_TRUE(r.Register(NewRuntimeCollector()));
  auto fams = r.Gather();
  ASSERT_TRUE(fams);
  std::map<std::string, double> v;
  // at(0) throws for a family without series, so a collector that yields an empty one fails the
  // test.
  for (const auto& f : *fams) v[f.name] = f.metrics.at(0).value;
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  // More than 2 means at least the three standard streams.
  EXPECT_GT(v["process_open_fds"], 2);
  EXPECT_GE(v["process_threads"], 1);
  // Large enough to show that the start time counts from the epoch and not from boot.
  EXPECT_GT(v["process_start_time_seconds"], 1.6e9);
  EXPECT_TRUE(v.contains("process_cpu_seconds_total"));
  EXPECT_TRUE(v.contains("process_max_fds"));
}

}  // namespace
}  // namespace tavrin::metrics
