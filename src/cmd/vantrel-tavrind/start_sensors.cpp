#include "cmd/vantrel-tavrind/start_sensors.h"

#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "lib/messaging/imp/messenger.h"
#include "metrics/gatherer.h"
#include "metrics/store.h"
#include "pkg/queue/nats.h"
#include "sensorapi/app/app.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/limits.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::cmd::vantrel_tavrind {

void createEventBus(Parts& p) {
  TraceStep(14, "event bus");
  p.bus = vxsync::NewMultiSubsEventBus();
  p.raw_saved = vxsync::NewMultiSubsEventBus();
  p.aggregate_saved = vxsync::NewMultiSubsEventBus();
  // Subscribed before the savers start.
  p.applying_time_reset = p.raw_saved->Subscribe();
  p.queue_counts_reset = p.raw_saved->Subscribe();
  p.upgrade_metrics_reset = p.raw_saved->Subscribe();
}

void createMetrics(Parts& p, ReleaseStack& releases) {
  TraceStep(15, "metrics");
  const auto& cfg = p.cfg;
  auto g = metrics::NewGatherer(p.db.get(), cfg.MetricsConfig);
  if (!g) Raise(util::Sprintf("Failed to create metrics gatherer: %v", g.error().Message()));
  p.gatherer = std::move(*g);
  if (!cfg.MetricsConfig.RawMetricsSavingDisabled) {
    auto store = metrics::NewStore(p.gatherer->Registry(), cfg.MetricsConfig);
    if (!store) Raise(util::Sprintf("Failed to create metrics store: %v", store.error().Message()));
    std::shared_ptr<metrics::DiskStore> tsdb = std::move(*store);
    p.tsdb = tsdb;
    tsdb->SetRawSubsEventBus(p.raw_saved.get());
    tsdb->SetAggregateSubsEventBus(p.aggregate_saved.get());
    tsdb->StartRaw();
    tsdb->StartAggregate();
    releases.Push("metrics store", [tsdb, raw = p.raw_saved, aggregate = p.aggregate_saved] {
      if (auto st = tsdb->Close(); !st) logctl::Errorf("closing metrics store: %v", st.error());
    });
  }
  releases.Push("metrics gatherer", [gatherer = p.gatherer]() mutable { gatherer.reset(); });
}

void createConfigurationManager(Parts& p) {
  // The bundle store over the sensor database and its bundle directory
  // (temporary files of an interrupted upload removed, foreign files
  // reported), the metric limits checked and completed, then the manager
  // over both sensor links. Its polls run on "threads" cycle threads, its
  // interval timers on the link's I/O pool.
  TraceStep(16, "configuration manager");
  auto& cfg = p.cfg;
  auto& link = *p.link;
  {
    auto store = sensorapi::brobundle::Manager::New(p.db.get(), cfg.Sensors.BundleDirectoryPath);
    if (!store) Raise(util::Sprintf("Failed to initialize bundle manager: %v", store.error().Message()));
    p.bundles = std::move(*store);
  }
  sensorapi::configuration::HealthSettings health{cfg.Sensors.MetricLimits, cfg.Sensors.SuppressServiceAlarms};
  if (auto st = sensorapi::configuration::validate(health); !st) Raise(st.error().Message());
  sensorapi::configuration::ManagerOptions o;
  o.sensorQueryInterval = std::chrono::milliseconds(cfg.Sensors.SensorQueryInterval);
  o.threads = static_cast<size_t>(std::max<int64_t>(1, p.link_cfg.Threads));
  o.bundles = p.bundles.get();
  link.bundles = p.bundles;
  o.health = health;
  for (const auto& key : cfg.TavrinBlockList)
    if (!key.empty()) o.blockList.insert(key);
  o.sensorSettings = [] { return serversettings::GetProperties(serversettings::SensorSettingsFilter.Name()); };
  o.banner = [] {
    auto s = serversettings::Get();
    sensorapi::configuration::BannerSettings b;
    if (s->BannerText.HasValue()) b.text = s->BannerText.Value();
    b.enable = s->BannerEnable.Value();
    return b;
  };
  if (p.single) {
    // The local sensor's own configuration carries the "morsk" settings.
    o.loadServerSettings = [](const vxjson::JSONObject& live) {
      auto copy = *serversettings::Get();
      serversettings::MorskSettingsFilter.FromJSON(settings::SerializeAllValues, copy, live);
      serversettings::Merge(nullptr, copy, false);
      if (serversettings::Get()->FedRAMPModeEnable.Value()) serversettings::SetFedRampSettings(true);
    };
  }
  if (p.gatherer) o.rawSaved = p.applying_time_reset;
  link.manager = std::make_unique<sensorapi::configuration::Manager>(*p.db, p.gatherer.get(), link.io, link.handlers,
                                                                     std::move(o));
  link.manager->SetupClassicSensors(*link.appliances);
  if (link.soft_sensors) link.manager->SetupSoftSensors(*link.soft_sensors);
  // The sensor proxy forwards through the manager to the sensor's link,
  // with links rewritten onto the server's own proxy URL.
  link.forwarder = sensorapi::app::NewForwarder(cfg.Sensors);
  link.manager->SetForwarder(link.forwarder.get());
}

void startJobQueue(Parts& p, ReleaseStack& releases) {
  // Its sensor-apply and policy jobs apply through the configuration
  // manager. The manager is stopped with the sensor links before the
  // releases and stays alive until the client has closed, so a job still
  // running meets a stopped manager, never a destroyed one.
  TraceStep(17, "job queue");
  auto& link = *p.link;
  std::shared_ptr<domain::QueueEventRepo> repo(p.db, p.db.get());
  std::shared_ptr<domain::ConfigurationManagerApplier> applier(std::shared_ptr<void>{}, link.manager.get());
  auto q = pkg::queue::NatsClient::NewNatsClientWithEmbededServer(
      p.cfg.Queue, p.gatherer ? p.gatherer->Registry().get() : nullptr, std::move(repo), std::move(applier),
      p.queue_counts_reset);
  if (!q) Raise(q.error().Message());
  std::shared_ptr<pkg::queue::NatsClient> queue = std::move(*q);
  link.queue = queue;
  releases.Push("queue client", [queue] { queue->Close(); });
  if (auto st = queue->InitConnection(); !st) Raise(st.error().Message());
  if (auto st = queue->Subscribe(); !st) Raise(st.error().Message());
}

}  // namespace tavrin::cmd::vantrel_tavrind
