// The connector registry of the running server: one describe method per
// linked connector under its key ("connectorGenericHTTP"), the preload that
// calls all of them once at start-up, and the descriptions it kept, which
// every later lookup reads.
//
// Threads: the preload runs each describe as one task on a pool of its own
// sized to the keys; the caller collects. The kept descriptions are written
// only by the preload (start-up, before any request) and only read after.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::domain {
class ConnectorRepo;
struct FileSource;
}  // namespace tavrin::domain

namespace tavrin::sensorgraph {

namespace models = connectors::ui::models;

inline constexpr std::chrono::seconds kPreloadDeadline{10};

class Registry {
 public:
  struct Method {
    std::string Key;     // the describe method's name, first letter lower-cased
    std::string Member;  // what messages name as the connector's type: its folder ("GenericHTTP", "Msdefender")
    connectors::runs::ConnectorEntry::Describe Describe;
  };

  // Every entry whose describe name qualifies: at least nine characters,
  // beginning with "Connector". A later method of the same key replaces an
  // earlier one.
  static std::vector<Method> FromEntries(const std::vector<connectors::runs::ConnectorEntry>& entries);

  explicit Registry(std::vector<Method> methods);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  size_t MethodCount() const { return methods_.size(); }
  // The methods' keys, in registration order.
  std::vector<std::string> Keys() const;

  // "no connector found for method: %s", "connector %s returned error: %w".
  util::Result<models::AppConnector> CallConnectorDynamically(const models::Context& ctx, std::string_view key) const;

  // Calls every describe at once with a deadline `deadline` ahead of `ctx`'s
  // start and keeps the descriptions in the order they arrived (also when
  // it fails). A describe still running at the deadline is abandoned: its
  // context has ended, its late result is dropped, and it is never waited
  // for. Failures: "no connector methods discovered: check connector
  // library integration", "connector discovery timed out - %d of %d
  // connectors loaded", "connector discovery timed out - no connectors
  // loaded", "%d of %d connectors failed to load: %v", "all %d connectors
  // failed to load: %v".
  util::Status PreloadAllConnectors(const models::Context& ctx,
                                    std::chrono::steady_clock::duration deadline = kPreloadDeadline);

  const std::vector<models::AppConnector>& Preloaded() const { return preloaded_; }

  // The kept description with exactly this ID (letter case counts):
  // "no AppConnector found with ID %s".
  util::Result<models::AppConnector> GetAppConnectorByID(std::string_view id) const;

  // The description of the connector powering the source: "FileSource %d
  // has no ConnectorID", "connector repository is required", "failed to get
  // TavrinConnector %d: %w", "no AppConnector found with ID %s for
  // FileSource %d".
  // The names of the secret fields (their form says "encrypt") of the
  // connector whose description has exactly this ID, in its
  // authentication and configuration forms. An unknown ID fails closed
  // ("connector %q is not loaded; its settings cannot be stored"): its
  // secrets would otherwise be stored in the clear.
  struct SecretFields {
    std::vector<std::string> Auth, Config;
  };
  util::Result<SecretFields> ResolveSensitiveFields(std::string_view id) const;

  util::Result<models::AppConnector> LookupAppConnectorFromFileSource(const domain::FileSource& source,
                                                                      domain::ConnectorRepo* repo) const;

 private:
  std::vector<Method> methods_;
  std::vector<models::AppConnector> preloaded_;
};

}  // namespace tavrin::sensorgraph
