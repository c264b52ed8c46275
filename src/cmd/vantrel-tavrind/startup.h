// The pieces of start-up that serverMain calls and the tests reach one by
// one: the trace and the fault switch of the steps, the rule updater's
// logger and the removal of its directories, the connector check, the
// sensor-link server's certificate check, server name and limits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "lib/util/error.h"
#include "updater/logger/logger.h"
#include "web/server.h"

namespace tavrin::connectors::ui::models {
class Context;
}
namespace tavrin::vxsync {
class BlockingPool;
}

namespace tavrin::config {
class Config;
}
namespace tavrin::sensorgraph {
class Registry;
}

namespace tavrin::cmd::vantrel_tavrind {

// ---- trace and fault switch

// Names the start-up step whose failure path runs in place of its work, so
// that tests reach every raising step of the running program.
inline constexpr std::string_view kStartupFaultVariable = "TAVRIN_STARTUP_FAULT_STEP";

// DEBUG "start-up step %d: %s".
void TraceStep(int step, std::string_view name);
// A step whose part is not built yet: traced with what is missing.
void TraceAbsentStep(int step, std::string_view name, std::string_view missing);
// The failure the fault switch puts in place of the step's result, when the
// switch names this step (read once from the environment).
std::optional<util::Error> InjectedFault(int step);
template <class R>
void InjectFault(int step, R& result) {
  if (auto f = InjectedFault(step)) result = std::unexpected(*f);
}

// ---- the rule updater

// The updater's structured logger on standard output (its error output
// too), at the level of the process's text logger: DEBUG, INFO, WARN and
// ERROR map to the same, OFF discards everything, anything else is info.
// Each entry's caller is the place it was logged from.
updater::logger::Logger updaterLogger();

// 6. The sensor database's paths and notification settings from the
// configuration's "sensors" and "notifications" blocks.
domain::LocalFileStoreConfig SensorStoreConfig(const config::Config& cfg);

inline const util::Error ErrRefusedRemoval = util::Error::Sentinel("not a directory the updater may empty");

// Removes one of the updater's directories with all it holds, after the
// checks that keep a wrong setting from emptying something else: an empty
// or relative path, "/", the data path itself or a directory above it are
// refused (ErrRefusedRemoval). Links are removed as links, never followed.
// A directory that is not there is reported like any other failure.
util::Status RemoveUpdaterDirectory(const std::string& dir, const std::string& data_path);

// ---- connectors

struct PreloadedConnector {
  std::string ID, Name;
};

// The connector registry as start-up sees it: its connector methods, the
// preloading that calls them, and the descriptions kept (a method that gave
// none leaves an empty place).
class ConnectorRegistry {
 public:
  virtual ~ConnectorRegistry() = default;
  virtual size_t MethodCount() const = 0;
  virtual util::Status PreloadAllConnectors(const connectors::ui::models::Context& ctx) = 0;
  virtual std::vector<std::optional<PreloadedConnector>> Preloaded() const = 0;
};

// Counts the registry's methods (none without a registry), preloads them
// and fails unless every counted connector was described:
// "failed to preload connectors: %w", "critical failure: 0 of %d available
// connectors loaded successfully", "critical failure: partial connector
// loading: %d of %d connectors failed to load".
util::Status loadConnectors(const connectors::ui::models::Context& ctx, ConnectorRegistry* registry);

// The connector runtime's registry as start-up counts it; `registry`
// outlives the answer.
std::unique_ptr<ConnectorRegistry> RuntimeConnectorRegistry(sensorgraph::Registry& registry);

// ---- the sensor-link server

// "TLS 1.0" to "TLS 1.3"; "any" for no bound.
std::string TLSVersionName(web::TLSVersion v);

// Logs the end of validity of the sensor link's certificate (warning when
// it has passed or comes within a week) and, with a configured server name,
// makes it the default of "tavrin.server_sslname". Nothing without a TLS
// configuration; "x509 parse certificate: %w" when the certificate cannot
// be read.
util::Status configureServerSSLName(const std::shared_ptr<web::TLSContext>& tls, const std::string& cert_path,
                                    const std::string& server_name,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The sensor-link server's limits: a request head within 30 s, a kept-alive
// connection idle for at most 300 s. An upgraded websocket belongs to its
// messenger and is held by neither.
web::ServerOptions LinkServerOptions(vxsync::BlockingPool* handlers);

}  // namespace tavrin::cmd::vantrel_tavrind
