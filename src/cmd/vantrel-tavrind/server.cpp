#include "cmd/vantrel-tavrind/server.h"

#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/start_config.h"
#include "cmd/vantrel-tavrind/start_connectors.h"
#include "cmd/vantrel-tavrind/start_content.h"
#include "cmd/vantrel-tavrind/start_link.h"
#include "cmd/vantrel-tavrind/start_routes.h"
#include "cmd/vantrel-tavrind/start_sensorapi.h"
#include "cmd/vantrel-tavrind/start_sensors.h"
#include "cmd/vantrel-tavrind/start_services.h"
#include "cmd/vantrel-tavrind/start_serving.h"
#include "cmd/vantrel-tavrind/start_stores.h"
#include "cmd/vantrel-tavrind/start_webshell.h"
#include "lib/logctl/logger.h"

namespace tavrin::cmd::vantrel_tavrind {

void ReleaseStack::RunAll() {
  while (!stack_.empty()) {
    auto [name, release] = std::move(stack_.back());
    stack_.pop_back();
    logctl::Debugf("release: %v", name);
    release();
  }
}

// The steps in their order. Each traces itself at DEBUG ("start-up step %d:
// %s"), pushes its releases on `releases` and leaves what later steps use in
// `p`. A raised failure destroys the parts made so far, newest first, then
// runs the releases pushed so far from the top down.
void serverMain(const std::string& config_path) {
  ReleaseStack releases;
  Parts p;

  // Configuration, audit logger and start-up lock.
  logBuildRecord(p);                  // 1
  loadConfiguration(p, config_path);  // 2
  takeServerLock(p, releases);        // before any store or the audit file
  decideAuditMode(p);                 // 3
  startAuditLogger(p, releases);      // 4
  takeStartupLock(p, releases);       // 5

  // Stores, sensor messengers and sessions.
  openSensorDatabase(p, releases);              // 6
  createApplianceMessenger(p);                  // 7
  if (!p.single) createSoftSensorMessenger(p);  // 8
  openUserStore(p, releases);                   // 9
  restrictSecretFiles(p);                       // as an older run or a hand left them
  createOAuth2TokenStore(p);                    // 10
  createSessionCache(p);                        // 11
  checkFedRampMode();                           // 12
  applyAutoLogout(p);                           // 13

  // Metrics, configuration manager, job queue, sensor API object.
  createEventBus(p);                          // 14
  if (!p.single) createMetrics(p, releases);  // 15
  createConfigurationManager(p);              // 16
  if (!p.single) startJobQueue(p, releases);  // 17
  createSensorAPIObject(p, releases);         // 18

  // Settings, connectors and web TLS.
  migrateServerSettings(p);            // 19
  setUpConnectorRuntime(p, releases);  // 20
  loadAllConnectors(p);                // 21
  buildWebTLS(p);                      // 22

  // Rule updater, content processors, offline images and backups.
  createUpdaterLogger(p, releases);                 // 23
  createRuleUpdater(p);                             // 24
  startContentProcessors(p);                        // 24.5
  if (!p.single) createOfflineImagesAndBackups(p);  // 25

  // What the web shell serves and logs in with.
  createHealthMonitor(p);       // 26
  createNotifier(p, releases);  // 27
  createFileManagerAPI(p);      // 28
  createLDAPProvider(p);        // 29
  createRADIUSProvider(p);      // 30
  createOAuth2Manager(p);       // 31

  // The web shell and its server.
  createWebShell(p);                        // 32
  addGlobalMiddleware(p);                   // 33
  createWebServer(p);                       // 34
  registerLivenessRoute(p);                 // 35
  startSAMLSetup(p, releases);              // 36
  if (!p.cfg.DisableWebUI) enableWebUI(p);  // 37

  // The sensor link serves; the start-up window ends.
  subscribeStopSignals(p);     // before the first port opens
  buildSensorLinkListener(p);  // 38
  startSensorLinkServer(p);    // 39
  releaseStartupLock(p);       // 40

  // Middleware and routes.
  addRequestContextAndBodyLimit(p);                          // 41
  if (p.cfg.ContainerMode) registerSessionHandOver(p);       // 42
  registerRouteGroups(p);                                    // 43
  addAuditMiddleware(p);                                     // 44
  seedServerSettingDefaults(p);                              // 45
  setWebShellDebugMode(p);                                   // 46
  if (p.cfg.DevelopmentMode) registerDevelopmentOptions(p);  // 47
  checkRouteTable(p);                                        // a refused route stops the start

  // Serving until a stop signal, then the stop.
  startSensorDatabaseTasks(p, releases);  // 48
  startHealthMonitor(p, releases);        // 49
  startListeners(p);                      // 50
  waitForStopSignal(p);                   // 51
  stopGracefully(p);                      // 52
  runReleases(p, releases);               // 53
}

}  // namespace tavrin::cmd::vantrel_tavrind
