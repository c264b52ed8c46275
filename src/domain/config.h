// Configuration blocks of the domain and the settings records passed
// between parts: the sensor database's local paths, notification grooming,
// the user store's PostgreSQL connection, the OAuth2 server's lifetimes, the
// embedded metrics store with its aggregation queries, the health monitor's
// inputs and the offline-upgrade manager's settings; each with its defaults
// and checks. Durations are duration texts in JSON ("90m", "7d", or a
// number of nanoseconds); members typed int64_t nanoseconds are plain
// integer counts of nanoseconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/util/duration.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {

class NotificationRepo;

// The health limits of one sensor metric ("metric-limits" of the sensors
// block). An id with "*" matches every metric of that prefix and suffix; one
// with "/" (and no "*") is the ratio of the two metrics it names. A value
// below MinWarn or above MaxWarn is failed, else below MinOK or above MaxOK
// a warning; the bounds themselves are acceptable.
struct MetricLimit {
  std::string ID;
  bool NeedsValue = false;
  double MinWarn = 0, MinOK = 0, MaxOK = 0, MaxWarn = 0;
  bool operator==(const MetricLimit&) const = default;
  template <class R = MetricLimit>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &R::ID), Field("needs-value", &R::NeedsValue), Field("min-warn", &R::MinWarn),
                          Field("min-ok", &R::MinOK), Field("max-ok", &R::MaxOK), Field("max-warn", &R::MaxWarn));
  }
};

// Block "notifications": how the sensor database grooms stored
// notifications (every GroomingInterval it deletes those older than
// Lifetime), and where Slack webhooks may point.
struct NotificationConfig {
  util::Duration GroomingInterval;
  util::Duration Lifetime;
  // The prefix every Slack webhook URL must carry; empty: Slack's own
  // "https://hooks.slack.com/". Only the configuration file sets it (an
  // operator with a Slack-compatible relay of their own), never a server
  // setting, so an API user cannot point notifications elsewhere.
  std::string SlackWebhookURLPrefix;
  // Extra trusted certificates (PEM) for the webhook's TLS, for such a relay
  // behind a private CA; empty: the system's store only.
  std::string SlackCAFile;

  // A value under one minute (negative ones included) becomes its default:
  // 24 hours and 180 days. A prefix must be an https URL whose host is
  // followed by "/" (so "https://hooks.slack.com.evil" cannot match it).
  util::Status Validate();

