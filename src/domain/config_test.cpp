/*
 * Pins down the defaults, refusals and texts of the configuration blocks by filling a block in
 * code or from JSON, calling its check and comparing the fields or the exact message. The cases
 * are chosen at the edges: spans just at and below a limit, negative values, and texts that need
 * quoting. Expected messages and query texts are compared literally, so a change of wording in the
 * checked code has to be made here too. Tests that touch the disk work in a temporary directory of
 * their own.
 */
#include "domain/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/testing.h"

namespace tavrin::domain {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::hours kDay{24};

// Both fields get the same input, so one row shows the shared one-minute limit and the two
// different defaults. The limit itself is kept: 1min stays 1min, while 30s turns into 24h and 180
// days.
TEST(NotificationConfig, ShortSpansTakeTheirDefaults) {
  struct Case {
    std::chrono::nanoseconds in, want_interval, want_lifetime;
  };
  const Case cases[] = {
      {30s, 24h, 180 * kDay}, {0s, 24h, 180 * kDay}, {-5min, 24h, 180 * kDay}, {2min, 2min, 2min}, {1min, 1min, 1min},
  };
  for (const auto& c : cases) {
    NotificationConfig n{c.in, c.in};
    ASSERT_TRUE(n.Validate());
    EXPECT_EQ(n.GroomingInterval.value(), c.want_interval) << c.in.count();
    EXPECT_EQ(n.Lifetime.value(), c.want_lifetime) << c.in.count();
  }
}

// Days are read but not written back: "30d" is 30 * 24 = 720 hours and is encoded as "720h0m0s".
// The two Slack keys are absent from the output because they are empty and marked OmitEmpty.
TEST(NotificationConfig, ReadsDurationTexts) {
  NotificationConfig n;
  ASSERT_TRUE(vxjson::Decode(R"({"grooming-interval":"12h","lifetime":"30d"})", n));
  EXPECT_EQ(n.GroomingInterval.value(), 12h);
  EXPECT_EQ(n.Lifetime.value(), 30 * kDay);
  EXPECT_EQ(vxjson::MustEncode(n), R"({"grooming-interval":"12h0m0s","lifetime":"720h0m0s"})"
                                   "\n");
}

TEST(NotificationConfig, SlackPrefixMustBeAnHTTPSURLWithAPath) {
  struct Case {
    std::string prefix;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"https://hooks.slack.com/", true},
           {"https://127.0.0.1:8443/services/", true},
           {"http://hooks.slack.com/", false},
           {"https://hooks.slack.com", false},  // "https://hooks.slack.com.evil.example/" would match
           {"https:///", false},
           {"hooks.slack.com/", false},
       }) {
    NotificationConfig n;
    n.SlackWebhookURLPrefix = c.prefix;
    auto st = n.Validate();
    EXPECT_EQ(bool(st), c.ok) << c.prefix;
    // The message has to name the JSON key, so that an operator can find the faulty setting.
    if (!c.ok) {
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("slack-webhook-url-prefix")) << c.prefix;
    }
  }
}

TEST(Oauth2Config, DefaultsOnlyWhatIsUnset) {
  Oauth2Config o;
  // The lifetimes are plain nanosecond counts, so 60000000000 is 60 seconds. This value must
  // survive while the two keys left out take their defaults.
  ASSERT_TRUE(vxjson::Decode(R"({"access-token-timeout":60000000000})", o));
  ASSERT_TRUE(o.Validate());
  EXPECT_EQ(o.AccessTokenTimeout, std::chrono::nanoseconds(1min).count());
  EXPECT_EQ(o.AuthorizationCodeTimeout, std::chrono::nanoseconds(10min).count());
  EXPECT_EQ(o.RefreshTokenTimeout, std::chrono::nanoseconds(336h).count());
}

TEST(Oauth2Config, RefusesNegativeLifetimesNamingTheKey) {
  Oauth2Config o{.RefreshTokenTimeout = -1};
  auto st = o.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(oauth2: "refresh-token-timeout" must not be negative, got -1)");
  // The negative field is the last of the three, yet the first is still 0 and not 10 minutes: a
  // refused block is left without defaults.
  EXPECT_EQ(o.AuthorizationCodeTimeout, 0);  // nothing applied
}

