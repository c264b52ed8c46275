// The metrics store: the history of the registry's metrics in InfluxDB 1.x.
// By default the engine is the Debian "influxd", run by the store as a
// supervised child on loopback with its files under the metrics directory
// ("meta" 0700, "data", "wal"), a generated configuration (HTTP and RPC on
// 127.0.0.1 on ports chosen at the first start, authentication on, every
// other service off) and an admin password made at the first start and kept
// 0600 in "admin-password" beside them; it is restarted when it dies and
// stopped with the store. With "influx-url" the store uses that server and
// starts none.
//
// Two savers feed it: the raw saver copies the registry into "raw" on the
// ticks of the sensor polls, the aggregate saver condenses each day of raw
// data into "agg" with the aggregate queries.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "lib/util/error.h"
#include "lib/vxsync/eventbus.h"
#include "metrics/query.h"
#include "metrics/registry.h"
#include "metrics/ticker.h"

namespace tavrin::metrics {

// One metric sample on its way to a point.
struct Point {
  std::string Name;                         // measurement
  std::map<std::string, std::string> Tags;  // empty values are not written
  std::vector<std::pair<std::string, double>> Fields;
  util::TimePoint Timestamp;
  MetricType Type = MetricType::kUntyped;
};

// The families as points at `tick` (see the raw saver): summaries give
// their quantiles, "count" and "sum"; histograms their bucket bounds
// ("+Inf" among them), "count" and "sum"; other types one field "gauge",
// "counter" or "value"; NaN gives no field and a metric without fields no
// point. A metric's own timestamp replaces the tick from there on.
std::vector<Point> FamiliesToPoints(const std::vector<MetricFamily>& families, util::TimePoint tick);

// The line protocol of the points, up to the first one the engine would
// refuse (a field that is not finite): the points before it and that error.
struct Encoded {
  std::string body;
  size_t points = 0;
  std::optional<util::Error> refused;
};
Encoded EncodeLineProtocol(const std::vector<Point>& points);

// The window of one aggregation: with a positive offset it ends at the
// latest UTC midnight plus offset not after `to` and spans `interval`; with
// none (zero or less) it stays (from, to).
std::pair<util::TimePoint, util::TimePoint> ShiftWindow(util::TimePoint from, util::TimePoint to,
                                                        std::chrono::nanoseconds offset,
                                                        std::chrono::nanoseconds interval);

struct StoreDeps {
  std::shared_ptr<Timers> timers;   // default: wall-clock timers on an own I/O thread
  std::string influxd = "influxd";  // the engine's program, found in PATH without "/"
  // The minimal secondary log of the savers and queries: error lines by
  // default to standard error as "<date> <time> ERROR: <message>"; info
  // lines are below its threshold.
  std::function<void(std::string_view level, std::string_view message)> log;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
};

class DiskStore {
 public:
  // Opens the engine (steps of the store's start): "can't create meta dir:
  // %s", "can't start metrics engine: %s", "can't create raw data db: %s",
  // "can't create aggregate data db: %s". An aggregate interval under one
  // second is refused: the history's buckets would have no width.
  static util::Result<std::unique_ptr<DiskStore>> New(std::shared_ptr<Registry> registry,
                                                      const domain::MetricsConfig& config, StoreDeps deps = {});
  ~DiskStore();  // Close()
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  // The savers, each until Close.
  void StartRaw();
  void StartAggregate();
  // Optional buses signalled after a save that wrote points.
  void SetRawSubsEventBus(vxsync::MultiSubsEventBus* bus) { raw_bus_ = bus; }
  void SetAggregateSubsEventBus(vxsync::MultiSubsEventBus* bus) { agg_bus_ = bus; }

  // One raw save at `tick`: the number of points written, or the failure.
  util::Result<size_t> SaveRaw(util::TimePoint tick);
  // One aggregation of the window (from, to): the points written.
  util::Result<size_t> Aggregate(util::TimePoint from, util::TimePoint to);

  // Runs an InfluxQL text read-only on the database; none (logged "query db
  // err: %s: %s") when the engine refuses it.
  std::optional<ResultStream> Query(const std::string& db, const std::string& text);

  // Writes line protocol into a database's default policy (for tools).
  util::Status Write(const std::string& db, const std::string& rp, const std::string& body);

  // Stops the savers and the engine (when it is the store's own).
  util::Status Close();

  const domain::MetricsConfig& Config() const { return cfg_; }
  // "http://127.0.0.1:<port>" of the engine.
  std::string URL() const;
  // The engine child's pid (-1 without one) and how many of its starts
  // became ready.
  int EnginePid() const;
  int EngineStarts() const;

  struct Engine;

 private:
  DiskStore() = default;
  void Log(std::string_view level, std::string_view message);
  void RunAggregateTick(util::TimePoint from, util::TimePoint to);

  domain::MetricsConfig cfg_;
  std::shared_ptr<Registry> registry_;
  StoreDeps deps_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<AlignedTicker> raw_ticker_;
  struct Savers;
  std::shared_ptr<Savers> savers_;
  vxsync::MultiSubsEventBus* raw_bus_ = nullptr;
  vxsync::MultiSubsEventBus* agg_bus_ = nullptr;
  bool closed_ = false;
};

// NewStore of the start-up.
inline util::Result<std::unique_ptr<DiskStore>> NewStore(std::shared_ptr<Registry> registry,
                                                         const domain::MetricsConfig& config, StoreDeps deps = {}) {
  return DiskStore::New(std::move(registry), config, std::move(deps));
}

namespace detail {
// One line of the engine's chunked query reply, its results appended to
// `out`; the engine's own error, or one for a line that is no reply.
util::Status ParseChunk(std::string_view line, ResultStream& out);
}  // namespace detail

}  // namespace tavrin::metrics
