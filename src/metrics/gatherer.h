// The metrics gatherer: polls every connected sensor for its current metric
// values on clock-aligned ticks and publishes them as the "sensor_*" gauges
// of the process-wide registry, which it owns.
//
// The 1,605 catalogue metrics of every sensor are one table (SensorGauges):
// a row per (uid, gid) of atomic doubles with presence bits, a lock taken
// only to add a row, exposed as one gauge family per metric. Its columns are
// in family-name order (the order of the text), not catalogue order. Each sensor's
// loop is a chain of timer callbacks; a poll, which blocks on the driver,
// runs on the gatherer's bounded pool, whose threads are the concurrency
// limit ("max-concurrent-connections").
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/config.h"
#include "domain/repo.h"
#include "lib/util/error.h"
#include "metrics/registry.h"
#include "metrics/ticker.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"

namespace tavrin::vxsync {
class BlockingPool;
class IoPool;
}  // namespace tavrin::vxsync

namespace tavrin::metrics {

// The embedded catalogue of forwardable sensor endpoints.
inline constexpr std::string_view kEndpointCatalogue = "resources/sensorapi/allowed_endpoints.json";
// The catalogue key of the current metrics.
inline constexpr std::string_view kCurrentMetricsKey = "http://127.0.0.1/api/metrics/current";
inline constexpr std::string_view kCurrentMetricsPath = "/api/metrics/current";

// A metric name as a family name: every character outside letters, digits,
// "_" and ":" becomes "_", behind "sensor_".
std::string SensorFamilyName(std::string_view metric);

class SensorGauges final : public Collector {
 public:
  struct Row;
  // The catalogue's metric names and help texts, in catalogue order.
  SensorGauges(std::vector<std::string> metrics, std::vector<std::string> helps);
  ~SensorGauges() override;

  size_t Size() const { return metrics_.size(); }
  // The table index of a metric name as the sensor reports it, or -1.
  int Index(std::string_view metric) const;
  const std::string& FamilyName(size_t index) const { return families_[index]; }

  // The row of a label pair, added at its first use; rows are never removed.
  Row& RowFor(const std::string& uid, const std::string& gid);
  static void Set(Row& row, size_t index, double v);
  // Every metric of the row set to 0.
  void Zero(Row& row) const;
  // The value of one series, if it has been written.
  std::optional<double> Value(const std::string& uid, const std::string& gid, std::string_view metric) const;
  size_t Rows() const;

  std::vector<std::string> Describe() const override { return families_; }
  util::Status Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const override;
  util::Status WriteText(std::string& out, const FamilyFilter& filter) const override;
  // Spills after every few hundred series: at 5,000 sensors the text is
  // hundreds of megabytes.
  util::Status StreamText(TextStream& out, const FamilyFilter& filter) const override;

 private:
  std::vector<std::shared_ptr<Row>> Snapshot() const;

  std::vector<std::string> metrics_, families_, helps_;
  std::unordered_map<std::string, int> index_;
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Row>> rows_;
};

// Where the loops run; what is not given the gatherer makes itself.
struct GathererDeps {
  std::shared_ptr<Timers> timers;  // default: wall-clock timers on an own I/O thread
  // The catalogue text; default: the embedded one.
  std::optional<std::string> catalogue;
};

// One sensor connection's polling loop.
class GatherLoop {
 public:
  virtual ~GatherLoop() = default;
  // Ends the loop as the end of its context would ("Stopping querying sensor").
  virtual void Stop() = 0;
  // Whether the loop has ended (stopped, or found its sensor disconnected).
  virtual bool Done() const = 0;
};

class Gatherer {
 public:
  // Interval and slots that are not positive take the defaults (5 minutes,
  // 50): with storage disabled the configuration fills in nothing.
  static util::Result<std::unique_ptr<Gatherer>> New(domain::SensorGroupRepo* db, const domain::MetricsConfig& config,
                                                     GathererDeps deps = {});
  ~Gatherer();
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // Starts the polling loop of one sensor connection.
  std::shared_ptr<GatherLoop> Gather(const sensorapi::configuration::sensordriver::SensorDriverPtr& driver);

  // Records one good reply of a sensor (what a poll does with it).
  void RecordValues(const std::string& uid, const vxjson::JSONObject& values);

  const std::shared_ptr<metrics::Registry>& Registry() const { return registry_; }
  SensorGauges& Gauges() const { return *gauges_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  size_t Slots() const { return slots_; }

  struct Impl;

 private:
  Gatherer() = default;
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<SensorGauges> gauges_;
  std::chrono::nanoseconds interval_{};
  size_t slots_ = 0;
  std::shared_ptr<Impl> impl_;
};

// NewGatherer of the start-up.
inline util::Result<std::unique_ptr<Gatherer>> NewGatherer(domain::SensorGroupRepo* db,
                                                           const domain::MetricsConfig& config,
                                                           GathererDeps deps = {}) {
  return Gatherer::New(db, config, std::move(deps));
}

}  // namespace tavrin::metrics
