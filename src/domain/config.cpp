/*
 * Checks configuration sections, fills in their defaults, and builds the Postgres connection
 * string and the InfluxQL metrics queries from them. The Validate methods also write to the
 * object: zero or empty generally means "not set" and is replaced, so they should run before the
 * values are used. The query builders take their time bounds as Unix nanoseconds and work on
 * AggregateQuery entries, which MetricsConfig::Validate assembles from the built-in list followed
 * by the configured ones.
 */
#include "domain/config.h"

#include <filesystem>

#include "lib/fileapi/fileapi.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::domain {

LocalFileStoreConfig::LocalFileStoreConfig() = default;
LocalFileStoreConfig::LocalFileStoreConfig(const LocalFileStoreConfig&) = default;
LocalFileStoreConfig::LocalFileStoreConfig(LocalFileStoreConfig&&) noexcept = default;
LocalFileStoreConfig& LocalFileStoreConfig::operator=(const LocalFileStoreConfig&) = default;
LocalFileStoreConfig& LocalFileStoreConfig::operator=(LocalFileStoreConfig&&) noexcept = default;
LocalFileStoreConfig::~LocalFileStoreConfig() = default;

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::hours kDay{24};

// InfluxQL reads a bare integer in a time condition as nanoseconds since the epoch, so the queries
// can use this value without a unit.
int64_t UnixNanos(util::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Joined(const std::vector<std::string>& parts) { return vxjson::Join(parts, ", "); }

// A value of the key-value connection string: as it is when it is a plain
// word, else single-quoted with quotes and backslashes escaped.
std::string ConnValue(std::string_view v) {
  // An empty value counts as not plain and becomes '', since the key would otherwise have no value
  // of its own.
  bool plain = !v.empty();
  for (char c : v)
    if (c == ' ' || c == '\'' || c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      plain = false;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    // For example, a'b\c becomes 'a\'b\\c'. Unescaped, the quote would end the value early and the
    // rest would be read as further settings.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Zero passes, because it stands for "not set" and is replaced afterwards.
util::Status NotNegative(std::string_view key, util::Duration d) {
  if (d.count() < 0)
    return util::Fail(util::Sprintf("metrics-config: %q must not be negative, got %s", key, d.String()));
  return util::Ok();
}

// Replaces exactly zero and keeps a negative span, so NotNegative has to run first.
void DefaultWhenZero(util::Duration& d, std::chrono::nanoseconds dflt) {
  if (d.count() == 0) d = dflt;
}

}  // namespace

// ---- JSON codecs -----------------------------------------------------------------

VXJSON_DEFINE_OUT_OF_LINE_CODEC(NotificationConfig)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(PostgresConfig)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(Oauth2Config)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(AggregateQuery)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(MetricsConfig)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(MetricsHistoricItem)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(UpgradeManagerConfig)

// ---- notifications ----------------------------------------------------------------

util::Status NotificationConfig::Validate() {
  // Anything below a minute, zero and negative included, is replaced by the default and not raised
  // to the minimum: 30s becomes 24h, while 90s stays.
  if (GroomingInterval.value() < 1min) GroomingInterval = std::chrono::nanoseconds(kDay);
  if (Lifetime.value() < 1min) Lifetime = std::chrono::nanoseconds(180 * kDay);
  // An empty prefix is accepted as it is.
  if (!SlackWebhookURLPrefix.empty()) {
    constexpr std::string_view scheme = "https://";
    const std::string_view rest = std::string_view(SlackWebhookURLPrefix).substr(
        SlackWebhookURLPrefix.starts_with(scheme) ? scheme.size() : 0);
    // The slash must end a non-empty host. After the scheme, "host/x" finds it at 4 and passes,
    // "host" has none, and "/x" finds it at 0. Without the slash, a prefix ending in "host" would
    // also match "host.other".
    const auto slash = rest.find('/');
    if (!SlackWebhookURLPrefix.starts_with(scheme) || slash == std::string_view::npos || slash == 0)
      return util::Fail(util::Sprintf(
          "notifications.slack-webhook-url-prefix must be an https URL with a path, as \"https://host/\": %q",
          SlackWebhookURLPrefix));
  }
  return util::Ok();
}

// ---- postgres -----------------------------------------------------------------

std::string PostgresConfig::SSLModeString() const { return SSLMode ? "require" : "disable"; }

// Host, user and password have no default and must be given. A failed check returns before the
// port or database name is filled in.
util::Status PostgresConfig::Validate() {
  if (Host.empty()) return util::Fail("no valid host for postgres");
  if (DBUser.empty()) return util::Fail("user is missing for postgres");
  if (DBPass.empty()) return util::Fail("pass is missing for postgres");
  if (PORT.empty()) PORT = "5432";
  if (UserDB.empty()) UserDB = "userdb";
  return util::Ok();
}

// Repeats the port and database defaults because it can't change the object, so these two are
// right even before Validate. The result contains the password in clear text.
std::string PostgresConfig::ConnectionString() const {
  return util::Sprintf("host=%s user=%s password=%s dbname=%s port=%s sslmode=%s TimeZone=UTC", ConnValue(Host),
                       ConnValue(DBUser), ConnValue(DBPass), ConnValue(UserDB.empty() ? "userdb" : UserDB),
                       ConnValue(PORT.empty() ? "5432" : PORT), SSLModeString());
}

// ---- oauth2 -------------------------------------------------------------------

util::Status Oauth2Config::Validate() {
  struct Member {
    std::string_view key;
    // A reference, so the loops below write straight into the configuration.
    int64_t& value;
    std::chrono::nanoseconds dflt;
  };
  // The members are plain integers in nanoseconds: 10min is stored as 600000000000. The refresh
  // default of 336h is 14 days.
  Member members[] = {{"authorization-code-timeout", AuthorizationCodeTimeout, 10min},
                      {"access-token-timeout", AccessTokenTimeout, 2h},
                      {"refresh-token-timeout", RefreshTokenTimeout, 336h}};
  // All three are checked before any default is written, so a rejected configuration stays
  // unchanged.
  for (auto& m : members)
    if (m.value < 0) return util::Fail(util::Sprintf("oauth2: %q must not be negative, got %d", m.key, m.value));
  for (auto& m : members)
    if (m.value == 0) m.value = m.dflt.count();
  return util::Ok();
}

// ---- metrics ------------------------------------------------------------------

std::string InfluxQLDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Zero is divisible by every unit and would otherwise come out as "0w".
  if (n == 0) return "0s";
  struct Unit {
    int64_t ns;
    std::string_view suffix;
  };
  // Must stay sorted from largest to smallest, as the first unit that divides evenly wins. 90
  // minutes is no whole number of weeks, days or hours and gives "90m"; 36 hours gives "36h"; 7
  // days gives "1w".
  static constexpr Unit kUnits[] = {
      {7 * 24 * 3600'000'000'000LL, "w"},
      {24 * 3600'000'000'000LL, "d"},
      {3600'000'000'000LL, "h"},
      {60'000'000'000LL, "m"},
      {1'000'000'000LL, "s"},
      {1'000'000LL, "ms"},
      {1'000LL, "u"},
  };
  for (const auto& u : kUnits)
    if (n % u.ns == 0) return util::Sprintf("%d%s", n / u.ns, u.suffix);
  // Reached only when a part below a microsecond remains: 1500 becomes "1500ns".
  return util::Sprintf("%dns", n);
}

std::string AggregateQuery::PreFetchQuery(util::TimePoint start, util::TimePoint end,
                                          std::chrono::nanoseconds interval) const {
  // No template means there is nothing to fetch beforehand, which the empty result tells the
  // caller.
  if (AggregatePreQueryStr.empty()) return "";
  // The template is itself the format string and must take start, end and interval in this order,
  // as %d, %d and %s.
  return util::Sprintf(AggregatePreQueryStr, UnixNanos(start), UnixNanos(end), util::FormatDuration(interval));
}

// Start is excluded and end included, so a point on the border of two adjoining windows is counted
// once. fill(none) leaves out groups without data.
std::string AggregateQuery::FinalFetchQuery(util::TimePoint start, util::TimePoint end) const {
  return util::Sprintf("select %s as gauge from %s where time > %d and time <= %d group by %s", Function, Measurement,
                       UnixNanos(start), UnixNanos(end), Joined(FetchGroupBy)) +
         " fill(none)";
}

// Groups by the tags and by time: {"gid", "uid"} with 24 hours ends in "group by gid, uid,
// time(1d) fill(0)". Intervals without data yield 0 instead of null.
std::string AggregateQuery::AggregateQueryByGroupBy(util::TimePoint start, util::TimePoint end,
                                                    std::chrono::nanoseconds interval) const {
  return util::Sprintf("select %s as value from %s where time > %d and time <= %d group by %s, time(%s)",
                       AggregateQuerySelect, Name, UnixNanos(start), UnixNanos(end), Joined(AggregateQueryGroupBy),
                       InfluxQLDuration(interval)) +
         " fill(0)";
}

// Built on the first call and shared afterwards; callers that want to extend the list must copy
// it. Entries are positional, so their order has to match the struct's declaration. Only the first
// has a pre-fetch template.
const std::vector<AggregateQuery>& DefaultAggregateQueries() {
  static const std::vector<AggregateQuery> queries{
      {"sensor_utilization_sensor_max",
       "sensor_utilization_sensor",
       "max(gauge)",
       {"gid", "uid"},
       "top(gauge, 1)",
       {"uid"},
       "sum",
       "select max(value) as value, time from (select sum(gauge) as value, time from sensor_utilization_sensor "
       "where time>=%d and time<=%d group by time(%s))"},
      {"tavrin_async_queue_msg_count_sum",
       "tavrin_async_queue_msg_count",
       "sum(counter)",
       {"subject", "type"},
       "sum(gauge)",
       {"subject", "type"},
       "sum",
       ""},
      {"tavrin_sensor_applying_time_avg",
       "tavrin_sensor_applying_time",
       "mean(gauge)",
       {"uid"},
       "mean(gauge)",
       {"uid"},
       "mean",
       ""},
      {"tavrin_upgrade_manager_event_count_total",
       "tavrin_upgrade_manager_event_count",
       "sum(counter)",
       {"uid", "type"},
       "sum(gauge)",
       {"uid", "type"},
       "sum",
       ""},
      {"tavrin_upgrade_manager_event_gauge_total",
       "tavrin_upgrade_manager_event_gauge",
       "sum(gauge)",
       {"uid", "type"},
       "sum(gauge)",
       {"uid", "type"},
       "sum",
       ""},
      {"tavrin_upgrade_manager_event_duration_seconds_avg",
       "tavrin_upgrade_manager_event_duration_seconds",
       "mean(gauge)",
       {"uid", "type"},
       "mean(gauge)",
       {"uid", "type"},
       "mean",
       ""},
  };
  return queries;
}

util::Status MetricsConfig::Validate(const std::string& data_path) {
  // With saving disabled nothing below happens: no checks, no defaults, no directory and no
  // built-in queries.
  if (RawMetricsSavingDisabled) return util::Ok();
  // Negative spans would reach timers and retention policies.
  const std::pair<std::string_view, util::Duration> spans[] = {
      {"raw-data-interval", RawDataInterval},
      {"aggregate-data-interval", AggregateDataInterval},
      {"raw-data-retention", RawDataRetention},
      {"aggregate-data-retention", AggregateDataRetention},
      {"aggregate-event-time-offset", AggregateEventTimeOffset},
  };
  // Runs over all spans before the first default is set, so a negative value is reported with the
  // configuration still unchanged.
  for (const auto& [key, d] : spans)
    if (auto st = NotNegative(key, d); !st) return st;

  DefaultWhenZero(RawDataInterval, 5min);
  DefaultWhenZero(AggregateDataInterval, kDay);
  DefaultWhenZero(RawDataRetention, 7 * kDay);
  DefaultWhenZero(AggregateDataRetention, 365 * kDay);
  DefaultWhenZero(AggregateEventTimeOffset, 1s);
  if (SemaphoreSize == 0) SemaphoreSize = 50;
  // data_path matters only without a configured path: "/data" gives "/data/metrics".
  if (Path.empty()) Path = (std::filesystem::path(data_path) / "metrics").string();
  if (auto st = fileapi::Default()->MkdirAll(Path, 0777); !st)
    return util::Fail(util::Sprintf("couldn't create metrics dir: %s", st.error().Message()));

  // Built-in queries come first, then the configured ones, without removing duplicates. Each call
  // puts the six built-in ones in front again, so this should run once per loaded configuration.
  std::vector<AggregateQuery> all = DefaultAggregateQueries();
  all.insert(all.end(), AggregateQueries.begin(), AggregateQueries.end());
  AggregateQueries = std::move(all);
  return util::Ok();
}

// ---- upgrade manager ------------------------------------------------------------

bool UpgradeManagerConfig::ApplyDefaults() {
  bool changed = false;
  // Only zero counts as unset; a negative value is kept. With all four at zero the result is 5,
  // 120, 2, 2 and true, and a second call returns false.
  auto dflt = [&](int64_t& v, int64_t d) {
    if (v == 0) {
      v = d;
      changed = true;
    }
  };
  dflt(PollInterval, 5);
  dflt(DownloadTimeout, 120);
  dflt(MaxConcurrent, 2);
  dflt(FailureThreshold, 2);
  return changed;
}

}  // namespace tavrin::domain