  template <class R = NotificationConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("grooming-interval", &R::GroomingInterval), Field("lifetime", &R::Lifetime),
                          Field("slack-webhook-url-prefix", &R::SlackWebhookURLPrefix, vxjson::OmitEmpty),
                          Field("slack-ca-file", &R::SlackCAFile, vxjson::OmitEmpty));
  }
  bool operator==(const NotificationConfig&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(NotificationConfig);

// Where the sensor database keeps its files; built by start-up from the
// data path.
struct LocalFileStoreConfig {
  std::string DataPath;
  std::string DatabasePath;     // the SQLite file
  std::string SecretsPath;      // the file holding the stored-secret key
  std::string BundlesPath;      // Zeek package bundle files
  std::string FileContentPath;  // content blobs, named by their SHA-256
  std::string SuricataModifierFilesPath;
  std::string SuricataSourcesPath;
  // The connectors' working folders: "tmp" and "persist" below it, one
  // folder per connector in each; connector output is taken only from
  // there. Empty: "connectors" under DataPath.
  std::string ConnectorsPath;
  NotificationConfig Notifications;
  bool operator==(const LocalFileStoreConfig&) const = default;

  // Compiled once, in config.cpp: every test that opens a store copies
  // these paths, and inline each copy was emitted again in every such file.
  LocalFileStoreConfig();
  LocalFileStoreConfig(const LocalFileStoreConfig&);
  LocalFileStoreConfig(LocalFileStoreConfig&&) noexcept;
  LocalFileStoreConfig& operator=(const LocalFileStoreConfig&);
  LocalFileStoreConfig& operator=(LocalFileStoreConfig&&) noexcept;
  ~LocalFileStoreConfig();
};

// Block "postgres": when present the user store lives in PostgreSQL.
struct PostgresConfig {
  std::string Host;
  std::string PORT;  // "5432" when empty
  std::string DBUser;
  std::string DBPass;    // a secret: never logged
  std::string UserDB;    // "userdb" when empty
  bool SSLMode = false;  // use TLS to the database

  // The connection's SSL mode: "require" (TLS, refused without it) when
  // SSLMode is set, else "disable".
  std::string SSLModeString() const;

  // The configuration check: the host, user and password must be given
  // ("no valid host for postgres", "user is missing for postgres", "pass is
  // missing for postgres"); an empty port and database name take their
  // defaults.
  util::Status Validate();

  // The key-value connection string "host=... user=... password=...
  // dbname=... port=... sslmode=... TimeZone=UTC" (empty port and database
  // name as their defaults). Values are quoted where the format needs it,
  // so a password with blanks, quotes or "key=value" text stays one value.
  // It holds the password: never log it.
  std::string ConnectionString() const;

  template <class P = PostgresConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("host", &P::Host), Field("port", &P::PORT), Field("user", &P::DBUser),
                          Field("pass", &P::DBPass), Field("userdb", &P::UserDB), Field("sslmode", &P::SSLMode));
  }
  bool operator==(const PostgresConfig&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(PostgresConfig);

// Block "oauth2": lifetimes of the OAuth2 server's grants, in nanoseconds.
struct Oauth2Config {
  int64_t AuthorizationCodeTimeout = 0;  // 10 minutes when 0
  int64_t AccessTokenTimeout = 0;        // 2 hours when 0
  int64_t RefreshTokenTimeout = 0;       // 336 hours (14 days) when 0

  // Applies the defaults; a negative lifetime is refused naming its key
  // (a grant born expired is a configuration fault, not a choice).
  util::Status Validate();

  template <class O = Oauth2Config>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("authorization-code-timeout", &O::AuthorizationCodeTimeout),
                          Field("access-token-timeout", &O::AccessTokenTimeout),
                          Field("refresh-token-timeout", &O::RefreshTokenTimeout));
  }
  bool operator==(const Oauth2Config&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(Oauth2Config);

// One aggregation of raw metrics into the aggregate database; the queries
// are InfluxQL of the embedded metrics store.
struct AggregateQuery {
  std::string Name;         // the aggregate measurement written
  std::string Measurement;  // the raw measurement read
  std::string Function;     // the selection of the fetch query
  std::vector<std::string> FetchGroupBy;
  std::string AggregateQuerySelect;  // the selection of the history query
  std::vector<std::string> AggregateQueryGroupBy;
  std::string AggregateQueryCombineFunc;  // "sum" or "mean": how partial results combine
  std::string AggregatePreQueryStr;       // format of a pre-query; empty: none

  // The pre-query filled with start and end as Unix nanoseconds and the
  // interval as a duration text ("5m0s"); empty when there is none.
  std::string PreFetchQuery(util::TimePoint start, util::TimePoint end, std::chrono::nanoseconds interval) const;
  // "select <Function> as gauge from <Measurement> where time > <start> and
  // time <= <end> group by <FetchGroupBy, joined> fill(none)".
  std::string FinalFetchQuery(util::TimePoint start, util::TimePoint end) const;
  // "select <AggregateQuerySelect> as value from <Name> where time > <start>
  // and time <= <end> group by <AggregateQueryGroupBy, joined>,
  // time(<interval as InfluxQL, "5m">) fill(0)": the metrics history query.
  std::string AggregateQueryByGroupBy(util::TimePoint start, util::TimePoint end,
                                      std::chrono::nanoseconds interval) const;

  template <class A = AggregateQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &A::Name), Field("raw-data-measurement", &A::Measurement),
                          Field("aggregate-function", &A::Function),
                          Field("aggregate-function-group-by", &A::FetchGroupBy),
                          Field("aggregate-query-select", &A::AggregateQuerySelect),
                          Field("aggregate-query-group-by", &A::AggregateQueryGroupBy),
                          Field("aggregate-query-combine-func", &A::AggregateQueryCombineFunc),
                          Field("aggregate-pre-query", &A::AggregatePreQueryStr));
  }
  bool operator==(const AggregateQuery&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(AggregateQuery);

// The six built-in aggregations, in their order.
const std::vector<AggregateQuery>& DefaultAggregateQueries();

// Block "metrics-config": the embedded time-series store of sensor metrics.
struct MetricsConfig {
  bool RawMetricsSavingDisabled = false;  // no store at all
  bool StoreAllRawMetrics = false;
  util::Duration RawDataInterval;                // 5 minutes when zero
  util::Duration AggregateDataInterval;          // 24 hours
  util::Duration RawDataRetention;               // 7 days
  util::Duration AggregateDataRetention;         // 365 days
  std::string Path;                              // "metrics" in the data path
  int64_t SemaphoreSize = 0;                     // 50
  std::vector<AggregateQuery> AggregateQueries;  // not in JSON
  util::Duration AggregateEventTimeOffset;       // 1 second
  // An InfluxDB outside the process: with a URL the store starts no
  // engine of its own and signs in with these credentials.
  std::string InfluxURL;
  std::string InfluxUsername;
  std::string InfluxPassword;

  // Unless storage is disabled (then nothing changes): refuses a negative
  // duration naming its key, applies the defaults, makes the metrics
  // directory with its parents ("couldn't create metrics dir: %s"), and sets
  // AggregateQueries to the built-in queries followed by those present.
  util::Status Validate(const std::string& data_path);

  template <class M = MetricsConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("storage-disabled", &M::RawMetricsSavingDisabled), Field("store-all-raw-metrics", &M::StoreAllRawMetrics),
        Field("raw-data-interval", &M::RawDataInterval), Field("aggregate-data-interval", &M::AggregateDataInterval),
        Field("raw-data-retention", &M::RawDataRetention),
        Field("aggregate-data-retention", &M::AggregateDataRetention), Field("metrics-path", &M::Path),
        Field("max-concurrent-connections", &M::SemaphoreSize),
        Field("aggregate-event-time-offset", &M::AggregateEventTimeOffset),
        Field("influx-url", &M::InfluxURL, vxjson::OmitEmpty),
        Field("influx-username", &M::InfluxUsername, vxjson::OmitEmpty),
        Field("influx-password", &M::InfluxPassword, vxjson::OmitEmpty));
  }
  bool operator==(const MetricsConfig&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(MetricsConfig);

// One series of a metrics history reply: (time, value) pairs, each a
// two-element JSON array.
struct MetricsHistoricItem {
  std::string Name;
  std::vector<vxjson::JSONArray> Values;
  template <class R = MetricsHistoricItem>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &R::Name), Field("values", &R::Values));
  }
};
VXJSON_OUT_OF_LINE_CODEC(MetricsHistoricItem);

