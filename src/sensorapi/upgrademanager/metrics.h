// The upgrade metrics (UpgradeMetrics): per sensor, how many offline
// updates succeeded or failed, whether it downloads or waits in the queue,
// and how long its update took or waited. All series are dropped each time
// the metrics store has saved a raw sample set, so each exposition shows
// what happened since the last save. Safe for use from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/util/error.h"
#include "lib/vxsync/channel.h"
#include "metrics/registry.h"

namespace tavrin::sensorapi::upgrademanager {

class UpgradeMetrics {
 public:
  // The three families registered in `registry`, cleared on every signal of
  // `reset` (may be none). The first registration that fails is returned.
  static util::Result<std::unique_ptr<UpgradeMetrics>> NewMetric(metrics::Registry& registry,
                                                                 std::shared_ptr<vxsync::Channel<bool>> reset);
  ~UpgradeMetrics();  // the reset task ends

  void IncrementSuccessCount(const std::string& uid);
  void IncrementFailureCount(const std::string& uid);
  // Each uid's "active" (or "queued") gauge set to 1 for true, else 0.
  void SetActiveCount(const std::map<std::string, bool>& uids);
  void SetQueuedCount(const std::map<std::string, bool>& uids);
  void ObserveUpdateDuration(const std::string& uid, double seconds);
  void ObserveQueuedDuration(const std::string& uid, double seconds);

  // Every series of the three families dropped.
  void Reset();

  const std::shared_ptr<metrics::CounterVec>& ResultCount() const { return resultCount_; }
  const std::shared_ptr<metrics::GaugeVec>& EventGauge() const { return eventGauge_; }
  const std::shared_ptr<metrics::GaugeVec>& EventDuration() const { return eventDuration_; }

 private:
  UpgradeMetrics();
  std::shared_ptr<metrics::CounterVec> resultCount_;
  std::shared_ptr<metrics::GaugeVec> eventGauge_;
  std::shared_ptr<metrics::GaugeVec> eventDuration_;
  std::jthread resetTask_;
};

}  // namespace tavrin::sensorapi::upgrademanager
