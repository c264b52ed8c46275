#include "cmd/vantrel-tavrind/start_sensorapi.h"

#include "cmd/vantrel-tavrind/apidoc.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "connectors/registry/registry.h"
#include "connectors/ui/models/http.h"
#include "docs/docs.h"
#include "pkg/queue/nats.h"
#include "security/audit/download.h"
#include "sensorapi/app/app.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/upgrademanager/facade.h"
#include "sensorapi/upgrademanager/schedule.h"
#include "sensordb/sensordb.h"
#include "sensorgraph/runtime.h"

namespace tavrin::cmd::vantrel_tavrind {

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
  const auto& pools = p.cfg.ThreadPools;
  auto& offline = upgrade_options.offline;
  offline.reconcileThreads = pools.Or(pools.UpgradeReads, offline.reconcileThreads);
  offline.triggerThreads = pools.Or(pools.UpgradeTriggers, offline.triggerThreads);
  upgrade_options.schedules = [db = p.db.get(), &over, reads = pools.ScheduleReads](
                                  um::UpdateEnqueuer& enqueuer,
                                  um::UpgradeMetrics* metrics) -> std::unique_ptr<um::ScheduleManager> {
    if (auto fault = InjectedFault(18)) return std::make_unique<faultedSchedules>(*fault);
    um::ScheduleOptions o;
    o.locks = &over->Locks();
    o.readThreads = config::ThreadPoolsConfig::Or(reads, o.readThreads);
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
        docs::PageHandler(std::make_shared<docs::Provider>(DocumentTemplate()));
  sv.FileSourceDB = p.db.get();
  sv.ConnectorDB = p.db.get();
  sv.ConnectorInvoker = p.connector_runtime;
  sv.Bundles = p.bundles.get();
  sv.CollectionSyncThreads = static_cast<size_t>(cfg.ThreadPools.CollectionSync);
  auto a = sensorapi::app::SensorAPI::New(std::move(sv));
  if (!a) Raise(a.error().Message());
  p.sensor_api = *a;
  p.detach_manager.api = p.sensor_api;
}

}  // namespace tavrin::cmd::vantrel_tavrind
