// The Tor exit-node connector's face to the server: its self-description,
// the fetch method that answers at once and leaves the list to a run of its
// own, and its registry entry.
#pragma once

#include <string>
#include <string_view>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/torexitnoderelay/models.h"
#include "connectors/integrations/torexitnoderelay/torexitnoderelay.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"

namespace tavrin::connectors::integrations::torexitnoderelay::resolvers {

inline constexpr std::string_view kFolder = "TorExitNodeRelay";
inline constexpr std::string_view kSchemaPath = "src/connectors/integrations/torexitnoderelay/resolvers/schema.graphql";

// Never fails; without an embedded image the logo's data URL is empty.
util::Result<ui::models::AppConnector> ConnectorTorExitNodeRelay(const ui::models::Context& ctx);
ui::models::AppConnector DescribeWithLogo(std::string logo_base64);

runs::ConnectorEntry Entry();

struct Resolver {
  runs::Resolver Base;
  runs::Runner* Runs = nullptr;
  // Where the list is read (an isolated site's copy, a test's peer).
  std::string ListURL = std::string(kTorBulkExitListURL);
  // Extra trust, connect_to and the destination guard's loopback switch,
  // for tests; the guard itself is always on.
  auth::models::ClientOptions Client;
  ui::models::Clock::duration Limit = kTimeLimit;

  // The acknowledgement always names "INTEL"; the run's output and errors
  // carry the input's feature.
  runs::FetchAnswer TorexitnoderelayFetchInput(const ui::models::Context& ctx,
                                               const ui::models::AppConnectorInput& input) const;
};

}  // namespace tavrin::connectors::integrations::torexitnoderelay::resolvers