TEST(PostgresConfig, SSLModeTexts) {
  PostgresConfig p;
  EXPECT_EQ(p.SSLModeString(), "disable");
  p.SSLMode = true;
  // libpq knows no mode "enable": true must ask for TLS in a form it takes.
  EXPECT_EQ(p.SSLModeString(), "require");
}

TEST(PostgresConfig, ChecksAndConnectionString) {
  struct Case {
    PostgresConfig in;
    std::string_view error;
  };
  // Each row leaves out exactly one required field, so the message can come from that field alone.
  const Case cases[] = {
      {{.DBUser = "u", .DBPass = "p"}, "no valid host for postgres"},
      {{.Host = "db", .DBPass = "p"}, "user is missing for postgres"},
      {{.Host = "db", .DBUser = "u"}, "pass is missing for postgres"},
  };
  // The loop takes copies because Validate may write defaults into the block and the table is
  // const.
  for (auto c : cases) EXPECT_EQ(c.in.Validate().error().Message(), c.error);

  // Port and database name are left empty here, so the connection string below also shows the
  // defaults filled in by Validate.
  PostgresConfig p{.Host = "db.local", .DBUser = "tavrin", .DBPass = "s3cret"};
  ASSERT_TRUE(p.Validate());
  EXPECT_EQ(p.PORT, "5432");
  EXPECT_EQ(p.UserDB, "userdb");
  EXPECT_EQ(p.ConnectionString(),
            "host=db.local user=tavrin password=s3cret dbname=userdb port=5432 sslmode=disable TimeZone=UTC");

  // A password with blanks, quotes or backslashes stays one value instead
  // of breaking the string or adding options to it.
  p.DBPass = R"(a b' sslmode=disable \x)";
  p.SSLMode = true;
  EXPECT_EQ(p.ConnectionString(),
            R"(host=db.local user=tavrin password='a b\' sslmode=disable \\x' dbname=userdb port=5432 )"
            "sslmode=require TimeZone=UTC");
}

// The interval of minus one minute would be refused if storage were on, and the empty data path
// gives no place for a directory. Success with an unchanged block shows that the check returns
// before either matters.
TEST(MetricsConfig, DisabledStorageChangesNothing) {
  MetricsConfig m{.RawMetricsSavingDisabled = true, .RawDataInterval = std::chrono::nanoseconds(-1min)};
  const MetricsConfig before = m;
  ASSERT_TRUE(m.Validate(""));
  EXPECT_EQ(m, before);
}

TEST(MetricsConfig, DefaultsDirectoryAndQueries) {
  testing::TempDir dir;
  MetricsConfig m;
  // One duration is set beforehand, to show that defaults go to the unset ones and leave this one
  // at 48 hours.
  m.RawDataRetention = std::chrono::nanoseconds(48h);
  m.AggregateQueries = {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}};
  ASSERT_TRUE(m.Validate(dir.path().string()));
  EXPECT_EQ(m.RawDataInterval.value(), 5min);
  EXPECT_EQ(m.AggregateDataInterval.value(), 24h);
  EXPECT_EQ(m.RawDataRetention.value(), 48h);
  EXPECT_EQ(m.AggregateDataRetention.value(), 365 * kDay);
  EXPECT_EQ(m.AggregateEventTimeOffset.value(), 1s);
  EXPECT_EQ(m.SemaphoreSize, 50);
  EXPECT_EQ(m.Path, (dir / "metrics").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "metrics"));

  // Six built-in queries and the three configured ones make nine: the built-in ones at indexes 0
  // to 5, the others after them in their own order at 6 to 8.
  ASSERT_EQ(m.AggregateQueries.size(), 9u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(m.AggregateQueries[i], DefaultAggregateQueries()[i]);
  EXPECT_EQ(m.AggregateQueries[6].Name, "a");
  EXPECT_EQ(m.AggregateQueries[8].Name, "c");
}

