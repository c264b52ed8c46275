// The connector runtime of the running server: the connectors' folders, one
// resolver per linked connector with the runner its fetches queue on, the
// registry with its preloaded descriptions, and the invoker that fills the
// content processors' seam, so a stored file source bound to a connector
// instance runs that connector and its downloaded file becomes the
// source's content.
//
// Threads: each accepted fetch is one task on the runner's bounded pool;
// the output of a run reaches the file-source processor on that task. Set
// up once at start-up, before the processors start; only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connectors/runs/runs.h"
#include "domain/connectorinvoker.h"
#include "sensorgraph/invoke.h"
#include "sensorgraph/registry.h"

namespace tavrin::domain {
class FileSourceProcessorDB;
class FileSourceProcessorApplier;
}  // namespace tavrin::domain

namespace tavrin::sensorgraph {

inline constexpr std::string_view kApplication = "tavrin-api";

struct RuntimeOptions {
  std::string TmpPath, PersistPath;  // "connectors/tmp" and "connectors/persist" under the data path
  bool AllowLoopbackDestinations = false;
  connectors::runs::ServiceAddresses Addresses;
  connectors::runs::BuildInfo Build;  // Application is always kApplication
  size_t RunnerThreads = 4;
  size_t RunnerQueue = 256;
};

class Runtime final : public domain::FileSourceConnectorInvoker {
 public:
  // Over these connectors (the server's: connectors::registry::Entries()).
  explicit Runtime(std::vector<connectors::runs::ConnectorEntry> entries);
  ~Runtime() override;  // Shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Makes "<tmp>/<folder>" and "<persist>/<folder>" of every connector
  // (mode 0700, each logged "Creating connector %q %s folder: %q"), then the
  // resolvers and the runner. A folder that cannot be made: "unable to
  // create connector tmp folder: %w" (or persist). The processor's DB and
  // applier outlive the runtime's runs (Shutdown first). Once.
  util::Status Setup(const RuntimeOptions& options, domain::FileSourceProcessorDB* db,
                     domain::FileSourceProcessorApplier* applier);

  Registry& registry() { return registry_; }
  const Registry& registry() const { return registry_; }
  // The resolver of the connector whose ID equals `id` without letter
  // case; null when none (or before Setup).
  const ConnectorResolver* ResolverFor(std::string_view id) const;

  // Asks every run to stop and waits for them; each still hands over.
  void Shutdown();

  // The seam of the content processors: "connector repository is
  // required", "connector resolvers are required", "failed to lookup
  // AppConnector: %w", "failed to get TavrinConnector %d: %w", "failed to
  // identify capability: %w", "failed to build AppConnectorInput: %w",
  // "failed to invoke connector capability: %w".
  util::Result<models::AppConnectorAcknowledgement> InvokeFileSourceConnector(const models::Context& ctx,
                                                                             const domain::FileSource& source,
                                                                             const domain::FileSourceData& data,
                                                                             domain::ConnectorRepo& repo) override;

 private:
  class Output;
  const std::vector<connectors::runs::ConnectorEntry> entries_;
  Registry registry_;
  std::unique_ptr<Output> output_;
  std::unique_ptr<connectors::runs::Runner> runner_;
  std::vector<ConnectorResolver> resolvers_;
};

}  // namespace tavrin::sensorgraph
