#include "cmd/vantrel-tavrind/start_routes.h"

#include <cstdlib>
#include <filesystem>

#include "cmd/vantrel-tavrind/listeners.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "ctx/ctx.h"
#include "lib/httputil/storagefull.h"
#include "lib/logctl/logctl.h"
#include "pkg/queue/nats.h"
#include "security/audit/middleware.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensordb/sensordb.h"
#include "sensorgraph/endpoint.h"
#include "sensorgraph/private/private.h"
#include "sensorgraph/runtime.h"
#include "sensorgraph/yara_resolvers.h"
#include "serversettings/serversettings.h"
#include "webshell/middleware.h"
#include "webshell/webshell.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace {

// Where requests write: the data path, the request bodies, the stores, the
// audit file and the temporary files of uploads.
httputil::StorageCheck WrittenDirectories(const config::Config& cfg, const std::string& spool) {
  const char* tmp = std::getenv("TMPDIR");
  httputil::StorageCheck check;
  check.dirs = {cfg.Sensors.DataPath,
                spool,
                std::filesystem::path(cfg.AdminPath).parent_path().string(),
                std::filesystem::path(cfg.Sensors.DatabasePath).parent_path().string(),
                cfg.Audit.DirectoryPath,
                tmp && *tmp ? tmp : "/tmp"};
  return check;
}

}  // namespace

void addRequestContextAndBodyLimit(Parts& p) {
  TraceStep(41, "request context and body-size limit");
  p.app->Use(ctx::Middleware(p.sessions.get()));
  p.app->Use(BodySizeLimit(p.cfg.WebReqSizeLimit));
  // A request that failed because the storage ran full says so (507).
  p.app->Use(httputil::StorageFullReplies(WrittenDirectories(p.cfg, p.spool)));
}

void registerSessionHandOver(Parts& p) {
  // The shell owns the framework instance: the route holds it by pointer.
  TraceStep(42, "container session route");
  p.app->POST("/session", [s = p.shell.get()](webctx::Context& c) { return s->AcceptSession(c); });
}

void registerRouteGroups(Parts& p) {
  TraceStep(43, "route groups");
  p.shell->SetupTavrinEndpoints();
  // The GraphQL endpoint joins "/graph" behind its session chain. Its
  // policy updates go to the job queue; a single-sensor server has none and
  // applies them through the sensor API object on the link's handlers
  // (stopped with the links, before that object goes). The private schema
  // is built beside it, so a broken text stops the start; no route serves
  // it.
  auto& link = *p.link;
  const auto& db = p.db;
  auto& registry = p.connector_runtime->registry();
  // The YARA resolvers' rebuilds hand rule sets to the sensor API object's
  // build consumer and send policy updates the same way.
  const sensorgraph::PolicyUpdates policy_updates{
      .queue = link.queue.get(), .api = p.sensor_api.get(), .background = &link.handlers};
  p.yara_root = std::make_unique<sensorgraph::YaraRoot>(sensorgraph::YaraRoot{
      .rebuild = {.db = db.get(), .api = p.sensor_api.get(), .updates = policy_updates}, .tenancy = db.get()});
  auto graph = sensorgraph::NewEndpoint({.Connectors = &registry,
                                         .InstanceStore = db.get(),
                                         .EnabledSources = db.get(),
                                         .DB = db.get(),
                                         .Tenancy = db.get(),
                                         .FileSourceProcessor = p.sensor_api.get(),
                                         .Policies = policy_updates,
                                         .Yara = p.yara_root.get()});
  if (!graph) Raise(graph.error().Message());
  sensorgraph::Handle(*p.shell->g, *graph, p.cfg.DevelopmentMode);
  auto priv = sensorgraph::privateschema::NewPrivateSchema(
      {.DB = db.get(), .Connectors = &registry, .Resolvers = p.connector_runtime.get()});
  if (!priv) Raise(priv.error().Message());
  p.private_graph = std::make_unique<sensorgraph::privateschema::PrivateSchema>(std::move(*priv));
}

void addAuditMiddleware(Parts& p) {
  TraceStep(44, "audit middleware");
  p.app->Use(security::audit::Middleware());
}

std::optional<std::string> SplitHost(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return std::nullopt;
    return std::string(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

void seedServerSettingDefaults(Parts& p) {
  TraceStep(45, "server-setting defaults");
  const auto& h = p.cfg.Messaging.HTTPOptions;
  // The fresh record's defaults are the process-wide ones.
  auto defaults = serversettings::NewPropertySet();
  defaults.SingleSensorModeEnable.SetDefault(p.single);
  defaults.ClientHasTavrinEnabled.SetDefault(h.ClientHasTavrinEnabled);
  defaults.TavrinVersion.SetDefault(p.build_version);
  if (!p.single) {
    auto host = SplitHost(h.ClientServerAddress);
    defaults.TavrinServerURL.SetDefault(host ? "https://" + *host : std::string());
  }
}

void setWebShellDebugMode(Parts& p) {
  TraceStep(46, "web shell debug mode");
  if (logctl::EchoServerAndPorts.DebugOn()) p.app->Use(webshell::DebugRequestLog());
}

void registerDevelopmentOptions(Parts& p) {
  TraceStep(47, "development OPTIONS route");
  p.app->OPTIONS("/*", OptionsNoContent);
}

void checkRouteTable(Parts& p) {
  if (auto err = p.app->RegistrationError()) Raise(err->Message());
}

}  // namespace tavrin::cmd::vantrel_tavrind
