/*
 * Free functions that start-up calls one at a time, each reporting failure through its returned
 * status so that the caller decides whether the process ends. They share little state: the fault
 * step, read from the environment on first use and then fixed, and the process-wide default that
 * the certificate check may set. Directory removal runs its path through two local helpers, one
 * resolving links and one comparing components, before it deletes. The connector check talks to an
 * abstract registry, behind which a thin adapter forwards to the runtime's real one.
 */
#include "cmd/vantrel-tavrind/startup.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "connectors/ui/models/http.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "sensorapi/tavrin_info/tavrin_info.h"
#include "sensorgraph/registry.h"
#include "serversettings/serversettings.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program test reads the step numbers back from this text, matching "start-up step N: ", so
// the wording and the step order are both checked there.
void TraceStep(int step, std::string_view name) { logctl::Debugf("start-up step %d: %s", step, name); }

// The missing part is formatted into the name, which keeps the line in the same "start-up step N:
// " shape as a step that ran.
void TraceAbsentStep(int step, std::string_view name, std::string_view missing) {
  logctl::Debugf("start-up step %d: %s", step, util::Sprintf("%s (not built: %s)", name, missing));
}

std::optional<util::Error> InjectedFault(int step) {
  static const int chosen = [] {
    // A string_view need not end in a null byte, so getenv gets a std::string, which lives until
    // the call returns.
    const char* v = std::getenv(std::string(kStartupFaultVariable).c_str());
    return v ? std::atoi(v) : 0;
  }();
  // An unset or non-numeric variable reads as 0 and turns the switch off, so steps are numbered
  // from 1.
  if (chosen <= 0 || chosen != step) return std::nullopt;
  return util::Error(util::Sprintf("start-up step %d failed by %s", step, kStartupFaultVariable));
}

updater::logger::Logger updaterLogger() {
  namespace ul = updater::logger;
  const auto level = logctl::GetLevel();
  if (level == logctl::Level::OFF) return ul::Nop();
  // Its entries are records of the process log, so that the log stays one
  // JSON header per line on standard error.
  auto made = ul::New(std::nullopt, {std::string(ul::kProcessLog)}, {"stderr"});
  // Standard error cannot fail to open; should it, the updater still runs,
  // silently.
  if (!made) return ul::Nop();
  auto& [atomic_level, log] = *made;
  switch (level) {
    case logctl::Level::DEBUG:
      atomic_level.SetLevel(ul::Level::Debug);
      break;
    case logctl::Level::WARN:
      atomic_level.SetLevel(ul::Level::Warn);
      break;
    case logctl::Level::ERROR:
      atomic_level.SetLevel(ul::Level::Error);
      break;
    default:
      atomic_level.SetLevel(ul::Level::Info);
  }
  return log;
}

