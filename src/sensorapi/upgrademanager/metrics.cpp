/*
 * Holds three metric families labelled by uid and type, and drops their series on a signal.
 * NewMetric registers the families and, given a channel, starts a thread that calls Reset for each
 * value received. The setters find or make a series by its labels, so after a reset a sensor shows
 * up again with its next event.
 */
#include "sensorapi/upgrademanager/metrics.h"

namespace tavrin::sensorapi::upgrademanager {

namespace {

// `exposed`: the name scrapers see when the stored one breaks the
// exposition's naming rules (the stored names are the measurements the
// default aggregate queries read, so they stay).
metrics::Opts opts(std::string name, std::string help, std::string exposed = {}) {
  metrics::Opts o;
  o.Namespace = "tavrin";
  o.Subsystem = "upgrade_manager";
  o.Name = std::move(name);
  o.Help = std::move(help);
  // Left empty for event_duration_seconds, which is then exposed under the joined name,
  // tavrin_upgrade_manager_event_duration_seconds.
  o.ExpositionName = std::move(exposed);
  return o;
}

}  // namespace

UpgradeMetrics::UpgradeMetrics()
    : resultCount_(metrics::NewCounterVec(opts("event_count", "Total number of successful/failure offline updates",
                                               "tavrin_upgrade_manager_finished_updates_total"),
                                          {"uid", "type"})),
      eventGauge_(metrics::NewGaugeVec(opts("event_gauge", "Total number of active or queued offline updates",
                                            "tavrin_upgrade_manager_offline_updates"),
                                       {"uid", "type"})),
      eventDuration_(metrics::NewGaugeVec(
          opts("event_duration_seconds", "Duration of offline updated/queued in seconds"), {"uid", "type"})) {}

// resetTask_ is declared last and so destroyed first: std::jthread requests the stop and joins
// while the families the thread clears still exist.
UpgradeMetrics::~UpgradeMetrics() = default;

util::Result<std::unique_ptr<UpgradeMetrics>> UpgradeMetrics::NewMetric(metrics::Registry& registry,
                                                                        std::shared_ptr<vxsync::Channel<bool>> reset) {
  std::unique_ptr<UpgradeMetrics> m(new UpgradeMetrics());
  if (auto st = registry.Register(m->resultCount_); !st) return util::Fail(st.error());
  if (auto st = registry.Register(m->eventGauge_); !st) return util::Fail(st.error());
  if (auto st = registry.Register(m->eventDuration_); !st) return util::Fail(st.error());
  // Started only once all three are registered: a failed construction
  // leaves nothing running behind it.
  if (reset)
    m->resetTask_ = std::jthread([self = m.get(), ch = std::move(reset)](std::stop_token st) {
      while (ch->Receive(st)) self->Reset();
    });
  // Moving the unique_ptr leaves the object where it is, so the raw pointer held by the thread
  // stays valid.
  return m;
}

void UpgradeMetrics::Reset() {
  // No lock here spans the three calls, so a reader in between may find one family cleared and
  // another not.
  resultCount_->Reset();
  eventDuration_->Reset();
  eventGauge_->Reset();
}

void UpgradeMetrics::IncrementSuccessCount(const std::string& uid) {
  resultCount_->WithLabelValues({uid, "success"}).Inc();
}
void UpgradeMetrics::IncrementFailureCount(const std::string& uid) {
  resultCount_->WithLabelValues({uid, "failure"}).Inc();
}
void UpgradeMetrics::SetActiveCount(const std::map<std::string, bool>& uids) {
  // Touches just the uids in the map: a sensor left out keeps its last value until Reset drops the
  // series.
  for (const auto& [uid, on] : uids) eventGauge_->WithLabelValues({uid, "active"}).Set(on ? 1 : 0);
}
void UpgradeMetrics::SetQueuedCount(const std::map<std::string, bool>& uids) {
  for (const auto& [uid, on] : uids) eventGauge_->WithLabelValues({uid, "queued"}).Set(on ? 1 : 0);
}
void UpgradeMetrics::ObserveUpdateDuration(const std::string& uid, double seconds) {
  // A gauge, so the latest update's time replaces the one before instead of adding to it.
  eventDuration_->WithLabelValues({uid, "updated"}).Set(seconds);
}
void UpgradeMetrics::ObserveQueuedDuration(const std::string& uid, double seconds) {
  eventDuration_->WithLabelValues({uid, "queued"}).Set(seconds);
}

}  // namespace tavrin::sensorapi::upgrademanager