// What the health monitor is built with.
struct MonitorConfig {
  // Where it stores the notifications it raises; outlives the monitor.
  domain::NotificationRepo* NotificationRepo = nullptr;
  std::string DataDir;  // the directory whose free space it watches
};

// Settings of the offline-upgrade manager, kept in the sensor database.
struct UpgradeManagerConfig {
  int64_t PollInterval = 0;      // minutes; 5 when 0
  int64_t DownloadTimeout = 0;   // minutes; 120 when 0
  int64_t MaxConcurrent = 0;     // concurrent offline updates; 2 when 0
  int64_t FailureThreshold = 0;  // failures before the manager stops; 2 when 0

  // Fills the fields that are 0; true when any was (the manager then writes
  // the values back to the store).
  bool ApplyDefaults();

  // A setting's JSON key and the inclusive bounds a client may set it to.
  struct Range {
    std::string_view key;
    int64_t min, max;
  };
  // In the order the settings are checked (the defaults above are the
  // manager's, for a store that holds no settings yet).
  static constexpr std::array<Range, 4> kRanges = {{
      {"poll_interval", 1, 60},
      {"download_timeout", 30, 240},
      {"max_concurrent", 1, 15},
      {"failure_threshold", 1, 10},
  }};
  template <class U = UpgradeManagerConfig>
  static constexpr auto ValidationRules() {
    using namespace validate;
    auto rule = [](const Range& r, int64_t U::*member) { return Rule(r.key, member, Min(r.min), Max(r.max)); };
    return Rules(rule(kRanges[0], &U::PollInterval), rule(kRanges[1], &U::DownloadTimeout),
                 rule(kRanges[2], &U::MaxConcurrent), rule(kRanges[3], &U::FailureThreshold));
  }

  template <class U = UpgradeManagerConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("poll_interval", &U::PollInterval), Field("download_timeout", &U::DownloadTimeout),
                          Field("max_concurrent", &U::MaxConcurrent), Field("failure_threshold", &U::FailureThreshold));
  }
  bool operator==(const UpgradeManagerConfig&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(UpgradeManagerConfig);

// The InfluxQL literal of a duration: the largest of w, d, h, m, s, ms, u
// that divides it ("5m", "24h", "1w"), else ns; "0s" for zero.
std::string InfluxQLDuration(std::chrono::nanoseconds d);

}  // namespace tavrin::domain