namespace {

// Compares whole components, not characters: "/srv/data" is above "/srv/data/updater", but not
// above "/srv/database", which a string prefix test would match.
bool IsSameOrAbove(const fs::path& dir, const fs::path& of) {
  // `dir` equals `of` or is one of its ancestors.
  auto d = dir.begin(), o = of.begin();
  for (; d != dir.end() && o != of.end(); ++d, ++o)
    if (*d != *o) return false;
  // A trailing separator gives a path one empty last component: "/srv/data/" against "/srv/data"
  // ends with only that left over and still counts as equal.
  return d == dir.end() || (d->empty() && std::next(d) == dir.end());
}

// Resolves links in the part of the path that exists and normalises the rest, so a path not yet
// created works too. On an error the answer is only normalised, with its links left in.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

util::Status RemoveUpdaterDirectory(const std::string& dir, const std::string& data_path) {
  auto refuse = [&](std::string_view why) {
    return util::Fail(util::Errorf("refusing to remove %q (%s): %w", dir, why, ErrRefusedRemoval));
  };
  if (dir.empty()) return refuse("the path is empty");
  const fs::path p(dir);
  if (p.is_relative()) return refuse("the path is relative");
  const fs::path normal = p.lexically_normal();
  // Tested after normalising, so that "/srv/.." is caught as the root as well.
  if (normal == normal.root_path()) return refuse("it is the root directory");
  // A link in place of the directory goes as a link; only its own place
  // is checked against the data path.
  std::error_code ec;
  const bool is_link = fs::is_symlink(p, ec);
  // Resolving the link itself would judge its target: a link pointing at the data path would be
  // refused, although only the link is to go.
  const fs::path where = is_link ? Resolved(normal.parent_path()) / normal.filename() : Resolved(normal);
  if (!data_path.empty() && IsSameOrAbove(where, Resolved(fs::path(data_path).lexically_normal())))
    return refuse("it is the data path or holds it");
  // remove_all treats a missing path as success, so absence has to be found here. symlink_status
  // does not follow links, so a dangling link still counts as present.
  if (!fs::exists(fs::symlink_status(p, ec)))
    return util::Fail(util::Sprintf("removing %s: %s", dir, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  fs::remove_all(p, ec);
  if (ec) return util::Fail(util::Sprintf("removing %s: %s", dir, ec.message()));
  return util::Ok();
}

util::Status loadConnectors(const connectors::ui::models::Context& ctx, ConnectorRegistry* registry) {
  const size_t count = registry ? registry->MethodCount() : 0;
  logctl::Infof("Discovered %d AppConnector methods", count);
  std::vector<std::optional<PreloadedConnector>> preloaded;
  if (registry) {
    if (auto st = registry->PreloadAllConnectors(ctx); !st)
      return util::Fail(util::Errorf("failed to preload connectors: %w", st.error()));
    preloaded = registry->Preloaded();
  }
  // Separates an empty list from a partial one. With 5 methods and no entries it fails here; with
  // 5 empty places it goes on and fails below as 5 of 5. Without a registry both numbers are 0 and
  // the result is Ok.
  if (preloaded.empty() && count != 0)
    return util::Fail(util::Sprintf("critical failure: 0 of %d available connectors loaded successfully", count));
  size_t loaded = 0;
  for (const auto& c : preloaded) {
    if (!c) continue;
    ++loaded;
    logctl::Infof("\u2713 Preloaded connector: %s (ID: %s)", c->Name, c->ID);
  }
  logctl::Infof("AppConnector system initialized successfully: %d/%d connectors loaded", loaded, count);
  // With 5 methods and 3 descriptions, this reports that 2 of 5 failed.
  if (loaded < count)
    return util::Fail(util::Sprintf("critical failure: partial connector loading: %d of %d connectors failed to load",
                                    count - loaded, count));
  return util::Ok();
}

namespace {

class RuntimeRegistry final : public ConnectorRegistry {
 public:
  explicit RuntimeRegistry(sensorgraph::Registry& r) : r_(r) {}
  size_t MethodCount() const override { return r_.MethodCount(); }
  util::Status PreloadAllConnectors(const connectors::ui::models::Context& ctx) override {
    return r_.PreloadAllConnectors(ctx);
  }
  std::vector<std::optional<PreloadedConnector>> Preloaded() const override {
    std::vector<std::optional<PreloadedConnector>> out;
    // Every place is filled here, so with this registry a connector that failed can show only as a
    // shorter list, which the count comparison in loadConnectors catches.
    for (const auto& c : r_.Preloaded()) out.emplace_back(PreloadedConnector{c.ID, c.Name});
    return out;
  }

 private:
  sensorgraph::Registry& r_;
};

}  // namespace

std::unique_ptr<ConnectorRegistry> RuntimeConnectorRegistry(sensorgraph::Registry& registry) {
  return std::make_unique<RuntimeRegistry>(registry);
}

std::string TLSVersionName(web::TLSVersion v) {
  switch (v) {
    case web::TLSVersion::TLS10:
      return "TLS 1.0";
    case web::TLSVersion::TLS11:
      return "TLS 1.1";
    case web::TLSVersion::TLS12:
      return "TLS 1.2";
    case web::TLSVersion::TLS13:
      return "TLS 1.3";
    case web::TLSVersion::Any:
      break;
  }
  return "any";
}

util::Status configureServerSSLName(const std::shared_ptr<web::TLSContext>& tls, const std::string& cert_path,
                                    const std::string& server_name, std::chrono::system_clock::time_point now) {
  if (!tls) return util::Ok();
  // The TLS configuration was loaded from this file: its first certificate
  // is the chain's leaf.
  sensorapi::tavrin_info::certDetails cert;
  if (auto st = cert.populate(cert_path); !st) {
    // An error that already carries the prefix passes unchanged, so the prefix is not doubled.
    if (st.error().Message().starts_with("x509 parse certificate")) return st;
    return util::Fail(util::Errorf("x509 parse certificate: %w", st.error()));
  }
  logctl::Infof("x509 certificate (%v) expiry date: %v", cert_path, util::FormatGoTime(cert.NotAfter));
  if (now > cert.NotAfter) {
    logctl::Warnf("x509 certificate (%v) is expired", cert_path);
  } else if (now + std::chrono::seconds(604800) > cert.NotAfter) {
    logctl::Warnf("x509 certificate (%v) will expire within the next week", cert_path);
  }
  if (!server_name.empty()) {
    logctl::Infof("Using TLS Server Name from config for Messaging API");
    logctl::Infof("Setting Tavrin server ssl name to %v", server_name);
    // The fresh record's defaults are the process-wide ones.
    auto defaults = serversettings::NewPropertySet();
    defaults.TavrinServerSSLName.SetDefault(server_name);
  }
  return util::Ok();
}

web::ServerOptions LinkServerOptions(vxsync::BlockingPool* handlers) {
  web::ServerOptions o;
  o.read_header_timeout = 30s;
  o.idle_timeout = 300s;
  o.handler_pool = handlers;
  return o;
}

// Copied field by field because some names differ between the two structures. A path added to the
// store's configuration keeps its default until it is also copied here.
domain::LocalFileStoreConfig SensorStoreConfig(const config::Config& cfg) {
  domain::LocalFileStoreConfig local;
  local.DataPath = cfg.Sensors.DataPath;
  local.DatabasePath = cfg.Sensors.DatabasePath;
  local.SecretsPath = cfg.Sensors.SecretsPath;
  local.BundlesPath = cfg.Sensors.BundleDirectoryPath;
  local.FileContentPath = cfg.Sensors.FileContentPath;
  local.SuricataModifierFilesPath = cfg.Sensors.BaseSuricataConfigFileDir;
  local.SuricataSourcesPath = cfg.Sensors.BaseSuricataSourceDir;
  local.ConnectorsPath = cfg.Sensors.Connectors.Path;
  local.Notifications = cfg.Notifications;
  return local;
}

}  // namespace tavrin::cmd::vantrel_tavrind
