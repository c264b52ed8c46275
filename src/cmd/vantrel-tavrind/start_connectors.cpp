/*
 * Prepares what connectors and the web server need before any route exists. setUpConnectorRuntime
 * joins the runtime to the sensor database and the sensor API object, so both must already be in
 * Parts; loadAllConnectors then loads the connectors through an adapter over that runtime's
 * registry. The database's callback reads the same registry at call time, which is why it can be
 * installed before the connectors are loaded. buildWebTLS depends only on the configuration.
 */
#include "cmd/vantrel-tavrind/start_connectors.h"

#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "connectors/registry/registry.h"
#include "connectors/ui/models/http.h"
#include "security/datastore/userdb/userdb.h"
#include "sensorapi/app/app.h"
#include "sensordb/sensordb.h"
#include "sensorgraph/runtime.h"
#include "webshell/webshell.h"

namespace tavrin::cmd::vantrel_tavrind {

void migrateServerSettings(Parts& p) {
  TraceStep(19, "server settings");
  auto st = p.users->Repository().MigrateServerSettings();
  InjectFault(19, st);
  if (!st) Raise(util::Sprintf("Failed to perform ServerSettings migration: %v", st.error().Message()));
}

void setUpConnectorRuntime(Parts& p, ReleaseStack& releases) {
  TraceStep(20, "GraphQL handler");
  TraceStep(20, "connector runtime");
  sensorgraph::RuntimeOptions o;
  const auto& k = p.cfg.Sensors.Connectors;
  o.TmpPath = k.TmpPath;
  o.PersistPath = k.PersistPath;
  o.AllowLoopbackDestinations = k.AllowLoopbackDestinations;
  if (o.AllowLoopbackDestinations) logctl::Warnf("connectors may reach loopback destinations");
  o.Addresses = {.QVSCloudURL = k.QVSCloudURL,
                 .QVSGovCloudURL = k.QVSGovCloudURL,
                 .TorExitListURL = k.TorExitListURL,
                 .DefenderLoginURL = k.DefenderLoginURL,
                 .GitHubHosts = k.GitHubHosts};
  auto runtime = p.connector_runtime;
  auto st = runtime->Setup(o, p.db.get(), p.sensor_api.get());
  if (!st) Raise(st.error().Message());
  // Pushed only once Setup has succeeded, so a failed Setup leaves no Shutdown behind. The
  // captured copy of the pointer keeps the runtime alive for its release, while the database
  // callback below holds a plain pointer and needs the runtime to outlive its last call.
  releases.Push("connector runs", [runtime] { runtime->Shutdown(); });
  // The store seals and opens each instance's secret answers by its
  // connector's forms, as described at step 21.
  p.db->SetSensitiveFieldsFunc(
      [runtime = runtime.get()](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
        auto names = runtime->registry().ResolveSensitiveFields(kind);
        // The error goes back to the store; an empty field list in its place would read as a
        // connector without secrets.
        if (!names) return util::Fail(names.error());
        return sensordb::SensitiveFields{std::move(names->Auth), std::move(names->Config)};
      });
}

void loadAllConnectors(Parts& p) {
  TraceStep(21, "connectors");
  auto registry = RuntimeConnectorRegistry(p.connector_runtime->registry());
  if (auto st = loadConnectors(connectors::ui::models::Context::Background(), registry.get()); !st)
    Raise(util::Sprintf("AppConnector system initialization failed: %v", st.error().Message()));
  // Runs only after loadConnectors has succeeded. A failure there is raised, one here goes to
  // Fatalf.
  if (auto st = connectors::registry::RegisterAll(); !st) Fatalf("%v", st.error());
}

void buildWebTLS(Parts& p) {
  TraceStep(22, "web TLS");
  const auto& cfg = p.cfg;
  // The key path alone decides: with a certificate path set but no key path, the function returns
  // here and p.web_tls stays as it was.
  if (cfg.SSLKeyPath.empty()) return;
  auto tls = webshell::BuildTLSConfig(cfg.SSLCertificatePath, cfg.SSLKeyPath);
  if (!tls)
    Fatalf("Failed to construct web server TLS config (cert: %v, key: %v): %v", cfg.SSLCertificatePath, cfg.SSLKeyPath,
           tls.error());
  p.web_tls = *tls;
}

}  // namespace tavrin::cmd::vantrel_tavrind
