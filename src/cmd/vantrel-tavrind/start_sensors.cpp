#include "cmd/vantrel-tavrind/start_sensors.h"

#include "cmd/vantrel-tavrind/apidoc.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "connectors/registry/registry.h"
#include "connectors/ui/models/http.h"
#include "docs/docs.h"
#include "lib/messaging/imp/messenger.h"
#include "metrics/gatherer.h"
#include "metrics/store.h"
#include "pkg/queue/nats.h"
#include "security/audit/download.h"
#include "security/datastore/userdb/userdb.h"
#include "sensorapi/app/app.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/limits.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensorapi/upgrademanager/facade.h"
#include "sensorapi/upgrademanager/schedule.h"
#include "sensordb/sensordb.h"
#include "sensorgraph/runtime.h"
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
    releases.Push("metrics store", [tsdb] {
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

namespace {

// The fault switch's schedule manager: its start fails, so that the upgrade
// facade's failed start runs through its own steps.
class faultedSchedules final : public sensorapi::upgrademanager::ScheduleManager {
 public:
  explicit faultedSchedules(util::Error fault) : fault_(std::move(fault)) {}
  util::Status Start() override { return util::Fail(fault_); }
  void Stop() override {}
  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<domain::WindowResultStatus>&) override {
    return util::Fail(fault_);
  }
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t) override {
    return util::Fail(fault_);
  }
  util::Status RetryFailedScheduleUpdates(int64_t) override { return util::Fail(fault_); }
  util::Status ScheduleChangeNotify(int64_t) override { return util::Fail(fault_); }

 private:
  util::Error fault_;
};

// The upgrade facade: the offline upgrade manager over the store, the
// configuration manager and the raw-save signal (which never fires beside
// one sensor), and the upgrade schedule manager over the store. Beside one
// sensor too: the update-record, offline-queue and schedule routes serve
// that sensor. Its release ends both loops and the triggers before the
// queue and the database close.
void createUpgradeFacade(Parts& p, ReleaseStack& releases) {
  namespace um = sensorapi::upgrademanager;
  std::shared_ptr<um::ConfigManager> over = um::OverConfigurationManager(*p.link->manager);
  um::ManagerOptions upgrade_options;
  upgrade_options.schedules = [db = p.db.get(), &over](
                                  um::UpdateEnqueuer& enqueuer,
                                  um::UpgradeMetrics* metrics) -> std::unique_ptr<um::ScheduleManager> {
    if (auto fault = InjectedFault(18)) return std::make_unique<faultedSchedules>(*fault);
    um::ScheduleOptions o;
    o.locks = &over->Locks();
    return std::make_unique<um::UpgradeScheduleManager>(*db, enqueuer, metrics, o);
  };
  std::shared_ptr<um::Manager> upgrades =
      um::Manager::NewManager(p.db.get(), p.db.get(), over.get(), p.upgrade_metrics_reset, std::move(upgrade_options));
  // A server without its upgrade manager would lose the update routes and
  // queue nothing: the start ends (the failed manager has unregistered).
  if (!upgrades) Raise("Failed to start the upgrade manager");
  p.upgrades = upgrades;
  p.link->upgrades = upgrades;
  releases.Push("upgrade manager", [upgrades, over] { upgrades->Stop(); });
}

// The connector runtime fills the content processors' seam; it is set up
// at step 20 and its connectors described at step 21, both before the
// processors start. The fault switch of step 21 makes one connector's
// description fail, so that stop is reached through the real preload.
void createConnectorRuntime(Parts& p) {
  auto entries = connectors::registry::Entries();
  if (auto fault = InjectedFault(21); fault && !entries.empty())
    entries.front().Description =
        [fault = *fault](const connectors::ui::models::Context&) -> util::Result<connectors::ui::models::AppConnector> {
      return util::Fail(fault);
    };
  p.connector_runtime = std::make_shared<sensorgraph::Runtime>(std::move(entries));
}

}  // namespace

void createSensorAPIObject(Parts& p, ReleaseStack& releases) {
  // Over the configuration manager (its applies, connected sensors and
  // settings hooks) and the job queue.
  TraceStep(18, "sensor API object");
  createUpgradeFacade(p, releases);
  createConnectorRuntime(p);
  auto& cfg = p.cfg;
  auto& link = *p.link;
  p.audit_viewer = std::make_shared<security::audit::Endpoints>(cfg.Audit);
  sensorapi::app::Services sv;
  sv.Config = &cfg.Sensors;
  if (cfg.Sensors.Zpcap.AllowLoopbackDestinations) logctl::Warnf("capture downloads may reach loopback object stores");
  sv.DB = p.db.get();
  sv.SecretService = p.db.get();
  sv.TSDB = p.tsdb.get();
  sv.MetricsGatherer = p.gatherer.get();
  sv.AuditViewer = p.audit_viewer.get();
  sv.Connections = &link.manager->Connected();
  sv.ConfigManager = link.manager.get();
  sv.Manager = link.manager.get();
  sv.Updates = p.upgrades.get();
  sv.Queue = link.queue.get();
  sv.ConfigRepo = p.db.get();
  sv.SingleSensorMode = p.single;
  sv.RequestSizeLimit = cfg.WebReqSizeLimit;
  sv.Info.VantrelCloudEnv = cfg.VantrelCloudEnv;
  sv.Info.SuricataRulesMgmtEnable = cfg.SuricataRulesMgmtEnable;
  sv.Info.SuricataVLANEnable = cfg.SuricataVLANEnable;
  if (!cfg.SSLKeyPath.empty()) sv.Info.CertificatePath = cfg.SSLCertificatePath;
  // The documentation page, with its document made once from every route
  // table, only where it is served.
  if (cfg.DevelopmentMode || cfg.ExposeSwagger)
    sv.DocumentationPage =
        docs::PageHandler(std::make_shared<docs::Provider>(docs::BuildTemplate(DocumentedOperations())));
  sv.FileSourceDB = p.db.get();
  sv.ConnectorDB = p.db.get();
  sv.ConnectorInvoker = p.connector_runtime;
  sv.Bundles = p.bundles.get();
  auto a = sensorapi::app::SensorAPI::New(std::move(sv));
  if (!a) Raise(a.error().Message());
  p.sensor_api = *a;
  p.detach_manager.api = p.sensor_api;
}

}  // namespace tavrin::cmd::vantrel_tavrind