TEST(MetricsConfig, RefusesNegativeDurationsNamingTheKey) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The message prints the parsed duration and not the text given: "-1d" is reported as -24h0m0s,
  // and the bare number -1 as one negative nanosecond.
  const Case cases[] = {
      {R"({"raw-data-interval":"-5m"})", R"(metrics-config: "raw-data-interval" must not be negative, got -5m0s)"},
      {R"({"aggregate-data-retention":"-1d"})",
       R"(metrics-config: "aggregate-data-retention" must not be negative, got -24h0m0s)"},
      {R"({"aggregate-event-time-offset":-1})",
       R"(metrics-config: "aggregate-event-time-offset" must not be negative, got -1ns)"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    MetricsConfig m;
    ASSERT_TRUE(vxjson::Decode(c.json, m)) << c.json;
    auto st = m.Validate(dir.path().string());
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // The durations are checked before the directory is made, so a refused block leaves nothing on
  // the disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "metrics"));
}

TEST(MetricsConfig, ReportsADirectoryThatCannotBeMade) {
  testing::TempDir dir;
  // A regular file stands where a parent directory would be needed, so creating "file/metrics"
  // below it has to fail.
  dir.Write("file", "x");
  MetricsConfig m{.Path = (dir / "file" / "metrics").string()};
  auto st = m.Validate(dir.path().string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("couldn't create metrics dir: ")) << st.error().Message();
}

TEST(AggregateQuery, QueryTexts) {
  const auto& q = DefaultAggregateQueries();
  ASSERT_EQ(q.size(), 6u);
  const util::TimePoint one{std::chrono::nanoseconds(1)}, two{std::chrono::nanoseconds(2)};
  // The start is exclusive and the end inclusive, so a point lying on the border of two
  // consecutive windows is counted in one of them.
  EXPECT_EQ(q[1].FinalFetchQuery(one, two),
            "select sum(counter) as gauge from tavrin_async_queue_msg_count where time > 1 and time <= 2 "
            "group by subject, type fill(none)");
  EXPECT_EQ(q[1].PreFetchQuery(one, two, 5min), "");

  // The end is 86400 seconds later, hence 1700086400 followed by nine zeros in nanoseconds. The
  // pre-query writes its interval as "5m0s", while the history query uses the short InfluxQL form,
  // "1h".
  const util::TimePoint start{std::chrono::seconds(1'700'000'000)}, end = start + 24h;
  EXPECT_EQ(q[0].PreFetchQuery(start, end, 5min),
            "select max(value) as value, time from (select sum(gauge) as value, time from sensor_utilization_sensor "
            "where time>=1700000000000000000 and time<=1700086400000000000 group by time(5m0s))");
  EXPECT_EQ(q[2].AggregateQueryByGroupBy(start, end, 1h),
            "select mean(gauge) as value from tavrin_sensor_applying_time_avg where time > 1700000000000000000 and "
            "time <= 1700086400000000000 group by uid, time(1h) fill(0)");
}

TEST(AggregateQuery, InfluxQLDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // A unit is used when it divides the duration without remainder: 90 minutes is no whole number
  // of hours and stays "90m", 168 hours is exactly one week, and 1500ms is not a whole number of
  // seconds.
  const Case cases[] = {{0s, "0s"},   {5min, "5m"},       {90min, "90m"}, {24h, "1d"}, {48h, "2d"},
                        {168h, "1w"}, {1500ms, "1500ms"}, {2s, "2s"},     {3us, "3u"}, {7ns, "7ns"}};
  for (const auto& c : cases) EXPECT_EQ(InfluxQLDuration(c.d), c.want) << c.d.count();
}

TEST(UpgradeManagerConfig, FillsZeroFields) {
  UpgradeManagerConfig c{.MaxConcurrent = 4};
  EXPECT_TRUE(c.ApplyDefaults());
  EXPECT_EQ(
      c, (UpgradeManagerConfig{.PollInterval = 5, .DownloadTimeout = 120, .MaxConcurrent = 4, .FailureThreshold = 2}));
  // The second call finds no zero field and returns false, so settings that are already complete
  // are not reported as changed.
  EXPECT_FALSE(c.ApplyDefaults());
}

}  // namespace
}  // namespace tavrin::domain
